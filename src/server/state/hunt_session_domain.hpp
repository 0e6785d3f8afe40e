// One interval per game session that connected: start, end, reserve and
// multiplayer role, keyed by the hunt session fingerprint (never the raw
// session id, which is authentication material).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HUNT_SESSIONS_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_HUNT_SESSIONS = 10000;
inline constexpr std::int64_t MAX_TIMESTAMP_US = INT64_MAX;
inline constexpr std::int64_t MAX_RESERVE_ID = 2147483647;

class HuntSessionDomainError : public InvalidValueError {
public:
    explicit HuntSessionDomainError(const char* message) : InvalidValueError(message) {}
};

struct HuntSessionsChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_hunt_sessions_domain();
// Fingerprint keys of either case come back upper-case; of two keys that
// differ only in case the later one wins.
json::Value normalize_hunt_sessions_domain(const json::Value& value);
// A repeated start with the same identity changes nothing, one with another
// reserve or mode is refused. At MAX_HUNT_SESSIONS the ended session that
// started first gives way; only when all are open is the start refused, so
// an account can always connect again.
HuntSessionsChange hunt_sessions_domain_with_start(const json::Value& domain, std::string_view session_fingerprint,
                                                   std::int64_t started_at_us, std::optional<std::int64_t> reserve_id,
                                                   bool multiplayer, std::optional<bool> is_host);
// An unknown or ended session changes nothing; an end before the start is
// stored as the start.
HuntSessionsChange hunt_sessions_domain_with_end(const json::Value& domain, std::string_view session_fingerprint,
                                                 std::int64_t ended_at_us);

}  // namespace brackmoor::server::state
