/*
 * Checks, extends and indexes a JSON ledger that holds one row of measurements and appearance
 * fields per kill. Stored rows and new ones pass through the same normalize_row, which also
 * narrows two numbers to binary32, so both sides have one form when they are compared. Adding a
 * record normalises the ledger, builds and normalises the candidate, and leaves conflicts and
 * capacity to the shared with_kill_keyed_record. Nothing is kept between calls, and refusals are
 * thrown as TrophyDetailDomainError.
 */
#include "server/state/trophy_detail_domain.hpp"

#include <bit>
#include <unordered_set>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The limit is itself an allowed value: 2147483648 passes and 2147483649 does not. It does not fit
// a signed 32-bit integer, so these fields must be held in 64 bits.
constexpr std::int64_t MAX_ID = 2147483648;  // 2^31 itself
// The one is widened before the shift, because shifting a 32-bit int by 62 is undefined.
constexpr std::int64_t MAX_WEIGHT = std::int64_t{1} << 62;

[[noreturn]] void refuse(const char* message) { throw TrophyDetailDomainError(message); }

// Both bounds are allowed values. The message names the field, so each call brings its own.
void check_int(const Value& v, std::int64_t low, std::int64_t high, const char* message) {
    if (!detail::is_int_in(v, low, high)) refuse(message);
}

// Replaced by the nearest binary32 value, widened back to binary64.
void narrow_to_binary32(Value& v, const char* message) {
    // For example, 0.1 becomes about 0.1000000015, the closest binary32 value. Running the result
    // through again changes nothing, so normalising twice is harmless.
    const auto x = detail::finite_number(v);
    if (!x) refuse(message);
    double narrowed = 0;
    try {
        narrowed = numbers::round_to_binary32(*x);
    } catch (const numbers::NumberError&) {
        refuse(message);
    }
    // Bits are compared because == treats 0.0 and -0.0 as equal. A number stored as an integer is
    // also replaced here, so the field always ends up as a double.
    if (!v.is_double() || std::bit_cast<std::uint64_t>(v.as_double()) != std::bit_cast<std::uint64_t>(narrowed)) v = Value(narrowed);
}

// The limit counts code points, not bytes, so a letter that takes two bytes in UTF-8 counts once.
void check_texture(const Value& v, const char* message) {
    if (!v.is_string() || !detail::code_points_within(v.as_string(), TROPHY_DETAIL_MAX_TEXTURE_CHARACTERS, true)) refuse(message);
}

void normalize_row(Value& row) {
    // The exact key test comes first, so every at() call below finds its field. A new field has to
    // be added here, in the ordering list at the end and in row_of.
    if (!detail::has_exact_keys(row, {"operationId", "killId", "antlersScorePercentage", "antlersSeed", "baseTexture",
                                      "furTexture", "gender", "holed", "reserveId", "scale", "species", "textureId", "weight"})) {
        refuse("trophy detail record has an unsupported shape");
    }
    const Value& operation = row.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) {
        refuse("trophy detail operation id is invalid");
    }
    check_int(row.at("killId"), 1, INT64_MAX, "trophy detail kill id is invalid");
    narrow_to_binary32(row.at("antlersScorePercentage"), "trophy detail antlers score percentage is invalid");
    check_int(row.at("antlersSeed"), 0, MAX_ID, "trophy detail antlers seed is invalid");
    check_texture(row.at("baseTexture"), "trophy detail base texture is invalid");
    check_texture(row.at("furTexture"), "trophy detail fur texture is invalid");
    // Gender is the integer 0 or 1, not a JSON boolean.
    check_int(row.at("gender"), 0, 1, "trophy detail gender is invalid");
    check_int(row.at("holed"), 0, MAX_ID, "trophy detail holed is invalid");
    check_int(row.at("reserveId"), 0, MAX_ID, "trophy detail reserve id is invalid");
    narrow_to_binary32(row.at("scale"), "trophy detail scale is invalid");
    check_int(row.at("species"), 0, MAX_ID, "trophy detail species is invalid");
    check_int(row.at("textureId"), 0, MAX_ID, "trophy detail texture id is invalid");
    check_int(row.at("weight"), 0, MAX_WEIGHT, "trophy detail weight is invalid");
    detail::put_in_order(row, {"operationId", "killId", "antlersScorePercentage", "antlersSeed", "baseTexture", "furTexture",
                               "gender", "holed", "reserveId", "scale", "species", "textureId", "weight"});
}

// Copies the values unchecked, so the result must go through normalize_row before use. A key
// spelled differently from the list there would make every new record refused.
Value row_of(const std::string& operation_id, const TrophyDetailRecord& r) {
    return Value(Object{{"operationId", operation_id},
                        {"killId", r.kill_id},
                        {"antlersScorePercentage", r.antlers_score_percentage},
                        {"antlersSeed", r.antlers_seed},
                        {"baseTexture", r.base_texture},
                        {"furTexture", r.fur_texture},
                        {"gender", r.gender},
                        {"holed", r.holed},
                        {"reserveId", r.reserve_id},
                        {"scale", r.scale},
                        {"species", r.species},
                        {"textureId", r.texture_id},
                        {"weight", r.weight}});
}

}  // namespace

Value empty_trophy_detail_domain() {
    return Value(Object{{"schemaVersion", TROPHY_DETAIL_DOMAIN_SCHEMA_VERSION}, {"records", Value(Array{})}});
}

// Works on a copy, so the caller's ledger keeps its numbers as they were. Passing a temporary
// selects the overload below.
Value normalize_trophy_detail_domain(const Value& value) { return normalize_trophy_detail_domain(Value(value)); }

// Edits the given object in place. A refusal part way through can leave some rows already
// narrowed, so the object must not be used after one.
Value normalize_trophy_detail_domain(Value&& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "records"})) refuse("trophy detail state has an unsupported shape");
    // Version 1 is the only one accepted, and there is no migration step.
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("trophy detail state has an unsupported schema version");
    Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > TROPHY_DETAIL_MAX_RECORDS) {
        refuse("trophy detail state has an unsupported record collection");
    }
    Array& rows = records.as_array();
    for (Value& row : rows) normalize_row(row);
    // These views refer to strings inside the rows. The rows are normalised first and must stay
    // unchanged while the set is being filled and searched.
    std::unordered_set<std::string_view> operations;
    std::unordered_set<std::int64_t> kills;
    operations.reserve(rows.size());
    kills.reserve(rows.size());
    for (const Value& row : rows) {
        if (!operations.insert(row.at("operationId").as_string()).second) {
            refuse("trophy detail state contains a duplicate operation id");
        }
        if (!kills.insert(row.at("killId").as_int64()).second) refuse("trophy detail state contains a duplicate kill id");
    }
    detail::put_in_order(value, {"schemaVersion", "records"});
    return std::move(value);
}

TrophyDetailChange trophy_detail_domain_with_record(Value domain, const std::string& operation_id,
                                                    const TrophyDetailRecord& record) {
    Value normal = normalize_trophy_detail_domain(std::move(domain));
    Value candidate = row_of(operation_id, record);
    // Needed before any comparison: a retry that sends scale 0.1 would otherwise differ from the
    // stored row, which holds the narrowed value.
    normalize_row(candidate);
    // The texts stand for a reused operation id, a kill that already has a row, and a full ledger,
    // in that order.
    const detail::KillRecordConflictText conflicts{"trophy detail operation id cannot be reused with a new record",
                                                   "trophy detail kill id already has a record",
                                                   "trophy detail record capacity is exhausted"};
    auto [next, changed] =
        detail::with_kill_keyed_record(std::move(normal), std::move(candidate), TROPHY_DETAIL_MAX_RECORDS, conflicts, refuse);
    // The move avoids copying the whole ledger into the result.
    return {std::move(next), changed};
}

// The result is ordered by kill id, not by ledger order. Rows are copied because the normalised
// ledger ends with this call, and emplace drops none, since duplicate kill ids were already
// refused.
std::map<std::int64_t, Value> trophy_details_by_kill_id(const Value& domain) {
    const Value normal = normalize_trophy_detail_domain(domain);
    std::map<std::int64_t, Value> rows;
    for (const Value& row : normal.at("records").as_array()) rows.emplace(row.at("killId").as_int64(), row);
    return rows;
}

}  // namespace brackmoor::server::state
