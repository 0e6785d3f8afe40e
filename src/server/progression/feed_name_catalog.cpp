/*
 * Keeps species and item names in two maps keyed by the decimal text of the id, and answers
 * lookups by JSON id. Names from a seed pass through the whitespace collapser, which the feed
 * lines use as well; names given to the constructor are stored unchanged.
 */
#include "server/progression/feed_name_catalog.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;

using Names = std::map<std::string, std::string, std::less<>>;

// Unusable rows are skipped one by one and a missing list adds nothing; the seed loader then
// checks whether any names were left.
void add_rows(const Value& seed, std::string_view list_key, Names& names) {
    const Value* list = seed.find(list_key);
    if (list == nullptr || !list->is_array()) return;
    for (const Value& row : list->as_array()) {
        if (!row.is_object()) continue;
        const Value* id = row.find("id");
        const Value* name = row.find("name");
        if (id == nullptr || !id->is_integer() || name == nullptr || !name->is_string()) continue;
        auto cleaned = collapse_whitespace(name->as_string());
        if (!cleaned || cleaned->empty()) continue;
        // For a repeated id the last usable row wins; a later row with a blank name was skipped
        // above and leaves the earlier name in place.
        names.insert_or_assign(id->integer_text(), std::move(*cleaned));
    }
}

// The string "4" finds nothing although the keys are text: the id must be a JSON integer.
std::optional<std::string> lookup(const Names& names, const Value& id) {
    if (!id.is_integer()) return std::nullopt;
    const auto found = names.find(id.integer_text());
    if (found == names.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view name) {
    std::string out;
    bool blank = false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        const auto cp = utf8::decode(name, pos);
        if (!cp) return std::nullopt;
        if (text::is_whitespace(*cp)) {
            // A run of whitespace is only remembered, and written as one blank when another
            // character follows. Leading and trailing runs therefore vanish: "  Red   Fox "
            // becomes "Red Fox".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.append(name.substr(start, pos - start));
    }
    return out;
}

FeedNameCatalog::FeedNameCatalog(const std::map<std::int64_t, std::string>& species_names,
                                 const std::map<std::int64_t, std::string>& item_names) {
    for (const auto& [id, name] : species_names) species_.emplace(std::to_string(id), name);
    for (const auto& [id, name] : item_names) items_.emplace(std::to_string(id), name);
}

FeedNameCatalog FeedNameCatalog::from_seed(const Value& seed) {
    if (!seed.is_object()) throw FeedNameCatalogError("catalogue seed is not an object");
    FeedNameCatalog catalog;
    add_rows(seed, "species", catalog.species_);
    add_rows(seed, "items", catalog.items_);
    // One empty map is enough to refuse the seed.
    if (catalog.species_.empty() || catalog.items_.empty()) {
        throw FeedNameCatalogError("catalogue seed carries no species or item names");
    }
    return catalog;
}

std::optional<std::string> FeedNameCatalog::species_name(const Value& species_id) const {
    return lookup(species_, species_id);
}

std::optional<std::string> FeedNameCatalog::item_name(const Value& item_id) const { return lookup(items_, item_id); }

}  // namespace brackmoor::server::progression
