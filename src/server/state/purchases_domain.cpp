/*
 * Builds and checks the purchase ledger as a JSON value, returning fresh objects and leaving its
 * arguments unchanged. The whole-ledger function runs each grant through the single-grant
 * function, then applies the rule that one grant cannot check alone: no operation id or identity
 * appears twice. The first failed check throws PurchasesDomainError, so a caller gets a complete
 * ledger or nothing.
 */
#include "server/state/purchases_domain.hpp"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw PurchasesDomainError(message); }

}  // namespace

Value empty_purchases_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", PURCHASES_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("grants", Value(Array{}));
    return Value(std::move(out));
}

// Checks the six members first and builds the result only afterwards, member by member, so its key
// order is fixed whatever order the input had.
Value normalize_purchase_grant(const Value& grant) {
    if (!detail::has_exact_keys(grant, {"operationId", "item_id", "ownership_id", "guid", "currency", "price"})) {
        refuse("purchase grant has an unsupported shape");
    }
    const Value& operation = grant.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) {
        refuse("purchase grant operation id is invalid");
    }
    const Value& currency = grant.at("currency");
    if (!currency.is_string() || (currency.as_string() != "em" && currency.as_string() != "gm")) {
        refuse("purchase grant currency is invalid");
    }
    const Value& raw_price = grant.at("price");
    if (!raw_price.is_integer() && !raw_price.is_double()) refuse("purchase grant price is invalid");
    const auto price = detail::number_as_double(raw_price);
    // An integer too large for a finite double is refused here as invalid, while an infinite
    // double passes on to the range check and is refused there.
    if (!price || (!raw_price.is_double() && !std::isfinite(*price))) refuse("purchase grant price is invalid");
    // Both bounds are inclusive: 0 and 1000000000 pass, -1 does not.
    if (std::isnan(*price) || !(*price >= 0.0 && *price <= PURCHASE_MAX_PRICE)) refuse("purchase grant price is out of range");
    if (!detail::is_int_in(grant.at("item_id"), 0, detail::MAX_INT31)) refuse("purchase item id is invalid");
    if (!detail::is_int_in(grant.at("ownership_id"), 1, detail::MAX_INT31)) refuse("purchase ownership id is invalid");
    if (!detail::is_int_in(grant.at("guid"), 1, detail::MAX_INT31)) refuse("purchase guid is invalid");
    Object out;
    out.reserve(6);
    out.insert_or_assign("operationId", operation);
    out.insert_or_assign("item_id", grant.at("item_id"));
    out.insert_or_assign("ownership_id", grant.at("ownership_id"));
    out.insert_or_assign("guid", grant.at("guid"));
    // Input may say "em" or "gm", but the stored form has "em" for both.
    out.insert_or_assign("currency", "em");
    // The converted double is stored, so an integer price of 250 becomes 250.0.
    out.insert_or_assign("price", *price);
    return Value(std::move(out));
}

Value normalize_purchases_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "grants"})) refuse("purchases state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("purchases state has an unsupported schema version");
    const Value& grants = value.at("grants");
    // The size is checked before the loop, so an oversized ledger costs no per-grant work; exactly
    // PURCHASES_MAX_GRANTS still passes.
    if (!grants.is_array() || grants.as_array().size() > PURCHASES_MAX_GRANTS) {
        refuse("purchases state has an unsupported grant collection");
    }
    Array out;
    out.reserve(grants.as_array().size());
    std::unordered_set<std::string> operations;
    std::unordered_set<std::int64_t> identities;
    for (const Value& grant : grants.as_array()) {
        out.push_back(normalize_purchase_grant(grant));
        const Value& normal = out.back();
        if (!operations.insert(normal.at("operationId").as_string()).second) {
            refuse("purchases state contains a duplicate operation id");
        }
        // One identity space for both kinds, the grant's own pair included.
        if (!identities.insert(normal.at("ownership_id").as_int64()).second ||
            !identities.insert(normal.at("guid").as_int64()).second) {
            // A grant with ownership_id 5 and guid 5 ends here, and so does a grant with guid 5
            // after another with ownership_id 5.
            refuse("purchases state contains a duplicate identity");
        }
    }
    Object domain;
    domain.insert_or_assign("schemaVersion", PURCHASES_DOMAIN_SCHEMA_VERSION);
    domain.insert_or_assign("grants", Value(std::move(out)));
    return Value(std::move(domain));
}

}  // namespace brackmoor::server::state
