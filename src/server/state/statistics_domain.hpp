// Lifetime hunting counters of an account: per species, per weapon and
// ammunition pair, distance moved and in-game time spent, with the movement
// anchor of the current game session and the rolling operation ledger. Pure
// functions of plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t STATISTICS_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t STATISTICS_MAX_OPERATIONS = 20000;
inline constexpr std::size_t STATISTICS_RETAINED_OPERATIONS = 4000;
inline constexpr std::size_t STATISTICS_MAX_SPECIES = 4096;
inline constexpr std::size_t STATISTICS_MAX_WEAPONS = 4096;
inline constexpr std::size_t STATISTICS_MAX_AMMO_PER_WEAPON = 1024;
inline constexpr std::int64_t STATISTICS_SECONDS_PER_DAY = 86400;
inline constexpr std::int64_t STATISTICS_MAX_DURATION_ADVANCE_SECONDS = 3600;

class StatisticsDomainError : public InvalidValueError {
public:
    explicit StatisticsDomainError(const char* message) : InvalidValueError(message) {}
};

json::Value empty_statistics_domain();
json::Value normalize_statistics_domain(const json::Value& value);

DomainTransition statistics_domain_with_harvest_kill(const json::Value& domain, std::string_view operation_id,
                                                     std::int64_t species_id);
DomainTransition statistics_domain_with_spot(const json::Value& domain, std::string_view operation_id,
                                             std::int64_t species_id);
DomainTransition statistics_domain_with_track(const json::Value& domain, std::string_view operation_id,
                                              std::int64_t species_id);
DomainTransition statistics_domain_with_weapon_harvest(const json::Value& domain, std::string_view operation_id,
                                                       std::int64_t weapon_id, std::int64_t ammunition_id,
                                                       std::int64_t distance_cms);
DomainTransition statistics_domain_with_weapon_miss(const json::Value& domain, std::string_view operation_id,
                                                    std::int64_t weapon_id, std::int64_t ammunition_id);
// One counter credit of a batch: a species id for the first three, a weapon
// and an ammunition id (and the killing distance) for the weapon counters.
enum class StatisticsCounter { kill, spot, track, weapon_kill, weapon_miss };
struct StatisticsCredit {
    StatisticsCounter counter = StatisticsCounter::spot;
    std::string operation_id;
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::int64_t distance = 0;
};
struct StatisticsCreditsTransition {
    json::Value domain;
    bool changed = false;
    std::vector<CreditOutcome> outcomes;  // one per credit, in order
};
// The credits applied one after another, exactly as the single transitions
// would apply them, over one working copy; a refused credit skips only
// itself.
StatisticsCreditsTransition statistics_domain_with_credits(const json::Value& domain,
                                                           std::span<const StatisticsCredit> credits);
// The same over a domain already in normal form, as the state stores it:
// `domain` is left null when nothing changed.
StatisticsCreditsTransition statistics_normal_domain_with_credits(const json::Value& normal,
                                                                  std::span<const StatisticsCredit> credits);
// The same without copying the ledger, for a state that changes its stored
// domain in place: a changed `domain` holds an empty "appliedOps", and
// `roll` says how the stored ledger moves.
StatisticsCreditsTransition statistics_normal_domain_with_credits_rolled(const json::Value& normal,
                                                                         std::span<const StatisticsCredit> credits,
                                                                         detail::LedgerRoll& roll);

// Credits the distance from the session's anchor and the in-game seconds
// since its clock reading; the first reading of a session only anchors.
DomainTransition statistics_domain_with_movement(const json::Value& domain, std::string_view session_id,
                                                 std::int64_t xpos, std::int64_t ypos, std::int64_t zpos,
                                                 std::int64_t clock_seconds);
// The same over a domain already in normal form: `domain` is left null
// when nothing changed.
DomainTransition statistics_normal_domain_with_movement(const json::Value& normal, std::string_view session_id,
                                                        std::int64_t xpos, std::int64_t ypos, std::int64_t zpos,
                                                        std::int64_t clock_seconds);
// The same, leaving a changed `domain`'s "appliedOps" empty: the stored
// ledger does not change and is not copied.
DomainTransition statistics_normal_domain_with_movement_unledgered(const json::Value& normal,
                                                                   std::string_view session_id, std::int64_t xpos,
                                                                   std::int64_t ypos, std::int64_t zpos,
                                                                   std::int64_t clock_seconds);

namespace detail {
// The floor of the Euclidean distance between two positions of signed
// 32-bit axes, exact (the sum of squares can pass 64 bits).
std::int64_t movement_step(std::int64_t x0, std::int64_t y0, std::int64_t z0, std::int64_t x1, std::int64_t y1,
                           std::int64_t z1);
}  // namespace detail

}  // namespace brackmoor::server::state
