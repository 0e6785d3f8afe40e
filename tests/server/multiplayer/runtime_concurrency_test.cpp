// A composed runtime under contention: a real AccountService, the real
// authority, adapter, plane and Map service, and the NAT stand-in. Threads
// issue aliases, start, join, ask for Map locations, send presence and
// cancel their authority while the clock advances.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/accounts/fixtures.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"
#include "server/state/statistics_domain.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using brackmoor::testing::NatSidecarStandin;
using brackmoor::testing::send_presence_datagram;

const std::string LOOPBACK = "127.0.0.1";

// Joiners report a bare position, hosts a player_positions list with their full principal. Values
// are pasted in without JSON escaping, so colour, avatar and handle must hold no quote or
// backslash.
std::string presence_body(std::uint64_t guid, bool joiner, const MultiplayerPrincipal& who) {
    const std::string g = std::to_string(guid);
    std::string body = R"({"events":[{"event":29,"guid":")" + g + R"(","port":4000,"color":")" + who.color() + R"("}])";
    if (joiner) return body + R"(,"xpos":1,"ypos":2,"zpos":3})";
    return body + R"(,"player_positions":[{"x":1,"y":2,"z":3,"guid":")" + g + R"(","color":")" + who.color() +
           R"(","avatar":")" + who.avatar() + R"(","handle":")" + who.handle() + R"(","user_id":)" +
           std::to_string(who.user_id()) + R"(,"hunterscore":)" + std::to_string(who.hunterscore()) + "}]}";
}

// The observers advance the shared clock, but never as far as the shortest
// admission lease, so that leases end by revocation, not by expiry.
constexpr auto MAX_CLOCK_ADVANCE = std::chrono::seconds(30);
// The cast drops any fraction of the lease time, which only makes the check stricter: 30.5 would
// count as 30 and fail to compile.
static_assert(MAX_CLOCK_ADVANCE < std::chrono::seconds(static_cast<int>(PRESENCE_LEASE_TTL_SECONDS)));

// Presence is UDP: resend until the stand-in has seen the datagram.
void deliver_presence(NatSidecarStandin& standin, std::uint64_t guid) {
    do send_presence_datagram(standin.udp_port(), guid);
    while (!standin.wait_for_guid(guid, std::chrono::seconds(1)));
}

TEST(MultiplayerConcurrency, ComposedRuntimeUnderContention) {
    constexpr int ACTORS = 12;
    constexpr int OBSERVERS = 4;
    constexpr int ROUNDS = 5;
    testing::runtime::Files files;
    ManualClock clock;
    NatSidecarStandin standin(files.key, clock, "contention", 64);
    files.at({"facilitator"}).insert_or_assign("port", standin.udp_port());
    files.at({"facilitator"}).insert_or_assign("bind_port", standin.udp_port());
    files.at({"endpoint_attestor"}).insert_or_assign("endpoint_id", standin.endpoint_id());
    files.at({"endpoint_attestor"}).insert_or_assign("control_port", standin.control_port());
    // Twelve actors with five rounds make at most 60 launches, so sessions alone cannot run out.
    // More than 64 would also need a higher max_oauth_aliases, which may not be below the session
    // capacity.
    files.at({"capacities"}).insert_or_assign("max_sessions", 64);
    const auto config = std::make_shared<const MultiplayerRuntimeConfig>(files.load());

    accounts::testing::ServiceFixture fixture;
    std::shared_ptr<accounts::AccountService> service{std::move(fixture.service)};
    const auto purchases = testing::runtime::purchases();
    // Starts 1 and 2 in reserve 3 are the ones that hosts and joiners ask for below, hence the two
    // rows expected from the Map.
    const auto static_map = std::make_shared<const StaticMapLocationCatalog>(
        StaticMapLocationCatalog::from_application_body(testing::runtime::application({{1, 3, "LODGE"}, {2, 3, "LODGE"}})));
    const AccountSnapshotProvider provider = [](const accounts::Account& who) {
        return std::make_shared<const AccountMultiplayerSnapshot>(
            AccountMultiplayerSnapshot::Fields{who.account_id(), state::empty_statistics_domain()});
    };
    // A generous control time-out: on a loaded machine a revocation that
    // times out is only retried at a later operation, after the last one here.
    const auto attestor = NatAdmissionEndpointAttestor::from_runtime_config(
        *config, clock, NatAdmissionEndpointAttestor::secure_nonces(), 10.0);
    const auto runtime = compose_multiplayer_runtime(config, service, purchases, static_map, provider, attestor, &clock);
    auto& plane = *runtime->control_plane();

    struct Actor {
        std::string account_id, session_fingerprint;
    };
    std::vector<Actor> actors;
    for (int n = 0; n < ACTORS; ++n) {
        const auto issued = service->register_with_session("hunter" + std::to_string(n), "correct horse battery staple",
                                                           "Hunter " + std::to_string(n));
        // The vector is complete before the first thread starts, so the references that threads
        // take into it stay valid.
        actors.push_back({issued.account().account_id(), service->active_session_for_token(issued.token())->fingerprint()});
    }
    const auto now = [&] { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); };

    std::atomic<int> actors_left{ACTORS};
    std::atomic<std::int64_t> last_network{0};
    std::atomic<int> registered{0}, mapped{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < ACTORS; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const auto& actor = actors[static_cast<std::size_t>(t)];
            for (int r = 0; r < ROUNDS; ++r) {
                // Gives a distinct number per actor and round: actor 0 starts at 101, actor 11
                // ends at 1205. Rounds must stay below 100 or the ranges would overlap.
                const std::uint64_t guid = static_cast<std::uint64_t>(t + 1) * 100 + static_cast<std::uint64_t>(r) + 1;
                try {
                    const auto alias =
                        runtime->oauth_aliases()->issue(actor.account_id, actor.session_fingerprint, LOOPBACK, now() + 600).token();
                    // Roles alternate, six hosts and six joiners in a round: actor 0 hosts in
                    // rounds 0, 2 and 4, actor 1 in rounds 1 and 3.
                    const bool hosting = (t + r) % 2 == 0;
                    // Read once, so that the Map request and the join name the same network even
                    // if another host stores a new one in between. It is 0 until a host has
                    // launched.
                    const auto network = last_network.load();
                    if (!hosting) {
                        const auto rows = runtime->map_locations()->response_payload(
                            "oauth_access_token=" + alias + "&network_id=" + std::to_string(network) + "&reserve=3",
                            LOOPBACK);
                        if (rows.as_array().size() == 2) ++mapped;
                    }
                    const auto launch =
                        hosting ? plane.start("oauth_access_token=" + alias +
                                                  "&start=1&loctype=LODGE&reserve=3&time=540&name=Hunt&description="
                                                  "&public_game=1&free_players=0&hs_min=&hs_max=&password="
                                                  "&max_players=8&loadout_id=1",
                                              LOOPBACK)
                                : plane.join("oauth_access_token=" + alias +
                                                 "&start=2&loctype=LODGE&loadout_id=1&network_id=" +
                                                 std::to_string(network) + "&password=",
                                             LOOPBACK);
                    const auto& binding = *launch.binding();
                    if (hosting) last_network = binding.network_id;
                    const auto lease = plane.begin_connect(launch.session(), LOOPBACK);
                    if (plane.commit_connect(lease)) {
                        deliver_presence(standin, guid);
                        if (plane.observe_heartbeat(launch.session(),
                                                    presence_body(guid, !hosting, binding.authorization->principal()),
                                                    LOOPBACK)) {
                            ++registered;
                        }
                    }
                    // Even actors cancel after joining and odd ones after hosting, so both kinds
                    // of session get revoked while others run. A refusal earlier in the round
                    // skips this.
                    if (r % 2 == 1) plane.cancel_authority(actor.account_id, actor.session_fingerprint);
                } catch (const MultiplayerHttpError&) {
                    // Refusals under contention (a lobby gone, capacity) are expected outcomes.
                } catch (const std::exception&) {
                    // Counted here and checked after the join, since an exception leaving a thread
                    // function would end the whole process.
                    ++unexpected;
                }
            }
            // Reached after failed rounds too; the observers loop until this count is zero.
            --actors_left;
        });
    }
    std::chrono::milliseconds advanced{0};
    for (int t = 0; t < OBSERVERS; ++t) {
        threads.emplace_back([&, t] {
            while (actors_left.load() > 0) {
                const auto rows = plane.network_list("");
                for (const auto& row : rows.as_array()) {
                    // A lobby must not be listed while it has no clients, even in the middle of a
                    // cancel.
                    EXPECT_GE(row.as_object().at("clients_len").as_int64(), 1);
                }
                // Testing t first keeps the plain variable to one thread: the other observers
                // never read it, so it needs no atomic.
                if (t == 0 && advanced < MAX_CLOCK_ADVANCE) {
                    clock.advance(std::chrono::milliseconds(1));
                    ++advanced;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Round 4 is even, so no actor cancels after its last round. The sessions still open must be
    // revoked here before the counts below can be zero.
    for (const auto& actor : actors) plane.cancel_authority(actor.account_id, actor.session_fingerprint);
    const auto summary = plane.safe_summary().as_object();
    EXPECT_EQ(summary.at("lobby_count").as_int64(), 0);
    EXPECT_EQ(summary.at("session_count").as_int64(), 0);
    EXPECT_EQ(plane.pending_admission_revocations(), 0u);
    EXPECT_EQ(standin.live_leases(), 0u);
    EXPECT_EQ(unexpected.load(), 0);
    // Without at least one accepted heartbeat, the zero counts above could pass on a run in which
    // nothing was ever registered.
    EXPECT_GT(registered.load(), 0);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
