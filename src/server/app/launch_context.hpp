// The launch context stored with every issued game session: the exact
// validated launch selection and, for a multiplayer launch, the binding that
// keeps the session multiplayer. Its stored form is one canonical ASCII JSON
// document in four schema versions; decoding accepts only exactly the bytes
// the encoder writes for the value they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/launch_catalog/launcher_catalog.hpp"

namespace brackmoor::server {

inline constexpr std::size_t MAX_LAUNCH_CONTEXT_BYTES = 4096;
inline constexpr std::string_view LAUNCH_CONTEXT_V1 = "brackmoor-veltane-private-launch-context/v1";
inline constexpr std::string_view LAUNCH_CONTEXT_V2 = "brackmoor-veltane-private-launch-context/v2";
inline constexpr std::string_view LAUNCH_CONTEXT_V3 = "brackmoor-veltane-private-launch-context/v3";
inline constexpr std::string_view LAUNCH_CONTEXT_V4 = "brackmoor-veltane-private-launch-context/v4";
inline constexpr std::int64_t MIN_NETWORK_ID = 1'000'000'000;
inline constexpr std::int64_t MAX_NETWORK_ID = 9'999'999'999;

// Every refusal of the codec and of the binding; callers treat all alike.
class LaunchContextError : public std::invalid_argument {
public:
    explicit LaunchContextError(const char* sentence) : std::invalid_argument(sentence) {}
};

// The binding that keeps a game session multiplayer. Immutable; the
// authority expiry is kept in whole microseconds since the epoch.
class MultiplayerSessionBinding {
public:
    // "multiplayer session binding is invalid" unless the fingerprint is 32
    // bytes, the network id lies in 1,000,000,000..9,999,999,999 and the
    // expiry, rounded down to a whole microsecond, is 1..2^63-1 microseconds.
    MultiplayerSessionBinding(std::string account_session_fingerprint, std::int64_t network_id, bool is_host,
                              double authority_expires_at);
    // The same from an exact microsecond count (a stored binding).
    static MultiplayerSessionBinding from_micros(std::string account_session_fingerprint, std::int64_t network_id,
                                                 bool is_host, std::int64_t authority_expires_at_us);

    const std::string& account_session_fingerprint() const noexcept { return fingerprint_; }
    std::int64_t network_id() const noexcept { return network_id_; }
    bool is_host() const noexcept { return is_host_; }
    std::int64_t authority_expires_at_us() const noexcept { return expires_us_; }
    double authority_expires_at() const noexcept { return static_cast<double>(expires_us_) / 1e6; }
    std::string to_string() const { return "_MultiplayerSessionBinding(<redacted>)"; }
    bool operator==(const MultiplayerSessionBinding&) const = default;

private:
    MultiplayerSessionBinding() = default;
    std::string fingerprint_;
    std::int64_t network_id_ = 0;
    bool is_host_ = false;
    std::int64_t expires_us_ = 0;
};

struct DecodedLaunchContext {
    launch::FixedLaunchSelection selection;
    std::optional<MultiplayerSessionBinding> multiplayer;
    // A launcher's gate read session: its connect starts no hunt and
    // changes no gameplay state. Single-player documents only.
    bool gate_read = false;
};

// v1, v2 or v3 of a single-player selection; a gate read adds the
// top-level member "gate_read": true.
std::string encode_private_launch_context(const launch::FixedLaunchSelection& selection, bool gate_read = false);
// v4 of a multiplayer selection and its binding.
std::string encode_private_multiplayer_launch_context(const launch::FixedLaunchSelection& selection,
                                                      const MultiplayerSessionBinding& binding);
// The strict decoder; never repairs a document.
DecodedLaunchContext decode_private_launch_context_record(std::string_view bytes);
launch::FixedLaunchSelection decode_private_launch_context(std::string_view bytes);

}  // namespace brackmoor::server
