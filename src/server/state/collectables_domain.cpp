/*
 * Keeps the picked up collectables as a bounded list of records plus running statistics per type
 * id. A new pickup is checked as a record, compared with the kept ones to recognize a retry, then
 * appended and added to the statistics, and the whole domain is normalized again before it is
 * returned. Records beyond the capacity are dropped from the old end, but their share in the
 * statistics stays, so the two parts need not add up. The record id sequence ties them together:
 * nextRecordId must lie above the ids in the records and above each row's max_id.
 */
#include "server/state/collectables_domain.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/numbers.hpp"
#include "common/utf8.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using detail::MAX_INT63;
using json::Array;
using json::Object;
using json::Value;

using Checks = detail::DomainChecks<CollectablesDomainError>;
[[noreturn]] void refuse(const char* message) { Checks::refuse(message); }
constexpr auto require_int = &Checks::require_int;

// Accepts an upper-case letter followed by upper-case letters, digits or underscores, 32
// characters at most: "ANTLER" passes, "Antler" and "2A" do not. The empty test must stay ahead of
// front(), which is undefined on an empty string.
bool is_category(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    if (s.empty() || s.size() > 32 || s.front() < 'A' || s.front() > 'Z') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Gives the number when it is finite and within 0 to `max`, both ends included. It serves single
// measurements and sums, which differ only in the limit passed. Booleans are turned away before
// the conversion.
std::optional<double> measurement_of(const Value& v, double max) {
    if (v.is_bool()) return std::nullopt;
    const auto d = detail::number_as_double(v);
    if (!d || !std::isfinite(*d) || *d < 0.0 || *d > max) return std::nullopt;
    return d;
}

// Checks one record and rebuilds it with its eleven keys in a fixed order. Stored rows and new
// candidates both pass through here, which lets collectables_domain_with_record compare them field
// by field.
Value normal_record(const Value& record) {
    if (!has_exact_keys(record, {"operationId", "recordId", "sessionFingerprint", "collectableId", "typeId", "category",
                                 "measurement", "display", "collectedAt", "speciesId", "doubleAntler"})) {
        refuse("collectable record has an unsupported shape");
    }
    const Value& operation = record.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) {
        refuse("collectable operation id is invalid");
    }
    const Value& session = record.at("sessionFingerprint");
    const auto fingerprint =
        session.is_string() ? gameplay_ids::HuntSessionFingerprint::from_text(session.as_string()) : std::nullopt;
    if (!fingerprint) refuse("collectable session fingerprint is invalid");
    const Value& category = record.at("category");
    if (!is_category(category)) refuse("collectable category is invalid");
    const Value& display = record.at("display");
    // Checked here, so a bad pickup is refused with its own sentence before
    // anything reaches the document's writer.
    if (!display.is_string() || display.as_string().empty() || display.as_string().size() > 256 ||
        !utf8::is_valid(display.as_string())) {
        refuse("collectable display text is invalid");
    }
    // These stay null unless the category is ANTLER, so the keys are present in either case.
    Value species;
    Value pair;
    // Antler metadata is all or nothing: an ANTLER record needs both a species id and the flag,
    // and another category must have null for both.
    if (category.as_string() == "ANTLER") {
        species = Value(require_int(record.at("speciesId"), 0, MAX_INT31, "collectable species id is invalid"));
        if (!record.at("doubleAntler").is_bool()) refuse("collectable antler type is invalid");
        pair = record.at("doubleAntler");
    } else if (!record.at("speciesId").is_null() || !record.at("doubleAntler").is_null()) {
        refuse("ordinary collectable has antler metadata");
    }
    // Record ids start at 1, while spawn, type and species ids may be 0.
    const auto record_id = require_int(record.at("recordId"), 1, MAX_INT63, "collectable record id is invalid");
    const auto spawn = require_int(record.at("collectableId"), 0, MAX_INT31, "collectable spawn id is invalid");
    const auto type = require_int(record.at("typeId"), 0, MAX_INT31, "collectable type id is invalid");
    const auto measurement = measurement_of(record.at("measurement"), COLLECTABLES_MAX_MEASUREMENT);
    if (!measurement) refuse("collectable measurement is invalid");
    const auto at = require_int(record.at("collectedAt"), 0, MAX_INT63, "collectable timestamp is invalid");

    Object out;
    out.reserve(11);
    out.insert_or_assign("operationId", operation);
    out.insert_or_assign("recordId", record_id);
    // Written from the parsed fingerprint, not copied from the input.
    out.insert_or_assign("sessionFingerprint", fingerprint->text());
    out.insert_or_assign("collectableId", spawn);
    out.insert_or_assign("typeId", type);
    out.insert_or_assign("category", category);
    out.insert_or_assign("measurement", *measurement);
    out.insert_or_assign("display", display);
    out.insert_or_assign("collectedAt", at);
    out.insert_or_assign("speciesId", std::move(species));
    out.insert_or_assign("doubleAntler", std::move(pair));
    return Value(std::move(out));
}

// The one place that lays out a statistics row, used for a first find, an update and a normalized
// row alike.
Value statistics_row(std::int64_t collected, double max, double sum, std::int64_t max_id) {
    Object out;
    out.reserve(4);
    out.insert_or_assign("collected", collected);
    out.insert_or_assign("max", max);
    out.insert_or_assign("sum", sum);
    out.insert_or_assign("max_id", max_id);
    return Value(std::move(out));
}

// The aggregate update for one record; the statistics map is keyed by the
// decimal type id.
void add_to_statistics(Object& statistics, const Value& record) {
    const std::string key = std::to_string(record.at("typeId").as_int64());
    const double m = record.at("measurement").as_double();
    const std::int64_t r = record.at("recordId").as_int64();
    // The first find of a type sets max and sum to its own measurement, unrounded, and makes its
    // record the maximum.
    Value* row = statistics.find(key);
    if (row == nullptr) {
        statistics.insert_or_assign(key, statistics_row(1, m, m, r));
        return;
    }
    const std::int64_t collected = row->at("collected").as_int64();
    // Checked before the addition, because one more would overflow the signed count.
    if (collected == MAX_INT63) refuse("collectable count is invalid");
    // Rounding after each addition keeps binary fractions from piling up in the stored sum.
    const double sum = numbers::round_to_six_decimals(row->at("sum").as_double() + m);
    double max = row->at("max").as_double();
    std::int64_t max_id = row->at("max_id").as_int64();
    // Strictly larger, so on a tie the earlier record keeps the maximum. Finds of 2.5 (id 3), 4.0
    // (id 5) and 4.0 (id 6) give collected 3, max 4.0, sum 10.5 and max_id 5.
    if (m > max) {
        max = m;
        max_id = r;
    }
    *row = statistics_row(collected + 1, max, sum, max_id);
}

// Checks the rows against the id sequence but not against the records, since a row may count finds
// whose records have been dropped.
Value normal_statistics(const Value& statistics, std::int64_t next_record_id) {
    if (!statistics.is_object() || statistics.as_object().size() > COLLECTABLES_MAX_TYPES) {
        refuse("collectable statistics are invalid");
    }
    std::vector<std::pair<std::int64_t, Value>> rows;
    rows.reserve(statistics.as_object().size());
    for (const auto& [key, row] : statistics.as_object()) {
        // Leading zeros are refused because "07" and "7" would be two rows for one type, and
        // add_to_statistics, which looks up the plain decimal form, would never find the first.
        const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || (key.size() > 1 && key.front() == '0') || !has_exact_keys(row, {"collected", "max", "sum", "max_id"})) {
            refuse("collectable statistics row is invalid");
        }
        // When the helper yields no number, "0" still counts as 0 and other keys become
        // UINT64_MAX, which the next check refuses. That check must precede the cast to a signed
        // id further down, where UINT64_MAX would turn into -1.
        const auto type = detail::canonical_decimal(key, 10).value_or(key == "0" ? 0 : UINT64_MAX);
        if (type > static_cast<std::uint64_t>(MAX_INT31)) refuse("collectable statistics type id is invalid");
        const auto collected = require_int(row.at("collected"), 1, MAX_INT63, "collectable count is invalid");
        const auto max = measurement_of(row.at("max"), COLLECTABLES_MAX_MEASUREMENT);
        if (!max) refuse("collectable measurement is invalid");
        const auto sum = measurement_of(row.at("sum"), COLLECTABLES_MAX_SUM);
        if (!sum) refuse("collectable measurement total is invalid");
        const auto max_id = require_int(row.at("max_id"), 1, MAX_INT63, "collectable maximum id is invalid");
        // The sum is rounded to six places after each addition, so a find of
        // 0.0078125 plus one of 0 sums to 0.007812: a max above the sum by no
        // more than that rounding is what the update itself produces.
        const bool max_fits = *max <= *sum || numbers::round_to_six_decimals(*max) <= *sum;
        // The maximum's record may be gone from the list, so its id is only required to be one
        // already handed out: with nextRecordId 5, a max_id of 4 is accepted and 5 is refused.
        if (max_id >= next_record_id || !max_fits) refuse("collectable statistics row is invalid");
        rows.emplace_back(static_cast<std::int64_t>(type), statistics_row(collected, *max, *sum, max_id));
    }
    return detail::object_by_numeric_key(std::move(rows));
}

// Takes the version as the integer 1 or the float 1.0; domain_of then writes the constant back, so
// both forms end up alike.
bool is_schema_one(const Value& v) {
    return (v.is_int64() && v.as_int64() == 1) || (v.is_double() && v.as_double() == 1.0);
}

Value domain_of(std::int64_t next_record_id, Array records, Value statistics) {
    Object out;
    out.insert_or_assign("schemaVersion", COLLECTABLES_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("nextRecordId", next_record_id);
    out.insert_or_assign("records", Value(std::move(records)));
    out.insert_or_assign("statistics", std::move(statistics));
    return Value(std::move(out));
}

}  // namespace

// The sequence starts at 1, the lowest record id that normal_record accepts.
Value empty_collectables_domain() { return domain_of(1, Array{}, Value(Object{})); }

Value normalize_collectables_domain(const Value& value) {
    // State without statistics is accepted too; they are then rebuilt from the records further
    // down.
    if (!has_exact_keys(value, {"schemaVersion", "nextRecordId", "records"}) &&
        !has_exact_keys(value, {"schemaVersion", "nextRecordId", "records", "statistics"})) {
        refuse("collectable state has an unsupported shape");
    }
    if (!is_schema_one(value.at("schemaVersion"))) refuse("collectable state has an unsupported schema version");
    const Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > COLLECTABLES_MAX_RECORDS) {
        refuse("collectable record capacity is invalid");
    }
    Array normal;
    normal.reserve(records.as_array().size());
    for (const Value& record : records.as_array()) normal.push_back(normal_record(record));

    // The string views point into `normal`, so these sets must not be consulted once the sort
    // below begins to move the records.
    std::unordered_set<std::string_view> operations;
    std::unordered_set<std::int64_t> ids;
    std::set<std::pair<std::string_view, std::int64_t>> pickups;
    std::int64_t largest = 0;
    for (const Value& record : normal) {
        const std::int64_t id = record.at("recordId").as_int64();
        // Three things must be unique: the operation id, the record id, and the pair of session
        // and spawn id. The same spawn id in two sessions is fine.
        if (!operations.insert(record.at("operationId").as_string()).second || !ids.insert(id).second ||
            !pickups.emplace(record.at("sessionFingerprint").as_string(), record.at("collectableId").as_int64()).second) {
            refuse("collectable record identity is duplicated");
        }
        largest = std::max(largest, id);
    }
    const auto next = require_int(value.at("nextRecordId"), 1, MAX_INT63, "collectable next record id is invalid");
    // With a largest id of 7 the next must be 8 or more. Gaps are allowed, and an empty list may
    // have any next id from 1 up.
    if (!normal.empty() && next <= largest) refuse("collectable record sequence is invalid");
    // Ascending ids matter twice: the append drops records from the front as the oldest, and the
    // rebuild below adds finds in the order they were made, so ties for the maximum go to the
    // lowest id.
    std::sort(normal.begin(), normal.end(), [](const Value& a, const Value& b) {
        return a.at("recordId").as_int64() < b.at("recordId").as_int64();
    });

    Value statistics;
    if (const Value* stored = value.find("statistics")) {
        statistics = normal_statistics(*stored, next);
    } else {
        // Counts just the records in the list. The result still goes through normal_statistics, so
        // the limits on types and sums hold for rebuilt rows too.
        Object rebuilt;
        for (const Value& record : normal) add_to_statistics(rebuilt, record);
        statistics = normal_statistics(Value(std::move(rebuilt)), next);
    }
    return domain_of(next, std::move(normal), std::move(statistics));
}

CollectableTransition collectables_domain_with_record(const Value& domain, std::string_view operation_id,
                                                      const CollectablePickup& pickup) {
    // Works on a normalized copy; a refusal at any later step leaves the caller's domain
    // unchanged.
    Value current = normalize_collectables_domain(domain);
    const std::int64_t next_id = current.at("nextRecordId").as_int64();
    Object fields;
    fields.reserve(11);
    fields.insert_or_assign("operationId", std::string(operation_id));
    // The candidate gets the next id provisionally. A retry gives it up again, and the sequence
    // moves on only when the record is appended.
    fields.insert_or_assign("recordId", next_id);
    fields.insert_or_assign("sessionFingerprint", std::string(pickup.session_fingerprint));
    fields.insert_or_assign("collectableId", pickup.collectable_id);
    fields.insert_or_assign("typeId", pickup.type_id);
    fields.insert_or_assign("category", std::string(pickup.category));
    fields.insert_or_assign("measurement", pickup.measurement);
    fields.insert_or_assign("display", std::string(pickup.display));
    fields.insert_or_assign("collectedAt", pickup.collected_at);
    fields.insert_or_assign("speciesId", pickup.species_id ? Value(*pickup.species_id) : Value());
    fields.insert_or_assign("doubleAntler", pickup.double_antler ? Value(*pickup.double_antler) : Value());
    // The pickup's fields are checked here as a stored record would be, so bad input is refused
    // even if its operation id is already known.
    Value candidate = normal_record(Value(std::move(fields)));

    // Either match makes the stored record the one to compare with: the same operation id, or the
    // same spawn in the same session.
    for (const Value& stored : current.at("records").as_array()) {
        const bool same_operation = stored.at("operationId") == candidate.at("operationId");
        const bool same_pickup = stored.at("sessionFingerprint") == candidate.at("sessionFingerprint") &&
                                 stored.at("collectableId") == candidate.at("collectableId");
        if (!same_operation && !same_pickup) continue;
        // A retry naturally differs in record id and time, so both are taken from the stored
        // record before comparing. If id 4 was stored at time 100 and the retry comes at 160 with
        // next id 9, the two are equal and the answer is the record with id 4 and time 100.
        Value compared = candidate;
        compared.at("recordId") = stored.at("recordId");
        compared.at("collectedAt") = stored.at("collectedAt");
        // Anything else that differs is refused. That includes the same spawn sent under a new
        // operation id, as the operation id is part of the comparison.
        if (!(compared == stored)) refuse("collectable pickup identity was reused");
        // Copied before `current` is moved, because `stored` refers into it.
        Value record = stored;
        return {std::move(current), std::move(record), false};
    }
    // Comes after the retry scan, so a known pickup is still answered when the ids have run out.
    // It also keeps next_id + 1 below from overflowing.
    if (next_id >= MAX_INT63) refuse("collectable record sequence is exhausted");

    Value next = std::move(current);
    Array& records = next.at("records").as_array();
    records.push_back(candidate);
    // The list was within capacity before the append, so at most one record goes. It is the one
    // with the lowest id, and its find stays counted in the statistics.
    if (records.size() > COLLECTABLES_MAX_RECORDS) {
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - COLLECTABLES_MAX_RECORDS));
    }
    Object& statistics = next.at("statistics").as_object();
    add_to_statistics(statistics, candidate);
    // The count can pass the limit only through a type not seen before; finds of known types go on
    // being accepted at the limit.
    if (statistics.size() > COLLECTABLES_MAX_TYPES) refuse("collectable statistics are invalid");
    next.at("nextRecordId") = Value(next_id + 1);
    // The second normalization applies the limits on the updated sum and checks the new maximum id
    // against the advanced sequence.
    return {normalize_collectables_domain(next), std::move(candidate), true};
}

// Normalizing first means state stored without statistics yields the rebuilt ones.
Value collectable_statistics(const Value& domain) { return normalize_collectables_domain(domain).at("statistics"); }

}  // namespace brackmoor::server::state
