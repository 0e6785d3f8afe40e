/*
 * Keeps the list of range records in one normal form and adds new records to it. A row is valid on
 * its own when normalize_row accepts it, and the list is valid when no operation ID and no kill ID
 * repeats. leaderboard_range_domain_with_record runs the stored domain and the new row through the
 * same checks before the shared kill-keyed helper takes both. Refusals here throw
 * LeaderboardRangeDomainError with a fixed sentence.
 */
#include "server/state/leaderboard_range_domain.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using leaderboard_range_domain::MAX_RECORDS;
using leaderboard_range_domain::SCHEMA_VERSION;

[[noreturn]] void refuse(const char* message) { throw LeaderboardRangeDomainError(message); }

void check(const Value& v, std::int64_t low, std::int64_t high, const char* message) {
    if (!detail::is_int_in(v, low, high)) refuse(message);
}

// The exact key set is settled first, so the reads by name below find their member. Kill IDs start
// at 1, the other numbers at 0.
void normalize_row(Value& row) {
    if (!detail::has_exact_keys(row, {"operationId", "killId", "baseSpeciesId", "distanceCm", "at"})) {
        refuse("leaderboard range record is invalid");
    }
    const Value& operation = row.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_printable_operation_id(operation.as_string())) {
        refuse("leaderboard range operation is invalid");
    }
    check(row.at("killId"), 1, INT64_MAX, "leaderboard range kill id is invalid");
    check(row.at("baseSpeciesId"), 0, detail::MAX_INT31, "leaderboard range species id is invalid");
    check(row.at("distanceCm"), 0, INT64_MAX, "leaderboard range distance is invalid");
    check(row.at("at"), 0, INT64_MAX, "leaderboard range timestamp is invalid");
    detail::put_in_order(row, {"operationId", "killId", "baseSpeciesId", "distanceCm", "at"});
}

Value domain_of(Array records) {
    return Value(Object{{"schemaVersion", SCHEMA_VERSION}, {"records", Value(std::move(records))}});
}

}  // namespace

Value empty_leaderboard_range_domain() { return domain_of(Array{}); }

// The temporary copy picks the rvalue overload, so this does not call itself, and the caller's
// value stays unchanged.
Value normalize_leaderboard_range_domain(const Value& value) { return normalize_leaderboard_range_domain(Value(value)); }

Value normalize_leaderboard_range_domain(Value&& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "records"})) refuse("leaderboard range domain is invalid");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("leaderboard range schema is invalid");
    Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > MAX_RECORDS) refuse("leaderboard range records are invalid");
    Array& rows = records.as_array();
    // The views point into the rows' own strings, so rows must not be resized or rewritten while
    // the set is in use; normalize_row therefore runs before the view is taken.
    std::unordered_set<std::string_view> operations;
    std::unordered_set<std::int64_t> kills;
    operations.reserve(rows.size());
    kills.reserve(rows.size());
    for (Value& row : rows) {
        normalize_row(row);
        const bool fresh_operation = operations.insert(row.at("operationId").as_string()).second;
        const bool fresh_kill = kills.insert(row.at("killId").as_int64()).second;
        // Either repeat alone refuses: operation a with kill 1 and operation b with kill 1 are
        // duplicates.
        if (!fresh_operation || !fresh_kill) refuse("leaderboard range record is duplicated");
    }
    detail::put_in_order(value, {"schemaVersion", "records"});
    return std::move(value);
}

LeaderboardRangeChange leaderboard_range_domain_with_record(Value domain, const std::string& operation_id,
                                                            std::int64_t kill_id, std::int64_t base_species_id,
                                                            std::int64_t distance_cm, std::int64_t at) {
    Value normal = normalize_leaderboard_range_domain(std::move(domain));
    Value candidate(Object{{"operationId", operation_id},
                           {"killId", kill_id},
                           {"baseSpeciesId", base_species_id},
                           {"distanceCm", distance_cm},
                           {"at", at}});
    // Puts the candidate through the checks of a stored row and gives it the same member order.
    normalize_row(candidate);
    const detail::KillRecordConflictText conflicts{"leaderboard range operation conflicts",
                                                   "leaderboard range kill conflicts",
                                                   "leaderboard range capacity is exhausted"};
    // refuse is handed on so that the helper can raise this domain's own error type with the
    // sentences above.
    auto [next, changed] =
        detail::with_kill_keyed_record(std::move(normal), std::move(candidate), MAX_RECORDS, conflicts, refuse);
    return {std::move(next), changed};
}

}  // namespace brackmoor::server::state
