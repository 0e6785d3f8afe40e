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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/app/purchase_push_delivery.hpp"
#include "server/app/response.hpp"
#include "server/app/session_id.hpp"
#include "server/gameplay/gameplay_services.hpp"
#include "server/gameplay/hunt_credits.hpp"
#include "server/gameplay/push_queues.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace brackmoor::server {
class IssuedSessions;
}
namespace brackmoor::server::progression {
class ProgressionDiagnostics;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::gameplay {

inline constexpr std::size_t MAX_HEARTBEAT_BYTES = 1'048'576;
inline constexpr std::size_t MAX_HEARTBEAT_EVENTS = 1024;
inline constexpr std::int64_t MIN_INDIVIDUAL_ID = -2'147'483'648LL;
inline constexpr std::int64_t MAX_INDIVIDUAL_ID = 2'147'483'647LL;
inline constexpr std::int64_t HARVEST_EVENT = 3;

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
std::optional<MovementReading> heartbeat_movement(std::string_view body) noexcept;
std::optional<MovementReading> movement_of(const json::Value& body) noexcept;

// The canonical harvest of an event 3, or the rejection `harvest_event` (3)
// when `event`, `extended_species` or `individual` breaks its rule; every
// other member falls back to its default.
json::Value validate_harvest_event(const json::Value& event, progression::ProgressionDiagnostics* diagnostics);

// The valid telemetry events 1, 7 and 22 of the events, in order, viewing
// `events`; an unclassified or refused one is dropped with a bounded
// diagnostic (none without `diagnostics`). Never fails.
std::vector<progression::CheckedTelemetryEvent> validated_harvest_telemetry(
    const json::Value& events, progression::ProgressionDiagnostics* diagnostics);

// Records the canonical telemetry in the cache under the issued-session
// lock: false (nothing recorded) when the session is not an active issued
// session. First the cache takes back the `kept` evidence of animals it no
// longer holds (a kept record the validators refuse is dropped with a
// diagnostic). A conflict quarantines the animal and goes on; a capacity
// error of the cache keeps what was recorded and propagates.
bool record_harvest_telemetry(IssuedSessions& sessions, progression::HarvestTelemetryCache& cache,
                              progression::ProgressionDiagnostics* diagnostics, const SessionId& session_id,
                              std::span<const state::KeptAnimalTelemetry> kept,
                              std::span<const progression::CheckedTelemetryEvent> telemetry);

}  // namespace brackmoor::server::gameplay

// ---- The pipeline ----

namespace brackmoor::server {
class ContractStore;
class RequestTransportContext;
struct IssuedGameSession;
}  // namespace brackmoor::server
namespace brackmoor::server::community {
class TrophyMediaStore;
}
namespace brackmoor::server::progression {
class CollectableDefinitions;
}
namespace brackmoor::server::store {
class ItemUnitCatalog;
class WorldItemCatalog;
class WorldItemPlacementUnitOfWork;
}  // namespace brackmoor::server::store

namespace brackmoor::server::gameplay {

struct GameplaySessions;

// The multiplayer plane's presence, as the heartbeat calls it. Until the
// plane implements it none is composed and the presence steps do nothing.
class HeartbeatPresence {
public:
    virtual ~HeartbeatPresence() = default;
    virtual bool owns_session(const std::string& session_id) = 0;
    // Its result is ignored by the heartbeat.
    virtual bool observe_heartbeat(const std::string& session_id, std::string_view body,
                                   std::string_view client_address) = 0;
};

// One heartbeat's leased context.
struct HeartbeatContext {
    state::GameplayState* state = nullptr;
    std::optional<SessionId> session_id;  // absent in legacy single-subject mode
    std::optional<std::string> account_id;
    // The issued record the context was opened with (its multiplayer binding).
    std::shared_ptr<const IssuedGameSession> issued_record;
    const store::ItemUnitCatalog* item_units = nullptr;
    const store::WorldItemCatalog* world_items = nullptr;
    json::Value world_items_snapshot;
    // The launch selection's world reserve.
    std::optional<std::int64_t> session_reserve;
};

// What the application composes for the heartbeat.
struct HeartbeatDependencies {
    const ContractStore* contracts = nullptr;
    IssuedSessions* issued_sessions = nullptr;
    GameplaySessions* sessions = nullptr;
    GameplayServices services;  // its feed sink is the sessions' feed queue
    PurchasePushSettings push;
    const progression::CollectableDefinitions* collectables = nullptr;
    community::TrophyMediaStore* trophy_media = nullptr;
    std::string photo_origin;  // public HTTPS origin of the photograph host
    HeartbeatPresence* presence = nullptr;
    // Persists world-item placements of accounts (absent: the legacy lane).
    const store::WorldItemPlacementUnitOfWork* world_item_placements = nullptr;
    std::function<std::int64_t()> now_seconds;  // the service clock
};

// The heartbeat route's body for one connected context: every stage in its
// fixed order, each heartbeat's state changes in one commit, then the due
// updates. Raises the application's typed errors (400, 401, 500, 503).
Response heartbeat_with_context(const HeartbeatDependencies& dependencies, std::string_view host,
                                std::string_view path, const HeaderList& headers, std::string_view body,
                                const HeartbeatContext& context, const RequestTransportContext* transport);

}  // namespace brackmoor::server::gameplay
