/*
 * Turns a catalogue seed into rank rules and evaluates them against a player's statistics, giving
 * one row per rank and a single total score. Building goes in a fixed order: the define-to-id maps
 * come first, because each rank's selector text is parsed into define names that are then resolved
 * through them. After that only numeric ids are used to look up statistics rows. Malformed
 * selectors, unknown names and bad counters throw HunterScoreCatalogError, while statistics that
 * are simply absent count as zero. Rows and score come from the same rule list, held in ascending
 * rank id.
 */
#include "server/progression/hunterscore.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/text.hpp"

namespace brackmoor::server::progression {

namespace {

// The largest signed 32-bit value; id_of accepts 0 up to and including it.
constexpr std::int64_t MAX_ID = 2'147'483'647;

// Being noreturn, it lets callers use a pointer or optional right after the check that calls it,
// and lets parse_selector end without a return.
[[noreturn]] void fail(const char* sentence) { throw HunterScoreCatalogError(sentence); }

// Compares ASCII ranges directly, so the result does not depend on the locale and a negative char
// is simply refused.
bool is_alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An ASCII letter or digit, then letters, digits or underscores.
bool is_define(std::string_view text) noexcept {
    if (text.empty() || !is_alnum(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return is_alnum(c) || c == '_'; });
}

// Absent, non-integer, negative and too large values all give nothing, and the caller decides what
// that means: identity_map skips the row, from_seed throws.
std::optional<std::int64_t> id_of(const json::Value* value) {
    if (value == nullptr || !value->is_int64()) return std::nullopt;
    const std::int64_t id = value->as_int64();
    if (id < 0 || id > MAX_ID) return std::nullopt;
    return id;
}

// Builds one define-to-id map from an array in the seed. Rows without a usable define or id are
// passed over, but a repeat among the usable ones throws. The label only words the error messages.
std::map<std::string, std::int64_t> identity_map(const json::Value& seed, const char* member, const char* label) {
    const std::string l(label);
    const json::Value* rows = seed.find(member);
    if (rows == nullptr || !rows->is_array()) throw HunterScoreCatalogError("Dedazi Rivud " + l + " catalogue is absent");
    std::map<std::string, std::int64_t> out;
    std::set<std::int64_t> ids;
    for (const json::Value& row : rows->as_array()) {
        if (!row.is_object()) continue;
        const json::Value* define = row.find("define");
        const std::optional<std::int64_t> id = id_of(row.find("id"));
        if (define == nullptr || !define->is_string() || !is_define(define->as_string()) || !id) continue;
        if (out.contains(define->as_string())) {
            throw HunterScoreCatalogError("Dedazi Rivud " + l + " catalogue contains a duplicate define");
        }
        // Unique ids matter beyond this map: two different defines in one selector can then never
        // resolve to the same statistics row and count it twice.
        if (!ids.insert(*id).second) {
            throw HunterScoreCatalogError("Dedazi Rivud " + l + " catalogue contains a duplicate id");
        }
        out.emplace(define->as_string(), *id);
    }
    // Reached with an empty array as well as with one whose rows were all passed over.
    if (out.empty()) throw HunterScoreCatalogError("Dedazi Rivud " + l + " catalogue produced no identities");
    return out;
}

// Expects both arguments to be non-negative and sum to be within the limit already. Comparing
// against the remaining room, rather than adding first, keeps the check itself from overflowing.
std::int64_t add_guarded(std::int64_t sum, std::int64_t term) {
    if (term > MAX_EXACT_WIRE_INTEGER - sum) fail("Dedazi Rivud rank value exceeds the exact wire range");
    return sum + term;
}

// A row that exists must carry the metric; unlike an absent row, an absent counter is an error and
// not zero. The range check here is what meets the precondition of add_guarded.
std::int64_t counter_of(const json::Value& row, const std::string& metric) {
    const json::Value* counter = row.find(metric);
    if (counter == nullptr) fail("Dedazi Rivud statistics counter is absent");
    if (!counter->is_int64() || counter->as_int64() < 0 || counter->as_int64() > MAX_EXACT_WIRE_INTEGER) {
        fail("Dedazi Rivud statistics counter is invalid");
    }
    return counter->as_int64();
}

// The parsed form of a rank's selector text, still holding define names; from_seed turns them into
// ids.
struct Selector {
    std::string domain;
    std::string metric;
    bool all_ammunition = false;
    std::vector<std::string> defines;
};

// The subject of a selector (after "<domain>.") and the text after it;
// nothing when the text has no subject form.
std::optional<std::pair<std::string_view, std::string_view>> split_subject(std::string_view rest, bool& bracketed) {
    // Set before any return. The caller needs it to know whether the subject is a comma-separated
    // list or a single name.
    bracketed = !rest.empty() && rest.front() == '[';
    if (bracketed) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inner = rest.substr(1, close - 1);
        if (inner.find('[') != std::string_view::npos) return std::nullopt;
        return std::pair{inner, rest.substr(close + 1)};
    }
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // The dot stays with the tail, as the forms expect: "wolf.ethical_kills" gives "wolf" and
    // ".ethical_kills".
    return std::pair{rest.substr(0, dot), rest.substr(dot)};
}

// Matches the text against the known forms and splits its subject into defines. For example,
// "weapon.[bow,axe].*.ethical_kills" has the subject "bow,axe" and the tail ".*.ethical_kills",
// which gives the defines bow and axe with all_ammunition set.
Selector parse_selector(const json::Value* value) {
    if (value == nullptr || !value->is_string()) fail("Dedazi Rivud rank selector is absent");
    const std::string_view text = value->as_string();
    struct Form {
        std::string_view prefix;
        std::string_view tail;
        const char* domain;
        const char* metric;
        bool all_ammunition;
    };
    // The weapon form first, then the animal and collectable forms.
    static constexpr Form FORMS[] = {
        {"weapon.", ".*.ethical_kills", "weapon", "ethical_kills", true},
        {"animal.", ".ethical_kills", "animal", "ethical_kills", false},
        {"collectable.", ".collected", "collectable", "collected", false},
    };
    for (const Form& form : FORMS) {
        if (!text.starts_with(form.prefix)) continue;
        bool bracketed = false;
        const auto parts = split_subject(text.substr(form.prefix.size()), bracketed);
        // The tail must match exactly, so extra text after the metric is refused. No prefix begins
        // another, so a failure here is final and no later form needs trying.
        if (!parts || parts->second != form.tail) fail("Dedazi Rivud rank selector is unsupported");
        Selector out{form.domain, form.metric, form.all_ammunition, {}};
        std::vector<std::string_view> items;
        if (bracketed) {
            std::string_view inner = parts->first;
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = inner.find(',', start);
                // Empty pieces are kept on purpose: "[]", "[a,]" and "[a,,b]" each yield an empty
                // item, which is_define then refuses.
                items.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        } else {
            items.push_back(parts->first);
        }
        std::set<std::string_view> seen;
        for (std::string_view item : items) {
            const std::string_view define = text::strip(item);
            // Duplicates are compared after stripping, so the same name written with different
            // padding is still a repeat.
            if (!is_define(define) || !seen.insert(define).second) fail("Dedazi Rivud rank selector is invalid");
            out.defines.emplace_back(define);
        }
        return out;
    }
    fail("Dedazi Rivud rank selector is unsupported");
}

}  // namespace

DefineMaps build_define_maps(const json::Value& seed) {
    if (!seed.is_object()) fail("Dedazi Rivud catalogue seed is invalid");
    DefineMaps maps;
    maps.animal = identity_map(seed, "species", "species");
    maps.weapon = identity_map(seed, "items", "item");
    maps.collectable = identity_map(seed, "collectables", "collectable");
    return maps;
}

RankRule::RankRule(std::int64_t category_id, std::int64_t rank_id, std::string domain,
                   std::vector<std::int64_t> identifiers, std::string metric, bool all_ammunition)
    : category_id_(category_id),
      rank_id_(rank_id),
      domain_(std::move(domain)),
      identifiers_(std::move(identifiers)),
      metric_(std::move(metric)),
      all_ammunition_(all_ammunition) {}

// Sums the metric over the rule's ids, using the decimal id as the row key. A weapon rule goes one
// level deeper: with ids 3 and 7, a row "3" whose two ammunition rows count 2 and 5, and no row
// "7", the value is 7.
std::int64_t RankRule::value(const json::Value& data) const {
    // The selector domain is "collectable" but the statistics table is "collectables", so the
    // domain cannot serve as the table name directly.
    const char* table_name = domain_ == "animal" ? "animal" : domain_ == "weapon" ? "weapon" : "collectables";
    const json::Value* table = data.is_object() ? data.find(table_name) : nullptr;
    if (table == nullptr || !table->is_object()) return 0;
    std::int64_t sum = 0;
    for (const std::int64_t id : identifiers_) {
        const json::Value* row = table->find(std::to_string(id));
        // No row for an id adds nothing; a row that is present but malformed throws instead.
        if (row == nullptr) continue;
        if (all_ammunition_) {
            if (!row->is_object()) fail("Dedazi Rivud weapon statistics row is invalid");
            for (const auto& [ammunition, ammo_row] : row->as_object()) {
                if (!ammo_row.is_object()) fail("Dedazi Rivud ammunition statistics row is invalid");
                sum = add_guarded(sum, counter_of(ammo_row, metric_));
            }
        } else {
            if (!row->is_object()) fail("Dedazi Rivud statistics row is invalid");
            sum = add_guarded(sum, counter_of(*row, metric_));
        }
    }
    return sum;
}

// The "id" member is the rank id, not the category's.
json::Value RankRow::to_json() const {
    json::Object row;
    row.insert_or_assign("category_id", category_id);
    row.insert_or_assign("id", id);
    row.insert_or_assign("value", value);
    return row;
}

HunterScoreCatalog::HunterScoreCatalog(std::vector<RankRule> rules) : rules_(std::move(rules)) {
    if (rules_.empty()) fail("Dedazi Rivud catalogue has no ranks");
    // rank_ids and rank_rows both walk this list, so their entries correspond by position.
    std::stable_sort(rules_.begin(), rules_.end(),
                     [](const RankRule& a, const RankRule& b) { return a.rank_id() < b.rank_id(); });
}

// Any bad category, rank or selector rejects the whole catalogue, in contrast to identity_map,
// which passes over unusable rows.
HunterScoreCatalog HunterScoreCatalog::from_seed(const json::Value& seed) {
    const DefineMaps maps = build_define_maps(seed);
    const json::Value* ranks = seed.find("ranks");
    if (ranks == nullptr || !ranks->is_object()) fail("Dedazi Rivud rank catalogue is absent");
    std::vector<RankRule> rules;
    std::set<std::int64_t> category_ids;
    std::set<std::int64_t> rank_ids;
    for (const auto& [name, category] : ranks->as_object()) {
        if (!category.is_object()) fail("Dedazi Rivud rank category is invalid");
        const std::optional<std::int64_t> category_id = id_of(category.find("id"));
        if (!category_id) fail("Dedazi Rivud rank category id is invalid");
        const json::Value* rows = category.find("ranks");
        if (rows == nullptr || (!rows->is_array() && !rows->is_object())) {
            fail("Dedazi Rivud rank category rows are invalid");
        }
        if (!category_ids.insert(*category_id).second) fail("Dedazi Rivud catalogue contains a duplicate category id");
        // Ranks may be an array or an object; both are reduced to pointers into the seed, so one
        // loop handles them. Object keys are ignored, as the id comes from the row itself.
        std::vector<const json::Value*> members;
        if (rows->is_array()) {
            for (const json::Value& row : rows->as_array()) members.push_back(&row);
        } else {
            for (const auto& [key, row] : rows->as_object()) members.push_back(&row);
        }
        for (const json::Value* row : members) {
            if (!row->is_object()) fail("Dedazi Rivud rank row is invalid");
            const std::optional<std::int64_t> rank_id = id_of(row->find("id"));
            if (!rank_id) fail("Dedazi Rivud rank id is invalid");
            // The set spans all categories, so a rank id may not recur even under a different
            // category.
            if (!rank_ids.insert(*rank_id).second) fail("Dedazi Rivud catalogue contains a duplicate rank id");
            Selector selector = parse_selector(row->find("value"));
            const auto& map = selector.domain == "animal"   ? maps.animal
                              : selector.domain == "weapon" ? maps.weapon
                                                            : maps.collectable;
            std::vector<std::int64_t> identifiers;
            for (const std::string& define : selector.defines) {
                const auto found = map.find(define);
                if (found == map.end()) {
                    throw HunterScoreCatalogError("Dedazi Rivud selector references unknown " + selector.domain +
                                                  " identity");
                }
                identifiers.push_back(found->second);
            }
            rules.emplace_back(*category_id, *rank_id, selector.domain, std::move(identifiers), selector.metric,
                               selector.all_ammunition);
        }
    }
    return HunterScoreCatalog(std::move(rules));
}

std::vector<std::int64_t> HunterScoreCatalog::rank_ids() const {
    std::vector<std::int64_t> out;
    out.reserve(rules_.size());
    for (const RankRule& rule : rules_) out.push_back(rule.rank_id());
    return out;
}

std::vector<RankRow> HunterScoreCatalog::rank_rows(const json::Value& statistics_total) const {
    // Static, so the reference below has something to bind to when the statistics have no usable
    // data. Every rule then still yields a row, with value 0.
    static const json::Value EMPTY = json::Object{};
    const json::Value* data = statistics_total.is_object() ? statistics_total.find("data") : nullptr;
    const json::Value& table = data != nullptr && data->is_object() ? *data : EMPTY;
    std::vector<RankRow> out;
    out.reserve(rules_.size());
    for (const RankRule& rule : rules_) out.push_back(RankRow{rule.category_id(), rule.rank_id(), rule.value(table)});
    return out;
}

json::Value HunterScoreCatalog::rank_rows_json(const json::Value& statistics_total) const {
    json::Array out;
    for (const RankRow& row : rank_rows(statistics_total)) out.push_back(row.to_json());
    return out;
}

// Caps each rank before adding, so a surplus in one rank cannot make up for another. The cap
// applies only after the full value is computed, so a rank sum beyond the wire range still throws.
std::int64_t HunterScoreCatalog::hunter_score(const json::Value& statistics_total) const {
    std::int64_t sum = 0;
    for (const RankRow& row : rank_rows(statistics_total)) sum = add_guarded(sum, std::min(row.value, RANK_VALUE_CAP));
    return sum;
}

}  // namespace brackmoor::server::progression
