// An honest hunter beside the per-account shares, on the real brackmoor-compat
// with the demo multiplayer runtime and the NAT facilitator stand-in: the
// shares refuse an account's newest ask, never its running game nor the
// few requests a hunter's own windows and launcher send at once.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "support/multiplayer_demo.hpp"
#include "support/multiplayer_road.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using namespace brackmoor::testing::multiplayer_road;

// The real service over the demo multiplayer runtime, beside the NAT
// facilitator stand-in; port 0 when either did not start.
struct ServiceWithStandin {
    explicit ServiceWithStandin(const std::vector<std::string>& extra = {}) : standin(demo.start_standin()) {
        if (!standin) return;
        std::vector<std::string> arguments = demo.demo_arguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        service = std::make_unique<RunningService>(arguments);
    }
    std::uint16_t port() const { return service ? service->port : 0; }
    std::string error_output() const { return service ? service->process.error_output() : "no stand-in"; }

    MultiplayerDemo demo;
    std::unique_ptr<ChildProcess> standin;
    std::unique_ptr<RunningService> service;
};

// What lets a test register as many accounts as a client of many networks
// would within the service's limits over days (operator options).
const std::vector<std::string> MANY_ACCOUNTS = {"--registration-attempts",         "1000",
                                                "--network-registration-attempts", "1000",
                                                "--network-registration-share",    "1000",
                                                "--address-registration-attempts", "1000",
                                                "--address-login-attempts",        "340"};

// A game's presence through the NAT facilitator stand-in: its datagram (the
// stand-in must have seen it before the presence is attested), then the
// presence heartbeat of a host or a joiner.
struct PresenceDesk {
    explicit PresenceDesk(const MultiplayerDemo& demo)
        : demo(demo),
          runtime(json::parse(read_all(demo.catalogues / "multiplayer-runtime.json"))),
          control(runtime.at("endpoint_attestor").at("endpoint_id").as_string(), "127.0.0.1", demo.control,
                  "127.0.0.1", demo.facilitator, "127.0.0.1", demo.facilitator,
                  runtime.at("capacities").at("max_sessions").as_int64(),
                  read_all(runtime.at("endpoint_attestor").at("authentication").at("secret_file").as_string())) {}

    std::uint16_t datagram(std::uint64_t guid) {
        const std::uint16_t udp = send_presence_datagram(demo.facilitator, guid);
        ++sent;
        // The datagram reaches the stand-in's socket on its own time.
        for (int i = 0; i < 3000 && control.counters().observed_peers < sent; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return control.counters().observed_peers >= sent ? udp : 0;
    }
    // Connects the launched session and registers its presence; the
    // presence heartbeat it sent, or null when any step was refused.
    json::Value present(std::uint16_t port, const Hunter& hunter, const std::string& session, bool host) {
        const WireResponse connected = connect(port, session);
        if (connected.status != 200) return json::Value(nullptr);
        const std::uint64_t guid = 7'000'000'000'000'000'100ULL + sent;
        const std::uint16_t udp = datagram(guid);
        if (udp == 0) return json::Value(nullptr);
        const std::string colour = palette_colour(runtime, hunter.account_id);
        json::Value presence = host ? host_presence(guid, udp, colour, json::parse(connected.body))
                                    : joiner_presence(guid, udp, colour);
        return heartbeat(port, session, presence).status == 200 ? presence : json::Value(nullptr);
    }

    const MultiplayerDemo& demo;
    const json::Value runtime;
    server::multiplayer::NatAdmissionEndpointAttestor control;
    std::uint64_t sent = 0;
};

// The service allowing many accounts, its presence desk and the hollow lodge;
// port 0 when the service did not start.
struct Playground {
    std::int64_t capacity(const char* name) const { return desk.runtime.at("capacities").at(name).as_int64(); }

    ServiceWithStandin running{MANY_ACCOUNTS};
    PresenceDesk desk{running.demo};
    Stock stock = hollow_lodge(desk.runtime);
    std::uint16_t port = running.port();
};

const json::Value QUIET = json::Object{{"events", json::Array{}}};

std::string session_of(const WireResponse& answer) {
    return answer.status == 200 ? json::parse(answer.body).at("session").as_string() : std::string();
}

bool listed(std::uint16_t port, std::int64_t network_id) {
    const WireResponse list = api(port, "/v1/Network/list");
    if (list.status != 200) return false;
    const json::Value rows = json::parse(list.body);
    for (const json::Value& row : rows.as_array()) {
        if (row.at("id").as_int64() == network_id) return true;
    }
    return false;
}

// A hosted game heartbeats while its account mints alias after alias, as
// the launcher does for every map, host and join it relays: the game's
// alias is never the one replaced, so its heartbeats, presence and a
// reconnect stay answered and its lobby stays listed.
TEST(MultiplayerShares, AHostedGameOutlivesItsAccountsMints) {
    const ServiceWithStandin running;
    const std::uint16_t port = running.port();
    ASSERT_NE(port, 0) << running.error_output();
    PresenceDesk desk(running.demo);
    const Stock stock = hollow_lodge(desk.runtime);
    ASSERT_NE(stock.reserve, 0);

    const Hunter hunter = sign_up(port, "isolde");
    ASSERT_FALSE(hunter.bearer.empty());
    const WireResponse started = api(port, "/v1/Launch/start_mp", start_form(alias(port, hunter), stock, ""));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string host = json::parse(started.body).at("session").as_string();
    const json::Value presence = desk.present(port, hunter, host, true);
    ASSERT_FALSE(presence.is_null());
    const WireResponse list = api(port, "/v1/Network/list");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(json::parse(list.body).as_array().size(), 1u) << list.body;
    const std::int64_t network_id = json::parse(list.body).as_array()[0].at("id").as_int64();

    // Twenty mints between two heartbeats: five times the account's share.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i) ASSERT_FALSE(alias(port, hunter).empty()) << round << ' ' << i;
        const WireResponse beat = heartbeat(port, host, QUIET);
        EXPECT_EQ(beat.status, 200) << round << ' ' << beat.body;
        EXPECT_TRUE(listed(port, network_id)) << round;
    }
    EXPECT_EQ(heartbeat(port, host, presence).status, 200);
    EXPECT_EQ(connect(port, host).status, 200);  // a reconnect of the running game
    EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
    EXPECT_TRUE(listed(port, network_id));
}

// With a share of one alias (the operator's option), the alias a pending
// game stands on is the account's whole share: its next mint is refused with
// the registry's own answer, while its game connects and heartbeats and
// another hunter mints as if alone.
TEST(MultiplayerShares, AnAccountWhoseEveryAliasCarriesAGameIsRefusedItsNextMint) {
    const ServiceWithStandin running({"--aliases-per-account", "1"});
    const std::uint16_t port = running.port();
    ASSERT_NE(port, 0) << running.error_output();
    const MultiplayerDemo& demo = running.demo;
    const Stock stock = hollow_lodge(json::parse(read_all(demo.catalogues / "multiplayer-runtime.json")));

    const Hunter hunter = sign_up(port, "odalric");
    const Hunter other = sign_up(port, "sabeth");
    ASSERT_FALSE(hunter.bearer.empty() || other.bearer.empty());
    const std::string spare = alias(port, hunter);
    ASSERT_FALSE(spare.empty());
    // Nothing stands on it yet: the next mint replaces it.
    const std::string token = alias(port, hunter);
    ASSERT_FALSE(token.empty());
    const WireResponse started = api(port, "/v1/Launch/start_mp", start_form(token, stock, ""));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string host = json::parse(started.body).at("session").as_string();

    const WireResponse refused = private_call(port, "/vessaline/v1/multiplayer/oauth", "{}", hunter.bearer);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("multiplayer_unavailable"), std::string::npos) << refused.body;
    EXPECT_FALSE(alias(port, other).empty());
    EXPECT_EQ(connect(port, host).status, 200);
    EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
}

std::string request(const std::string& method, const std::string& host, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One hunter's two game windows (a heartbeat and a Me/me read each) and her
// launcher's catalogue read, sent at the same instant round after round:
// five requests of one account at once, one past its share of threads, and
// every one is answered.
TEST(MultiplayerShares, AHuntersWindowsAndLauncherAtOnceAreAllAnswered) {
    const ServiceWithStandin running;
    const std::uint16_t port = running.port();
    ASSERT_NE(port, 0) << running.error_output();

    const Hunter hunter = sign_up(port, "maelis");
    ASSERT_FALSE(hunter.bearer.empty());
    std::vector<std::string> windows;
    for (int w = 0; w < 2; ++w) {
        const WireResponse launched = private_call(port, "/vessaline/v1/launch",
                                                   R"({"client_build":"preserved-build-1","language":"en_US",)"
                                                   R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                                   R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                                   hunter.bearer);
        ASSERT_EQ(launched.status, 200) << launched.body;
        windows.push_back(json::parse(launched.body).at("session").as_string());
        ASSERT_EQ(connect(port, windows.back()).status, 200);
    }
    std::vector<std::string> burst;
    for (const std::string& session : windows) {
        burst.push_back(request("POST", GAME, HEARTBEAT, {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}},
                                R"({"events":[]})"));
        burst.push_back(request("POST", API, "/v1/Me/me", {{"X-Qrn-Session", session}}, "{}"));
    }
    burst.push_back(request("GET", "127.0.0.1", "/vessaline/v1/catalog", {{"Authorization", "Bearer " + hunter.bearer}}, ""));

    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        // Every connection is open before any request leaves, and all leave together.
        std::vector<std::unique_ptr<WireConnection>> connections;
        for (std::size_t i = 0; i < burst.size(); ++i) {
            connections.push_back(std::make_unique<WireConnection>(port));
            ASSERT_TRUE(connections.back()->connected());
        }
        std::latch go(static_cast<std::ptrdiff_t>(burst.size()));
        std::vector<int> statuses(burst.size(), 0);
        std::vector<std::string> bodies(burst.size());
        {
            std::vector<std::jthread> senders;
            for (std::size_t i = 0; i < burst.size(); ++i) {
                senders.emplace_back([&, i] {
                    go.arrive_and_wait();
                    connections[i]->send(burst[i]);
                    if (const auto answer = connections[i]->read_response()) {
                        statuses[i] = answer->status;
                        bodies[i] = answer->body;
                    }
                });
            }
        }
        for (std::size_t i = 0; i < burst.size(); ++i) {
            ASSERT_EQ(statuses[i], 200) << "round " << round << ", request " << i << ": " << bodies[i];
        }
    }
}

// Accounts that minted their share and keep it idle fill the service's alias
// capacity (max_aliases / 4 of them, all within the registration limits):
// a newcomer still mints at once, and so does a hunter hosting a running
// game, whose game goes on. Only aliases a live game stands on hold the
// capacity.
TEST(MultiplayerShares, IdleAliasesLeaveTheCapacityToANewcomerAndAHostingHunter) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const std::int64_t max_aliases = ground.capacity("max_oauth_aliases");

    const Hunter hunter = sign_up(port, "isolde");
    ASSERT_FALSE(hunter.bearer.empty());
    const std::string host =
        session_of(api(port, "/v1/Launch/start_mp", start_form(alias(port, hunter), ground.stock, "")));
    ASSERT_FALSE(host.empty());
    ASSERT_FALSE(ground.desk.present(port, hunter, host, true).is_null());
    const std::int64_t network_id = json::parse(api(port, "/v1/Network/list").body).as_array().at(0).at("id").as_int64();

    for (std::int64_t account = 0; account < max_aliases / 4; ++account) {
        const Hunter idle = sign_up(port, "idler" + std::to_string(account));
        ASSERT_FALSE(idle.bearer.empty()) << account;
        for (int i = 0; i < 4; ++i) ASSERT_FALSE(alias(port, idle).empty()) << account << ' ' << i;
        // The running game heartbeats as it plays.
        if (account % 8 == 0) {
            ASSERT_EQ(heartbeat(port, host, QUIET).status, 200) << account;
        }
    }
    const Hunter newcomer = sign_up(port, "fennick");
    ASSERT_FALSE(newcomer.bearer.empty());
    const std::string fresh = alias(port, newcomer);
    EXPECT_FALSE(fresh.empty());
    EXPECT_FALSE(alias(port, hunter).empty());
    EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
    EXPECT_TRUE(listed(port, network_id));
    // The newcomer's alias is a working one: it hosts.
    EXPECT_FALSE(session_of(api(port, "/v1/Launch/start_mp", start_form(fresh, ground.stock, ""))).empty());
}

// The plane's lobbies filled by hosts that registered presence once and went
// silent (and a hunter's four games that crashed after presence, two hosted
// and two joined), beside a hunter whose game keeps heartbeating: within the
// presence lease the capacity and the crashed hunter's share refuse; past
// it her launcher mints again, max_lobbies / 2 accounts whose hosts never
// connect take the silent lobbies and restart, and a newcomer hosts among
// them. The running game is never replaced.
TEST(MultiplayerShares, SilentAndNeverConnectedHostsGiveWayPastThePresenceLease) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const std::int64_t max_lobbies = ground.capacity("max_lobbies");
    const auto start = [&](const std::string& token) {
        return session_of(api(port, "/v1/Launch/start_mp", start_form(token, ground.stock, "")));
    };

    // The honest hunter's running game.
    const Hunter isolde = sign_up(port, "isolde");
    ASSERT_FALSE(isolde.bearer.empty());
    const std::string game = start(alias(port, isolde));
    ASSERT_FALSE(game.empty());
    ASSERT_FALSE(ground.desk.present(port, isolde, game, true).is_null());

    // Maud hosts two games; silent hosts fill the rest of the plane.
    const Hunter maud = sign_up(port, "maud");
    ASSERT_FALSE(maud.bearer.empty());
    std::vector<std::string> crashed;
    for (int i = 0; i < 2; ++i) {
        crashed.push_back(start(alias(port, maud)));
        ASSERT_FALSE(crashed.back().empty());
        ASSERT_FALSE(ground.desk.present(port, maud, crashed.back(), true).is_null());
    }
    std::vector<std::string> silent;
    for (int account = 0; static_cast<std::int64_t>(silent.size()) + 3 < max_lobbies; ++account) {
        const Hunter quiet = sign_up(port, "quiet" + std::to_string(account));
        ASSERT_FALSE(quiet.bearer.empty()) << account;
        const std::string token = alias(port, quiet);
        for (int i = 0; i < 2 && static_cast<std::int64_t>(silent.size()) + 3 < max_lobbies; ++i) {
            silent.push_back(start(token));
            ASSERT_FALSE(silent.back().empty()) << account;
            ASSERT_FALSE(ground.desk.present(port, quiet, silent.back(), true).is_null()) << account;
        }
    }
    // ...and joins two of their lobbies: four games, her share of aliases.
    // Every game is heard right before the list, whatever the set-up took:
    // a lobby whose host is silent past the lease is not listed.
    const auto hear_all = [&] {
        for (const std::string& session : silent) ASSERT_EQ(heartbeat(port, session, QUIET).status, 200);
        for (const std::string& session : crashed) ASSERT_EQ(heartbeat(port, session, QUIET).status, 200);
        ASSERT_EQ(heartbeat(port, game, QUIET).status, 200);
    };
    ASSERT_NO_FATAL_FAILURE(hear_all());
    const json::Value lobbies = json::parse(api(port, "/v1/Network/list").body);
    ASSERT_EQ(static_cast<std::int64_t>(lobbies.as_array().size()), max_lobbies);
    int joined = 0;
    for (const json::Value& row : lobbies.as_array()) {
        if (joined == 2 || row.at("handle").as_string().rfind("quiet", 0) != 0) continue;
        crashed.push_back(session_of(
            api(port, "/v1/Launch/join", join_form(alias(port, maud), ground.stock, row.at("id").as_int64(), ""))));
        ASSERT_FALSE(crashed.back().empty());
        ASSERT_FALSE(ground.desk.present(port, maud, crashed.back(), false).is_null());
        ++joined;
    }
    ASSERT_EQ(joined, 2);
    std::vector<Hunter> restarters;
    for (std::int64_t i = 0; i < max_lobbies / 2; ++i) {
        restarters.push_back(sign_up(port, "restless" + std::to_string(i)));
        ASSERT_FALSE(restarters.back().bearer.empty()) << i;
    }
    const Hunter newcomer = sign_up(port, "fennick");
    ASSERT_FALSE(newcomer.bearer.empty());

    // Every game is heard once more right before the asks, then only the
    // running one ever again.
    ASSERT_NO_FATAL_FAILURE(hear_all());
    // Within the lease: the plane is full of games heard just now, and every
    // alias of Maud's share carries one of hers.
    EXPECT_TRUE(start(alias(port, restarters[0])).empty());
    EXPECT_TRUE(alias(port, maud).empty());

    // Past the lease (polled, the running game heartbeating meanwhile), her
    // launcher mints again.
    std::string minted;
    for (int second = 0; second < 180 && minted.empty(); ++second) {
        ASSERT_EQ(heartbeat(port, game, QUIET).status, 200) << second;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        minted = alias(port, maud);
    }
    ASSERT_FALSE(minted.empty());

    // Hosts that never connect take the silent lobbies, then each other's
    // oldest: every start of theirs is answered, and a newcomer hosts among
    // them; a round of restarts takes nothing live.
    for (const Hunter& restless : restarters) {
        const std::string token = alias(port, restless);
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(start(token).empty()) << restless.account_id;
    }
    for (const std::string& session : silent) EXPECT_NE(heartbeat(port, session, QUIET).status, 200);
    const std::string hosted = start(alias(port, newcomer));
    ASSERT_FALSE(hosted.empty());
    ASSERT_FALSE(ground.desk.present(port, newcomer, hosted, true).is_null());
    for (const Hunter& restless : restarters) EXPECT_FALSE(start(alias(port, restless)).empty());
    EXPECT_EQ(heartbeat(port, game, QUIET).status, 200);
    EXPECT_EQ(heartbeat(port, hosted, QUIET).status, 200);
    const json::Value after = json::parse(api(port, "/v1/Network/list").body);
    EXPECT_EQ(after.as_array().size(), 2u) << json::to_answer_json(after);
}

// The plane's lobbies full of hosts that never connect, restarted without
// pause by max_lobbies / 2 + 1 accounts (each at its share of two, more than
// the plane holds): a hunter's host whose game takes its time to load (it
// connects only after the given number of their starts: as many as two a
// second make in fifteen seconds, and twenty a second in four) is the last
// to give way, not the first, since the account holding the most hosts still
// loading goes first. Her game connects, is listed and a friend joins it,
// while the restarts go on.
TEST(MultiplayerShares, AHostStillLoadingOutlastsAccountsRestartingNeverConnectingHosts) {
    for (const int starts_while_loading : {30, 80}) {
        SCOPED_TRACE(starts_while_loading);
        Playground ground;
        ASSERT_NE(ground.port, 0) << ground.running.error_output();
        const std::uint16_t port = ground.port;
        const auto start = [&](const std::string& token) {
            return session_of(api(port, "/v1/Launch/start_mp", start_form(token, ground.stock, "")));
        };

        struct Restless {
            Hunter hunter;
            std::string token;
        };
        std::vector<Restless> restless;
        for (std::int64_t i = 0; i < ground.capacity("max_lobbies") / 2 + 1; ++i) {
            restless.push_back({sign_up(port, "restless" + std::to_string(i)), ""});
            ASSERT_FALSE(restless.back().hunter.bearer.empty()) << i;
            restless.back().token = alias(port, restless.back().hunter);
            ASSERT_FALSE(restless.back().token.empty()) << i;
        }
        const Hunter isolde = sign_up(port, "isolde");
        const Hunter wren = sign_up(port, "wren");
        ASSERT_FALSE(isolde.bearer.empty() || wren.bearer.empty());
        const std::string isolde_token = alias(port, isolde);
        const std::string wren_token = alias(port, wren);
        ASSERT_FALSE(isolde_token.empty() || wren_token.empty());

        // Every start of theirs is answered: each replaces one of their own
        // hosts, or at the full plane another account's.
        std::size_t next = 0;
        const auto restart = [&](int count) {
            for (int i = 0; i < count; ++i, ++next) {
                ASSERT_FALSE(start(restless[next % restless.size()].token).empty()) << next;
            }
        };
        ASSERT_NO_FATAL_FAILURE(restart(static_cast<int>(2 * restless.size())));

        const std::string host = start(isolde_token);
        ASSERT_FALSE(host.empty());
        ASSERT_NO_FATAL_FAILURE(restart(starts_while_loading));

        // Her game has loaded: it connects and registers its presence.
        ASSERT_FALSE(ground.desk.present(port, isolde, host, true).is_null());
        const WireResponse list = api(port, "/v1/Network/list");
        ASSERT_EQ(list.status, 200);
        const json::Value rows = json::parse(list.body);
        ASSERT_EQ(rows.as_array().size(), 1u) << list.body;
        ASSERT_EQ(rows.as_array()[0].at("handle").as_string(), "isolde");
        const std::int64_t network_id = rows.as_array()[0].at("id").as_int64();

        // The restarts go on; her game plays and her friend joins it.
        ASSERT_NO_FATAL_FAILURE(restart(static_cast<int>(2 * restless.size())));
        EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
        const std::string joined =
            session_of(api(port, "/v1/Launch/join", join_form(wren_token, ground.stock, network_id, "")));
        ASSERT_FALSE(joined.empty());
        EXPECT_FALSE(ground.desk.present(port, wren, joined, false).is_null());
        ASSERT_NO_FATAL_FAILURE(restart(static_cast<int>(2 * restless.size())));
        EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
        EXPECT_EQ(heartbeat(port, joined, QUIET).status, 200);
        EXPECT_TRUE(listed(port, network_id));
    }
}

// Accounts within their shares fill the plane's sessions (each hosts a lobby
// and joins the others' until it holds its share), register presence once
// and go silent beside a hunter whose hosted game keeps heartbeating.
// Within the presence lease a newcomer's start is refused; past it the
// silent lobbies are no longer listed nor joinable, a newcomer hosts and a
// friend joins the hunter's game within a minute, and a silent host heard
// again is listed again. The running game is never replaced.
TEST(MultiplayerShares, SilentSessionsGiveWayToANewcomerAndAFriendPastThePresenceLease) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const std::int64_t max_lobbies = ground.capacity("max_lobbies");
    const std::int64_t max_sessions = ground.capacity("max_sessions");
    constexpr std::int64_t SHARE = 4;  // the default sessions of one account

    const Hunter isolde = sign_up(port, "isolde");
    ASSERT_FALSE(isolde.bearer.empty());
    const std::string game =
        session_of(api(port, "/v1/Launch/start_mp", start_form(alias(port, isolde), ground.stock, "")));
    ASSERT_FALSE(game.empty());
    ASSERT_FALSE(ground.desk.present(port, isolde, game, true).is_null());

    // max_sessions / SHARE accounts; some of them host a lobby (the plane's
    // lobbies are not what is full).
    const std::int64_t quiet_hosts = max_lobbies / 2 + 2;
    struct Quiet {
        Hunter hunter;
        std::string token;
        std::vector<std::string> sessions;
    };
    std::vector<Quiet> quiet;
    std::int64_t held = 1;
    for (std::int64_t i = 0; i < max_sessions / SHARE; ++i) {
        quiet.push_back({sign_up(port, "quiet" + std::to_string(i)), "", {}});
        ASSERT_FALSE(quiet.back().hunter.bearer.empty()) << i;
        quiet.back().token = alias(port, quiet.back().hunter);
        if (i >= quiet_hosts) continue;
        const std::string host =
            session_of(api(port, "/v1/Launch/start_mp", start_form(quiet.back().token, ground.stock, "")));
        ASSERT_FALSE(host.empty()) << i;
        ASSERT_FALSE(ground.desk.present(port, quiet.back().hunter, host, true).is_null()) << i;
        quiet.back().sessions.push_back(host);
        ++held;
    }
    const auto hear_all = [&] {
        ASSERT_EQ(heartbeat(port, game, QUIET).status, 200);
        for (const Quiet& q : quiet) {
            for (const std::string& session : q.sessions) ASSERT_EQ(heartbeat(port, session, QUIET).status, 200);
        }
    };
    ASSERT_NO_FATAL_FAILURE(hear_all());
    std::vector<std::pair<std::size_t, std::int64_t>> rooms;  // the quiet host's index, network id
    const json::Value listed_then = json::parse(api(port, "/v1/Network/list").body);
    for (const json::Value& row : listed_then.as_array()) {
        const std::string& handle = row.at("handle").as_string();
        if (handle.rfind("quiet", 0) == 0) rooms.emplace_back(std::stoul(handle.substr(5)), row.at("id").as_int64());
    }
    ASSERT_EQ(static_cast<std::int64_t>(rooms.size()), quiet_hosts);
    for (std::size_t i = 0, next = 0; i < quiet.size(); ++i) {
        Quiet& q = quiet[i];
        for (std::size_t tried = 0; tried < rooms.size() && static_cast<std::int64_t>(q.sessions.size()) < SHARE &&
                                    held < max_sessions;
             ++tried, ++next) {
            const auto& [host, network_id] = rooms[next % rooms.size()];
            if (host == i) continue;
            const std::string joined =
                session_of(api(port, "/v1/Launch/join", join_form(q.token, ground.stock, network_id, "")));
            ASSERT_FALSE(joined.empty()) << i << ' ' << host;
            ASSERT_FALSE(ground.desk.present(port, q.hunter, joined, false).is_null()) << i;
            q.sessions.push_back(joined);
            ++held;
        }
    }
    ASSERT_EQ(held, max_sessions);
    const Hunter newcomer = sign_up(port, "fennick");
    const Hunter friend_ = sign_up(port, "wren");
    ASSERT_FALSE(newcomer.bearer.empty() || friend_.bearer.empty());
    const std::string newcomer_token = alias(port, newcomer);
    const std::string friend_token = alias(port, friend_);

    // Within the lease (every game heard just now) the plane is full.
    ASSERT_NO_FATAL_FAILURE(hear_all());
    const auto last_heard = std::chrono::steady_clock::now();  // of the last one heard
    EXPECT_EQ(api(port, "/v1/Launch/start_mp", start_form(newcomer_token, ground.stock, "")).status, 503);

    // Past it, within a minute, the newcomer hosts (polled, the running game
    // heartbeating meanwhile).
    std::string hosted;
    while (hosted.empty() && std::chrono::steady_clock::now() < last_heard + std::chrono::seconds(45 + 60)) {
        ASSERT_EQ(heartbeat(port, game, QUIET).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hosted = session_of(api(port, "/v1/Launch/start_mp", start_form(newcomer_token, ground.stock, "")));
    }
    ASSERT_FALSE(hosted.empty());
    ASSERT_FALSE(ground.desk.present(port, newcomer, hosted, true).is_null());
    // Once the last of them is past the lease too, the silent lobbies are
    // neither listed nor joinable (polled, the two live games heartbeating);
    // the friend joins the running game.
    json::Value listed_now = json::parse(api(port, "/v1/Network/list").body);
    while (listed_now.as_array().size() > 2 &&
           std::chrono::steady_clock::now() < last_heard + std::chrono::seconds(45 + 60)) {
        ASSERT_EQ(heartbeat(port, game, QUIET).status, 200);
        ASSERT_EQ(heartbeat(port, hosted, QUIET).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        listed_now = json::parse(api(port, "/v1/Network/list").body);
    }
    EXPECT_EQ(listed_now.as_array().size(), 2u) << json::to_answer_json(listed_now);
    for (const auto& [host, network_id] : rooms) {
        if (!listed(port, network_id)) {
            EXPECT_EQ(api(port, "/v1/Launch/join", join_form(friend_token, ground.stock, network_id, "")).status, 503);
            break;
        }
    }
    const std::int64_t running_id = [&] {
        for (const json::Value& row : listed_now.as_array()) {
            if (row.at("handle").as_string() == "isolde") return row.at("id").as_int64();
        }
        return std::int64_t{0};
    }();
    const std::string joined =
        session_of(api(port, "/v1/Launch/join", join_form(friend_token, ground.stock, running_id, "")));
    ASSERT_FALSE(joined.empty());
    ASSERT_FALSE(ground.desk.present(port, friend_, joined, false).is_null());
    EXPECT_EQ(heartbeat(port, game, QUIET).status, 200);
    EXPECT_EQ(heartbeat(port, hosted, QUIET).status, 200);

    // A silent host still held, heard again, is listed again.
    bool relisted = false;
    for (const auto& [host, network_id] : rooms) {
        if (heartbeat(port, quiet[host].sessions.front(), QUIET).status == 200) {
            relisted = listed(port, network_id);
            break;
        }
    }
    EXPECT_TRUE(relisted);
}

// The clients listed in the lobby's row, by handle.
std::vector<std::string> listed_clients(std::uint16_t port, std::int64_t network_id) {
    std::vector<std::string> handles;
    const WireResponse list = api(port, "/v1/Network/list");
    if (list.status != 200) return handles;
    const json::Value rows = json::parse(list.body);
    for (const json::Value& row : rows.as_array()) {
        if (row.at("id").as_int64() != network_id) continue;
        for (const json::Value& client : row.at("clients").as_array()) handles.push_back(client.at("handle").as_string());
        if (row.at("clients_len").as_int64() != static_cast<std::int64_t>(handles.size())) handles.push_back("?");
    }
    return handles;
}

// Asks `ask` until it is answered, hearing `live` meanwhile, until one minute
// past the lease after `last_heard`; the last answer.
template <class Ask>
std::string within_a_minute_of_the_lease(std::uint16_t port, std::chrono::steady_clock::time_point last_heard,
                                         const std::vector<std::string>& live, Ask ask) {
    std::string answered;
    while (answered.empty() && std::chrono::steady_clock::now() < last_heard + std::chrono::seconds(45 + 60)) {
        for (const std::string& session : live) {
            if (heartbeat(port, session, QUIET).status != 200) return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        answered = ask();
    }
    return answered;
}

// Her friend hosts a live lobby; she hosts in one window and joins him in
// the other, and her machine crashes: both games and the launcher gone,
// nothing revoked. She signs in again: her host starts, and her join of his
// lobby, refused while her crashed game could still be live, is admitted
// within a minute of the lease; only the live games are listed.
TEST(MultiplayerShares, AHunterWhoseMachineCrashedRejoinsHerFriendsLobby) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const Hunter wren = sign_up(port, "wren");
    const Hunter isolde = sign_up(port, "isolde");
    ASSERT_FALSE(wren.bearer.empty() || isolde.bearer.empty());
    const std::string friends =
        session_of(api(port, "/v1/Launch/start_mp", start_form(alias(port, wren), ground.stock, "")));
    ASSERT_FALSE(friends.empty());
    ASSERT_FALSE(ground.desk.present(port, wren, friends, true).is_null());
    const json::Value rows = json::parse(api(port, "/v1/Network/list").body);
    ASSERT_EQ(rows.as_array().size(), 1u);
    const std::int64_t network_id = rows.as_array()[0].at("id").as_int64();

    const std::string token = alias(port, isolde);
    const std::string hosted = session_of(api(port, "/v1/Launch/start_mp", start_form(token, ground.stock, "")));
    ASSERT_FALSE(hosted.empty());
    ASSERT_FALSE(ground.desk.present(port, isolde, hosted, true).is_null());
    const std::string crashed =
        session_of(api(port, "/v1/Launch/join", join_form(token, ground.stock, network_id, "")));
    ASSERT_FALSE(crashed.empty());
    ASSERT_FALSE(ground.desk.present(port, isolde, crashed, false).is_null());
    const auto last_heard = std::chrono::steady_clock::now();
    ASSERT_EQ(listed_clients(port, network_id), (std::vector<std::string>{"wren", "isolde"}));

    // Her machine is back: she signs in anew (her launcher's old session is
    // gone with it) and mints again.
    const WireResponse login = private_call(port, "/vessaline/v1/login",
                                            R"({"username":"isolde","password":")" + PASSWORD + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    const Hunter again{json::parse(login.body).at("session_token").as_string(), isolde.account_id};
    const std::string fresh = alias(port, again);
    ASSERT_FALSE(fresh.empty());
    EXPECT_FALSE(session_of(api(port, "/v1/Launch/start_mp", start_form(fresh, ground.stock, ""))).empty());
    const WireResponse early = api(port, "/v1/Launch/join", join_form(fresh, ground.stock, network_id, ""));
    EXPECT_EQ(early.status, 503) << early.body;

    const std::string rejoined = within_a_minute_of_the_lease(port, last_heard, {friends}, [&] {
        return session_of(api(port, "/v1/Launch/join", join_form(fresh, ground.stock, network_id, "")));
    });
    ASSERT_FALSE(rejoined.empty());
    EXPECT_NE(heartbeat(port, crashed, QUIET).status, 200);
    ASSERT_FALSE(ground.desk.present(port, again, rejoined, false).is_null());
    EXPECT_EQ(heartbeat(port, friends, QUIET).status, 200);
    EXPECT_EQ(listed_clients(port, network_id), (std::vector<std::string>{"wren", "isolde"}));
}

// An honest host keeps a live public lobby of eight seats; seven accounts
// join it, connect, register presence once and send nothing more. Her
// friend's join is refused while they could still be live, and admitted
// within a minute of the lease; from then on the listed clients are only the
// live ones.
TEST(MultiplayerShares, SilentJoinersGiveTheirSeatsToAFriendPastThePresenceLease) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const Hunter isolde = sign_up(port, "isolde");
    const Hunter wren = sign_up(port, "wren");
    ASSERT_FALSE(isolde.bearer.empty() || wren.bearer.empty());
    const std::string game =
        session_of(api(port, "/v1/Launch/start_mp", start_form(alias(port, isolde), ground.stock, "")));
    ASSERT_FALSE(game.empty());
    ASSERT_FALSE(ground.desk.present(port, isolde, game, true).is_null());
    const std::int64_t network_id = json::parse(api(port, "/v1/Network/list").body).as_array().at(0).at("id").as_int64();

    for (int i = 0; i < 7; ++i) {
        const Hunter quiet = sign_up(port, "quiet" + std::to_string(i));
        ASSERT_FALSE(quiet.bearer.empty()) << i;
        const std::string joined =
            session_of(api(port, "/v1/Launch/join", join_form(alias(port, quiet), ground.stock, network_id, "")));
        ASSERT_FALSE(joined.empty()) << i;
        ASSERT_FALSE(ground.desk.present(port, quiet, joined, false).is_null()) << i;
    }
    const auto last_heard = std::chrono::steady_clock::now();
    ASSERT_EQ(listed_clients(port, network_id).size(), 8u);
    const std::string token = alias(port, wren);
    const WireResponse full = api(port, "/v1/Launch/join", join_form(token, ground.stock, network_id, ""));
    EXPECT_EQ(full.status, 503) << full.body;

    const std::string joined = within_a_minute_of_the_lease(port, last_heard, {game}, [&] {
        return session_of(api(port, "/v1/Launch/join", join_form(token, ground.stock, network_id, "")));
    });
    ASSERT_FALSE(joined.empty());
    // Once the last of them is past the lease too, only her game is listed.
    const std::string alone = within_a_minute_of_the_lease(port, last_heard, {game}, [&] {
        return listed_clients(port, network_id) == std::vector<std::string>{"isolde"} ? "alone" : "";
    });
    EXPECT_EQ(alone, "alone") << listed_clients(port, network_id).size();
    ASSERT_FALSE(ground.desk.present(port, wren, joined, false).is_null());
    EXPECT_EQ(heartbeat(port, game, QUIET).status, 200);
    EXPECT_EQ(listed_clients(port, network_id), (std::vector<std::string>{"isolde", "wren"}));
}

// The plane's lobbies full of hosts that never connect, one of each account
// (a hunter's running lobby among them), restarted again and again: a
// hunter's host whose game is still loading is her account's only one, so
// no other account's start takes it; their newest starts are refused. Her
// game connects (after as many starts as twenty a second make in four
// seconds), registers its presence and is listed.
TEST(MultiplayerShares, WithEveryAccountLoadingOneHostHerLoadingHostIsNotTaken) {
    Playground ground;
    ASSERT_NE(ground.port, 0) << ground.running.error_output();
    const std::uint16_t port = ground.port;
    const std::int64_t max_lobbies = ground.capacity("max_lobbies");
    const auto start = [&](const std::string& token) {
        return api(port, "/v1/Launch/start_mp", start_form(token, ground.stock, ""));
    };
    const Hunter wren = sign_up(port, "wren");
    const Hunter isolde = sign_up(port, "isolde");
    ASSERT_FALSE(wren.bearer.empty() || isolde.bearer.empty());
    const std::string running = session_of(start(alias(port, wren)));
    ASSERT_FALSE(running.empty());
    ASSERT_FALSE(ground.desk.present(port, wren, running, true).is_null());
    const std::string host = session_of(start(alias(port, isolde)));
    ASSERT_FALSE(host.empty());

    std::vector<std::string> loading;  // one alias of each account
    for (std::int64_t i = 0; i < max_lobbies; ++i) {
        const Hunter restless = sign_up(port, "restless" + std::to_string(i));
        ASSERT_FALSE(restless.bearer.empty()) << i;
        loading.push_back(alias(port, restless));
        ASSERT_FALSE(loading.back().empty()) << i;
    }
    // Each account that found a lobby free fills it and restarts into its
    // own; every start of the others is refused.
    for (std::size_t i = 0; i < 80; ++i) {
        const auto account = static_cast<std::int64_t>(i % loading.size());
        const WireResponse started = start(loading[static_cast<std::size_t>(account)]);
        EXPECT_EQ(started.status, account < max_lobbies - 2 ? 200 : 503) << i << " " << started.body;
        if (i % 16 == 0) {
            EXPECT_EQ(heartbeat(port, running, QUIET).status, 200);
        }
    }

    ASSERT_FALSE(ground.desk.present(port, isolde, host, true).is_null());
    std::vector<std::string> hosts;
    const json::Value rows = json::parse(api(port, "/v1/Network/list").body);
    for (const json::Value& row : rows.as_array()) hosts.push_back(row.at("handle").as_string());
    EXPECT_EQ(hosts, (std::vector<std::string>{"wren", "isolde"}));
    EXPECT_EQ(heartbeat(port, host, QUIET).status, 200);
    EXPECT_EQ(heartbeat(port, running, QUIET).status, 200);
}

}  // namespace
}  // namespace brackmoor::e2e
