// After a local hunt: asks the local process router to free the binding of
// the finished game session, through a request file with an HMAC proof
// keyed by the session id, and accepts only a proven acknowledgement that a
// fresh readiness read confirms.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"

namespace brackmoor::launcher {

inline constexpr double DEFAULT_BINDING_RELEASE_TIMEOUT_SECONDS = 5.0;
inline constexpr double MAX_BINDING_RELEASE_TIMEOUT_SECONDS = 30.0;

// `timeout_seconds` in (0, 30]; the clock and sleeper are the effects'.
void release_local_routing_binding(const LauncherConfig& config, std::string_view session_id,
                                   const LaunchEffects& effects,
                                   double timeout_seconds = DEFAULT_BINDING_RELEASE_TIMEOUT_SECONDS);

// The request document (key order fixed) and its exact bytes.
json::Value binding_reset_request(std::string_view challenge, std::int64_t generation, std::string_view proof);
std::string binding_reset_request_bytes(const json::Value& request);

// Upper-case hex HMAC-SHA256 proofs, keyed by the session id.
std::string binding_reset_request_proof(std::string_view tag, std::string_view session_id, std::string_view nonce,
                                        std::string_view challenge, std::int64_t generation);
std::string binding_reset_ack_proof(std::string_view tag, std::string_view session_id, std::string_view nonce,
                                    std::string_view challenge, std::string_view status, std::int64_t request_generation,
                                    std::int64_t acknowledged_generation);

}  // namespace brackmoor::launcher
