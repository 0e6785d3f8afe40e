// The community subsystem's demo flows: the lodge engine documents (the
// mount types and the room templates of the four lodge engines) from which
// the service indexes its lodge slots.
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_parts.hpp"
#include "server/state/trophy_lodge_types.hpp"

namespace brackmoor::devdata {

namespace {

constexpr std::string_view MOUNT_TYPES_PATH = "/gameengine/trophylodge/slot/animal";
constexpr std::string_view ROOM_TEMPLATE_PATH = "/gameengine/trophylodge/lodge/";

// Types 1, 5 and 13 have no full-body value and stay out of the catalogue;
// the rest carry the engine's other members, which the index ignores.
constexpr const char* MOUNT_TYPES = R"([
  {"id": 1, "can_rotate": false, "icon_url": "/icons/mount-1.png", "animals": [], "skulls": []},
  {"id": 2, "can_rotate": false, "icon_url": "/icons/mount-2.png", "animals": [3, 7], "skulls": []},
  {"id": 3, "can_rotate": true, "icon_url": "/icons/mount-3.png", "animals": [3], "skulls": [3]},
  {"id": 4, "can_rotate": true, "icon_url": "/icons/mount-4.png", "animals": [7, 24]},
  {"id": 5, "can_rotate": true, "icon_url": "/icons/mount-5.png", "animals": [12]},
  {"id": 6, "can_rotate": false, "icon_url": "/icons/mount-6.png", "animals": [3, 24]},
  {"id": 7, "can_rotate": true, "icon_url": "/icons/mount-7.png", "animals": [18]},
  {"id": 8, "can_rotate": true, "icon_url": "/icons/mount-8.png", "animals": [12]},
  {"id": 9, "can_rotate": false, "icon_url": "/icons/mount-9.png", "animals": [7]},
  {"id": 10, "can_rotate": false, "icon_url": "/icons/mount-10.png", "skulls": [7]},
  {"id": 11, "can_rotate": true, "icon_url": "/icons/mount-11.png", "skulls": [24]},
  {"id": 12, "can_rotate": false, "icon_url": "/icons/mount-12.png", "skulls": [3]},
  {"id": 13, "can_rotate": true, "icon_url": "/icons/mount-13.png"}
])";

// Engine 1 racks its weapons behind the Fen rifle, engine 3 declares its
// rack free (null), engine 5 declares no rule, engine 6 mixes wall and
// cabinet slots with a slot of an unknown type.
std::string room_template(std::int64_t engine) {
    switch (engine) {
        case 1:
            return R"({"id": 1, "name": "Classy",
              "animal_slots": [{"id": 1, "type": 2}, {"id": 2, "type": 3}, {"id": 3, "type": 6},
                               {"id": 4, "type": 12}, {"id": 5, "type": 5}],
              "weapon_slots": [{"id": 1}, {"id": 2}],
              "weapon_cabinets": [{"slots": [{"id": 3}, {"id": 4}]}],
              "weapon_slots_item_define": "RIFLE_FEN_308"})";
        case 3:
            return R"({"id": 3, "name": "Rustic",
              "animal_slots": [{"id": 1, "type": 4}, {"id": 2, "type": 7}, {"id": 3, "type": 10}],
              "weapon_slots": [{"id": 1}], "weapon_cabinets": null,
              "weapon_slots_item_define": null})";
        case 5:
            return R"({"id": 5, "name": "Tropical",
              "animal_slots": [{"id": 1, "type": 8}, {"id": 2, "type": 11}, {"id": 3, "type": 13}]})";
        default:
            return R"({"id": 6, "name": "Texas",
              "animal_slots": [{"id": 1, "type": 9}, {"id": 2, "type": 6}, {"id": 3, "type": 2},
                               {"id": 4, "type": 1}],
              "weapon_slots": [{"id": 10}],
              "weapon_cabinets": [{"slots": [{"id": 11}]}, {"slots": [{"id": 12}, {"id": 13}]}, {}],
              "weapon_slots_item_define": "RIFLE_FEN_308"})";
    }
}

}  // namespace

void add_community_flows(CorpusWriter& writer, DemoContext& context) {
    const std::string& engine = context.hosts.host(HostRole::engine_api);
    const HeaderPairs headers = {{"Content-Type", "application/json"}};
    auto add = [&](std::int64_t sequence, const std::string& path, const std::string& body) {
        // Compact, as the engine serves them.
        const std::string bytes = json::to_answer_json(json::parse(body));
        const std::string file = writer.add({.sequence = sequence,
                                             .method = "GET",
                                             .url = "https://" + engine + path,
                                             .response_body = bytes,
                                             .response_headers = headers});
        context.corpus.replayed.push_back(DemoRoute{"GET", engine, path, path, 200, headers, writer.root() / file});
    };
    add(401, std::string(MOUNT_TYPES_PATH), MOUNT_TYPES);
    std::int64_t sequence = 402;
    for (const server::state::LodgeType& type : server::state::LODGE_TYPES) {
        add(sequence++, std::string(ROOM_TEMPLATE_PATH) + std::to_string(type.lodge_engine_id),
            room_template(type.lodge_engine_id));
    }
}

}  // namespace brackmoor::devdata
