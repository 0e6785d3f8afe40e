/*
 * Validates a stored progression value and rebuilds it in normal form. The top-level shape and
 * version are checked first, then the operation ledger, the unlock rows and the optional symbol
 * counters, and the result is assembled from the checked parts with its keys in a fixed order.
 * Failures go through the caller's refuse callback, which must not return, because the code after
 * each check relies on that check having passed. The input is left unchanged.
 */
#include "shared/gameplay_records/progression_record.hpp"

#include <set>
#include <utility>

#include "shared/gameplay_records/record_ids.hpp"

namespace brackmoor::server::state {

using json::Array;
using json::Object;
using json::Value;

namespace detail {

// Both the normaliser and code that creates new rows can use this, which keeps the key order the
// same. It checks nothing, so ranges are the caller's duty.
Value progression_unlock_row(std::int64_t id, std::int64_t category, std::int64_t group, std::int64_t threshold,
                             std::int64_t value, std::int64_t at, std::int64_t reward) {
    Object row;
    row.reserve(7);
    row.insert_or_assign("id", id);
    row.insert_or_assign("category_id", category);
    row.insert_or_assign("group_id", group);
    row.insert_or_assign("threshold", threshold);
    row.insert_or_assign("value", value);
    row.insert_or_assign("at", at);
    row.insert_or_assign("reward", reward);
    return Value(std::move(row));
}

}  // namespace detail

namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using detail::MAX_INT63;

// An integer field within [low, high].
std::int64_t require_int(const Value& v, std::int64_t low, std::int64_t high, const char* message,
                         detail::Refuse refuse) {
    // Since refuse does not return, as_int64 is reached only for an integer within the bounds.
    if (!is_int_in(v, low, high)) refuse(message);
    return v.as_int64();
}

// The exact-key check comes first so that every at() below finds its key. With several bad fields,
// the first one tested here decides the message, whatever their order in the row.
Value normal_unlock(const Value& row, detail::Refuse refuse) {
    if (!has_exact_keys(row, {"id", "category_id", "group_id", "threshold", "value", "at", "reward"})) {
        refuse("progression unlock has an unsupported shape");
    }
    const auto threshold =
        require_int(row.at("threshold"), 1, MAX_INT63, "progression unlock threshold is invalid", refuse);
    const auto value = require_int(row.at("value"), 0, MAX_INT63, "progression unlock value is invalid", refuse);
    // A row records a threshold that was reached: with threshold 10, a value of 10 passes and 9 is
    // refused.
    if (value < threshold) refuse("progression unlock value is invalid");
    const auto id = require_int(row.at("id"), 0, MAX_INT31, "progression unlock id is invalid", refuse);
    const auto category =
        require_int(row.at("category_id"), 0, MAX_INT31, "progression unlock category id is invalid", refuse);
    const auto group = require_int(row.at("group_id"), 0, MAX_INT31, "progression unlock group id is invalid", refuse);
    const auto at = require_int(row.at("at"), 0, MAX_INT63, "progression unlock timestamp is invalid", refuse);
    const auto reward = require_int(row.at("reward"), 0, MAX_INT31, "progression reward is invalid", refuse);
    return detail::progression_unlock_row(id, category, group, threshold, value, at, reward);
}

}  // namespace

Value normal_progression_record(const Value& value, detail::Refuse refuse) {
    // symbolCounts may be absent, but no other key may be missing or added, hence the two exact
    // key lists. A value that is not an object falls to the second list and is refused there.
    const bool has_symbols = value.is_object() && value.as_object().contains("symbolCounts");
    const bool shaped = has_symbols ? has_exact_keys(value, {"schemaVersion", "harvestCount", "operations", "unlocks", "symbolCounts"})
                                    : has_exact_keys(value, {"schemaVersion", "harvestCount", "operations", "unlocks"});
    if (!shaped) refuse("progression state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("progression state has an unsupported schema version");
    const auto count =
        require_int(value.at("harvestCount"), 0, MAX_INT63, "progression harvest count is invalid", refuse);

    detail::check_ledger(value.at("operations"), PROGRESSION_MAX_OPERATIONS,
                         {"progression state has an unsupported operation ledger", "progression operation id is invalid",
                          "progression state contains a duplicate operation id"},
                         refuse);

    const Value& unlocks = value.at("unlocks");
    // The size limit is tested before any memory is reserved or any row is walked.
    if (!unlocks.is_array() || unlocks.as_array().size() > PROGRESSION_MAX_UNLOCKS) {
        refuse("progression state has an unsupported unlock collection");
    }
    Array rows;
    rows.reserve(unlocks.as_array().size());
    // Uniqueness is by id and threshold together. Id 3 may appear with thresholds 10 and 50, but a
    // second row for 3 and 10 is refused even if its value or timestamp differs.
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const Value& row : unlocks.as_array()) {
        Value normal = normal_unlock(row, refuse);
        if (!pairs.emplace(normal.at("id").as_int64(), normal.at("threshold").as_int64()).second) {
            refuse("progression state contains a duplicate unlock");
        }
        rows.push_back(std::move(normal));
    }

    Object out;
    out.insert_or_assign("schemaVersion", PROGRESSION_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("harvestCount", count);
    out.insert_or_assign("operations", value.at("operations"));
    out.insert_or_assign("unlocks", Value(std::move(rows)));
    // Absence is preserved: without symbolCounts in the input the output has none either, while an
    // empty object stays an empty object.
    if (has_symbols) {
        const Value& symbols = value.at("symbolCounts");
        if (!symbols.is_object() || symbols.as_object().size() > PROGRESSION_MAX_SYMBOL_COUNTERS) {
            refuse("progression symbol counters are invalid");
        }
        Object counters;
        counters.reserve(symbols.as_object().size());
        for (const auto& [key, counter] : symbols.as_object()) {
            if (!gameplay_ids::parse_canonical_decimal_key(key)) refuse("progression symbol counter key is invalid");
            // The lower bound is 1, so a counter of zero is refused; a symbol with no count has to
            // be left out.
            counters.insert_or_assign(
                key, require_int(counter, 1, MAX_INT63, "progression symbol counter is invalid", refuse));
        }
        out.insert_or_assign("symbolCounts", Value(std::move(counters)));
    }
    return Value(std::move(out));
}

}  // namespace brackmoor::server::state
