/*
 * Projects an account's statistics snapshot, with an optional collectables snapshot, into the
 * bodies that clients read. Each entry point first passes the statistics through normal(), so a
 * snapshot the domain rejects ends as StatisticsOverlayError before any output exists. The rest
 * picks members out of the normalized result: `animal` is read directly, while a missing `weapon`
 * becomes an empty object and missing `totals` count as zeros. Only apply_statistics_to_connect
 * changes an argument; the others return new values.
 */
#include "server/progression/statistics_overlay.hpp"

#include "server/state/collectables_domain.hpp"
#include "server/state/statistics_domain.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

Value normal(const Value& statistics_state) {
    try {
        return state::normalize_statistics_domain(statistics_state);
    } catch (const state::InvalidValueError& error) {
        // Keeps the domain's message but changes the type, so callers catch one error class;
        // exceptions of other types pass through unchanged.
        throw StatisticsOverlayError(error.what());
    }
}

// Returns by value because build_weapon_stats passes a temporary domain, which is gone once that
// call's statement ends.
Value member_or_empty(const Value& normal_domain, const char* key) {
    const Value* member = normal_domain.find(key);
    return member == nullptr ? Value(Object{}) : *member;
}

}  // namespace

namespace {
Value empty_body() {
    Object data;
    data.insert_or_assign("animal", Value(Object{}));
    data.insert_or_assign("collectables", Value(Object{}));
    data.insert_or_assign("daily_missions", Value(Object{}));
    data.insert_or_assign("weapon", Value(Object{}));
    Object body;
    body.insert_or_assign("data", Value(std::move(data)));
    body.insert_or_assign("distance", std::int64_t{0});
    body.insert_or_assign("duration", std::int64_t{0});
    return Value(std::move(body));
}
}  // namespace

// Initialized at run time during start-up, so a namespace-scope initializer in another source file
// must not read it.
const Value STATISTICS_EMPTY_BODY = empty_body();

Value build_animal_stats(const Value& statistics_state) { return normal(statistics_state).at("animal"); }

Value build_weapon_stats(const Value& statistics_state) { return member_or_empty(normal(statistics_state), "weapon"); }

std::pair<std::int64_t, std::int64_t> build_total_aggregates(const Value& statistics_state) {
    const Value domain = normal(statistics_state);
    const Value* totals = domain.find("totals");
    if (totals == nullptr) return {0, 0};
    return {totals->at("distance").as_int64(), totals->at("duration").as_int64()};
}

Value project_statistics_total_read(const Value& statistics_state, const Value* collectables_state) {
    // One validation serves the three builders: each would reach the same
    // verdict on the same snapshot.
    const Value domain = normal(statistics_state);
    // Works on a copy, leaving the shared constant intact; whatever is not overwritten below keeps
    // its empty or zero value, as `daily_missions` always does.
    Value body = STATISTICS_EMPTY_BODY;
    Value& data = body.at("data");
    data.at("animal") = domain.at("animal");
    data.at("weapon") = member_or_empty(domain, "weapon");
    if (collectables_state != nullptr) data.at("collectables") = state::collectable_statistics(*collectables_state);
    if (const Value* totals = domain.find("totals")) {
        body.at("distance") = totals->at("distance");
        body.at("duration") = totals->at("duration");
    }
    return body;
}

void apply_statistics_to_connect(Value& payload, const Value& statistics_state, const Value* collectables_state) {
    const Value domain = normal(statistics_state);
    Value* outer = payload.is_object() ? payload.find("user_stats") : nullptr;
    if (outer == nullptr || !outer->is_object()) throw StatisticsOverlayError("connect user_stats are unavailable");
    Value* inner = outer->find("user_stats");
    if (inner == nullptr || !inner->is_object()) {
        throw StatisticsOverlayError("connect aggregate statistics are unavailable");
    }
    // Every value is ready before the first write.
    Value collectables = collectables_state != nullptr ? state::collectable_statistics(*collectables_state) : Value();
    // Existing keys are replaced and absent ones added, while other members of the aggregate stay
    // as they were. Distance and duration are not written here.
    Object& aggregate = inner->as_object();
    aggregate.insert_or_assign("animal", domain.at("animal"));
    aggregate.insert_or_assign("weapon", member_or_empty(domain, "weapon"));
    if (collectables_state != nullptr) aggregate.insert_or_assign("collectables", std::move(collectables));
}

}  // namespace brackmoor::server::progression
