// The control plane under contention: hosts and joiners start, join,
// connect, abort, heartbeat, cancel and revalidate while others list and the
// clock advances, through the real NAT admission client and the stand-in.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "server/multiplayer/plane_test_support.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using brackmoor::testing::NatSidecarStandin;
using brackmoor::testing::send_presence_datagram;
using namespace testing::plane;

const std::string LOOPBACK = "127.0.0.1";
const std::string KEY(32, '\x21');

// A joiner reports its position in the envelope, a host in its entry.
std::string presence_body(std::uint64_t guid, bool envelope, const MultiplayerPrincipal& who) {
    // The guid is sent as a JSON string, while the user id and hunterscore are plain numbers. The
    // handle is inserted unescaped, so it must hold no character that JSON would escape.
    const std::string g = std::to_string(guid);
    // The object is left open here; whichever return is taken closes it.
    std::string body = R"({"events":[{"event":29,"guid":")" + g + R"(","port":4000,"color":"0a0b0c"}])";
    if (envelope) return body + R"(,"xpos":1,"ypos":2,"zpos":3})";
    return body + R"(,"player_positions":[{"x":1,"y":2,"z":3,"guid":")" + g +
           R"(","color":"0a0b0c","avatar":"","handle":")" + who.handle() + R"(","user_id":)" +
           std::to_string(who.user_id()) + R"(,"hunterscore":)" + std::to_string(who.hunterscore()) + "}]}";
}

// Twelve actors each run six rounds while four observers read the plane. Individual launches may
// be refused, so the checks are on what must hold regardless: a listed lobby has a client, and
// nothing is left after the final cancellations.
TEST(MultiplayerConcurrency, PlaneUnderContention) {
    constexpr int ACTORS = 12;
    constexpr int OBSERVERS = 4;
    constexpr int ROUNDS = 6;
    // Declared first so that it is destroyed last: the plane holds a pointer to it.
    ManualClock clock;
    NatSidecarStandin standin(KEY, clock, "contention", 64);
    auto nat = std::make_shared<NatAdmissionEndpointAttestor>(standin.endpoint_id(), LOOPBACK, standin.control_port(),
                                                              LOOPBACK, standin.udp_port(), LOOPBACK,
                                                              standin.udp_port(), 64, KEY, clock);
    auto adapter = std::make_shared<ScriptedAdapter>(clock, LOOPBACK);
    MultiplayerHttpPlaneOptions options;
    options.reserves = {reserve_entry(RESERVE)};
    options.account_session_adapter = adapter;
    options.admission = nat;
    options.clock = &clock;
    // The rounds ask for up to 36 starts against these 16 lobbies, so capacity refusals are
    // possible.
    options.max_lobbies = 16;
    options.max_sessions = 64;
    MultiplayerHttpControlPlane plane(std::move(options));

    std::atomic<int> actors_left{ACTORS};
    // Holds the newest hosted network, or 0 before the first start succeeds. It is only a hint:
    // the lobby may be gone by the time a joiner uses it.
    std::atomic<std::int64_t> last_network{0};
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < ACTORS; ++t) {
        threads.emplace_back([&, t] {
            const int account = t + 1;
            for (int r = 0; r < ROUNDS; ++r) {
                // Unique across the run, since the round adds at most 6 to a multiple of 100:
                // account 3 in round 2 gets 303.
                const std::uint64_t guid = static_cast<std::uint64_t>(account) * 100 + static_cast<std::uint64_t>(r) + 1;
                try {
                    // Each actor alternates between hosting and joining, and neighbouring actors
                    // do the opposite, so half of them try to host in any given round number.
                    const bool hosting = (t + r) % 2 == 0;
                    const auto launch = hosting ? plane.start(start_body(account), LOOPBACK)
                                                : plane.join(join_body(account, last_network.load()), LOOPBACK);
                    const auto& binding = *launch.binding();
                    if (hosting) last_network = binding.network_id;
                    const auto lease = plane.begin_connect(launch.session(), LOOPBACK);
                    // Rounds 2 and 5 give up midway: the connect lease is aborted before its
                    // launch is cancelled.
                    if (r % 3 == 2) {
                        plane.abort_connect(lease);
                        plane.cancel_launch(launch.session());
                        continue;
                    }
                    if (plane.commit_connect(lease)) {
                        send_presence_datagram(standin.udp_port(), guid);
                        standin.wait_for_guid(guid);
                        if (plane.observe_heartbeat(launch.session(), presence_body(guid, !hosting, binding.authorization->principal()), LOOPBACK)) {
                            ++registered;
                        }
                    }
                    const auto& a = *binding.authorization;
                    plane.revalidate_account_session(launch.session(), a.account_id(), a.account_session_fingerprint(),
                                                     binding.network_id, hosting, true);
                    // Takes effect in rounds 1 and 3 only, as round 5 has already left through the
                    // abort path. Other rounds leave their sessions standing, which keeps the
                    // plane filled.
                    if (r % 2 == 1) plane.cancel_authority(a.account_id(), a.account_session_fingerprint());
                } catch (const MultiplayerHttpError&) {
                    // Refusals under contention (a lobby gone, capacity) are expected outcomes.
                }
            }
            // Reached after the last round, because refusals are caught inside the loop. Any other
            // exception type would escape the thread and end the process.
            --actors_left;
        });
    }
    for (int t = 0; t < OBSERVERS; ++t) {
        threads.emplace_back([&, t] {
            while (actors_left.load() > 0) {
                const auto rows = plane.network_list("");
                for (const auto& row : rows.as_array()) {
                    // The host counts as a client, so a row showing none would mean a half-built
                    // or half-removed lobby was listed.
                    EXPECT_GE(row.as_object().at("clients_len").as_int64(), 1);
                }
                plane.safe_summary();
                // One observer alone moves the clock, a millisecond per pass, so time changes
                // underneath the other threads.
                if (t == 0) clock.advance(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Cancels whatever the rounds left standing. This relies on authorization_for giving the same
    // account id and fingerprint that the launches used.
    for (int account = 1; account <= ACTORS; ++account) {
        const auto a = authorization_for(account, 1);
        plane.cancel_authority(a->account_id(), a->account_session_fingerprint());
    }
    const auto summary = plane.safe_summary().as_object();
    EXPECT_EQ(summary.at("lobby_count").as_int64(), 0);
    EXPECT_EQ(summary.at("session_count").as_int64(), 0);
    EXPECT_EQ(plane.pending_admission_revocations(), 0u);
    EXPECT_EQ(standin.live_leases(), 0u);
    // Guards against an empty pass: had every launch been refused, the zero counts above would
    // hold as well.
    EXPECT_GT(registered.load(), 0);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
