// The native inventory definition authority of the purchase catalogue.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"
#include "common/text.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::store {

namespace {

// Compared as a whole with the document's schema field; any other text is refused as an
// unsupported shape.
constexpr std::string_view SCHEMA = "brackmoor-veltane-native-inventory-definition-authority/v1";
constexpr std::size_t MAX_SOURCES = 64;
constexpr std::size_t MAX_SOURCE_ID = 128;
// Limits one walked value, such as a single source or definition, not the whole document, since
// require_identity_neutral starts a new count each time.
constexpr std::size_t MAX_WALK_VALUES = 100'000;

// A source and each row that cites it must name the same kind. Rows of the last two kinds must
// also carry a derivation, and rows of the first two must not.
constexpr std::string_view CURRENT_CONNECT = "current-connect-inventory";
constexpr std::string_view ARCHIVED_CONNECT = "archived-connect-inventory";
constexpr std::string_view DERIVED_WEAPON = "catalogue-derived-weapon-abi";
constexpr std::string_view STATIC_MERGE = "installed-static-catalogue-merge";

// Written in lower case because walk folds a key before looking it up. Only whole keys match:
// "Email" is refused, while "account_name" passes.
constexpr std::array<std::string_view, 30> IDENTITY_KEYS = {
    "ip",         "ems",        "gms",          "uuid",         "email",         "phone",
    "token",      "cookie",     "handle",       "wallet",       "account",       "user_id",
    "hostname",   "password",   "steam_id",     "username",     "client_ip",     "last_name",
    "remote_ip",  "account_id", "first_name",   "ip_address",   "session_id",    "facebook_id",
    "player_name", "access_token", "account_info", "display_name", "authorization", "refresh_token"};

// A weapon definition has exactly these fields. The array size doubles as the required field
// count, so adding a key means raising it as well.
constexpr std::array<std::string_view, 17> WEAPON_KEYS = {
    "cat",      "name",        "type",        "group",        "image",         "units",
    "define",   "weight",      "item_id",     "capacity",     "fitItems",      "client_type",
    "description", "allowedSlots", "variationName", "usesCombinationSlots", "allowedCombinationSlots"};

// The least an ammunition definition must hold; unlike for weapons, further fields are accepted.
constexpr std::array<std::string_view, 19> AMMUNITION_KEYS = {
    "cat",          "name",          "type",           "group",           "image",
    "units",        "define",        "weight",         "item_id",         "capacity",
    "fitItems",     "client_type",   "description",    "allowedSlots",    "variationName",
    "wounding_factor", "velocity_falloff", "penetration_factor", "allowedCombinationSlots"};

using pinned::has_exactly;

[[noreturn]] void fail(const char* sentence) { throw NativeInventoryDefinitionAuthorityError(sentence); }

// Upper case matters because digests are later compared as text with upper-case sha256_hex output,
// which a lower-case one could never equal.
bool is_upper_digest(const json::Value& value) {
    return value.is_string() && pinned::parse_pin(value.as_string(), pinned::PinCase::upper).has_value();
}

// One to 128 characters, starting with a lower-case letter or a digit: "a:1" passes, ":a" and "A1"
// do not.
bool is_source_id(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& id = value.as_string();
    auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.empty() || id.size() > MAX_SOURCE_ID || !first(id.front())) return false;
    return std::all_of(id.begin(), id.end(), [&](char c) { return first(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// The set is closed. The row counter in the loader relies on this when it treats whatever is not
// one of the first three kinds as STATIC_MERGE.
bool is_source_kind(std::string_view kind) {
    return kind == CURRENT_CONNECT || kind == ARCHIVED_CONNECT || kind == DERIVED_WEAPON || kind == STATIC_MERGE;
}

// Visits the value and everything nested in it, counting containers as well as leaves but not
// keys: {"a":[1,2]} counts as 4. The count is shared across the recursion, so the limit holds for
// the whole tree.
void walk(const json::Value& value, std::size_t& count) {
    if (++count > MAX_WALK_VALUES) fail("native inventory definition authority is too complex");
    if (value.is_object()) {
        for (const auto& [key, child] : value.as_object()) {
            // Folding the case first stops a different capitalisation of a listed key from
            // slipping past the lookup.
            const std::string folded = text::casefold(key);
            if (std::find(IDENTITY_KEYS.begin(), IDENTITY_KEYS.end(), folded) != IDENTITY_KEYS.end()) {
                fail("native inventory definition authority is not identity-neutral");
            }
            walk(child, count);
        }
    } else if (value.is_array()) {
        // Array elements are walked too, so a listed key inside an object in a list is found as
        // well.
        for (const json::Value& child : value.as_array()) walk(child, count);
    } else if (value.is_double() && !std::isfinite(value.as_double())) {
        fail("native inventory definition authority contains an invalid value");
    }
}

void require_identity_neutral(const json::Value& value) {
    std::size_t count = 0;
    walk(value, count);
}

// True for an array of distinct, non-negative int64 values, including an empty one; a missing
// field or another type gives false.
bool is_distinct_index_list(const json::Value* value) {
    if (value == nullptr || !value->is_array()) return false;
    std::set<std::int64_t> seen;
    for (const json::Value& entry : value->as_array()) {
        if (!entry.is_int64() || entry.as_int64() < 0 || !seen.insert(entry.as_int64()).second) return false;
    }
    return true;
}

json::Value int_list(const std::vector<std::int64_t>& values) {
    json::Array out;
    for (const std::int64_t v : values) out.emplace_back(v);
    return out;
}

// Holds one definition against its catalogue item and throws at the first difference. The caller
// must already have proved that the definition is an object and that the weapon flag matches the
// item.
void check_definition(const json::Value& definition, const PurchaseItem& item, bool weapon) {
    const json::Object& fields = definition.as_object();
    if (weapon) {
        const bool keys_ok = fields.size() == WEAPON_KEYS.size() &&
                             std::all_of(WEAPON_KEYS.begin(), WEAPON_KEYS.end(),
                                         [&](std::string_view key) { return fields.contains(key); });
        // The key check stands first so that at() is reached only when the fields exist.
        if (!keys_ok || fields.at("units") != json::Value(-2) || !fields.at("usesCombinationSlots").is_bool()) {
            fail("native weapon definition ABI is invalid");
        }
    } else {
        const bool keys_ok = std::all_of(AMMUNITION_KEYS.begin(), AMMUNITION_KEYS.end(),
                                         [&](std::string_view key) { return fields.contains(key); });
        // The catalogue item must have a unit count of its own, and the definition must repeat it;
        // an item without one cannot be matched.
        if (!keys_ok || !item.units || fields.at("units") != json::Value(*item.units) ||
            !fields.at("wounding_factor").is_integer() || !fields.at("velocity_falloff").is_integer() ||
            !fields.at("penetration_factor").is_integer()) {
            fail("native ammunition definition ABI is invalid");
        }
    }
    // Both key lists contain all the fields read here, so at() cannot fail for either kind.
    // allowedSlots is compared as a whole list with the catalogue's slots.
    if (fields.at("item_id") != json::Value(item.item_id) || fields.at("define") != json::Value(item.define) ||
        fields.at("client_type") != json::Value(item.client_type) || fields.at("type") != json::Value(item.item_type) ||
        fields.at("cat") != json::Value(item.cat) || fields.at("group") != json::Value(item.group) ||
        fields.at("allowedSlots") != int_list(item.slots) || fields.at("capacity") != json::Value(item.capacity) ||
        fields.at("weight") != json::Value(item.weight)) {
        fail("native inventory definition does not match the purchase catalog");
    }
    // Must precede the loop below, which calls as_int64 on each fitItems entry without a check.
    if (!is_distinct_index_list(fields.find("allowedSlots")) ||
        !is_distinct_index_list(fields.find("allowedCombinationSlots")) ||
        !is_distinct_index_list(fields.find("fitItems"))) {
        fail("native inventory definition slots or compatibility are invalid");
    }
    std::set<std::int64_t> fit;
    for (const json::Value& id : fields.at("fitItems").as_array()) fit.insert(id.as_int64());
    // The definition may list more than the catalogue but not less: with catalogue IDs 3 and 5,
    // fitItems [5,9,3] passes and [3,9] fails. std::includes needs both ranges sorted, which is
    // why fitItems is copied into a set; fit_item_ids must already be in ascending order.
    if (!std::includes(fit.begin(), fit.end(), item.fit_item_ids.begin(), item.fit_item_ids.end())) {
        fail("native inventory definition compatibility does not match the catalog");
    }
    // variationName is the one text field that may be null.
    const json::Value& variation = fields.at("variationName");
    if (!fields.at("define").is_string() || !fields.at("name").is_string() || !fields.at("description").is_string() ||
        !fields.at("image").is_string() || !(variation.is_null() || variation.is_string())) {
        fail("native inventory definition text fields are invalid");
    }
}

}  // namespace

// The set yields its IDs in ascending order, so equal sets give equal digests no matter how they
// were gathered. The hash covers the digest JSON text of the list.
std::string id_list_sha256(const std::set<std::int64_t>& ids) {
    return crypto::sha256_hex(json::to_digest_json(int_list(std::vector<std::int64_t>(ids.begin(), ids.end()))),
                              crypto::HexCase::upper);
}

// Stores its arguments without checking them. The loader proves that they agree with each other
// and with the catalogue before it calls this.
NativeInventoryDefinitionAuthority::NativeInventoryDefinitionAuthority(std::string content_sha256,
                                                                       std::string catalogue_sha256,
                                                                       std::set<std::int64_t> weapon_item_ids,
                                                                       std::set<std::int64_t> ammunition_item_ids,
                                                                       std::map<std::int64_t, std::string> definitions)
    : content_sha256_(std::move(content_sha256)),
      catalogue_sha256_(std::move(catalogue_sha256)),
      weapon_item_ids_(std::move(weapon_item_ids)),
      ammunition_item_ids_(std::move(ammunition_item_ids)),
      definitions_(std::move(definitions)) {}

std::set<std::int64_t> NativeInventoryDefinitionAuthority::item_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, definition] : definitions_) out.insert(id);
    return out;
}

// Turns a key the catalogue parser rejects into this class's own error, so callers handle one type
// for both a malformed and an unknown ID.
json::Value NativeInventoryDefinitionAuthority::definition(const json::Value& item_id) const {
    std::int64_t id = 0;
    try {
        id = parse_item_key(item_id);
    } catch (const PurchaseCatalogError&) {
        fail("native inventory definition item id is invalid");
    }
    const auto found = definitions_.find(id);
    if (found == definitions_.end()) {
        throw NativeInventoryDefinitionAuthorityError("native inventory definition " + std::to_string(id) +
                                                      " is unavailable");
    }
    // Parsed anew from the stored text on each call, so a caller may change its result without
    // affecting later ones.
    return json::parse(found->second);
}

bool NativeInventoryDefinitionAuthority::contains(const json::Value& item_id) const noexcept {
    try {
        // parse_item_key can throw and this method is noexcept, so without the catch a malformed
        // ID would end the process; here it just counts as not contained.
        return definitions_.contains(parse_item_key(item_id));
    } catch (...) {
        return false;
    }
}

// Checks run from the outside in: pin and JSON, document shape, binding to the catalogue bytes,
// item ID sets, sources, rows and finally coverage. Later steps read fields whose presence or type
// an earlier one proved, so the order must be kept. The first mismatch throws, and no partly
// filled authority is returned.
NativeInventoryDefinitionAuthority load_native_inventory_definition_authority(
    const std::filesystem::path& path, std::string_view expected_content_sha256, const PurchaseCatalog& purchase_catalog,
    std::string_view purchase_catalog_bytes) {
    const char* invalid_json = "native inventory definition authority is invalid JSON";
    const auto [read, document] = pinned::read_seed_bound_json<NativeInventoryDefinitionAuthorityError>(
        path, expected_content_sha256, purchase_catalog_bytes, NATIVE_DEFINITIONS_MAX_BYTES,
        {"native inventory definition activation pin is invalid",
         "native inventory definition purchase catalog bytes are unavailable",
         "native inventory definition authority is unavailable",
         "native inventory definition activation is not authorized"},
        {invalid_json, invalid_json, invalid_json});
    const char* unsupported = "native inventory definition authority has an unsupported shape";
    // Extra keys are refused as well as missing ones. The shape test also guards the at() call
    // beside it.
    if (!has_exactly(document, {"schema", "catalogue", "coverage", "sources", "definitions"}) ||
        document.at("schema") != json::Value(SCHEMA)) {
        fail(unsupported);
    }
    const json::Value& catalogue = document.at("catalogue");
    const json::Value& coverage = document.at("coverage");
    const json::Value& sources = document.at("sources");
    const json::Value& rows = document.at("definitions");
    // With both key sets exact, the later at() calls on catalogue cannot fail. The values in
    // coverage are not examined here, because the whole object is compared at the end.
    if (!has_exactly(catalogue, {"bytes", "sha256", "weapon_item_ids_sha256", "compatible_ammunition_item_ids_sha256"}) ||
        !has_exactly(coverage, {"weapon_count", "ammunition_count", "definition_count",
                                "catalogue_derived_weapon_count", "current_connect_inventory_count",
                                "archived_connect_inventory_count", "catalogue_derived_weapon_item_ids",
                                "installed_static_catalogue_merge_count"}) ||
        !sources.is_array() || sources.as_array().empty() || sources.as_array().size() > MAX_SOURCES ||
        !rows.is_array() || rows.as_array().empty()) {
        fail(unsupported);
    }

    const pinned::SeedFacts seed = pinned::seed_facts(purchase_catalog_bytes);
    // Ties the document to the very catalogue bytes passed in. The two digest checks also prove
    // that these fields are strings before they are read as such below.
    if (!pinned::binds_seed(catalogue.at("bytes"), catalogue.at("sha256"), seed) ||
        !is_upper_digest(catalogue.at("weapon_item_ids_sha256")) ||
        !is_upper_digest(catalogue.at("compatible_ammunition_item_ids_sha256"))) {
        fail("native inventory definition catalogue binding does not match");
    }
    std::set<std::int64_t> weapons;
    std::set<std::int64_t> ammunition;
    try {
        // Both ID sets are worked out from the catalogue itself, so the document cannot widen or
        // narrow what it has to cover.
        weapons = purchase_catalog.weapon_item_ids();
        const std::vector<std::int64_t> compatible = purchase_catalog.compatible_ammunition_item_ids(weapons);
        ammunition.insert(compatible.begin(), compatible.end());
    } catch (const PurchaseCatalogError&) {
        fail("native inventory definition catalogue compatibility is invalid");
    }
    // Compares the document's view of both ID sets with the ones just computed, before any row is
    // judged against them.
    if (catalogue.at("weapon_item_ids_sha256").as_string() != id_list_sha256(weapons) ||
        catalogue.at("compatible_ammunition_item_ids_sha256").as_string() != id_list_sha256(ammunition)) {
        fail("native inventory definition catalogue item binding does not match");
    }

    std::map<std::string, std::string> source_kinds;  // id -> kind
    for (const json::Value& source : sources.as_array()) {
        const json::Value* id = source.is_object() ? source.find("source_id") : nullptr;
        const json::Value* kind = source.is_object() ? source.find("source_kind") : nullptr;
        // emplace returns false for a repeated source_id, so two sources cannot share an ID and
        // each row resolves to one kind.
        if (id == nullptr || !is_source_id(*id) || kind == nullptr || !kind->is_string() ||
            !is_source_kind(kind->as_string()) || !source_kinds.emplace(id->as_string(), kind->as_string()).second) {
            fail("native inventory definition source is invalid");
        }
        // A source may have fields beyond the two read above; the walk covers those too.
        require_identity_neutral(source);
    }

    std::map<std::int64_t, std::string> definitions;
    std::map<std::string_view, std::int64_t> counts;
    json::Array derived_ids;
    // Item IDs must rise strictly from row to row: after 10, both 10 and 7 are refused. This rules
    // out duplicates, so the emplace into definitions always inserts.
    std::optional<std::int64_t> previous;
    const char* invalid_row = "native inventory definition row is invalid";
    for (const json::Value& row : rows.as_array()) {
        if (!row.is_object()) fail(invalid_row);
        const json::Value* kind = row.find("source_kind");
        if (kind == nullptr || !kind->is_string()) fail(invalid_row);
        // Decides which exact shape applies, so a derivation that is missing or out of place makes
        // the row invalid.
        const bool derived = kind->as_string() == DERIVED_WEAPON || kind->as_string() == STATIC_MERGE;
        const bool shape_ok =
            derived ? has_exactly(row, {"item_id", "item_kind", "source_id", "definition", "source_kind",
                                        "definition_sha256", "derivation"})
                    : has_exactly(row, {"item_id", "item_kind", "source_id", "definition", "source_kind",
                                        "definition_sha256"});
        if (!shape_ok) fail(invalid_row);
        const json::Value& item_id = row.at("item_id");
        const json::Value& item_kind = row.at("item_kind");
        const json::Value& source_id = row.at("source_id");
        const json::Value& definition = row.at("definition");
        // Tests run left to right and each relies on those before it: item_id is read only once
        // known to be an int64, and the source is looked up only once its ID is known to exist.
        // The row must name the same kind as its source.
        if (!item_id.is_int64() || (previous && item_id.as_int64() <= *previous) ||
            (!weapons.contains(item_id.as_int64()) && !ammunition.contains(item_id.as_int64())) ||
            !(item_kind == json::Value("weapon") || item_kind == json::Value("ammunition")) ||
            !source_id.is_string() || !source_kinds.contains(source_id.as_string()) ||
            source_kinds.at(source_id.as_string()) != kind->as_string() ||
            !is_upper_digest(row.at("definition_sha256")) || !definition.is_object()) {
            fail(invalid_row);
        }
        const std::int64_t id = item_id.as_int64();
        previous = id;
        // The catalogue decides the kind, and the row's item_kind has to agree. An ID found in
        // both sets counts as a weapon.
        const bool weapon = weapons.contains(id);
        if (item_kind.as_string() != (weapon ? "weapon" : "ammunition")) {
            fail("native inventory definition item kind does not match");
        }
        if (derived) require_identity_neutral(row.at("derivation"));
        // Runs before the canonical text is made, so a non-finite number or a listed key is
        // reported with its own message.
        require_identity_neutral(definition);
        std::string canonical;
        try {
            canonical = json::to_digest_json(definition);
        } catch (const json::Error&) {
            fail("native inventory definition cannot be canonicalized");
        }
        // The digest is taken over the canonical text, not over the bytes as they appear in the
        // file.
        if (crypto::sha256_hex(canonical, crypto::HexCase::upper) != row.at("definition_sha256").as_string()) {
            fail("native inventory definition digest does not match");
        }
        if (!purchase_catalog.contains(id)) fail("native inventory definition item is outside the catalog");
        check_definition(definition, purchase_catalog.get(id), weapon);
        // Keeps the same text that was hashed, so definition() later parses exactly what the
        // digest covered.
        definitions.emplace(id, std::move(canonical));
        const std::string& kind_text = kind->as_string();
        // Counts under the constants themselves, so the map's string_view keys do not depend on
        // the document's lifetime.
        ++counts[kind_text == CURRENT_CONNECT    ? CURRENT_CONNECT
                 : kind_text == ARCHIVED_CONNECT ? ARCHIVED_CONNECT
                 : kind_text == DERIVED_WEAPON   ? DERIVED_WEAPON
                                                 : STATIC_MERGE];
        // STATIC_MERGE rows also carry a derivation but are not listed here. The list comes out
        // ascending because the rows are.
        if (kind_text == DERIVED_WEAPON) derived_ids.emplace_back(id);
    }

    std::set<std::int64_t> expected = weapons;
    expected.insert(ammunition.begin(), ammunition.end());
    // Rows are already limited to these IDs without repeats, so a difference means one is missing:
    // weapons 1 and 2 with ammunition 7 need three rows, and rows for 1 and 7 alone fail.
    // Comparing sizes first keeps std::equal from running past the end of definitions.
    if (definitions.size() != expected.size() ||
        !std::equal(expected.begin(), expected.end(), definitions.begin(),
                    [](std::int64_t id, const auto& entry) { return id == entry.first; })) {
        fail("native inventory definition catalogue coverage is incomplete");
    }
    // definition_count is the size of the union, so an ID in both sets counts once there. Reading
    // a kind that had no rows through counts[] yields 0, which the document must state as well.
    const json::Value computed = json::Object{
        {"weapon_count", static_cast<std::int64_t>(weapons.size())},
        {"ammunition_count", static_cast<std::int64_t>(ammunition.size())},
        {"definition_count", static_cast<std::int64_t>(expected.size())},
        {"catalogue_derived_weapon_count", counts[DERIVED_WEAPON]},
        {"current_connect_inventory_count", counts[CURRENT_CONNECT]},
        {"archived_connect_inventory_count", counts[ARCHIVED_CONNECT]},
        {"catalogue_derived_weapon_item_ids", std::move(derived_ids)},
        {"installed_static_catalogue_merge_count", counts[STATIC_MERGE]}};
    // One comparison covers all eight fields, so a single wrong count or derived ID rejects the
    // document.
    if (coverage != computed) fail("native inventory definition coverage does not match");
    // The ID sets are moved only now, after the coverage figures have been taken from their sizes.
    return NativeInventoryDefinitionAuthority(read.sha256, catalogue.at("sha256").as_string(), std::move(weapons),
                                              std::move(ammunition), std::move(definitions));
}

}  // namespace brackmoor::server::store
