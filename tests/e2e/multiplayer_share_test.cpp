// One hostile account beside honest hunters on the real brackmoor-compat
// with the demo multiplayer runtime and the NAT facilitator stand-in: the
// account takes its own share of aliases and lobbies and no more, so every
// other hunter, a freshly registered one included, is served as if alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "support/multiplayer_demo.hpp"
#include "support/multiplayer_road.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using namespace brackmoor::testing::multiplayer_road;

// Sends a request and resets the connection without reading the answer.
void abandoned(std::uint16_t port, const std::string& host, const std::string& target, const std::string& body,
               const std::string& header) {
    WireConnection connection(port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + header +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    connection.reset();
}

std::string session_of(const WireResponse& answer) {
    return answer.status == 200 ? json::parse(answer.body).at("session").as_string() : std::string();
}

TEST(MultiplayerShares, AHostileAccountTakesItsShareOnly) {
    MultiplayerDemo demo;
    const std::unique_ptr<ChildProcess> standin = demo.start_standin();
    ASSERT_TRUE(standin);
    RunningService service(demo.demo_arguments());
    const std::uint16_t port = service.port;
    ASSERT_NE(port, 0) << service.process.error_output();
    const json::Value runtime = json::parse(read_all(demo.catalogues / "multiplayer-runtime.json"));
    const std::int64_t max_aliases = runtime.at("capacities").at("max_oauth_aliases").as_int64();
    const std::int64_t max_lobbies = runtime.at("capacities").at("max_lobbies").as_int64();
    const Stock stock = hollow_lodge(runtime);
    ASSERT_NE(stock.reserve, 0);

    const Hunter hostile = sign_up(port, "mallory");
    const Hunter honest = sign_up(port, "ranulf");
    ASSERT_FALSE(hostile.bearer.empty() || honest.bearer.empty());

    // 1. One past the whole registry's capacity of aliases from one account,
    //    two of them abandoned mid-request: each is issued, replacing the
    //    account's own least recently used alias.
    std::vector<std::string> flood;
    for (std::int64_t i = 0; i <= max_aliases; ++i) {
        if (i == 1 || i == max_aliases / 2) {
            abandoned(port, "127.0.0.1", "/vessaline/v1/multiplayer/oauth", "{}",
                      "Content-Type: application/json\r\nAuthorization: Bearer " + hostile.bearer);
        }
        flood.push_back(alias(port, hostile));
        ASSERT_FALSE(flood.back().empty()) << i;
    }
    const std::string honest_alias = alias(port, honest);
    EXPECT_FALSE(honest_alias.empty());
    const Hunter fresh = sign_up(port, "fennick");
    ASSERT_FALSE(fresh.bearer.empty());
    const std::string fresh_alias = alias(port, fresh);
    EXPECT_FALSE(fresh_alias.empty());
    // The replaced aliases resolve to nothing.
    EXPECT_EQ(api(port, "/v1/Launch/start_mp", start_form(flood.front(), stock, "")).status, 401);

    // 2. One past the plane's lobby capacity of starts from one account: each
    //    new start at its share replaces its own oldest unconnected host.
    const std::string own = flood.back();
    std::vector<std::string> hosts;
    for (std::int64_t i = 0; i <= max_lobbies; ++i) {
        hosts.push_back(session_of(api(port, "/v1/Launch/start_mp", start_form(own, stock, ""))));
        ASSERT_FALSE(hosts.back().empty()) << i;
    }
    EXPECT_NE(connect(port, hosts.front()).status, 200);  // replaced long ago
    // Both of its newest lobbies connect; then it is at its share with no
    // pending host left to replace, and its next start is refused.
    ASSERT_EQ(connect(port, hosts[hosts.size() - 1]).status, 200);
    ASSERT_EQ(connect(port, hosts[hosts.size() - 2]).status, 200);
    const WireResponse refused = api(port, "/v1/Launch/start_mp", start_form(own, stock, ""));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("contract_unavailable"), std::string::npos) << refused.body;
    for (int i = 0; i < 4; ++i) {
        abandoned(port, API, "/v1/Launch/start_mp", start_form(own, stock, ""),
                  "Content-Type: application/x-www-form-urlencoded");
    }

    // 3. The honest hunters start and connect as if alone.
    for (const std::string& token : {honest_alias, fresh_alias}) {
        const std::string host = session_of(api(port, "/v1/Launch/start_mp", start_form(token, stock, "")));
        ASSERT_FALSE(host.empty());
        EXPECT_EQ(connect(port, host).status, 200);
    }

    // 4. The hostile account logs out: nothing it held outlives it.
    EXPECT_EQ(private_call(port, "/vessaline/v1/logout", "{}", hostile.bearer).status, 200);
    EXPECT_EQ(heartbeat(port, hosts.back(), json::Object{{"events", json::Array{}}}).status, 401);
    EXPECT_EQ(api(port, "/v1/Launch/start_mp", start_form(own, stock, "")).status, 401);
    EXPECT_FALSE(session_of(api(port, "/v1/Launch/start_mp", start_form(alias(port, honest), stock, ""))).empty());
}

}  // namespace
}  // namespace brackmoor::e2e
