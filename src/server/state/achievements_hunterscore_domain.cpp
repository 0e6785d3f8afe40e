/*
 * Records ethical harvests in a progression domain and adds an unlock row for each newly reached
 * threshold. Both transitions check their arguments and normalise a copy of the domain, return it
 * unchanged if the operation id is already in the ledger, and otherwise raise a counter, note the
 * id and add the rows. One uses the single harvest count, the other a separate count for each
 * achievement id. Nothing is stored here: the caller gets the new domain with a flag telling
 * whether it changed.
 */
#include "server/state/achievements_hunterscore_domain.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::MAX_INT31;
using detail::MAX_INT63;
using json::Array;
using json::Object;
using json::Value;

using Checks = detail::DomainChecks<ProgressionDomainError>;
// A plain function, so that it can also be handed to normal_progression_record as the way to
// report errors.
[[noreturn]] void refuse(const char* message) { Checks::refuse(message); }
constexpr auto require_arg = &Checks::require_arg;

// The checks both transitions make before the ledger is consulted; the
// thresholds come back merged and ascending.
struct Checked {
    Value domain;
    std::vector<std::int64_t> thresholds;
};

// Runs ahead of the ledger lookup, so a repeated operation with bad arguments is refused and not
// reported as already applied.
Checked shared_checks(const Value& domain, std::string_view operation_id, std::span<const std::int64_t> thresholds,
                      std::int64_t reward, std::int64_t at, const AchievementIds& ids) {
    Checked out{normalize_progression_domain(domain), {}};
    if (!gameplay_ids::is_operation_id(operation_id)) refuse("progression operation id is invalid");
    if (thresholds.size() > PROGRESSION_MAX_THRESHOLDS) refuse("progression thresholds are invalid");
    for (const std::int64_t t : thresholds) require_arg(t, 1, MAX_INT63, "progression threshold is invalid");
    // The set drops duplicates and sorts: 10, 5, 5 becomes 5, 10. The size limit above applies to
    // the list as given, duplicates included.
    std::set<std::int64_t> merged(thresholds.begin(), thresholds.end());
    out.thresholds.assign(merged.begin(), merged.end());
    require_arg(reward, 0, MAX_INT31, "progression reward is invalid");
    require_arg(at, 0, MAX_INT63, "progression timestamp is invalid");
    require_arg(ids.achievement_id, 0, MAX_INT31, "progression achievement id is invalid");
    require_arg(ids.category_id, 0, MAX_INT31, "progression category id is invalid");
    require_arg(ids.group_id, 0, MAX_INT31, "progression group id is invalid");
    return out;
}

// Recognises only ids the ledger still holds.
bool already_applied(const Value& domain, std::string_view operation_id) {
    return detail::ledger_contains(domain.at("operations").as_array(), operation_id);
}

// Appends a row for every threshold `count` reaches that the achievement
// has not unlocked yet, in ascending order.
void unlock_reached(Value& domain, const std::vector<std::int64_t>& thresholds, std::int64_t count,
                    std::int64_t reward, std::int64_t at, const AchievementIds& ids) {
    Array& unlocks = domain.at("unlocks").as_array();
    // Only rows of this achievement count, so two achievements can each unlock the same threshold.
    std::set<std::int64_t> unlocked;
    for (const Value& row : unlocks) {
        if (row.at("id").as_int64() == ids.achievement_id) unlocked.insert(row.at("threshold").as_int64());
    }
    for (const std::int64_t threshold : thresholds) {
        // With thresholds 1, 5 and 10, a count of 5 and threshold 1 already unlocked, only 5 gets
        // a row. If the count jumps from 3 to 12, both 5 and 10 get one, each carrying the count
        // 12.
        if (count < threshold || unlocked.contains(threshold)) continue;
        unlocks.push_back(detail::progression_unlock_row(ids.achievement_id, ids.category_id, ids.group_id, threshold,
                                                         count, at, reward));
        unlocked.insert(threshold);
    }
}

}  // namespace

// Has no symbolCounts member; the first symbol harvest adds it.
Value empty_progression_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", PROGRESSION_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("harvestCount", std::int64_t{0});
    out.insert_or_assign("operations", Value(Array{}));
    out.insert_or_assign("unlocks", Value(Array{}));
    return Value(std::move(out));
}

Value normalize_progression_domain(const Value& value) { return normal_progression_record(value, refuse); }

DomainTransition progression_domain_with_ethical_harvest(const Value& domain, std::string_view operation_id,
                                                         std::span<const std::int64_t> thresholds, std::int64_t reward,
                                                         std::int64_t at, const AchievementIds& ids) {
    Checked checked = shared_checks(domain, operation_id, thresholds, reward, at, ids);
    Value& next = checked.domain;
    if (already_applied(next, operation_id)) return {std::move(next), false};
    const std::int64_t stored = next.at("harvestCount").as_int64();
    // Tested before the addition, which would otherwise overflow a signed integer.
    if (stored == MAX_INT63) refuse("progression harvest count is exhausted");
    const std::int64_t count = stored + 1;
    next.at("harvestCount") = Value(count);
    detail::append_to_rolling_ledger(next.at("operations").as_array(), std::string(operation_id),
                                     PROGRESSION_RETAINED_OPERATIONS);
    unlock_reached(next, checked.thresholds, count, reward, at, ids);
    // Normalised again after the edits, so the caller receives the domain in the same form as an
    // unchanged one.
    return {detail::normalize_with_valid_ledger(std::move(next), "operations", normalize_progression_domain), true};
}

// Leaves harvestCount alone and keeps its count under the achievement id in symbolCounts. A caller
// that knows a higher total can pass it as reached.
DomainTransition progression_domain_with_symbol_ethical_harvest(const Value& domain, std::string_view operation_id,
                                                                std::span<const std::int64_t> thresholds,
                                                                std::int64_t reward, std::int64_t at,
                                                                const AchievementIds& ids,
                                                                std::optional<std::int64_t> reached) {
    Checked checked = shared_checks(domain, operation_id, thresholds, reward, at, ids);
    Value& next = checked.domain;
    if (already_applied(next, operation_id)) return {std::move(next), false};

    // The cast loses nothing, because shared_checks has limited the id to the range 0 to
    // MAX_INT31.
    const std::string key = gameplay_ids::canonical_decimal_key(static_cast<std::int32_t>(ids.achievement_id));
    const Value* counters = next.find("symbolCounts");
    const Value* stored = counters != nullptr ? counters->find(key) : nullptr;
    // Only a new counter needs room, so existing ones can still rise when the map is full.
    if (stored == nullptr && counters != nullptr && counters->as_object().size() >= PROGRESSION_MAX_SYMBOL_COUNTERS) {
        refuse("progression symbol counter capacity is exhausted");
    }
    // Copied out here because the edits to the map below may leave the stored pointer dangling.
    const std::int64_t previous = stored != nullptr ? stored->as_int64() : 0;
    if (reached) require_arg(*reached, 0, MAX_INT63, "progression reached count is invalid");
    if (previous == MAX_INT63) refuse("progression symbol count is exhausted");
    std::int64_t count = previous + 1;
    // The count rises by at least one and is never pulled back by reached. From 4, a reached of 9
    // gives 9, while a reached of 3 gives 5.
    if (reached && *reached > count) count = *reached;

    detail::append_to_rolling_ledger(next.at("operations").as_array(), std::string(operation_id),
                                     PROGRESSION_RETAINED_OPERATIONS);
    if (next.find("symbolCounts") == nullptr) next.as_object().insert_or_assign("symbolCounts", Value(Object{}));
    next.at("symbolCounts").as_object().insert_or_assign(key, count);
    // Must follow the choice of count, since a jump through reached can pass several thresholds at
    // once.
    unlock_reached(next, checked.thresholds, count, reward, at, ids);
    return {detail::normalize_with_valid_ledger(std::move(next), "operations", normalize_progression_domain), true};
}

}  // namespace brackmoor::server::state
