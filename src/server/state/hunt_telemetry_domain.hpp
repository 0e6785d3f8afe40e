// The animal evidence of running hunts that a later harvest is scored from:
// per hunt session fingerprint and individual, the animal's canonical
// telemetry events 1, 7 and 22 and whether they conflicted, as the
// telemetry cache holds them. The cache lives in memory; this copy lets a
// harvest that arrives after a restart be scored as it would have been
// without one, so it keeps whatever the cache can hold: the cache's bounds
// are these. A record goes when its harvest is processed or its session
// ends. Past the bounds (only records of sessions the cache no longer
// holds, or a cache built with wider bounds) the least recently changed
// records of other sessions go first.
// The records are evidence the service derives: on reading, a record that
// fails its checks is dropped with its diagnostic and the rest reads.
// Pure functions; the events' own values are checked by the cache's
// validators when it takes a record back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HUNT_TELEMETRY_SCHEMA_VERSION = 1;
// One set of bounds for the cache and the document.
inline constexpr std::size_t MAX_HUNT_TELEMETRY_SESSIONS = 256;
inline constexpr std::size_t MAX_HUNT_TELEMETRY_ANIMALS = 2048;
inline constexpr std::size_t MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION = 512;
inline constexpr std::size_t MAX_HUNT_TELEMETRY_SHOTS_PER_ANIMAL = 64;

class HuntTelemetryDomainError : public InvalidValueError {
public:
    explicit HuntTelemetryDomainError(const char* message) : InvalidValueError(message) {}
};

// One animal's evidence: {event1 (ascending shot id), event7|null,
// event22|null, quarantined}; other members are ignored.
struct KeptAnimalTelemetry {
    std::int64_t individual = 0;
    json::Value evidence;
};

struct HuntTelemetryChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_hunt_telemetry_domain();
// Never refuses: a record that fails its checks, repeats an earlier one's
// key or lies past the bounds is dropped (the oldest first) and its
// sentence noted for the service log; a domain of another shape or version
// reads as the empty one, noted the same way.
json::Value normalize_hunt_telemetry_domain(const json::Value& value);
// Sets each animal's record to its evidence, newest last; an identical
// record changes nothing and keeps its place. Past the bounds the least
// recently changed records of other sessions go first.
HuntTelemetryChange hunt_telemetry_domain_with_evidence(const json::Value& domain, std::string_view session_fingerprint,
                                                        const std::vector<KeptAnimalTelemetry>& animals);
HuntTelemetryChange hunt_telemetry_domain_without_animal(const json::Value& domain,
                                                         std::string_view session_fingerprint, std::int64_t individual);
HuntTelemetryChange hunt_telemetry_domain_without_session(const json::Value& domain,
                                                          std::string_view session_fingerprint);

}  // namespace brackmoor::server::state
