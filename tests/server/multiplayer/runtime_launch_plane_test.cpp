// The composed runtime as the service core calls it: the launch interface,
// the source policy, the lobby host's authorisation and presence, forwarded
// to the one plane over a real AccountService and the NAT stand-in.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/accounts/fixtures.hpp"
#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"
#include "server/multiplayer/runtime_launch_plane.hpp"
#include "server/state/statistics_domain.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using brackmoor::testing::NatSidecarStandin;

// Alias issue, launch, connect and heartbeat all use this one source address, so the whole flow
// appears to come from a single peer.
const std::string LOOPBACK = "127.0.0.1";

// Builds a heartbeat body with one event and one player position for the same player. The guid is
// written as a string in both places, "41" for 41, while user_id and hunterscore are bare numbers.
// Color, avatar, handle and score come from the launch's own principal, so the presence agrees
// with the identity the runtime assigned.
std::string host_presence(std::uint64_t guid, const MultiplayerPrincipal& who) {
    const std::string g = std::to_string(guid);
    return R"({"events":[{"event":29,"guid":")" + g + R"(","port":4000,"color":")" + who.color() +
           R"("}],"player_positions":[{"x":1,"y":2,"z":3,"guid":")" + g + R"(","color":")" + who.color() +
           R"(","avatar":")" + who.avatar() + R"(","handle":")" + who.handle() + R"(","user_id":)" +
           std::to_string(who.user_id()) + R"(,"hunterscore":)" + std::to_string(who.hunterscore()) + "}]}";
}

struct ComposedRuntime {
    ComposedRuntime() : standin(files.key, clock, "launch-plane", 16) {
        files.at({"facilitator"}).insert_or_assign("port", standin.udp_port());
        files.at({"facilitator"}).insert_or_assign("bind_port", standin.udp_port());
        files.at({"endpoint_attestor"}).insert_or_assign("endpoint_id", standin.endpoint_id());
        files.at({"endpoint_attestor"}).insert_or_assign("control_port", standin.control_port());
        // Loaded against the default catalogue, which has both spawns that the document binds.
        const auto config = std::make_shared<const MultiplayerRuntimeConfig>(files.load());
        // The service moves out of the fixture, so later code must go through this member and not
        // through fixture.service.
        service = std::move(fixture.service);
        // Rows 1 and 2 are LODGE locations in reserve 3, matching starts 1 and 2 of the document's
        // two selection bindings.
        const auto static_map = std::make_shared<const StaticMapLocationCatalog>(
            StaticMapLocationCatalog::from_application_body(
                testing::runtime::application({{1, 3, "LODGE"}, {2, 3, "LODGE"}})));
        // Gives each account an empty statistics domain, so no test here depends on earlier play.
        const AccountSnapshotProvider provider = [](const accounts::Account& who) {
            return std::make_shared<const AccountMultiplayerSnapshot>(
                AccountMultiplayerSnapshot::Fields{who.account_id(), state::empty_statistics_domain()});
        };
        attestor = NatAdmissionEndpointAttestor::from_runtime_config(
            *config, clock, NatAdmissionEndpointAttestor::secure_nonces(), 10.0);
        runtime = compose_multiplayer_runtime(config, service, testing::runtime::purchases(), static_map, provider,
                                              attestor, &clock);
    }

    // Just what the launch calls need to name an account and its session; the session token itself
    // is not kept.
    struct Actor {
        std::string account_id, fingerprint;
    };
    // Registers an account and reads the fingerprint back through the new token, so the actor
    // refers to the session that registration opened.
    Actor actor(const std::string& name) {
        const auto issued = service->register_with_session(name, "correct horse battery staple", "Hunter");
        return {issued.account().account_id(), service->active_session_for_token(issued.token())->fingerprint()};
    }
    // Issues a fresh alias on each call, tied to the account, its session and the loopback
    // address. The expiry is counted from the manual clock and not from real time: with the clock
    // at 1000 seconds the alias runs until 1600.
    std::string alias(const Actor& who) {
        const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
        return runtime->oauth_aliases()->issue(who.account_id, who.fingerprint, LOOPBACK, now + 600).token();
    }
    // Starts a public lobby with a form body. Start 1, LODGE, reserve 3, time 540 and loadout 1
    // are the first selection binding in the test document, so the two have to change together.
    MultiplayerLaunch host(RuntimeLaunchPlane& plane, const Actor& who) {
        return plane.start("oauth_access_token=" + alias(who) +
                               "&start=1&loctype=LODGE&reserve=3&time=540&name=Hunt&description=&public_game=1"
                               "&free_players=0&hs_min=&hs_max=&password=&max_players=8&loadout_id=1",
                           LOOPBACK);
    }
    // Connects the launch and sends its first attested presence.
    void connect_and_present(RuntimeLaunchPlane& plane, const MultiplayerLaunch& launch, std::uint64_t guid) {
        // Connecting takes two steps: begin_connect gives a lease, and commit_connect has to
        // accept it before any presence is sent. The ASSERT macros need a void function, and a
        // failure leaves this helper but not the test that called it.
        const auto lease = plane.begin_connect(launch.session(), LOOPBACK);
        ASSERT_TRUE(plane.commit_connect(lease));
        do brackmoor::testing::send_presence_datagram(standin.udp_port(), guid);
        while (!standin.wait_for_guid(guid, std::chrono::seconds(1)));
        ASSERT_TRUE(plane.observe_heartbeat(launch.session(),
                                            host_presence(guid, launch.binding()->authorization->principal()),
                                            LOOPBACK));
    }

    testing::runtime::Files files;
    ManualClock clock;
    NatSidecarStandin standin;
    accounts::testing::ServiceFixture fixture;
    std::shared_ptr<accounts::AccountService> service;
    std::shared_ptr<NatAdmissionEndpointAttestor> attestor;
    std::shared_ptr<const InProcessMultiplayerRuntime> runtime;
};

// Follows one account through hosting, listing, loss of authority and hosting again, and checks at
// each stage that the plane's answers change with the lobby's state.
TEST(MultiplayerComposition, RuntimeLaunchPlaneForwardsToTheOnePlane) {
    EXPECT_THROW(RuntimeLaunchPlane(nullptr), std::invalid_argument);
    ComposedRuntime composed;
    RuntimeLaunchPlane plane(composed.runtime);
    EXPECT_TRUE(plane.account_bound());
    // The aliases the core mints are the runtime's, and only those.
    EXPECT_TRUE(plane.uses_oauth_alias_service(composed.runtime->oauth_aliases().get()));
    // Built on the same clock but a separate object, so the check has to tell the runtime's own
    // alias service from another of the same type.
    MultiplayerOAuthAliasService other(4, TokenHexSource(crypto::token_hex), composed.clock);
    EXPECT_FALSE(plane.uses_oauth_alias_service(&other));
    // Loopback mode: the socket peer must be loopback.
    EXPECT_TRUE(plane.accepts_trusted_source_ipv4("127.0.0.1"));
    EXPECT_FALSE(plane.accepts_trusted_source_ipv4("10.0.0.1"));

    const auto a = composed.actor("huntera");
    const MultiplayerLaunch first = composed.host(plane, a);
    // The lobby queries go by network id and the ownership queries by session, so the test keeps
    // both from the one launch.
    const std::int64_t network = first.binding()->network_id;
    EXPECT_TRUE(plane.owns_session(first.session()));
    // Not listed before the host's first attested presence.
    EXPECT_TRUE(plane.network_list("").as_array().empty());
    composed.connect_and_present(plane, first, 41);
    ASSERT_EQ(plane.network_list("").as_array().size(), 1u);

    const auto host = plane.lobby_host_authorization(network, 3);
    ASSERT_TRUE(host);
    // The authorisation must carry the very account and session that hosted, since join checks
    // rely on it to know whose lobby this is.
    EXPECT_EQ(host->account_id, a.account_id);
    EXPECT_EQ(host->account_session_fingerprint, a.fingerprint);
    EXPECT_EQ(plane.lobby_host_authorization(network, 3), host);  // the same authorisation, the same id
    EXPECT_FALSE(plane.lobby_host_authorization(network, 4));    // another reserve
    EXPECT_TRUE(plane.lobby_active_under(network, 3, *host));
    // Session, account, fingerprint and network all come from the same launch here, so the
    // revalidation has to pass while the lobby is open.
    EXPECT_TRUE(plane.revalidate_account_session(first.session(), a.account_id, a.fingerprint, network, true, true));
    // A static row offers no tent; an unknown host account neither.
    EXPECT_FALSE(plane.host_tent_selection(a.account_id, network, 3, 1, "LODGE"));
    EXPECT_FALSE(plane.host_tent_selection(std::string(32, 'f'), network, 3, 1, "LODGE"));

    // The bearer's authority ends: the lobby and its authorisation go.
    plane.cancel_authority(a.account_id, a.fingerprint);
    EXPECT_FALSE(plane.owns_session(first.session()));
    EXPECT_FALSE(plane.lobby_host_authorization(network, 3));
    // The host value was taken before the cancel and is still held here. Holding it must not keep
    // the lobby active.
    EXPECT_FALSE(plane.lobby_active_under(network, 3, *host));
    EXPECT_TRUE(plane.network_list("").as_array().empty());

    // Hosting again is another authorisation: the old id never matches it.
    const MultiplayerLaunch second = composed.host(plane, a);
    // A new guid, 42, so that the wait for a datagram can't be met by the one already sent for 41.
    composed.connect_and_present(plane, second, 42);
    const std::int64_t again = second.binding()->network_id;
    const auto rehosted = plane.lobby_host_authorization(again, 3);
    ASSERT_TRUE(rehosted);
    EXPECT_NE(rehosted->authorization_id, host->authorization_id);
    // The authorisation from the first lobby, tried against the second one's network id. Account
    // and reserve are the same for both, so the refusal has to come from the authorisation itself.
    LobbyHostAuthorization stale = *host;
    EXPECT_FALSE(plane.lobby_active_under(again, 3, stale));
    EXPECT_TRUE(plane.lobby_active_under(again, 3, *rehosted));
    // The other way to end a lobby: by its session, where the earlier step ended it through the
    // account's authority.
    plane.cancel_launch(second.session());
    EXPECT_FALSE(plane.owns_session(second.session()));
}

}  // namespace
}  // namespace brackmoor::server::multiplayer

namespace brackmoor::server::multiplayer {
namespace {

// Readers of the lobby host's authorisation, as the core's join checks
// make them, beside hosts that open and close lobbies.
TEST(MultiplayerConcurrency, RuntimeLaunchPlaneReadersBesideHosts) {
    // Four hosts with four rounds each make up to 16 launches, with as many reader threads as
    // hosts. Each host has its own account, so a cancel from one does not end another's lobby.
    constexpr int HOSTS = 4;
    constexpr int ROUNDS = 4;
    ComposedRuntime composed;
    RuntimeLaunchPlane plane(composed.runtime);
    std::vector<ComposedRuntime::Actor> hosts;
    // Accounts are registered before any thread starts, and the vector is not changed after that,
    // so the threads can hold references into it without a lock.
    for (int n = 0; n < HOSTS; ++n) hosts.push_back(composed.actor("hunter" + std::to_string(n)));

    // Set to the full count before any thread runs; counting up from zero would let a reader that
    // starts early see 0 and leave at once.
    std::atomic<int> hosts_left{HOSTS};
    // Zero means that no lobby has been opened yet. Later it holds the newest network id from any
    // host, which may belong to a lobby that is already gone.
    std::atomic<std::int64_t> last_network{0};
    std::atomic<int> unexpected{0}, seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < HOSTS; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // out of scope.
        threads.emplace_back([&, t] {
            const auto& who = hosts[static_cast<std::size_t>(t)];
            for (int r = 0; r < ROUNDS; ++r) {
                try {
                    const MultiplayerLaunch launch = composed.host(plane, who);
                    // Published before the connect, so readers can query the lobby while it is
                    // being connected and then cancelled.
                    last_network = launch.binding()->network_id;
                    const auto lease = plane.begin_connect(launch.session(), LOOPBACK);
                    plane.commit_connect(lease);
                    // Ends the round's lobby by authority, so the next round starts afresh and the
                    // last one leaves nothing behind for the final counts.
                    plane.cancel_authority(who.account_id, who.fingerprint);
                } catch (const MultiplayerHttpError&) {
                    // Capacity or a lobby gone under contention.
                } catch (const std::exception&) {
                    // Counted instead of asserted on the spot. An exception that escaped a thread
                    // would end the whole test program.
                    ++unexpected;
                }
            }
            // Stands outside the try block, so a host whose rounds failed still counts as finished
            // and the readers can stop.
            --hosts_left;
        });
    }
    for (int t = 0; t < HOSTS; ++t) {
        threads.emplace_back([&] {
            while (hosts_left.load() > 0) {
                try {
                    const std::int64_t network = last_network.load();
                    // Goes back to the loop condition, so a reader also ends when no host ever
                    // managed to open a lobby.
                    if (network == 0) continue;
                    if (const auto host = plane.lobby_host_authorization(network, 3)) {
                        ++seen;
                        // The results are ignored on purpose: the lobby may close between the
                        // lookup and these calls, so either answer is valid. What counts is that
                        // they don't throw.
                        plane.lobby_active_under(network, 3, *host);
                        plane.host_tent_selection(host->account_id, network, 3, 1, "LODGE");
                    }
                    plane.network_list("");
                } catch (const std::exception&) {
                    // Unlike the hosts, readers have no tolerated exception, since a lobby that is
                    // gone should give an empty answer and not an error.
                    ++unexpected;
                }
            }
        });
    }
    // All threads must be done before the totals are read, and before the plane and the runtime
    // they use are destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Asks the control plane itself and not the forwarding plane, so a session or lobby left
    // behind by the contention shows up even if no query would list it.
    const auto summary = composed.runtime->control_plane()->safe_summary().as_object();
    EXPECT_EQ(summary.at("session_count").as_int64(), 0);
    EXPECT_EQ(summary.at("lobby_count").as_int64(), 0);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
