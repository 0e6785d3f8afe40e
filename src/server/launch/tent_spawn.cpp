/*
 * Turns a tent's millimetre position and facing vector into whole-metre spawn coordinates. Input
 * passes range checks, then a facing-length check, then an exact integer test for halfway results,
 * and only after that is the square root taken and each axis rounded in 80-digit decimals. That
 * order matters, because the rounding step assumes a non-zero length and no ties. The overload for
 * decoded values only validates and unpacks its input before handing over to the integer one.
 */
#include "server/launch/tent_spawn.hpp"

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>

namespace brackmoor::server::launch {

namespace {

using Decimal = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<80>>;
using BigInt = boost::multiprecision::cpp_int;

bool in_int32(std::int64_t v) noexcept { return v >= INT32_MIN && v <= INT32_MAX; }

// A component beyond this cannot give a supported length; checked before
// squaring, since two extreme 32-bit components square to 2^63.
constexpr std::int64_t MAX_FACING_COMPONENT = 1020;
static_assert(MAX_FACING_COMPONENT * MAX_FACING_COMPONENT == MAX_SQUARED_FACING);

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -1 / 1000 gives 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Whether p / 1000 + 2c / L lies exactly halfway between two whole numbers.
bool is_tie(std::int64_t p, std::int64_t c, std::int64_t squared_length) {
    const std::int64_t base = floor_div(p, MILLIMETERS_PER_METER);
    const BigInt left = BigInt(4000) * c;
    // Setting the sum equal to n + 1/2 and multiplying by 2000 gives 4000c / L = 1000(2n + 1) -
    // 2p. As |c| <= L, the offset is at most two metres, so three either side of the base covers
    // each candidate.
    for (std::int64_t n = base - 3; n <= base + 3; ++n) {
        const BigInt right = BigInt(2 * n + 1) * 1000 - BigInt(2) * p;
        if (left == 0 || right == 0) {
            if (left == 0 && right == 0) return true;
            continue;
        }
        // Squaring removes the irrational L but loses the sign, hence the sign comparison. With p
        // = 500, c = 1000 and squared length 1,000,000, n = 2 gives left 4,000,000 and right 4000:
        // both sides equal 1.6e13, the tie at 2.5.
        if ((left > 0) == (right > 0) && left * left == right * right * squared_length) return true;
    }
    return false;
}

std::int32_t rounded_axis(std::int64_t p, std::int64_t c, const Decimal& length) {
    // Adding a half and flooring rounds to nearest for negatives too: p = -3200 with c = 0 gives
    // -2.7, then -3.
    const Decimal value = Decimal(p) / MILLIMETERS_PER_METER + Decimal(2) * Decimal(c) / length + Decimal(0.5);
    return static_cast<std::int32_t>(boost::multiprecision::floor(value).convert_to<std::int64_t>());
}

std::array<std::int64_t, 3> three_integers(const json::Value& value, const char* sentence) {
    if (!value.is_array() || value.as_array().size() != 3) throw TentSpawnProjectionError(sentence);
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value& item = value.as_array()[i];
        if (!item.is_int64() || !in_int32(item.as_int64())) throw TentSpawnProjectionError(sentence);
        out[i] = item.as_int64();
    }
    return out;
}

}  // namespace

TentSpawnProjection project_tent_spawn(const std::array<std::int64_t, 3>& position,
                                       const std::array<std::int64_t, 3>& direction) {
    for (std::int64_t v : position) {
        if (!in_int32(v)) throw TentSpawnProjectionError("tent position is invalid");
    }
    for (std::int64_t v : direction) {
        if (!in_int32(v)) throw TentSpawnProjectionError("tent direction is invalid");
    }
    const std::int64_t dir_x = direction[0];
    const std::int64_t dir_z = direction[2];
    if (direction[1] != 0 || dir_x < -MAX_FACING_COMPONENT || dir_x > MAX_FACING_COMPONENT ||
        dir_z < -MAX_FACING_COMPONENT || dir_z > MAX_FACING_COMPONENT) {
        throw TentSpawnProjectionError("tent direction is unsupported");
    }
    const std::int64_t squared = dir_x * dir_x + dir_z * dir_z;
    // The lower bound also keeps the length away from zero. A facing of (1020, 1020) passes the
    // component check but is refused here, its squared length being 2,080,800.
    if (squared < MIN_SQUARED_FACING || squared > MAX_SQUARED_FACING) {
        throw TentSpawnProjectionError("tent direction is unsupported");
    }
    const std::array<std::int64_t, 3> components{dir_x, 0, dir_z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (is_tie(position[axis], components[axis], squared)) {
            throw TentSpawnProjectionError("tent spawn rounding is unsupported");
        }
    }
    const Decimal length = boost::multiprecision::sqrt(Decimal(squared));
    TentSpawnProjection out;
    for (std::size_t axis = 0; axis < 3; ++axis)
        out.position[axis] = rounded_axis(position[axis], components[axis], length);
    out.direction = {static_cast<std::int32_t>(dir_x), static_cast<std::int32_t>(dir_z)};
    return out;
}

TentSpawnProjection project_tent_spawn(const json::Value& position, const json::Value& direction) {
    const auto p = three_integers(position, "tent position is invalid");
    const auto d = three_integers(direction, "tent direction is invalid");
    return project_tent_spawn(p, d);
}

}  // namespace brackmoor::server::launch
