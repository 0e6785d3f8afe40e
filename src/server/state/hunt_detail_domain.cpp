#include "server/state/hunt_detail_domain.hpp"

#include <unordered_set>
#include <utility>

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

const Value& checked_int(const Value& v, std::int64_t low, const char* message) {
    if (!detail::is_int_in(v, low, INT64_MAX)) refuse(message);
    return v;
}

Value measure(const Value& v, const char* message) {
    const auto x = detail::number_in(v, 0, MAX_MEASURE);
    if (!x) refuse(message);
    return Value(*x);
}

Value normal_hit(const Value& hit) {
    if (!detail::has_exact_keys(hit, {"distance", "weaponId", "organ", "ammoId"})) refuse("hunt detail hit has an unsupported shape");
    Object out;
    out.insert_or_assign("distance", checked_int(hit.at("distance"), 0, "hunt detail hit distance is invalid"));
    out.insert_or_assign("weaponId", checked_int(hit.at("weaponId"), 0, "hunt detail weapon id is invalid"));
    out.insert_or_assign("organ", checked_int(hit.at("organ"), 0, "hunt detail organ id is invalid"));
    out.insert_or_assign("ammoId", checked_int(hit.at("ammoId"), 0, "hunt detail ammunition id is invalid"));
    return Value(std::move(out));
}

Value normal_row(const Value& row) {
    if (!detail::has_exact_keys(row, {"operationId", "killId", "confirmedAt", "harvestValue", "trophyIntegrity", "woundTime", "hits"})) {
        refuse("hunt detail record has an unsupported shape");
    }
    const Value& operation = row.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) refuse("hunt detail operation id is invalid");
    const Value& hits = row.at("hits");
    if (!hits.is_array() || hits.as_array().size() > HUNT_DETAIL_MAX_HITS) refuse("hunt detail hits are invalid");
    Object out;
    out.insert_or_assign("operationId", operation);
    out.insert_or_assign("killId", checked_int(row.at("killId"), 1, "hunt detail kill id is invalid"));
    out.insert_or_assign("confirmedAt", checked_int(row.at("confirmedAt"), 0, "hunt detail confirmation time is invalid"));
    out.insert_or_assign("harvestValue", measure(row.at("harvestValue"), "hunt detail harvest value is invalid"));
    out.insert_or_assign("trophyIntegrity", measure(row.at("trophyIntegrity"), "hunt detail trophy integrity is invalid"));
    out.insert_or_assign("woundTime", measure(row.at("woundTime"), "hunt detail wound time is invalid"));
    Array normal_hits;
    normal_hits.reserve(hits.as_array().size());
    for (const Value& hit : hits.as_array()) normal_hits.push_back(normal_hit(hit));
    out.insert_or_assign("hits", Value(std::move(normal_hits)));
    return Value(std::move(out));
}

Value domain_of(Array records) {
    return Value(Object{{"schemaVersion", HUNT_DETAIL_DOMAIN_SCHEMA_VERSION}, {"records", Value(std::move(records))}});
}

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

Value empty_hunt_detail_domain() { return domain_of(Array{}); }

Value normalize_hunt_detail_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "records"})) refuse("hunt detail state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("hunt detail state has an unsupported schema version");
    const Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > HUNT_DETAIL_MAX_RECORDS) refuse("hunt detail records are invalid");
    Array rows;
    rows.reserve(records.as_array().size());
    for (const Value& row : records.as_array()) rows.push_back(normal_row(row));
    std::unordered_set<std::string_view> operations;
    for (const Value& row : rows) {
        if (!operations.insert(row.at("operationId").as_string()).second) refuse("hunt detail operation ids are not unique");
    }
    std::unordered_set<std::int64_t> kills;
    for (const Value& row : rows) {
        if (!kills.insert(row.at("killId").as_int64()).second) refuse("hunt detail kill ids are not unique");
    }
    return domain_of(std::move(rows));
}

HuntDetailChange hunt_detail_domain_with_record(const Value& domain, const std::string& operation_id,
                                                const HuntDetailRecord& record) {
    Value normal = normalize_hunt_detail_domain(domain);
    Value candidate = normal_row(row_of(operation_id, record));
    Array& rows = normal.at("records").as_array();
    for (const Value& row : rows) {
        if (row.at("operationId") == candidate.at("operationId")) {
            if (row == candidate) return {std::move(normal), false};
            refuse("hunt detail operation id was reused");
        }
        if (row.at("killId") == candidate.at("killId")) refuse("hunt detail kill id already exists");
    }
    if (rows.size() >= HUNT_DETAIL_MAX_RECORDS) refuse("hunt detail record capacity is exhausted");
    // The rows are in normal form and the walk found neither id: the
    // appended domain is in normal form as it stands.
    rows.push_back(std::move(candidate));
    return {std::move(normal), true};
}

}  // namespace brackmoor::server::state
