// The multiplayer plane and its alias registry driven at random by honest
// hunters and hostile accounts, checked step by step against the reference
// model of plane_model.hpp (what holds a count, what may give way, what is
// listed). The benchmark tree runs the same driver far longer.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/multiplayer/plane_model.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::model::Bounds;
using testing::model::PlaneModel;

TEST(MultiplayerPlaneModel, EveryRefusalCountsOnlyHoldersAndNoLiveGameIsTaken) {
    constexpr int SEEDS = 32;
    constexpr int STEPS = 300;
    std::map<std::string, std::int64_t> tally;
    for (const Bounds& bounds : {Bounds{}, testing::model::wider(), testing::model::crowded()}) {
        for (std::uint64_t seed = 1; seed <= SEEDS; ++seed) {
            PlaneModel model(seed, bounds);
            EXPECT_EQ(model.run(STEPS), "") << "seed " << seed << ", " << bounds.max_lobbies << " lobbies";
            for (const auto& [what, count] : model.tally) tally[what] += count;
        }
    }
    // The runs reached every bound and every kind of give-way they check.
    for (const char* reached : {"refused: lobby capacity is reached", "refused: session capacity is reached",
                                "refused: account lobby share is reached", "refused: join cannot be represented",
                                "refused: multiplayer OAuth capacity is reached", "crashed", "present",
                                "gave way or ended"}) {
        EXPECT_GT(tally[reached], 0) << reached;
    }
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
