/*
 * Loads an overlay of administrator-only items and merges its extra rows into a copy of the
 * catalogue seed. The loader checks the file against its pin, ties it to the seed bytes and checks
 * the shape of each entry, keeping added rows as JSON text. Whether an entitlement really names a
 * seed row is settled only in merge_seed, which needs the parsed seed. Both refuse bad input
 * through fail, with fixed sentences.
 */
#include "server/accounts/admin_entitlement_catalog.hpp"

#include <algorithm>
#include <optional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"

namespace brackmoor::server::accounts {

namespace {

constexpr std::string_view SCHEMA = "brackmoor-veltane-admin-entitlement-catalog/v1";
// Ids are held in 64 bits but may not exceed the largest signed 32-bit value.
constexpr std::int64_t MAX_ITEM_ID = 2'147'483'647;

using pinned::has_exactly;

// Being noreturn, it lets the code after a failed check go on as if the check had held.
[[noreturn]] void fail(const char* sentence) { throw AdminEntitlementCatalogError(sentence); }

// Takes a pointer so that the result of find can be passed straight in; an absent value gives
// nullopt like a wrong type. 0 is accepted, 2147483648 is not.
std::optional<std::int64_t> integer_id(const json::Value* value) {
    if (value == nullptr || !value->is_int64()) return std::nullopt;
    const std::int64_t id = value->as_int64();
    if (id < 0 || id > MAX_ITEM_ID) return std::nullopt;
    return id;
}

}  // namespace

// Checks nothing itself and relies on the loader's rules. The map is filled from the member, since
// the parameter has been moved from; emplace would keep the first define of a repeated id, but the
// loader's ascending order leaves no repeats.
AdminEntitlementCatalog::AdminEntitlementCatalog(std::string content_sha256, std::string base_catalogue_sha256,
                                                 std::vector<Entitlement> entitlements,
                                                 std::vector<std::string> added_rows)
    : content_sha256_(std::move(content_sha256)),
      base_catalogue_sha256_(std::move(base_catalogue_sha256)),
      entitlements_(std::move(entitlements)),
      added_rows_(std::move(added_rows)) {
    for (const Entitlement& entry : entitlements_) defines_.emplace(entry.item_id, entry.define);
}

std::set<std::int64_t> AdminEntitlementCatalog::item_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, define] : defines_) out.insert(id);
    return out;
}

// Parses the stored texts again on each call. Reading "id" without a test relies on the loader
// having checked it in every row.
std::set<std::int64_t> AdminEntitlementCatalog::added_item_ids() const {
    std::set<std::int64_t> out;
    for (const std::string& row : added_rows_) out.insert(json::parse(row).at("id").as_int64());
    return out;
}

// Indexes the seed's rows by id, adds the overlay's rows to that index, then checks each
// entitlement against it. The copy is built only after all checks, so a refusal yields no partly
// merged seed.
json::Value AdminEntitlementCatalog::merge_seed(const json::Value& seed) const {
    if (!seed.is_object()) fail("admin entitlement base catalogue is invalid");
    const json::Value* items = seed.find("items");
    if (items == nullptr || !items->is_array() || items->as_array().empty()) {
        fail("admin entitlement base catalogue has no items");
    }
    // A missing or non-text define becomes nullopt, which never equals an entitlement's define.
    // Such a row is therefore refused only when an entitlement names it.
    auto define_of = [](const json::Value& row) {
        const json::Value* define = row.find("define");
        return define != nullptr && define->is_string() ? std::optional<std::string>(define->as_string())
                                                        : std::nullopt;
    };
    // Keyed by the id's decimal text, so integers of any size are indexed.
    std::map<std::string, std::optional<std::string>> index;
    for (const json::Value& row : items->as_array()) {
        // Rows that are not objects or have no integer id are left out of the index but stay in
        // the merged result.
        if (!row.is_object()) continue;
        const json::Value* id = row.find("id");
        if (id == nullptr || !id->is_integer()) continue;
        if (!index.emplace(id->integer_text(), define_of(row)).second) {
            fail("admin entitlement base catalogue has duplicate items");
        }
    }
    json::Array added;
    std::set<std::int64_t> added_ids;
    for (const std::string& text : added_rows_) {
        json::Value row = json::parse(text);
        const std::int64_t id = row.at("id").as_int64();
        // Tested before the index, because earlier added rows are in there too: a repeat within
        // the overlay would otherwise be reported as replacing a base item.
        if (!added_ids.insert(id).second) fail("admin entitlement catalogue is corrupt");
        if (index.contains(std::to_string(id))) fail("admin entitlement catalogue replaces a base item");
        // Indexed so that the entitlement check below finds added rows as well as base rows. This
        // must come before the row is moved away.
        index.emplace(std::to_string(id), define_of(row));
        added.push_back(std::move(row));
    }
    // An entitlement for id 700 passes only if row 700, from the seed or just added, carries
    // exactly the same define.
    for (const Entitlement& entry : entitlements_) {
        const auto found = index.find(std::to_string(entry.item_id));
        if (found == index.end() || found->second != entry.define) {
            fail("admin entitlement identity does not match the base catalogue");
        }
    }
    json::Value merged = seed;
    json::Array& merged_items = merged.at("items").as_array();
    for (json::Value& row : added) merged_items.push_back(std::move(row));
    return merged;
}

// Checks run from the outside in: pin and strict JSON, root and schema, binding to the seed, then
// the entries one by one. The first failure throws, so a returned catalogue has passed them all.
AdminEntitlementCatalog load_admin_entitlement_catalog(const std::filesystem::path& path,
                                                       std::string_view expected_content_sha256,
                                                       std::string_view purchase_catalog_bytes) {
    // The first list of sentences covers the pin, the seed bytes, the file and a hash mismatch;
    // the second covers JSON faults. The order within each list decides which sentence a failure
    // gets.
    const auto [read, document] = pinned::read_seed_bound_json<AdminEntitlementCatalogError>(
        path, expected_content_sha256, purchase_catalog_bytes, ADMIN_ENTITLEMENT_MAX_BYTES,
        {"admin entitlement catalogue SHA-256 is invalid", "admin entitlement base catalogue bytes are invalid",
         "admin entitlement catalogue is unavailable or unsafe", "admin entitlement catalogue SHA-256 does not match"},
        {"admin entitlement catalogue contains a duplicate key", "admin entitlement catalogue contains a non-finite number",
         "admin entitlement catalogue is not strict JSON"});
    if (!document.is_object()) fail("admin entitlement catalogue root is invalid");
    // The key set is tested first, so the at() calls after it ask only for keys that are present.
    // An extra key is refused as well as a missing one.
    if (!has_exactly(document, {"schema", "base_catalogue", "entitlements"}) ||
        !document.at("schema").is_string() || document.at("schema").as_string() != SCHEMA) {
        fail("admin entitlement catalogue schema is invalid");
    }
    const json::Value& base = document.at("base_catalogue");
    if (!has_exactly(base, {"bytes", "sha256"})) fail("admin entitlement base binding is invalid");
    // Size and hash are worked out from the seed bytes passed in and compared with those the
    // overlay names, so an overlay written for another seed is refused.
    const pinned::SeedFacts seed = pinned::seed_facts(purchase_catalog_bytes);
    if (!pinned::binds_seed(base.at("bytes"), base.at("sha256"), seed)) {
        fail("admin entitlement base binding does not match");
    }
    const json::Value& entries = document.at("entitlements");
    if (!entries.is_array() || entries.as_array().empty() ||
        entries.as_array().size() > ADMIN_ENTITLEMENT_MAX_ENTRIES) {
        fail("admin entitlement catalogue entries are invalid");
    }
    std::vector<AdminEntitlementCatalog::Entitlement> entitlements;
    std::vector<std::string> added_rows;
    std::optional<std::int64_t> previous;
    for (const json::Value& entry : entries.as_array()) {
        if (!has_exactly(entry, {"item_id", "define", "catalogue_item"})) {
            fail("admin entitlement catalogue entry is invalid");
        }
        const std::optional<std::int64_t> id = integer_id(entry.find("item_id"));
        // Ids must strictly ascend: 5, 9, 9 fails at the second 9. This also rules out duplicates,
        // and the empty previous lets the first id be 0.
        if (!id || (previous && *id <= *previous) || !pinned::is_overlay_define(entry.at("define"))) {
            fail("admin entitlement identity is invalid");
        }
        previous = id;
        const std::string& define = entry.at("define").as_string();
        const json::Value& row = entry.at("catalogue_item");
        // A null row says the seed already has the item, which merge_seed confirms later. Any
        // other value is a row to append and must repeat the entry's id and define.
        if (!row.is_null()) {
            // A row that is not an object leaves both pointers null, so the one condition below
            // refuses it too.
            const json::Value* row_id = row.is_object() ? row.find("id") : nullptr;
            const json::Value* row_define = row.is_object() ? row.find("define") : nullptr;
            if (row_id == nullptr || !row_id->is_int64() || row_id->as_int64() != *id || row_define == nullptr ||
                !row_define->is_string() || row_define->as_string() != define) {
                fail("admin entitlement added item is invalid");
            }
            try {
                // Stored as text and parsed again where needed. A row that cannot be written this
                // way is reported as the overlay's own error, not as a JSON one.
                added_rows.push_back(json::to_digest_json(row));
            } catch (const json::Error&) {
                fail("admin entitlement added item is invalid");
            }
        }
        entitlements.push_back({*id, define});
    }
    // The base hash handed on is the one computed from the seed bytes, already matched against the
    // document.
    return AdminEntitlementCatalog(read.sha256, seed.sha256, std::move(entitlements), std::move(added_rows));
}

}  // namespace brackmoor::server::accounts
