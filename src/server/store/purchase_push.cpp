/*
 * Builds the heartbeat updates that tell a running game about a purchase. A grant batch is
 * resolved against the catalogue first, then definition_for produces one definition per distinct
 * item, and the instances follow in grant order; the wallet update is independent of this path.
 * Definitions are emitted in fixed key orders from the header, which are either checked or built
 * directly from those tables. Failures found here raise PurchasePushError, and nothing is returned
 * in part.
 */
#include "server/store/purchase_push.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "server/state/credit_domain_support.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::store {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Upper bound for both item ids and GUIDs. The lower bounds differ: an item id may be 0, a GUID
// starts at 1.
constexpr std::int64_t ID_MAX = 2'147'483'647;
constexpr std::int64_t CLIENT_TYPE_UPPER_BODY = 7;

[[noreturn]] void refuse(const char* message) { throw PurchasePushError(message); }

bool is_int_in(const Value& v, std::int64_t low, std::int64_t high) {
    return v.is_int64() && v.as_int64() >= low && v.as_int64() <= high;
}

// Compares the keys in the object's own iteration order, so the same keys in another sequence
// fail. The size test comes first and keeps the index within the span.
bool has_key_order(const Object& object, std::span<const std::string_view> order) {
    if (object.size() != order.size()) return false;
    std::size_t i = 0;
    for (const auto& member : object) {
        if (member.first != order[i++]) return false;
    }
    return true;
}

Array int_array(const auto& values) {
    Array out;
    for (const std::int64_t v : values) out.push_back(Value(v));
    return out;
}

// A definition built from the catalogue row in the given key order.
Object catalogue_definition(const PurchaseItem& item, std::span<const std::string_view> order) {
    Object out;
    // The table drives the loop, so the output order follows it by construction. A key added to
    // the table needs a branch here too: without one it is written with an empty value, and the
    // order check in definition_for, which looks at names only, still passes.
    for (const std::string_view key : order) {
        Value v;
        if (key == "allowedSlots") v = int_array(item.slots);
        else if (key == "group") v = item.group;
        else if (key == "name") v = item.name;
        else if (key == "weight") v = item.weight;
        else if (key == "description") v = item.description;
        else if (key == "fitItems") v = int_array(item.fit_item_ids);
        else if (key == "usesCombinationSlots") v = false;
        else if (key == "cat") v = item.cat;
        else if (key == "units") v = item.units.value_or(UNCOUNTED_DEFINITION_UNITS);
        else if (key == "client_type") v = item.client_type;
        else if (key == "item_id") v = item.item_id;
        else if (key == "capacity") v = item.capacity;
        else if (key == "allowedCombinationSlots") v = Array{};
        else if (key == "type") v = item.item_type;
        else if (key == "image") v = item.image;
        else if (key == "variationName") v = item.variation_name.empty() ? Value() : Value(item.variation_name);
        else if (key == "define") v = item.define;
        else if (key == "arm_type") v = item.arm_type ? Value(*item.arm_type) : Value();
        out.insert_or_assign(key, std::move(v));
    }
    return out;
}

Value definition_for(const PurchaseItem& item, const NativeInventoryDefinitionAuthority* authority) {
    // The category is tested before the client type, so weapons and ammunition always take their
    // definition from the authority and never fall back to the catalogue row.
    if (item.cat == CATEGORY_WEAPON || item.cat == CATEGORY_AMMUNITION) {
        if (authority == nullptr) refuse("native weapon/ammunition definition authority is unavailable");
        Value native;
        try {
            native = authority->definition(Value(item.item_id));
        } catch (const NativeInventoryDefinitionAuthorityError&) {
            refuse("native weapon/ammunition definition is unavailable");
        }
        if (!native.is_object()) refuse("native weapon/ammunition definition is unavailable");
        // Ammunition is passed on with the key order the authority gave it; only weapons are
        // reordered below.
        if (item.cat == CATEGORY_AMMUNITION) return native;
        const Object& held = native.as_object();
        // An equal size plus every expected key found means the key sets are identical, so an
        // extra or renamed key is refused and not silently dropped. The copy then puts the members
        // in table order.
        if (held.size() != UPDATE_10_INFO_KEY_ORDER.size()) refuse("native weapon definition ABI is invalid");
        Object ordered;
        for (const std::string_view key : UPDATE_10_INFO_KEY_ORDER) {
            const Value* v = held.find(key);
            if (v == nullptr) refuse("native weapon definition ABI is invalid");
            ordered.insert_or_assign(key, *v);
        }
        return Value(std::move(ordered));
    }
    // From here the client type picks the layout. Add-ons and clothing come from connect_info,
    // whose order is only verified, so a change to its member order makes these pushes fail until
    // the matching table in the header is changed as well.
    if (item.client_type == CLIENT_TYPE_CALLER_ADD_ON) {
        Value info = item.connect_info();
        if (!has_key_order(info.as_object(), UPDATE_10_CALLER_ADDON_INFO_KEY_ORDER)) {
            refuse("electronic-caller add-on definition key order drifted");
        }
        return info;
    }
    if (item.client_type >= 8 && item.client_type <= 11) {
        Value info = item.connect_info();
        if (!has_key_order(info.as_object(), UPDATE_10_CLOTHING_INFO_KEY_ORDER)) refuse("clothing definition key order drifted");
        return info;
    }
    if (item.client_type == CLIENT_TYPE_UPPER_BODY) {
        // The upper-body layout carries arm_type between client_type and item_id, 17 keys against
        // 16 for other clothing, so the value must be present and be 0 or 1.
        if (!item.arm_type || (*item.arm_type != 0 && *item.arm_type != 1)) refuse("upper-body arm type is unavailable");
        Value info = item.connect_info();
        if (!has_key_order(info.as_object(), UPDATE_10_UPPER_BODY_INFO_KEY_ORDER)) refuse("clothing definition key order drifted");
        return info;
    }
    Object info = catalogue_definition(item, UPDATE_10_INFO_KEY_ORDER);
    if (!has_key_order(info, UPDATE_10_INFO_KEY_ORDER)) refuse("granted item definition key order drifted");
    return Value(std::move(info));
}

}  // namespace

Value build_inventory_grant_update_batch(const PurchaseCatalog* catalog, const std::vector<GrantedInstance>& grants,
                                         const std::map<std::int64_t, std::int64_t>* unit_overrides,
                                         const NativeInventoryDefinitionAuthority* authority) {
    if (catalog == nullptr) refuse("purchase catalog is unavailable");
    if (grants.empty()) refuse("purchase grant batch is invalid");
    if (unit_overrides != nullptr) {
        // Ranges are checked before any grant is read; whether each GUID belongs to the batch can
        // be told only after the grants are collected. Zero units is a valid override.
        for (const auto& [guid, units] : *unit_overrides) {
            if (guid < 1 || guid > ID_MAX || units < 0) refuse("purchase grant unit overrides are invalid");
        }
    }
    // Runs parallel to grants: items[i] is the catalogue row of grants[i], and the instance loop
    // depends on that. The pointers refer to the catalogue's rows, so no row is copied.
    std::vector<const PurchaseItem*> items;
    items.reserve(grants.size());
    std::set<std::int64_t> guids;
    for (const GrantedInstance& grant : grants) {
        if (!is_int_in(grant.item_id, 0, ID_MAX)) refuse("granted item id is invalid");
        if (!catalog->contains(grant.item_id)) refuse("granted item is not in the catalog");
        items.push_back(&catalog->get(grant.item_id));
        // A GUID that is not an integer is merely left out of the set here; the instance loop
        // refuses it later.
        if (grant.guid.is_int64()) guids.insert(grant.guid.as_int64());
    }
    if (unit_overrides != nullptr) {
        for (const auto& entry : *unit_overrides) {
            // An override for a GUID outside the batch fails the whole batch, so a mismatch cannot
            // pass unnoticed.
            if (!guids.contains(entry.first)) refuse("purchase grant unit overrides are invalid");
        }
    }
    Array infos;
    std::set<std::int64_t> defined;
    for (const PurchaseItem* item : items) {
        // The insert succeeds only on the first sight of an id. Grants of items 5, 9 and 5 give
        // the definitions 5 and 9, but three instances.
        if (defined.insert(item->item_id).second) infos.push_back(definition_for(*item, authority));
    }
    Array instances;
    instances.reserve(grants.size());
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const Value& guid = grants[i].guid;
        if (!is_int_in(guid, 1, ID_MAX)) refuse("granted item guid is invalid");
        // Starts from the catalogue units and lets an override win, also for an item without units
        // of its own. An override of 0 is sent as 0, while null is sent only when neither source
        // has a number.
        std::optional<std::int64_t> units = items[i]->units;
        if (unit_overrides != nullptr) {
            if (auto found = unit_overrides->find(guid.as_int64()); found != unit_overrides->end()) units = found->second;
        }
        Object instance;
        // Members are inserted in the sequence of UPDATE_10_INSTANCE_KEY_ORDER, which differs from
        // the connect instance, where guid comes first. Keep this sequence when editing.
        instance.insert_or_assign("item_id", items[i]->item_id);
        instance.insert_or_assign("slot", items[i]->default_slot());
        instance.insert_or_assign("guid", std::to_string(guid.as_int64()));
        instance.insert_or_assign("metadata", Object{});
        instance.insert_or_assign("units", units ? Value(*units) : Value());
        instances.push_back(Value(std::move(instance)));
    }
    Object batch;
    batch.insert_or_assign("items", std::move(instances));
    batch.insert_or_assign("infos", std::move(infos));
    // The outer items member is an object that holds the instance list, again called items, and
    // infos.
    return Value(Object{{"items", Value(std::move(batch))}, {"update", PURCHASE_GRANT_UPDATE}});
}

Value build_inventory_grant_update(const PurchaseCatalog* catalog, const Value& item_id, const Value& guid,
                                   const NativeInventoryDefinitionAuthority* authority) {
    return build_inventory_grant_update_batch(catalog, {GrantedInstance{item_id, guid}}, nullptr, authority);
}

Value build_wallet_update(std::string_view currency, const Value& amount) {
    // The match is exact and case-sensitive, so the Me payload names ems and gms are refused.
    if (currency != "em" && currency != "gm") refuse("wallet currency is invalid");
    const auto x = state::detail::number_as_double(amount);
    if (!x) refuse("wallet amount is invalid");
    if (!std::isfinite(*x)) refuse("wallet amount is not finite");
    Object out;
    // The amount goes out as a double even if it came in as an integer. It is not checked for
    // sign, because a projected balance may be negative.
    out.insert_or_assign("amount", *x);
    out.insert_or_assign("type", currency);
    out.insert_or_assign("update", WALLET_UPDATE);
    return Value(std::move(out));
}

}  // namespace brackmoor::server::store
