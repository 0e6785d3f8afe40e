// The heartbeat's item events: a purchased dog's report (event 23), the
// feeder fill (event 6 then event 23), and the placements of world items
// (events 8, 25 and 23) in two lanes: a strict one whose faults refuse the
// heartbeat, and a resilient one for bought feeders and decoys whose
// faults are dropped with a diagnostic, so the client never enters its
// resend loop over shapes we do not fully know.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/feeder_refill_domain.hpp"

namespace brackmoor::server::store {
class ItemUnitCatalog;
class PurchaseCatalog;
class WorldItemCatalog;
class WorldItemPlacementUnitOfWork;
}  // namespace brackmoor::server::store
namespace brackmoor::server::state {
class GameplayState;
}
namespace brackmoor::server::progression {
class ProgressionDiagnostics;
}

namespace brackmoor::server::gameplay {

inline constexpr std::int64_t BROADCAST_FEEDER_ITEM_ID = 198;
inline constexpr std::string_view BROADCAST_FEEDER_DEFINE = "BROADCAST_FEEDER_01";

// Item id -> define of the bought placeables that take the resilient lane.
const std::map<std::int64_t, std::string>& resilient_purchase_placeable_item_defines();

struct ResilientBinding {
    std::int64_t item_id = 0;
    std::string define;
    bool operator==(const ResilientBinding&) const = default;
};
// GUID -> binding, from the account's purchase grants.
using ResilientBindings = std::map<std::int64_t, ResilientBinding>;

struct PurchasedDogReport {
    state::DogHeartbeatReport report;
    std::int64_t item_id = 0;
};

struct DogReportPartition {
    std::optional<PurchasedDogReport> dog_report;
    json::Value world_item_events = json::Value(json::Array{});  // in event order
    ResilientBindings bindings;
};

// state::DogDomainError for a malformed purchases snapshot or grant, a GUID
// granted twice as a dog or a resilient placeable, a dog-shaped event 23
// that names no owned dog, an invalid report or two reports; a grant whose
// item the catalogue lacks raises the catalogue's error. Without a
// catalogue no grant is read, so every dog-shaped event 23 is refused.
DogReportPartition purchased_dog_heartbeat_report(const json::Value& events, const json::Value& purchases_state,
                                                  const store::PurchaseCatalog* catalogue);

// What the feeder fill reads; each may be absent.
struct FeederRefillContext {
    const store::ItemUnitCatalog* item_units = nullptr;
    const store::WorldItemCatalog* world_items = nullptr;
    const store::PurchaseCatalog* purchases = nullptr;
    json::Value persisted_world_items;  // the effective placements
    bool has_session = false;
    std::optional<std::int64_t> session_reserve;  // the issued record's world reserve
};

struct FeederRefillPlanning {
    bool recognised = false;
    std::optional<state::FeederRefill> plan;  // none for a recognised fill that fails a check
};

// Recognised only for exactly an event 6 and an event 23 of exactly
// `item`, `event` and a `metadata` of exactly `bait_amount`.
FeederRefillPlanning plan_feeder_refill(const json::Value& events, const FeederRefillContext& context);

struct ResilientPatches {
    json::Value patches = json::Value(json::Array{});
    std::vector<std::string> skip_reasons;  // sorted, each once
};

ResilientPatches resilient_purchase_world_item_patches(const json::Value& events,
                                                       const store::WorldItemCatalog& catalogue,
                                                       const json::Value& persisted, const json::Value& reserve_id,
                                                       const ResilientBindings& bindings);

// True when every patch only restates stored metadata, member by member,
// with the same JSON types.
bool strict_world_item_metadata_patches_are_exact_replays(const json::Value& patches, const json::Value& persisted);

bool unbound_broadcast_feeder_profile_is_authorized(const store::WorldItemCatalog& catalogue,
                                                    const json::Value& patches, const ResilientBindings& bindings);

// A strict-lane fault: the heartbeat is refused (400) at `stage`
// ("world_item_event", "world_item_session", "world_item_reserve",
// "world_item_mixed_domain", "world_item_persistence") with the first
// integer event number of the world-item events, when there is one.
class WorldItemStageRejected : public std::runtime_error {
public:
    WorldItemStageRejected(const char* stage, std::optional<std::int64_t> event)
        : std::runtime_error(stage), stage_(stage), event_(event) {}
    const char* stage() const noexcept { return stage_; }
    std::optional<std::int64_t> event() const noexcept { return event_; }

private:
    const char* stage_;
    std::optional<std::int64_t> event_;
};

// 503 with `code` ("contract_unavailable" or "state_unavailable").
class WorldItemStageUnavailable : public std::runtime_error {
public:
    explicit WorldItemStageUnavailable(const char* code) : std::runtime_error(code), code_(code) {}
    const char* code() const noexcept { return code_; }

private:
    const char* code_;
};

struct WorldItemStageContext {
    const store::WorldItemCatalog* catalogue = nullptr;  // none: 503 contract_unavailable
    bool has_issued_record = false;
    json::Value reserve_id;  // the launch selection's world reserve, or null
    std::optional<std::string> account_id;
    const store::WorldItemPlacementUnitOfWork* unit_of_work = nullptr;
    // The application-wide world-item mutation lock, taken for the stage;
    // none when the caller already holds it.
    std::mutex* mutation_lock = nullptr;
    // The heartbeat also carries an event 6 or 33, an event 3 or telemetry.
    bool mixed = false;
    ResilientBindings bindings;
};

// The world-item events of a heartbeat persisted through their lane;
// returns the heartbeat's item patches (which defer its pushes). Runs under
// the mutation lock from the projection to the end of persistence: never
// under the issued-session lock.
json::Value apply_world_item_events(const WorldItemStageContext& stage, state::GameplayState& state,
                                    const json::Value& world_item_events,
                                    progression::ProgressionDiagnostics* diagnostics);

}  // namespace brackmoor::server::gameplay
