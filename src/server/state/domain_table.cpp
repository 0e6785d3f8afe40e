/*
 * Adapts the normaliser of each state domain to one common function signature and binds it to its
 * document key in a constant table. A caller that walks the whole document goes through
 * domain_table(), while one that holds a single key uses find_domain() and then calls the entry's
 * normalize pointer. Nothing here changes at run time, so the span and the entry pointers handed
 * out stay valid for the life of the program.
 */
#include "server/state/domain_table.hpp"

#include <utility>

#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/errors.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/harvest_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/hunt_session_domain.hpp"
#include "server/state/hunt_telemetry_domain.hpp"
#include "server/state/inventory_domain.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/mission_domain.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/state/purchases_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/testing_grant_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"

namespace brackmoor::server::state::detail {
namespace {

using json::Value;

// This wrapper and world_items are the two that forward the legacy flag. The others leave the
// parameter unnamed, because the flag is in the signature just to let all of them fit
// DomainNormalizer.
Value inventory(Value v, bool legacy) { return normalize_inventory(v, legacy); }
Value world_items(Value v, bool legacy) { return normalize_world_items(std::move(v), legacy); }
Value testing_grant(Value v, bool) { return normalize_testing_grant_domain(v); }
Value feeder_refills(Value v, bool) { return normalize_feeder_refills_domain(v); }
// Heartbeat credit domains.
Value harvest(Value v, bool) { return normalize_harvest_domain(v); }
Value progression(Value v, bool) { return normalize_progression_domain(v); }
Value statistics(Value v, bool) { return normalize_statistics_domain(v); }
Value collectables(Value v, bool) { return normalize_collectables_domain(v); }
Value harvest_scores(Value v, bool) { return normalize_harvest_score_domain(v); }
Value harvest_rewards(Value v, bool) { return normalize_harvest_reward_domain(v); }
Value skills(Value v, bool) { return normalize_skills_domain(v); }

Value mission(Value v, bool) { return normalize_mission_domain(v); }

// Record-keeping domains.
Value dogs(Value v, bool) { return normalize_dogs_domain(v); }
Value purchase_deliveries(Value v, bool) { return normalize_purchase_delivery_domain(v); }
// The value is the wrapper's own parameter and is not read again, so it can be moved into the
// normaliser.
Value leaderboard_ranges(Value v, bool) { return normalize_leaderboard_range_domain(std::move(v)); }
Value taxidermy(Value v, bool) { return normalize_taxidermy_domain(std::move(v)); }
Value trophy_details(Value v, bool) { return normalize_trophy_detail_domain(std::move(v)); }
Value hunt_details(Value v, bool) { return normalize_hunt_detail_domain(std::move(v)); }
Value hunt_sessions(Value v, bool) { return normalize_hunt_sessions_domain(v); }
Value hunt_telemetry(Value v, bool) { return normalize_hunt_telemetry_domain(v); }
Value profile(Value v, bool) { return normalize_profile_domain(v); }
Value settings(Value v, bool) { return normalize_settings_domain(v); }
Value admin_wallet(Value v, bool) { return normalize_admin_wallet_domain(v); }
Value admin_operations(Value v, bool) { return normalize_admin_operation_domain(v); }

// Purchase ledger and trophy lodges.
Value purchases(Value v, bool) { return normalize_purchases_domain(v); }
Value trophy_lodges(Value v, bool) { return normalize_trophy_lodge_domain(v); }
// The durable gameplay units of work.
Value unit_of_work(Value v, bool) { return normalize_unit_of_work_domain(v); }

// A new domain needs a wrapper above, a row here and a higher count in the assertion below. Row
// order matters to whoever walks the table, so a row should not be moved just for tidiness. Keys
// are compared as written and are not checked for duplicates: with two equal keys, find_domain
// would return the earlier row.
constexpr DomainEntry kTable[] = {
    {"inventory", inventory},
    {"mission", mission},
    {"harvest", harvest},
    {"worldItems", world_items},
    {"testingGrant", testing_grant},
    {"purchases", purchases},
    {"dogs", dogs},
    {"purchaseDeliveries", purchase_deliveries},
    {"progression", progression},
    {"statistics", statistics},
    {"collectables", collectables},
    {"harvestScores", harvest_scores},
    {"leaderboardRanges", leaderboard_ranges},
    {"harvestRewards", harvest_rewards},
    {"taxidermy", taxidermy},
    {"trophyDetails", trophy_details},
    {"huntDetails", hunt_details},
    {"huntSessions", hunt_sessions},
    {"huntTelemetry", hunt_telemetry},
    {"trophyLodges", trophy_lodges},
    {"skills", skills},
    {"profile", profile},
    {"settings", settings},
    {"adminWallet", admin_wallet},
    {"adminOperations", admin_operations},
    {"feederRefills", feeder_refills},
    {"unitOfWork", unit_of_work},
};
// Stops the build when a row is added or dropped without a matching change to the count. It does
// not notice a misspelt key or a changed order.
static_assert(std::size(kTable) == 27);

}  // namespace

std::span<const DomainEntry> domain_table() noexcept { return kTable; }

// A linear scan with an exact, case-sensitive comparison: "dogs" finds its row, "Dogs" does not.
const DomainEntry* find_domain(std::string_view key) noexcept {
    for (const auto& entry : kTable) {
        if (entry.key == key) return &entry;
    }
    // Callers have to test for this before they use normalize.
    return nullptr;
}

}  // namespace brackmoor::server::state::detail
