// How plane sessions and lobbies end: launch expiry freeing a slot, the
// fail-closed reset when the registry refuses a removal, and the bounded
// queue of NAT revocations a refusing facilitator leaves behind.

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/plane_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;
using namespace testing::plane;

// Drives the control plane through start, join, connect, heartbeat and cancel calls, then checks
// which sessions and lobbies it still reports. The fixture builds a plane on a hand-moved clock
// and registers a host, whose network id later joins use to find the lobby. One test also changes
// the plane's registry directly so that the two disagree, and another swaps in an admission
// endpoint that refuses to revoke. The plane gets a plain pointer to the fixture's clock, so the
// clock has to outlive it.
struct FakeReceipt final : NatAdmissionReceipt {};

// Arms everything and refuses every revocation.
class RefusingNat final : public NatAdmissionEndpointAuthority {
public:
    // Hands out a new non-null receipt on each call, so arming succeeds and only the revoke side
    // of this double fails.
    std::shared_ptr<const NatAdmissionReceipt> arm(std::string_view, std::string_view, std::string_view, std::int64_t,
                                                   std::optional<std::uint64_t>, bool) override {
        return std::make_shared<const FakeReceipt>();
    }
    std::string scope_fingerprint(std::int64_t) override { return std::string(64, '1'); }
    // The comma operator counts the call first and then yields false, so revokes adds up the
    // refused attempts of both overloads.
    bool revoke(const std::shared_ptr<const NatAdmissionReceipt>&) override { return ++revokes, false; }
    bool revoke(std::string_view) override { return ++revokes, false; }
    std::optional<PeerEndpoint> attest(const MultiplayerPrincipal&, const EndpointClaim&) override {
        return std::nullopt;
    }
    int revokes = 0;
};

class MultiplayerLifetimes : public ::testing::Test {
protected:
    // Attests every claim at the principal's own address.
    std::unique_ptr<MultiplayerHttpControlPlane> plane() {
        MultiplayerHttpPlaneOptions options;
        options.reserves = {reserve_entry(RESERVE)};
        options.account_session_adapter = adapter;
        options.attest_endpoint = [](const MultiplayerPrincipal& p, const EndpointClaim& c) {
            return std::optional<PeerEndpoint>(PeerEndpoint(p.client_address(), c.port()));
        };
        options.clock = &clock;
        return std::make_unique<MultiplayerHttpControlPlane>(std::move(options));
    }
    // A registered host of a two-player lobby.
    MultiplayerLaunch registered_host(MultiplayerHttpControlPlane& p) {
        auto body = start_body(1);
        // The search text is 13 characters long, so the body keeps its length. If it were absent,
        // find would return npos and replace would throw std::out_of_range.
        body.replace(body.find("max_players=4"), 13, "max_players=2");
        const auto host = p.start(body, SOURCE);
        p.connect_network(host.session(), SOURCE);
        EXPECT_TRUE(p.observe_heartbeat(host.session(), host_presence(host.binding()->authorization->principal(), 1),
                                        SOURCE));
        return host;
    }
    static std::int64_t sessions(MultiplayerHttpControlPlane& p) {
        return p.safe_summary().as_object().at("session_count").as_int64();
    }

    // Must stay above the adapter: members are initialised in declaration order, and the adapter
    // is built from the clock.
    ManualClock clock;
    std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>(clock);
};

// Joiner 2 has launched but not connected, yet it already takes the second of two slots, so joiner
// 3 is refused. Once the clock has moved 120,001 ms that launch has lapsed, and the same join by 3
// succeeds.
TEST_F(MultiplayerLifetimes, AJoinerThatNeverConnectsFreesItsSlotAfterTheLaunchTtl) {
    auto p = plane();
    const auto host = registered_host(*p);
    const auto nid = host.binding()->network_id;
    const auto first = p->join(join_body(2, nid), SOURCE);
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(3, nid), SOURCE); },
                                                 "join cannot be represented");
    clock.advance(std::chrono::milliseconds(120'001));
    EXPECT_FALSE(p->owns_session(first.session()));
    EXPECT_TRUE(p->owns_session(host.session()));  // connected: 43,200 s
    p->observe_heartbeat(host.session(), R"({"events":[]})", SOURCE);  // its game plays on
    const auto second = p->join(join_body(3, nid), SOURCE);
    EXPECT_TRUE(p->owns_session(second.session()));
}

TEST_F(MultiplayerLifetimes, ARegistryRefusingALeaveResetsThePlane) {
    auto p = plane();
    const auto host = registered_host(*p);
    const auto nid = host.binding()->network_id;
    const auto joiner = p->join(join_body(2, nid), SOURCE);
    p->connect_network(joiner.session(), SOURCE);
    ASSERT_TRUE(p->observe_heartbeat(joiner.session(), joiner_presence(2), SOURCE));
    ASSERT_EQ(p->network_list("").as_array()[0].as_object().at("clients_len").as_int64(), 2);

    // The member leaves behind the plane's back, so the plane's own leave is refused.
    auto& registry = p->registry_for_tests();
    const auto lobby_id = std::to_string(nid);
    const AuthenticatedLobbyActor host_actor(host.binding()->authorization->principal().subject_fingerprint(),
                                             multiplayer_session_fingerprint(host.session()));
    const AuthenticatedLobbyActor joiner_actor(joiner.binding()->authorization->principal().subject_fingerprint(),
                                               multiplayer_session_fingerprint(joiner.session()));
    // The registry wants the lobby's current version, read here through the host's projection, and
    // an actor carrying the joiner's own two fingerprints.
    registry.leave(lobby_id, joiner_actor, registry.projection(lobby_id, host_actor).version());

    // The refused leave clears more than the joiner: the connected host loses its session as well.
    p->cancel_launch(joiner.session());
    EXPECT_EQ(sessions(*p), 0);
    EXPECT_EQ(p->network_list("").as_array().size(), 0u);
    EXPECT_FALSE(p->owns_session(host.session()));
    // Fetched again, so the check does not rely on the reference taken before the reset.
    EXPECT_EQ(p->registry_for_tests().safe_summary().lobby_count, 0);
    // The network id counter continues after the reset.
    EXPECT_EQ(p->start(start_body(1), SOURCE).binding()->network_id, nid + 1);
}

TEST_F(MultiplayerLifetimes, RefusedRevocationsKeepTheQueueAtTheSessionLimit) {
    auto nat = std::make_shared<RefusingNat>();
    MultiplayerHttpPlaneOptions options;
    options.reserves = {reserve_entry(RESERVE)};
    options.account_session_adapter = adapter;
    options.admission = nat;
    options.clock = &clock;
    options.max_lobbies = 2;
    options.max_sessions = 2;
    MultiplayerHttpControlPlane p(std::move(options));
    // Each round leaves one more refused revocation until the cap holds, so the count after each
    // cancel runs 1, 2, 2, 2.
    for (int round = 1; round <= 4; ++round) {
        const auto host = p.start(start_body(round), SOURCE);
        const auto lease = p.begin_connect(host.session(), SOURCE);
        ASSERT_TRUE(p.commit_connect(lease));
        p.cancel_launch(host.session());  // never fails for the refused revocation
        EXPECT_EQ(p.pending_admission_revocations(), static_cast<std::size_t>(std::min(round, 2)));
    }
    // One failing exchange per flush, not one per queued item.
    const int before = nat->revokes;
    p.safe_summary();
    EXPECT_EQ(nat->revokes, before + 2);  // before and after the operation
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
