#include "devdata/application_demo.hpp"

#include <utility>

#include "common/json/writer.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

json::Value item(std::int64_t id, const char* define, const char* name, std::int64_t type, std::int64_t client_type,
                 json::Value price) {
    return json::Object{{"id", id},
                        {"define", define},
                        {"name", name},
                        {"description", ""},
                        {"type", type},
                        {"client_type", client_type},
                        {"price", std::move(price)},
                        {"silver_price", nullptr},
                        {"cat", type == 1 ? 1 : 0},
                        {"inventory", json::Object{{"slots", json::Array{0, 23}}, {"weight", 0}, {"capacity", 0}}}};
}

json::Value species(std::int64_t id, const char* name, json::Array ethical) {
    return json::Object{{"id", id}, {"name", name}, {"ethicalAmmo", std::move(ethical)}};
}

json::Value reserve(std::int64_t id, const char* name, json::Array species_ids) {
    return json::Object{{"id", id}, {"name", name}, {"species", std::move(species_ids)}};
}

json::Value lodge(std::int64_t id, std::int64_t reserve_id, const char* name, const char* description, json::Value x,
                  json::Value y, json::Value z) {
    return json::Object{{"id", id},
                        {"type", "LODGE"},
                        {"reserve", reserve_id},
                        {"name", name},
                        {"description", description},
                        {"pos", json::Object{{"x", std::move(x)}, {"y", std::move(y)}, {"z", std::move(z)}}}};
}

}  // namespace

json::Value demo_application_document() {
    json::Array items{
        item(135, "TENT", "Hunter's Tent", 12, 12, 600),
        item(2101, "RIFLE_FEN_308", "Fen .308 Rifle", 1, 1, 1250.5),
        item(2102, "AMMO_308_SOFT", ".308 Soft Point", 3, 3, 40),
    };
    json::Array all_species{
        species(3, "Marsh Stag", {2102}), species(7, "Ridge Boar", {2102}), species(12, "Fen Goose", {}),
        species(18, "Moor Hare", {}),     species(24, "Pine Elk", {2102}),  species(31, "Sasquatch", {2102}),
        species(50, "Werewolf", {2102}),
    };
    json::Array reserves{
        reserve(1, "Fenmoor Réserve", {3, 7, 12}),
        reserve(9, "Hollow Pines", {7, 24, 50}),
        reserve(11, "Glen Reach", {3, 18, 50}),
        reserve(12, "Crag Lakes", {12, 24}),
    };
    constexpr const char* RARE = "<br/><b>Rare Prey</b><br/>Werewolf";
    json::Array locations{
        lodge(DEMO_BASE_LODGE_ID, 1, "Fenmoor Lodge", "A reed-roofed lodge on the fen.", 1520.5, 12, -830.25),
        lodge(DEMO_CAPTURED_LODGE_ID, 1, "East Fen Hut", "A hut by the east channel.", 2210.75, 9, -412),
        lodge(DEMO_GLEN_EXCLUDED_LODGE_ID, 9, "Old Sawmill", "A sawmill long out of use.", -3120, 41, 77.5),
        lodge(DEMO_HOLLOW_LODGE_ID, 9, "Hollow Lodge", (std::string("Lodge") + RARE).c_str(), -2040.5, 38, 911),
        lodge(DEMO_GLEN_LODGE_ID, 11, "Glen Lodge", (std::string("A stone lodge in the glen.") + RARE).c_str(), 640,
              57.25, 1804),
        lodge(DEMO_CRAG_LODGE_ID, 12, "Crag Lodge", "A lodge above the lakes.", -15.5, 102, -2290),
        json::Object{{"id", 5001}, {"type", "OUTFITTER"}, {"reserve", 1}, {"name", "Fen Outfitter"}},
    };
    return json::Object{{"items", std::move(items)},         {"bundles", json::Array{}},
                        {"species", std::move(all_species)}, {"collectables", json::Array{}},
                        {"reserves", std::move(reserves)},   {"locations", std::move(locations)}};
}

std::string demo_application_body() { return json::to_answer_json(demo_application_document()); }

}  // namespace brackmoor::devdata
