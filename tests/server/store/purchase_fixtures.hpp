// A purchase catalogue over the store fixture seed with a dog, the
// broadcast feeder and an ammunition pack of 50 added, a native authority
// for its weapon and ammunition, and ledger grants.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/store/purchase_catalog.hpp"
#include "store_fixtures.hpp"

namespace brackmoor::testing {

// This id is repeated as a literal in the AMMO_P50 seed row and in the authority's ammunition, so
// all three must change together.
inline constexpr std::int64_t PACK_50_AMMO = 16;
// Must equal the id in the DOG_A seed row below, because tests build dog grants from this
// constant.
inline constexpr std::int64_t DOG_ITEM = 300;

inline server::store::PurchaseCatalog purchase_test_catalog() {
    json::Value seed = store_seed();
    // A reference into the seed, so the rows pushed below are part of what from_seed reads. A copy
    // here would lose them.
    json::Array& items = seed.at("items").as_array();
    for (const char* row : {
             R"({"id": 16, "define": "AMMO_P50", "name": "Pack 50", "description": "", "type": 3, "cat": 3,
                 "price": 20, "units": 50, "fit": {"1": [{"id": 12}]}})",
             R"({"id": 198, "define": "BROADCAST_FEEDER_01", "name": "Feeder", "description": "", "type": 12,
                 "client_type": 12, "price": 300, "inventory": {"slots": [23, 0]}})",
             R"({"id": 300, "define": "DOG_A", "name": "Dog", "description": "", "type": 25, "client_type": 25,
                 "price": 900, "inventory": {"slots": [0, 30]}})",
         }) {
        items.push_back(json::parse(row));
    }
    return server::store::PurchaseCatalog::from_seed(seed);
}

// A native definition of the ammunition-floor shape (keys ascending, as the
// authority holds them).
inline json::Value native_ammo_definition(std::int64_t id, const std::string& define, std::int64_t units) {
    return json::parse(R"({"cat": 3, "client_type": 3, "define": ")" + define + R"(", "item_id": )" + std::to_string(id) +
                       R"(, "penetration_factor": 7, "units": )" + std::to_string(units) +
                       R"(, "velocity_falloff": 2, "wounding_factor": 5})");
}

// Weapon 12 with the 17 keys of the pushed definition, ammunition 15, 16, 40.
inline server::store::NativeInventoryDefinitionAuthority purchase_test_authority(
    std::map<std::int64_t, json::Value> overrides = {}) {
    std::map<std::int64_t, json::Value> held = {
        {12, json::parse(R"({"allowedCombinationSlots": [], "allowedSlots": [0, 1, 2], "capacity": 5, "cat": 1,
            "client_type": 1, "define": "RIFLE_A", "description": "", "fitItems": [15, 60], "group": 4,
            "image": "rifle.png", "item_id": 12, "name": "Fusil à verrou", "type": 1, "units": -2,
            "usesCombinationSlots": true, "variationName": null, "weight": 3})")},
        {15, native_ammo_definition(15, "AMMO_A", 20)},
        {16, native_ammo_definition(16, "AMMO_P50", 50)},
        {40, native_ammo_definition(40, "AMMO_B", 10)},
    };
    // Assignment through the index lets an override replace a default with the same id, where
    // emplace would keep the default. An override with a new id is added to the definitions, but
    // the id lists passed below stay {12} and {15, 16, 40}.
    for (auto& [id, definition] : overrides) held[id] = std::move(definition);
    std::map<std::int64_t, std::string> canonical;
    // Serialised only after the overrides are in, so the authority receives the text of the final
    // definitions.
    for (const auto& [id, definition] : held) canonical.emplace(id, json::to_digest_json(definition));
    return server::store::NativeInventoryDefinitionAuthority(std::string(64, 'A'), std::string(64, 'B'), {12},
                                                             {15, 16, 40}, std::move(canonical));
}

// Field order matters: tests initialise grants by position, as in {60, 1, 0.1, "", "gm"}, and
// leave the tail to the defaults. An empty operation_id asks ledger() to generate one.
struct Grant {
    std::int64_t item_id;
    std::int64_t guid;
    double price = 1.0;
    std::string operation_id = {};
    std::string currency = "em";
};

inline json::Value ledger(const std::vector<Grant>& grants) {
    json::Array out;
    int n = 0;
    for (const Grant& g : grants) {
        // Counted before use, so the first grant becomes "buy-1" with ownership 1001. Numbering by
        // position keeps the generated ids distinct within one ledger.
        ++n;
        out.push_back(json::Value(json::Object{
            {"operationId", g.operation_id.empty() ? "buy-" + std::to_string(n) : g.operation_id},
            {"item_id", g.item_id},
            {"ownership_id", 1000 + n},
            {"guid", g.guid},
            {"currency", g.currency},
            {"price", g.price}}));
    }
    return json::Value(json::Object{{"schemaVersion", 1}, {"grants", json::Value(std::move(out))}});
}

}  // namespace brackmoor::testing
