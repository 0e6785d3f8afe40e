// The captured account's inventory in the demo corpus: the connect answer's
// `inventory` (definitions and one instance of each) and the Me/me
// `worlditems` rows of its placed items. The starter kit, a dog and a tent
// that stands in the world where the v3 launcher catalogue binds its spawn.
// Invented here; one source for the corpus and the launcher catalogue.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::devdata {

// The placed tent (item DEMO_TENT_ITEM_ID): its GUID, world reserve, and
// position (millimetres) and facing as connect stores them.
inline constexpr std::int64_t DEMO_PLACED_TENT_GUID = 7001;
inline constexpr std::int64_t DEMO_PLACED_TENT_RESERVE = 1;
inline constexpr std::int64_t DEMO_PLACED_TENT_POSITION[3] = {1'523'400, 12'000, -828'100};
inline constexpr std::int64_t DEMO_PLACED_TENT_DIRECTION[3] = {0, 0, 1000};
inline constexpr std::int64_t DEMO_DOG_ITEM_ID = 1301;
// The one counted instance: cartridges, partly used.
inline constexpr std::int64_t DEMO_CARTRIDGES_GUID = 6102;
inline constexpr std::int64_t DEMO_CARTRIDGES_UNITS = 24;

// `inventory` of the captured connect answer: {infos, items}.
brackmoor::json::Value demo_connect_inventory();
// `worlditems` of the captured Me/me answer.
brackmoor::json::Array demo_me_worlditems();
// A position or facing triple as {x, y, z}.
brackmoor::json::Value demo_vector(const std::int64_t (&xyz)[3]);

}  // namespace brackmoor::devdata
