// The gate's page mounts: the browser session picks the account (never a
// forged or doubled cookie), the account pages go through the bridge, and
// without a multiplayer seam its routes answer their "unavailable" shapes
// while the page scripts are still served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/friendship_web.hpp"
#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_play.hpp"
#include "launcher/launch/web_settings.hpp"
#include "launcher/accounts/gate_routes/gate_sign_in.hpp"
#include "launcher/accounts/web_multiplayer/bridge_script.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;

// The account mount over the recording service (both origins), with notes.
GateAccountMountSettings mount_settings(const testing::ServiceStandIn& service, std::shared_ptr<LauncherStore> store,
                                        testing::Notes& notes) {
    // One recording service plays both origins, so a test counts requests by path without asking
    // which origin they were meant for. The notes object belongs to the caller and must outlive
    // the mount built from these settings.
    GateAccountMountSettings settings;
    settings.compat_origin = service.origin();
    settings.relay_origin = service.origin();
    settings.store = std::move(store);
    settings.bridge.notes = notes.make();
    settings.bridge.timeout = testing::TEST_TIMEOUT_SECONDS;
    settings.bridge.mint_timeout = testing::TEST_TIMEOUT_SECONDS;
    return settings;
}

// The cookie must match by its whole name, once, with a value. In the second row the value is
// found between other cookies and loses the space before its semicolon, giving "abc". A longer
// name ending the same way, a bare name without "=", and an empty value all count as no session.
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
    // The header is streamed into the failure text, because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(browser_session_cookie(c.header), c.expected) << c.header;
}

// Two items share id 5 and the first one wins, so "Later" is dropped. The item whose id is the
// text "6" is left out, as only number ids count here.
TEST(GateMounts, SeedItemsAndBundles) {
    const Value seed = json::parse(R"({"items": [{"id": 5, "name": "Rifle"}, {"id": 5, "name": "Later"}, {"id": "6"}],
                                       "bundles": [{"id": 9001, "items": [5, 5, 7]}, {"id": true, "items": []}]})");
    EXPECT_EQ(seed_item_map(seed), json::parse(R"({"5": {"id": 5, "name": "Rifle"}})"));
    // The member list comes back as written, with the doubled 5 kept, since a bundle may hold the
    // same item twice.
    EXPECT_EQ(seed_bundle_members(seed, "9001"), json::parse("[5, 5, 7]"));
    // The second bundle's id is the truth value true, which must not be taken for the number 1.
    EXPECT_EQ(seed_bundle_members(seed, "1"), std::nullopt);
    // A seed that is an array and not an object yields no members; it must not throw.
    EXPECT_EQ(seed_bundle_members(Value(json::Array{}), "9001"), std::nullopt);
}

// The first half shows that a valid browser session reaches the service, the second that any doubt
// about the cookie keeps the request from leaving the launcher. The request count is what tells
// the two apart.
TEST(GateMounts, AccountPagesFollowTheBrowserSession) {
    testing::TempDir dir;
    testing::ServiceStandIn service;
    service.set_json("/v1/Me/poll", 200, R"({"counter": 4, "ems": 12.5})");
    auto store = std::make_shared<LauncherStore>(dir / "launcher-store.json");
    store->register_account("Hunter", "pw");
    // The clock is read in microseconds and divided by 1,000,000, because the link time is passed
    // in whole seconds.
    const std::int64_t now = unix_microseconds(std::chrono::system_clock::now()) / 1'000'000;
    // The account is registered as "Hunter" but linked and given a session under the key "hunter".
    // The service account id has 32 characters and the bearer 43.
    store->link_compat("hunter", "0123456789abcdef0123456789abcdef", "hunter", std::nullopt, std::string(43, 'b'), now);
    const std::string cookie = "bvx_session=" + store->issue_session("hunter");

    testing::Notes notes;
    GateAccountMount mount(mount_settings(service, store, notes));

    GateMountRequest poll;
    poll.method = "POST";
    poll.path = "/v1/Me/poll";
    poll.cookie = cookie;
    const auto answer = mount.handle(poll);
    ASSERT_TRUE(answer);
    // The value 4 is the one scripted at the service above, so it shows the answer came through
    // the bridge.
    EXPECT_EQ(json::parse(answer->body).at("counter"), Value(4));
    EXPECT_EQ(service.count("/v1/Me/poll"), 1);

    // No session, a forged one, or a doubled one: the stub, and no request.
    for (const std::optional<std::string>& forged :
         {std::optional<std::string>(), std::optional<std::string>("bvx_session=forged"),
          std::optional<std::string>(cookie + "; " + cookie)}) {
        // Only the cookie changes between rounds. The method and path stay those that were just
        // answered, so a refusal can come from nothing but the session.
        poll.cookie = forged;
        EXPECT_EQ(mount.handle(poll), std::nullopt);  // the gate answers its own stub
    }
    // Still the one request of the valid session: none of the three refused cookies caused a call.
    EXPECT_EQ(service.count("/v1/Me/poll"), 1);

    // A path outside the account pages is declined with no answer, which leaves it to the rest of
    // the gate.
    GateMountRequest other;
    other.path = "/_launch/status";
    EXPECT_EQ(mount.handle(other), std::nullopt);
}

// Both seams are null here, which is a supported state: the mount keeps claiming its routes and
// does not let them fall through.
TEST(GateMounts, MultiplayerWithoutRelayAnswersUnavailableAndServesScripts) {
    GateMultiplayerMount mount(nullptr, nullptr);
    EXPECT_FALSE(mount.available());
    for (const std::string_view path : {NETWORK_LIST_PATH, MAP_LOCATIONS_PATH, START_MULTIPLAYER_PATH,
                                        JOIN_MULTIPLAYER_PATH, CONSUME_LAUNCH_PATH}) {
        GateMountRequest request;
        // The two listing routes are read with GET and the other three are posted to, so each
        // request uses a method its route accepts and the unavailable answer is not hidden by a
        // 405.
        request.method = path == NETWORK_LIST_PATH || path == MAP_LOCATIONS_PATH ? "GET" : "POST";
        request.path = std::string(path);
        const auto answer = mount.handle(request);
        ASSERT_TRUE(answer) << path;
        const WebMultiplayerResponse expected = multiplayer_unavailable_response(path);
        EXPECT_EQ(answer->status, expected.status()) << path;
        // Bodies are compared as parsed JSON, so key order and spacing do not matter.
        EXPECT_EQ(json::parse(answer->body), expected.body()) << path;
    }
    // No method is set, so the request's default one must be accepted for a script; the POST
    // further down is refused with 405.
    GateMountRequest script;
    script.path = std::string(BRIDGE_JAVASCRIPT_PATH);
    EXPECT_EQ(mount.handle(script)->body, multiplayer_bridge_javascript());
    script.path = std::string(FRIENDSHIP_BRIDGE_PATH);
    EXPECT_EQ(mount.handle(script)->body, friendship_bridge_javascript());
    script.method = "POST";
    EXPECT_EQ(mount.handle(script)->status, 405);
    // The method is still POST here, and a path that is not the mount's gives no answer at all,
    // not a 405. The path is therefore judged before the method.
    script.path = "/v1/Me/me";
    EXPECT_EQ(mount.handle(script), std::nullopt);
    // Closing twice must be harmless, also for a mount that has no seams to close.
    mount.close();
    mount.close();
}

TEST(GateMounts, OfflineBootstrapIsServedNarrowedWithTheLauncherMethods) {
    // The smallest bootstrap with the boundaries the narrowing looks for: the empty settings
    // methods once, one querySelectorAll and one closest on the start button class. The changed
    // texts further down are made from it by doubling or removing a part.
    const std::string shim =
        "window.kvlauncher = {\n" + std::string(RECOVERED_EMPTY_SETTINGS_METHODS) +
        "    startGame: function () {}\n};\n"
        "var b = document.querySelectorAll(\".startGameButton\");\n"
        "document.addEventListener(\"click\", function (e) { var t = e.target; t.closest(\".startGameButton\"); });\n";
    GateMountRequest get;
    get.path = std::string(OFFLINE_BOOTSTRAP_PATH);

    ::testing::internal::CaptureStderr();
    // The bootstrap is checked while the mount is constructed, so stderr is captured around the
    // constructor. A good bootstrap must leave it empty.
    GateMultiplayerMount narrowed(nullptr, nullptr, shim);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto served = narrowed.handle(get);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, served_page_bootstrap(shim));
    // Both selectors are narrowed to the class ending in SP, so the bootstrap's own click handling
    // no longer matches the plain start button class.
    EXPECT_NE(served->body.find("querySelectorAll(\".startGameButtonSP\")"), std::string::npos);
    EXPECT_NE(served->body.find("t.closest(\".startGameButtonSP\")"), std::string::npos);
    // The settings methods in place of the empty ones, then the Play hook
    // and the borderless script.
    EXPECT_EQ(served->body.find(RECOVERED_EMPTY_SETTINGS_METHODS), std::string::npos);
    // The positions are looked up first and asserted to exist, because npos is the largest size
    // and would satisfy the order check on the last one by accident.
    const std::size_t methods = served->body.find(settings_methods_javascript());
    const std::size_t hook = served->body.find(play_hook_javascript());
    const std::size_t borderless = served->body.find(borderless_settings_javascript());
    ASSERT_NE(methods, std::string::npos);
    ASSERT_NE(hook, std::string::npos);
    ASSERT_NE(borderless, std::string::npos);
    EXPECT_LT(methods, hook);
    EXPECT_LT(hook, borderless);
    // The same request object serves the loop below, so the method is put back to GET after the
    // 405 check.
    get.method = "POST";
    EXPECT_EQ(narrowed.handle(get)->status, 405);
    get.method = "GET";

    // A bootstrap whose boundaries changed is never served as it is: a
    // doubled click shim, no empty methods, doubled empty methods. Its
    // answer is a script that says why on the page and in its console, and
    // defines no page bridge.
    std::string no_methods = shim;
    // The text is known to occur in the shim, since the shim was built from it, so find cannot
    // return npos and erase cannot throw.
    no_methods.erase(no_methods.find(RECOVERED_EMPTY_SETTINGS_METHODS), RECOVERED_EMPTY_SETTINGS_METHODS.size());
    // The second value of each pair is the word expected in the message. The doubled shim also
    // doubles the settings methods, yet is reported as "multiplayer", so that boundary is checked
    // first.
    const std::vector<std::pair<std::string, std::string>> changed = {
        {shim + shim, "multiplayer"}, {no_methods, "settings"}, {std::string(RECOVERED_EMPTY_SETTINGS_METHODS) + shim, "settings"}};
    for (const auto& [changed_text, boundary] : changed) {
        SCOPED_TRACE(boundary);
        GateMultiplayerMount mount(nullptr, nullptr, changed_text);
        const auto answer = mount.handle(get);
        ASSERT_TRUE(answer);
        // The status stays 200 although Play is unavailable, because the page has to load and run
        // this script for the player to see the reason.
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->headers, (platform::HttpHeaders{{"Content-Type", "text/javascript; charset=utf-8"}}));
        const std::string said = "\"Play is unavailable. The page bootstrap is unavailable: The launcher bootstrap " +
                                 boundary + " boundary changed.\"";
        EXPECT_NE(answer->body.find("var said = " + said + ";"), std::string::npos) << answer->body;
        EXPECT_NE(answer->body.find("window.console.error(said);"), std::string::npos);
        EXPECT_NE(answer->body.find("note.textContent = said;"), std::string::npos);
        // The answer must not contain the page bridge's name anywhere, so the page cannot find a
        // half-working bridge.
        EXPECT_EQ(answer->body.find("kvlauncher"), std::string::npos);
    }
    // A pack without one: not this mount's route.
    GateMultiplayerMount none(nullptr, nullptr);
    // With no bootstrap text given, the path is declined altogether, unlike a changed one, which
    // is answered with the explaining script.
    EXPECT_EQ(none.handle(get), std::nullopt);
}

// A bridge that counts its launches; one launch can be held inside the
// bridge until released, to see what a prepare does meanwhile.
class CountingLaunches final : public PlayLaunchBridge {
public:
    // The flag is raised before the wait and lowered after it, so a test can watch a launch that
    // is inside. The wait releases the mutex, which lets the test take it to read the flag and to
    // release the launch.
    LaunchReply launch(const LaunchRequest&) override {
        std::unique_lock lock(mutex);
        ++calls;
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold_inside; });
        inside = false;
        return {true, "launching", "Starting the hunt..."};
    }
    // This kind is counted but does not look at hold_inside, so it returns at once even while a
    // launch is being held.
    Value launch_preissued(const AccountSession&, const LaunchSession&) override {
        std::lock_guard lock(mutex);
        ++calls;
        return json::Object{{"ok", true}};
    }
    // Guards the three fields below it whenever a launch runs on another thread. A test using a
    // single thread may read them without it.
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_inside = false;
    bool inside = false;
    // Counts both launch kinds together, so a test can tell whether a refused launch reached the
    // bridge.
    int calls = 0;
};

// Walks the guard through its states in order: open, held, open again, stopped. The call count
// goes 2, 2, 4, 4, so launches get through in the open states only.
TEST(GateMounts, LaunchGuardHoldsBackEveryLaunchKind) {
    // A guard needs a bridge to pass launches on to, so a null one is refused at construction and
    // not at the first launch.
    EXPECT_THROW(GateLaunchGuard(nullptr), LauncherError);
    auto inner = std::make_shared<CountingLaunches>();
    GateLaunchGuard guard(inner);
    const AccountSession account(std::string(43, 'b'), Account(std::string(32, 'a'), "hunter", "Hunter"));
    const LaunchSession launch(std::string(40, '1'), std::string(40, '2'), std::string(40, '3'));
    const LaunchRequest play{account.token(), "a", "hunter", "Hunter", "reserve.a", "spawn.a", "time.0900"};
    EXPECT_TRUE(guard.allowed());
    EXPECT_EQ(guard.launch_preissued(account, launch), json::parse(R"({"ok": true})"));
    EXPECT_TRUE(guard.launch(play).ok);
    // A UI update being prepared: both kinds refused before the bridge (the
    // seam then revokes its session); a cancel lets launches through again.
    EXPECT_TRUE(guard.hold());
    // The two kinds are refused in different ways: the preissued one throws, while the plain one
    // returns a "busy" reply that can be shown to the player.
    EXPECT_THROW(guard.launch_preissued(account, launch), LauncherError);
    EXPECT_EQ(guard.launch(play), (LaunchReply{false, "busy", std::string(LAUNCHES_HELD_BACK_TEXT)}));
    // Still the two launches made before the hold, so neither refused one got through.
    EXPECT_EQ(inner->calls, 2);
    guard.allow();
    guard.launch_preissued(account, launch);
    EXPECT_TRUE(guard.launch(play).ok);
    EXPECT_EQ(inner->calls, 4);
    // A shutdown holds back for good.
    guard.stop();
    EXPECT_FALSE(guard.launch(play).ok);
    // The count stays at 4 after the stop, so the refusal came from the guard and not from the
    // bridge.
    EXPECT_EQ(inner->calls, 4);
}

// hold() must answer without blocking on a launch in flight. If it waited instead, this test would
// hang, because the launch is released only after hold() has returned.
TEST(GateMounts, APrepareNeverWaitsBehindALaunchStart) {
    auto inner = std::make_shared<CountingLaunches>();
    GateLaunchGuard guard(inner);
    const LaunchRequest play{std::string(43, 'b'), "a", "hunter", "Hunter", "reserve.a", "spawn.a", "time.0900"};
    // Set without the lock, which is fine because the second thread does not exist yet.
    inner->hold_inside = true;
    std::thread starting([&] { EXPECT_TRUE(guard.launch(play).ok); });
    {
        // Wait until the launch is really inside the bridge. Without this, hold() could run first
        // and succeed, and the launch would then be the one refused.
        std::unique_lock lock(inner->mutex);
        inner->changed.wait(lock, [&] { return inner->inside; });
    }
    // Answered at once while the start is still inside the bridge: refused,
    // and launches stay allowed.
    EXPECT_FALSE(guard.hold());
    // A refused hold must leave no trace: the guard stays open and the player can go on launching.
    EXPECT_TRUE(guard.allowed());
    {
        std::lock_guard lock(inner->mutex);
        inner->hold_inside = false;
        inner->changed.notify_all();
    }
    // The join comes before the next hold, so the launch has left the guard as well as the bridge.
    // Holding earlier could still find it in flight.
    starting.join();
    // Nothing in flight any more: the next prepare drains.
    EXPECT_TRUE(guard.hold());
    EXPECT_FALSE(guard.allowed());
}

const std::string SERVICE_ACCOUNT = "0123456789abcdef0123456789abcdef";
// The prefix has 14 characters and the filler 29, which makes 43. The readable prefix also makes
// it easy to search answers and notes for a leaked bearer.
const std::string SERVICE_BEARER = "sErViCeBeArEr_" + std::string(29, 'q');  // 43 characters
const std::string PASSWORD = "correct horse battery";

// The gate's sign-in and logout over a real store, the account mount and a
// recording account service.
struct SignInWorld {
    // The member initialisers have already run, so the store and the service exist here. The
    // routes and hooks capture this, so a world must stay where it was built and is not to be
    // moved or copied.
    SignInWorld() {
        service.set("/vessaline/v1/login", [this](const testing::RecordedRequest& request) {
            const Value body = json::parse(request.body);
            // The scripted service knows a single password and ignores the username, so a test
            // picks success or a 401 through the password alone.
            if (body.at("password").as_string() != PASSWORD) return testing::ScriptedAnswer::json(401, "{}");
            return testing::ScriptedAnswer::json(
                200, R"({"session_token":")" + SERVICE_BEARER + R"(","account":{"id":")" + SERVICE_ACCOUNT +
                         R"(","username":"hunter","display_name":"Hunter"}})");
        });
        service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
        service.set_json("/v1/Me/poll", 200, R"({"counter": 4})");
        mount = std::make_shared<GateAccountMount>(mount_settings(service, store, notes));
        GateSignInSettings sign_in_settings;
        sign_in_settings.store = store;
        // The sign-in gets its own client for the same service, so the requests of the sign-in and
        // of the account mount land in one recorded list and their order can be compared.
        sign_in_settings.client =
            std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse(service.origin()));
        sign_in_settings.signed_in = {[this](const Value& a) { mount->signed_in(a); }};
        // Two hooks run on a logout: the mount's, which ends the read session, and a counter
        // standing where multiplayer would be told.
        sign_in_settings.signed_out = {[this](const Value& a) { mount->signed_out(a); },
                                       [this](const Value&) { ++multiplayer_logouts; }};
        sign_in = std::make_unique<GateSignIn>(std::move(sign_in_settings));
    }

    // A missing type or cookie is passed as nullopt, which is a request without that header and
    // not one with an empty value.
    std::optional<GatePageResponse> post(std::string_view path, std::string body,
                                         std::optional<std::string> type = "application/json",
                                         std::optional<std::string> cookie = std::nullopt) {
        GateMountRequest request;
        request.method = "POST";
        request.path = std::string(path);
        request.body = std::move(body);
        request.content_type = std::move(type);
        request.cookie = std::move(cookie);
        return sign_in->handle(request);
    }

    // Returns the first Set-Cookie value with its attributes, or nullopt when there is none.
    // Callers cut it at the first semicolon to get what a browser would send back.
    static std::optional<std::string> set_cookie(const GatePageResponse& response) {
        for (const auto& [name, value] : response.headers) {
            if (name == "Set-Cookie") return value;
        }
        return std::nullopt;
    }

    // Declaration order matters: the store's initialiser uses the directory, so the directory must
    // come first. Destruction runs the other way, so the sign-in and the mount go before the
    // store, the notes and the service they use.
    testing::TempDir dir;
    testing::ServiceStandIn service;
    testing::Notes notes;
    std::shared_ptr<LauncherStore> store = std::make_shared<LauncherStore>(dir / "launcher-store.json");
    std::shared_ptr<GateAccountMount> mount;
    std::unique_ptr<GateSignIn> sign_in;
    int multiplayer_logouts = 0;
};

TEST(GateSignIn, RefusedSignInsOpenNothing) {
    SignInWorld world;
    const std::string good = R"({"username":"hunter","password":")" + PASSWORD + "\"}";
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> type;
        int status;
        // Whether the service should be asked at all. A malformed body must be stopped in the
        // launcher, and only a well-formed one may cost a request.
        bool reaches_service;
    } cases[] = {
        {"no content type", good, std::nullopt, 400, false},
        {"a form", "username=hunter&password=x", "application/x-www-form-urlencoded", 400, false},
        {"an extra key", R"({"username":"hunter","password":"x","remember":true})", "application/json", 400, false},
        {"a number for a password", R"({"username":"hunter","password":7})", "application/json", 400, false},
        {"a doubled key", R"({"username":"hunter","username":"other","password":"x"})", "application/json", 400,
         false},
        {"not JSON", "{", "application/json", 400, false},
        {"a wrong password", R"({"username":"hunter","password":"wrong horse"})", "application/json; charset=utf-8",
         401, true},
    };
    // The expected total so far, since the service's count runs on across the cases. It stays 0
    // through the six malformed bodies and becomes 1 at the wrong password.
    int sent = 0;
    for (const auto& c : cases) {
        const auto answer = world.post(SIGN_IN_PATH, c.body, c.type);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_EQ(SignInWorld::set_cookie(*answer), std::nullopt) << c.name;
        const Value body = json::parse(answer->body);
        EXPECT_EQ(body.at("ok"), Value(false)) << c.name;
        // The word "horse" is part of both the right and the wrong password, so this one search
        // catches either being echoed in an answer.
        EXPECT_EQ(answer->body.find("horse"), std::string::npos) << c.name;
        sent += c.reaches_service ? 1 : 0;
        EXPECT_EQ(world.service.count("/vessaline/v1/login"), sent) << c.name;
    }
    EXPECT_EQ(world.store->get_by_key("hunter"), std::nullopt);  // no launcher account made
    GateMountRequest get;
    get.path = std::string(SIGN_IN_PATH);
    // On its own path the sign-in refuses a GET with 405; on a foreign path, below, it gives no
    // answer.
    EXPECT_EQ(world.sign_in->handle(get)->status, 405);
    get.path = "/v1/Me/poll";
    EXPECT_EQ(world.sign_in->handle(get), std::nullopt);
}

// A sign-in the service accepted but the launcher could not complete says
// why on the page, and ends the new bearer at the service.
TEST(GateSignIn, ASignInThatCannotBeCompletedSaysWhy) {
    // A damaged store: refused before the service is asked, with the
    // store's own sentence (nothing of the service to end).
    SignInWorld world;
    const std::string damaged_said(gate_notice_text(GateNotice::store_damaged));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the sign-in reads the file. The text is cut off in the middle of an object and cannot be
    // parsed.
    std::ofstream(world.store->path(), std::ios::trunc) << "{\"accounts\":";
    const auto answer = world.post(SIGN_IN_PATH, R"({"username":"hunter","password":")" + PASSWORD + "\"}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(json::parse(answer->body).at("message"), Value("Sign-in could not be completed. " + damaged_said));
    EXPECT_EQ(answer->body.find(PASSWORD), std::string::npos);
    // Neither a login nor a logout reached the service: the store is read first, so no bearer is
    // issued that would then have to be ended.
    EXPECT_EQ(world.service.count("/vessaline/v1/login"), 0);
    EXPECT_EQ(world.service.count("/vessaline/v1/logout"), 0);
    // A logout needs the store to find the account behind the cookie. With the store damaged it
    // answers 503 and adds that nothing was ended, so the player is not told that she is signed
    // out.
    const auto out = world.post(LOGOUT_PATH, "", std::nullopt, "bvx_session=0123");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 503);
    EXPECT_EQ(json::parse(out->body).at("message"),
              Value("Signing out could not be completed. " + damaged_said + " " + std::string(LOGOUT_NOTHING_ENDED_TEXT)));

    // A store that fails only once the service accepted (another launcher
    // copy left bytes that are no store while the service was asked): the
    // bearer the service issued ends there.
    SignInWorld refused;
    // The store must be healthy when the sign-in begins, so that the first check passes and the
    // damage comes only with the service's answer.
    refused.store->register_account("hunter", PASSWORD);
    // This replaces the login route set by the world. It ruins the store file and then accepts the
    // sign-in, so the failure falls between the service's yes and the launcher's own write.
    refused.service.set("/vessaline/v1/login", [&](const testing::RecordedRequest&) {
        std::ofstream(refused.store->path(), std::ios::trunc) << "{\"accounts\":";
        return testing::ScriptedAnswer::json(200, R"({"session_token":")" + SERVICE_BEARER + R"(","account":{"id":")" +
                                                      SERVICE_ACCOUNT + R"(","username":"hunter","display_name":"Hunter"}})");
    });
    const auto late = refused.post(SIGN_IN_PATH, R"({"username":"hunter","password":")" + PASSWORD + "\"}");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 503);
    EXPECT_EQ(json::parse(late->body).at("message"), Value("Sign-in could not be completed. " + damaged_said));
    EXPECT_EQ(refused.service.count("/vessaline/v1/login"), 1);
    // Exactly one logout for the one login: the bearer that could not be stored is not left alive
    // at the service.
    EXPECT_EQ(refused.service.count("/vessaline/v1/logout"), 1);
}

// A hunter whose password verifier is of a profile the store never runs
// (what a tool that writes every number as a float or as text leaves, or a
// work factor past the memory ceiling) signs in on this launcher again: the
// service alone decides, each try asks it once, and her confirmed sign-in
// replaces the verifier. A password the service refuses changes nothing.
TEST(GateSignIn, AVerifierTheStoreNeverRunsIsReplacedByHerConfirmedSignIn) {
    // The first two hold the usual number 16384 in the wrong type, as a float and as text. The
    // third is a proper integer but 64 times larger, 1,048,576.
    for (const Value& n : {Value(16384.0), Value("16384"), Value(std::int64_t{1'048'576})}) {
        const std::string shape = json::to_compact_json(n);
        SignInWorld world;
        world.store->register_account("hunter", PASSWORD);
        Value document = json::parse(testing::read_all(world.store->path()));
        // Only the work factor is changed, and the rest of the verifier stays as the store wrote
        // it, so nothing else can explain the outcome.
        document.at("accounts").at("hunter").at("password").as_object().insert_or_assign("n", n);
        std::ofstream(world.store->path(), std::ios::trunc) << json::to_compact_json(document);
        // Read back as bytes, so the check after the refused password also notices a rewrite that
        // changes nothing but the formatting.
        const std::string planted = testing::read_all(world.store->path());

        const auto wrong = world.post(SIGN_IN_PATH, R"({"username":"hunter","password":"wrong horse"})");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401) << shape;
        EXPECT_EQ(world.service.count("/vessaline/v1/login"), 1) << shape;
        EXPECT_EQ(testing::read_all(world.store->path()), planted) << shape;
        // The first round replaces the verifier, the second signs in with the new one. With the
        // refused try before them, the login count is 2 and then 3.
        for (int round = 1; round <= 2; ++round) {
            const auto answer = world.post(SIGN_IN_PATH, R"({"username":"hunter","password":")" + PASSWORD + "\"}");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200) << shape << " " << answer->body;
            EXPECT_EQ(world.service.count("/vessaline/v1/login"), 1 + round) << shape;
            EXPECT_EQ(world.service.count("/vessaline/v1/logout"), 0) << shape;
        }
        const Value stored = json::parse(testing::read_all(world.store->path()));
        // The work factor is back to 16384 whichever of the three values was planted, and the
        // local check below passes with the same password.
        EXPECT_EQ(stored.at("accounts").at("hunter").at("password").at("n"), Value(16384)) << shape;
        EXPECT_TRUE(world.store->authenticate("hunter", PASSWORD)) << shape;
    }
}

TEST(GateSignIn, SignInLinksAndLogoutEndsTheReadSession) {
    SignInWorld world;
    // Signed in as "Hunter" here and as "hunter" later on; both must lead to the same account.
    const auto signed_in =
        world.post(SIGN_IN_PATH, R"({"username":"Hunter","password":")" + PASSWORD + "\"}");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;
    EXPECT_EQ(json::parse(signed_in->body), json::parse(R"({"ok": true})"));
    const std::optional<std::string> set = SignInWorld::set_cookie(*signed_in);
    ASSERT_TRUE(set);
    ASSERT_TRUE(set->starts_with("bvx_session="));
    EXPECT_NE(set->find("; HttpOnly; SameSite=Strict"), std::string::npos);
    // Keeps the part before the first semicolon, the name and value, and drops the attributes,
    // which a browser does not send back.
    const std::string cookie = set->substr(0, set->find(';'));
    // The account record is kept for the end of the test, where it is read directly through the
    // bridge after the browser session has gone.
    const std::optional<Value> account = resolve_browser_account(*world.store, GateMountRequest{.cookie = cookie});
    ASSERT_TRUE(account);
    EXPECT_EQ(account->at("compat").at("account_id"), Value(SERVICE_ACCOUNT));
    EXPECT_EQ(account->at("compat").at("session_token"), Value(SERVICE_BEARER));

    // A page read mints the account's gate read session once.
    GateMountRequest poll;
    poll.method = "POST";
    poll.path = "/v1/Me/poll";
    poll.cookie = cookie;
    ASSERT_TRUE(world.mount->handle(poll));
    ASSERT_TRUE(world.mount->handle(poll));
    // Two reads but one mint, so the second read reused the session of the first.
    EXPECT_EQ(world.service.count("/vessaline/v1/launch"), 1);

    // Signing in again (same bearer) starts a fresh generation: the next read
    // mints anew instead of reusing the earlier session.
    const auto again = world.post(SIGN_IN_PATH, R"({"username":"hunter","password":")" + PASSWORD + "\"}");
    ASSERT_EQ(again->status, 200);
    const std::string cookie2 = SignInWorld::set_cookie(*again)->substr(0, SignInWorld::set_cookie(*again)->find(';'));
    poll.cookie = cookie2;
    ASSERT_TRUE(world.mount->handle(poll));
    // The bearer did not change, so the new mint is due to the second sign-in itself. A read
    // session tied to the bearer alone would have been reused here.
    EXPECT_EQ(world.service.count("/vessaline/v1/launch"), 2);

    // The session cookie is sent behind another one, as a browser with several cookies would do,
    // and the logout must still find it.
    const auto out = world.post(LOGOUT_PATH, "", std::nullopt, "theme=dark; " + cookie2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 204);
    EXPECT_EQ(SignInWorld::set_cookie(*out), "bvx_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_EQ(world.multiplayer_logouts, 1);
    // The read session was revoked at the service with the bearer, before
    // the bearer itself was ended there.
    const auto requests = world.service.requests();
    // Only the two ending calls are kept, in the order they arrived. The revoke needs a bearer
    // that is still valid, so it has to come first.
    std::vector<std::string> tail;
    for (const auto& r : requests) {
        if (r.target == "/vessaline/v1/launch/revoke" || r.target == "/vessaline/v1/logout") tail.push_back(r.target);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"/vessaline/v1/launch/revoke", "/vessaline/v1/logout"}));
    for (const auto& r : requests) {
        if (r.target == "/vessaline/v1/launch/revoke") {
            // The session revoked is number 2, the one minted after the second sign-in, and this
            // is the only revoke recorded in the whole test.
            EXPECT_EQ(json::parse(r.body), json::parse(R"({"session": ")" + testing::session_number(2) + "\"}"));
        }
    }
    // The browser session is gone, and the bridge kept nothing: the same
    // record read directly mints a new session.
    EXPECT_EQ(resolve_browser_account(*world.store, GateMountRequest{.cookie = cookie2}), std::nullopt);
    EXPECT_EQ(world.mount->handle(poll), std::nullopt);
    // The snapshot for this account equals the one for no account, so the bridge remembers nothing
    // about it.
    EXPECT_EQ(world.mount->bridge().health_snapshot(&*account), world.mount->bridge().health_snapshot(nullptr));
    const Value stub = LauncherStore::poll_fields(*account);
    EXPECT_EQ(world.mount->bridge().read("/v1/Me/poll", "", &*account, &stub).body->at("counter"), Value(4));
    // The third mint shows that the bridge did not hold on to session 2 after revoking it.
    EXPECT_EQ(world.service.count("/vessaline/v1/launch"), 3);

    // A logout without a session only clears the cookie.
    EXPECT_EQ(world.post(LOGOUT_PATH, "", std::nullopt)->status, 204);
    // Still 1: without a session there is no account to tell the hooks about.
    EXPECT_EQ(world.multiplayer_logouts, 1);
    // The notes gathered over the whole run must contain neither the bearer nor the password.
    for (const std::string& line : world.notes.lines) {
        EXPECT_EQ(line.find(SERVICE_BEARER), std::string::npos) << line;
        EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
}

// The Play route over a signed-in account: a recording bridge takes what
// reaches it; the catalogue comes from the recording service.
struct PlayWorld : SignInWorld {
    class RecordingBridge final : public PlayLaunchBridge {
    public:
        // Keeps a copy of each request, so a test can inspect it after the route has returned.
        LaunchReply launch(const LaunchRequest& request) override {
            requests.push_back(request);
            return {true, "launching", "Starting the hunt..."};
        }
        Value launch_preissued(const AccountSession&, const LaunchSession&) override { return Value(); }
        std::vector<LaunchRequest> requests;
    };

    // The base world is complete before this runs, so the constructor can sign in through the real
    // route and use the cookie it hands out.
    PlayWorld() {
        // The tent's spawn id is derived from the account and the item's guid, 42. Putting the
        // derived id in the catalogue is what makes item 42 launchable for this account; another
        // guid derives an id the catalogue lacks.
        const std::string tent = service_tent_spawn_deriver()(SERVICE_ACCOUNT, 42);
        catalog = R"({"client_build":"build-1.0","reserves":[)"
                  R"({"id":"reserve.lorn","name":"Lornfrost","spawns":[{"id":"spawn.lorn.lodge.900","name":"Lodge"},)"
                  R"({"id":")" + tent + R"(","name":"Tent"}]},)"
                  R"({"id":"reserve.bran","name":"Branwick","spawns":[{"id":"spawn.main-lodge","name":"Main"}]}],)"
                  R"("loadouts":[{"id":"loadout.1","name":"Rifle"}],)"
                  R"("time_options":[{"id":"time.0500","name":"05:00"},{"id":"time.0900","name":"09:00"}]})";
        service.set("/vessaline/v1/catalog",
                    [this](const testing::RecordedRequest&) { return testing::ScriptedAnswer::json(200, catalog); });
        const auto signed_in = post(SIGN_IN_PATH, R"({"username":"hunter","password":")" + PASSWORD + "\"}");
        // If the sign-in failed, the cookie ends up empty and the tests fail on their status
        // checks instead of crashing here.
        const std::string set = set_cookie(*signed_in).value_or("");
        cookie = set.substr(0, set.find(';'));
        GatePlaySettings settings;
        settings.store = store;
        settings.client = std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse(service.origin()));
        settings.launches = bridge;
        settings.world_item_spawn = service_tent_spawn_deriver();
        play = std::make_unique<GatePlay>(std::move(settings));
    }

    GatePageResponse play_with(std::string body, std::optional<std::string> with_cookie,
                               std::optional<std::string> type = "application/json") {
        GateMountRequest request;
        request.method = "POST";
        request.path = std::string(PLAY_PATH);
        request.body = std::move(body);
        request.content_type = std::move(type);
        request.cookie = std::move(with_cookie);
        // The result is dereferenced unchecked, which relies on the route answering whatever is
        // sent to its own path, refusals included.
        return *play->handle(request);
    }

    std::string catalog;
    std::string cookie;
    // Shared with the play route, so the tests can read the recorded requests while the route
    // holds the same bridge.
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    std::unique_ptr<GatePlay> play;
};

TEST(GatePlay, SelectionsReachTheBridgeAsCatalogueIds) {
    PlayWorld world;
    // The page may name a reserve by number or by text, and the text may carry spaces, a leading #
    // or any letter case. Lodge "LODGE900", 900 and "900" all lead to the spawn ending in
    // lodge.900, and Branwick's lodge 100 leads to its main lodge.
    const struct {
        const char* body;
        std::string reserve;
        std::string spawn;
    } cases[] = {
        {R"({"reserve":"LORNFROST","lodge":"LODGE900"})", "reserve.lorn", "spawn.lorn.lodge.900"},
        {R"({"reserve":10,"lodge":900})", "reserve.lorn", "spawn.lorn.lodge.900"},
        {R"({"reserve":" #lornfrost ","lodge":"900"})", "reserve.lorn", "spawn.lorn.lodge.900"},
        {R"({"reserve":"BRANWICK","lodge":100})", "reserve.bran", "spawn.main-lodge"},
        {R"({"worldItem":{"guid":" 42 ","define":"tent"}})", "reserve.lorn", service_tent_spawn_deriver()(SERVICE_ACCOUNT, 42)},
    };
    for (const auto& c : cases) {
        const GatePageResponse answer = world.play_with(c.body, world.cookie);
        EXPECT_EQ(answer.status, 200) << c.body;
        EXPECT_EQ(json::parse(answer.body), json::parse(R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
        ASSERT_FALSE(world.bridge->requests.empty()) << c.body;
        // The newest request belongs to this case, because each case adds one; the size check
        // after the loop confirms it.
        const LaunchRequest& sent = world.bridge->requests.back();
        EXPECT_EQ(sent.reserve_id, c.reserve) << c.body;
        EXPECT_EQ(sent.spawn_id, c.spawn) << c.body;
        // No selection names an hour, and the launch takes 09:00 although 05:00 is listed first in
        // the catalogue.
        EXPECT_EQ(sent.time_id, "time.0900") << c.body;
        // The signed-in account's own values.
        EXPECT_EQ(sent.session_token, SERVICE_BEARER);
        EXPECT_EQ(sent.account_id, SERVICE_ACCOUNT);
        EXPECT_EQ(sent.username, "hunter");
        EXPECT_EQ(sent.display_name, "Hunter");
    }
    EXPECT_EQ(world.bridge->requests.size(), std::size(cases));
}

TEST(GatePlay, BadInputIsAClearRefusalThatStartsNothing) {
    PlayWorld world;
    const std::string good = R"({"reserve":"LORNFROST","lodge":900})";
    const struct {
        const char* name;
        std::string body;
        // An empty text stands for the signed-in cookie, which cannot be written in the table
        // because it is made at run time. nullopt means that no cookie is sent.
        std::optional<std::string> cookie;
        std::optional<std::string> type;
        std::optional<std::string> catalog;  // the service's answer, when it changes
        int catalog_status;
        // A 400 means the selection itself makes no sense, a 409 that it is valid but not in the
        // catalogue, and a 502 that the catalogue could not be used. Lodge 902 is unknown and
        // gives 400, while 901 is known but not offered and gives 409. The guid 2147483648 is one
        // more than a signed 32-bit number can hold.
        int status;
        const char* reply_status;
    } cases[] = {
        {"not signed in", good, std::nullopt, "application/json", std::nullopt, 200, 401, "error"},
        {"a forged session", good, "bvx_session=forged", "application/json", std::nullopt, 200, 401, "error"},
        {"a form", "reserve=10&lodge=900", "", "application/x-www-form-urlencoded", std::nullopt, 200, 400, "invalid"},
        {"not JSON", "{", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"an empty body", "", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"an extra key", R"({"reserve":10,"lodge":900,"x":1})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"both kinds", R"({"reserve":10,"lodge":900,"worldItem":{"guid":42}})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"an unknown reserve", R"({"reserve":"NOWHERE","lodge":900})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"an unknown lodge", R"({"reserve":"LORNFROST","lodge":902})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"a lodge of another reserve", R"({"reserve":"ALDERHOLM","lodge":100})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"a guid out of range", R"({"worldItem":{"guid":2147483648}})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"a truth value guid", R"({"worldItem":{"guid":true}})", "", "application/json", std::nullopt, 200, 400, "invalid"},
        {"a lodge not offered", R"({"reserve":"LORNFROST","lodge":901})", "", "application/json", std::nullopt, 200, 409, "unavailable"},
        {"a world item not owned", R"({"worldItem":{"guid":43}})", "", "application/json", std::nullopt, 200, 409, "unavailable"},
        {"a catalogue error", good, "", "application/json", std::string("{}"), 500, 502, "error"},
        {"a malformed catalogue", good, "", "application/json", std::string(R"({"client_build":"b"})"), 200, 502, "error"},
        {"a catalogue of hours the page cannot map", good, "", "application/json",
         std::string(R"({"client_build":"b","reserves":[{"id":"r","name":"R","spawns":[{"id":"s.lodge.900","name":"L"}]}],)"
                     R"("loadouts":[{"id":"l","name":"L"}],"time_options":[{"id":"time.0930","name":"x"}]})"),
         200, 502, "error"},
    };
    for (const auto& c : cases) {
        // The replaced route stays in place for the cases after it, so the rows that change the
        // catalogue have to stand at the end of the table.
        if (c.catalog) {
            world.service.set("/vessaline/v1/catalog", [&c](const testing::RecordedRequest&) {
                return testing::ScriptedAnswer::json(c.catalog_status, *c.catalog);
            });
        }
        const std::optional<std::string> cookie = c.cookie && c.cookie->empty() ? world.cookie : c.cookie;
        const GatePageResponse answer = world.play_with(c.body, cookie, c.type);
        EXPECT_EQ(answer.status, c.status) << c.name;
        const Value reply = json::parse(answer.body);
        EXPECT_EQ(reply.at("ok"), Value(false)) << c.name;
        EXPECT_EQ(reply.at("status").as_string(), c.reply_status) << c.name;
        EXPECT_FALSE(reply.at("message").as_string().empty()) << c.name;
        EXPECT_EQ(answer.body.find(SERVICE_BEARER), std::string::npos) << c.name;
        // The bridge is shared by all the cases, so this holds only as long as none of them so far
        // has started a launch.
        EXPECT_TRUE(world.bridge->requests.empty()) << c.name;
    }
    // No launch session was asked for at the service.
    EXPECT_EQ(world.service.count("/vessaline/v1/launch"), 0);
    // Only POST; other paths are not the route's.
    GateMountRequest get;
    get.path = std::string(PLAY_PATH);
    EXPECT_EQ(world.play->handle(get)->status, 405);
    get.path = "/_launch/status";
    EXPECT_EQ(world.play->handle(get), std::nullopt);
}

TEST(GatePlay, AnUnbuiltBridgeAnswersEveryPlayWithItsError) {
    // Builds a play route with no store, client or bridge, just the sentence that says why the
    // bridge could not be built.
    const auto play = GatePlay::unavailable("The game directory must be absolute.");
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(PLAY_PATH);
    request.content_type = "application/json";
    // A well-formed selection without a cookie: the answer is 503 and not 401, so the reason is
    // given before the sign-in is looked at.
    request.body = R"({"reserve":10,"lodge":900})";
    const auto answer = play->handle(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(json::parse(answer->body),
              json::parse(R"({"ok":false,"status":"error","message":"The game directory must be absolute."})"));
}

}  // namespace
}  // namespace brackmoor::launcher
