// The multiplayer HTTP control plane on a ManualClock with a scripted
// account adapter: start, listing, join refusals, network ids, credential
// minting, construction, and the lifetimes and cancellations of sessions.

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/plane_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;
using namespace testing::plane;

class MultiplayerControlPlane : public ::testing::Test {
protected:
    std::unique_ptr<MultiplayerHttpControlPlane> plane(std::int64_t max_lobbies = 8, std::int64_t max_sessions = 16,
                                                       std::int64_t first_network_id = MIN_NETWORK_ID,
                                                       TokenHexSource tokens = nullptr) {
        MultiplayerHttpPlaneOptions options;
        options.reserves = {reserve_entry(RESERVE), reserve_entry(4)};
        options.account_session_adapter = adapter;
        options.attest_endpoint = [](const MultiplayerPrincipal& p, const EndpointClaim& c) {
            return std::optional<PeerEndpoint>(PeerEndpoint(p.client_address(), c.port()));
        };
        options.token_hex = std::move(tokens);
        options.clock = &clock;
        options.max_lobbies = max_lobbies;
        options.max_sessions = max_sessions;
        options.first_network_id = first_network_id;
        options.max_sessions_per_account = sessions_per_account;
        return std::make_unique<MultiplayerHttpControlPlane>(std::move(options));
    }
    static std::int64_t network_of(const MultiplayerLaunch& launch) { return launch.binding()->network_id; }
    static std::int64_t count(MultiplayerHttpControlPlane& p, const char* key) {
        return p.safe_summary().as_object().at(key).as_int64();
    }

    // Joins lobby `network_id` as account n and registers its presence.
    MultiplayerLaunch joined(MultiplayerHttpControlPlane& p, int n, std::int64_t network_id) {
        auto launch = p.join(join_body(n, network_id), SOURCE);
        p.connect_network(launch.session(), SOURCE);
        if (!p.observe_heartbeat(launch.session(), joiner_presence(++guids), SOURCE)) {
            throw std::runtime_error("joiner presence refused");
        }
        return launch;
    }
    static void hear(MultiplayerHttpControlPlane& p, const MultiplayerLaunch& launch) {
        p.observe_heartbeat(launch.session(), R"({"events":[]})", SOURCE);
    }

    ManualClock clock;
    std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>(clock);
    std::int64_t sessions_per_account = DEFAULT_MAX_SESSIONS_PER_ACCOUNT;
    std::uint64_t guids = 100;
};

TEST_F(MultiplayerControlPlane, StartMintsALaunchThatStaysUnlistedUntilPresence) {
    auto p = plane();
    EXPECT_EQ(p->network_list("").as_array().size(), 0u);
    expect_error<InvalidMultiplayerRequest>([&] { p->network_list("x"); }, "Network/list body must be empty");
    const auto launch = p->start(start_body(1, "secret"), SOURCE);
    ASSERT_TRUE(launch.binding().has_value());
    EXPECT_TRUE(launch.binding()->is_host);
    EXPECT_EQ(network_of(launch), 1'000'000'000);
    EXPECT_TRUE(p->owns_session(launch.session()));
    EXPECT_FALSE(p->owns_session(launch.access_token()));
    EXPECT_FALSE(p->owns_session(crypto::hex_encode(crypto::hex_decode(launch.session()), crypto::HexCase::upper)));
    EXPECT_EQ(p->network_list("").as_array().size(), 0u);
    EXPECT_EQ(count(*p, "lobby_count"), 1);
    EXPECT_EQ(count(*p, "ready_lobby_count"), 0);
    // An unlisted lobby cannot be joined.
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(2, network_of(launch)), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_EQ(count(*p, "session_count"), 1);
    // Map queries see the host's authority before the lobby is listed.
    EXPECT_NE(p->map_lobby_host_authorization(network_of(launch), RESERVE), nullptr);
    EXPECT_FALSE(p->map_lobby_matches(network_of(launch), 4));
    EXPECT_TRUE(p->map_lobby_is_active(network_of(launch), RESERVE));
    EXPECT_FALSE(p->map_lobby_is_active(network_of(launch), RESERVE, authorization_for(1, 1e10)));
}

TEST_F(MultiplayerControlPlane, NetworkIdsAreSequentialAndWrap) {
    auto p = plane();
    EXPECT_EQ(network_of(p->start(start_body(1), SOURCE)), 1'000'000'000);
    EXPECT_EQ(network_of(p->start(start_body(2), SOURCE)), 1'000'000'001);

    auto wrapping = plane(8, 16, MAX_NETWORK_ID);
    EXPECT_EQ(network_of(wrapping->start(start_body(1), SOURCE)), 9'999'999'999);
    EXPECT_EQ(network_of(wrapping->start(start_body(2), SOURCE)), 1'000'000'000);
    EXPECT_EQ(network_of(wrapping->start(start_body(3), SOURCE)), 1'000'000'001);
}

TEST_F(MultiplayerControlPlane, RefusedStartsLeaveNothingBehind) {
    const auto unchanged = [](MultiplayerHttpControlPlane& p, std::int64_t lobbies, std::int64_t sessions) {
        EXPECT_EQ(count(p, "lobby_count"), lobbies);
        EXPECT_EQ(count(p, "session_count"), sessions);
    };
    auto single = plane(1, 1);
    single->connect_network(single->start(start_body(1), SOURCE).session(), SOURCE);  // live: never replaced
    expect_error<MultiplayerContractUnavailable>([&] { single->start(start_body(2), SOURCE); },
                                                 "lobby capacity is reached");
    unchanged(*single, 1, 1);

    const std::string same = std::string(40, 'a');
    auto repeating = plane(8, 16, MIN_NETWORK_ID, [&](std::size_t) { return same; });
    expect_error<MultiplayerContractUnavailable>([&] { repeating->start(start_body(1), SOURCE); },
                                                 "credential generation is unavailable");
    unchanged(*repeating, 0, 0);

    int draws = 0;
    auto counted = plane(8, 16, MIN_NETWORK_ID, [&](std::size_t) {
        ++draws;
        return std::string(40, 'A');  // never lower-case hex
    });
    expect_error<MultiplayerContractUnavailable>([&] { counted->start(start_body(1), SOURCE); },
                                                 "credential generation is unavailable");
    EXPECT_EQ(draws, 3 * MAX_CREDENTIAL_ATTEMPTS);

    auto failing = plane(8, 16, MIN_NETWORK_ID, [](std::size_t) -> std::string { throw std::runtime_error("x"); });
    expect_error<MultiplayerContractUnavailable>([&] { failing->start(start_body(1), SOURCE); },
                                                 "credential generation is unavailable");
    unchanged(*failing, 0, 0);

    auto p = plane();
    const std::pair<std::function<void()>, std::pair<const char*, bool>> rows[] = {
        {[&] { p->start(start_body(99), SOURCE); }, {"stock token is invalid", true}},
        {[&] { p->start(start_body(1), "0.0.0.0"); }, {"trusted client source is unavailable", false}},
        {[&] { p->start(start_body(1), "10.20.30.41"); }, {"account authority returned an inconsistent source", false}},
        {[&] {
             auto body = start_body(1);
             body.replace(body.find("reserve=3"), 9, "reserve=9");
             p->start(body, SOURCE);
         },
         {"reserve is unavailable", false}},
    };
    for (const auto& [call, expected] : rows) {
        if (expected.second) {
            expect_error<MultiplayerAuthenticationError>(call, expected.first);
        } else {
            expect_error<MultiplayerContractUnavailable>(call, expected.first);
        }
    }
    adapter->on_revalidate = [](const AuthorizationHandle&) { return false; };
    expect_error<MultiplayerAuthenticationError>([&] { p->start(start_body(1), SOURCE); },
                                                 "multiplayer account authority is invalid");
    adapter->on_revalidate = [](const AuthorizationHandle&) -> bool { throw std::runtime_error("down"); };
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(1), SOURCE); },
                                                 "multiplayer account authority is unavailable");
    unchanged(*p, 0, 0);
}

TEST_F(MultiplayerControlPlane, JoinRefusalsAndTheListedRow) {
    auto p = plane();
    auto body = start_body(1, "pw", "201");
    body.replace(body.find("max_players=4"), 13, "max_players=3");
    body.replace(body.find("name=Dawn+hunt"), 14, "name=D%C3%A4mmerung+%E2%9D%84");
    const auto host = p->start(body, SOURCE);
    const auto nid = host.binding()->network_id;
    register_host(*p, host);
    const auto row = p->network_list("").as_array().at(0);
    // The row as the stock service's own encoder wrote it.
    const auto expected = brackmoor::testing::run_python(
        "import json, sys\n"
        "start_ts, nid = (int(v) for v in sys.argv[2].split(','))\n"
        "client = {'handle': 'Hunter 1', 'guid': '1', 'user_id': 1, 'color': '0a0b0c', 'avatar': '',\n"
        "          'y': 2, 'x': 1, 'z': 3, 'hunterscore': 100}\n"
        "reserve = {'define': 'RESERVE', 'border': [[0, 0], [5, 5]], 'species': [1, 2], 'name': 'Frost Ridge', 'id': 3}\n"
        "row = {'password': True, 'handle': 'Hunter 1', 'name': 'D\\u00e4mmerung \\u2744', 'singleplayer': False,\n"
        "       'hs_min': 201, 'description': None, 'clients': [client], 'start_ts': start_ts, 'hs_max': None,\n"
        "       'continent_code': 'EU', 'public': True, 'host': 1, 'clients_len': 1, 'country_code': 'GB',\n"
        "       'max_players': 3, 'freeplayers': False, 'id': nid, 'reserve': reserve}\n"
        "sys.stdout.buffer.write(json.dumps(row, separators=(',', ':'), ensure_ascii=False).encode() + b'\\n')\n",
        "", std::to_string(row.as_object().at("start_ts").as_int64()) + "," + std::to_string(nid));
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(json::to_answer_json(row), expected[0]);

    // A second lobby at hs_min 200 (account 5 hosts it).
    const auto other = p->start(start_body(5, "", "200"), SOURCE);
    register_host(*p, other, 5);
    // Account n has hunterscore 100 n: account 2 is one below 201 and at 200.
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(2, nid, "pw"), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_NO_THROW(p->join(join_body(2, other.binding()->network_id), SOURCE));

    const std::function<void()> refused[] = {
        [&] { p->join(join_body(3, nid, "PW"), SOURCE); },          // wrong password
        [&] { p->join(join_body(3, nid), SOURCE); },                // no password
        [&] { p->join(join_body(1, nid, "pw"), SOURCE); },          // the host itself
        [&] { p->join(join_body(3, MAX_NETWORK_ID, "pw"), SOURCE); },  // no such lobby
    };
    for (const auto& call : refused) {
        expect_error<MultiplayerContractUnavailable>(call, "join cannot be represented");
    }
    const auto first_try = p->join(join_body(3, nid, "pw"), SOURCE);
    // The same account again: its launch that never connected gives way;
    // once its game is connected, the account's next join is refused.
    const auto again = p->join(join_body(3, nid, "pw"), SOURCE);
    EXPECT_FALSE(p->owns_session(first_try.session()));
    p->connect_network(again.session(), SOURCE);
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(3, nid, "pw"), SOURCE); },
                                                 "join cannot be represented");
    // A full lobby (the host, a connected and a pending joiner).
    EXPECT_NO_THROW(p->join(join_body(4, nid, "pw"), SOURCE));
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(6, nid, "pw"), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_EQ(count(*p, "session_count"), 5);
}

TEST_F(MultiplayerControlPlane, TheAdapterIsCalledWithThePlaneLockReleased) {
    auto p = plane();
    // Each revalidation waits for another thread's listing: it would never
    // finish if the plane lock were held across the call.
    std::atomic<int> listings{0};
    adapter->on_revalidate = [&](const AuthorizationHandle&) {
        std::thread other([&] {
            p->network_list("");
            ++listings;
        });
        other.join();
        return true;
    };
    const auto host = p->start(start_body(1), SOURCE);
    register_host(*p, host);
    p->join(join_body(2, host.binding()->network_id), SOURCE);
    EXPECT_GE(listings.load(), 6);
}

TEST_F(MultiplayerControlPlane, AHostRejectedMidJoinClosesItsLobby) {
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);
    register_host(*p, host);
    const auto& host_authorization = host.binding()->authorization;
    adapter->on_revalidate = [&](const AuthorizationHandle& a) { return a != host_authorization; };
    expect_error<MultiplayerAuthenticationError>([&] { p->join(join_body(2, host.binding()->network_id), SOURCE); },
                                                 "multiplayer account authority is invalid");
    EXPECT_EQ(count(*p, "lobby_count"), 0);
    EXPECT_EQ(count(*p, "session_count"), 0);
}

TEST_F(MultiplayerControlPlane, ARevocationBetweenUnlockedStepsIsAnAuthorityChange) {
    auto p = plane();
    // The second revalidation of a start runs after the session is stored;
    // a logout landing then removes it before the final check.
    adapter->on_revalidate = [&](const AuthorizationHandle& a) {
        if (adapter->revalidations == 2) p->cancel_authority(a->account_id(), a->account_session_fingerprint());
        return true;
    };
    expect_error<MultiplayerAuthenticationError>([&] { p->start(start_body(1), SOURCE); },
                                                 "multiplayer launch authority changed");
    EXPECT_EQ(count(*p, "session_count"), 0);
    EXPECT_EQ(count(*p, "lobby_count"), 0);

    // Rejected at the second revalidation: the new session is cancelled.
    adapter->revalidations = 0;
    adapter->on_revalidate = [&](const AuthorizationHandle&) { return adapter->revalidations < 2; };
    expect_error<MultiplayerAuthenticationError>([&] { p->start(start_body(1), SOURCE); },
                                                 "multiplayer account authority is invalid");
    EXPECT_EQ(count(*p, "session_count"), 0);
}

TEST_F(MultiplayerControlPlane, APendingHostEndsWithItsLobbyAfterTheLaunchTtl) {
    auto p = plane();
    const auto launch = p->start(start_body(1), SOURCE);
    clock.advance(std::chrono::seconds(120) - std::chrono::milliseconds(1));
    EXPECT_TRUE(p->owns_session(launch.session()));
    clock.advance(std::chrono::milliseconds(2));
    EXPECT_FALSE(p->owns_session(launch.session()));
    EXPECT_EQ(count(*p, "lobby_count"), 0);
    EXPECT_FALSE(p->map_lobby_matches(network_of(launch), RESERVE));
}

// One account hosts at most its share of lobbies, pending and live: one past
// the share replaces its own oldest host that has not connected, or is
// refused while every one of its lobbies is connected. Another account
// starts as if alone; the plane's lobby capacity stays the backstop.
TEST_F(MultiplayerControlPlane, AnAccountHostsItsShareOfLobbies) {
    auto p = plane(4, 16);
    const auto first = p->start(start_body(1), SOURCE);
    const auto second = p->start(start_body(1), SOURCE);
    p->connect_network(second.session(), SOURCE);
    const auto third = p->start(start_body(1), SOURCE);
    EXPECT_FALSE(p->owns_session(first.session()));
    EXPECT_FALSE(p->map_lobby_matches(network_of(first), RESERVE));
    EXPECT_TRUE(p->owns_session(second.session()));
    EXPECT_EQ(count(*p, "lobby_count"), 2);
    const auto fourth = p->start(start_body(1), SOURCE);
    EXPECT_FALSE(p->owns_session(third.session()));
    p->connect_network(fourth.session(), SOURCE);
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(1), SOURCE); },
                                                 "account lobby share is reached");
    EXPECT_TRUE(p->owns_session(second.session()) && p->owns_session(fourth.session()));
    EXPECT_EQ(count(*p, "lobby_count"), 2);
    EXPECT_EQ(count(*p, "session_count"), 2);

    // Others start as if alone. At the plane's capacity a start replaces
    // a host that never connected of another account loading two; with
    // every lobby live, or loading as its account's one game loading, it
    // is refused, naming the capacity.
    p = plane(5, 16);
    const auto own = p->start(start_body(1), SOURCE);
    const auto own_too = p->start(start_body(1), SOURCE);
    for (const auto* live : {&own, &own_too}) p->connect_network(live->session(), SOURCE);
    const auto honest = p->start(start_body(2), SOURCE);
    register_host(*p, honest);
    const auto pending = p->start(start_body(3), SOURCE);
    const auto pending_too = p->start(start_body(3), SOURCE);
    const auto newcomer = p->start(start_body(4), SOURCE);
    EXPECT_FALSE(p->owns_session(pending.session()));
    p->connect_network(newcomer.session(), SOURCE);
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(5), SOURCE); },
                                                 "lobby capacity is reached");
    EXPECT_TRUE(p->owns_session(own.session()) && p->owns_session(own_too.session()) &&
                p->owns_session(honest.session()) && p->owns_session(newcomer.session()) &&
                p->owns_session(pending_too.session()));
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
}

// At the plane's lobby capacity a start replaces a quiet host of any
// account: the oldest registered host silent past the presence lease; a
// host that never connected only of an account with another one loading
// (below). A host heard within the lease, connected and within its
// heartbeat grace, or loading as its account's one game loading, is never
// replaced.
TEST_F(MultiplayerControlPlane, AtTheLobbyCapacityAStartReplacesAQuietHostOfAnyAccount) {
    auto p = plane(4, 16);
    const auto first_silent = p->start(start_body(1), SOURCE);
    const auto second_silent = p->start(start_body(2), SOURCE);
    const auto running = p->start(start_body(3), SOURCE);
    register_host(*p, first_silent, 1);
    register_host(*p, second_silent, 2);
    register_host(*p, running, 3);
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(p->observe_heartbeat(running.session(), R"({"events":[]})", SOURCE));  // heard, no presence
    const auto loading = p->start(start_body(4), SOURCE);
    clock.advance(std::chrono::seconds(15));
    // Silent for exactly one lease the two still count, and the one host
    // loading of account 4 is kept.
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(5), SOURCE); },
                                                 "lobby capacity is reached");
    EXPECT_EQ(p->network_list("").as_array().size(), 3u);
    // One past the lease the silent hosts go, the oldest first.
    clock.advance(std::chrono::milliseconds(1));
    const auto fifth = p->start(start_body(5), SOURCE);
    EXPECT_FALSE(p->owns_session(first_silent.session()));
    EXPECT_TRUE(p->owns_session(second_silent.session()));
    p->connect_network(fifth.session(), SOURCE);
    const auto sixth = p->start(start_body(6), SOURCE);
    EXPECT_FALSE(p->owns_session(second_silent.session()));
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(7), SOURCE); },
                                                 "lobby capacity is reached");
    // The running game, the connected host and the two loading were never touched.
    for (const auto* kept : {&running, &fifth, &loading, &sixth}) EXPECT_TRUE(p->owns_session(kept->session()));
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
    EXPECT_EQ(count(*p, "lobby_count"), 4);
}

// At the lobby capacity a host still loading gives way from the account
// holding the most hosts still loading, its oldest first, and never a
// hunter's one host loading: accounts restarting their hosts take each
// other's, and with every account loading one host the newest ask is
// refused, though hers is the oldest start. Her game then connects and is
// listed.
TEST_F(MultiplayerControlPlane, AtTheLobbyCapacityTheAccountLoadingTheMostGivesWayFirst) {
    auto p = plane(4, 16);
    const auto hunter = p->start(start_body(1), SOURCE);
    std::vector<MultiplayerLaunch> churned;
    for (int n : {2, 2, 3}) churned.push_back(p->start(start_body(n), SOURCE));
    // Accounts 2 and 3 restart at the bound in turn: each start takes the
    // oldest host of the other, which then holds two, never hers.
    for (int restart = 0; restart < 6; ++restart) churned.push_back(p->start(start_body(3 - restart % 2), SOURCE));
    EXPECT_FALSE(p->owns_session(churned[0].session()));
    EXPECT_TRUE(p->owns_session(hunter.session()));
    register_host(*p, hunter);
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
    EXPECT_EQ(count(*p, "lobby_count"), 4);

    p = plane(4, 16);
    const auto loading = p->start(start_body(1), SOURCE);
    std::vector<MultiplayerLaunch> singles;
    for (int n : {2, 3, 4}) singles.push_back(p->start(start_body(n), SOURCE));
    for (int n : {5, 6}) {
        expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(n), SOURCE); },
                                                     "lobby capacity is reached");
    }
    EXPECT_TRUE(p->owns_session(loading.session()));
    register_host(*p, loading);
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
}

// A hunter's own game that has not connected gives way to her own next ask
// at a full bound below her shares (her game crashed while loading and she
// launched it again), though it is her account's only game loading; another
// account's ask still leaves it alone.
TEST_F(MultiplayerControlPlane, AHuntersOwnLoadingGameGivesWayToHerRestartAtAFullBound) {
    struct Case {
        const char* bound;
        std::int64_t max_lobbies, max_sessions;
        bool friend_joined;
    };
    for (const Case& c : {Case{"lobby capacity is reached", 3, 16, false},
                          Case{"session capacity is reached", 4, 4, true}}) {
        SCOPED_TRACE(c.bound);
        auto p = plane(c.max_lobbies, c.max_sessions);
        const auto live = p->start(start_body(2), SOURCE);
        register_host(*p, live, 2);
        register_host(*p, p->start(start_body(3), SOURCE), 3);
        if (c.friend_joined) joined(*p, 5, network_of(live));
        const auto crashed = p->start(start_body(1), SOURCE);
        expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(4), SOURCE); }, c.bound);
        const auto again = p->start(start_body(1), SOURCE);
        EXPECT_FALSE(p->owns_session(crashed.session()));
        register_host(*p, again, 1);
        EXPECT_EQ(p->network_list("").as_array().size(), 3u);
    }
}

// A lobby whose host is silent past the presence lease is a game nobody
// hosts: it is not listed and a join into it is refused; heard again, it is
// listed and joinable again; unheard, it ends at the launch's active expiry.
TEST_F(MultiplayerControlPlane, ALobbyWhoseHostIsSilentIsNeitherListedNorJoinable) {
    adapter->lifetime = 2 * ACTIVE_LAUNCH_TTL_SECONDS;
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);
    register_host(*p, host);
    const auto nid = network_of(host);
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(p->network_list("").as_array().size(), 0u);
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(2, nid), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_EQ(count(*p, "session_count"), 1);
    hear(*p, host);
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
    EXPECT_NO_THROW(joined(*p, 2, nid));
    clock.advance(std::chrono::seconds(static_cast<std::int64_t>(ACTIVE_LAUNCH_TTL_SECONDS) - 1));
    EXPECT_TRUE(p->owns_session(host.session()));
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(p->owns_session(host.session()));
    EXPECT_EQ(count(*p, "session_count"), 0);
}

// A hunter whose machine crashed in a friend's lobby (her game silent, not
// cancelled) rejoins it once her game is past the lease: her own silent
// session there gives way to her join, as does one of hers that never
// connected; her own live session there still refuses it.
TEST_F(MultiplayerControlPlane, AHuntersOwnSilentSessionGivesWayToHerRejoin) {
    adapter->lifetime = 2 * ACTIVE_LAUNCH_TTL_SECONDS;
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);
    register_host(*p, host);
    const auto nid = network_of(host);
    const auto crashed = joined(*p, 2, nid);
    const auto own_lobby = p->start(start_body(2), SOURCE);
    register_host(*p, own_lobby, 2);
    clock.advance(std::chrono::seconds(45));
    hear(*p, host);
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(2, nid), SOURCE); },
                                                 "join cannot be represented");
    clock.advance(std::chrono::milliseconds(1));
    const auto again = p->join(join_body(2, nid), SOURCE);
    EXPECT_FALSE(p->owns_session(crashed.session()));
    const auto relaunched = p->join(join_body(2, nid), SOURCE);
    EXPECT_FALSE(p->owns_session(again.session()));
    p->connect_network(relaunched.session(), SOURCE);
    EXPECT_TRUE(p->observe_heartbeat(relaunched.session(), joiner_presence(++guids), SOURCE));
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(2, nid), SOURCE); },
                                                 "join cannot be represented");
    const auto row = p->network_list("").as_array().at(0);
    EXPECT_EQ(row.as_object().at("clients_len").as_int64(), 2);
    EXPECT_TRUE(p->owns_session(host.session()) && p->owns_session(own_lobby.session()));
}

// A lobby's seats are held by live games: a joiner silent past the lease is
// not listed among the clients and its seat gives way to a join the full
// lobby would refuse, the oldest first; a joiner heard within the lease, or
// still loading, keeps its seat.
TEST_F(MultiplayerControlPlane, ASilentJoinersSeatGivesWayAndIsNotListed) {
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);  // max_players 4
    register_host(*p, host);
    const auto nid = network_of(host);
    const std::vector<MultiplayerLaunch> seated = {joined(*p, 2, nid), joined(*p, 3, nid), joined(*p, 4, nid)};
    const auto clients = [&] { return p->network_list("").as_array().at(0).as_object().at("clients_len").as_int64(); };
    EXPECT_EQ(clients(), 4);
    clock.advance(std::chrono::seconds(30));
    for (const auto* live : {&host, &seated[2]}) hear(*p, *live);
    clock.advance(std::chrono::seconds(15));
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(5, nid), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_EQ(clients(), 4);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(clients(), 2);
    const auto fifth = p->join(join_body(5, nid), SOURCE);
    EXPECT_FALSE(p->owns_session(seated[0].session()));
    const auto sixth = p->join(join_body(6, nid), SOURCE);
    EXPECT_FALSE(p->owns_session(seated[1].session()));
    // Full of live and loading games: refused.
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(7, nid), SOURCE); },
                                                 "join cannot be represented");
    for (const auto* kept : {&host, &seated[2], &fifth, &sixth}) EXPECT_TRUE(p->owns_session(kept->session()));
    // A joiner that gave a seat way is listed once its game is present.
    EXPECT_EQ(clients(), 2);
    p->connect_network(fifth.session(), SOURCE);
    EXPECT_TRUE(p->observe_heartbeat(fifth.session(), joiner_presence(++guids), SOURCE));
    EXPECT_EQ(clients(), 3);
}

// A game silent past the lease whose connect is under way (its game is back)
// is heard: its seat is not what a join takes, and its connect completes.
TEST_F(MultiplayerControlPlane, AGameReconnectingKeepsItsSeat) {
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);  // max_players 4
    register_host(*p, host);
    const auto nid = network_of(host);
    const std::vector<MultiplayerLaunch> seated = {joined(*p, 2, nid), joined(*p, 3, nid), joined(*p, 4, nid)};
    clock.advance(std::chrono::seconds(30));
    for (const auto* live : {&host, &seated[1], &seated[2]}) hear(*p, *live);
    clock.advance(std::chrono::seconds(16));
    const auto lease = p->begin_connect(seated[0].session(), SOURCE);
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(5, nid), SOURCE); },
                                                 "join cannot be represented");
    EXPECT_TRUE(p->commit_connect(lease));
    EXPECT_EQ(p->network_list("").as_array().at(0).as_object().at("clients_len").as_int64(), 4);
}

// At the session capacity a start or a join replaces a silent session of any
// account, of the account holding the most silent sessions first, then a
// session still loading the same way; a session heard within the lease is
// never replaced.
TEST_F(MultiplayerControlPlane, AtTheSessionCapacityTheAccountSilentTheMostGivesWayFirst) {
    auto p = plane(4, 6);
    const auto first = p->start(start_body(1), SOURCE);
    const auto second = p->start(start_body(2), SOURCE);
    register_host(*p, first, 1);
    register_host(*p, second, 2);
    const auto a = joined(*p, 3, network_of(first));
    const auto b = joined(*p, 3, network_of(second));
    const auto c = joined(*p, 4, network_of(first));
    const auto d = joined(*p, 5, network_of(second));
    clock.advance(std::chrono::seconds(30));
    for (const auto* live : {&first, &second, &d}) hear(*p, *live);
    clock.advance(std::chrono::seconds(15));
    // Silent for exactly one lease, every session still counts.
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(6, network_of(first)), SOURCE); },
                                                 "session capacity is reached");
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(6), SOURCE); },
                                                 "session capacity is reached");
    clock.advance(std::chrono::milliseconds(1));
    // Account 3 holds two silent sessions, account 4 one: account 3's
    // oldest goes first, though account 4's is as silent.
    const auto newcomer = joined(*p, 6, network_of(first));
    EXPECT_FALSE(p->owns_session(a.session()));
    EXPECT_TRUE(p->owns_session(b.session()) && p->owns_session(c.session()));
    const auto host = p->start(start_body(7), SOURCE);
    EXPECT_FALSE(p->owns_session(b.session()));
    EXPECT_TRUE(p->owns_session(c.session()));
    const auto eighth = p->start(start_body(8), SOURCE);
    EXPECT_FALSE(p->owns_session(c.session()));
    // No game is silent any more, and each game loading is its account's
    // one: the next ask is refused.
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(9, network_of(first)), SOURCE); },
                                                 "session capacity is reached");
    for (const auto* kept : {&first, &second, &d, &newcomer, &host, &eighth}) {
        EXPECT_TRUE(p->owns_session(kept->session()));
    }
    EXPECT_EQ(count(*p, "session_count"), 6);
}

// One account holds at most its share of sessions, hosting and joined: its
// newest ask over the share is refused while every one of its games is
// live, never a running game; once one of them is silent past the lease,
// the ask replaces it.
TEST_F(MultiplayerControlPlane, AnAccountHoldsItsShareOfSessions) {
    sessions_per_account = 3;
    auto p = plane(8, 16);
    std::vector<MultiplayerLaunch> lobbies;
    for (int n = 2; n <= 4; ++n) {
        lobbies.push_back(p->start(start_body(n), SOURCE));
        register_host(*p, lobbies.back(), n);
    }
    const auto own = p->start(start_body(1), SOURCE);
    register_host(*p, own, 1);
    const auto x = joined(*p, 1, network_of(lobbies[0]));
    const auto y = joined(*p, 1, network_of(lobbies[1]));
    expect_error<MultiplayerContractUnavailable>([&] { p->join(join_body(1, network_of(lobbies[2])), SOURCE); },
                                                 "account session share is reached");
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(1), SOURCE); },
                                                 "account session share is reached");
    // Another account asks as if alone.
    EXPECT_NO_THROW(joined(*p, 5, network_of(lobbies[2])));
    clock.advance(std::chrono::seconds(46));
    for (const auto& live : lobbies) hear(*p, live);
    for (const auto* live : {&own, &y}) hear(*p, *live);
    const auto again = joined(*p, 1, network_of(lobbies[2]));
    EXPECT_FALSE(p->owns_session(x.session()));
    EXPECT_TRUE(p->owns_session(own.session()) && p->owns_session(y.session()) && p->owns_session(again.session()));
}

// Of the holders that may give way, the owner offering the most goes first,
// its oldest; between owners offering as many, the oldest of all; an owner
// offering fewer than asked for is passed over.
TEST(MultiplayerGiveWay, TheOwnerHoldingTheMostGivesItsOldestFirst) {
    struct Case {
        std::vector<std::tuple<std::string, std::uint64_t, int>> offered;
        std::size_t at_least;
        int first;
    };
    const Case cases[] = {
        {{}, 1, 0},
        {{{"a", 5, 1}}, 1, 1},
        {{{"hunter", 1, 1}, {"client", 7, 2}, {"client", 3, 3}}, 1, 3},
        {{{"hunter", 1, 1}, {"client", 3, 2}}, 1, 1},
        {{{"b", 9, 1}, {"a", 4, 2}, {"b", 2, 3}, {"a", 6, 4}}, 1, 3},
        {{{"hunter", 1, 1}, {"client", 3, 2}}, 2, 0},
        {{{"hunter", 1, 1}, {"client", 7, 2}, {"client", 3, 3}}, 2, 3},
    };
    for (const auto& c : cases) {
        GiveWay<int> order;
        for (const auto& [owner, age, holder] : c.offered) order.offer(owner, age, holder);
        EXPECT_EQ(order.first(c.at_least), c.first);
    }
}

// A session tells its authority how long it stands on it (what keeps its
// alias in use): pending until its launch expiry, connected until its
// heartbeat grace, registered until one presence lease after it was last
// heard, never past the authority's own deadline.
TEST_F(MultiplayerControlPlane, ASessionHoldsItsAuthorityWhileItCouldBeLive) {
    auto p = plane();
    const auto mono = [&] { return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count(); };
    const auto launch = p->start(start_body(1), SOURCE);
    const auto& lease = dynamic_cast<const Lease&>(*launch.binding()->authorization->authority_lease());
    EXPECT_EQ(lease.held_until, mono() + PENDING_LAUNCH_TTL_SECONDS);
    clock.advance(std::chrono::seconds(10));
    p->connect_network(launch.session(), SOURCE);
    EXPECT_EQ(lease.held_until, mono() + INITIAL_HEARTBEAT_GRACE_SECONDS);
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(p->observe_heartbeat(launch.session(), host_presence(launch.binding()->authorization->principal(), 1),
                                     SOURCE));
    EXPECT_EQ(lease.held_until, mono() + PRESENCE_LEASE_TTL_SECONDS);
    clock.advance(std::chrono::seconds(40));
    p->observe_heartbeat(launch.session(), R"({"events":[]})", SOURCE);
    EXPECT_EQ(lease.held_until, mono() + PRESENCE_LEASE_TTL_SECONDS);

    // An authority ending sooner caps it.
    adapter->lifetime = 30;
    const auto brief = p->start(start_body(2), SOURCE);
    const auto& brief_lease = dynamic_cast<const Lease&>(*brief.binding()->authorization->authority_lease());
    EXPECT_NEAR(brief_lease.held_until, mono() + 30, 1e-3);
}

// A registered host whose game stopped (no heartbeat for longer than the
// presence lease) no longer holds its account's share: the account's next
// start replaces it (the quiet one first, before a pending host), while a
// host whose game still heartbeats keeps its lobby listed.
TEST_F(MultiplayerControlPlane, AHostGoneQuietPastThePresenceLeaseGivesWayToItsAccount) {
    auto p = plane(4, 16);
    const auto stopped = p->start(start_body(1), SOURCE);
    const auto running = p->start(start_body(1), SOURCE);
    register_host(*p, stopped, 1);
    register_host(*p, running, 2);
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(p->observe_heartbeat(running.session(), R"({"events":[]})", SOURCE));  // heard, no presence
    clock.advance(std::chrono::seconds(15));
    // The stopped game was heard exactly one lease ago: it still counts.
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(1), SOURCE); },
                                                 "account lobby share is reached");
    EXPECT_EQ(p->network_list("").as_array().size(), 2u);
    clock.advance(std::chrono::milliseconds(1));
    const auto again = p->start(start_body(1), SOURCE);
    EXPECT_FALSE(p->owns_session(stopped.session()));
    EXPECT_TRUE(p->owns_session(running.session()));
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
    // The new lobby is pending and the running one heard 15 s ago: the next
    // start replaces the pending one, never the running game.
    const auto newest = p->start(start_body(1), SOURCE);
    EXPECT_FALSE(p->owns_session(again.session()));
    EXPECT_TRUE(p->owns_session(running.session()) && p->owns_session(newest.session()));
    // Once the running game, too, goes quiet past the lease, it is the one
    // that gives way, ahead of the pending host.
    clock.advance(std::chrono::seconds(40));
    p->observe_heartbeat(newest.session(), R"({"events":[]})", SOURCE);  // pending: keeps nothing alive
    const auto last = p->start(start_body(1), SOURCE);
    EXPECT_FALSE(p->owns_session(running.session()));
    EXPECT_TRUE(p->owns_session(newest.session()) && p->owns_session(last.session()));
    EXPECT_EQ(p->network_list("").as_array().size(), 0u);
}

// The host a start replaces stays until the start can no longer fail: a
// start refused after its room was found (no credentials to mint) leaves the
// account's pending host and its lobby as they were.
TEST_F(MultiplayerControlPlane, AFailedStartReplacesNothing) {
    bool minting = true;
    auto p = plane(4, 16, MIN_NETWORK_ID, [&](std::size_t n) {
        if (!minting) throw std::runtime_error("no randomness");
        return crypto::token_hex(n);
    });
    const auto pending = p->start(start_body(1), SOURCE);
    const auto live = p->start(start_body(1), SOURCE);
    register_host(*p, live);
    minting = false;
    expect_error<MultiplayerContractUnavailable>([&] { p->start(start_body(1), SOURCE); },
                                                 "credential generation is unavailable");
    EXPECT_TRUE(p->owns_session(pending.session()));
    EXPECT_TRUE(p->map_lobby_matches(network_of(pending), RESERVE));
    EXPECT_EQ(count(*p, "lobby_count"), 2);
    minting = true;
    EXPECT_NO_THROW(p->start(start_body(1), SOURCE));
    EXPECT_FALSE(p->owns_session(pending.session()));
}

// A connected host that never registers presence lapses at its heartbeat
// grace, heartbeats without presence or not; a registered one stays.
TEST_F(MultiplayerControlPlane, AConnectedHostWithoutPresenceLapsesAtItsGrace) {
    auto p = plane();
    const auto silent = p->start(start_body(1), SOURCE);
    const auto registered = p->start(start_body(2), SOURCE);
    p->connect_network(silent.session(), SOURCE);
    register_host(*p, registered);
    clock.advance(std::chrono::seconds(60));
    EXPECT_FALSE(p->observe_heartbeat(silent.session(), R"({"events":[]})", SOURCE));
    clock.advance(std::chrono::seconds(60) - std::chrono::milliseconds(1));
    EXPECT_TRUE(p->owns_session(silent.session()));
    clock.advance(std::chrono::milliseconds(2));
    EXPECT_FALSE(p->owns_session(silent.session()));
    EXPECT_FALSE(p->map_lobby_matches(network_of(silent), RESERVE));
    EXPECT_TRUE(p->owns_session(registered.session()));
    EXPECT_EQ(count(*p, "lobby_count"), 1);
    p->observe_heartbeat(registered.session(), R"({"events":[]})", SOURCE);  // heard: listed
    EXPECT_EQ(p->network_list("").as_array().size(), 1u);
}

TEST_F(MultiplayerControlPlane, TheAuthorityDeadlineCapsTheSession) {
    // An authority ten seconds from its end keeps the session ten seconds.
    const auto short_lived = authorization_for(
        5, std::chrono::duration<double>(clock.now().time_since_epoch()).count() + 10);
    struct OneShot final : MultiplayerAccountSessionAdapter {
        AuthorizationHandle a;
        std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_start(std::string_view, std::string_view,
                                                                           const StartMultiplayerForm&) override {
            return std::make_shared<const AuthorizedMultiplayerLaunch>(a, selection());
        }
        std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_join(std::string_view, std::string_view,
                                                                          const JoinMultiplayerForm&,
                                                                          const AuthorizationHandle&,
                                                                          const StartMultiplayerForm&,
                                                                          const LobbyVersion&) override {
            return nullptr;
        }
        bool revalidate(const AuthorizationHandle&) override { return true; }
    };
    auto one_shot = std::make_shared<OneShot>();
    one_shot->a = short_lived;
    MultiplayerHttpPlaneOptions options;
    options.reserves = {reserve_entry(RESERVE)};
    options.account_session_adapter = one_shot;
    options.attest_endpoint = [](const MultiplayerPrincipal&, const EndpointClaim&) { return std::nullopt; };
    options.clock = &clock;
    MultiplayerHttpControlPlane capped(std::move(options));
    const auto launch = capped.start(start_body(5), SOURCE);
    clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    EXPECT_TRUE(capped.owns_session(launch.session()));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(capped.owns_session(launch.session()));
    // Already past its end: refused as expired, nothing stored.
    EXPECT_THROW(capped.start(start_body(5), SOURCE), MultiplayerAuthenticationError);
    EXPECT_EQ(count(capped, "session_count"), 0);
}

TEST_F(MultiplayerControlPlane, CancellationsMatchTheAccountSessionExactly) {
    auto p = plane();
    const auto host = p->start(start_body(1), SOURCE);
    const auto other = p->start(start_body(2), SOURCE);
    const auto& a = *host.binding()->authorization;
    const auto nid = network_of(host);
    EXPECT_FALSE(p->cancel_account_launch(host.session(), a.account_id(), crypto::sha256("another session")));
    EXPECT_FALSE(p->cancel_account_launch(host.session(), "short", a.account_session_fingerprint()));
    EXPECT_TRUE(p->owns_session(host.session()));

    EXPECT_TRUE(p->revalidate_account_session(host.session(), a.account_id(), a.account_session_fingerprint(), nid, true));
    EXPECT_FALSE(p->revalidate_account_session(host.session(), a.account_id(), a.account_session_fingerprint(), nid, false));
    EXPECT_FALSE(p->revalidate_account_session(host.session(), a.account_id(), a.account_session_fingerprint(), nid + 1, true));
    // A pending session is never connected: false without asking the adapter.
    const int before = adapter->revalidations;
    EXPECT_FALSE(p->revalidate_account_session(host.session(), a.account_id(), a.account_session_fingerprint(), nid,
                                               true, true));
    EXPECT_EQ(adapter->revalidations, before);
    // Rejected by the adapter: the session is cancelled.
    adapter->on_revalidate = [](const AuthorizationHandle&) { return false; };
    EXPECT_FALSE(p->revalidate_account_session(host.session(), a.account_id(), a.account_session_fingerprint(), nid, true));
    EXPECT_FALSE(p->owns_session(host.session()));
    adapter->on_revalidate = nullptr;
    // An outage is an error, never a quiet false.
    adapter->on_revalidate = [](const AuthorizationHandle&) -> bool { throw std::runtime_error("down"); };
    const auto& b = *other.binding()->authorization;
    expect_error<MultiplayerContractUnavailable>(
        [&] { p->revalidate_account_session(other.session(), b.account_id(), b.account_session_fingerprint(),
                                            network_of(other), true); },
        "multiplayer account authority is unavailable");
    adapter->on_revalidate = nullptr;

    EXPECT_EQ(p->cancel_authority(b.account_id(), "x"), 0);
    EXPECT_EQ(p->cancel_authority(b.account_id(), b.account_session_fingerprint()), 1);
    EXPECT_EQ(count(*p, "session_count"), 0);
    p->cancel_launch("not a session");
    EXPECT_EQ(count(*p, "lobby_count"), 0);
}

TEST_F(MultiplayerControlPlane, ConstructionRows) {
    const auto attest = [](const MultiplayerPrincipal&, const EndpointClaim&) -> std::optional<PeerEndpoint> {
        return std::nullopt;
    };
    struct Row {
        std::function<void(MultiplayerHttpPlaneOptions&)> edit;
        const char* message;
    };
    const Row rows[] = {
        {[](auto& o) { o.account_session_adapter = nullptr; }, "token authenticator is required"},
        {[](auto& o) {
             o.account_session_adapter = nullptr;
             o.authenticate_token = [](std::string_view, std::string_view) { return std::nullopt; };
         },
         "start authorizer is required"},
        {[](auto& o) { o.authorize_start = [](const auto&, const auto&) { return true; }; },
         "multiplayer account authority is ambiguous"},
        {[](auto& o) { o.attest_endpoint = nullptr; }, "endpoint attestor is required"},
        {[](auto& o) { o.max_lobbies = 0; }, "lobby limit is invalid"},
        {[](auto& o) { o.max_lobbies = 257; }, "lobby limit is invalid"},
        {[](auto& o) { o.max_sessions = 513; }, "session limit is invalid"},
        {[](auto& o) { o.max_sessions = 7; }, "session limit is smaller than lobby limit"},
        {[](auto& o) { o.first_network_id = MIN_NETWORK_ID - 1; }, "first network ID is invalid"},
        {[](auto& o) { o.first_network_id = MAX_NETWORK_ID + 1; }, "first network ID is invalid"},
        {[](auto& o) { o.reserves.clear(); }, "reserve catalogue is unavailable"},
        {[](auto& o) { o.reserves.assign(1025, reserve_entry(1)); }, "reserve catalogue is unavailable"},
        {[](auto& o) { o.reserves.push_back(reserve_entry(RESERVE)); }, "reserve catalogue has duplicate IDs"},
    };
    for (const auto& row : rows) {
        MultiplayerHttpPlaneOptions options;
        options.reserves = {reserve_entry(RESERVE)};
        options.account_session_adapter = adapter;
        options.attest_endpoint = attest;
        options.clock = &clock;
        row.edit(options);
        expect_error<MultiplayerHttpError>([&] { MultiplayerHttpControlPlane plane(std::move(options)); }, row.message);
    }
}

TEST_F(MultiplayerControlPlane, SessionFingerprintMatchesPython) {
    const std::string id = std::string(20, 'a') + std::string(20, '0');
    const auto lines = brackmoor::testing::run_python(
        "import hashlib, sys\n"
        "print(hashlib.sha256(b'brackmoor-veltane-multiplayer-session-v1\\x00' + sys.argv[2].encode()).hexdigest().upper())\n"
        "print(len('brackmoor-veltane-lobby-password-v1'))\n",
        "", id);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(multiplayer_session_fingerprint(id), lines[0]);
    EXPECT_EQ(lines[1], "35");
    EXPECT_EQ(LOBBY_PASSWORD_TAG.size(), 36u);
    EXPECT_EQ(LOBBY_PASSWORD_TAG.back(), '\0');
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
