/*
 * Pins the rules of two state machines driven by a clock the caller supplies, NAT joining and
 * dropped-peer grace, and of the startup limits for a peer role. A transition takes the current
 * time and returns a step with the next state and the actions to carry out. The state it was
 * called on stays as it was, so a test can branch several outcomes from one state. Deadlines are
 * inclusive: an event at the exact deadline still counts, and a tick acts only past it. States
 * built directly must meet the same invariants as those reached by transitions.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/peer_machines.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// A client gets one startup slot and accepts no incoming connections, whatever max_players says (8
// here still gives 1 and 0). Single player is fixed at 2 and 2, while a host uses max_players for
// both values.
TEST(PeerMachines, StartupPolicyPerRole) {
    const auto client = PeerStartupPolicy::for_role("client", 8);
    EXPECT_EQ(client.startup_capacity(), 1);
    EXPECT_EQ(client.maximum_incoming_connections(), 0);
    const auto single = PeerStartupPolicy::for_role(PeerRole::SINGLE_PLAYER);
    EXPECT_EQ(single.startup_capacity(), 2);
    EXPECT_EQ(single.maximum_incoming_connections(), 2);
    const auto host = PeerStartupPolicy::for_role("host", 1);
    EXPECT_EQ(host.startup_capacity(), 1);
    EXPECT_EQ(host.maximum_incoming_connections(), 1);
    EXPECT_EQ(PeerStartupPolicy::for_role("host", 64).startup_capacity(), 64);

    // A host has no default size, unlike the single player above, so leaving max_players out is an
    // error.
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy::for_role("host"); },
                                          "host startup requires max_players");
    // Role text is matched with its case, so "HOST" is not "host".
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy::for_role("HOST", 4); }, "peer role is invalid");
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy::for_role("host", 65); }, "max_players is invalid");
    // The 1 to 64 range is enforced for a client too, although its limits do not depend on the
    // number.
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy::for_role("client", 0); }, "max_players is invalid");
    // Direct construction must agree with the role: a client needs capacity 1, and a host needs
    // both numbers equal, so 4 with 3 is refused below.
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy(PeerRole::CLIENT, 2, 0); },
                                          "peer startup policy is inconsistent");
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy(PeerRole::HOST, 4, 3); },
                                          "peer startup policy is inconsistent");
    // The two 65s agree with each other, so it is the range check that refuses them.
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy(PeerRole::HOST, 65, 65); },
                                          "startup capacity is invalid");
    // A value of -1 also disagrees with 4, yet the range error is the one reported: ranges are
    // checked before consistency.
    expect_error<MultiplayerControlError>([] { PeerStartupPolicy(PeerRole::HOST, 4, -1); },
                                          "maximum incoming connections is invalid");
}

TEST(PeerMachines, NatJoinTimeline) {
    auto s = NatJoinState::begin(0);
    EXPECT_EQ(s.state.phase(), JoinPhase::FACILITATOR_CONNECTING);
    EXPECT_EQ(s.actions, std::vector<JoinAction>{JoinAction::CONNECT_FACILITATOR});
    s = s.state.facilitator_connected(1);
    EXPECT_TRUE(s.actions.empty());
    s = s.state.request_punchthrough(2);
    // The window is 10 seconds from the request: 2 + 10 = 12.
    EXPECT_EQ(s.state.deadline(), 12.0);
    EXPECT_EQ(s.state.attempt(), 1);
    EXPECT_EQ(s.actions, std::vector<JoinAction>{JoinAction::REQUEST_OPEN_NAT});

    s = s.state.tick(12.0);  // at the deadline nothing happens
    EXPECT_EQ(s.state.phase(), JoinPhase::PUNCHTHROUGH_PENDING);
    EXPECT_EQ(s.state.attempt(), 1);
    EXPECT_TRUE(s.actions.empty());

    // The retry window runs from the time of the tick, not from the old deadline: 12.5 + 10 = 22.5
    // rather than 22. A late tick therefore does not shorten the second attempt.
    s = s.state.tick(12.5);
    EXPECT_EQ(s.state.attempt(), 2);
    EXPECT_EQ(s.state.deadline(), 22.5);
    EXPECT_EQ(s.actions, std::vector<JoinAction>{JoinAction::REQUEST_OPEN_NAT});

    // 23 is past 22.5 and the second attempt was the last, so the join fails for good, its
    // deadline is cleared and the failure is reported.
    const auto failed = s.state.tick(23);
    EXPECT_EQ(failed.state.phase(), JoinPhase::FAILED);
    EXPECT_EQ(failed.state.deadline(), std::nullopt);
    EXPECT_EQ(failed.actions, std::vector<JoinAction>{JoinAction::TERMINAL_FAILURE});
    expect_error<MultiplayerControlError>([&] { failed.state.punchthrough_failed(24); }, "NAT join transition is invalid");
    // A failed join still accepts ticks, which only move its last time forward.
    EXPECT_EQ(failed.state.tick(30).state.last_time(), 30.0);

    // Success exactly at the deadline counts; a moment later it does not.
    const auto pending = NatJoinState(JoinPhase::PUNCHTHROUGH_PENDING, 1, 12.0, 2.0);
    const auto ok = pending.punchthrough_succeeded(12.0);
    EXPECT_EQ(ok.state.phase(), JoinPhase::PEER_CONNECTING);
    EXPECT_EQ(ok.actions, std::vector<JoinAction>{JoinAction::CONNECT_PEER});
    expect_error<MultiplayerControlError>([&] { pending.punchthrough_succeeded(12.001); },
                                          "punchthrough success arrived after timeout");
    // The refused success threw without changing the pending state, so the caller can still tick
    // it into a retry.
    EXPECT_EQ(pending.phase(), JoinPhase::PUNCHTHROUGH_PENDING);
    const auto connected = ok.state.peer_connected(13);
    EXPECT_EQ(connected.state.phase(), JoinPhase::CONNECTED);
    // The facilitator is let go only once the peer connection is up, not at punchthrough success.
    EXPECT_EQ(connected.actions, std::vector<JoinAction>{JoinAction::DISCONNECT_FACILITATOR});
    expect_error<MultiplayerControlError>([&] { connected.state.request_punchthrough(14); },
                                          "NAT join transition is invalid");
    expect_error<MultiplayerControlError>([&] { pending.peer_connected(3); }, "NAT join transition is invalid");
}

TEST(PeerMachines, TimeIsCheckedBeforeThePhase) {
    const auto ready = NatJoinState(JoinPhase::FACILITATOR_READY, 0, std::nullopt, 5.0);
    // Backwards time wins over an invalid transition.
    expect_error<MultiplayerControlError>([&] { ready.peer_connected(4.0); }, "monotonic time moved backwards");
    // A time must be finite and not negative. -1 is also earlier than 5.0, yet it is reported as
    // invalid rather than backwards, so the value is checked before the order.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        expect_error<MultiplayerControlError>([&] { ready.tick(bad); }, "monotonic time is invalid");
        expect_error<MultiplayerControlError>([&] { NatJoinState::begin(bad); }, "monotonic time is invalid");
    }
    // An integer time is held as a double.
    EXPECT_EQ(NatJoinState::begin(7).state.last_time(), 7.0);
    // 1e300 + 10 is 1e300: the deadline cannot be represented.
    expect_error<MultiplayerControlError>([&] { NatJoinState(JoinPhase::FACILITATOR_READY, 0, {}, 0).request_punchthrough(1e300); },
                                          "monotonic time is outside supported range");
    // The grace machine has the same limit: neighbouring doubles near 1e300 lie far more than 30
    // apart, so adding the grace changes nothing.
    expect_error<MultiplayerControlError>([&] { DroppedPeerState::connected(0).lost(1e300); },
                                          "monotonic time is outside supported range");
}

// The constructors refuse field combinations that the transitions would not produce, so later
// steps can rely on phase, attempt, deadline and last time fitting together.
TEST(PeerMachines, DirectlyBuiltStatesKeepTheirInvariants) {
    // Failure needs both attempts used, so FAILED with attempt 1 is refused.
    expect_error<MultiplayerControlError>([] { NatJoinState(JoinPhase::FAILED, 1, std::nullopt, 0); },
                                          "NAT join state is inconsistent");
    // The deadline lies 15 seconds after the last time (20 - 5), more than the 10-second window
    // allows.
    expect_error<MultiplayerControlError>([] { NatJoinState(JoinPhase::PUNCHTHROUGH_PENDING, 1, 20.0, 5.0); },
                                          "NAT join state is inconsistent");
    // No attempt has been made before the first request, so a ready state must hold attempt 0.
    expect_error<MultiplayerControlError>([] { NatJoinState(JoinPhase::FACILITATOR_READY, 1, std::nullopt, 0); },
                                          "NAT join state is inconsistent");
    // Attempts stop at 2; 3 fails the range check whatever the phase.
    expect_error<MultiplayerControlError>([] { NatJoinState(JoinPhase::CONNECTED, 3, std::nullopt, 0); },
                                          "punchthrough attempt is invalid");
    expect_error<MultiplayerControlError>([] { DroppedPeerState(GracePhase::GRACE, std::nullopt, 0); },
                                          "peer grace state is inconsistent");
    // A deadline belongs to GRACE alone: it is required there, as the case above shows, and
    // refused when connected.
    expect_error<MultiplayerControlError>([] { DroppedPeerState(GracePhase::CONNECTED, 5.0, 0); },
                                          "peer grace state is inconsistent");
    expect_error<MultiplayerControlError>([] { join_phase_from_text("Connected"); }, "NAT join phase is invalid");
    expect_error<MultiplayerControlError>([] { grace_phase_from_text("lost"); }, "peer grace phase is invalid");
    EXPECT_EQ(join_phase_from_text("punchthrough_pending"), JoinPhase::PUNCHTHROUGH_PENDING);
}

// Grace lasts 30 seconds from the loss, not from the connection: lost at 100, the peer may return
// up to and including 130.
TEST(PeerMachines, DroppedPeerGrace) {
    const auto lost = DroppedPeerState::connected(90).lost(100);
    EXPECT_EQ(lost.state.phase(), GracePhase::GRACE);
    EXPECT_EQ(lost.state.deadline(), 130.0);
    const auto back = lost.state.recovered(130.0);
    EXPECT_EQ(back.state.phase(), GracePhase::CONNECTED);
    EXPECT_EQ(back.actions, std::vector<GraceAction>{GraceAction::RECOVERED});
    // Each loss starts a fresh grace.
    EXPECT_EQ(back.state.lost(140).state.deadline(), 170.0);

    expect_error<MultiplayerControlError>([&] { lost.state.recovered(130.1); }, "peer recovery arrived after grace");
    // Tick and recovery share the same inclusive bound, so at 130.0 the peer is still in grace and
    // can still recover.
    EXPECT_EQ(lost.state.tick(130.0).state.phase(), GracePhase::GRACE);
    const auto terminal = lost.state.tick(130.1);
    EXPECT_EQ(terminal.state.phase(), GracePhase::TERMINAL);
    EXPECT_EQ(terminal.actions, std::vector<GraceAction>{GraceAction::TERMINAL_DISCONNECT});
    // TERMINAL has no way back: neither a new loss nor a recovery is accepted.
    expect_error<MultiplayerControlError>([&] { terminal.state.lost(131); }, "peer-loss transition is invalid");
    expect_error<MultiplayerControlError>([&] { terminal.state.recovered(131); }, "peer-recovery transition is invalid");
    // Further ticks keep the time current but do not repeat the disconnect action, so a caller may
    // go on ticking.
    const auto later = terminal.state.tick(500);
    EXPECT_EQ(later.state.phase(), GracePhase::TERMINAL);
    EXPECT_TRUE(later.actions.empty());
    EXPECT_EQ(later.state.last_time(), 500.0);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
