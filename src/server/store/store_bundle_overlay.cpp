/*
 * Loads an overlay document of item price and bundle changes, and applies it to a parsed catalogue
 * seed. The loader reads the pinned bytes, checks the schema and the binding to the seed's bytes,
 * then checks each entry without looking at the seed's rows. What it returns holds typed price
 * entries and bundle rows as canonical JSON text. merge_seed does the second half of the checking:
 * each entry names the base values it expects, and the seed's rows must still carry them. Refusals
 * raised here are StoreBundleOverlayError with a fixed sentence, and a failed merge yields no
 * partial catalogue.
 */
#include "server/store/store_bundle_overlay.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/json/compare.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"

namespace brackmoor::server::store {

namespace {

// Compared for exact equality, so a document with any other version suffix is refused.
constexpr std::string_view SCHEMA = "brackmoor-veltane-store-bundle-overlay/v2";
// The largest signed 32-bit value; item and bundle ids in the overlay may be at most this.
constexpr std::int64_t MAX_ID = 2'147'483'647;

using pinned::has_exactly;
using pinned::is_overlay_define;

[[noreturn]] void fail(const char* sentence) { throw StoreBundleOverlayError(sentence); }

// Both bounds are inclusive. An empty result covers a wrong type as well as a value out of range,
// so callers test for presence and an accepted 0 is not mistaken for a refusal.
std::optional<std::int64_t> integer_at_least(const json::Value& value, std::int64_t minimum,
                                             std::int64_t maximum = INT64_MAX) {
    if (!value.is_int64() || value.as_int64() < minimum || value.as_int64() > maximum) return std::nullopt;
    return value.as_int64();
}

// Checks the named fields and ignores other keys, so extra fields in a row are kept and reach the
// merged catalogue.
bool is_thirty_percent_clothing_bundle(const json::Value& row) {
    const json::Value* define = row.find("define");
    if (define == nullptr || !is_overlay_define(*define)) return false;
    const json::Value* items = row.find("items");
    if (items == nullptr || !items->is_array() || items->as_array().empty()) return false;
    for (const json::Value& item : items->as_array()) {
        if (!integer_at_least(item, 0)) return false;
    }
    const json::Value* value = row.find("value");
    const json::Value* price = row.find("price");
    if (value == nullptr || price == nullptr) return false;
    // Bounded so that the price formula cannot overflow.
    const auto v = integer_at_least(*value, 0, INT64_MAX / 8);
    // The stated price must equal the computed one exactly. A value of 105 gives (735 + 5) / 10 =
    // 74, and a value of 99 gives 698 / 10 = 69.
    if (!v || !price->is_int64() || price->as_int64() != thirty_percent_bundle_price(*v)) return false;
    const json::Value* discount = row.find("discount");
    // The discount is an object holding one key of the same name; has_exactly comes first so that
    // at() finds it.
    if (discount == nullptr || !has_exactly(*discount, {"discount"}) ||
        !json::numbers_equal(discount->at("discount"), json::Value(0.3))) {
        return false;
    }
    const json::Value* category = row.find("vessalineCategory");
    if (category == nullptr || !category->is_string() || category->as_string() != "clothing") return false;
    const json::Value* image = row.find("image");
    return image != nullptr && image->is_string() && !image->as_string().empty();
}

// Rows that are objects with an integer id, by the id's decimal text.
std::map<std::string, std::size_t> index_rows(const json::Array& rows, const char* duplicate_sentence) {
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows without a usable id are left out of the index but not refused; they stay in the
        // merged array, which is copied whole.
        if (!rows[i].is_object()) continue;
        const json::Value* id = rows[i].find("id");
        if (id == nullptr || !id->is_integer()) continue;
        // A repeated id would leave it unclear which row an override means, so the whole seed is
        // refused.
        if (!out.emplace(id->integer_text(), i).second) fail(duplicate_sentence);
    }
    return out;
}

bool define_is(const json::Value& row, std::string_view define) {
    const json::Value* value = row.find("define");
    return value != nullptr && value->is_string() && value->as_string() == define;
}

}  // namespace

// Stores its arguments unchecked. The ascending ids and valid rows that merge_seed relies on are
// established by load_store_bundle_overlay.
StoreBundleOverlay::StoreBundleOverlay(std::string content_sha256, std::string base_catalogue_sha256,
                                       std::vector<ItemPriceOverride> prices, std::vector<BundleOverride> bundles)
    : content_sha256_(std::move(content_sha256)),
      base_catalogue_sha256_(std::move(base_catalogue_sha256)),
      prices_(std::move(prices)),
      bundles_(std::move(bundles)) {}

std::set<std::int64_t> StoreBundleOverlay::bundle_ids() const {
    std::set<std::int64_t> out;
    for (const BundleOverride& bundle : bundles_) out.insert(bundle.bundle_id);
    return out;
}

// Lookups and comparisons read the seed while changes go to copies, so each entry is checked
// against base values and a throw leaves nothing half applied.
json::Value StoreBundleOverlay::merge_seed(const json::Value& seed) const {
    if (!seed.is_object()) fail("store bundle overlay base catalogue is invalid");
    const json::Value* items = seed.find("items");
    if (items == nullptr || !items->is_array()) fail("store bundle overlay base catalogue has no items");
    const auto item_index = index_rows(items->as_array(), "store bundle overlay base catalogue has duplicate items");
    // The copy keeps the row order, so positions from the index are valid in both arrays.
    json::Array merged_items = items->as_array();
    for (const ItemPriceOverride& entry : prices_) {
        const auto found = item_index.find(std::to_string(entry.item_id));
        const json::Value* row = found == item_index.end() ? nullptr : &items->as_array()[found->second];
        const json::Value* price = row ? row->find("price") : nullptr;
        const json::Value* silver = row ? row->find("silver_price") : nullptr;
        // The null test on the row must come first because define_is dereferences it. An entry
        // with base price 0 and new price 50 applies while the seed says 0; if the seed says 10,
        // the merge fails.
        if (row == nullptr || !define_is(*row, entry.base_define) || price == nullptr || silver == nullptr ||
            !json::numbers_equal(*price, json::Value(entry.base_price)) ||
            !json::numbers_equal(*silver, json::Value(entry.base_silver_price))) {
            fail("store bundle overlay item price identity does not match the base catalogue");
        }
        // Just the two prices change; the row's other fields stay as the seed has them.
        json::Value& replacement = merged_items[found->second];
        replacement.at("price") = entry.price;
        replacement.at("silver_price") = entry.silver_price;
    }
    const json::Value* bundles = seed.find("bundles");
    if (bundles == nullptr || !bundles->is_array()) fail("store bundle overlay base catalogue has no bundles");
    const auto bundle_index =
        index_rows(bundles->as_array(), "store bundle overlay base catalogue has duplicate bundles");
    json::Array merged_bundles = bundles->as_array();
    // Kept apart so that new rows follow all the base rows. With base ids 5 and 9 and additions 7
    // and 12, the result is ordered 5, 9, 7, 12.
    json::Array additions;
    for (const BundleOverride& entry : bundles_) {
        json::Value row = json::parse(entry.catalogue_bundle);
        const auto found = bundle_index.find(std::to_string(entry.bundle_id));
        // Without a base define the id must be unused in the seed; with one, the row must exist
        // and carry that define.
        if (!entry.base_define) {
            if (found != bundle_index.end()) fail("store bundle overlay addition replaces a base bundle");
            additions.push_back(std::move(row));
        } else {
            if (found == bundle_index.end() || !define_is(bundles->as_array()[found->second], *entry.base_define)) {
                fail("store bundle overlay identity does not match the base catalogue");
            }
            // The row is replaced whole at its old position, so a base field missing from the
            // overlay row is gone afterwards.
            merged_bundles[found->second] = std::move(row);
        }
    }
    // Bundle entries are in ascending id order, so the additions are too.
    for (json::Value& row : additions) merged_bundles.push_back(std::move(row));
    json::Value merged = seed;
    merged.at("items") = std::move(merged_items);
    merged.at("bundles") = std::move(merged_bundles);
    return merged;
}

// The order matters: the bytes are matched to the pin before any content is used, and each key set
// is checked before at() reads from it.
StoreBundleOverlay load_store_bundle_overlay(const std::filesystem::path& path, std::string_view expected_content_sha256,
                                             std::string_view purchase_catalog_bytes) {
    const auto [read, document] = pinned::read_seed_bound_json<StoreBundleOverlayError>(
        path, expected_content_sha256, purchase_catalog_bytes, STORE_BUNDLE_OVERLAY_MAX_BYTES,
        {"store bundle overlay SHA-256 is invalid", "store bundle overlay base catalogue bytes are invalid",
         "store bundle overlay is unavailable or unsafe", "store bundle overlay SHA-256 does not match"},
        {"store bundle overlay contains a duplicate key", "store bundle overlay contains a non-finite number",
         "store bundle overlay is not strict JSON"});
    if (!document.is_object()) fail("store bundle overlay root is invalid");
    if (!has_exactly(document, {"schema", "base_catalogue", "item_price_overrides", "bundles"}) ||
        !document.at("schema").is_string() || document.at("schema").as_string() != SCHEMA) {
        fail("store bundle overlay schema is invalid");
    }
    const json::Value& base = document.at("base_catalogue");
    if (!has_exactly(base, {"bytes", "sha256"})) fail("store bundle overlay base binding is invalid");
    const pinned::SeedFacts seed = pinned::seed_facts(purchase_catalog_bytes);
    // Ties the overlay to one seed: its recorded size and digest must both describe the bytes
    // passed in.
    if (!pinned::binds_seed(base.at("bytes"), base.at("sha256"), seed)) {
        fail("store bundle overlay base binding does not match");
    }

    const json::Value& price_entries = document.at("item_price_overrides");
    // An empty price list is accepted, whereas the bundle list further down must have at least one
    // entry.
    if (!price_entries.is_array() || price_entries.as_array().size() > STORE_BUNDLE_OVERLAY_MAX_PRICE_ENTRIES) {
        fail("store bundle overlay item price entries are invalid");
    }
    std::vector<ItemPriceOverride> prices;
    for (const json::Value& entry : price_entries.as_array()) {
        if (!has_exactly(entry, {"item_id", "base_define", "base_price", "base_silver_price", "price",
                                 "silver_price"})) {
            fail("store bundle overlay item price entry is invalid");
        }
        const auto id = integer_at_least(entry.at("item_id"), 0, MAX_ID);
        // Base prices may be 0, but the new prices below must be at least 1.
        const auto base_price = integer_at_least(entry.at("base_price"), 0);
        const auto base_silver = integer_at_least(entry.at("base_silver_price"), 0);
        const auto price = integer_at_least(entry.at("price"), 1);
        const auto silver = integer_at_least(entry.at("silver_price"), 1);
        // Ids must rise strictly, which also rules out duplicates: 4, 9, 9 fails at the second 9.
        if (!id || (!prices.empty() && *id <= prices.back().item_id) || !is_overlay_define(entry.at("base_define")) ||
            !base_price || !base_silver || !price || !silver) {
            fail("store bundle overlay item price identity is invalid");
        }
        prices.push_back({*id, entry.at("base_define").as_string(), *base_price, *base_silver, *price, *silver});
    }

    const json::Value& bundle_entries = document.at("bundles");
    if (!bundle_entries.is_array() || bundle_entries.as_array().empty() ||
        bundle_entries.as_array().size() > STORE_BUNDLE_OVERLAY_MAX_BUNDLES) {
        fail("store bundle overlay entries are invalid");
    }
    std::vector<BundleOverride> bundles;
    for (const json::Value& entry : bundle_entries.as_array()) {
        if (!has_exactly(entry, {"bundle_id", "base_define", "catalogue_bundle"})) {
            fail("store bundle overlay entry is invalid");
        }
        const auto id = integer_at_least(entry.at("bundle_id"), 0, MAX_ID);
        const json::Value& base_define = entry.at("base_define");
        // A null base define is valid and marks an addition; any other value must pass the define
        // check.
        if (!id || (!bundles.empty() && *id <= bundles.back().bundle_id) ||
            (!base_define.is_null() && !is_overlay_define(base_define))) {
            fail("store bundle overlay identity is invalid");
        }
        const json::Value& row = entry.at("catalogue_bundle");
        const json::Value* row_id = row.is_object() ? row.find("id") : nullptr;
        // The row's own id must equal the entry's, or the merge would check one id and write a row
        // carrying another.
        if (row_id == nullptr || !row_id->is_int64() || row_id->as_int64() != *id) {
            fail("store bundle overlay catalogue row is invalid");
        }
        if (!is_thirty_percent_clothing_bundle(row)) {
            fail("store bundle overlay catalogue row is not a 30-percent clothing bundle");
        }
        std::string canonical;
        try {
            // Rows are kept as canonical text, which merge_seed parses afresh on each call; a row
            // that cannot be written this way is refused.
            canonical = json::to_digest_json(row);
        } catch (const json::Error&) {
            fail("store bundle overlay catalogue row is invalid");
        }
        bundles.push_back({*id,
                           base_define.is_null() ? std::nullopt : std::optional<std::string>(base_define.as_string()),
                           std::move(canonical)});
    }
    return StoreBundleOverlay(read.sha256, seed.sha256, std::move(prices), std::move(bundles));
}

}  // namespace brackmoor::server::store
