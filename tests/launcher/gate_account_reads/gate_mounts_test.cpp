// The gate's page mounts: the browser session picks the account (never a
// forged or doubled cookie), the account pages go through the bridge, and
// without a multiplayer seam its routes answer their "unavailable" shapes
// while the page scripts are still served.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "launcher/friendship_web.hpp"
#include "launcher/gate_account_reads/bridge_fixture.hpp"
#include "launcher/web_launcher/gate_mounts.hpp"
#include "launcher/web_multiplayer/bridge_script.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;

// The name must match exactly, spaces around a pair are ignored, and an empty value counts as no
// session. In the second case " bvx_session=abc " between two other cookies still yields "abc",
// while "xbvx_session" does not pass for the name it ends with. A repeated name is refused even
// when both values agree.
TEST(GateMounts, BrowserSessionCookieTable) {
    const struct {
        const char* header;
        std::optional<std::string> expected;
    } cases[] = {
        {"bvx_session=abc", "abc"},
        {"theme=dark; bvx_session=abc ; other=1", "abc"},
        {"bvx_session=abc; bvx_session=abc", std::nullopt},  // doubled: ambiguous
        {"bvx_session=", std::nullopt},
        {"xbvx_session=abc", std::nullopt},
        {"bvx_session", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_session_cookie(c.header), c.expected) << c.header;
}

TEST(GateMounts, SeedItemsAndBundles) {
    const Value seed = json::parse(R"({"items": [{"id": 5, "name": "Rifle"}, {"id": 5, "name": "Later"}, {"id": "6"}],
                                       "bundles": [{"id": 9001, "items": [5, 5, 7]}, {"id": true, "items": []}]})");
    // Items are keyed by the decimal text of an integer id. The first record wins when an id
    // repeats, so "Later" is dropped, and the string id "6" is left out.
    EXPECT_EQ(seed_item_map(seed), json::parse(R"({"5": {"id": 5, "name": "Rifle"}})"));
    EXPECT_EQ(seed_bundle_members(seed, "9001"), json::parse("[5, 5, 7]"));
    // Members keep their order and repeats, but the boolean id true is not taken for 1, and a seed
    // that is not an object has no bundles.
    EXPECT_EQ(seed_bundle_members(seed, "1"), std::nullopt);
    EXPECT_EQ(seed_bundle_members(Value(json::Array{}), "9001"), std::nullopt);
}

TEST(GateMounts, AccountPagesFollowTheBrowserSession) {
    testing::TempDir dir;
    testing::ServiceStandIn service;
    service.set_json("/v1/Me/poll", 200, R"({"counter": 4, "ems": 12.5})");
    auto store = std::make_shared<LauncherStore>(dir / "launcher-store.json");
    store->register_account("Hunter", "pw");
    const std::int64_t now = unix_microseconds(std::chrono::system_clock::now()) / 1'000'000;
    store->link_compat("hunter", "0123456789abcdef0123456789abcdef", "hunter", std::nullopt, std::string(43, 'b'), now);
    const std::string cookie = "bvx_session=" + store->issue_session("hunter");

    testing::Notes notes;
    GateAccountMountSettings settings;
    settings.compat_origin = service.origin();
    settings.relay_origin = service.origin();
    settings.store = store;
    settings.bridge.notes = notes.make();
    settings.bridge.timeout = testing::TEST_TIMEOUT_SECONDS;
    settings.bridge.mint_timeout = testing::TEST_TIMEOUT_SECONDS;
    GateAccountMount mount(std::move(settings));

    GateMountRequest poll;
    poll.method = "POST";
    poll.path = "/v1/Me/poll";
    poll.cookie = cookie;
    const auto answer = mount.handle(poll);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body).at("counter"), Value(4));
    EXPECT_EQ(service.count("/v1/Me/poll"), 1);

    // No session, a forged one, or a doubled one: the stub, and no request.
    for (const std::optional<std::string>& forged :
         {std::optional<std::string>(), std::optional<std::string>("bvx_session=forged"),
          std::optional<std::string>(cookie + "; " + cookie)}) {
        poll.cookie = forged;
        EXPECT_EQ(mount.handle(poll), std::nullopt);  // the gate answers its own stub
    }
    // The count is still 1, which shows that the three refused cookies were turned away before a
    // request went out.
    EXPECT_EQ(service.count("/v1/Me/poll"), 1);

    GateMountRequest other;
    other.path = "/_launch/status";
    EXPECT_EQ(mount.handle(other), std::nullopt);
}

TEST(GateMounts, MultiplayerWithoutRelayAnswersUnavailableAndServesScripts) {
    GateMultiplayerMount mount(nullptr, nullptr);
    EXPECT_FALSE(mount.available());
    for (const std::string_view path : {NETWORK_LIST_PATH, MAP_LOCATIONS_PATH, START_MULTIPLAYER_PATH,
                                        JOIN_MULTIPLAYER_PATH, CONSUME_LAUNCH_PATH}) {
        GateMountRequest request;
        // The two listing routes are asked with GET and the three others with POST.
        request.method = path == NETWORK_LIST_PATH || path == MAP_LOCATIONS_PATH ? "GET" : "POST";
        request.path = std::string(path);
        const auto answer = mount.handle(request);
        ASSERT_TRUE(answer) << path;
        // The expected answer comes from the shared helper, so this checks that the mount passes
        // it on by path, not what the shape contains.
        const WebMultiplayerResponse expected = multiplayer_unavailable_response(path);
        EXPECT_EQ(answer->status, expected.status()) << path;
        EXPECT_EQ(json::parse(answer->body), expected.body()) << path;
    }
    GateMountRequest script;
    script.path = std::string(BRIDGE_JAVASCRIPT_PATH);
    EXPECT_EQ(mount.handle(script)->body, multiplayer_bridge_javascript());
    script.path = std::string(FRIENDSHIP_BRIDGE_PATH);
    EXPECT_EQ(mount.handle(script)->body, friendship_bridge_javascript());
    script.method = "POST";
    // The path is still the friendship script's: a known path with the wrong method gets 405,
    // whereas an unknown path gives nullopt and is left to the gate.
    EXPECT_EQ(mount.handle(script)->status, 405);
    script.path = "/v1/Me/me";
    EXPECT_EQ(mount.handle(script), std::nullopt);
    mount.close();
    // A second close must be harmless.
    mount.close();
}

}  // namespace
}  // namespace brackmoor::launcher
