/*
 * Validates and updates the record of bait fills and projects it onto three kinds of payload. A
 * fill goes through domain_with_refill, which returns a new domain value together with a changed
 * flag; the apply functions later write the stored amounts over a payload's own figures. Each
 * public function that takes a domain normalises it first, so the code after that call reads
 * fields without checking them again. There is no shared state: everything travels through
 * arguments and results, and refusals leave as exceptions.
 */
#include "server/state/feeder_refill_domain.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using json::Array;
using json::Object;
using json::Value;

// Being noreturn, it lets callers dereference a pointer or an optional straight after the failed
// check, with no else branch.
[[noreturn]] void refuse(const char* message) { throw FeederRefillDomainError(message); }

// GUID text: canonical decimal of 1..MAX_GUID.
std::optional<std::int64_t> guid_of_text(std::string_view text) {
    const auto value = detail::canonical_decimal(text, 10);
    // The upper bound is tested while the value is still unsigned, so the cast below cannot change
    // it.
    if (!value || *value > static_cast<std::uint64_t>(FEEDER_MAX_GUID)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The throwing form, for text that has not been checked yet. The connect overlay calls
// guid_of_text directly on keys that have already been through here.
std::int64_t require_guid(std::string_view text) {
    const auto guid = guid_of_text(text);
    if (!guid) refuse("feeder refill GUID is invalid");
    return *guid;
}

// Hands back the reference it was given, so a check and a read can be chained in one expression.
// The result lives no longer than the value passed in.
const Value& require_int(const Value& v, std::int64_t low, std::int64_t high) {
    if (!is_int_in(v, low, high)) refuse("feeder refill integer is invalid");
    return v;
}

// These two keys must stay the same as the exact set that normalisation demands of a target,
// otherwise the domain would refuse the rows it wrote itself. The same holds for source_entry.
Value feeder_entry(std::int64_t item_id, std::int64_t amount) {
    return Value(Object{{"itemId", item_id}, {"baitAmount", amount}});
}

// The baseline stays fixed while remaining falls: a source of 50 units with 20 used is stored as
// baseline 50, remaining 30.
Value source_entry(std::int64_t item_id, std::int64_t baseline, std::int64_t remaining) {
    return Value(Object{{"itemId", item_id}, {"baseline", baseline}, {"remaining", remaining}});
}

// Rebuilds an id-keyed map in ascending numeric order.
Value ordered(std::vector<std::pair<std::int64_t, Value>> rows) {
    // Compares the numbers and not the key text, which would put "10" before "9".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Object out;
    out.reserve(rows.size());
    for (auto& [guid, row] : rows) out.insert_or_assign(std::to_string(guid), std::move(row));
    return Value(std::move(out));
}

Value domain_of(Value feeders, Value sources) {
    Object out;
    out.insert_or_assign("schemaVersion", FEEDER_REFILLS_SCHEMA_VERSION);
    out.insert_or_assign("feeders", std::move(feeders));
    out.insert_or_assign("sources", std::move(sources));
    return Value(std::move(out));
}

// Rows of a connect inventory by GUID, after checking every row.
std::unordered_map<std::int64_t, std::size_t> index_connect_rows(const Array& rows) {
    // Maps to positions and not pointers. They hold as long as no row is added or removed, which
    // is why the connect overlay drops its rows last.
    std::unordered_map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].is_object()) refuse("connect inventory item is invalid");
        const Value* guid = rows[i].find("guid");
        if (guid == nullptr || !guid->is_string()) refuse("feeder refill GUID is invalid");
        // A repeated GUID is refused because an overlay would update just one of the two rows and
        // leave the other with its old amount.
        if (!index.emplace(require_guid(guid->as_string()), i).second) refuse("connect inventory GUID is duplicated");
    }
    return index;
}

// A missing field or a value of another type counts as a mismatch and does not throw.
bool same_int(const Value* v, std::int64_t expected) { return v != nullptr && v->is_int64() && v->as_int64() == expected; }

}  // namespace

Value empty_feeder_refills_domain() { return domain_of(Value(Object{}), Value(Object{})); }

// Builds a fresh value and leaves the input as it was. Unknown or missing keys are refused at each
// level, and normalising the result again gives the same content.
Value normalize_feeder_refills_domain(const Value& domain) {
    if (!has_exact_keys(domain, {"feeders", "sources", "schemaVersion"})) refuse("feeder refill state has an unsupported shape");
    if (!is_int_in(domain.at("schemaVersion"), 1, 1)) refuse("feeder refill state has an unsupported schema version");
    const Value& feeders = domain.at("feeders");
    const Value& sources = domain.at("sources");
    // The type tests come before the size reads, and the caps come before the loops, so an
    // oversized map is refused before any of its rows is parsed.
    if (!feeders.is_object() || feeders.as_object().size() > MAX_FEEDER_REFILLS || !sources.is_object() ||
        sources.as_object().size() > MAX_FEEDER_SOURCES) {
        refuse("feeder refill state exceeds safe bounds");
    }
    std::vector<std::pair<std::int64_t, Value>> feeder_rows;
    for (const auto& [key, target] : feeders.as_object()) {
        const std::int64_t guid = require_guid(key);
        if (!has_exact_keys(target, {"itemId", "baitAmount"})) refuse("feeder refill target is invalid");
        const auto& item = require_int(target.at("itemId"), 0, FEEDER_MAX_ITEM_ID);
        const auto& amount = require_int(target.at("baitAmount"), 0, FEEDER_MAX_UNITS);
        feeder_rows.emplace_back(guid, feeder_entry(item.as_int64(), amount.as_int64()));
    }
    std::vector<std::pair<std::int64_t, Value>> source_rows;
    for (const auto& [key, source] : sources.as_object()) {
        const std::int64_t guid = require_guid(key);
        if (!has_exact_keys(source, {"itemId", "baseline", "remaining"})) refuse("feeder refill source is invalid");
        const auto baseline = require_int(source.at("baseline"), 1, FEEDER_MAX_UNITS).as_int64();
        const auto remaining = require_int(source.at("remaining"), 0, FEEDER_MAX_UNITS).as_int64();
        // Zero remaining is valid and marks a source as used up. More than the baseline is not:
        // baseline 10 with remaining 12 would make the consumed amount -2, and the Me/me overlay
        // would then add units.
        if (remaining > baseline) refuse("feeder refill source exceeds its baseline");
        const auto item = require_int(source.at("itemId"), 0, FEEDER_MAX_ITEM_ID).as_int64();
        source_rows.emplace_back(guid, source_entry(item, baseline, remaining));
    }
    return domain_of(ordered(std::move(feeder_rows)), ordered(std::move(source_rows)));
}

// Applies one fill to a normalised copy. With a feeder stored at 20, a target of 50, a quantity of
// 30 and a source with 100 units left, the feeder becomes 50 and the source 70. Sending the same
// fill again finds the feeder at 50 already and returns the state with changed set to false.
FeederRefillResult domain_with_refill(const Value& domain, const FeederRefill& fill) {
    Value current = normalize_feeder_refills_domain(domain);
    if (fill.feeder_guid < 1 || fill.feeder_guid > FEEDER_MAX_GUID || fill.source_guid < 1 || fill.source_guid > FEEDER_MAX_GUID) {
        refuse("feeder refill GUID is invalid");
    }
    auto within = [](std::int64_t v, std::int64_t low) { return v >= low && v <= FEEDER_MAX_UNITS; };
    // Item ids and bait amounts may be zero, but source baseline, quantity and capacity start at
    // 1. With all values inside these bounds, the subtractions further down cannot overflow.
    if (!within(fill.feeder_item_id, 0) || !within(fill.source_item_id, 0) || !within(fill.source_baseline, 1) ||
        !within(fill.target_baseline, 0) || !within(fill.target_amount, 0) || !within(fill.quantity, 1) ||
        !within(fill.capacity, 1)) {
        refuse("feeder refill integer is invalid");
    }
    if (fill.target_baseline > fill.capacity || fill.target_amount > fill.capacity) refuse("feeder refill exceeds target capacity");

    const std::string feeder_key = std::to_string(fill.feeder_guid);
    const std::string source_key = std::to_string(fill.source_guid);
    Object& feeders = current.at("feeders").as_object();
    Object& sources = current.at("sources").as_object();

    // The caller's baseline counts only for a feeder with no stored row. After the first fill, the
    // stored amount is the starting point.
    std::int64_t amount = fill.target_baseline;
    if (const Value* stored = feeders.find(feeder_key)) {
        if (stored->at("itemId").as_int64() != fill.feeder_item_id) refuse("feeder refill target identity changed");
        amount = stored->at("baitAmount").as_int64();
    }
    std::int64_t units = fill.source_baseline;
    if (const Value* stored = sources.find(source_key)) {
        // The baseline has to match as well as the item, because the stored remaining units are
        // only meaningful against the baseline they were counted from.
        if (stored->at("itemId").as_int64() != fill.source_item_id || stored->at("baseline").as_int64() != fill.source_baseline) {
            refuse("feeder refill source identity changed");
        }
        units = stored->at("remaining").as_int64();
    }
    // Must come before the delta check. A repeated fill has a delta of 0, which can never equal a
    // quantity of at least 1, so it would be refused instead of ignored. A lower target also ends
    // here, so a stored amount never goes down. The identity checks above still apply to repeats.
    if (fill.target_amount <= amount) return {std::move(current), false};
    // Ties the two halves of the fill together: going from 20 to 50 needs a quantity of exactly
    // 30, so bait gained equals units spent.
    if (fill.target_amount - amount != fill.quantity) refuse("feeder refill target delta is inconsistent");
    if (fill.quantity > units) refuse("feeder refill source has insufficient units");

    feeders.insert_or_assign(feeder_key, feeder_entry(fill.feeder_item_id, fill.target_amount));
    sources.insert_or_assign(source_key, source_entry(fill.source_item_id, fill.source_baseline, units - fill.quantity));
    // Normalising again puts a newly added key into numeric order and enforces the row caps, so a
    // fill that would add feeder number 257 is refused here.
    return {normalize_feeder_refills_domain(current), true};
}

// Expects each stored feeder and source to be present in the inventory with the same item id, and
// refuses otherwise. Feeders get their absolute bait amount, sources their remaining units, and
// used-up sources lose their row.
void apply_feeder_refills_to_connect(Value& payload, const Value& domain) {
    const Value normal = normalize_feeder_refills_domain(domain);
    Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    Value* items = (inventory != nullptr && inventory->is_object()) ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array()) refuse("connect inventory is unavailable");
    Array& rows = items->as_array();
    const auto index = index_connect_rows(rows);

    for (const auto& [key, target] : normal.at("feeders").as_object()) {
        // The optional always holds a value here, since normalisation has parsed each key already.
        const auto found = index.find(*guid_of_text(key));
        if (found == index.end() || !same_int(rows[found->second].find("item_id"), target.at("itemId").as_int64())) {
            refuse("feeder refill target is unavailable");
        }
        Value* metadata = rows[found->second].find("metadata");
        if (metadata == nullptr || !metadata->is_object()) refuse("feeder refill metadata is unavailable");
        metadata->as_object().insert_or_assign("bait_amount", target.at("baitAmount"));
    }
    // Used-up rows are only marked in the loop below. Erasing them at once would shift later rows
    // and make the positions in the index wrong.
    std::vector<bool> exhausted(rows.size(), false);
    for (const auto& [key, source] : normal.at("sources").as_object()) {
        const auto found = index.find(*guid_of_text(key));
        if (found == index.end()) refuse("feeder refill source is unavailable");
        Value& row = rows[found->second];
        const Value* units = row.find("units");
        // The row's current units must be an integer but are not compared with the baseline; the
        // stored remainder replaces them.
        if (!same_int(row.find("item_id"), source.at("itemId").as_int64()) || units == nullptr || !units->is_integer()) {
            refuse("feeder refill source is unavailable");
        }
        const std::int64_t remaining = source.at("remaining").as_int64();
        if (remaining == 0) {
            exhausted[found->second] = true;
        } else {
            row.as_object().insert_or_assign("units", remaining);
        }
    }
    // The surviving rows keep their relative order.
    Array kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!exhausted[i]) kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
}

// Lowers per-item totals, where element 0 drops by the number of used-up sources and element 1 by
// the units consumed. Two sources of item 7 with baseline 10 and remaining 0 and 4 give 1 used up
// and 16 consumed, so [3, 30] becomes [2, 14].
void apply_feeder_refills_to_me(Value& payload, const Value& domain) {
    const Value normal = normalize_feeder_refills_domain(domain);
    Value* items = payload.is_object() ? payload.find("items") : nullptr;
    if (items == nullptr || !items->is_object()) refuse("Me/me items are unavailable");
    struct Use {
        std::int64_t consumed = 0;
        std::int64_t exhausted = 0;
    };
    // Summing per item first means the totals are checked once against the combined use of all
    // sources of that item.
    std::map<std::int64_t, Use> uses;
    for (const auto& [key, source] : normal.at("sources").as_object()) {
        Use& use = uses[source.at("itemId").as_int64()];
        const std::int64_t remaining = source.at("remaining").as_int64();
        use.consumed += source.at("baseline").as_int64() - remaining;
        if (remaining == 0) ++use.exhausted;
    }
    for (const auto& [item_id, use] : uses) {
        Value* entry = items->as_object().find(std::to_string(item_id));
        // The order of the tests matters: presence, type and length come before the reads. The
        // last two comparisons keep both totals from going below zero.
        const bool consistent = entry != nullptr && entry->is_array() && entry->as_array().size() >= 2 &&
                                entry->at(0).is_int64() && entry->at(1).is_int64() &&
                                entry->at(0).as_int64() >= use.exhausted && entry->at(1).as_int64() >= use.consumed;
        if (!consistent) refuse("Me/me feeder source is inconsistent");
        entry->at(0) = Value(entry->at(0).as_int64() - use.exhausted);
        entry->at(1) = Value(entry->at(1).as_int64() - use.consumed);
    }
}

// More lenient than the connect overlay: a feeder that is absent from the rows, or has another
// item id there, is skipped. A matching row without a metadata object is still refused.
void apply_feeder_refills_to_worlditems(Value& payload, const Value& domain) {
    const Value normal = normalize_feeder_refills_domain(domain);
    Value* rows = payload.is_object() ? payload.find("worlditems") : nullptr;
    if (rows == nullptr || !rows->is_array()) refuse("Me/me world items are unavailable");
    // The pointers refer to rows inside the payload's array, which must not grow or shrink while
    // this map is in use.
    std::unordered_map<std::string, Value*> by_id;
    for (Value& row : rows->as_array()) {
        if (!row.is_object()) continue;
        const Value* id = row.find("id");
        if (id == nullptr) continue;
        if (id->is_integer()) {
            // Numeric and textual ids both end up as text, so 17 and "17" each match the domain
            // key "17". If two rows share an id, the later one takes the entry.
            by_id.insert_or_assign(id->integer_text(), &row);
        } else if (id->is_string()) {
            by_id.insert_or_assign(id->as_string(), &row);
        }
    }
    for (const auto& [key, target] : normal.at("feeders").as_object()) {
        const auto found = by_id.find(key);
        if (found == by_id.end() || !same_int(found->second->find("item_id"), target.at("itemId").as_int64())) continue;
        Value* metadata = found->second->find("metadata");
        if (metadata == nullptr || !metadata->is_object()) refuse("Me/me feeder metadata is unavailable");
        metadata->as_object().insert_or_assign("bait_amount", target.at("baitAmount"));
    }
}

}  // namespace brackmoor::server::state
