/*
 * Checks that one launcher instance at a time becomes primary and that a later one asks the
 * running one to come forward. Effects feeds the singleton code an in-process mutex registry, a
 * platform switch and a recorder of focus calls, so the claim tests need no real session objects.
 * The polling tests drive the focus loop with a manual clock and a counting attempt. The last test
 * switches to the default effects, with a real Unix socket and a recording window host.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <cmath>
#include <limits>
#include <thread>

#include "common/clock.hpp"
#include "launcher/shell/launcher_singleton.hpp"
#include "platform/environment.hpp"
#include "platform/session_objects.hpp"
#include "platform/window_host.hpp"
#include "support/temp_dir.hpp"

namespace bl = brackmoor::launcher;
namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

// Holds the state behind the fake effects. The callbacks built by make() capture this object's
// address, so it has to stay in place and outlive every effects object made from it.
struct Effects {
    bp::InProcessNamedMutex names;
    bool windows = true;
    int releases = 0;
    std::vector<std::pair<fs::path, double>> focus_calls;
    fs::path executable = "/opt/launcher/brackmoor-launcher";

    bl::LauncherSingletonEffects make() {
        return bl::LauncherSingletonEffects(
            [this] { return windows; },
            [this] {
                // Creating a name that is already held still yields a handle, with already_exists
                // set. A second claimant therefore also has a release to run, and releases counts
                // both.
                bp::MutexClaim c = names.create(bl::SINGLETON_NAME);
                // The release is copied into the closure because the local claim is gone once this
                // callback returns.
                return bl::LifetimeMutex{[this, release = c.release] {
                                             ++releases;
                                             release();
                                         },
                                         c.already_exists};
            },
            [this](const fs::path& exe, double timeout) {
                // The call is recorded before the throw, so a test can see that focus was tried
                // even though it failed.
                focus_calls.emplace_back(exe, timeout);
                throw std::runtime_error("focus failures are never reported");
                // Never reached, but it gives the lambda its bool return type; without it the type
                // would be deduced as void.
                return false;
            },
            [this] { return executable; });
    }
};

}  // namespace

TEST(LauncherSingleton, FirstClaimIsPrimaryAndASecondOneFocusesIt) {
    Effects e;
    bl::LauncherSingletonEffects effects = e.make();
    bl::LauncherInstanceClaim first = bl::claim_launcher_instance(effects);
    EXPECT_TRUE(first.primary());
    bl::LauncherInstanceClaim second = bl::claim_launcher_instance(effects);
    EXPECT_FALSE(second.primary());
    EXPECT_EQ(e.releases, 1) << "the second closes its own handle at once";
    // Exactly one focus call, with the launcher's own executable and a 15 second limit. The
    // exception thrown by the fake did not reach the claim's caller.
    EXPECT_EQ(e.focus_calls, (std::vector<std::pair<fs::path, double>>{{e.executable, 15.0}}));
    EXPECT_TRUE(e.names.held(bl::SINGLETON_NAME));

    first.close();
    // A repeated close must not release again: the total of 2 below is one release from the second
    // claim and one from the first.
    first.close();
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(e.releases, 2);
    EXPECT_FALSE(e.names.held(bl::SINGLETON_NAME));
    EXPECT_TRUE(bl::claim_launcher_instance(effects).primary());
}

// The executable path must be absolute before any focus is tried, though the claim is still
// refused. With the platform switch off, no mutex is consulted and two claims in a row are both
// primary.
TEST(LauncherSingleton, ARelativeExecutableIsNotFocusedAndNonWindowsIsAlwaysPrimary) {
    Effects e;
    e.executable = "brackmoor-launcher";
    bl::LauncherSingletonEffects effects = e.make();
    bl::LauncherInstanceClaim first = bl::claim_launcher_instance(effects);
    EXPECT_FALSE(bl::claim_launcher_instance(effects).primary());
    EXPECT_TRUE(e.focus_calls.empty());

    Effects other;
    other.windows = false;
    bl::LauncherSingletonEffects plain = other.make();
    EXPECT_TRUE(bl::claim_launcher_instance(plain).primary());
    EXPECT_TRUE(bl::claim_launcher_instance(plain).primary());
    EXPECT_FALSE(other.names.held(bl::SINGLETON_NAME)) << "nothing is created";
}

TEST(LauncherSingleton, ClaimCloseRunsTheReleaseOnceAcrossThreads) {
    std::atomic<int> calls{0};
    // The release throws on purpose. An exception leaving close() inside a jthread would end the
    // whole process, so close() has to absorb it.
    bl::LauncherInstanceClaim claim(true, [&] {
        ++calls;
        throw std::runtime_error("swallowed");
    });
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { claim.close(); });
    // Destroying the jthreads joins them, so the count is read only after all eight calls to
    // close() have returned.
    threads.clear();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_THROW(bl::LauncherInstanceClaim(true, nullptr), std::invalid_argument);
}

TEST(LauncherSingleton, BrokenEffectsAndMutexFailures) {
    auto no_focus = [](const fs::path&, double) { return false; };
    auto exe = [] { return fs::path("/x"); };
    // A missing callback is refused when the effects are built, before any claim is made.
    EXPECT_THROW(bl::LauncherSingletonEffects(nullptr, [] { return bl::LifetimeMutex{}; }, no_focus, exe),
                 std::invalid_argument);
    // A session object failure is turned into the launcher's own error and message, an error
    // already of that type keeps its text, and a mutex that comes back without a release function
    // counts as invalid.
    struct Case {
        std::function<bl::LifetimeMutex()> create;
        const char* message;
    } cases[] = {
        {[]() -> bl::LifetimeMutex { throw bp::SessionObjectError(); }, "launcher singleton object is unavailable"},
        {[]() -> bl::LifetimeMutex { throw bl::LauncherSingletonError("launcher singleton requires Windows"); },
         "launcher singleton requires Windows"},
        {[] { return bl::LifetimeMutex{nullptr, false}; }, "launcher singleton object is invalid"},
    };
    for (const Case& c : cases) {
        bl::LauncherSingletonEffects effects([] { return true; }, c.create, no_focus, exe);
        try {
            bl::claim_launcher_instance(effects);
            ADD_FAILURE() << c.message;
        } catch (const bl::LauncherSingletonError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Timeouts of 0 and 30 seconds are accepted. 31, -1 and NaN are turned down without a single
// attempt, even though the first attempt would have succeeded.
TEST(FocusExistingLauncher, PollsUntilFoundOrTheTimeOutPasses) {
    struct Case {
        double timeout;
        int succeed_on;  // attempt number that succeeds, 0 = never
        bool result;
        int attempts;
    } cases[] = {
        {15.0, 0, false, 151},  // attempts at 0.0, 0.1, ... 15.0
        {15.0, 3, true, 3},
        {0.0, 0, false, 1},     // at least one attempt
        {0.25, 0, false, 4},    // 0, 0.1, 0.2, then min(0.1, 0.05)
        {30.0, 1, true, 1},
        {31.0, 1, false, 0},
        {-1.0, 1, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), 1, false, 0},
    };
    for (const Case& c : cases) {
        // A fresh clock for each case keeps time advanced by one case out of the next, and spares
        // the test from really waiting.
        brackmoor::ManualClock clock;
        int attempts = 0;
        bool result = bl::focus_existing_launcher("/opt/l/launcher", c.timeout, clock, clock, [&](const fs::path&) {
            ++attempts;
            // The count is raised before the comparison, so the first attempt is number 1 and a
            // succeed_on of 0 can never match.
            return attempts == c.succeed_on;
        });
        EXPECT_EQ(result, c.result) << c.timeout;
        EXPECT_EQ(attempts, c.attempts) << c.timeout;
    }
    brackmoor::ManualClock clock;
    // The attempt would succeed here, so false can only come from the relative path. In the next
    // check an attempt that throws is reported as false too.
    EXPECT_FALSE(bl::focus_existing_launcher("relative", 1.0, clock, clock, [](const fs::path&) { return true; }));
    EXPECT_FALSE(bl::focus_existing_launcher("/abs", 1.0, clock, clock, [](const fs::path&) -> bool {
        throw std::runtime_error("x");
    }));
}

TEST(LauncherSingleton, AFocusChannelThatCannotBeOpenedNeverStopsThePrimary) {
    brackmoor::testing::TempDir tmp;
    bp::MapEnvironment env;
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    bp::RecordingWindowHost host;
    host.open_window(std::string(bl::LAUNCHER_WINDOW_TITLE));
    // Another socket already holds the channel's name.
    const std::string channel = bp::focus_channel_name(tmp.path(), bl::SINGLETON_NAME);
    int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Writing from the second byte leaves the first one zero, which places the name in Linux's
    // abstract socket namespace, where no file is created.
    std::memcpy(addr.sun_path + 1, channel.data(), channel.size());
    // The length covers the leading zero and the name only. In abstract names every counted byte
    // is significant, so passing the full structure size would bind a different name.
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size())),
              0);
    {
        // The scope ends the claim before the squatting socket is closed, so the claims further
        // down start afresh.
        bl::LauncherSingletonEffects effects = bl::default_singleton_effects(env, host);
        bl::LauncherInstanceClaim claim = bl::claim_launcher_instance(effects);
        EXPECT_TRUE(claim.primary());
    }
    ::close(squatter);

    // With the name free, a second claim brings the first one's window forward.
    bl::LauncherSingletonEffects effects = bl::default_singleton_effects(env, host);
    bl::LauncherInstanceClaim first = bl::claim_launcher_instance(effects);
    ASSERT_TRUE(first.primary());
    EXPECT_FALSE(bl::claim_launcher_instance(effects).primary());
    // The window opened earlier under the launcher title is the one flashed, and the flash is the
    // latest thing the host recorded.
    EXPECT_EQ(host.records().back(), "flash " + std::string(bl::LAUNCHER_WINDOW_TITLE));
}
