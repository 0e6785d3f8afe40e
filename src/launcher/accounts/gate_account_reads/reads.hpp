// The bridge's account reads: the signed-in hunter's own pages read from the
// service, the last body the service really returned replayed when a later
// read fails, and the per-route health the render gate shows on screen.
// The read operations themselves are members of AccountReadProxy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_BODY_BYTES = 4'194'304;
inline constexpr std::string_view DEFAULT_FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

// What a request's own bridge calls met at the service: whether a mint for
// them had the hunter's access bearer refused (401), and whether a read
// session was handed to them (so something of the request may have reached
// the service).
struct BridgeCalls {
    bool bearer_refused = false;
    bool session_served = false;

    BridgeCalls& operator|=(const BridgeCalls& other) noexcept {
        bearer_refused = bearer_refused || other.bearer_refused;
        session_served = session_served || other.session_served;
        return *this;
    }
};

// A read's answer: the service's body, a replayed last-good body, or none
// (send the stub), and what its calls met.
struct ReadOutcome {
    std::optional<json::Value> body{};
    BridgeCalls calls{};
};

// A route verdict's state.
inline constexpr std::string_view READ_LIVE = "live";
inline constexpr std::string_view READ_STALE = "stale";
inline constexpr std::string_view READ_FAILED = "failed";

// A copy of the stub with the service's values of `keys` merged on: a key
// whose stub value is not null keeps it unless the service's value has the
// same JSON kind; a Me/me value guard may refuse a value; `items` objects
// are united with the stub's entries winning.
json::Value merge_stub(const json::Value& stub, const json::Value& body, std::span<const std::string_view> keys);

// Bodies parse with the last of repeated keys and NaN/Infinity accepted;
// none when not UTF-8 JSON.
std::optional<json::Value> parse_bridge_body(std::string_view bytes);
// True when some double in the value is NaN or infinite: the page's JSON
// cannot carry it.
bool holds_non_finite(const json::Value& value);

namespace detail {

// The degradation cause of route verdict reasons and the mint reason.
std::string_view degradation_cause(std::string_view mint_reason, std::span<const std::string> route_reasons);

}  // namespace detail

}  // namespace brackmoor::launcher
