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
    const MultiplayerDemo& demo = running.demo;
    const json::Value runtime = json::parse(read_all(demo.catalogues / "multiplayer-runtime.json"));
    const Stock stock = hollow_lodge(runtime);
    ASSERT_NE(stock.reserve, 0);
    server::multiplayer::NatAdmissionEndpointAttestor control(
        runtime.at("endpoint_attestor").at("endpoint_id").as_string(), "127.0.0.1", demo.control, "127.0.0.1",
        demo.facilitator, "127.0.0.1", demo.facilitator, runtime.at("capacities").at("max_sessions").as_int64(),
        read_all(runtime.at("endpoint_attestor").at("authentication").at("secret_file").as_string()));

    const Hunter hunter = sign_up(port, "isolde");
    ASSERT_FALSE(hunter.bearer.empty());
    const WireResponse started = api(port, "/v1/Launch/start_mp", start_form(alias(port, hunter), stock, ""));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string host = json::parse(started.body).at("session").as_string();
    const WireResponse connected = connect(port, host);
    ASSERT_EQ(connected.status, 200) << connected.body;
    const json::Value document = json::parse(connected.body);
    constexpr std::uint64_t GUID = 7'000'000'000'000'000'011ULL;
    const std::uint16_t udp = send_presence_datagram(demo.facilitator, GUID);
    // The datagram reaches the stand-in's socket on its own time.
    for (int i = 0; i < 3000 && control.counters().observed_peers < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(control.counters().observed_peers, 1u);
    const json::Value presence = host_presence(GUID, udp, palette_colour(runtime, hunter.account_id), document);
    ASSERT_EQ(heartbeat(port, host, presence).status, 200);
    const WireResponse list = api(port, "/v1/Network/list");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(json::parse(list.body).as_array().size(), 1u) << list.body;
    const std::int64_t network_id = json::parse(list.body).as_array()[0].at("id").as_int64();

    // Twenty mints between two heartbeats: five times the account's share.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i) ASSERT_FALSE(alias(port, hunter).empty()) << round << ' ' << i;
        const WireResponse beat = heartbeat(port, host, json::Object{{"events", json::Array{}}});
        EXPECT_EQ(beat.status, 200) << round << ' ' << beat.body;
        EXPECT_TRUE(listed(port, network_id)) << round;
    }
    EXPECT_EQ(heartbeat(port, host, presence).status, 200);
    EXPECT_EQ(connect(port, host).status, 200);  // a reconnect of the running game
    EXPECT_EQ(heartbeat(port, host, json::Object{{"events", json::Array{}}}).status, 200);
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
    EXPECT_EQ(heartbeat(port, host, json::Object{{"events", json::Array{}}}).status, 200);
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

}  // namespace
}  // namespace brackmoor::e2e
