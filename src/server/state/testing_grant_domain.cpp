/*
 * Checks a stored starter grant, rebuilds it in a fixed layout, and reads the item GUIDs out of
 * such a result. normalize_testing_grant_domain tests the outer shape and version, then gives the
 * policy, catalogue and inventory each to their own check. The version travels on to the inventory
 * because it decides both the expected fields and the largest GUID. The input is not altered; the
 * result is a new document. testing_grant_seed_guids repeats none of these checks and relies on
 * them having passed.
 */
#include "server/state/testing_grant_domain.hpp"

#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "server/state/seed_policy_reference.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view CATALOGUE_SCHEMA = "brackmoor-veltane-testing-grant-catalogue/v1";
constexpr std::string_view GUID_ALLOCATOR = "positive-signed-int32-sha256-v2";
constexpr std::int64_t LEGACY_SEED_GUID_MAX = 9007199254740991;  // 2^53 - 1

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

// A null pointer or a value that is not a string counts as no match, so callers need no test of
// their own.
bool is_text(const Value* v, std::string_view expected) { return v != nullptr && v->is_string() && v->as_string() == expected; }

bool is_upper_hex64(const Value& v) { return v.is_string() && crypto::is_hex(v.as_string(), 64, crypto::HexCase::upper); }

// Only the form of the digest is checked, as 64 upper-case hex digits; nothing is hashed here.
Value normalize_catalogue(const Value& v) {
    if (!has_exact_keys(v, {"schema", "digestFormat", "contentSha256"}) || !is_text(v.find("schema"), CATALOGUE_SCHEMA) ||
        !is_text(v.find("digestFormat"), DIGEST_FORMAT) || !is_upper_hex64(v.at("contentSha256"))) {
        refuse("testing grant catalogue reference is invalid");
    }
    return Value(Object{{"schema", v.at("schema")}, {"digestFormat", v.at("digestFormat")}, {"contentSha256", v.at("contentSha256")}});
}

// The caller must already have shown that items is an array and that schema is 1 or 2.
Value normalize_items(const Value& items, std::int64_t schema) {
    // A GUID of 3000000000 is therefore accepted in a schema-1 grant and refused in a schema-2
    // one, where the limit is MAX_INT31.
    const std::int64_t guid_max = schema == 1 ? LEGACY_SEED_GUID_MAX : MAX_INT31;
    Array out;
    out.reserve(items.as_array().size());
    std::unordered_set<std::int64_t> guids;
    std::unordered_set<std::int64_t> item_ids;
    for (const Value& item : items.as_array()) {
        if (!has_exact_keys(item, {"guid", "item_id", "metadata", "slot", "units"})) refuse("testing grant inventory item is invalid");
        const Value& guid = item.at("guid");
        if (!guid.is_string()) refuse("testing grant inventory GUID is invalid");
        const std::string& text = guid.as_string();
        // Each number has one accepted spelling: "7" passes, while "007", "+7" and "0" do not. The
        // empty test must come first, because front() needs a character to read.
        if (text.empty() || text.front() == '0' || text.find_first_not_of("0123456789") != std::string::npos) {
            refuse("testing grant inventory GUID is invalid");
        }
        const auto value = detail::canonical_decimal(text, 19);  // none when longer than any bound
        if (!value) refuse("testing grant inventory item is invalid");
        const Value& item_id = item.at("item_id");
        const Value& metadata = item.at("metadata");
        const Value& units = item.at("units");
        // The order matters. The bound is compared unsigned before the cast, since 19 digits can
        // pass the signed 64-bit range, and item_id is proven an integer before it is read. The
        // two inserts refuse a repeated GUID and a repeated item id, even when the other id
        // differs. Units may be null, but not 0.
        const bool ok = *value >= 1 && *value <= static_cast<std::uint64_t>(guid_max) &&
                        guids.insert(static_cast<std::int64_t>(*value)).second && is_int_in(item_id, 0, MAX_INT31) &&
                        item_ids.insert(item_id.as_int64()).second && metadata.is_object() && metadata.as_object().empty() &&
                        is_int_in(item.at("slot"), 0, 65535) && (units.is_null() || is_int_in(units, 1, MAX_INT31));
        if (!ok) refuse("testing grant inventory item is invalid");
        Object row;
        row.insert_or_assign("guid", guid);
        row.insert_or_assign("item_id", item_id);
        row.insert_or_assign("metadata", Value(Object{}));
        row.insert_or_assign("slot", item.at("slot"));
        row.insert_or_assign("units", units);
        out.push_back(Value(std::move(row)));
    }
    return Value(std::move(out));
}

Value normalize_inventory(const Value& v, std::int64_t schema) {
    const bool shape = schema == 2 ? has_exact_keys(v, {"schemaVersion", "guidAllocator", "items"})
                                   : has_exact_keys(v, {"schemaVersion", "items"});
    // The range from schema to schema accepts one value, so the inventory must carry the same
    // version as the grant around it.
    if (!shape || !is_int_in(v.at("schemaVersion"), schema, schema) ||
        (schema == 2 && !is_text(v.find("guidAllocator"), GUID_ALLOCATOR))) {
        refuse("testing grant inventory is invalid");
    }
    const Value& items = v.at("items");
    // An empty list is refused: a grant holds from 1 to TESTING_GRANT_MAX_ITEMS items.
    if (!items.is_array() || items.as_array().empty() || items.as_array().size() > TESTING_GRANT_MAX_ITEMS) {
        refuse("testing grant inventory is invalid");
    }
    Object out;
    out.insert_or_assign("schemaVersion", schema);
    if (schema == 2) out.insert_or_assign("guidAllocator", v.at("guidAllocator"));
    out.insert_or_assign("items", normalize_items(items, schema));
    return Value(std::move(out));
}

}  // namespace

Value normalize_testing_grant_domain(const Value& domain) {
    if (!has_exact_keys(domain, {"policy", "catalogue", "inventory", "schemaVersion"})) {
        refuse("testing grant state has an unsupported shape");
    }
    const Value& schema = domain.at("schemaVersion");
    if (!is_int_in(schema, 1, 2)) refuse("testing grant state has an unsupported schema version");
    Value policy;
    // Gives a bad policy reference the same kind of error as the other parts of the grant. Other
    // exception types pass through unchanged.
    try {
        policy = account_seed_policy_reference_from_document(domain.at("policy")).document();
    } catch (const AccountSeedPolicyReferenceError&) {
        refuse("testing grant policy reference is invalid");
    }
    Object out;
    // The version is kept, not raised: a schema-1 grant stays schema 1, because its GUIDs may lie
    // above the schema-2 limit.
    out.insert_or_assign("schemaVersion", schema);
    out.insert_or_assign("policy", std::move(policy));
    out.insert_or_assign("catalogue", normalize_catalogue(domain.at("catalogue")));
    out.insert_or_assign("inventory", normalize_inventory(domain.at("inventory"), schema.as_int64()));
    return Value(std::move(out));
}

std::unordered_set<std::int64_t> testing_grant_seed_guids(const Value& normalised_grant) {
    std::unordered_set<std::int64_t> out;
    for (const Value& item : normalised_grant.at("inventory").at("items").as_array()) {
        // The optional is dereferenced without a test. That holds only for a normalised grant,
        // whose GUID texts were already parsed with the same limit of 19 digits and bounded below
        // the signed 64-bit maximum.
        out.insert(static_cast<std::int64_t>(*detail::canonical_decimal(item.at("guid").as_string(), 19)));
    }
    return out;
}

}  // namespace brackmoor::server::state
