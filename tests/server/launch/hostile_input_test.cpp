// Hostile values at the edges of the launch loaders and projections.
#include <gtest/gtest.h>

#include "launch_test_support.hpp"
#include "server/launch/tent_spawn.hpp"

namespace brackmoor::server::launch {
namespace {

using launch::testing::expect_error;
using P = std::array<std::int64_t, 3>;

// The squared facing length of two extreme 32-bit components is 2^63.
TEST(TentSpawnProjection, ExtremeFacingComponentsAreUnsupportedWithoutOverflow) {
    const P extremes[] = {
        {-2147483648, 0, -2147483648},
        {2147483647, 0, 2147483647},
        {-2147483648, 0, 2147483647},
        {2147483647, 0, 0},
    };
    for (const P& direction : extremes) {
        expect_error<TentSpawnProjectionError>([&] { project_tent_spawn(P{0, 0, 0}, direction); },
                                               "tent direction is unsupported");
    }
}

}  // namespace
}  // namespace brackmoor::server::launch
