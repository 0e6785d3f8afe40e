/*
 * Builds, checks and extends the hunt-detail document: a schema version and an array of rows, one
 * per kill. Rows read from a document and rows made from a new record both go through
 * normalize_row, so they meet the same shape, ranges and key order. Adding a record normalizes the
 * whole document first, then hands it and the new row to the shared kill-keyed helper, which
 * settles replays, conflicts and capacity. A failed check throws HuntDetailDomainError.
 */
#include "server/state/hunt_detail_domain.hpp"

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

constexpr double MAX_MEASURE = 1e9;

[[noreturn]] void refuse(const char* message) { throw HuntDetailDomainError(message); }

// Sets a lower bound only, since the upper one is INT64_MAX: a low of 0 admits zero and a low of 1
// demands a positive id.
void check_int(const Value& v, std::int64_t low, const char* message) {
    if (!detail::is_int_in(v, low, INT64_MAX)) refuse(message);
}

// Stored as binary64: an integer becomes its float.
void check_measure(Value& v, const char* message) {
    const auto x = detail::number_in(v, 0, MAX_MEASURE);
    if (!x) refuse(message);
    // An integer 5 is replaced by 5.0, so a row read from a document holds the same number type as
    // one built from the record's double fields.
    if (!v.is_double()) v = Value(*x);
}

void normalize_hit(Value& hit) {
    if (!detail::has_exact_keys(hit, {"distance", "weaponId", "organ", "ammoId"})) refuse("hunt detail hit has an unsupported shape");
    check_int(hit.at("distance"), 0, "hunt detail hit distance is invalid");
    check_int(hit.at("weaponId"), 0, "hunt detail weapon id is invalid");
    check_int(hit.at("organ"), 0, "hunt detail organ id is invalid");
    check_int(hit.at("ammoId"), 0, "hunt detail ammunition id is invalid");
    detail::put_in_order(hit, {"distance", "weaponId", "organ", "ammoId"});
}

// The exact-key check comes first because the at calls below rely on each key being present.
void normalize_row(Value& row) {
    if (!detail::has_exact_keys(row, {"operationId", "killId", "confirmedAt", "harvestValue", "trophyIntegrity", "woundTime", "hits"})) {
        refuse("hunt detail record has an unsupported shape");
    }
    const Value& operation = row.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) refuse("hunt detail operation id is invalid");
    Value& hits = row.at("hits");
    // The count is tested before any hit is looked at: 64 hits pass, 65 are refused without a
    // walk. An empty list is accepted.
    if (!hits.is_array() || hits.as_array().size() > HUNT_DETAIL_MAX_HITS) refuse("hunt detail hits are invalid");
    check_int(row.at("killId"), 1, "hunt detail kill id is invalid");
    check_int(row.at("confirmedAt"), 0, "hunt detail confirmation time is invalid");
    check_measure(row.at("harvestValue"), "hunt detail harvest value is invalid");
    check_measure(row.at("trophyIntegrity"), "hunt detail trophy integrity is invalid");
    check_measure(row.at("woundTime"), "hunt detail wound time is invalid");
    for (Value& hit : hits.as_array()) normalize_hit(hit);
    detail::put_in_order(row, {"operationId", "killId", "confirmedAt", "harvestValue", "trophyIntegrity", "woundTime", "hits"});
}

// Copies the record unchecked, so the result has to go through normalize_row before it is used.
Value row_of(const std::string& operation_id, const HuntDetailRecord& record) {
    Array hits;
    hits.reserve(record.hits.size());
    for (const HuntDetailHit& hit : record.hits) {
        hits.push_back(Value(Object{{"distance", hit.distance}, {"weaponId", hit.weapon_id}, {"organ", hit.organ}, {"ammoId", hit.ammo_id}}));
    }
    return Value(Object{{"operationId", operation_id},
                        {"killId", record.kill_id},
                        {"confirmedAt", record.confirmed_at},
                        {"harvestValue", record.harvest_value},
                        {"trophyIntegrity", record.trophy_integrity},
                        {"woundTime", record.wound_time},
                        {"hits", Value(std::move(hits))}});
}

}  // namespace

Value empty_hunt_detail_domain() {
    return Value(Object{{"schemaVersion", HUNT_DETAIL_DOMAIN_SCHEMA_VERSION}, {"records", Value(Array{})}});
}

Value normalize_hunt_detail_domain(const Value& value) { return normalize_hunt_detail_domain(Value(value)); }

// Edits the caller's value and moves it out at the end. If a check throws, the value stays with
// the caller and may already have some rows reordered or measures converted.
Value normalize_hunt_detail_domain(Value&& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "records"})) refuse("hunt detail state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("hunt detail state has an unsupported schema version");
    Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > HUNT_DETAIL_MAX_RECORDS) refuse("hunt detail records are invalid");
    Array& rows = records.as_array();
    for (Value& row : rows) normalize_row(row);
    // The set holds views into the rows' own strings, so the rows must stay unchanged while it is
    // in use. Normalizing the rows first guarantees that each operationId is a string and each
    // killId an integer.
    std::unordered_set<std::string_view> operations;
    operations.reserve(rows.size());
    for (const Value& row : rows) {
        if (!operations.insert(row.at("operationId").as_string()).second) refuse("hunt detail operation ids are not unique");
    }
    std::unordered_set<std::int64_t> kills;
    kills.reserve(rows.size());
    for (const Value& row : rows) {
        if (!kills.insert(row.at("killId").as_int64()).second) refuse("hunt detail kill ids are not unique");
    }
    detail::put_in_order(value, {"schemaVersion", "records"});
    return std::move(value);
}

HuntDetailChange hunt_detail_domain_with_record(Value domain, const std::string& operation_id,
                                                const HuntDetailRecord& record) {
    Value normal = normalize_hunt_detail_domain(std::move(domain));
    Value candidate = row_of(operation_id, record);
    // The new row is checked before it is compared, so bad input is refused even if its operation
    // id is already stored.
    normalize_row(candidate);
    const detail::KillRecordConflictText conflicts{"hunt detail operation id was reused",
                                                   "hunt detail kill id already exists",
                                                   "hunt detail record capacity is exhausted"};
    // Passing refuse makes the shared helper's conflicts surface as HuntDetailDomainError.
    auto [next, changed] =
        detail::with_kill_keyed_record(std::move(normal), std::move(candidate), HUNT_DETAIL_MAX_RECORDS, conflicts, refuse);
    return {std::move(next), changed};
}

}  // namespace brackmoor::server::state
