// The spawn of an account at one of its placed tents: two metres forward
// along the tent's normalised horizontal facing, then the nearest whole metre
// on every axis. Cases the rule does not settle (vertical facing, a result
// exactly halfway, an unexpected facing length) are refused, never guessed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <stdexcept>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

inline constexpr double FORWARD_OFFSET_METERS = 2.0;
inline constexpr std::int64_t MILLIMETERS_PER_METER = 1'000;
inline constexpr std::int64_t MIN_SQUARED_FACING = 960'400;    // 980^2
inline constexpr std::int64_t MAX_SQUARED_FACING = 1'040'400;  // 1020^2

class TentSpawnProjectionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct TentSpawnProjection {
    std::array<std::int32_t, 3> position{};   // whole metres (x, y, z)
    std::array<std::int32_t, 2> direction{};  // the tent's own (dir_x, dir_z)
    auto operator<=>(const TentSpawnProjection&) const = default;
};

// Position in millimetres and facing vector, each (x, y, z).
TentSpawnProjection project_tent_spawn(const std::array<std::int64_t, 3>& position,
                                       const std::array<std::int64_t, 3>& direction);
// The same over decoded values: each must be an array of exactly three plain
// integers in the signed 32-bit range.
TentSpawnProjection project_tent_spawn(const json::Value& position, const json::Value& direction);

}  // namespace brackmoor::server::launch
