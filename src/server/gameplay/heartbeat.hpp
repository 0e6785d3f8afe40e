// The heartbeat: the stock client's one channel for what happens in a hunt
// and the service's one channel to push anything back. The front of the
// pipeline reads the request envelope, the event envelope, the harvest
// event and the movement fields, and takes the animal telemetry into the
// harvest telemetry cache. A heartbeat is refused (400 invalid_request,
// one bounded diagnostic) only at fixed stages: the client resends a refused
// heartbeat unchanged, so a fault of one event is dropped instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server {
class IssuedSessions;
}
namespace brackmoor::server::progression {
class HarvestTelemetryCache;
class ProgressionDiagnostics;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::gameplay {

inline constexpr std::size_t MAX_HEARTBEAT_BYTES = 1'048'576;
inline constexpr std::size_t MAX_HEARTBEAT_EVENTS = 1024;
inline constexpr std::int64_t MIN_INDIVIDUAL_ID = -2'147'483'648LL;
inline constexpr std::int64_t MAX_INDIVIDUAL_ID = 2'147'483'647LL;
inline constexpr std::int64_t HARVEST_EVENT = 3;

// The player's position and the game clock as the second of the day.
struct HeartbeatMovement {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int64_t clock_seconds = 0;
};

// Notes the rejection once per stage and event pair (`heartbeat.<stage>/
// event<N>`) and raises the bad-request error (400 invalid_request).
// Nothing from the request is passed on.
[[noreturn]] void reject_heartbeat(progression::ProgressionDiagnostics* diagnostics, std::string_view stage,
                                   std::optional<std::int64_t> discriminator = std::nullopt);

// The body as a strict JSON object (an empty body is an empty object), or
// the rejection `envelope`: over MAX_HEARTBEAT_BYTES, not strict UTF-8 and
// JSON (a repeated key, NaN/Infinity, a non-finite number, a byte-order mark
// refused), not an object, `events` neither absent nor an array of at most
// MAX_HEARTBEAT_EVENTS entries.
json::Value heartbeat_body(std::string_view body, progression::ProgressionDiagnostics* diagnostics);
// The events of the body (an array), with the same refusals.
json::Value heartbeat_events(std::string_view body, progression::ProgressionDiagnostics* diagnostics);
// The events of a body heartbeat_body accepted.
const json::Value& events_of(const json::Value& body);

// Every event an object whose `event` is an integer or null, else the
// rejection `event_envelope`.
void check_event_envelope(const json::Value& events, progression::ProgressionDiagnostics* diagnostics);

// The movement of a body; never fails.
std::optional<HeartbeatMovement> heartbeat_movement(std::string_view body) noexcept;
std::optional<HeartbeatMovement> movement_of(const json::Value& body) noexcept;

// The canonical harvest of an event 3, or the rejection `harvest_event` (3)
// when `event`, `extended_species` or `individual` breaks its rule; every
// other member falls back to its default.
json::Value validate_harvest_event(const json::Value& event, progression::ProgressionDiagnostics* diagnostics);

// The canonical telemetry events 1, 7 and 22 of the events, in order; an
// unclassified or refused one is dropped with a bounded diagnostic (none
// without `diagnostics`). Never fails.
json::Value validated_harvest_telemetry(const json::Value& events, progression::ProgressionDiagnostics* diagnostics);

// Records the canonical telemetry in the cache under the issued-session
// lock: false (nothing recorded) when the session is not an active issued
// session. A conflict quarantines the animal and goes on; a capacity error
// of the cache keeps what was recorded and propagates.
bool record_harvest_telemetry(IssuedSessions& sessions, progression::HarvestTelemetryCache& cache,
                              progression::ProgressionDiagnostics* diagnostics, const std::string& session_id,
                              const json::Value& telemetry);

}  // namespace brackmoor::server::gameplay
