/*
 * These tests check project_tent_spawn, which moves a tent position two metres along its facing
 * and rounds to whole metres. On each axis the result is position / 1000 + 2 * component / length,
 * and a value exactly halfway between two integers is refused instead of being rounded. A table of
 * worked cases comes first, then the overload for decoded JSON, then 600 generated cases compared
 * with the same formula in Python's decimal module.
 */
#include "server/launch/tent_spawn.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/json_oracle.hpp"
#include "launch_test_support.hpp"

namespace brackmoor::server::launch {
namespace {

using launch::testing::expect_error;
using P = std::array<std::int64_t, 3>;

TEST(TentSpawnProjection, TableOfPositionsAndFacings) {
    struct Case {
        P position;
        P direction;
        std::array<std::int32_t, 3> spawn;
    };
    // The third row has length 1000, so x is 2 * 0.6 = 1.2, giving 1, and z is 1.6, giving 2.
    // Facings of length 980 and 1020 still move exactly 2, because the component is divided by the
    // real length. At the negative limit, -2147483.648 - 2 = -2147485.648 rounds to -2147486.
    const Case accepted[] = {
        {{10000, 5400, 20000}, {1000, 0, 0}, {12, 5, 20}},
        {{0, 0, 0}, {0, 0, -1000}, {0, 0, -2}},
        {{0, 0, 0}, {600, 0, 800}, {1, 0, 2}},
        {{501, 0, 0}, {0, 0, 1000}, {1, 0, 2}},
        {{2147483000, 0, 0}, {1000, 0, 0}, {2147485, 0, 0}},
        {{-2147483648, 0, 0}, {-1000, 0, 0}, {-2147486, 0, 0}},
        {{0, 0, 0}, {980, 0, 0}, {2, 0, 0}},
        {{0, 0, 0}, {1020, 0, 0}, {2, 0, 0}},
        {{-1, -499, 2147483647}, {0, 0, 1000}, {0, 0, 2147486}},
    };
    for (const Case& c : accepted) {
        const TentSpawnProjection p = project_tent_spawn(c.position, c.direction);
        EXPECT_EQ(p.position, c.spawn) << c.position[0] << " " << c.direction[0];
        // The returned direction is the x and z input as given, not normalised; y is left out.
        EXPECT_EQ(p.direction, (std::array<std::int32_t, 2>{static_cast<std::int32_t>(c.direction[0]),
                                                            static_cast<std::int32_t>(c.direction[2])}));
    }
    // One halfway axis is enough to refuse the whole projection. The third case becomes a tie only
    // after the move: 0.3 + 1.2 = 1.5.
    const std::pair<P, P> ties[] = {
        {{10000, 5500, 20000}, {1000, 0, 0}},
        {{500, 0, 0}, {0, 0, 1000}},
        {{300, 0, 0}, {600, 0, 800}},
        {{0, -1500, 0}, {1000, 0, 0}},
    };
    for (const auto& [position, direction] : ties) {
        expect_error<TentSpawnProjectionError>([&] { project_tent_spawn(position, direction); },
                                               "tent spawn rounding is unsupported");
    }
    // The length must lie between 980 and 1020, and y must be 0. The facing (1020, 0, 1) just
    // misses: its squared length is 1040401, against a limit of 1020 * 1020 = 1040400.
    for (const P& direction : {P{1, 0, 0}, P{1020, 0, 1}, P{0, 1, 1000}, P{979, 0, 0}, P{0, 0, 1021}}) {
        expect_error<TentSpawnProjectionError>(
            [&] {
                project_tent_spawn(P{0, 0, 0}, direction);
            },
            "tent direction is unsupported");
    }
    // A number outside the signed 32-bit range is called invalid, unlike a facing of the wrong
    // length, which is unsupported. Both cases are one step past a limit.
    expect_error<TentSpawnProjectionError>(
        [] {
            project_tent_spawn(P{2147483648, 0, 0}, P{1000, 0, 0});
        },
        "tent position is invalid");
    expect_error<TentSpawnProjectionError>(
        [] {
            project_tent_spawn(P{0, 0, 0}, P{1000, 0, -2147483649});
        },
        "tent direction is invalid");
}

TEST(TentSpawnProjection, DecodedInputsMustBeThreePlainIntegers) {
    const json::Value facing = json::parse("[1000,0,0]");
    EXPECT_EQ(project_tent_spawn(json::parse("[10000,5400,20000]"), facing).position,
              (std::array<std::int32_t, 3>{12, 5, 20}));
    // Each bad value is tried first as the position and then as the direction, with a good value
    // on the other side, so the sentence must name the right argument. The facing [1000,0,0] also
    // serves as a valid position.
    for (const char* bad : {"[1,2]", "[1,2,3,4]", "[true,0,0]", "[1.0,0,0]", "[\"1\",0,0]", "{}", "[2147483648,0,0]"}) {
        expect_error<TentSpawnProjectionError>([&] { project_tent_spawn(json::parse(bad), facing); },
                                               "tent position is invalid");
        expect_error<TentSpawnProjectionError>([&] { project_tent_spawn(facing, json::parse(bad)); },
                                               "tent direction is invalid");
    }
}

// Differential against python3's decimal module at 80 significant digits.
TEST(TentSpawnProjection, RandomisedAgreesWithPythonDecimal) {
    // The fixed seed lets a failing case come up again on the next run with the same standard
    // library.
    std::mt19937_64 rng(20261214);
    std::uniform_int_distribution<std::int64_t> coordinate(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<std::int64_t> small(-5000, 5000);
    std::uniform_int_distribution<std::int64_t> component(-1020, 1020);
    std::ostringstream input;
    std::vector<std::pair<P, P>> cases;
    while (cases.size() < 600) {
        const std::int64_t dx = component(rng);
        const std::int64_t dz = component(rng);
        const std::int64_t squared = dx * dx + dz * dz;
        // The limits are 980 and 1020 squared, so only facings the projection accepts are kept.
        // The loop goes on drawing until 600 have passed.
        if (squared < 960'400 || squared > 1'040'400) continue;
        // Every other case lies near the origin. There y is a multiple of 100 between -4900 and
        // 4900, so values such as 1500, which is 1.5 metres, turn up often; random y values over
        // the full range would seldom give a tie.
        const bool near = cases.size() % 2 == 0;
        // Near the origin, y on whole decimetres so that halfway cases occur.
        const P position{near ? small(rng) : coordinate(rng), near ? 100 * (small(rng) % 50) : coordinate(rng),
                         near ? small(rng) : coordinate(rng)};
        cases.push_back({position, P{dx, 0, dz}});
        // One line per case in the order of the vector, so output line i can be matched with case
        // i.
        input << position[0] << ' ' << position[1] << ' ' << position[2] << ' ' << dx << ' ' << dz << '\n';
    }
    // Adding 0.5 and taking the floor rounds to the nearest integer for negative values too: -1.2
    // becomes floor(-0.7) = -1. Ties are filtered out before that step.
    const std::string script = R"(
import sys
from decimal import Decimal, getcontext, ROUND_FLOOR
getcontext().prec = 80
for line in open(sys.argv[1]):
    x, y, z, dx, dz = map(int, line.split())
    length = Decimal(dx * dx + dz * dz).sqrt()
    out = []
    for p, c in ((x, dx), (y, 0), (z, dz)):
        v = Decimal(p) / 1000 + Decimal(2) * Decimal(c) / length
        frac = v - v.to_integral_value(rounding=ROUND_FLOOR)
        if frac == Decimal("0.5"):
            out.append("tie")
        else:
            out.append(str(int((v + Decimal("0.5")).to_integral_value(rounding=ROUND_FLOOR))))
    print(" ".join(out))
)";
    const std::vector<std::string> lines = brackmoor::testing::run_python(script, input.str());
    // This has to stop the test, because the loop below indexes lines by the position in cases.
    ASSERT_EQ(lines.size(), cases.size());
    std::size_t ties = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [position, direction] = cases[i];
        if (lines[i].find("tie") != std::string::npos) {
            ++ties;
            EXPECT_THROW(project_tent_spawn(position, direction), TentSpawnProjectionError) << lines[i];
            continue;
        }
        const TentSpawnProjection p = project_tent_spawn(position, direction);
        EXPECT_EQ(
            std::to_string(p.position[0]) + " " + std::to_string(p.position[1]) + " " + std::to_string(p.position[2]),
            lines[i]);
    }
    // Odd multiples of 500 mm on y occur among the small positions.
    EXPECT_GT(ties, 0u);
}

}  // namespace
}  // namespace brackmoor::server::launch
