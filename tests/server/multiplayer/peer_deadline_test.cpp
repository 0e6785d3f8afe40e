#include <gtest/gtest.h>

#include "server/multiplayer/peer_machines.hpp"

namespace brackmoor::server::multiplayer {
namespace {

// Ordinary times whose deadline, computed back, comes out one rounding step
// above the interval ((123.456 + 10) - 123.456 is 10.000000000000014): the
// window is kept, at most the interval long, not refused as out of range.
TEST(PeerMachines, DeadlinesOfOrdinaryTimesRoundWithinTheirInterval) {
    for (const double now : {123.456, 7.7, 46.34872198805453}) {
        SCOPED_TRACE(now);
        const auto pending =
            NatJoinState::begin(now).state.facilitator_connected(now).state.request_punchthrough(now).state;
        ASSERT_EQ(pending.phase(), JoinPhase::PUNCHTHROUGH_PENDING);
        EXPECT_LE(*pending.deadline() - now, PUNCHTHROUGH_TIMEOUT_SECONDS);
        EXPECT_GT(*pending.deadline() - now, PUNCHTHROUGH_TIMEOUT_SECONDS - 1e-9);
        const double later = now + 1.0;
        const auto retried = pending.tick(*pending.deadline() + 1.0).state;
        EXPECT_EQ(retried.attempt(), 2);
        EXPECT_LE(*retried.deadline() - retried.last_time(), PUNCHTHROUGH_TIMEOUT_SECONDS);

        const auto grace = DroppedPeerState::connected(now).lost(later).state;
        ASSERT_EQ(grace.phase(), GracePhase::GRACE);
        EXPECT_LE(*grace.deadline() - later, DROPPED_PEER_GRACE_SECONDS);
        EXPECT_GT(*grace.deadline() - later, DROPPED_PEER_GRACE_SECONDS - 1e-9);
        EXPECT_EQ(grace.recovered(*grace.deadline()).state.phase(), GracePhase::CONNECTED);
    }
    // Where the addition loses the interval the time is still refused.
    EXPECT_THROW(DroppedPeerState::connected(1e300).lost(1e300), MultiplayerControlError);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
