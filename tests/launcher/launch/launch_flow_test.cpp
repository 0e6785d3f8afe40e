// The launch orchestration with its stage record, and the launch bridge
// over scripted account answers and a scripted remote route.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include "common/json/reader.hpp"
#include "launcher/launch/community_launch.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::LaunchWorld;

// Forty identical characters, which the redaction of error texts treats as a credential: a message
// holding this id comes out with {redacted} in its place. The scripted revoke also compares
// against it, so one id runs from mint to cleanup.
const std::string SESSION_ID(40, 'd');
const LaunchSession SESSION(SESSION_ID, std::string(40, 'b'), std::string(40, 'c'));

using testing::error_of;

// A game that has exited, or runs until released.
class FakeGame final : public GameProcess {
public:
    // routing_cleanup has three states. Without a value the game offers no cleanup of its own;
    // true or false means it offers one and gives that result. FakeGame(0, false) is thus a game
    // that exits with code 0 but whose route cleanup failed.
    explicit FakeGame(int code = 0, std::optional<bool> routing_cleanup = std::nullopt)
        : code_(code), routing_cleanup_(routing_cleanup) {}
    std::int64_t pid() const override { return 77; }
    // The failure switch comes before the exit check, so a poll can throw for a running game as
    // well as for an exited one. An empty result means the game still runs.
    std::optional<int> poll() override {
        std::lock_guard lock(mutex_);
        if (poll_fails) throw std::runtime_error("poll failed");
        if (!exited_) return std::nullopt;
        return code_;
    }
    // The predicate reads exited_ again under the mutex, so an exit() that came before the wait is
    // not lost and a spurious wakeup does not end it.
    int wait() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return exited_; });
        return code_;
    }
    bool hold_guard(std::shared_ptr<GameLaunchGuard>) override { return false; }
    void drop_guard(const GameLaunchGuard*) override {}
    bool offers_launcher_cleanup() const override { return routing_cleanup_.has_value(); }
    bool wait_for_launcher_cleanup() override { return routing_cleanup_.value_or(false); }
    // Sets the flag under the mutex before notifying, so a waiter cannot miss it. Calling it again
    // changes nothing, and no method clears the flag: each new hunt that should keep running needs
    // a new FakeGame.
    void exit() {
        std::lock_guard lock(mutex_);
        exited_ = true;
        cv_.notify_all();
    }
    void set_exited() { exit(); }
    bool poll_fails = false;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool exited_ = false;
    int code_;
    std::optional<bool> routing_cleanup_;
};

// Runs the body on the caller's thread before returning, so the cleanup after the game's exit is
// complete when the orchestration returns. The game must have exited beforehand, or its wait()
// would block the test forever.
const ThreadFactory INLINE = [](const std::string&, std::function<void()> body) { body(); };

// ---- LaunchOrchestration --------------------------------------------------------------

struct Calls {
    // Holds the callbacks in call order. Each entry is written before its callback can throw, so
    // failed tries appear too.
    std::vector<std::string> log;
    // How many of the next revokes throw. It counts down with each failure: with 3, the first
    // three revokes throw and the fourth succeeds.
    int revokes_failing = 0;
    // Already exited, because the orchestration tests wait for the game inline.
    std::shared_ptr<GameProcess> game = [] {
        auto g = std::make_shared<FakeGame>();
        g->set_exited();
        return g;
    }();
    // Reads game when called, not when built, so a test can replace game after constructing Calls.
    // The lambda holds this, so a copied Calls would still start the original's game.
    std::function<std::shared_ptr<GameProcess>()> start = [this] { return game; };

    // The lambdas keep a pointer to this object, so it must outlive both the launch and a later
    // retry() of the kept cleanup. Pass false for a remote endpoint, for which a local binding
    // release is an invalid argument.
    CommunityLaunchCallbacks callbacks(bool with_release = true) {
        CommunityLaunchCallbacks c;
        c.local_preflight = [this] { log.push_back("local-preflight"); };
        c.remote_preflight = [this] { log.push_back("remote-preflight"); };
        c.mint = [this] {
            log.push_back("mint");
            return SESSION;
        };
        c.local_start = [this](const LaunchSession&) {
            log.push_back("local-start");
            return start();
        };
        c.remote_start = [this](const LaunchSession&) {
            log.push_back("remote-start");
            return start();
        };
        // Takes only the session id, unlike the revoke form that is given the whole LaunchSession.
        // Setting both forms at once is refused.
        c.revoke_session_id = [this](const std::string& id) {
            EXPECT_EQ(id, SESSION_ID);
            log.push_back("revoke");
            if (revokes_failing > 0) {
                --revokes_failing;
                // The id is put in the text on purpose: the kept cause must later read "revoke
                // failed {redacted}".
                throw LauncherError("revoke failed " + SESSION_ID);
            }
        };
        if (with_release) c.release_local_binding_session_id = [this](const std::string&) { log.push_back("release"); };
        return c;
    }
};

// The launch matches a loopback endpoint against the expected one including its port, so 18080
// against 18081 is a mismatch.
const PrivateServerEndpoint LOCAL("http://127.0.0.1:18080");
const PrivateServerEndpoint REMOTE("https://accounts.example.org");

// Each case breaks one argument rule and must be refused before the first callback. Checking this
// late would leave a minted session that the invalid callbacks could not end.
TEST(LaunchOrchestration, ArgumentChecksRunNoCallback) {
    const char* invalid = "The private-server launch cleanup is invalid.";
    const char* mismatch = "The private-server address does not match the configured local compatibility service.";
    struct Case {
        const char* name;
        PrivateServerEndpoint endpoint;
        // The local service the launcher is configured for; empty when none is. A loopback
        // endpoint must equal it, while the remote route runs without one.
        std::optional<PrivateServerEndpoint> expected;
        // Edits a full set of callbacks that already has a revoke by id and a release. The remote
        // case with a release therefore needs no edit to be invalid.
        std::function<void(CommunityLaunchCallbacks&)> change;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"both revoke forms", LOCAL, LOCAL, [](auto& c) { c.revoke = [](const LaunchSession&) {}; }, invalid},
        {"remote with a release", REMOTE, std::nullopt, [](auto&) {}, invalid},
        {"loopback, none expected", LOCAL, std::nullopt, [](auto&) {}, mismatch},
        {"loopback, remote expected", LOCAL, REMOTE, [](auto&) {}, mismatch},
        {"loopback, other port", LOCAL, PrivateServerEndpoint("http://127.0.0.1:18081"), [](auto&) {}, mismatch},
        {"no revoke", REMOTE, std::nullopt,
         [](auto& c) {
             // The release is cleared too. Left in place on the remote endpoint it would be
             // refused with the same text, and the missing revoke would go untested.
             c.revoke_session_id = nullptr;
             c.release_local_binding_session_id = nullptr;
         },
         invalid},
    };
    for (const Case& c : cases) {
        Calls calls;
        auto callbacks = calls.callbacks();
        c.change(callbacks);
        EXPECT_EQ(error_of([&] { orchestrate_community_launch(c.endpoint, c.expected, callbacks, nullptr, default_sleeper(), INLINE); }),
                  c.text)
            << c.name;
        // An empty log shows that not even the preflight ran.
        EXPECT_TRUE(calls.log.empty()) << c.name;
    }
}

// Walks through three launches: a local one that ends well, a remote one whose route cleanup
// fails, and a local one whose revoke fails until it is retried.
TEST(LaunchOrchestration, RoutesAndCleanupOrder) {
    Calls calls;
    auto result = std::make_shared<LaunchCleanupResult>();
    orchestrate_community_launch(LOCAL, LOCAL, calls.callbacks(), result, default_sleeper(), INLINE);
    // The session is revoked before the local binding is released; both come after the game's
    // exit, which INLINE makes part of this call.
    EXPECT_EQ(calls.log, (std::vector<std::string>{"local-preflight", "mint", "local-start", "revoke", "release"}));
    EXPECT_EQ(result->succeeded(), true);

    Calls remote;
    auto remote_result = std::make_shared<LaunchCleanupResult>();
    // Offers a route cleanup that answers false. The revoke itself succeeds, so the false result
    // below can come only from the route.
    remote.game = std::make_shared<FakeGame>(0, false);
    std::static_pointer_cast<FakeGame>(remote.game)->set_exited();
    orchestrate_community_launch(REMOTE, std::nullopt, remote.callbacks(false), remote_result, default_sleeper(), INLINE);
    EXPECT_EQ(remote.log, (std::vector<std::string>{"remote-preflight", "mint", "remote-start", "revoke"}));
    EXPECT_EQ(remote_result->succeeded(), false);  // the route's own cleanup said false

    Calls failing;
    // As many failures as the cleanup makes tries. They are used up when the launch returns, so
    // the later retry() meets a revoke that works.
    failing.revokes_failing = 3;
    auto failing_result = std::make_shared<LaunchCleanupResult>();
    ManualClock clock;
    const auto before = clock.monotonic();
    orchestrate_community_launch(LOCAL, LOCAL, failing.callbacks(), failing_result, clock, INLINE);
    // No "release" after the third failed revoke: the binding stays held while the session has not
    // been ended.
    EXPECT_EQ(failing.log, (std::vector<std::string>{"local-preflight", "mint", "local-start", "revoke", "revoke", "revoke"}));
    // The waits between the three tries add up to 350 ms. They pass on the manual clock, which is
    // handed in as the sleeper, so the test does not really sleep.
    EXPECT_EQ(clock.monotonic() - before, std::chrono::milliseconds(350));
    EXPECT_EQ(failing_result->succeeded(), false);
    ASSERT_TRUE(failing_result->diagnostic_snapshot());
    // The stage stays at the exit and the cleanup is pending, not failed, because the end is kept
    // and can still run.
    EXPECT_EQ(failing_result->diagnostic_snapshot()->fields().terminal_stage, "process-exited");
    EXPECT_EQ(failing_result->diagnostic_snapshot()->fields().cleanup_outcome, "pending");
    // The kept end is the whole post-exit cleanup: the session's end, then
    // the routing binding's release.
    ASSERT_TRUE(failing_result->retriable());
    // Runs the kept cleanup from its start. It adds one revoke and one release to the log and
    // turns the result from false to true.
    EXPECT_TRUE(failing_result->retry());
    EXPECT_EQ(std::vector<std::string>(failing.log.end() - 2, failing.log.end()),
              (std::vector<std::string>{"revoke", "release"}));
    EXPECT_EQ(failing_result->succeeded(), true);
    EXPECT_EQ(failing_result->diagnostic_snapshot()->fields().terminal_stage, "finalized");
    EXPECT_EQ(failing_result->diagnostic_snapshot()->fields().cleanup_outcome, "succeeded");
}

// Separates a failure before the mint, which leaves nothing to clean up, from a failure at the
// start, after which the minted session must be ended before the error reaches the caller.
TEST(LaunchOrchestration, PreflightAndStartFailures) {
    Calls preflight;
    auto callbacks = preflight.callbacks();
    // This replacement does not log, so an empty log below means that neither the mint nor a later
    // step was reached.
    callbacks.local_preflight = [] { throw LauncherError("Local process routing is not active."); };
    auto untouched = std::make_shared<LaunchCleanupResult>();
    EXPECT_EQ(error_of([&] { orchestrate_community_launch(LOCAL, LOCAL, callbacks, untouched, default_sleeper(), INLINE); }),
              "Local process routing is not active.");
    EXPECT_TRUE(preflight.log.empty());
    // No session existed, so the result is neither completed nor given a stage; it stays as it was
    // handed in.
    EXPECT_FALSE(untouched->completed());
    EXPECT_FALSE(untouched->diagnostic_snapshot().has_value());

    struct Case {
        const char* name;
        std::function<std::shared_ptr<GameProcess>()> start;
        // With 3, all the tries made during the launch fail and the session's end is kept. With 0
        // the first revoke ends it.
        int revokes_failing;
        const char* text;
        // Whether the session was ended within the launch itself; the error thrown for the failed
        // start is the same kind either way.
        bool succeeded;
    };
    // The text shown to the player comes only from a LauncherError. It is trimmed and its long
    // credential-like runs are redacted; when nothing is left, or the error is of another type, a
    // fixed sentence takes its place, so "secret detail" does not get out.
    const std::vector<Case> cases = {
        {"blank text", []() -> std::shared_ptr<GameProcess> { throw LauncherError("  \n"); }, 0,
         "The preserved game could not be started.", true},
        {"credential in the text",
         []() -> std::shared_ptr<GameProcess> {
             // Runs of 40 and 43 characters are both replaced, while the short word "bad" stays.
             // The outer spaces check the trimming.
             throw LauncherError(" bad " + std::string(40, 'f') + " " + std::string(43, 'Q') + " ");
         },
         0, "bad {redacted} {redacted}", true},
        {"other error", []() -> std::shared_ptr<GameProcess> { throw std::runtime_error("secret detail"); }, 0,
         "The preserved game could not be started.", true},
        {"revoke fails", []() -> std::shared_ptr<GameProcess> { throw LauncherError("No game."); }, 3, "No game.", false},
    };
    for (const Case& c : cases) {
        Calls calls;
        calls.start = c.start;
        // A failed revoke must not hide why the start failed: the last case still reports "No
        // game.".
        calls.revokes_failing = c.revokes_failing;
        auto result = std::make_shared<LaunchCleanupResult>();
        ManualClock clock;
        EXPECT_EQ(error_of([&] { orchestrate_community_launch(LOCAL, LOCAL, calls.callbacks(), result, clock, INLINE); }),
                  c.text)
            << c.name;
        // The binding's release belongs to the cleanup after a game's exit. Here no game ever
        // started, so it is not called.
        EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "release"), 0) << c.name;
        EXPECT_EQ(result->succeeded(), c.succeeded) << c.name;
        if (c.succeeded) {
            EXPECT_EQ(result->diagnostic_snapshot()->fields().terminal_stage, "finalized") << c.name;
            continue;
        }
        // A session end kept to run again is pending, not a cleanup failed
        // for good; once it runs it is finalized.
        ASSERT_TRUE(result->diagnostic_snapshot()) << c.name;
        // The last stage reached is the session's, since no process started.
        EXPECT_EQ(result->diagnostic_snapshot()->fields().terminal_stage, "session-received") << c.name;
        EXPECT_EQ(result->diagnostic_snapshot()->fields().cleanup_outcome, "pending") << c.name;
        EXPECT_EQ(result->kept_end().reason, LaunchCleanupResult::KeptEnd::Reason::answered) << c.name;
        // The kept cause is redacted as well; the thrown text held the full session id.
        EXPECT_EQ(result->kept_end().cause, "revoke failed {redacted}") << c.name;
        EXPECT_TRUE(result->retry()) << c.name;
        ASSERT_TRUE(result->diagnostic_snapshot()) << c.name;
        EXPECT_EQ(result->diagnostic_snapshot()->fields().terminal_stage, "finalized") << c.name;
        EXPECT_EQ(result->diagnostic_snapshot()->fields().cleanup_outcome, "succeeded") << c.name;
    }
}

// Feeds scripted clock readings to the stage record and checks what it makes of them. The duration
// comes from the monotonic clock alone, while UTC only dates the stages, so a fault in one clock
// must not spoil what the other gives.
TEST(LaunchOrchestration, StageTable) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        // Plain seconds, so that fractions and a value that is not a number can be scripted.
        std::vector<double> monotonic;         // start, exit
        std::vector<std::int64_t> utc_offsets;  // received, started, exited (seconds)
        // Expected milliseconds; empty when the readings give no usable duration.
        std::optional<std::int64_t> duration;
        const char* band;
        // Whether the exit keeps its UTC time; it is dropped when it lies before the start.
        bool exit_time;
    };
    // The band follows the rounded duration: 9.9996 s is 9,999.6 ms, rounds to 10,000 and counts
    // as ten seconds or more. Seven days are 604,800 s, so 604,800.5 s has no exact duration but
    // keeps its band. With UTC going from 11 back to 5, the exit time is dropped while the
    // monotonic second still gives 1,000 ms.
    const std::vector<Case> cases = {
        {"12.3 s", {100.0, 112.3}, {0, 1, 14}, 12'300, "10-seconds-or-more", true},
        {"9.9996 s", {100.0, 109.9996}, {0, 0, 10}, 10'000, "10-seconds-or-more", true},
        {"9.4 s", {100.0, 109.4}, {0, 0, 9}, 9'400, "under-10-seconds", true},
        {"over 7 days", {0.0, 604'800.5}, {0, 0, 604'801}, std::nullopt, "10-seconds-or-more", true},
        {"monotonic backwards", {100.0, 99.0}, {0, 0, 1}, std::nullopt, "unavailable", true},
        {"monotonic not finite", {100.0, std::nan("")}, {0, 0, 1}, std::nullopt, "unavailable", true},
        {"UTC backwards", {100.0, 101.0}, {10, 11, 5}, 1'000, "under-10-seconds", false},
    };
    for (const Case& c : cases) {
        // Each clock read takes one value off the front, so a script must hold as many values as
        // the launch reads: two monotonic ones and three UTC ones. One more read would reach into
        // an empty queue, so an added reading in the stage record needs an added value here.
        std::deque<double> monotonic(c.monotonic.begin(), c.monotonic.end());
        std::deque<std::int64_t> utc(c.utc_offsets.begin(), c.utc_offsets.end());
        const auto base = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14);
        std::vector<LaunchDiagnosticSnapshot> published;
        // The arguments are the publisher, the UTC clock and the monotonic clock. All three
        // capture locals of this loop pass by reference, so the result must not be used after it.
        auto result = std::make_shared<LaunchCleanupResult>(
            [&](const LaunchDiagnosticSnapshot& s) { published.push_back(s); },
            [&] {
                const auto offset = utc.front();
                utc.pop_front();
                return std::chrono::time_point_cast<std::chrono::microseconds>(base + seconds(offset));
            },
            [&] {
                const double value = monotonic.front();
                monotonic.pop_front();
                return value;
            });
        Calls calls;
        orchestrate_community_launch(LOCAL, LOCAL, calls.callbacks(), result, default_sleeper(), INLINE);
        // Stops the test here on a wrong count, because the lines below index all four snapshots.
        ASSERT_EQ(published.size(), 4u) << c.name;
        EXPECT_EQ(published[0].fields().terminal_stage, "session-received");
        EXPECT_EQ(published[1].fields().terminal_stage, "process-started");
        const auto& exited = published[2].fields();
        // The exit is published before the cleanup runs, so its outcome is still pending at this
        // point.
        EXPECT_EQ(exited.terminal_stage, "process-exited");
        EXPECT_EQ(exited.duration_milliseconds, c.duration) << c.name;
        EXPECT_EQ(exited.duration_band, c.band) << c.name;
        EXPECT_EQ(exited.return_code_class, "zero");
        EXPECT_EQ(exited.cleanup_outcome, "pending");
        EXPECT_EQ(exited.process_exited_at_utc.has_value(), c.exit_time) << c.name;
        EXPECT_EQ(published[3].fields().terminal_stage, "finalized");
        EXPECT_EQ(published[3].fields().cleanup_outcome, "succeeded");
        result->complete(false);  // a second completion changes and publishes nothing
        EXPECT_EQ(published.size(), 4u);
        EXPECT_EQ(result->succeeded(), true);
    }
}

// Drives the record directly for the exit codes that the scripted games do not give, then the exit
// monitor with a game that cannot be waited for and with a thread that cannot be started.
TEST(LaunchOrchestration, ExitCodesAndAWaitThatFails) {
    auto result = std::make_shared<LaunchCleanupResult>();
    result->mark_session_received();
    result->mark_process_started();
    // An exit whose code is not known is a class of its own, neither zero nor nonzero.
    result->mark_process_exited(std::nullopt);
    EXPECT_EQ(result->diagnostic_snapshot()->fields().return_code_class, "unavailable");
    auto other = std::make_shared<LaunchCleanupResult>();
    other->mark_session_received();
    other->mark_process_started();
    other->mark_process_exited(3);
    EXPECT_EQ(other->diagnostic_snapshot()->fields().return_code_class, "nonzero");

    // A failed wait says nothing about whether the game has ended, which is what the monitor has
    // to cope with.
    class Unwaitable final : public GameProcess {
    public:
        std::int64_t pid() const override { return 1; }
        std::optional<int> poll() override { return std::nullopt; }
        int wait() override { throw std::runtime_error("no wait"); }
        bool hold_guard(std::shared_ptr<GameLaunchGuard>) override { return false; }
        void drop_guard(const GameLaunchGuard*) override {}
    };
    bool revoked = false;
    auto monitored = std::make_shared<LaunchCleanupResult>();
    // True means that the monitor was started, not that the cleanup worked. The wait throws inside
    // it, so the revoke is left out, since the game may still be using the session, and the result
    // is completed as false.
    EXPECT_TRUE(revoke_after_process_exit(std::make_shared<Unwaitable>(), [&] { revoked = true; }, monitored, INLINE));
    EXPECT_FALSE(revoked);
    EXPECT_EQ(monitored->succeeded(), false);
    // Stands for a system that cannot create a thread. The call then returns false instead of
    // letting the error out, and still completes the result, so nobody waits on it for good.
    const ThreadFactory failing = [](const std::string&, std::function<void()>) { throw std::system_error(); };
    auto refused = std::make_shared<LaunchCleanupResult>();
    EXPECT_FALSE(revoke_after_process_exit(std::make_shared<Unwaitable>(), [] {}, refused, failing));
    EXPECT_EQ(refused->succeeded(), false);
}

}  // namespace
}  // namespace brackmoor::launcher

namespace brackmoor::bridge_tests {
namespace {

using namespace launcher;

// ---- launcher::LaunchBridge -----------------------------------------------------------------------

const std::string CATALOG =
    R"({"client_build":"build-1.0","reserves":[{"id":"reserve.a","name":"Alder","spawns":[{"id":"spawn.a1","name":"North"}]},{"id":"reserve.b","name":"Bran","spawns":[{"id":"spawn.b1","name":"Lodge"}]}],"loadouts":[{"id":"loadout.1","name":"Rifle"}],"time_options":[{"id":"time.0500","name":"05:00"},{"id":"time.0900","name":"09:00"}]})";

// Runs the bridge's threads and joins them when the test ends.
class JoinedThreads {
public:
    // A std::thread destroyed while joinable ends the program, so none may be left here.
    ~JoinedThreads() { join(); }
    // The returned factory holds this object, which must outlive the bridges that use it. The lock
    // allows several callers to start threads at once.
    ThreadFactory factory() {
        return [this](const std::string&, std::function<void()> body) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(body));
        };
    }
    // Takes one thread out under the lock and joins it without the lock. Joining under it would
    // deadlock if that thread started another through the factory. The loop ends only when the
    // queue is empty, so threads added meanwhile are joined too.
    void join() {
        for (;;) {
            std::thread next;
            {
                std::lock_guard lock(mutex_);
                if (threads_.empty()) return;
                next = std::move(threads_.front());
                threads_.pop_front();
            }
            next.join();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::thread> threads_;
};

// Replaces the remote route with a scripted one. The bridge calls attest in its preflight and
// start once it has a session; the tests block or fail either step through the fields, and hold
// the returned game to decide when the hunt ends.
class ScriptedRemote final : public RemoteRouteOps {
public:
    void attest(const LauncherConfig&, const RemoteRelayEndpoint&) override {
        // May block, to hold a launch in its preflight, or throw, to refuse it there.
        if (hold_attest) hold_attest();
    }
    std::shared_ptr<GameProcess> start(const LauncherConfig&, const RemoteRelayEndpoint&, const LaunchSession&) override {
        if (start_fails) {
            // The cause is noted before the throw, so it is already there when the bridge turns
            // the error into its status. The reply carries only the thrown text.
            causes->note("The held game could not be created.");
            throw LauncherError("The game window never opened.");
        }
        return game;
    }
    std::function<void()> hold_attest;
    // The same note object the bridge's effects hold, set in SetUp; without that sharing the
    // bridge would not see the noted cause.
    std::shared_ptr<LaunchCauseNote> causes;
    bool start_fails = false;
    // Runs until the test calls exit(), and its route cleanup succeeds. A test that starts a
    // second hunt puts a new game here, since an exited one would end the hunt at once.
    std::shared_ptr<FakeGame> game = std::make_shared<FakeGame>(0, true);
};

// Runs the real bridge over a scripted account service and remote route. The opener answers
// catalog, launch and revoke by the end of the URL and records what it was asked, while the fields
// choose which answers fail. Inside the fixture its own name hides the bridge's, so the bridge is
// written launcher::LaunchBridge. Each started game must be released before the test ends, or the
// join in TearDown would wait on it.
class LaunchBridge : public ::testing::Test {
protected:
    void SetUp() override {
        auto& fx = world.effects();
        fx.threads = threads.factory();
        fx.remote = remote;
        remote->causes = fx.causes;
        fx.opener = [this](const PrivateRequest& request, double timeout_seconds) {
            // Requests come from the callers' threads and from the exit monitor's, so one lock
            // covers the records and the answers.
            std::lock_guard lock(mutex);
            // Written as method, URL and body with single spaces between them; the selection test
            // finds launch requests by that form.
            requests.push_back(request.method + " " + request.url + " " + request.body.value_or(""));
            const platform::HttpHeaders json{{"Content-Type", "application/json; charset=utf-8"}};
            if (request.url.ends_with("/vessaline/v1/catalog")) {
                if (catalog_fails) throw PrivateConnectionError();
                return PrivateResponse{200, json, CATALOG};
            }
            // Matches only the launch itself: a revoke's URL goes on after this path, so it does
            // not end with it.
            if (request.url.ends_with("/vessaline/v1/launch")) {
                return PrivateResponse{200, json,
                                       R"({"status":"ok","session":")" + SESSION_ID + R"(","access_token":")" +
                                           std::string(40, 'b') + R"(","refresh_token":")" + std::string(40, 'c') + "\"}"};
            }
            if (request.url.ends_with("/vessaline/v1/launch/revoke")) {
                // Counted before an answer is chosen, so refused and failed tries count as well.
                ++revokes;
                std::string bearer;
                for (const auto& [name, value] : request.headers) {
                    // Cuts off the seven characters of "Bearer " and keeps the bare token for
                    // comparison.
                    if (name == "Authorization") bearer = value.substr(std::string("Bearer ").size());
                }
                revoke_bearers.push_back(bearer);
                revoke_timeouts.push_back(timeout_seconds);
                // A bearer ended since (its hunter signed out) is refused.
                if (bearer == ended_bearer) throw PrivateHttpError(401, {});
                if (revoke_fails) throw PrivateHttpError(revoke_refused ? 401 : revoke_status, {});
                // A 200 with another body: the request got through, but the end is not confirmed.
                if (revoke_answer) return PrivateResponse{200, json, *revoke_answer};
                return PrivateResponse{200, json, R"({"status":"ok"})"};
            }
            // Any other address behaves as a server that cannot be reached.
            throw PrivateConnectionError();
        };
    }
    // The threads must finish before the fixture's members go. Members are destroyed in reverse
    // order, so the mutex and the revoke records would be gone before the destructor of threads
    // could join a monitor that still writes to them.
    void TearDown() override { threads.join(); }
    // A second call makes a bridge over the same world but with none of the first one's hunt
    // state, which is how the tests stand in for a reopened launcher.
    std::unique_ptr<launcher::LaunchBridge> remote_bridge() {
        LaunchBridgeOptions options;
        options.relay_origin = "https://relay.example.org";
        options.game_directory = LaunchWorld::GAME_DIRECTORY;
        return std::make_unique<launcher::LaunchBridge>(world.resource_root(), "https://accounts.example.org", options,
                                              world.effects());
    }
    // Always plays as hunter.one with the bearer of 43 'T'. Tests that need another hunter or a
    // newer bearer call launch directly.
    LaunchReply play(launcher::LaunchBridge& bridge, std::optional<std::string> reserve = std::nullopt,
                     std::optional<std::string> spawn = std::nullopt) {
        return bridge.launch({std::string(43, 'T'), "0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One", reserve, spawn, std::nullopt});
    }
    // The status changes on the exit monitor's thread, so it is polled for instead of read once
    // after exit().
    bool wait_status(launcher::LaunchBridge& bridge, const std::string& status) {
        return testing::eventually([&] { return bridge.status().status == status; });
    }

    LaunchWorld world;
    JoinedThreads threads;
    std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
    std::mutex mutex;
    std::vector<std::string> requests;
    // Atomic because tests read it without the mutex while a monitor may be revoking.
    std::atomic<int> revokes{0};
    bool catalog_fails = false;
    bool revoke_fails = false;
    bool revoke_refused = false;  // as 401: the hunter's bearer is no longer taken
    int revoke_status = 500;  // a failed revoke's status when not refused
    std::optional<std::string> revoke_answer;  // a revoke's 200 body other than its end
    std::string ended_bearer;  // a bearer the service no longer takes
    std::vector<std::string> revoke_bearers;  // each revoke's bearer, in order
    std::vector<double> revoke_timeouts;  // each revoke's bound, in order
};

// Of sixteen Plays at once, one launches and fifteen are told that a hunt is running; the single
// revoke at the end shows that no second session was left behind.
TEST_F(LaunchBridge, SixteenConcurrentLaunches) {
    auto bridge = remote_bridge();
    std::atomic<int> busy{0};
    // Holds the winner in its preflight until the fifteen others have been refused. Without it a
    // fast winner could be past the launch before the others call, and the race would not be
    // tested.
    remote->hold_attest = [&] { testing::eventually([&] { return busy.load() == 15; }); };
    std::vector<std::thread> callers;
    std::atomic<int> launching{0};
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&] {
            const LaunchReply reply = play(*bridge);
            if (reply.status == "busy") {
                EXPECT_EQ(reply.message, "A hunt is already running.");
                ++busy;
            } else if (reply.status == "launching") {
                ++launching;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(launching.load(), 1);
    EXPECT_EQ(busy.load(), 15);
    EXPECT_EQ(bridge->status(), (LaunchStatus{"running", "The hunt is running."}));
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "done"));
    EXPECT_EQ(revokes.load(), 1);
}

// Follows one bridge through many hunts, each of which leaves the state the next one needs. It
// covers what is kept when a session cannot be ended, who can end it, and what the player is told
// each time.
TEST_F(LaunchBridge, LifecycleBusyAndCleanupFailed) {
    auto bridge = remote_bridge();
    EXPECT_EQ(bridge->status(), (LaunchStatus{"idle", "No hunt has been started."}));
    // The reply comes once the game has started; the wait for its exit goes on in a thread, so the
    // next Play finds the hunt still running.
    EXPECT_EQ(play(*bridge), (LaunchReply{true, "launching", "Starting the hunt..."}));
    EXPECT_EQ(play(*bridge).status, "busy");
    const AccountSession account(std::string(43, 'T'), Account("0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"));
    const LaunchSession preissued(std::string(40, '9'), std::string(40, 'b'), std::string(40, 'c'));
    // A preissued session exists at the service before the bridge sees it, so a busy bridge has to
    // end it as well as refuse it.
    EXPECT_EQ(bridge->launch_preissued_reply(account, preissued).status, "busy");
    EXPECT_EQ(revokes.load(), 1);  // the refused preissued session was revoked
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "done"));

    // The next hunt's session cannot be ended as its game ends (the service
    // does not answer): the status and every Play say what to do, and each
    // Play tries to end it first; once the service answers, the next Play
    // ends it and starts.
    remote->game = std::make_shared<FakeGame>(0, true);
    revoke_fails = true;
    EXPECT_EQ(play(*bridge).status, "launching");
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
    const std::string not_ended =
        "The previous hunt's private game session could not be ended at the private server. Make sure the private "
        "server is running, then choose Play again: the launcher ends that session first.";
    EXPECT_EQ(bridge->status().message, not_ended);
    // Twice, to show that a refused Play does not use up the kept end.
    for (int i = 0; i < 2; ++i) {
        const int asked = revokes.load();
        EXPECT_EQ(play(*bridge), (LaunchReply{false, "cleanup-failed", not_ended}));
        // Only "more than before" is checked, because one Play may try the end several times.
        EXPECT_GT(revokes.load(), asked);
    }
    revoke_fails = false;
    remote->game = std::make_shared<FakeGame>(0, true);
    const int before_play = revokes.load();
    EXPECT_EQ(play(*bridge).status, "launching");
    // Exactly one: the old session ends at the first try, and the new hunt's session is not
    // revoked while its game runs.
    EXPECT_EQ(revokes.load(), before_play + 1);  // the previous hunt's session, ended first
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "done"));

    // The hunter's bearer ended since the game ended (she signed out, which
    // ends her game sessions at the service too), as the game ends or only
    // at a later Play's try: the kept end is hers. Another hunter's Play
    // tries it with her bearer and says how it ends; her own next Play sends
    // it with her newer bearer, ends it and starts.
    const std::string first_bearer(43, 'T');
    const std::string her_later_bearer(43, 'V');
    const std::string owner_signed_out =
        "The previous hunt's private game session was started by a hunter whose sign-in has ended since. She signs "
        "in and chooses Play: the launcher ends that session first; or close and reopen the launcher, and the next "
        "Play starts.";
    const LaunchRequest other_hunter{std::string(43, 'U'), "fedcba9876543210fedcba9876543210", "hunter.two",
                                     "Hunter Two"};
    // The two ways into the same state: the service refuses the bearer with 401 as the game ends,
    // or it first fails with 500 and refuses the bearer only when a later Play tries again.
    for (const bool refused_at_once : {true, false}) {
        remote->game = std::make_shared<FakeGame>(0, true);
        ended_bearer.clear();
        revoke_fails = !refused_at_once;
        if (refused_at_once) ended_bearer = first_bearer;
        EXPECT_EQ(play(*bridge).status, "launching");
        remote->game->exit();
        EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
        // From here both passes meet the same service: it answers again but does not take her
        // first bearer.
        revoke_fails = false;
        ended_bearer = first_bearer;
        for (int i = 0; i < 2; ++i) {
            revoke_bearers.clear();
            EXPECT_EQ(bridge->launch(other_hunter), (LaunchReply{false, "cleanup-failed", owner_signed_out}))
                << refused_at_once;
            // Compared as a set, since the number of tries does not matter; what matters is that
            // the other hunter's bearer is not used for a session that is not hers.
            EXPECT_EQ(std::set<std::string>(revoke_bearers.begin(), revoke_bearers.end()),
                      std::set<std::string>{first_bearer})
                << refused_at_once;
        }
        EXPECT_EQ(bridge->status().message, owner_signed_out);
        if (refused_at_once) {
            // The other remedy the sentence names: a reopened launcher (a new
            // bridge) lets the other hunter play.
            auto reopened = remote_bridge();
            EXPECT_EQ(reopened->launch(other_hunter).status, "launching");
            // This is still the game that exited above, so the reopened bridge's hunt ends by
            // itself and this call changes nothing.
            remote->game->exit();
            EXPECT_TRUE(wait_status(*reopened, "done"));
        }
        remote->game = std::make_shared<FakeGame>(0, true);
        revoke_bearers.clear();
        // The same account id with a newer bearer: ownership of the kept end goes by the account,
        // not by the token the hunt was started with.
        EXPECT_EQ(bridge->launch({her_later_bearer, "0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"}),
                  (LaunchReply{true, "launching", "Starting the hunt..."}))
            << refused_at_once;
        // One revoke in all, sent with the newer bearer; the one she launched with would have been
        // refused again.
        EXPECT_EQ(revoke_bearers, std::vector<std::string>{her_later_bearer});
        ended_bearer.clear();
        remote->game->exit();
        EXPECT_TRUE(wait_status(*bridge, "done"));
    }

    // A service that answers the end with something other than its end is
    // told by what it answered, never as a service to start.
    for (const auto& [status, answer, cause] :
         std::vector<std::tuple<int, std::optional<std::string>, std::string>>{
             {200, R"({"status":"later"})", "The private server returned an invalid launch-cleanup response."},
             {404, std::nullopt, "The private server rejected the launcher request."}}) {
        remote->game = std::make_shared<FakeGame>(0, true);
        // For 200 the request succeeds and revoke_answer supplies the wrong body; for 404 the
        // opener throws with that status.
        revoke_fails = status != 200;
        revoke_status = status;
        revoke_answer = answer;
        EXPECT_EQ(play(*bridge).status, "launching");
        remote->game->exit();
        EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
        const std::string said = "The previous hunt's private game session was not ended at the private server. " +
                                 cause + " Choose Play again: the launcher tries to end that session first.";
        EXPECT_EQ(bridge->status().message, said);
        EXPECT_EQ(play(*bridge), (LaunchReply{false, "cleanup-failed", said}));
        // Both switches are reset, since either one left on would keep the next Play from ending
        // the session.
        revoke_fails = false;
        revoke_answer.reset();
        remote->game = std::make_shared<FakeGame>(0, true);
        EXPECT_EQ(play(*bridge).status, "launching");
        remote->game->exit();
        EXPECT_TRUE(wait_status(*bridge, "done"));
    }
    // Puts back the default status that a failed revoke has in the rest of the fixture.
    revoke_status = 500;

    // The route's own cleanup failed: trying again cannot mend it, so no
    // Play says it will; on the remote route no routing of the launcher's
    // is left to restart, a new run of the launcher starts clean.
    const std::string reopen =
        "The previous hunt could not be finished cleanly. Close and reopen the launcher before launching again.";
    // The session is revoked without trouble here; only the route's cleanup answers false. That
    // leaves no end to send again, so both Plays below get the same final text.
    remote->game = std::make_shared<FakeGame>(0, false);
    EXPECT_EQ(play(*bridge).status, "launching");
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(play(*bridge), (LaunchReply{false, "cleanup-failed", reopen}));
    EXPECT_EQ(bridge->status().message, reopen);
    bridge = remote_bridge();  // as a restarted launcher
    // The new bridge accepts a change of settings, so the failed cleanup does not carry over to
    // it.
    bridge->update_graphics(graphics_preset(GraphicsPreset::HIGH, DisplayMode::BORDERLESS));
    EXPECT_EQ(bridge->config().graphics()->display_mode(), DisplayMode::BORDERLESS);
}

// Her sign-out, while her bearer still works, ends her own previous hunt's
// kept session end with it; another hunter's sign-out leaves it.
TEST_F(LaunchBridge, HerSignOutEndsHerKeptSessionEndWithHerBearer) {
    auto bridge = remote_bridge();
    revoke_fails = true;
    EXPECT_EQ(play(*bridge).status, "launching");
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
    revoke_fails = false;
    revoke_bearers.clear();
    bridge->end_kept_session_of({std::string(43, 'U'), "fedcba9876543210fedcba9876543210", "hunter.two", "Hunter Two"});
    // Not one request goes out for the other hunter, so her bearer is not shown to the service for
    // this session.
    EXPECT_TRUE(revoke_bearers.empty());
    EXPECT_EQ(bridge->status().status, "cleanup-failed");
    // The bearer differs from the one she launched with, which shows that the end is sent with the
    // one given at sign-out.
    bridge->end_kept_session_of({std::string(43, 'V'), "0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"});
    EXPECT_EQ(revoke_bearers, std::vector<std::string>{std::string(43, 'V')});
    EXPECT_EQ(bridge->status(), (LaunchStatus{"done", "The previous hunt has finished."}));
}

// Her sign-out waits on her kept session end: while the service does not
// answer it, every try shares the sign-out's short bound, and the end stays
// kept for her next Play, which sends it with the Play's own bound again.
TEST_F(LaunchBridge, HerSignOutWaitsOnHerKeptSessionEndOnlyBriefly) {
    auto bridge = remote_bridge();
    revoke_fails = true;
    EXPECT_EQ(play(*bridge).status, "launching");
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "cleanup-failed"));
    const std::string kept = bridge->status().message;
    // Drops the tries made as the game ended, which had their own bound, so that only the
    // sign-out's are measured.
    revoke_timeouts.clear();
    bridge->end_kept_session_of({std::string(43, 'T'), "0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"});
    // Without at least one try the loop below would pass without checking anything.
    ASSERT_FALSE(revoke_timeouts.empty());
    // One deadline for all of them: each try has what the earlier ones left.
    for (std::size_t i = 0; i < revoke_timeouts.size(); ++i) {
        // The bound is in seconds. With one shared deadline, a try that begins 0.5 s after the
        // first can have at most 1.5 s, so the values may only stay equal or fall.
        EXPECT_LE(revoke_timeouts[i], 2.0);
        if (i > 0) {
            EXPECT_LE(revoke_timeouts[i], revoke_timeouts[i - 1]);
        }
    }
    // The failed sign-out try leaves the status and its text as they were.
    EXPECT_EQ(bridge->status(), (LaunchStatus{"cleanup-failed", kept}));
    revoke_timeouts.clear();
    revoke_fails = false;
    remote->game = std::make_shared<FakeGame>(0, true);
    EXPECT_EQ(play(*bridge).status, "launching");
    // One try with the full bound: the short deadline belonged to that sign-out and does not stay
    // with the kept end.
    EXPECT_EQ(revoke_timeouts, std::vector<double>{PRIVATE_API_TIMEOUT_SECONDS});
    remote->game->exit();
    EXPECT_TRUE(wait_status(*bridge, "done"));
}

// A launch that fails puts the bridge back to idle with the error's text, so the next Play is
// open. The last part shows the opposite: a game that can no longer be polled blocks further
// Plays.
TEST_F(LaunchBridge, FailuresLeaveIdleWithTheirText) {
    auto bridge = remote_bridge();
    // The catalog is fetched before the launch request, so this failure comes before a session
    // exists.
    catalog_fails = true;
    const LaunchReply reply = play(*bridge);
    EXPECT_EQ(reply.status, "error");
    // Refused before any game session was issued: the saved record is not its.
    EXPECT_EQ(bridge->status(), (LaunchStatus{"idle", reply.message, std::nullopt, true}));
    catalog_fails = false;

    // A start failure with the cause its route noted; the next launch
    // starts without one.
    remote->start_fails = true;
    EXPECT_EQ(play(*bridge), (LaunchReply{false, "error", "The game window never opened."}));
    // The noted cause is the third field of the status, next to the text the player sees.
    EXPECT_EQ(bridge->status(),
              (LaunchStatus{"idle", "The game window never opened.", "The held game could not be created."}));
    // Equal JSON with and without the cause: it stays inside the launcher and is left out of what
    // the status sends on.
    EXPECT_EQ(bridge->status().to_json(), (LaunchStatus{"idle", "The game window never opened."}.to_json()));
    remote->start_fails = false;
    EXPECT_EQ(play(*bridge).status, "launching");
    // The note is shared and outlives a launch, so a new one has to clear it, or an old cause
    // would be shown with a later failure.
    EXPECT_EQ(world.effects().causes->cause(), std::nullopt);
    // When the poll throws, the bridge cannot tell whether the game still runs. It reports
    // cleanup-failed and refuses a Play rather than start a second game beside it.
    remote->game->poll_fails = true;
    EXPECT_EQ(bridge->status().status, "cleanup-failed");
    EXPECT_EQ(play(*bridge).status, "cleanup-failed");
    remote->game->poll_fails = false;
    // Releases the game so that the join in TearDown can finish.
    remote->game->exit();
}

// A multiplayer launch refused in its preflight, after the service issued
// its session: the launcher ends that session, and the status's attempt
// says so rather than "before a session was issued", but says that it was
// ended only when the service confirmed the end.
TEST_F(LaunchBridge, AMultiplayerLaunchRefusedInItsPreflightEndsItsIssuedSession) {
    auto bridge = remote_bridge();
    // Throws from the attest, after the preissued session has been handed over but before a game
    // exists.
    remote->hold_attest = [] { throw LauncherError("Remote relay preflight could not be completed."); };
    const AccountSession account(std::string(43, 'T'), Account("0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"));
    const LaunchSession preissued(std::string(40, '9'), std::string(40, 'b'), std::string(40, 'c'));
    // The failing pass stands between two good ones, to show that an unconfirmed end here neither
    // blocks the next launch nor is sent again with it.
    for (const bool service_ends_it : {true, false, true}) {
        revoke_fails = !service_ends_it;
        const int asked = revokes.load();
        const LaunchReply reply = bridge->launch_preissued_reply(account, preissued);
        EXPECT_FALSE(reply.ok);
        // A single try per refusal, whether or not it works, unlike the repeated tries after a
        // game's exit.
        EXPECT_EQ(revokes.load(), asked + 1);
        // The last two fields say that a session had been issued and whether the service confirmed
        // its end; only the latter changes with revoke_fails.
        EXPECT_EQ(bridge->status(), (LaunchStatus{"idle", reply.message, std::nullopt, true, true, service_ends_it}));
    }
}

// A reserve counts only together with its spawn. With "reserve.b" alone both ids are taken from
// the first catalog entry, so the request never pairs a reserve with another one's spawn.
TEST_F(LaunchBridge, SelectionTakesTheFirstReserveWhenOneIdIsMissing) {
    auto bridge = remote_bridge();
    EXPECT_EQ(play(*bridge, "reserve.b").status, "launching");
    remote->game->exit();
    ASSERT_TRUE(wait_status(*bridge, "done"));
    remote->game = std::make_shared<FakeGame>(0, true);
    EXPECT_EQ(play(*bridge, "reserve.b", "spawn.b1").status, "launching");
    remote->game->exit();
    ASSERT_TRUE(wait_status(*bridge, "done"));
    std::vector<std::string> launches;
    for (const auto& r : requests) {
        // The space after the path marks the end of the URL in the recorded text and so leaves the
        // revokes out. The text from the first brace on is the request's body.
        if (r.find("/vessaline/v1/launch ") != std::string::npos) launches.push_back(r.substr(r.find('{')));
    }
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(launches[0].find(R"("reserve_id":"reserve.a","spawn_id":"spawn.a1")"), std::string::npos);
    EXPECT_NE(launches[1].find(R"("reserve_id":"reserve.b","spawn_id":"spawn.b1")"), std::string::npos);
    // Play names no time, and the request still carries the catalog's second option, so the
    // default is not simply the first in the list.
    EXPECT_NE(launches[1].find(R"("time_id":"time.0900")"), std::string::npos);
}

// A bridge on the local service normalises its address, checks its arguments when it is built, and
// refuses multiplayer launches while still ending the sessions they bring.
TEST_F(LaunchBridge, LoopbackOriginsAndPreissuedOnLoopback) {
    LaunchBridgeOptions options;
    options.game_directory = LaunchWorld::GAME_DIRECTORY;
    launcher::LaunchBridge bridge(world.resource_root(), "http://localhost:18080", options, world.effects());
    // The name localhost becomes the numeric loopback address, the same form as the LOCAL endpoint
    // above, so comparing origins does not depend on how the address was typed.
    EXPECT_EQ(bridge.account_endpoint().origin(), "http://127.0.0.1:18080");
    // A missing port is refused rather than filled in with the default for http.
    EXPECT_EQ(error_of([&] { launcher::LaunchBridge(world.resource_root(), "http://localhost", options, world.effects()); }),
              "The local compatibility address must include an explicit port.");
    EXPECT_EQ(error_of([&] { launcher::LaunchBridge(world.tree().temp(), "http://localhost:18080", options, world.effects()); }),
              "The launcher runtime resource root is invalid.");
    const AccountSession account(std::string(43, 'T'), Account("0123456789abcdef0123456789abcdef", "hunter.one", "Hunter One"));
    const LaunchSession preissued(std::string(40, '9'), std::string(40, 'b'), std::string(40, 'c'));
    // Refused for the route alone, yet the session had already been issued, so the bridge has to
    // revoke it before it replies.
    EXPECT_EQ(bridge.launch_preissued_reply(account, preissued),
              (LaunchReply{false, "error", "Multiplayer requires the separately configured remote relay."}));
    EXPECT_EQ(revokes.load(), 1);
    // Its own attempt, whose session the service had issued and the launcher ended.
    EXPECT_EQ(bridge.status(), (LaunchStatus{"idle", "Multiplayer requires the separately configured remote relay.",
                                             std::nullopt, true, true, true}));
    // The multiplayer seam's view of the same refusal: the reply object, revoked again.
    PreissuedLaunchBridge& seam_view = bridge;
    EXPECT_EQ(seam_view.launch_preissued(account, preissued),
              (LaunchReply{false, "error", "Multiplayer requires the separately configured remote relay."}.to_json()));
    EXPECT_EQ(revokes.load(), 2);
    // An end the service did not confirm is not said to have happened.
    revoke_fails = true;
    // The refusal reads the same when the revoke fails; only the last field of the status below
    // turns to false.
    EXPECT_FALSE(bridge.launch_preissued_reply(account, preissued).ok);
    EXPECT_EQ(revokes.load(), 3);
    EXPECT_EQ(bridge.status(), (LaunchStatus{"idle", "Multiplayer requires the separately configured remote relay.",
                                             std::nullopt, true, true, false}));
}

TEST_F(LaunchBridge, RemoteRouteUnavailableFailsSafely) {
    // Replaced before the bridge is built, because the bridge is given the effects in its
    // constructor.
    world.effects().remote = std::make_shared<UnavailableRemoteRoute>();
    auto bridge = remote_bridge();
    EXPECT_EQ(play(*bridge), (LaunchReply{false, "error", "The exact-PID remote game launch failed safely."}));
    EXPECT_EQ(revokes.load(), 0);  // the preflight failed before any session was minted
}

}  // namespace
}  // namespace brackmoor::bridge_tests
