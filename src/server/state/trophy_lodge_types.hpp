// The purchasable lodge types: each lodge product's define, its lodge engine
// id and its lodge type id (the catalogue item id of the lodge purchase).
// Buying an item whose define and id match one row creates a lodge, not an
// inventory item.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brackmoor::server::state {

struct LodgeType {
    std::string_view lodge_type_define;
    std::int64_t lodge_engine_id;
    std::int64_t lodge_type_id;
};

inline constexpr std::array<LodgeType, 4> LODGE_TYPES{{
    {"TROPHY_LODGE_CLASSY", 1, 746},
    {"TROPHY_LODGE_RUSTIC", 3, 780},
    {"TROPHY_LODGE_TROPICAL", 5, 846},
    {"TROPHY_LODGE_TEXAS", 6, 1149},
}};

// The row of a lodge type define, or nullptr.
constexpr const LodgeType* find_lodge_type(std::string_view define) noexcept {
    for (const LodgeType& type : LODGE_TYPES) {
        if (type.lodge_type_define == define) return &type;
    }
    return nullptr;
}

}  // namespace brackmoor::server::state
