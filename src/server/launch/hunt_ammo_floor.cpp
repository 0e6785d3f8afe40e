// The hunt ammunition floor: every hunt starts with ammunition for the
// weapons the account carries. The top-up lives only in the connect
// answer, so every connect starts again from the stored inventory.
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_grant_seed.hpp"
#include "server/state/value_checks.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::launch {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A native definition passes only when both its client_type and its cat equal this value.
constexpr std::int64_t AMMUNITION_CLIENT_TYPE = 3;
// The largest signed 32-bit number, used as the inclusive ceiling for GUIDs, item ids, unit counts
// and their sum. The arithmetic itself is 64-bit, so a sum can be tested against it without
// wrapping.
constexpr std::int64_t COUNT_MAX = 2'147'483'647;
constexpr std::string_view REQUIRED_NATIVE_MEMBERS[] = {"velocity_falloff", "penetration_factor", "wounding_factor"};

[[noreturn]] void refuse(const char* message) { throw NewAccountTestingPolicyError(message); }

// Both bounds are inclusive. A null pointer gives false, so callers can pass the result of find
// directly, and a true result means the pointer may be dereferenced.
bool is_int_in(const Value* v, std::int64_t low, std::int64_t high) {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

// A row's GUID: `guid`, or `item_guid` when there is no `guid`; canonical
// decimal text of 1..2,147,483,647.
std::optional<std::int64_t> row_guid(const Object& row) {
    const Value* guid = row.find("guid");
    // The fallback applies only when guid is absent. A guid that is present but not text makes the
    // row invalid even if item_guid is good.
    if (guid == nullptr) guid = row.find("item_guid");
    if (guid == nullptr || !guid->is_string()) return std::nullopt;
    const auto value = state::detail::canonical_decimal(guid->as_string(), 10);
    // The range is tested while the value is still unsigned, so the narrowing below cannot change
    // it. Zero is refused.
    if (!value || *value < 1 || *value > static_cast<std::uint64_t>(COUNT_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Accepts a native definition only if it agrees with the purchase catalogue on define and units
// and carries the required integer members. A value that is not an object also ends in the
// refusal, so callers may pass one for which no definition was found.
void check_native(const Value& native, const Value& catalogue_info, std::int64_t catalogue_units) {
    const Value* define = native.is_object() ? native.find("define") : nullptr;
    const Value* units = native.is_object() ? native.find("units") : nullptr;
    bool ok = native.is_object() && is_int_in(native.find("client_type"), AMMUNITION_CLIENT_TYPE, AMMUNITION_CLIENT_TYPE) &&
              is_int_in(native.find("cat"), AMMUNITION_CLIENT_TYPE, AMMUNITION_CLIENT_TYPE) && define != nullptr &&
              catalogue_info.find("define") != nullptr && *define == catalogue_info.at("define") && units != nullptr &&
              units->is_int64() && units->as_int64() == catalogue_units;
    for (const std::string_view member : REQUIRED_NATIVE_MEMBERS) {
        // Testing ok first keeps find from being called on a value that is not an object.
        ok = ok && native.find(member) != nullptr && native.at(member).is_int64();
    }
    if (!ok) refuse("hunt ammunition native definition is unavailable");
}

}  // namespace

// Works on copies of infos and items and stores them back only after the last ammunition has
// passed, so a refusal at any point leaves the payload as it came in.
void BoundNewAccountTestingPolicy::apply_hunt_ammo_floor(Value& payload, std::string_view account_id,
                                                         const store::PurchaseCatalog* purchase_catalog,
                                                         const store::NativeInventoryDefinitionAuthority* authority) const {
    if (!is_testing_account_id(account_id)) refuse("testing grant account ID is invalid");
    if (purchase_catalog == nullptr) refuse("hunt ammunition catalogue is unavailable");
    Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    const Value* infos_in = inventory != nullptr && inventory->is_object() ? inventory->find("infos") : nullptr;
    const Value* items_in = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (infos_in == nullptr || !infos_in->is_array() || items_in == nullptr || !items_in->is_array()) {
        refuse("hunt ammunition inventory is unavailable");
    }
    Array infos = infos_in->as_array();
    Array items = items_in->as_array();

    std::unordered_map<std::int64_t, Value> captured;
    // Without an authority, the definitions come from the policy's own inventory info, indexed by
    // item id; a repeated id is refused because the lookup would be ambiguous. With an authority
    // this map stays empty and is not consulted.
    if (authority == nullptr) {
        for (const std::string& bytes : inventory_info_json()) {
            Value definition = json::parse(bytes);
            const Value* id = definition.is_object() ? definition.find("item_id") : nullptr;
            if (id == nullptr || !id->is_int64() || captured.contains(id->as_int64())) {
                refuse("hunt ammunition native definition is unavailable");
            }
            // The id pointer points into definition, so the key is copied out before definition is
            // moved.
            const std::int64_t key = id->as_int64();
            captured.emplace(key, std::move(definition));
        }
    }

    // Maps item id to its position in infos. Positions stay valid when entries are appended later,
    // which pointers would not.
    std::unordered_map<std::int64_t, std::size_t> info_at;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const Value* id = infos[i].is_object() ? infos[i].find("item_id") : nullptr;
        if (id == nullptr || !id->is_int64() || !info_at.emplace(id->as_int64(), i).second) {
            refuse("hunt ammunition inventory is invalid");
        }
    }

    std::set<std::int64_t> owned;
    // Two GUID sets are kept on purpose: used also holds the forbidden GUIDs and steers
    // allocation, while row_guids detects duplicates among the rows alone. A stored row whose GUID
    // is forbidden is therefore not mistaken for a duplicate.
    std::unordered_set<std::int64_t> used = forbidden_guids();
    std::unordered_set<std::int64_t> row_guids;
    std::map<std::int64_t, std::vector<std::size_t>> rows_of;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value* id = items[i].is_object() ? items[i].find("item_id") : nullptr;
        // The id check comes first because a valid id proves that the row is an object, which
        // as_object relies on.
        const auto guid = is_int_in(id, 0, COUNT_MAX) ? row_guid(items[i].as_object()) : std::nullopt;
        if (!guid || !row_guids.insert(*guid).second) refuse("hunt ammunition inventory is invalid");
        used.insert(*guid);
        owned.insert(id->as_int64());
        rows_of[id->as_int64()].push_back(i);
    }

    std::vector<std::int64_t> ammunition;
    try {
        // The catalogue receives every item id in the inventory, not a filtered list of weapons,
        // and picks the matching ammunition from it.
        ammunition = purchase_catalog->compatible_ammunition_item_ids(owned);
    } catch (const store::PurchaseCatalogError&) {
        refuse("hunt ammunition compatibility is unavailable");
    }

    for (const std::int64_t ammo : ammunition) {
        const Value id(ammo);
        std::optional<std::int64_t> catalogue_units;
        Value catalogue_info;
        try {
            catalogue_units = purchase_catalog->item_units(id);
            catalogue_info = purchase_catalog->connect_info(id);
        } catch (const store::PurchaseCatalogError&) {
            refuse("hunt ammunition definition is unavailable");
        }
        if (!catalogue_units || *catalogue_units < 1 || *catalogue_units > COUNT_MAX) {
            refuse("hunt ammunition definition is unavailable");
        }
        Value native;
        if (authority != nullptr) {
            try {
                native = authority->definition(id);
            } catch (const store::NativeInventoryDefinitionAuthorityError&) {
                refuse("hunt ammunition native definition is unavailable");
            }
        } else if (auto found = captured.find(ammo); found != captured.end()) {
            native = found->second;
        }
        // This check and the info refresh below run for each compatible ammunition, including one
        // whose stock already reaches the floor.
        check_native(native, catalogue_info, *catalogue_units);

        if (auto at = info_at.find(ammo); at != info_at.end()) {
            const Value* shown = infos[at->second].find("units");
            if (!is_int_in(shown, 1, COUNT_MAX)) refuse("hunt ammunition definition is unavailable");
            Value replaced = native;
            // The native definition replaces the existing entry, but the units already shown are
            // kept: an entry showing 20 still shows 20 when the native one says 10.
            replaced.as_object().insert_or_assign("units", *shown);
            infos[at->second] = std::move(replaced);
        } else {
            // The size is read before the append, so it is the index the new entry will get.
            info_at.emplace(ammo, infos.size());
            infos.push_back(native);
        }

        const auto rows = rows_of.find(ammo);
        std::int64_t sum = 0;
        if (rows != rows_of.end()) {
            for (const std::size_t i : rows->second) {
                const Value* units = items[i].find("units");
                // Compares with the room left instead of adding first. With a sum of 2,147,483,000
                // a row of 647 is accepted and one of 648 is refused.
                if (!is_int_in(units, 0, COUNT_MAX) || units->as_int64() > COUNT_MAX - sum) {
                    refuse("hunt ammunition units are invalid");
                }
                sum += units->as_int64();
            }
        }
        if (sum >= store::HUNT_AMMO_FLOOR) continue;
        if (rows != rows_of.end()) {
            Value& first = items[rows->second.front()];
            // Only the first row in inventory order receives the shortfall. Were the floor 60,
            // rows of 10 and 20 would become 40 and 20, since 10 + (60 - 30) = 40. The loop above
            // has already proved that units is an integer.
            first.as_object().insert_or_assign("units", first.at("units").as_int64() + (store::HUNT_AMMO_FLOOR - sum));
            continue;
        }
        const std::int64_t guid = allocate_testing_item_guid(account_id, ammo, used);
        // Recording the new GUID keeps a later ammunition in this same pass from being given it
        // again.
        used.insert(guid);
        Object row;
        // Written as decimal text because row_guid accepts a GUID only in that form.
        row.insert_or_assign("guid", std::to_string(guid));
        row.insert_or_assign("item_id", ammo);
        row.insert_or_assign("metadata", Object{});
        row.insert_or_assign("slot", 0);
        row.insert_or_assign("units", store::HUNT_AMMO_FLOOR);
        items.push_back(Value(std::move(row)));
    }
    inventory->as_object().insert_or_assign("infos", std::move(infos));
    inventory->as_object().insert_or_assign("items", std::move(items));
}

}  // namespace brackmoor::server::launch
