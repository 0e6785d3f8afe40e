// A hunter's service authority over time, as the gate keeps it: the device
// credential asked for at sign-in and forgotten at logout, the strict
// resolution of every page's browser session, the renewal of a lapsed access
// bearer with the kept credential, and what a refused credential, a silent
// service or a strange answer leave behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"
#include "launcher/accounts/gate_routes/gate_backgrounds.hpp"
#include "launcher/accounts/gate_routes/gate_play.hpp"
#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/gate_routes/gate_sessions.hpp"
#include "launcher/accounts/gate_routes/gate_sign_in.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"
#include "launcher/launch/private_api/transport.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/file_helpers.hpp"
#include "support/read_only_folder.hpp"
#include "platform/credential_protector.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = BearerRenewalResult::Kind;

const std::string ACCOUNT_ID = "0123456789abcdef0123456789abcdef";
const std::string OTHER_ID = "fedcba9876543210fedcba9876543210";
const std::string FIRST_BEARER(43, 'a');
const std::string RENEWED_BEARER(43, 'b');
const std::string DEVICE(43, 'd');
const std::string OTHER_BEARER(43, 'o');
const std::string OTHER_DEVICE(43, 'e');

std::string session_answer(const std::string& bearer, const std::string& account_id = ACCOUNT_ID,
                           const std::string& username = "hunter") {
    return R"({"session_token":")" + bearer + R"(","account":{"id":")" + account_id + R"(","username":")" + username +
           R"(","display_name":"Hunter"}})";
}

std::string compat_text(const std::optional<Value>& record, std::string_view field) {
    if (!record) return "";
    const Value* v = record->at("compat").find(field);
    return v != nullptr && v->is_string() ? v->as_string() : "";
}

// One launcher store with its credential sidecar, a hunter and a second
// account linked to the scripted service, and the gate's sessions over them.
struct World {
    testing::TempDir dir;
    ManualClock clock{std::chrono::system_clock::now()};
    testing::ServiceStandIn service;
    std::shared_ptr<LauncherStore> store;
    std::string cookie;
    std::string other_cookie;

    World() {
        service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
        LauncherStoreOptions options;
        options.compat_credential_protector =
            std::make_shared<platform::KeyFileCredentialProtector>(dir / "credential.key");
        options.compat_credential_clock = &clock;
        store = std::make_shared<LauncherStore>(dir / "launcher-store.json", options);
        store->register_account("Hunter", "pw");
        store->register_account("Other", "pw");
        const std::int64_t now = seconds();
        store->link_compat("hunter", ACCOUNT_ID, "hunter", "Hunter", FIRST_BEARER, now, DEVICE, now);
        // The hunter's device credential is the newest: the remembered one.
        store->link_compat("other", OTHER_ID, "other", std::nullopt, OTHER_BEARER, now, OTHER_DEVICE, now - 10);
        cookie = "bvx_session=" + store->issue_session("hunter");
        other_cookie = "bvx_session=" + store->issue_session("other");
    }

    std::int64_t seconds() const { return unix_microseconds(clock.now()) / 1'000'000; }

    std::shared_ptr<GateSessions> sessions(const std::string& origin) {
        return std::make_shared<GateSessions>(GateSessionSettings{
            store, std::make_shared<const DeviceCredentialClient>(PrivateServerEndpoint::parse(origin)), &clock});
    }
    std::shared_ptr<GateSessions> sessions() { return sessions(service.origin()); }

    GateMountRequest page(const std::string& with_cookie) const {
        GateMountRequest request;
        request.method = "POST";
        request.path = "/v1/Me/me";
        request.cookie = with_cookie;
        return request;
    }
    GateMountRequest page() const { return page(cookie); }
};

TEST(GateSessions, ALapsedBearerIsRenewedWithTheKeptDeviceCredential) {
    World world;
    world.service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));
    auto sessions = world.sessions();

    // Live: the page's hunter as linked, nothing asked of the service.
    EXPECT_EQ(compat_text(sessions->resolve(world.page()), "session_token"), FIRST_BEARER);
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 0);

    // A day later the access bearer has lapsed: the strict resolution alone
    // finds no bearer, the gate renews it once with the device credential.
    world.clock.advance(86'400s);
    EXPECT_EQ(resolve_browser_account(*world.store, world.page()), std::nullopt);
    const std::optional<Value> renewed = sessions->resolve(world.page());
    EXPECT_EQ(compat_text(renewed, "session_token"), RENEWED_BEARER);
    EXPECT_EQ(compat_text(renewed, "refresh_token"), DEVICE);
    ASSERT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
    const testing::RecordedRequest sent = world.service.requests().back();
    EXPECT_EQ(json::parse(sent.body), Value(json::Object{{"refresh_token", DEVICE}}));
    EXPECT_TRUE(sent.values("Authorization").empty());

    // Every later page of the day, and the page routes' own resolution, see
    // the renewed bearer without asking again.
    EXPECT_EQ(compat_text(resolve_browser_account(*world.store, world.page()), "session_token"), RENEWED_BEARER);
    EXPECT_EQ(compat_text(sessions->resolve(world.page()), "session_token"), RENEWED_BEARER);
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
    // The renewal was persisted with the same device credential.
    EXPECT_EQ(compat_text(world.store->remembered_account(), "session_token"), RENEWED_BEARER);
}

TEST(GateSessions, WhatARenewalThatFailsLeaves) {
    const struct {
        const char* name;
        int status;
        std::string body;
        bool device_forgotten;  // the launcher forgot the device with the service
    } cases[] = {
        {"refused", 401, R"({"error":"authentication_failed"})", true},
        {"forbidden", 403, "{}", true},
        {"service failing", 503, R"({"error":"service_unavailable"})", false},
        {"not a session", 200, R"({"session_token":"x"})", false},
        {"another account", 200, session_answer(RENEWED_BEARER, OTHER_ID), false},
    };
    for (const auto& c : cases) {
        World world;
        world.service.set_json("/vessaline/v1/session/refresh", c.status, c.body);
        auto sessions = world.sessions();
        world.clock.advance(86'400s);
        EXPECT_EQ(sessions->resolve(world.page()), std::nullopt) << c.name;
        // Signed out: no page route takes the request as the hunter's.
        EXPECT_EQ(resolve_browser_account(*world.store, world.page()), std::nullopt) << c.name;
        const auto [record, state] = world.store->resolve_authoritative_session_state(world.cookie.substr(12));
        if (c.device_forgotten) {
            EXPECT_EQ(state, SessionState::missing) << c.name;
            EXPECT_EQ(world.store->get_by_key("hunter")->at("compat").find("refresh_token"), nullptr) << c.name;
            EXPECT_EQ(compat_text(world.store->remembered_account(), "account_id"), OTHER_ID) << c.name;
        } else {
            // Kept for a later page, when the service answers again.
            EXPECT_EQ(state, SessionState::ok) << c.name;
            EXPECT_EQ(compat_text(record, "refresh_token"), DEVICE) << c.name;
        }
        // The store keeps the other account and its device credential.
        EXPECT_EQ(compat_text(world.store->resolve_session(world.other_cookie.substr(12)), "refresh_token"),
                  OTHER_DEVICE)
            << c.name;
        // A bearer issued for another account is ended at the service.
        const bool foreign = c.body.find(OTHER_ID) != std::string::npos;
        EXPECT_EQ(world.service.count("/vessaline/v1/logout"),
                  foreign ? world.service.count("/vessaline/v1/session/refresh") : 0)
            << c.name;
    }
}

TEST(GateSessions, AServiceThatDoesNotAnswerLeavesTheCredentialForLater) {
    World world;
    world.service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));
    world.clock.advance(86'400s);
    const std::uint16_t closed = testing::free_port();
    EXPECT_EQ(world.sessions("http://127.0.0.1:" + std::to_string(closed))->resolve(world.page()), std::nullopt);
    EXPECT_EQ(compat_text(world.sessions()->resolve(world.page()), "session_token"), RENEWED_BEARER);
}

TEST(GateSessions, OnlyAKnownBrowserSessionIsEverRenewed) {
    World world;
    auto sessions = world.sessions();
    world.clock.advance(86'400s);
    for (const std::string& cookie :
         {std::string(), std::string("bvx_session=never-issued"), world.cookie + "; " + world.cookie}) {
        EXPECT_EQ(sessions->resolve(world.page(cookie)), std::nullopt) << cookie;
    }
    // The remembered hunter (the newest device credential) is renewed once
    // at start-up, in the background; nothing else is asked.
    sessions->wait_idle();
    sessions.reset();
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
    // An unknown session leaves the store's rows alone.
    EXPECT_EQ(world.store->resolve_authoritative_session_state(world.cookie.substr(12)).second, SessionState::ok);
}

// A store that cannot be read identifies nobody: signed out, and the gate's
// notices say why, each failure with its own sentence (another launcher copy
// holds it, its bytes are damaged, a folder or a link stands there, its
// owner may not read it), until the store is read again.
TEST(GateSessions, AStoreThatCannotBeReadSignsOutAndSaysWhy) {
    enum class Harm { damaged, busy, folder, link, mode, lock };
    for (const Harm harm : {Harm::damaged, Harm::busy, Harm::folder, Harm::link, Harm::mode, Harm::lock}) {
        SCOPED_TRACE(static_cast<int>(harm));
        World world;
        LauncherStoreOptions options;
        options.compat_credential_protector =
            std::make_shared<platform::KeyFileCredentialProtector>(world.dir / "credential.key");
        options.compat_credential_clock = &world.clock;
        // A holder past it is "busy" at once; the other harms keep the usual
        // wait, so the gate's own background work is never taken for one.
        if (harm == Harm::busy) options.lock_budget = 50ms;
        world.store = std::make_shared<LauncherStore>(world.store->path(), options);
        auto sessions = world.sessions();
        const fs::path path = world.store->path();
        const std::string kept = testing::read_all(path);
        pid_t holder = -1;
        GateNotice said = GateNotice::store_damaged;
        if (harm == Harm::damaged) std::ofstream(path, std::ios::trunc) << "{\"schema\":";
        if (harm == Harm::busy) {
            said = GateNotice::store_busy;
            holder = testing::start_child([&](auto ready) {
                auto held = files::LockFile::acquire(world.dir / ".launcher-store.json.lock", {.mode = 0600});
                ready();
                while (true) ::pause();
            });
            ASSERT_GT(holder, 0);
        }
        if (harm == Harm::folder) {
            said = GateNotice::store_not_a_file;
            fs::remove(path);
            fs::create_directory(path);
        }
        if (harm == Harm::link) {
            said = GateNotice::store_link;
            std::ofstream(world.dir / "elsewhere.json") << kept;
            fs::remove(path);
            fs::create_symlink(world.dir / "elsewhere.json", path);
        }
        if (harm == Harm::mode) {
            said = GateNotice::store_mode;
            fs::permissions(path, fs::perms::none);
        }
        const fs::path lock = world.dir / ".launcher-store.json.lock";
        if (harm == Harm::lock) {
            said = GateNotice::store_lock;
            fs::remove(lock);
            fs::create_directory(lock);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sessions->resolve(world.page()), std::nullopt);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("The remembered account could not be renewed at start-up (launcher store"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(sessions->notices().sentences(), std::vector<std::string>{std::string(gate_notice_text(said))});
        if (holder > 0) testing::kill_and_reap(holder);
        if (harm == Harm::lock) fs::remove(lock);
        if (harm != Harm::busy) fs::remove(path);
        std::ofstream(path, std::ios::trunc) << kept;
        // The background work may still hold the store past the short wait
        // of the busy case: a later page reads it.
        EXPECT_TRUE(testing::eventually([&] { return sessions->resolve(world.page()) != std::nullopt; }));
        EXPECT_EQ(sessions->notices().sentences(), std::vector<std::string>{});
        sessions->wait_idle();
    }
}

// The launch status looks at the store from its first read, and again while
// a notice says it cannot be used, so the notice starts and ends with it.
TEST(GateSessions, TheLaunchStatusLooksAtTheStoreFromItsFirstRead) {
    World world;
    const fs::path path = world.store->path();
    const std::string kept = testing::read_all(path);
    std::ofstream(path, std::ios::trunc) << "{\"schema\":";
    auto sessions = world.sessions();
    sessions->look_at_store();
    const std::string damaged(gate_notice_text(GateNotice::store_damaged));
    EXPECT_EQ(sessions->notices().sentences(), std::vector<std::string>{damaged});
    fs::remove(path);
    fs::create_directory(path);
    sessions->look_at_store();
    EXPECT_EQ(sessions->notices().sentences(),
              std::vector<std::string>{std::string(gate_notice_text(GateNotice::store_not_a_file))});
    fs::remove(path);
    std::ofstream(path, std::ios::trunc) << kept;
    sessions->look_at_store();
    EXPECT_EQ(sessions->notices().sentences(), std::vector<std::string>{});
}

// A store problem that starts after the first status read is in the next
// one, and goes with it: each read looks again when the store file, its
// lock file or its folder changed since the last look, and only then.
TEST(GateSessions, TheLaunchStatusSeesAStoreProblemThatStartsAfterItsFirstRead) {
    World world;
    const fs::path path = world.store->path();
    const fs::path lock = path.parent_path() / ".launcher-store.json.lock";
    const std::string kept = testing::read_all(path);
    auto sessions = world.sessions();
    sessions->look_at_store();
    sessions->look_at_store();  // the lock file its first look made
    ASSERT_EQ(sessions->notices().sentences(), std::vector<std::string>{});
    const auto said = [&](GateNotice notice) { return std::vector<std::string>{std::string(gate_notice_text(notice))}; };
    const struct {
        const char* name;
        std::function<void()> harm;
        std::function<void()> mend;
        GateNotice notice;
    } cases[] = {
        {"damaged", [&] { std::ofstream(path, std::ios::trunc) << "{\"schema\":"; },
         [&] { std::ofstream(path, std::ios::trunc) << kept; }, GateNotice::store_damaged},
        {"folder at the store",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         },
         [&] {
             fs::remove(path);
             std::ofstream(path) << kept;
         },
         GateNotice::store_not_a_file},
        {"folder at the lock file",
         [&] {
             fs::remove(lock);
             fs::create_directory(lock);
         },
         [&] { fs::remove(lock); }, GateNotice::store_lock},
    };
    for (const auto& c : cases) {
        c.harm();
        sessions->look_at_store();
        EXPECT_EQ(sessions->notices().sentences(), said(c.notice)) << c.name;
        c.mend();
        sessions->look_at_store();
        sessions->look_at_store();
        EXPECT_EQ(sessions->notices().sentences(), std::vector<std::string>{}) << c.name;
    }
}

// A notice of something that happened (forgets removed) is told once; one
// of a state stays until it is cleared; looking is not telling.
TEST(GateNotices, AOnceNoticeIsClearedByItsTellingAndAStateNoticeStays) {
    GateNotices notices;
    notices.raise_once(GateNotice::pending_forgets_lost);
    notices.raise(GateNotice::pending_forgets_blocked);
    const std::vector<std::string> both{std::string(gate_notice_text(GateNotice::pending_forgets_lost)),
                                        std::string(gate_notice_text(GateNotice::pending_forgets_blocked))};
    EXPECT_EQ(notices.sentences(), both);
    EXPECT_EQ(notices.tell(), both);
    const std::vector<std::string> blocked{std::string(gate_notice_text(GateNotice::pending_forgets_blocked))};
    EXPECT_EQ(notices.tell(), blocked);
    EXPECT_EQ(notices.tell(), blocked);
    // Raised again as a state, a once-notice stays.
    notices.raise_once(GateNotice::store_damaged);
    notices.raise(GateNotice::store_damaged);
    (void)notices.tell();
    EXPECT_TRUE(notices.raised(GateNotice::store_damaged));
}

TEST(GateSessions, TheRememberedHunterIsRenewedAtStartUp) {
    World world;
    world.service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));
    world.clock.advance(86'400s);
    auto sessions = world.sessions();
    // Any first request, with no browser session at all.
    GateMountRequest status;
    status.path = "/_launch/status";
    EXPECT_EQ(sessions->renew(status), std::nullopt);
    ASSERT_TRUE(testing::eventually([&] {
        return compat_text(world.store->remembered_account(), "session_token") == RENEWED_BEARER;
    }));
    ASSERT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
    EXPECT_EQ(json::parse(world.service.requests().back().body).at("refresh_token"), Value(DEVICE));
    EXPECT_EQ(compat_text(world.store->remembered_account(), "session_token"), RENEWED_BEARER);
    // Once only; the hunter's page then finds the bearer renewed.
    (void)sessions->renew(status);
    EXPECT_EQ(compat_text(sessions->resolve(world.page()), "session_token"), RENEWED_BEARER);
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
}

// A device credential another launcher process left in the sidecar renews
// the hunter; the same file foreign, linked or corrupt signs the hunter out,
// silently, and leaves the other account alone. (The device credential this
// process held before is let go of as the test relinks her with a bearer
// alone: the gate rightly asks the service to forget it, so the sidecar's
// is another one, and what the gate sent is looked at once its background
// work has ended.)
TEST(GateSessions, ASidecarThatIsForeignLinkedOrCorruptSignsOnlyTheHunterOut) {
    const std::string written(43, 's');
    enum class Harm { none, corrupt, foreign, linked };
    for (const Harm harm : {Harm::none, Harm::corrupt, Harm::foreign, Harm::linked}) {
        SCOPED_TRACE(static_cast<int>(harm));
        World world;
        world.service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));
        // This process holds the access bearer alone.
        world.store->link_compat("hunter", ACCOUNT_ID, "hunter", "Hunter", FIRST_BEARER, world.seconds());
        world.cookie = "bvx_session=" + world.store->issue_session("hunter");
        // Another process wrote its device credential, a day ago.
        const std::int64_t then = world.seconds() - 86'400;
        ManualClock at_then(from_unix_microseconds(then * 1'000'000));
        auto protector = std::make_shared<platform::KeyFileCredentialProtector>(world.dir / "credential.key");
        const fs::path written_for = harm == Harm::foreign ? world.dir / "elsewhere" / "launcher-store.json"
                                                           : world.store->path();
        fs::create_directories(written_for.parent_path());
        EncryptedCompatCredentialVault writer(written_for, protector, at_then);
        ASSERT_TRUE(writer.store("hunter", ACCOUNT_ID, FIRST_BEARER, then, written, then));
        const fs::path sidecar = EncryptedCompatCredentialVault(world.store->path(), protector).sidecar_path();
        if (harm == Harm::foreign) fs::copy_file(writer.sidecar_path(), sidecar, fs::copy_options::overwrite_existing);
        if (harm == Harm::corrupt) std::ofstream(sidecar, std::ios::trunc) << "{\"schema\":1,\"records\":";
        if (harm == Harm::linked) {
            fs::rename(sidecar, world.dir / "real-sidecar");
            fs::create_symlink(world.dir / "real-sidecar", sidecar);
        }

        world.clock.advance(86'400s);
        auto sessions = world.sessions();
        ::testing::internal::CaptureStderr();
        const std::optional<Value> record = sessions->resolve(world.page());
        sessions->wait_idle();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        if (harm == Harm::none) {
            EXPECT_EQ(compat_text(record, "session_token"), RENEWED_BEARER);
            EXPECT_EQ(compat_text(record, "refresh_token"), written);
        } else {
            EXPECT_EQ(record, std::nullopt);
            // That device credential never left the launcher.
            for (const auto& r : world.service.requests()) {
                EXPECT_EQ(r.body.find(written), std::string::npos) << r.target;
            }
        }
        EXPECT_EQ(compat_text(world.store->resolve_session(world.other_cookie.substr(12)), "refresh_token"),
                  OTHER_DEVICE);
        EXPECT_TRUE(world.store->get_by_key("other"));
    }
}

// The sign-in route asks for a device credential and links it; logout ends
// both credentials at the service. A refusal signs her in for the access
// bearer's life; a 2xx answer that cannot be used made a credential nobody
// here holds, so the sign-in ends its bearer (and, with it, what it minted)
// and is refused.
TEST(GateSessions, SignInRemembersTheDeviceAndLogoutForgetsIt) {
    const struct {
        const char* name;
        int status;
        std::string body;
        bool remembered;
        bool usable = true;
    } cases[] = {
        {"given", 200, R"({"refresh_token":")" + DEVICE + R"(","issued_at":1800000000})", true},
        {"refused", 401, R"({"error":"authentication_failed"})", false},
        {"short token", 200, R"({"refresh_token":"abc","issued_at":1800000000})", false, false},
        {"extra key", 200, R"({"refresh_token":")" + DEVICE + R"(","issued_at":1800000000,"x":1})", false, false},
        {"boolean time", 200, R"({"refresh_token":")" + DEVICE + R"(","issued_at":true})", false, false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        ManualClock clock{std::chrono::system_clock::now()};
        testing::ServiceStandIn service;
        service.set_json("/vessaline/v1/login", 200, session_answer(FIRST_BEARER));
        service.set_json("/vessaline/v1/session/remember", c.status, c.body);
        service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
        auto store = std::make_shared<LauncherStore>(dir / "launcher-store.json");
        const PrivateServerEndpoint endpoint = PrivateServerEndpoint::parse(service.origin());
        GateSignInSettings settings;
        settings.store = store;
        settings.client = std::make_shared<const PrivateServerClient>(endpoint);
        settings.sessions = std::make_shared<GateSessions>(
            GateSessionSettings{store, std::make_shared<const DeviceCredentialClient>(endpoint), &clock});
        settings.clock = &clock;
        GateSignIn routes(settings);

        GateMountRequest sign_in;
        sign_in.method = "POST";
        sign_in.path = std::string(SIGN_IN_PATH);
        sign_in.content_type = "application/json";
        sign_in.body = R"({"username":"hunter","password":"correct horse battery"})";
        const std::optional<GatePageResponse> signed_in = routes.handle(sign_in);
        ASSERT_TRUE(signed_in) << c.name;
        if (!c.usable) {
            EXPECT_EQ(signed_in->status, 503) << c.name << signed_in->body;
            ASSERT_EQ(service.count("/vessaline/v1/logout"), 1) << c.name;
            EXPECT_EQ(json::parse(service.requests().back().body),
                      Value(json::Object{{"end_minted_devices", true}}))
                << c.name;
            EXPECT_EQ(service.count("/vessaline/v1/session/forget"), 0) << c.name;
            EXPECT_EQ(store->remembered_account(), std::nullopt) << c.name;
            continue;
        }
        ASSERT_EQ(signed_in->status, 200) << c.name << signed_in->body;
        std::string cookie;
        for (const auto& [name, value] : signed_in->headers) {
            if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
        }
        sign_in.cookie = cookie;
        const std::optional<Value> record = resolve_browser_account(*store, sign_in);
        EXPECT_EQ(compat_text(record, "session_token"), FIRST_BEARER) << c.name;
        EXPECT_EQ(compat_text(record, "refresh_token"), c.remembered ? DEVICE : "") << c.name;
        ASSERT_EQ(service.count("/vessaline/v1/session/remember"), 1) << c.name;
        for (const auto& r : service.requests()) {
            if (r.target == "/vessaline/v1/session/remember") {
                EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer " + FIRST_BEARER}) << c.name;
                EXPECT_EQ(r.body, "{}") << c.name;
            }
        }

        GateMountRequest logout;
        logout.method = "POST";
        logout.path = std::string(LOGOUT_PATH);
        logout.cookie = cookie;
        EXPECT_EQ(routes.handle(logout)->status, 204) << c.name;
        EXPECT_EQ(service.count("/vessaline/v1/logout"), 1) << c.name;
        ASSERT_EQ(service.count("/vessaline/v1/session/forget"), c.remembered ? 1 : 0) << c.name;
        if (c.remembered) {
            EXPECT_EQ(json::parse(service.requests().back().body), Value(json::Object{{"refresh_token", DEVICE}}));
        }
        EXPECT_EQ(store->remembered_account(), std::nullopt) << c.name;
    }
}

// A store whose credentials live in a key-file sidecar, on the test's clock.
LauncherStoreOptions protected_store_options(const fs::path& dir, ManualClock& clock) {
    LauncherStoreOptions options;
    options.compat_credential_protector =
        std::make_shared<platform::KeyFileCredentialProtector>(dir / "credential.key");
    options.compat_credential_clock = &clock;
    options.clock = &clock;
    return options;
}

// A hunter signed in through the gate's own route, with the store's rows,
// its sidecar and the gate on one manual clock, so that moving it ages the
// browser session, its cookie and the kept credentials together.
struct SignedIn {
    testing::TempDir dir;
    ManualClock clock{std::chrono::system_clock::now()};
    testing::ServiceStandIn service;
    std::shared_ptr<LauncherStore> store;
    std::shared_ptr<GateSessions> sessions;
    std::string cookie;
    std::int64_t max_age = 0;
    int devices_given = 0;
    std::atomic<int> lost{0};  // calls of the store's pending_forgets_lost
    std::atomic<bool> blocked{false};  // the latest pending_forgets_blocked

    // Signed in through the gate's route, or (`signed_in` false) not yet.
    explicit SignedIn(bool signed_in = true) {
        service.set_json("/vessaline/v1/login", 200, session_answer(FIRST_BEARER));
        service.set("/vessaline/v1/session/remember", [this](const testing::RecordedRequest&) {
            const std::string device = ++devices_given == 1 ? DEVICE : OTHER_DEVICE;
            return testing::ScriptedAnswer::json(
                200, R"({"refresh_token":")" + device + R"(","issued_at":)" + std::to_string(seconds()) + "}");
        });
        service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));
        service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
        LauncherStoreOptions options = protected_store_options(dir.path(), clock);
        options.pending_forgets_lost = [this] { ++lost; };
        options.pending_forgets_blocked = [this](bool now) { blocked = now; };
        store = std::make_shared<LauncherStore>(dir / "launcher-store.json", options);
        store->register_account("Bystander", "pw");
        restart();
        if (signed_in) sign_in();
    }

    std::int64_t seconds() const { return unix_microseconds(clock.now()) / 1'000'000; }
    // The gate's sessions of a newly started launcher.
    // The gate's sessions of a newly started launcher, optionally reaching
    // the service elsewhere or through another transport.
    void restart(const std::string& origin = {}, PrivateOpener opener = {}, std::stop_token cut = {}) {
        // A launcher that closes cuts its calls: the test's own restarts
        // wait for the background work first.
        if (sessions) sessions->wait_idle();
        sessions.reset();
        sessions = std::make_shared<GateSessions>(GateSessionSettings{
            store,
            std::make_shared<const DeviceCredentialClient>(
                PrivateServerEndpoint::parse(origin.empty() ? service.origin() : origin), std::move(opener)),
            &clock, nullptr, std::move(cut)});
    }
    GateSignIn routes() {
        GateSignInSettings settings;
        settings.store = store;
        settings.client = std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse(service.origin()));
        settings.sessions = sessions;
        settings.clock = &clock;
        return GateSignIn(settings);
    }
    std::optional<GatePageResponse> sign_in_answer(const std::string& password = "correct horse battery",
                                                   const std::string& username = "hunter") {
        GateMountRequest request;
        request.method = "POST";
        request.path = std::string(SIGN_IN_PATH);
        request.content_type = "application/json";
        request.body = R"({"username":")" + username + R"(","password":")" + password + "\"}";
        return routes().handle(request);
    }
    void sign_in(const std::string& password = "correct horse battery", const std::string& username = "hunter") {
        const std::optional<GatePageResponse> answer = sign_in_answer(password, username);
        ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "");
        for (const auto& [name, value] : answer->headers) {
            if (name != "Set-Cookie") continue;
            cookie = value.substr(0, value.find(';'));
            const auto at = value.find("Max-Age=");
            max_age = std::stoll(value.substr(at + 8));
        }
    }
    std::optional<GatePageResponse> logout() {
        GateMountRequest request;
        request.method = "POST";
        request.path = std::string(LOGOUT_PATH);
        request.cookie = cookie;
        return routes().handle(request);
    }
    GateMountRequest page() const {
        GateMountRequest request;
        request.method = "POST";
        request.path = "/v1/Me/poll";
        request.cookie = cookie;
        return request;
    }
};

// While the service takes the device credential, the hunter stays signed in
// for days and across restarts: the browser session, its cookie and the
// sidecar all a day (and a month) old.
TEST(GateSessions, ARememberedHunterStaysSignedInForDaysAndAcrossRestarts) {
    for (const auto age : {25h, 72h, 720h}) {
        SignedIn world;
        world.clock.advance(age);
        // The browser still sends its cookie at that age.
        EXPECT_GT(world.max_age, std::chrono::duration_cast<std::chrono::seconds>(age).count());
        world.restart();
        const std::optional<Value> record = world.sessions->resolve(world.page());
        EXPECT_EQ(compat_text(record, "session_token"), RENEWED_BEARER) << age.count();
        EXPECT_EQ(compat_text(record, "refresh_token"), DEVICE) << age.count();
        EXPECT_EQ(compat_text(resolve_browser_account(*world.store, world.page()), "session_token"), RENEWED_BEARER);
        // The store file never holds a bearer or the device credential.
        std::ifstream file(world.store->path());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (const std::string& secret : {FIRST_BEARER, RENEWED_BEARER, DEVICE}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
        }
    }
    // Once the service refuses the credential, the hunter is signed out and
    // the launcher forgets it; the store's other account stays.
    SignedIn world;
    world.service.set_json("/vessaline/v1/session/refresh", 401, R"({"error":"authentication_failed"})");
    world.clock.advance(72h);
    world.restart();
    EXPECT_EQ(world.sessions->resolve(world.page()), std::nullopt);
    EXPECT_EQ(world.store->resolve_authoritative_session_state(world.cookie.substr(12)).second, SessionState::missing);
    EXPECT_EQ(world.store->remembered_account(), std::nullopt);
    EXPECT_TRUE(world.store->get_by_key("bystander"));
}

// A plain launch bridge that records what reaches it.
class RecordedLaunches final : public PlayLaunchBridge {
public:
    LaunchReply launch(const LaunchRequest& request) override {
        bearers.push_back(request.session_token);
        return {true, "launching", "Starting the hunt..."};
    }
    Value launch_preissued(const AccountSession&, const LaunchSession&) override { return Value(); }
    std::vector<std::string> bearers;
};

// A bridge that holds a kept session end of the previous hunt.
class KeptEndLaunches final : public PlayLaunchBridge {
public:
    LaunchReply launch(const LaunchRequest&) override { return {true, "launching", "Starting the hunt..."}; }
    std::optional<LaunchReply> previous_hunt_refusal(const LaunchRequest& request) override {
        asked_by.push_back(request.account_id);
        if (!holds) return std::nullopt;
        return LaunchReply{false, "cleanup-failed", "kept end"};
    }
    Value launch_preissued(const AccountSession&, const LaunchSession&) override { return Value(); }
    bool holds = true;
    std::vector<std::string> asked_by;
};

// While the previous hunt's kept session end holds, Play says its sentence
// before it asks the service anything (a service that is down would
// otherwise be told as "not reachable"); once it ends, Play goes on.
TEST(GateSessions, AKeptSessionEndAnswersPlayBeforeTheCatalogueIsAsked) {
    SignedIn world;
    auto launches = std::make_shared<KeptEndLaunches>();
    GatePlaySettings settings;
    settings.store = world.store;
    settings.client = std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse("http://127.0.0.1:1"));
    settings.launches = launches;
    settings.world_item_spawn = service_tent_spawn_deriver();
    GatePlay play(settings);
    GateMountRequest start = world.page();
    start.path = std::string(PLAY_PATH);
    start.content_type = "application/json";
    start.body = R"({"reserve":"LORNFROST","lodge":900})";
    GatePageResponse answer = *play.handle(start);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::parse(answer.body).at("message"), Value("kept end"));
    EXPECT_EQ(launches->asked_by, std::vector<std::string>{ACCOUNT_ID});
    launches->holds = false;
    answer = *play.handle(start);
    EXPECT_EQ(json::parse(answer.body).at("message"), Value("The private server is not reachable."));
}

// The service ended the hunter's first bearer: its catalogue refuses it.
void refuse_first_bearer(testing::ServiceStandIn& service) {
    service.set("/vessaline/v1/catalog", [](const testing::RecordedRequest& request) {
        const bool ended = request.values("Authorization") == std::vector<std::string>{"Bearer " + FIRST_BEARER};
        return testing::ScriptedAnswer::json(ended ? 401 : 200, ended ? R"({"error":"invalid_session"})"
                                                                      : testing::CATALOGUE);
    });
}

// The account mount over the world's store and service, renewing a refused
// bearer through the world's sessions.
GateAccountMountSettings renewing_mount(SignedIn& world) {
    GateAccountMountSettings settings;
    settings.compat_origin = world.service.origin();
    settings.relay_origin = world.service.origin();
    settings.store = world.store;
    settings.bridge.timeout = testing::TEST_TIMEOUT_SECONDS;
    settings.bridge.mint_timeout = testing::TEST_TIMEOUT_SECONDS;
    settings.renew_refused = [&world](const Value& account) { return world.sessions->renew_refused(account); };
    return settings;
}

// The service ended the hunter's bearer before its time: the first 401 on it
// (the bridge's read-session mint, Play's catalogue call) renews it once
// with the device credential and answers again; a refused credential signs
// the hunter out instead of leaving a dead session signed in.
TEST(GateSessions, ABearerTheServiceEndedIsRenewedAtItsFirstRefusal) {
    for (const bool device_kept : {true, false}) {
        SignedIn world;
        refuse_first_bearer(world.service);
        world.service.set_json("/v1/Me/poll", 200, R"({"counter": 4})");
        if (!device_kept) {
            world.service.set_json("/vessaline/v1/session/refresh", 401, R"({"error":"authentication_failed"})");
        }
        GateAccountMount mount(renewing_mount(world));

        const std::optional<GatePageResponse> poll = mount.handle(world.page());
        if (device_kept) {
            ASSERT_TRUE(poll);
            EXPECT_EQ(json::parse(poll->body).at("counter"), Value(4));
            EXPECT_EQ(compat_text(world.store->get_by_key("hunter"), "session_token"), RENEWED_BEARER);
        } else {
            EXPECT_EQ(poll, std::nullopt);  // a guest's page: the gate's own stub
            EXPECT_EQ(world.sessions->resolve(world.page()), std::nullopt);
            EXPECT_EQ(world.store->remembered_account(), std::nullopt);
        }
        EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);

        // Play's catalogue call takes the same road.
        SignedIn play_world;
        play_world.service.set("/vessaline/v1/catalog", [](const testing::RecordedRequest& request) {
            const bool ended = request.values("Authorization") == std::vector<std::string>{"Bearer " + FIRST_BEARER};
            return ended ? testing::ScriptedAnswer::json(401, R"({"error":"invalid_session"})")
                         : testing::ScriptedAnswer::json(
                               200, R"({"client_build":"b1","reserves":[{"id":"reserve.lorn","name":"Lornfrost",)"
                                    R"("spawns":[{"id":"spawn.lorn.lodge.900","name":"Lodge"}]}],"loadouts":[)"
                                    R"({"id":"loadout.1","name":"Rifle"}],"time_options":[{"id":"time.0500",)"
                                    R"("name":"05:00"},{"id":"time.0900","name":"09:00"}]})");
        });
        if (!device_kept) {
            play_world.service.set_json("/vessaline/v1/session/refresh", 401, R"({"error":"authentication_failed"})");
        }
        auto launches = std::make_shared<RecordedLaunches>();
        GatePlaySettings play_settings;
        play_settings.store = play_world.store;
        play_settings.client =
            std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse(play_world.service.origin()));
        play_settings.launches = launches;
        play_settings.world_item_spawn = service_tent_spawn_deriver();
        play_settings.renew_refused = [&](const Value& account) { return play_world.sessions->renew_refused(account); };
        GatePlay play(play_settings);
        GateMountRequest start = play_world.page();
        start.path = std::string(PLAY_PATH);
        start.content_type = "application/json";
        start.body = R"({"reserve":"LORNFROST","lodge":900})";
        const GatePageResponse answer = *play.handle(start);
        if (device_kept) {
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(launches->bearers, std::vector<std::string>{RENEWED_BEARER});
        } else {
            EXPECT_EQ(answer.status, 401) << answer.body;
            EXPECT_EQ(json::parse(answer.body).at("message"), Value(std::string(PLAY_SIGN_IN_TEXT)));
            EXPECT_TRUE(launches->bearers.empty());
        }
        EXPECT_EQ(play_world.service.count("/vessaline/v1/catalog"), device_kept ? 2 : 1);
    }
}

// Logout while the service cannot be reached keeps the forget, encrypted
// beside the store, says so on the page, and sends it once the service
// answers again (after a restart too).
TEST(GateSessions, AForgetTheServiceDidNotHearIsKeptAndSentLater) {
    SignedIn world;
    world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    const std::optional<GatePageResponse> out = world.logout();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(json::parse(out->body).at("message"), Value(std::string(FORGET_PENDING_TEXT)));
    EXPECT_TRUE(world.sessions->forget_pending());
    // The browser that signed out keeps a mark that names its own pending
    // forget and no session: only its home hears that the device is not yet
    // forgotten, while that forget waits, until its next sign-in replaces it.
    std::vector<std::string> set;
    for (const auto& [name, value] : out->headers) {
        if (name == "Set-Cookie") set.push_back(value.substr(0, value.find(';')));
    }
    const std::string mark = signed_out_mark(DEVICE);
    EXPECT_EQ(set, std::vector<std::string>{"bvx_session=" + mark});
    EXPECT_TRUE(mark.starts_with(std::string(SIGNED_OUT_MARK) + "."));
    EXPECT_EQ(mark.find(DEVICE.substr(0, 8)), std::string::npos);
    EXPECT_EQ(world.store->resolve_session(mark), std::nullopt);
    EXPECT_TRUE(world.sessions->forget_pending(mark));
    for (const std::string& other : {signed_out_mark(OTHER_DEVICE), std::string(SIGNED_OUT_MARK), DEVICE}) {
        EXPECT_FALSE(world.sessions->forget_pending(other)) << other;
    }
    const fs::path pending = world.store->pending_forgets_path();
    std::ifstream file(pending);
    const std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept.find(DEVICE), std::string::npos);
    EXPECT_EQ(fs::status(pending).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(world.store->remembered_account(), std::nullopt);  // the local copy is gone

    // A launcher started while it waits says so on every page from the
    // start, until the service has heard it: the next launcher sends it
    // once the service answers again.
    world.restart();
    const std::string unforgotten(gate_notice_text(GateNotice::earlier_device_unforgotten));
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{unforgotten});
    world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
    (void)world.sessions->resolve(GateMountRequest{});
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(pending); }));
    world.sessions->wait_idle();
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{});
    EXPECT_FALSE(world.sessions->forget_pending());
    const auto requests = world.service.requests();
    EXPECT_EQ(json::parse(requests.back().body), Value(json::Object{{"refresh_token", DEVICE}}));
    EXPECT_EQ(world.service.count("/vessaline/v1/session/forget"), 2);

    // A later forget that waits is another browser's: this one's home no
    // longer says anything.
    world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    EXPECT_FALSE(world.sessions->forget_credential(OTHER_DEVICE));
    EXPECT_TRUE(world.sessions->forget_pending());
    EXPECT_FALSE(world.sessions->forget_pending(mark));
    EXPECT_TRUE(world.sessions->forget_pending(signed_out_mark(OTHER_DEVICE)));
}

// A forget the service did not hear while the store itself was busy (held
// by another launcher process) is held in memory, said as pending, and
// kept and sent once the store and the service take it.
TEST(GateSessions, AForgetTheBusyStoreCouldNotKeepIsHeldUntilItIs) {
    testing::TempDir dir;
    ManualClock clock;  // the store's waits move it, so a held lock ends in "busy"
    testing::ServiceStandIn service;
    service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    LauncherStoreOptions options = protected_store_options(dir.path(), clock);
    options.sleeper = &clock;
    auto store = std::make_shared<LauncherStore>(dir / "launcher-store.json", options);
    auto sessions = std::make_unique<GateSessions>(GateSessionSettings{
        store, std::make_shared<const DeviceCredentialClient>(PrivateServerEndpoint::parse(service.origin())), &clock});
    {
        const auto held = brackmoor::files::LockFile::acquire(dir / ".launcher-store.json.lock", {.mode = 0600});
        EXPECT_FALSE(sessions->forget_credential(DEVICE));
        EXPECT_TRUE(sessions->forget_pending());
    }
    service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
    (void)sessions->resolve(GateMountRequest{});  // the first page starts the pending forgets
    ASSERT_TRUE(testing::eventually([&] { return service.count("/vessaline/v1/session/forget") == 2; }));
    sessions->wait_idle();  // the background work has ended
    sessions.reset();
    EXPECT_EQ(json::parse(service.requests().back().body), Value(json::Object{{"refresh_token", DEVICE}}));
    EXPECT_TRUE(store->pending_forgets().empty());
}

// A pending-forget file that is corrupt, written for another store or a
// link sends nothing and harms nothing; a corrupt or foreign one goes.
TEST(GateSessions, APendingForgetFileThatIsForeignLinkedOrCorruptSendsNothing) {
    enum class Harm { corrupt, foreign, linked };
    for (const Harm harm : {Harm::corrupt, Harm::foreign, Harm::linked}) {
        SignedIn world;
        const fs::path pending = world.store->pending_forgets_path();
        if (harm == Harm::corrupt) std::ofstream(pending) << R"({"blob":"AAAA","schema":1})";
        if (harm == Harm::foreign) {
            LauncherStoreOptions options;
            options.compat_credential_protector =
                std::make_shared<platform::KeyFileCredentialProtector>(world.dir / "credential.key");
            fs::create_directories(world.dir / "elsewhere");
            LauncherStore other(world.dir / "elsewhere" / "launcher-store.json", options);
            other.keep_pending_forget(OTHER_DEVICE);
            fs::copy_file(other.pending_forgets_path(), pending);
        }
        if (harm == Harm::linked) {
            std::ofstream(world.dir / "target") << "{}";
            fs::create_symlink(world.dir / "target", pending);
        }
        world.restart();
        EXPECT_EQ(compat_text(world.sessions->resolve(world.page()), "session_token"), FIRST_BEARER);
        world.sessions->wait_idle();  // the background work has ended
        world.sessions.reset();
        EXPECT_EQ(world.service.count("/vessaline/v1/session/forget"), 0) << static_cast<int>(harm);
        EXPECT_EQ(fs::is_symlink(pending), harm == Harm::linked) << static_cast<int>(harm);
        EXPECT_EQ(fs::exists(pending), harm == Harm::linked) << static_cast<int>(harm);
        // A removed file is said (the gate raises its notice); a link held nothing.
        EXPECT_EQ(world.lost.load(), harm == Harm::linked ? 0 : 1) << static_cast<int>(harm);
        EXPECT_TRUE(world.store->get_by_key("bystander"));
        EXPECT_EQ(compat_text(world.store->remembered_account(), "refresh_token"), DEVICE);
    }
}

// A damaged store cannot keep a sign-in: the sign-in is refused with the
// store's own sentence before the service is asked (its sign-ins count), and
// once the person set the file aside, the next one signs in.
TEST(GateSessions, ASignInTheDamagedStoreCannotKeepIsNeverSpentAtTheService) {
    SignedIn world;
    const int asked = world.service.count("/vessaline/v1/login");
    const std::string damaged = "{\"not\": a store";
    std::ofstream(world.store->path(), std::ios::trunc) << damaged;
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"hunter","password":"correct horse battery"})";
    for (int i = 0; i < 3; ++i) {
        const std::optional<GatePageResponse> refused = world.routes().handle(request);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(json::parse(refused->body).at("message"),
                  Value(std::string(SIGN_IN_UNAVAILABLE_TEXT) + " " +
                        std::string(gate_notice_text(GateNotice::store_damaged))));
    }
    EXPECT_EQ(world.service.count("/vessaline/v1/login"), asked);
    EXPECT_EQ(world.sessions->notices().sentences(),
              std::vector<std::string>{std::string(gate_notice_text(GateNotice::store_damaged))});
    EXPECT_EQ(testing::read_all(world.store->path()), damaged);

    ASSERT_TRUE(world.store->set_aside_damaged());
    world.sign_in();
    EXPECT_EQ(world.service.count("/vessaline/v1/login"), asked + 1);
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{});
    EXPECT_EQ(testing::read_all(world.store->path().string() + ".damaged-1"), damaged);
}

// A store that cannot keep a sign-in (its folder read-only, as on a full
// disk) refuses it with its own sentence before the service is asked; a
// page's read of the store does not say otherwise, and once it can keep one
// again the hunter signs in and the notice goes.
TEST(GateSessions, ASignInTheStoreCannotKeepIsNeverSpentAtTheService) {
    SignedIn world;
    const int asked = world.service.count("/vessaline/v1/login");
    const std::string said(gate_notice_text(GateNotice::store_unwritable));
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"hunter","password":"correct horse battery"})";
    {
        testing::ReadOnlyFolder read_only(world.dir.path());
        ASSERT_TRUE(read_only.made());
        for (int i = 0; i < 3; ++i) {
            const std::optional<GatePageResponse> refused = world.routes().handle(request);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 503);
            EXPECT_EQ(json::parse(refused->body).at("message"),
                      Value(std::string(SIGN_IN_UNAVAILABLE_TEXT) + " " + said));
        }
        EXPECT_EQ(world.service.count("/vessaline/v1/login"), asked);
        EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{said});
        (void)world.sessions->resolve(world.page());
        EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{said});
    }
    // Room again: the signed-in hunter's next page says nothing of it.
    EXPECT_NE(world.sessions->resolve(world.page()), std::nullopt);
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{});
    world.sign_in();
    EXPECT_EQ(world.service.count("/vessaline/v1/login"), asked + 1);
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{});
}

// A service too busy to hash the password (503 with its retry) is told as
// busy with that retry, never as a refused sign-in.
TEST(GateSessions, ABusyServiceIsToldAsBusyWithItsRetry) {
    SignedIn world(false);
    world.service.set("/vessaline/v1/login", [](const testing::RecordedRequest&) {
        testing::ScriptedAnswer answer = testing::ScriptedAnswer::json(503, R"({"error":"temporarily_unavailable"})");
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    });
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"hunter","password":"correct horse battery"})";
    const std::optional<GatePageResponse> refused = world.routes().handle(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(json::parse(refused->body).at("message"), Value("The private server is busy. Try again in 1 second."));
}

// A proxy's 500, 502 or 504 while the service restarts is told as the
// service not taking requests now, never as a refusal; the next plain
// sign-in, once it answers again, signs her in.
TEST(GateSessions, AProxysFiveHundredsAreToldAsTryAgainAndTheNextSignInWorks) {
    SignedIn world(false);
    for (const int status : {500, 502, 504}) {
        world.service.set("/vessaline/v1/login", [status](const testing::RecordedRequest&) {
            return testing::ScriptedAnswer{status, {{"Content-Type", "text/html"}}, "<html>down</html>", std::nullopt};
        });
        const std::optional<GatePageResponse> refused = world.sign_in_answer();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503) << status;
        EXPECT_EQ(json::parse(refused->body).at("message"),
                  Value("The private server cannot take requests now. Try again later."))
            << status;
    }
    world.service.set_json("/vessaline/v1/login", 200, session_answer(FIRST_BEARER));
    world.sign_in();
    EXPECT_FALSE(world.cookie.empty());
}

// A sign-in the launcher's close cut short says so, not that the service
// could not be reached or refused her.
TEST(GateSessions, ASignInCutByTheLaunchersCloseSaysSo) {
    SignedIn world(false);
    std::stop_source closing;
    GateSignInSettings settings;
    settings.store = world.store;
    settings.client = std::make_shared<const PrivateServerClient>(
        PrivateServerEndpoint::parse(world.service.origin()),
        [cut = closing.get_token()](const PrivateRequest& request, double timeout) {
            PrivateRequest sent = request;
            sent.stop = cut;
            return open_private_request(sent, timeout);
        });
    settings.sessions = world.sessions;
    settings.clock = &world.clock;
    GateSignIn routes(settings);
    closing.request_stop();
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"hunter","password":"correct horse battery"})";
    const std::optional<GatePageResponse> cut = routes.handle(request);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 503);
    EXPECT_EQ(json::parse(cut->body).at("message"), Value(std::string(SIGN_IN_CUT_TEXT)));
}

// Signing in again replaces the device credential: the service forgets the
// one it replaces, also when the password was reset at the service since.
TEST(GateSessions, ANewSignInForgetsTheCredentialItReplaces) {
    SignedIn world;
    EXPECT_EQ(world.service.count("/vessaline/v1/session/forget"), 0);
    world.sign_in("a password reset at the service");
    ASSERT_EQ(world.service.count("/vessaline/v1/session/forget"), 1);
    for (const auto& r : world.service.requests()) {
        if (r.target == "/vessaline/v1/session/forget") {
            EXPECT_EQ(json::parse(r.body), Value(json::Object{{"refresh_token", DEVICE}}));
        }
    }
    EXPECT_EQ(compat_text(world.store->remembered_account(), "refresh_token"), OTHER_DEVICE);
}

// A service that takes requests and never answers: one renewal per account
// at a time, whose failure every waiting page takes and keeps for a while;
// a guest's page never waits on it.
TEST(GateSessions, OneRenewalAtATimeItsFailureIsSharedAndGuestsNeverWait) {
    World world;
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    const PrivateOpener silent = [held](const PrivateRequest&, double) -> PrivateResponse {
        std::unique_lock lock(held->mutex);
        ++held->calls;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
        throw PrivateConnectionError();
    };
    auto sessions = std::make_shared<GateSessions>(GateSessionSettings{
        world.store,
        std::make_shared<const DeviceCredentialClient>(PrivateServerEndpoint::parse(world.service.origin()), silent),
        &world.clock});
    world.clock.advance(86'400s);
    const auto release = [&] {
        const std::lock_guard lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    };

    std::vector<std::future<std::optional<Value>>> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(std::async(std::launch::async, [&] { return sessions->resolve(world.page()); }));
    }
    {
        std::unique_lock lock(held->mutex);
        held->changed.wait(lock, [&] { return held->calls >= 1; });
    }
    // The renewal hangs: a guest's page is answered all the same.
    auto guest = std::async(std::launch::async, [&] { return sessions->resolve(GateMountRequest{}); });
    const bool guest_answered = guest.wait_for(60s) == std::future_status::ready;
    release();
    EXPECT_TRUE(guest_answered);
    for (auto& page : pages) EXPECT_EQ(page.get(), std::nullopt);
    // One renewal went out for all of them, and its failure stays the answer
    // for a while.
    EXPECT_EQ(sessions->resolve(world.page()), std::nullopt);
    EXPECT_EQ(held->calls, 1);
    world.clock.advance(std::chrono::seconds(RENEWAL_FAILURE_MEMORY_SECONDS));
    EXPECT_EQ(sessions->resolve(world.page()), std::nullopt);
    EXPECT_EQ(held->calls, 2);
    // The credential is kept for when the service answers again.
    EXPECT_EQ(compat_text(world.store->get_by_key("hunter"), "refresh_token"), DEVICE);
}

// ---- Letting go of what the service still takes -----------------------------

using testing::SilentListener;

// An origin where nothing listens (a stopped service).
std::string stopped_origin() {
    const std::string origin = SilentListener().origin();  // closed again here
    return origin;
}

// The bearers the service was asked to end, in order.
std::vector<std::string> ended_bearers(const testing::ServiceStandIn& service) {
    std::vector<std::string> ended;
    for (const auto& r : service.requests()) {
        if (r.target != "/vessaline/v1/logout") continue;
        for (const std::string& value : r.values("Authorization")) ended.push_back(value.substr(7));
    }
    return ended;
}

std::vector<std::string> forgotten_devices(const testing::ServiceStandIn& service) {
    std::vector<std::string> forgotten;
    for (const auto& r : service.requests()) {
        if (r.target == "/vessaline/v1/session/forget") forgotten.push_back(json::parse(r.body).at("refresh_token").as_string());
    }
    return forgotten;
}

// A logout the service did not hear, whichever way: the page is answered
// within a few seconds with the pending sentence, and the next launcher that
// reaches the service ends the access bearer and forgets the device.
TEST(GateSessions, ALogoutTheServiceDidNotHearEndsBearerAndDeviceLater) {
    enum class Down { stopped, refusing, garbage, silent };
    for (const Down down : {Down::stopped, Down::refusing, Down::garbage, Down::silent}) {
        SCOPED_TRACE(static_cast<int>(down));
        SignedIn world;
        SilentListener silent;
        std::string origin = world.service.origin();
        if (down == Down::stopped) origin = stopped_origin();
        if (down == Down::silent) origin = silent.origin();
        if (down == Down::refusing) {
            world.service.set_json("/vessaline/v1/logout", 503, R"({"error":"service_unavailable"})");
            world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
        }
        if (down == Down::garbage) {
            world.service.set("/vessaline/v1/logout", [](const auto&) { return testing::ScriptedAnswer::bytes("garbage"); });
            world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"maybe"})");
        }
        auto asked = std::make_shared<std::vector<double>>();
        auto asked_mutex = std::make_shared<std::mutex>();
        world.restart(origin, [asked, asked_mutex](const PrivateRequest& request, double timeout) {
            {
                const std::lock_guard lock(*asked_mutex);
                asked->push_back(timeout);
            }
            return private_opener()(request, timeout);
        });
        const int ended_before = static_cast<int>(ended_bearers(world.service).size());
        const std::optional<GatePageResponse> out = world.logout();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 200);
        EXPECT_EQ(json::parse(out->body).at("message"), Value(std::string(FORGET_PENDING_TEXT)));
        {
            // Two calls, each bounded: a few seconds in all.
            const std::lock_guard lock(*asked_mutex);
            EXPECT_EQ(asked->size(), 2u);
            double total = 0;
            for (const double t : *asked) total += t;
            EXPECT_LE(total, 5.0);
        }
        EXPECT_TRUE(world.sessions->forget_pending());
        EXPECT_EQ(world.store->resolve_session(world.cookie.substr(12)), std::nullopt);

        world.service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
        world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        world.restart();
        (void)world.sessions->resolve(GateMountRequest{});
        ASSERT_TRUE(testing::eventually([&] { return !world.sessions->forget_pending(); }));
        const std::vector<std::string> ended = ended_bearers(world.service);
        ASSERT_GT(static_cast<int>(ended.size()), ended_before);
        EXPECT_EQ(ended.back(), FIRST_BEARER);
        ASSERT_FALSE(forgotten_devices(world.service).empty());
        EXPECT_EQ(forgotten_devices(world.service).back(), DEVICE);
        EXPECT_FALSE(fs::exists(world.store->pending_forgets_path()));
        EXPECT_TRUE(world.store->get_by_key("bystander"));
    }
}

// One remembered hunter per launcher: signing in as another account ends
// the first hunter's bearer, forgets her device at the service and ends her
// browser session here; her account stays.
TEST(GateSessions, SigningInAsAnotherHunterLetsGoOfTheRememberedOne) {
    SignedIn world;
    const std::string first_cookie = world.cookie;
    world.service.set_json("/vessaline/v1/login", 200, session_answer(OTHER_BEARER, OTHER_ID, "huntress"));
    world.sign_in("another password", "huntress");
    EXPECT_EQ(forgotten_devices(world.service), std::vector<std::string>{DEVICE});
    EXPECT_EQ(ended_bearers(world.service), std::vector<std::string>{FIRST_BEARER});
    EXPECT_EQ(world.store->resolve_session(first_cookie.substr(12)), std::nullopt);
    EXPECT_EQ(compat_text(world.store->get_by_key("hunter"), "refresh_token"), "");
    EXPECT_TRUE(world.store->get_by_key("hunter"));
    EXPECT_TRUE(world.store->get_by_key("bystander"));
    const std::optional<Value> remembered = world.store->remembered_account();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->at("username"), Value("huntress"));
    EXPECT_EQ(compat_text(world.sessions->resolve(world.page()), "session_token"), OTHER_BEARER);
}

// A device credential still kept for a hunter whose record no longer shows
// it (her damaged store set aside since, or the sidecar all that is left):
// her next sign-in has the service forget it before her new one is linked,
// or keeps that forget pending and says so, in its answer and in the
// notices, until the service has heard it.
TEST(GateSessions, ASignInForgetsTheDeviceHerRecordNoLongerShows) {
    for (const bool set_aside : {true, false}) {
        for (const bool heard : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "set aside " << set_aside << ", heard " << heard);
            SignedIn world(set_aside);
            // The service's second device credential is the new one here.
            std::string kept = DEVICE;
            std::string given = OTHER_DEVICE;
            if (set_aside) {
                std::ofstream(world.store->path(), std::ios::trunc) << "{\"not\": a store";
                ASSERT_TRUE(world.store->set_aside_damaged());
            } else {
                // Another launcher process linked her; this store's file
                // does not know her.
                kept = OTHER_DEVICE;
                given = DEVICE;
                EncryptedCompatCredentialVault vault(
                    world.store->path(),
                    std::make_shared<platform::KeyFileCredentialProtector>(world.dir / "credential.key"), world.clock);
                ASSERT_TRUE(vault.store("hunter", ACCOUNT_ID, OTHER_BEARER, world.seconds(), kept, world.seconds()));
            }
            ASSERT_EQ(world.store->get_by_key("hunter"), std::nullopt);
            if (!heard) {
                world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
            }
            const std::optional<GatePageResponse> answer = world.sign_in_answer();
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200) << answer->body;
            EXPECT_EQ(forgotten_devices(world.service), std::vector<std::string>{kept});
            EXPECT_EQ(compat_text(world.store->remembered_account(), "refresh_token"), given);
            const std::string sentence(gate_notice_text(GateNotice::earlier_device_unforgotten));
            const Value body = json::parse(answer->body);
            if (heard) {
                EXPECT_EQ(body, Value(json::Object{{"ok", true}}));
                EXPECT_TRUE(world.store->pending_forgets().empty());
                EXPECT_FALSE(world.sessions->notices().raised(GateNotice::earlier_device_unforgotten));
                continue;
            }
            EXPECT_EQ(body, Value(json::Object{{"ok", true}, {"message", sentence}}));
            EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{kept});
            EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{sentence});

            // The service hears it at the next offer: nothing is said any more.
            world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
            world.clock.advance(std::chrono::seconds(PENDING_FORGET_RETRY_SECONDS + 1));
            (void)world.sessions->resolve(GateMountRequest{});
            ASSERT_TRUE(testing::eventually([&] { return !world.sessions->forget_pending(); }));
            world.sessions->wait_idle();
            EXPECT_EQ(forgotten_devices(world.service), (std::vector<std::string>{kept, kept}));
            EXPECT_FALSE(world.sessions->notices().raised(GateNotice::earlier_device_unforgotten));
        }
    }
}

// The gate's cut, handed to its sessions: a renewal and a logout waiting on
// a service that takes requests and never answers end once it is requested,
// the renewal well before its own bound, and the forget the logout promised
// stays pending for the next start.
TEST(GateSessions, TheGatesCutEndsARenewalAndALogoutWaitingOnASilentService) {
    SignedIn world;
    SilentListener silent;
    std::stop_source cut;
    world.restart(silent.origin(), {}, cut.get_token());
    // Her access bearer has lapsed: her page renews it with the device credential.
    world.clock.advance(std::chrono::seconds(COMPAT_TOKEN_TTL_SECONDS + 1));
    auto renewal = std::async(std::launch::async, [&] { return world.sessions->resolve(world.page()); });
    ASSERT_TRUE(testing::eventually([&] { return silent.connected(); }));
    auto logout = std::async(std::launch::async, [&] { return world.logout(); });
    ASSERT_TRUE(testing::eventually([&] { return silent.connected(); }));

    const auto cut_at = std::chrono::steady_clock::now();
    cut.request_stop();
    EXPECT_EQ(renewal.get(), std::nullopt);
    const auto renewed_by = std::chrono::steady_clock::now() - cut_at;
    EXPECT_LT(renewed_by, std::chrono::duration<double>(PRIVATE_API_TIMEOUT_SECONDS / 2));
    const std::optional<GatePageResponse> out = logout.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(json::parse(out->body).at("message"), Value(std::string(FORGET_PENDING_TEXT)));
    world.sessions->wait_idle();
    EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{DEVICE});
    // Cut, it sends nothing more; the next start sends what waits.
    world.restart();
    (void)world.sessions->resolve(GateMountRequest{});
    ASSERT_TRUE(testing::eventually([&] { return !world.sessions->forget_pending(); }));
    EXPECT_EQ(forgotten_devices(world.service), std::vector<std::string>{DEVICE});
}

// A double-clicked sign-in while the service has fallen silent after taking
// both passwords: the first waits on the service, holding the gate's one
// link at a time, and the second waits for it. The gate's cut ends both at
// once; the device credential the first let go of stays pending, and so
// does the end of the bearer their device step went unanswered with.
TEST(GateSessions, TheGatesCutEndsASignInWaitingForAnotherOnASilentService) {
    SignedIn world;
    SilentListener silent;
    std::stop_source cut;
    world.restart(silent.origin(), {}, cut.get_token());
    GateSignIn routes = world.routes();  // one gate's route, shared by its pages' threads
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"hunter","password":"correct horse battery"})";
    const int asked = world.service.count("/vessaline/v1/login");
    auto first = std::async(std::launch::async, [&] { return routes.handle(request); });
    ASSERT_TRUE(testing::eventually([&] { return silent.connected(); }));
    auto second = std::async(std::launch::async, [&] { return routes.handle(request); });
    ASSERT_TRUE(testing::eventually([&] { return world.service.count("/vessaline/v1/login") == asked + 2; }));

    const auto cut_at = std::chrono::steady_clock::now();
    cut.request_stop();
    for (auto* answer : {&first, &second}) {
        const std::optional<GatePageResponse> got = answer->get();
        EXPECT_LT(std::chrono::steady_clock::now() - cut_at,
                  std::chrono::duration<double>(PRIVATE_API_TIMEOUT_SECONDS / 2));
        ASSERT_TRUE(got);
        // Their device step got no answer: not signed in, and the bearer
        // each was asked with is to be ended, so is what the service may
        // have made with it.
        EXPECT_EQ(got->status, 503) << got->body;
        EXPECT_NE(got->body.find(SIGN_IN_DEVICE_UNANSWERED_TEXT), std::string::npos) << got->body;
    }
    EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{DEVICE});
    EXPECT_EQ(world.store->pending_bearer_ends(), std::vector<std::string>{FIRST_BEARER});
}

// A browser session that ended by its age leaves a device credential for no
// page: it is forgotten as at logout, at the next start or the next page,
// and never renewed.
TEST(GateSessions, ABrowserSessionThatEndedByItsAgeForgetsTheDevice) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart);
        SignedIn world;
        const std::string old_cookie = world.cookie;
        world.clock.advance(std::chrono::seconds(world.max_age + 1));
        if (restart) {
            world.restart();
            (void)world.sessions->resolve(GateMountRequest{});
            world.restart();  // the first launcher's start-up work has ended
        } else {
            EXPECT_EQ(world.sessions->resolve(world.page()), std::nullopt);
        }
        EXPECT_EQ(forgotten_devices(world.service), std::vector<std::string>{DEVICE});
        EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 0);
        EXPECT_EQ(world.store->remembered_account(), std::nullopt);
        EXPECT_TRUE(world.store->get_by_key("bystander"));
        const std::optional<GatePageResponse> out = world.logout();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 204);
        EXPECT_EQ(forgotten_devices(world.service).size(), 1u);
    }
}

// A pending forget whose key file or own file another program widened for a
// moment is kept, not dropped: a key that cannot be used now leaves it for a
// later offer; a wider file is still this store's, narrowed while it waits
// and sent.
TEST(GateSessions, APendingForgetWhoseFilesWereWidenedIsKeptAndSent) {
    enum class Widened { key, pending };
    for (const Widened widened : {Widened::key, Widened::pending}) {
        SCOPED_TRACE(static_cast<int>(widened));
        SignedIn world;
        world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
        ASSERT_EQ(world.logout()->status, 200);
        const fs::path pending = world.store->pending_forgets_path();
        const fs::path key = world.dir / "credential.key";
        ASSERT_TRUE(fs::exists(pending));
        if (widened == Widened::key) {
            fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
            world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        } else {
            fs::permissions(pending, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        world.restart();
        (void)world.sessions->resolve(GateMountRequest{});
        world.restart();  // the start-up offer has ended
        EXPECT_EQ(forgotten_devices(world.service).size(), widened == Widened::key ? 1u : 2u);
        ASSERT_TRUE(fs::exists(pending));
        EXPECT_EQ(fs::status(pending).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(world.sessions->forget_pending());

        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        world.restart();
        (void)world.sessions->resolve(GateMountRequest{});
        ASSERT_TRUE(testing::eventually([&] { return !fs::exists(pending); }));
        EXPECT_EQ(forgotten_devices(world.service).back(), DEVICE);
        EXPECT_TRUE(world.store->get_by_key("bystander"));
    }
}

// A credential protector that fails, while told to, in a way no caller of
// it expects.
struct FailingProtector final : platform::CredentialProtector {
    explicit FailingProtector(std::shared_ptr<platform::CredentialProtector> protector) : real(std::move(protector)) {}
    std::string protect(std::string_view plaintext, std::string_view entropy) override {
        return real->protect(plaintext, entropy);
    }
    std::string unprotect(std::string_view ciphertext, std::string_view entropy) override {
        if (failing.load()) throw std::runtime_error("the protector failed unexpectedly");
        return real->unprotect(ciphertext, entropy);
    }
    std::shared_ptr<platform::CredentialProtector> real;
    std::atomic<bool> failing{false};
};

// The background offer of pending forgets survives a failure of a kind the
// sender does not expect: the forget stays kept, the notices and the log say
// so, and the next offer, once due, sends it and takes the notice back.
TEST(GateSessions, TheWorkerSurvivesAForgetSenderThatFailsUnexpectedly) {
    SignedIn world;
    world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    ASSERT_EQ(world.logout()->status, 200);
    ASSERT_EQ(world.store->pending_forgets(), std::vector<std::string>{DEVICE});
    const std::size_t asked = forgotten_devices(world.service).size();
    world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
    auto protector = std::make_shared<FailingProtector>(
        std::make_shared<platform::KeyFileCredentialProtector>(world.dir / "credential.key"));
    LauncherStoreOptions options = protected_store_options(world.dir.path(), world.clock);
    options.compat_credential_protector = protector;
    world.store = std::make_shared<LauncherStore>(world.store->path(), options);
    world.restart();
    // The forget still waits at the service, and (below) is not offered.
    const std::vector<std::string> unsent{std::string(gate_notice_text(GateNotice::forgets_unsent)),
                                          std::string(gate_notice_text(GateNotice::earlier_device_unforgotten))};

    protector->failing = true;
    ::testing::internal::CaptureStderr();
    (void)world.sessions->resolve(GateMountRequest{});  // the start-up offer
    const bool said = testing::eventually([&] { return world.sessions->notices().sentences() == unsent; });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    protector->failing = false;
    ASSERT_TRUE(said);
    EXPECT_NE(logged.find("Pending forgets could not be offered (the protector failed unexpectedly)"),
              std::string::npos)
        << logged;
    EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{DEVICE});
    EXPECT_EQ(forgotten_devices(world.service).size(), asked);

    world.clock.advance(std::chrono::seconds(PENDING_FORGET_RETRY_SECONDS));
    (void)world.sessions->resolve(GateMountRequest{});  // due again: the same worker offers it
    ASSERT_TRUE(testing::eventually([&] { return world.sessions->notices().sentences().empty(); }));
    EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{});
    EXPECT_EQ(forgotten_devices(world.service).back(), DEVICE);
}

// A renewal whose answer the busy store could not keep: the bearer the
// service issued ends there, and the failure is not remembered, so the next
// page, once the store is free, renews at once.
TEST(GateSessions, ARenewalTheBusyStoreCouldNotKeepIsNotRemembered) {
    struct Holder {
        std::mutex mutex;
        std::optional<files::LockFile> lock;
        int refreshes = 0;
    };
    auto holder = std::make_shared<Holder>();
    // The store's waits move the clock only while the other launcher holds
    // the store, so that hold ends in "busy"; a wait behind this launcher's
    // own background work waits for that work instead.
    struct OtherLauncherSleeper final : Sleeper {
        ManualClock& clock;
        std::shared_ptr<Holder> holder;
        OtherLauncherSleeper(ManualClock& c, std::shared_ptr<Holder> h) : clock(c), holder(std::move(h)) {}
        void sleep_for(std::chrono::nanoseconds duration) override {
            bool held = false;
            {
                const std::lock_guard guard(holder->mutex);
                held = holder->lock.has_value();
            }
            if (held) {
                clock.advance(duration);
            } else {
                std::this_thread::yield();
            }
        }
    };
    testing::TempDir dir;
    ManualClock clock;
    OtherLauncherSleeper sleeper(clock, holder);
    testing::ServiceStandIn service;
    LauncherStoreOptions options = protected_store_options(dir.path(), clock);
    options.sleeper = &sleeper;
    auto store = std::make_shared<LauncherStore>(dir / "launcher-store.json", options);
    store->register_account("Hunter", "pw");
    const std::int64_t now = unix_microseconds(clock.now()) / 1'000'000;
    store->link_compat("hunter", ACCOUNT_ID, "hunter", "Hunter", FIRST_BEARER, now, DEVICE, now);
    const std::string cookie = "bvx_session=" + store->issue_session("hunter", REMEMBERED_SESSION_TTL_SECONDS);

    const fs::path lock_path = dir / ".launcher-store.json.lock";
    service.set("/vessaline/v1/session/refresh", [holder, lock_path](const testing::RecordedRequest&) {
        bool first = false;
        {
            const std::lock_guard guard(holder->mutex);
            first = ++holder->refreshes == 1;
        }
        if (first) {
            // Another launcher takes the store while the first renewal is
            // answered, as soon as this launcher's own background work (its
            // start-up offer of pending forgets) has let go of it.
            std::optional<files::LockFile> lock;
            while (!lock) {
                try {
                    lock = files::LockFile::acquire(lock_path, {.mode = 0600});
                } catch (const files::FileError& error) {
                    if (error.kind() != files::FileErrorKind::locked) throw;
                    std::this_thread::yield();
                }
            }
            const std::lock_guard guard(holder->mutex);
            holder->lock = std::move(lock);
        }
        return testing::ScriptedAnswer::json(200, session_answer(RENEWED_BEARER));
    });
    service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
    GateSessions sessions(GateSessionSettings{
        store, std::make_shared<const DeviceCredentialClient>(PrivateServerEndpoint::parse(service.origin())), &clock});
    GateMountRequest page;
    page.method = "POST";
    page.path = "/v1/Me/poll";
    page.cookie = cookie;
    // The launcher starts while the bearer is live (nothing renews in the
    // background); then it lapses.
    EXPECT_EQ(compat_text(sessions.resolve(page), "session_token"), FIRST_BEARER);
    clock.advance(86'400s);

    EXPECT_EQ(sessions.resolve(page), std::nullopt);
    EXPECT_EQ(ended_bearers(service), std::vector<std::string>{RENEWED_BEARER});
    {
        const std::lock_guard guard(holder->mutex);
        holder->lock.reset();  // the other launcher lets go
    }
    EXPECT_EQ(compat_text(sessions.resolve(page), "session_token"), RENEWED_BEARER);
    EXPECT_EQ(compat_text(store->get_by_key("hunter"), "refresh_token"), DEVICE);
}

// Only a request whose own call the service refused renews the bearer and
// runs again: a later request that made no such call (here the boot model)
// is answered once, whatever an earlier request met.
TEST(GateSessions, OnlyARequestWhoseOwnCallWasRefusedRenewsAndRunsAgain) {
    SignedIn world;
    refuse_first_bearer(world.service);
    world.service.set_json("/v1/Me/poll", 200, R"({"counter": 4})");
    world.service.set_json("/vessaline/v1/session/refresh", 503, R"({"error":"service_unavailable"})");
    GateAccountMount mount(renewing_mount(world));

    (void)mount.handle(world.page());  // refused, and the service is silent on renewal
    ASSERT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);
    world.clock.advance(std::chrono::seconds(RENEWAL_FAILURE_MEMORY_SECONDS));
    world.service.set_json("/vessaline/v1/session/refresh", 200, session_answer(RENEWED_BEARER));

    GateMountRequest boot = world.page();
    boot.method = "GET";
    boot.path = std::string(BOOT_STATE_PATH);
    const std::optional<GatePageResponse> booted = mount.handle(boot);
    ASSERT_TRUE(booted);
    EXPECT_EQ(booted->status, 200);
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 1);

    const std::optional<GatePageResponse> poll = mount.handle(world.page());
    ASSERT_TRUE(poll);
    EXPECT_EQ(json::parse(poll->body).at("counter"), Value(4));
    EXPECT_EQ(world.service.count("/vessaline/v1/session/refresh"), 2);
    EXPECT_EQ(compat_text(world.store->get_by_key("hunter"), "session_token"), RENEWED_BEARER);
}

// The home's account card asks what the account reads ask: after the
// service ended the hunter's bearer it is renewed with the device
// credential, and after a password reset (bearer and device ended) she is
// a guest, not "Welcome back".
TEST(GateSessions, TheAccountCardFollowsTheService) {
    for (const bool device_kept : {true, false}) {
        SCOPED_TRACE(device_kept);
        SignedIn world;
        refuse_first_bearer(world.service);
        if (!device_kept) {
            world.service.set_json("/vessaline/v1/session/refresh", 401, R"({"error":"authentication_failed"})");
        }
        GateAccountMount mount(renewing_mount(world));
        const std::optional<Value> card = mount.card_account(world.page());
        EXPECT_EQ(compat_text(card, "session_token"), device_kept ? RENEWED_BEARER : "");
        EXPECT_EQ(card.has_value(), device_kept);
        EXPECT_EQ(world.store->remembered_account().has_value(), device_kept);
    }
}

}  // namespace
}  // namespace brackmoor::launcher

namespace brackmoor::launcher {
namespace {

// Whatever stands at the pending file's path, a forget the page promised is
// kept and sent: a second hard link (a backup, a sync) is read and the file
// rewritten as one owner-only file while the other name keeps its bytes;
// this user's symbolic link or FIFO is replaced, what the link names never
// touched; a folder cannot be replaced, and the logout says that the forget
// lives only while the launcher stays open (it is still sent then).
TEST(GateSessions, APendingForgetIsKeptWhateverStandsAtItsPath) {
    enum class At { second_link, symlink, fifo, folder, foreign };
    for (const At at : {At::second_link, At::symlink, At::fifo, At::folder, At::foreign}) {
        SCOPED_TRACE(static_cast<int>(at));
        if (at == At::foreign && ::geteuid() != 0) continue;  // handing a file to another user needs root
        SignedIn world;
        const fs::path pending = world.store->pending_forgets_path();
        const fs::path target = world.dir / "target";
        std::ofstream(target) << "not the launcher's";
        if (at == At::symlink) fs::create_symlink(target, pending);
        if (at == At::fifo) {
            ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
        }
        if (at == At::folder) fs::create_directory(pending);
        if (at == At::foreign) {
            std::ofstream(pending) << R"({"blob":"AAAA","schema":1})";
            ASSERT_EQ(::chown(pending.c_str(), 65534, 65534), 0);
        }
        // Something the launcher leaves alone blocks the path: said, never
        // taken for unreadable forgets it removed.
        const bool blocks = at == At::folder || at == At::foreign;
        world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
        const std::optional<GatePageResponse> out = world.logout();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 200);
        EXPECT_EQ(json::parse(out->body).at("message"),
                  Value(std::string(blocks ? FORGET_UNSAVED_TEXT : FORGET_PENDING_TEXT)));
        EXPECT_EQ(testing::read_all(target), "not the launcher's");
        EXPECT_EQ(world.blocked.load(), blocks);
        EXPECT_EQ(world.lost.load(), 0);
        if (blocks) {
            EXPECT_EQ(fs::is_directory(fs::symlink_status(pending)), at == At::folder);
            if (at == At::foreign) {
                EXPECT_EQ(testing::read_all(pending), R"({"blob":"AAAA","schema":1})");
            }
            world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
            world.clock.advance(std::chrono::seconds(PENDING_FORGET_RETRY_SECONDS));
            (void)world.sessions->resolve(GateMountRequest{});
            ASSERT_TRUE(testing::eventually([&] { return !world.sessions->forget_pending(); }));
            EXPECT_EQ(forgotten_devices(world.service).back(), DEVICE);
            EXPECT_TRUE(fs::exists(fs::symlink_status(pending)));
            EXPECT_EQ(world.lost.load(), 0);
            // Moved away: the path is free again, and said so at the next read.
            fs::remove_all(pending);
            EXPECT_TRUE(world.store->pending_forgets().empty());
            EXPECT_FALSE(world.blocked.load());
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(pending)));
        if (at == At::second_link) {
            const fs::path backup = world.dir / "backup";
            fs::create_hard_link(pending, backup);
            const std::string backed_up = testing::read_all(backup);
            world.restart();
            (void)world.sessions->resolve(GateMountRequest{});
            world.restart();  // the start-up offer, still refused, has ended
            EXPECT_EQ(fs::hard_link_count(pending), 1u);
            EXPECT_EQ(fs::status(pending).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(testing::read_all(backup), backed_up);
        }
        world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
        world.restart();
        (void)world.sessions->resolve(GateMountRequest{});
        ASSERT_TRUE(testing::eventually([&] { return !fs::exists(pending); }));
        EXPECT_EQ(forgotten_devices(world.service).back(), DEVICE);
        EXPECT_EQ(testing::read_all(target), "not the launcher's");
    }
}

// A launcher that closes while the service takes the forget sender's call
// and never answers: the call is cut at once (this transport waits for the
// cut and nothing else) and the forget stays pending for the next start.
TEST(GateSessions, ClosingCutsTheForgetSendersCallsAndKeepsWhatItDidNotSend) {
    SignedIn world;
    world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    ASSERT_EQ(world.logout()->status, 200);
    std::atomic<int> calls{0};
    world.restart(world.service.origin(), [&](const PrivateRequest& request, double) -> PrivateResponse {
        ++calls;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, request.stop, [] { return false; });
        throw PrivateConnectionError();
    });
    (void)world.sessions->resolve(GateMountRequest{});
    ASSERT_TRUE(testing::eventually([&] { return calls.load() > 0; }));
    world.sessions.reset();  // returns once the cut call has failed
    EXPECT_EQ(world.store->pending_forgets(), std::vector<std::string>{DEVICE});
}

// A credential key other users can read: sign-in still answers, its bearer
// in this process's memory; the notice says what is wrong and what to do,
// and goes once the key is the user's alone; the sidecar is neither written
// nor removed meanwhile.
TEST(GateSessions, AKeyOthersCanReadLetsSignInGoOnAndSaysWhatToChange) {
    SignedIn world;
    const fs::path key = world.dir / "credential.key";
    const fs::path sidecar = world.dir / "launcher-store.json.compat-credentials.v1";
    const std::string kept = testing::read_all(sidecar);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    world.sign_in("correct horse battery", "bystander");
    const std::optional<Value> signed_in = world.sessions->resolve(world.page());
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->at("username").as_string(), "Bystander");
    EXPECT_EQ(compat_text(signed_in, "session_token"), FIRST_BEARER);
    const std::vector<std::string> said = world.sessions->notices().sentences();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), gate_notice_text(GateNotice::credential_key_exposed));
    EXPECT_NE(said.front().find("credential-protection.key"), std::string::npos);
    EXPECT_EQ(said.front().find(world.dir.path().string()), std::string::npos);
    EXPECT_EQ(testing::read_all(sidecar), kept);

    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(world.sessions->resolve(world.page()));
    EXPECT_EQ(world.sessions->notices().sentences(), std::vector<std::string>{});
}

// While the credential key cannot be used (other users may read it, or it
// is a link), a sign-in asks the service for no device credential: the
// sidecar could not keep one, so it would be held by nobody once the
// launcher closes. The bearer lives in memory for its own life, and the
// sidecar is left as it is.
TEST(GateSessions, AKeyThatCannotBeUsedSignsInWithoutADeviceCredential) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked);
        SignedIn world;
        ASSERT_EQ(world.service.count("/vessaline/v1/session/remember"), 1);
        const fs::path key = world.dir / "credential.key";
        const fs::path sidecar = world.dir / "launcher-store.json.compat-credentials.v1";
        const std::string kept = testing::read_all(sidecar);
        if (linked) {
            fs::rename(key, world.dir / "key-elsewhere");
            fs::create_symlink(world.dir / "key-elsewhere", key);
        } else {
            fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
        }
        world.sign_in();
        EXPECT_EQ(world.service.count("/vessaline/v1/session/remember"), 1);
        EXPECT_EQ(world.max_age, BROWSER_SESSION_TTL_SECONDS);
        const std::optional<Value> signed_in = world.sessions->resolve(world.page());
        EXPECT_EQ(compat_text(signed_in, "session_token"), FIRST_BEARER);
        EXPECT_EQ(compat_text(signed_in, "refresh_token"), "");
        EXPECT_EQ(testing::read_all(sidecar), kept);
    }
}

// With the key widened, a pending file written while it was narrow cannot
// be read: a logout the service did not hear is held in memory, and once
// the service answers it is sent while the launcher stays open, whatever
// the file can take; the file is left as it is, its own forget kept.
TEST(GateSessions, AForgetHeldInMemoryIsSentWhateverThePendingFileCanTake) {
    SignedIn world;
    world.service.set_json("/vessaline/v1/session/forget", 503, R"({"error":"service_unavailable"})");
    ASSERT_FALSE(world.sessions->forget_credential(OTHER_DEVICE));
    const fs::path pending = world.store->pending_forgets_path();
    const std::string file = testing::read_all(pending);
    fs::permissions(world.dir / "credential.key", fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);

    world.service.set_json("/vessaline/v1/logout", 503, R"({"error":"service_unavailable"})");
    const std::optional<GatePageResponse> out = world.logout();
    ASSERT_TRUE(out);
    EXPECT_EQ(json::parse(out->body).at("message"), Value(std::string(FORGET_UNSAVED_TEXT)));
    EXPECT_FALSE(world.sessions->forgets_saved());
    EXPECT_TRUE(world.sessions->forget_pending(signed_out_mark(DEVICE)));

    world.service.set_json("/vessaline/v1/logout", 200, R"({"status":"ok"})");
    world.service.set_json("/vessaline/v1/session/forget", 200, R"({"status":"ok"})");
    (void)world.sessions->resolve(GateMountRequest{});  // the first page starts the pending forgets
    world.sessions->wait_idle();
    // Each was tried once at the logout and sent once now.
    const std::vector<std::string> ended = ended_bearers(world.service);
    const std::vector<std::string> forgotten = forgotten_devices(world.service);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), FIRST_BEARER), 2);
    EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), DEVICE), 2);
    EXPECT_TRUE(world.sessions->forgets_saved());
    EXPECT_FALSE(world.sessions->forget_pending(signed_out_mark(DEVICE)));
    EXPECT_TRUE(world.sessions->forget_pending());  // the file's own, unread for now
    EXPECT_EQ(testing::read_all(pending), file);
    EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), OTHER_DEVICE), 1);  // only its first try
}

// The gate's sign-in and sessions as the render gate composes them (one
// sign-in route shared by every page's thread), over a store with its
// sidecar, against the real brackmoor-compat and its account database.
struct RealServiceGate {
    static constexpr std::string_view PASSWORD = "correct horse battery";
    testing::TempDir dir;
    std::optional<testing::RunningService> service;
    std::shared_ptr<LauncherStore> store;
    std::shared_ptr<GateSessions> sessions;
    std::unique_ptr<GateSignIn> routes;
    // A second launcher's gate on the same store file: its sign-ins are not
    // held back by this gate's.
    std::unique_ptr<GateSignIn> other_routes;
    // The accounts the sign-out hooks (the bridge's, the multiplayer
    // seam's) were called with.
    std::shared_ptr<std::vector<Value>> hooked = std::make_shared<std::vector<Value>>();

    // `hunters` registered at the service; the double-clicks of the tests
    // sign each in more often than the service's default sign-in share.
    explicit RealServiceGate(const std::vector<std::string>& hunters) {
        std::vector<std::string> arguments = testing::account_service_arguments(dir / "service");
        arguments.insert(arguments.end(), {"--login-attempts", "32", "--address-login-attempts", "340"});
        service.emplace(arguments);
        if (service->port == 0) return;
        const PrivateServerClient client(PrivateServerEndpoint::parse(origin()));
        for (const std::string& hunter : hunters) client.logout(client.register_account(hunter, PASSWORD, hunter));
        start();
    }

    // The launcher's gate starting (again) over the folder as it stands:
    // a store it cannot use is opened all the same, as the gate does, for
    // its notices to say why. `opener` and `cut`, when given, are its
    // sessions' transport and cut.
    void start(PrivateOpener opener = {}, std::stop_token cut = {}) {
        if (sessions) sessions->wait_idle();
        routes.reset();
        other_routes.reset();
        sessions.reset();
        store.reset();
        const PrivateServerEndpoint endpoint = PrivateServerEndpoint::parse(origin());
        LauncherStoreOptions options;
        options.compat_credential_protector =
            std::make_shared<platform::KeyFileCredentialProtector>(dir / "credential.key");
        options.open_unusable = true;
        store = std::make_shared<LauncherStore>(dir / "launcher-store.json", options);
        sessions = std::make_shared<GateSessions>(GateSessionSettings{
            store, std::make_shared<const DeviceCredentialClient>(endpoint, std::move(opener)), nullptr, nullptr,
            std::move(cut)});
        GateSignInSettings settings;
        settings.store = store;
        settings.client = std::make_shared<const PrivateServerClient>(endpoint);
        settings.sessions = sessions;
        settings.signed_out = {[hooked = hooked](const Value& account) { hooked->push_back(account); }};
        routes = std::make_unique<GateSignIn>(settings);
        settings.sessions = std::make_shared<GateSessions>(
            GateSessionSettings{store, std::make_shared<const DeviceCredentialClient>(endpoint)});
        other_routes = std::make_unique<GateSignIn>(settings);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port); }

    // A sign-in or a logout as the page posts it: the answer and the cookie it sets.
    std::pair<GatePageResponse, std::string> post(std::string_view path, const std::string& body,
                                                  const std::string& cookie = {}, bool other_gate = false) const {
        GateMountRequest request;
        request.method = "POST";
        request.path = std::string(path);
        if (!body.empty()) request.content_type = "application/json";
        request.body = body;
        if (!cookie.empty()) request.cookie = cookie;
        const std::optional<GatePageResponse> answer = (other_gate ? other_routes : routes)->handle(request);
        std::string set;
        if (answer) {
            for (const auto& [name, value] : answer->headers) {
                if (name == "Set-Cookie") set = value.substr(0, value.find(';'));
            }
        }
        return {answer.value_or(GatePageResponse{}), set};
    }
    std::pair<GatePageResponse, std::string> sign_in(const std::string& hunter, bool other_gate = false) const {
        return post(SIGN_IN_PATH, R"({"username":")" + hunter + R"(","password":")" + std::string(PASSWORD) + "\"}",
                    {}, other_gate);
    }

    // What the service still takes of the hunter's: device credentials,
    // and access bearers.
    int live(const std::string& table, const std::string& hunter) const {
        const std::string live_row =
            table == "auth_sessions" ? "s.revoked_at_us IS NULL AND s.expires_at_us > CAST(strftime('%s','now') AS INTEGER) * 1000000"
                                     : "s.revoked_at_us IS NULL";
        return std::stoi(testing::sqlite_first_column(
            dir / "service" / "data" / "accounts.db",
            "SELECT count(*) FROM " + table + " s JOIN accounts a ON a.account_id = s.account_id WHERE " + live_row +
                " AND a.username_key = '" + hunter + "'"));
    }
    int live_devices(const std::string& hunter) const { return live("persistent_sessions", hunter); }
    int live_bearers(const std::string& hunter) const { return live("auth_sessions", hunter); }
};

// A double-clicked sign-in: two of the same hunter at once. Through one
// gate both are answered, one after the other, and the browser session of
// the later is the one the store keeps. Through two gates on one store (two
// launchers) the later link replaces the device the earlier one linked, and
// forgets it at the service. Either way the service then takes exactly one
// device credential of hers, the one the launcher keeps, and none of a
// hunter signed in before her (one remembered hunter). Twelve rounds give
// each hunter one double click through one gate and two through two gates
// (where, without the link's own check, about every other one leaves a
// second device credential live); the installed launcher's road clicks
// twenty times.
TEST(GateSessions, DoubleClickedSignInsLeaveOneLiveDeviceCredential) {
    const std::vector<std::string> hunters = {"wrenhollow", "ashdown", "fenmoor", "glenrock"};
    RealServiceGate gate(hunters);
    ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
    const DeviceCredentialClient devices(PrivateServerEndpoint::parse(gate.origin()));
    for (int round = 0; round < 12; ++round) {
        const std::string& hunter = hunters[static_cast<std::size_t>(round) % hunters.size()];
        const bool two_gates = round % 3 != 0;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << hunter << (two_gates ? ", two gates" : ""));
        std::array<std::pair<GatePageResponse, std::string>, 2> answers;
        {
            std::latch start(2);
            std::array<std::jthread, 2> clicks;
            for (std::size_t i = 0; i < clicks.size(); ++i) {
                clicks[i] = std::jthread([&, i] {
                    start.arrive_and_wait();
                    answers[i] = gate.sign_in(hunter, two_gates && i == 1);
                });
            }
        }
        int live_cookies = 0;
        for (const auto& [answer, cookie] : answers) {
            // Through two gates, the earlier sign-in may find its browser
            // session replaced by the later before it is answered.
            if (!two_gates || answer.status != 503) {
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(json::parse(answer.body), Value(json::Object{{"ok", true}}));
            }
            if (!cookie.empty() && gate.store->resolve_session(cookie.substr(cookie.find('=') + 1))) ++live_cookies;
        }
        EXPECT_EQ(live_cookies, 1);
        for (const std::string& other : hunters) {
            EXPECT_EQ(gate.live_devices(other), other == hunter ? 1 : 0) << other;
        }
        // The one the service takes is the one the launcher keeps.
        const std::optional<Value> remembered = gate.store->remembered_account();
        ASSERT_TRUE(remembered);
        EXPECT_EQ(remembered->at("username"), Value(hunter));
        bool refused = false;
        EXPECT_TRUE(devices.refresh(compat_text(remembered, "refresh_token"), refused));
        EXPECT_FALSE(refused);
        EXPECT_TRUE(gate.store->pending_forgets().empty());
    }
}

// A remembered hunter whose store is damaged under the running launcher
// signs out all the same: what the cookie's session holds (as this process
// last read it) is let go of, the access bearer ended and the device
// credential forgotten at the service. The damaged file is left as it is.
TEST(GateSessions, ARememberedHunterSignsOutOfADamagedStore) {
    RealServiceGate gate({"wrenhollow", "ashdown"});
    ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
    // Her page was read before the store was damaged; a bystander's cookie
    // the store never issued names nothing.
    const auto [signed_in, cookie] = gate.sign_in("wrenhollow");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    GateMountRequest page;
    page.cookie = cookie;
    ASSERT_TRUE(gate.sessions->resolve(page));
    EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
    EXPECT_EQ(gate.live_bearers("wrenhollow"), 1);
    const std::string damaged = "{\"not\": a store";
    std::ofstream(gate.store->path(), std::ios::trunc) << damaged;

    const auto [stranger, stranger_cookie] = gate.post(LOGOUT_PATH, "", "bvx_session=" + std::string(32, 'a'));
    EXPECT_EQ(stranger.status, 503) << stranger.body;
    EXPECT_EQ(gate.live_devices("wrenhollow"), 1);

    const auto [out, cleared] = gate.post(LOGOUT_PATH, "", cookie);
    EXPECT_EQ(out.status, 204) << out.body;
    EXPECT_EQ(cleared, "bvx_session=");
    EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
    EXPECT_EQ(gate.live_bearers("wrenhollow"), 0);
    EXPECT_EQ(testing::read_all(gate.store->path()), damaged);
    // Set aside, nothing of hers is kept any more.
    ASSERT_TRUE(gate.store->set_aside_damaged());
    EXPECT_FALSE(gate.store->holds_device_credential());
    EXPECT_EQ(gate.store->remembered_account(), std::nullopt);
}

// The composed sign-in against the real service, behind a stand-in at
// /login that answers as a proxy does while the service restarts (500, 502,
// 504) and passes every other request on: each is told as the service not
// taking requests now, never as a refusal, and costs nothing of hers; the
// plain sign-in that follows signs her in.
TEST(GateSessions, AProxysFiveHundredsAtLoginBeforeTheRealServiceSayTryAgain) {
    RealServiceGate gate({"wrenhollow"});
    ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
    const std::string service = gate.origin();
    std::atomic<int> answering{0};  // the status the stand-in answers /login with, 0 passes it on
    testing::RecordingHttpServer front([&](const testing::RecordedRequest& request) {
        if (request.target == "/vessaline/v1/login" && answering.load() != 0) {
            return testing::ScriptedAnswer{answering.load(), {{"Content-Type", "text/html"}},
                                           "<html><body>restarting</body></html>", std::nullopt};
        }
        PrivateRequest sent;
        sent.method = request.method;
        sent.url = service + request.target;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization" || name == "Content-Type" || name == "Accept" ||
                name == std::string(NATIVE_LAUNCH_CAPABILITY_HEADER)) {
                sent.headers.emplace_back(name, value);
            }
        }
        if (!request.body.empty()) sent.body = request.body;
        sent.error_status_as_response = true;
        const PrivateResponse got = open_private_request(sent, testing::TEST_TIMEOUT_SECONDS);
        testing::ScriptedAnswer passed{got.status, {}, got.body, std::nullopt};
        for (const std::string& type : got.header_values("Content-Type")) passed.headers.emplace_back("Content-Type", type);
        return passed;
    });
    GateSignInSettings settings;
    settings.store = gate.store;
    settings.client = std::make_shared<const PrivateServerClient>(PrivateServerEndpoint::parse(front.origin()));
    settings.sessions = gate.sessions;
    GateSignIn routes(settings);
    GateMountRequest request;
    request.method = "POST";
    request.path = std::string(SIGN_IN_PATH);
    request.content_type = "application/json";
    request.body = R"({"username":"wrenhollow","password":")" + std::string(RealServiceGate::PASSWORD) + "\"}";
    for (const int status : {500, 502, 504}) {
        answering = status;
        const std::optional<GatePageResponse> refused = routes.handle(request);
        ASSERT_TRUE(refused) << status;
        EXPECT_EQ(refused->status, 503) << status << " " << refused->body;
        EXPECT_EQ(json::parse(refused->body).at("message"),
                  Value("The private server cannot take requests now. Try again later."))
            << status;
        EXPECT_EQ(gate.live_bearers("wrenhollow"), 0) << status;
    }
    answering = 0;
    const std::optional<GatePageResponse> signed_in = routes.handle(request);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200) << signed_in->body;
    EXPECT_EQ(gate.live_bearers("wrenhollow"), 1);
    EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
}

// A signed-in hunter signs out whatever stands in the way of the store's
// file: damaged, its folder read-only, a folder or a second name of a file
// elsewhere at its lock file. Her access bearer and device credential end
// at the service, the sign-out hooks run with her account (the multiplayer
// seam finds her pending launches by it), and nothing is written beside
// the lock file's other name. A cookie this launcher never issued is told
// plainly that nothing was signed out, and why.
TEST(GateSessions, ASignOutEndsHerCredentialsWhateverStandsAtTheStore) {
    enum class Harm { damaged, read_only, lock_folder, lock_hard_link };
    for (const Harm harm : {Harm::damaged, Harm::read_only, Harm::lock_folder, Harm::lock_hard_link}) {
        SCOPED_TRACE(static_cast<int>(harm));
        RealServiceGate gate({"wrenhollow"});
        ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
        const auto [signed_in, cookie] = gate.sign_in("wrenhollow");
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        GateMountRequest page;
        page.cookie = cookie;
        const std::optional<Value> read = gate.sessions->resolve(page);
        ASSERT_TRUE(read);
        gate.sessions->wait_idle();
        ASSERT_EQ(gate.live_devices("wrenhollow"), 1);

        testing::TempDir outside;
        std::optional<testing::ReadOnlyFolder> read_only;
        const fs::path lock = gate.dir / ".launcher-store.json.lock";
        switch (harm) {
            case Harm::damaged: std::ofstream(gate.store->path(), std::ios::trunc) << "{\"not\": a store"; break;
            case Harm::read_only:
                read_only.emplace(gate.dir.path());
                if (!read_only->made()) GTEST_SKIP() << "no read-only folder can be made here";
                break;
            case Harm::lock_folder:
                fs::remove(lock);
                fs::create_directory(lock);
                break;
            case Harm::lock_hard_link:
                fs::remove(lock);
                std::ofstream(outside / "kept").flush();
                fs::create_hard_link(outside / "kept", lock);
                break;
        }
        const auto [stranger, stranger_cookie] = gate.post(LOGOUT_PATH, "", "bvx_session=" + std::string(32, 'a'));
        if (harm != Harm::read_only) {
            EXPECT_NE(stranger.status, 200) << stranger.body;
            EXPECT_NE(stranger.body.find(LOGOUT_NOTHING_ENDED_TEXT), std::string::npos) << stranger.body;
            EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
        }

        const auto [out, cleared] = gate.post(LOGOUT_PATH, "", cookie);
        EXPECT_EQ(out.status, 204) << out.body;
        EXPECT_EQ(cleared, "bvx_session=");
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
        EXPECT_EQ(gate.live_bearers("wrenhollow"), 0);
        ASSERT_EQ(gate.hooked->size(), 1u);
        EXPECT_EQ(detail::account_context(gate.hooked->front()).binding, detail::account_context(*read).binding);
        if (harm == Harm::lock_hard_link) {
            EXPECT_EQ(testing::read_all(outside / "kept"), "");
        }
        read_only.reset();
        gate.sessions->wait_idle();
    }
}

// The device step of a sign-in reaches the service, which makes the device
// credential, but its answer never comes back: a time-out, or the launcher
// closing (its cut) meanwhile. The access bearer it was asked with ends,
// at once or from the pending file at the next start, and the service ends
// the device credential with it; the answer says she is not signed in.
TEST(GateSessions, ASignInWhoseDeviceStepGotNoAnswerLeavesNothingLive) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "the launcher closing" : "a time-out");
        RealServiceGate gate({"wrenhollow"});
        ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
        std::stop_source cut;
        const PrivateOpener real = private_opener();
        gate.start(
            [&, real](const PrivateRequest& request, double timeout) {
                PrivateResponse response = real(request, timeout);
                if (request.url.ends_with(SESSION_REMEMBER_PATH)) {
                    if (closing) cut.request_stop();
                    throw PrivateConnectionError();
                }
                return response;
            },
            closing ? cut.get_token() : std::stop_token{});
        const auto [answer, cookie] = gate.sign_in("wrenhollow");
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(json::parse(answer.body).at("message"), Value(std::string(SIGN_IN_DEVICE_UNANSWERED_TEXT)));
        EXPECT_TRUE(cookie.empty());
        if (closing) {
            // Cut: the bearer's end waits on disk for the next start.
            EXPECT_EQ(gate.store->pending_bearer_ends().size(), 1u);
            EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
            gate.start();
            GateMountRequest status;
            status.path = "/_launch/status";
            (void)gate.sessions->resolve(status);
            gate.sessions->wait_idle();
        }
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
        EXPECT_EQ(gate.live_bearers("wrenhollow"), 0);
        EXPECT_TRUE(gate.store->pending_bearer_ends().empty());
        EXPECT_EQ(gate.store->remembered_account(), std::nullopt);
    }
}

// The device step of a sign-in is answered, and the service made the
// device credential, but the launcher cannot use the answer (a status it
// does not take, a field it does not know, no JSON): that credential is
// held by nobody, so the access bearer it was asked with ends and the
// service ends it with it; the answer says she is not signed in.
TEST(GateSessions, ASignInWhoseDeviceAnswerCannotBeUsedLeavesNothingLive) {
    enum class Answer { other_status, extra_field, not_json };
    for (const Answer shape : {Answer::other_status, Answer::extra_field, Answer::not_json}) {
        SCOPED_TRACE(static_cast<int>(shape));
        RealServiceGate gate({"wrenhollow"});
        ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
        const PrivateOpener real = private_opener();
        gate.start([&, real](const PrivateRequest& request, double timeout) {
            PrivateResponse response = real(request, timeout);
            if (!request.url.ends_with(SESSION_REMEMBER_PATH)) return response;
            std::string body = response.body;
            switch (shape) {
                case Answer::other_status: response.status = 201; break;
                case Answer::extra_field: body.insert(body.rfind('}'), R"(,"scope":"device")"); break;
                case Answer::not_json: body = "<html></html>"; break;
            }
            response.body = body;
            for (auto& [name, value] : response.headers) {
                if (name == "Content-Length" || name == "content-length") value = std::to_string(body.size());
            }
            return response;
        });
        const auto [answer, cookie] = gate.sign_in("wrenhollow");
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_TRUE(cookie.empty());
        gate.sessions->wait_idle();
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
        EXPECT_EQ(gate.live_bearers("wrenhollow"), 0);
    }
}

// Another launcher process signed her in and kept her device credential in
// the credential file; then the store was damaged and that file's owner
// took its read permission (mode 000). This launcher's set-aside says that
// a device credential may still be live, and that the file could not be
// read to tell; the file is kept as it is. Her next sign-in asks for no
// device credential (it could not be kept beside the unread one, which
// stays hers) and says she stays signed in only until the launcher closes:
// the service takes exactly one of hers. Once the file can be read again,
// her sign-in replaces that one.
TEST(GateSessions, BesideAnUnreadableCredentialFileEverySignInLeavesOneLive) {
    RealServiceGate gate({"wrenhollow"});
    ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
    const PrivateServerEndpoint endpoint = PrivateServerEndpoint::parse(gate.origin());
    const AccountSession elsewhere =
        PrivateServerClient(endpoint).login("wrenhollow", std::string(RealServiceGate::PASSWORD));
    const DeviceCredential device = DeviceCredentialClient(endpoint).remember(elsewhere);
    EncryptedCompatCredentialVault other_process(
        gate.store->path(), std::make_shared<platform::KeyFileCredentialProtector>(gate.dir / "credential.key"));
    const std::int64_t now = unix_microseconds(std::chrono::system_clock::now()) / 1'000'000;
    ASSERT_TRUE(other_process.store("wrenhollow", elsewhere.account().account_id(), elsewhere.token(), now,
                                    device.refresh_token, device.issued_at));
    ASSERT_EQ(gate.live_devices("wrenhollow"), 1);
    const fs::path sidecar = other_process.sidecar_path();
    const std::string bytes = testing::read_all(sidecar);
    fs::permissions(sidecar, fs::perms::none);
    std::ofstream(gate.store->path(), std::ios::trunc) << "{\"not\": a store";

    bool kept = false;
    bool unknown = false;
    ASSERT_TRUE(gate.store->set_aside_damaged(&kept, &unknown));
    EXPECT_TRUE(kept);
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(gate.store->holds_device_credential());

    const auto [again, cookie] = gate.sign_in("wrenhollow");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body).at("message"), Value(std::string(SIGN_IN_NOT_KEPT_TEXT)));
    EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
    EXPECT_EQ(fs::status(sidecar).permissions(), fs::perms::none);
    EXPECT_EQ(testing::read_all(sidecar), bytes);
    GateMountRequest page;
    page.cookie = cookie;
    EXPECT_TRUE(gate.sessions->resolve(page));

    fs::permissions(sidecar, fs::perms::owner_read | fs::perms::owner_write);
    const auto [kept_again, kept_cookie] = gate.sign_in("wrenhollow");
    ASSERT_EQ(kept_again.status, 200) << kept_again.body;
    EXPECT_EQ(json::parse(kept_again.body), Value(json::Object{{"ok", true}}));
    EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
    EXPECT_TRUE(gate.store->pending_forgets().empty());
    bool refused = false;
    EXPECT_FALSE(DeviceCredentialClient(endpoint).refresh(device.refresh_token, refused));
    EXPECT_TRUE(refused);
    gate.sessions->wait_idle();
}

// Every entry of a folder with its bytes (a folder's as "<folder>").
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path relative = fs::relative(entry.path(), folder);
        entries[relative.string()] =
            entry.is_symlink() || !entry.is_regular_file() ? std::string("<folder>") : testing::read_all(entry.path());
    }
    return entries;
}

// A launcher started with a link at its store's name (to a store file
// elsewhere) says so, and is put right as its notice says without closing
// it: the file put in the link's place, or the link moved away. Her
// sign-in then keeps her credentials in the launcher's folder, bound to the
// store's own name, so that the launcher started again finds them there,
// and the service takes exactly one device credential of hers: nothing is
// written beside what the link named.
TEST(GateSessions, AGateStartedWithALinkAtTheStorePathKeepsItsCredentialsInItsFolder) {
    for (const bool file_put_in_place : {true, false}) {
        SCOPED_TRACE(file_put_in_place ? "the file put in the link's place" : "the link moved away");
        RealServiceGate gate({"wrenhollow"});
        ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
        testing::TempDir outside;
        {
            LauncherStore elsewhere(outside / "store.json");
            elsewhere.register_account("Bystander", "pw");
        }
        const fs::path path = gate.store->path();
        fs::create_symlink(outside / "store.json", path);
        gate.start();
        const std::map<std::string, std::string> before = folder_contents(outside.path());

        gate.sessions->look_at_store();
        EXPECT_EQ(gate.sessions->notices().sentences(),
                  std::vector<std::string>{std::string(gate_notice_text(GateNotice::store_link))});
        EXPECT_EQ(gate.sign_in("wrenhollow").first.status, 409);
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);

        fs::remove(path);
        if (file_put_in_place) fs::copy_file(outside / "store.json", path);
        gate.sessions->look_at_store();
        EXPECT_EQ(gate.sessions->notices().sentences(), std::vector<std::string>{});
        const auto [signed_in, cookie] = gate.sign_in("wrenhollow");
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
        EXPECT_TRUE(fs::is_regular_file(fs::path(path.string() + std::string(COMPAT_SIDECAR_SUFFIX))));
        EXPECT_EQ(folder_contents(outside.path()), before);

        // Started again, the launcher finds her credentials in its folder.
        gate.start();
        const std::optional<Value> remembered = gate.store->remembered_account();
        ASSERT_TRUE(remembered);
        EXPECT_EQ(remembered->at("username"), Value("wrenhollow"));
        ASSERT_EQ(gate.sign_in("wrenhollow").first.status, 200);
        EXPECT_EQ(gate.live_devices("wrenhollow"), 1);
        EXPECT_EQ(folder_contents(outside.path()), before);
        gate.sessions->wait_idle();
    }
}


// Something a record cannot be kept in stands at the credential file's name
// (a folder, a FIFO, a link to a file elsewhere): a device credential her
// sign-in asked for would live in this process's memory only, and stay
// live at the service, held by nobody, once the launcher closes. So none is
// asked for, and the answer says she stays signed in only until then; what
// the link names is never touched.
TEST(GateSessions, ACredentialFileThatCannotKeepARecordGetsNoDeviceCredential) {
    enum class Shape { folder, fifo, link };
    for (const Shape shape : {Shape::folder, Shape::fifo, Shape::link}) {
        SCOPED_TRACE(static_cast<int>(shape));
        RealServiceGate gate({"wrenhollow"});
        ASSERT_NE(gate.service->port, 0) << gate.service->process.error_output();
        testing::TempDir outside;
        testing::write_all(outside / "named", "outside bytes");
        const fs::path sidecar = fs::path(gate.store->path().string() + std::string(COMPAT_SIDECAR_SUFFIX));
        switch (shape) {
            case Shape::folder: fs::create_directory(sidecar); break;
            case Shape::fifo: ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0); break;
            case Shape::link: fs::create_symlink(outside / "named", sidecar); break;
        }
        const auto [signed_in, cookie] = gate.sign_in("wrenhollow");
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        EXPECT_EQ(json::parse(signed_in.body),
                  Value(json::Object{{"ok", true}, {"message", std::string(SIGN_IN_NOT_KEPT_TEXT)}}));
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
        GateMountRequest page;
        page.cookie = cookie;
        EXPECT_TRUE(gate.sessions->resolve(page));
        EXPECT_EQ(testing::read_all(outside / "named"), "outside bytes");

        // The launcher closes and starts again: nothing of hers is left
        // live that no launcher holds.
        gate.start();
        EXPECT_EQ(gate.live_devices("wrenhollow"), 0);
        EXPECT_EQ(fs::symlink_status(sidecar).type(), shape == Shape::folder ? fs::file_type::directory
                                                      : shape == Shape::fifo ? fs::file_type::fifo
                                                                             : fs::file_type::symlink);
        gate.sessions->wait_idle();
    }
}

}  // namespace
}  // namespace brackmoor::launcher
