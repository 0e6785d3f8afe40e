// Connect projection and presence heartbeats: the plane composed with the
// real NAT admission client against the sidecar stand-in over TCP and UDP on
// 127.0.0.1, on a ManualClock.

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "server/multiplayer/plane_test_support.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using brackmoor::testing::NatSidecarStandin;
using brackmoor::testing::send_presence_datagram;
using testing::expect_error;
using namespace testing::plane;

const std::string LOOPBACK = "127.0.0.1";
const std::string KEY(32, '\x33');

class MultiplayerConnectPresence : public ::testing::Test {
protected:
    MultiplayerConnectPresence() {
        nat = std::make_shared<NatAdmissionEndpointAttestor>(
            standin.endpoint_id(), LOOPBACK, standin.control_port(), LOOPBACK, standin.udp_port(), LOOPBACK,
            standin.udp_port(), standin.maximum_peers(), KEY, clock);
        fresh_plane();
    }

    // A new plane and adapter over the same attestor and stand-in.
    void fresh_plane() {
        adapter = std::make_shared<ScriptedAdapter>(clock, LOOPBACK);
        MultiplayerHttpPlaneOptions options;
        options.reserves = {reserve_entry(RESERVE)};
        options.account_session_adapter = adapter;
        options.admission = nat;
        options.clock = &clock;
        plane = std::make_unique<MultiplayerHttpControlPlane>(std::move(options));
    }

    // The heartbeat of a presence event; the position from the entry, or
    // (positions false) from the envelope.
    static std::string presence(const MultiplayerPrincipal& who, std::uint64_t guid, std::int64_t port,
                                std::string color = "a1b2c3", bool positions = true, std::int64_t x = 10) {
        json::Object event;
        event.insert_or_assign("event", 29);
        // The GUID travels as a decimal string because a 64-bit value can exceed 2^53, beyond
        // which a JSON reader using doubles would round it.
        event.insert_or_assign("guid", std::to_string(guid));
        event.insert_or_assign("port", port);
        event.insert_or_assign("color", color);
        json::Object doc;
        doc.insert_or_assign("events", json::Array{json::Value(std::move(event))});
        if (positions) {
            json::Object entry;
            entry.insert_or_assign("x", x);
            entry.insert_or_assign("y", 20);
            entry.insert_or_assign("z", 30);
            entry.insert_or_assign("guid", std::to_string(guid));
            entry.insert_or_assign("color", color);
            entry.insert_or_assign("avatar", who.avatar());
            entry.insert_or_assign("handle", who.handle());
            entry.insert_or_assign("user_id", who.user_id());
            entry.insert_or_assign("hunterscore", who.hunterscore());
            doc.insert_or_assign("player_positions", json::Array{json::Value(std::move(entry))});
        } else {
            // The envelope form suits a joiner; the same body sent for a host is refused, as the
            // bad presence rows show.
            doc.insert_or_assign("xpos", x);
            doc.insert_or_assign("ypos", 2);
            doc.insert_or_assign("zpos", 3);
        }
        return json::to_compact_json(json::Value(std::move(doc)));
    }

    // Starts (or joins) and connects; returns the launch.
    MultiplayerLaunch connected(const MultiplayerLaunch& launch) {
        const auto lease = plane->begin_connect(launch.session(), LOOPBACK);
        // EXPECT is used because ASSERT returns from the function without a value, which does not
        // compile in a helper that returns a launch.
        EXPECT_TRUE(plane->commit_connect(lease));
        return launch;
    }

    ManualClock clock;
    NatSidecarStandin standin{KEY, clock};
    std::shared_ptr<ScriptedAdapter> adapter;
    std::shared_ptr<NatAdmissionEndpointAttestor> nat;
    std::unique_ptr<MultiplayerHttpControlPlane> plane;
};

// Reads the lease lifetime in seconds from an arm request, a big-endian 16-bit field at bytes 114
// and 115; bytes 0x00 0x77 give 119. The request must hold at least 116 bytes. The casts stop a
// byte of 0x80 or above from being sign-extended where char is signed.
std::uint16_t ttl_of(const std::string& request) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(request[114]) << 8) |
                                      static_cast<unsigned char>(request[115]));
}

TEST_F(MultiplayerConnectPresence, HostAndJoinerThroughTheStandIn) {
    const auto host = plane->start(start_body(1), LOOPBACK);
    const auto& host_principal = host.binding()->authorization->principal();
    const auto nid = host.binding()->network_id;
    const auto host_lease = plane->begin_connect(host.session(), LOOPBACK);
    // A fresh launch may stay pending for 120 s and the lease ends one second earlier, hence 119.
    EXPECT_EQ(ttl_of(standin.last_request()), 119);
    const auto host_network = host_lease.payload();
    EXPECT_TRUE(host_network.as_object().at("clients").is_null());
    EXPECT_EQ(host_network.as_object().at("ip").as_string(), LOOPBACK);
    ASSERT_TRUE(plane->commit_connect(host_lease));
    EXPECT_FALSE(plane->commit_connect(host_lease));  // the attempt is spent

    // Eight different bytes, so a GUID read in the wrong byte order would come out as another
    // number and never match.
    const std::uint64_t host_guid = 0x0102030405060708ULL;
    // The returned port is the one the joiner's client row must show below, not the 4000 that the
    // heartbeat claims.
    const auto host_port = send_presence_datagram(standin.udp_port(), host_guid);
    standin.wait_for_guid(host_guid);
    // The datagram alone lists nothing; the lobby appears once the heartbeat has registered the
    // host's presence.
    EXPECT_EQ(plane->network_list("").as_array().size(), 0u);
    ASSERT_TRUE(plane->observe_heartbeat(host.session(), presence(host_principal, host_guid, 4000), LOOPBACK));
    auto rows = plane->network_list("").as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].as_object().at("id").as_int64(), nid);
    EXPECT_EQ(rows[0].as_object().at("clients_len").as_int64(), 1);

    const auto joiner = plane->join(join_body(2, nid), LOOPBACK);
    const auto& joiner_principal = joiner.binding()->authorization->principal();
    const auto joiner_lease = plane->begin_connect(joiner.session(), LOOPBACK);
    const auto clients = joiner_lease.payload().as_object().at("clients").as_array();
    ASSERT_EQ(clients.size(), 1u);
    // Comparing the compact text rather than single fields also pins the member order and the GUID
    // being a string. The position 10, 20, 30 comes from the host's player_positions entry, and
    // the joiner itself is not among its own clients.
    EXPECT_EQ(json::to_compact_json(clients[0]),
              R"({"handle":"Hunter 1","guid":")" + std::to_string(host_guid) +
                  R"(","user_id":1,"color":"a1b2c3","ip":"127.0.0.1","avatar":"","y":20,"x":10,"z":30,"port":)" +
                  std::to_string(host_port) + R"(,"hunterscore":100})");
    ASSERT_TRUE(plane->commit_connect(joiner_lease));
    const std::uint64_t joiner_guid = 77;
    send_presence_datagram(standin.udp_port(), joiner_guid);
    standin.wait_for_guid(joiner_guid);
    ASSERT_TRUE(plane->observe_heartbeat(joiner.session(), presence(joiner_principal, joiner_guid, 4001, "00ff00", false),
                                         LOOPBACK));
    rows = plane->network_list("").as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].as_object().at("clients_len").as_int64(), 2);
    EXPECT_EQ(standin.live_leases(), 2u);

    // Cancelling the host closes the lobby, which takes the joiner's session with it: both
    // sessions and both leases must be gone after this one call.
    plane->cancel_launch(host.session());
    EXPECT_EQ(plane->network_list("").as_array().size(), 0u);
    EXPECT_EQ(plane->safe_summary().as_object().at("session_count").as_int64(), 0);
    EXPECT_EQ(standin.live_leases(), 0u);
    EXPECT_EQ(plane->pending_admission_revocations(), 0u);
}

TEST_F(MultiplayerConnectPresence, AnOpenAttemptHoldsTheSessionFiveSeconds) {
    const auto host = plane->start(start_body(1), LOOPBACK);
    const auto lease = plane->begin_connect(host.session(), LOOPBACK);
    expect_error<MultiplayerContractUnavailable>([&] { plane->begin_connect(host.session(), LOOPBACK); },
                                                 "multiplayer connect is already in progress");
    // The source address is checked even while an attempt is open, so another address learns
    // nothing about the attempt and gets the same answer as for an invalid session.
    expect_error<MultiplayerAuthenticationError>([&] { plane->begin_connect(host.session(), "127.0.0.2"); },
                                                 "multiplayer session is invalid");
    // One millisecond past the five seconds. The whole session ends with its attempt, although a
    // pending launch could otherwise have lasted 120 s.
    clock.advance(std::chrono::milliseconds(5001));
    EXPECT_FALSE(plane->owns_session(host.session()));
    // The stale lease neither commits nor aborts; its receipt is revoked.
    EXPECT_FALSE(plane->commit_connect(lease));
    EXPECT_FALSE(plane->abort_connect(lease));
    EXPECT_EQ(standin.live_leases(), 0u);
}

// A lease the facilitator no longer knows is gone, as its revocation wanted:
// it must not hold back the revocations queued after it.
TEST_F(MultiplayerConnectPresence, ALeaseGoneOnTheFacilitatorHoldsNoLaterRevocation) {
    struct Case {
        const char* name;
        double first_lifetime;        // of the first host's authority
        std::chrono::seconds rest;    // after the second connect, until the first lease has ended
        bool cancel_first;            // or let the sweep remove it at its deadline
    };
    // Leases last 119 s, or end a second before a nearer authority deadline.
    for (const Case& c : {Case{"expired lease", 3600, std::chrono::seconds(60), true},
                          Case{"authority deadline", 100, std::chrono::seconds(41), false}}) {
        SCOPED_TRACE(c.name);
        fresh_plane();

        adapter->lifetime = c.first_lifetime;  // the lease ends a second before the authority
        const auto first = connected(plane->start(start_body(1), LOOPBACK));
        clock.advance(std::chrono::seconds(60));
        adapter->lifetime = 3600;
        const auto second = connected(plane->start(start_body(2), LOOPBACK));
        ASSERT_EQ(standin.live_leases(), 2u);
        // In the first case the clock reaches 120 s: the first lease ended at 119 s, and the
        // second, armed at 60 s, runs to 179 s. In the second case it reaches 101 s: the first
        // lease ended at 99 s and its authority at 100 s, while the second lease still has 78 s
        // left.
        clock.advance(c.rest);
        ASSERT_EQ(standin.live_leases(), 1u);  // the first lease ended on the facilitator

        if (c.cancel_first) plane->cancel_launch(first.session());
        EXPECT_FALSE(plane->owns_session(first.session()));
        // Zero means the revocation of the vanished lease was taken off the queue, not kept for
        // another try.
        EXPECT_EQ(plane->pending_admission_revocations(), 0u);
        plane->cancel_launch(second.session());
        // The second lease still had time to run, so its absence shows that its own revocation got
        // through.
        EXPECT_EQ(standin.live_leases(), 0u);
        EXPECT_EQ(plane->pending_admission_revocations(), 0u);
    }
}

// A reconnect attempt open at cancel holds the committed and the pending
// receipt of one lease: one revocation ends both.
TEST_F(MultiplayerConnectPresence, ReceiptsOfOneLeaseAreRevokedOnce) {
    const auto host = connected(plane->start(start_body(1), LOOPBACK));
    const auto reconnect = plane->begin_connect(host.session(), LOOPBACK);
    // The reconnect armed the same lease again instead of adding a second one.
    ASSERT_EQ(standin.live_leases(), 1u);
    const auto revoked = standin.counters().revoked_total;
    const auto before = standin.connections();
    plane->cancel_launch(host.session());
    EXPECT_EQ(standin.live_leases(), 0u);
    EXPECT_EQ(standin.counters().revoked_total, revoked + 1);
    EXPECT_EQ(standin.connections(), before + 1);
    EXPECT_EQ(plane->pending_admission_revocations(), 0u);
    // The cancel already settled this attempt, so a late abort answers false and must not queue
    // the revocation again.
    EXPECT_FALSE(plane->abort_connect(reconnect));
    EXPECT_EQ(plane->pending_admission_revocations(), 0u);
}

TEST_F(MultiplayerConnectPresence, ALeaseTooShortToArmIsNoArm) {
    adapter->lifetime = 1.5;  // one second of margin leaves half a second
    const auto host = plane->start(start_body(1), LOOPBACK);
    const auto before = standin.connections();
    expect_error<MultiplayerContractUnavailable>([&] { plane->begin_connect(host.session(), LOOPBACK); },
                                                 "NAT admission is unavailable");
    EXPECT_EQ(standin.connections(), before + 1);  // only the revocation of the fingerprint
    // The clock has not moved, so it was the failed connect that ended the session, not a
    // deadline.
    EXPECT_FALSE(plane->owns_session(host.session()));
}

TEST_F(MultiplayerConnectPresence, BadPresenceAnswersFalseAndChangesNothing) {
    const auto host = connected(plane->start(start_body(1), LOOPBACK));
    const auto& who = host.binding()->authorization->principal();
    const std::uint64_t guid = 4242;
    send_presence_datagram(standin.udp_port(), guid);
    standin.wait_for_guid(guid);
    const auto good = presence(who, guid, 4000);
    // Splices events in front of the valid presence; the 10 skips the characters of "events":[ so
    // the text lands just inside the array. Each inserted event ends with a comma, which keeps the
    // document valid JSON, so a refusal is due to the event and not to broken syntax.
    const auto with_events = [&](const std::string& events) {
        auto doc = good;
        const auto at = doc.find("\"events\":[") + 10;
        doc.insert(at, events);
        return doc;
    };
    // The rows cover unusable JSON shapes, events of the wrong type next to a good one, and single
    // fields out of range. One bad event spoils the whole body, even though a valid presence
    // follows it.
    const std::string rows[] = {
        "",
        "[]",
        "{\"events\":{}}",
        "{\"events\":[1]}",
        with_events(R"({"event":29,"guid":"4242","port":4000,"color":"a1b2c3"},)"),  // two presences
        with_events(R"({"event":29.0},)"),
        with_events(R"({"event":"29"},)"),
        presence(who, guid, 4000, "A1B2C3"),
        presence(who, guid, 4000, "a1b2c3", false),  // a host without player_positions
        presence(who, guid, 4000, "a1b2c3", true, -2'147'483'648LL),
        presence(who, 999, 4000),  // a GUID the facilitator never saw
        presence(who, guid, 0),
    };
    for (const auto& body : rows) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(plane->observe_heartbeat(host.session(), body, LOOPBACK));
        // Checked after each row, since a refused body that still registered presence would list
        // the lobby and let later rows pass for the wrong reason.
        EXPECT_EQ(plane->network_list("").as_array().size(), 0u);
    }
    // An unknown session answers false, whereas a known session used from another address, or from
    // the unspecified one, throws.
    EXPECT_FALSE(plane->observe_heartbeat(std::string(40, 'f'), good, LOOPBACK));
    expect_error<MultiplayerAuthenticationError>([&] { plane->observe_heartbeat(host.session(), good, "0.0.0.0"); },
                                                 "multiplayer session is invalid");
    expect_error<MultiplayerAuthenticationError>([&] { plane->observe_heartbeat(host.session(), good, "127.0.0.9"); },
                                                 "multiplayer session is invalid");
    // Coordinates stop at -2147483647: the row one lower was refused above. Acceptance here also
    // shows that the earlier refusals did not use up the session.
    EXPECT_TRUE(plane->observe_heartbeat(host.session(), presence(who, guid, 4000, "a1b2c3", true, -2'147'483'647LL),
                                         LOOPBACK));
    // A later colour change is refused and keeps the old presence.
    EXPECT_FALSE(plane->observe_heartbeat(host.session(), presence(who, guid, 4000, "000000"), LOOPBACK));
    const auto rows_after = plane->network_list("").as_array();
    ASSERT_EQ(rows_after.size(), 1u);
    EXPECT_EQ(rows_after[0].as_object().at("clients").as_array()[0].as_object().at("color").as_string(), "a1b2c3");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
