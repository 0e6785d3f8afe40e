// The remote route end to end on stand-ins: the PowerShell stand-in runs the
// stand-in routing controller, which logs every action; the stub game is
// created held, routed, attested, supervised and released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/game_launch_guard.hpp"
#include "launcher/launch/remote_route.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "launcher/launch/remote/remote_world.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LaunchWorld;
using testing::LoggedRun;
using testing::RemoteWorld;

std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const LauncherError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(RemoteRoute, ActionLogAndIdentity) {
    RemoteWorld w;
    AttestedRemoteRoute route = w.route();
    route.attest(w.world.config(), w.relay);
    auto game = std::dynamic_pointer_cast<SuspendedWindowsProcess>(route.start(w.world.config(), w.relay, w.session));
    ASSERT_TRUE(game);
    EXPECT_TRUE(game->offers_launcher_cleanup());
    ASSERT_TRUE(eventually([&] { return fs::exists(w.world.stub_record()); }));
    ASSERT_TRUE(eventually([&] {
        const auto a = w.actions();
        return std::count(a.begin(), a.end(), "Status") >= 3;
    }));
    EXPECT_FALSE(w.guard_free());
    w.world.release_stub("0");
    EXPECT_EQ(game->wait(), 0);
    EXPECT_TRUE(game->wait_for_launcher_cleanup());
    EXPECT_TRUE(eventually([&] { return w.guard_free(); }));

    const std::vector<LoggedRun> runs = w.log();
    ASSERT_GE(runs.size(), 6u);
    EXPECT_EQ(runs[0].action, "UninstallCleanup");
    EXPECT_EQ(runs[1].action, "Preflight");
    EXPECT_EQ(runs[1].value("-LauncherUserSid"), "S-1-22-1-1000");
    EXPECT_EQ(runs[2].action, "Start");
    EXPECT_FALSE(runs[2].watched) << "Start ran after the game's first record";
    EXPECT_EQ(runs.back().action, "Stop");
    for (std::size_t i = 3; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i].action, "Status");
    // The controller is told the image as Windows names it.
    const std::string image = std::string(LaunchWorld::GAME_DIRECTORY) + "\\Brackmoor.exe";
    for (std::size_t i = 2; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].action);
        EXPECT_EQ(runs[i].value("-GameProcessId"), std::to_string(game->process_id()));
        EXPECT_EQ(runs[i].value("-GameProcessStartUtcTicks"), std::to_string(game->creation_time_utc_ticks()));
        EXPECT_EQ(runs[i].value("-GameExecutablePath"), image);
        EXPECT_EQ(runs[i].value("-GameExecutableSha256"), std::string(64, 'A'));
    }
    // The hunt URI exists only in the game's own command line.
    for (std::size_t i = 1; i < game->args().size(); ++i) EXPECT_EQ(game->args()[i], "<redacted>");
    const std::string record = testing::read_whole_file(w.world.stub_record());
    EXPECT_NE(record.find("/connect:"), std::string::npos);
    EXPECT_NE(record.find("SteamAppId=618404"), std::string::npos);
}

TEST(RemoteRoute, StatusFailsAtStart) {
    RemoteWorld w;
    w.modes(R"({"Status": "exit 1"})");
    AttestedRemoteRoute route = w.route();
    EXPECT_EQ(failure([&] { route.start(w.world.config(), w.relay, w.session); }),
              "Remote relay lifecycle control failed.");
    EXPECT_EQ(w.actions(), (std::vector<std::string>{"Start", "Status", "Stop"}));
    EXPECT_FALSE(fs::exists(w.world.stub_record()));
    EXPECT_TRUE(w.guard_free());
}

TEST(RemoteRoute, StatusFailsDuringHunt) {
    RemoteWorld w;
    w.modes(R"({"Status": ["ok", "exit 1"]})");
    AttestedRemoteRoute route = w.route();
    auto game = route.start(w.world.config(), w.relay, w.session);
    EXPECT_EQ(game->wait(), 128 + SIGKILL);
    EXPECT_TRUE(game->wait_for_launcher_cleanup());
    EXPECT_EQ(w.actions(), (std::vector<std::string>{"Start", "Status", "Status", "Stop"}));
    EXPECT_TRUE(eventually([&] { return w.guard_free(); }));
}

TEST(RemoteRoute, StopFailingTwiceIsAFailedCleanup) {
    RemoteWorld w;
    w.modes(R"({"Stop": "exit 1"})");
    AttestedRemoteRoute route = w.route();
    auto game = route.start(w.world.config(), w.relay, w.session);
    w.world.release_stub("3");
    EXPECT_EQ(game->wait(), 3);
    EXPECT_FALSE(game->wait_for_launcher_cleanup());
    const auto a = w.actions();
    EXPECT_EQ(std::count(a.begin(), a.end(), "Stop"), 2);
}

TEST(RemoteRoute, TerminationUnproven) {
    RemoteWorld w;
    // A game whose handles are already gone: its exit can never be proven.
    w.seams.create_suspended = [](const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                                  const std::map<std::string, std::string>& env) {
        auto process = create_suspended_windows_process(exe, args, cwd, env);
        process->close();
        return process;
    };
    AttestedRemoteRoute route = w.route();
    EXPECT_EQ(failure([&] { route.start(w.world.config(), w.relay, w.session); }),
              "Exact game termination could not be confirmed; remote routing recovery remains active.");
    EXPECT_FALSE(w.guard_free());
    const auto a = w.actions();
    EXPECT_EQ(std::count(a.begin(), a.end(), "Stop"), 0);
}

TEST(RemoteRoute, ARefusedReleaseEndsTheGameStopsTheRoutingAndFreesTheGuard) {
    RemoteWorld w;
    // The controller stops the held game, so its release is refused.
    w.modes(R"({"Start": "stop-game"})");
    AttestedRemoteRoute route = w.route();
    EXPECT_EQ(failure([&] { route.start(w.world.config(), w.relay, w.session); }),
              "The exact-PID remote game launch failed safely.");
    EXPECT_EQ(w.actions(), (std::vector<std::string>{"Start", "Status", "Stop"}));
    EXPECT_TRUE(w.guard_free());
    EXPECT_FALSE(fs::exists(w.world.stub_record()));
}

TEST(RemoteRoute, TheInstallBoundaryIsProvenBeforeEveryElevatedRun) {
    // Passing until `passes` checks have run.
    struct Case {
        int passes;
        const char* failure;
        std::vector<std::string> actions;
        int checks;
    };
    const std::vector<Case> cases = {
        // The route's own check passes, the one before Start fails: nothing
        // runs as root, not even the two Stop attempts after it.
        {1, "Remote relay cleanup could not be confirmed.", {}, 4},
        // Start ran; the checks before both Stop attempts fail: the hunt
        // ran, and its routing is left to the controller's recovery.
        {2, nullptr, {"Start", "Status"}, 4},
        {1000, nullptr, {"Start", "Status", "Stop"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passes);
        RemoteWorld w;
        auto checks = std::make_shared<std::atomic<int>>(0);
        w.seams.verify_install_boundary = [checks, passes = c.passes](const LauncherConfig&) {
            if (++*checks > passes) throw InstallBoundaryError("The installed launcher path boundary is unsafe.");
        };
        w.seams.timings.status_interval_seconds = 600;
        AttestedRemoteRoute route = w.route();
        if (c.failure) {
            EXPECT_EQ(failure([&] { route.start(w.world.config(), w.relay, w.session); }), c.failure);
        } else {
            auto game = route.start(w.world.config(), w.relay, w.session);
            w.world.release_stub("0");
            EXPECT_EQ(game->wait(), 0);
            EXPECT_EQ(game->wait_for_launcher_cleanup(), c.passes > 2);
        }
        EXPECT_EQ(checks->load(), c.checks);
        EXPECT_EQ(w.actions(), c.actions);
        EXPECT_TRUE(eventually([&] { return w.guard_free(); }));
    }
}

TEST(RemoteRoute, ATimedOutControllerRunEndsItsWholeProcessGroup) {
    RemoteWorld w;
    const RemoteRelayPlan plan = build_remote_relay_plan(w.world.config(), w.relay, w.world.effects());
    const RemoteRelayPins pins = RemoteRelayPins::from(w.world.effects().pins);
    const RemoteProcessIdentity identity{7, 8, "C:\\Games\\Brackmoor\\game\\Brackmoor.exe"};
    w.modes(R"({"Status": "hang child", "Stop": "hang child"})");
    const fs::path child_file = w.tools / "controller-child.pid";
    const auto child = [&] { return static_cast<pid_t>(std::stoi(testing::read_whole_file(child_file))); };

    // A plain run.
    EXPECT_EQ(failure([&] {
                  run_controller(controller_command(plan, pins, w.powershell, ControllerAction::status,
                                                    "S-1-22-1-1000", identity),
                                 w.world.config(), w.world.effects().run_process, REMOTE_STATUS_MARKER, 2);
              }),
              "Remote relay lifecycle control failed.");
    ASSERT_TRUE(fs::exists(child_file));
    const pid_t plain = child();
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(plain); }));
    fs::remove(child_file);

    // An elevated run.
    testing::ElevatedToken token;
    EXPECT_EQ(testing::error_of([&] {
                  run_elevated_command(
                      controller_command(plan, pins, w.powershell, ControllerAction::stop, std::nullopt, identity), 2,
                      token);
              }),
              "The elevated router command timed out.");
    ASSERT_TRUE(fs::exists(child_file));
    const pid_t elevated = child();
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(elevated); }));
    for (const pid_t pid : {plain, elevated}) {
        if (testing::process_alive(pid)) ::kill(pid, SIGKILL);
    }
}

TEST(RemoteRoute, PreflightFailures) {
    struct Case {
        const char* modes;
        const char* sentence;
        std::vector<std::string> actions;
    };
    const std::vector<Case> cases = {
        {R"({"UninstallCleanup": "exit 1"})",
         "A previous Zazezadud Adoz routing session could not be cleaned up safely. Restart Windows, reopen the "
         "launcher, and try again.",
         {"UninstallCleanup"}},
        {R"({"Preflight": "phrase:A durable remote-routing recovery marker already exists."})",
         "A previous Zazezadud Adoz routing session still needs cleanup.",
         {"UninstallCleanup", "Preflight"}},
        {R"({"Preflight": "exit 0"})",
         "Zazezadud Adoz could not complete its routing check. Close the game and any routing tools, confirm the "
         "internet connection is working, then reopen the launcher and try again.",
         {"UninstallCleanup", "Preflight"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes);
        RemoteWorld w;
        w.modes(c.modes);
        AttestedRemoteRoute route = w.route();
        EXPECT_EQ(failure([&] { route.attest(w.world.config(), w.relay); }), c.sentence);
        EXPECT_EQ(w.actions(), c.actions);
    }
    RemoteWorld w;
    testing::write_host_file(w.tools / "mitm_remote_route.py", "changed\n");
    AttestedRemoteRoute route = w.route();
    EXPECT_EQ(failure([&] { route.attest(w.world.config(), w.relay); }), "Remote relay source attestation failed.");
    EXPECT_EQ(failure([&] { route.start(w.world.config(), w.relay, w.session); }),
              "Remote relay source attestation failed.");
    EXPECT_FALSE(fs::exists(w.tools / "controller-actions.log"));
}

// The launcher's token is elevated on this route: a boundary that fails
// before anything else runs no controller action at all, and says why.
TEST(RemoteRoute, AFailedInstallBoundaryRunsNoControllerAction) {
    const std::vector<std::pair<const char*, std::function<void(RemoteWorld&)>>> steps = {
        {"preflight", [](RemoteWorld& w) { w.route().attest(w.world.config(), w.relay); }},
        {"start", [](RemoteWorld& w) { w.route().start(w.world.config(), w.relay, w.session); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        RemoteWorld w;
        int checks = 0;
        w.seams.verify_install_boundary = [&checks](const LauncherConfig&) {
            ++checks;
            throw InstallBoundaryError("The installed launcher ACL permits standard-user mutation.");
        };
        EXPECT_EQ(failure([&] { step(w); }), "Zazezadud Adoz elevation requires the protected installed launcher.");
        EXPECT_EQ(checks, 1);
        EXPECT_FALSE(fs::exists(w.tools / "controller-actions.log")) << testing::read_whole_file(w.tools / "controller-actions.log");
        EXPECT_FALSE(fs::exists(w.world.stub_record()));
        // The launch's cause names the check, for the launch status to show.
        EXPECT_EQ(w.world.effects().causes->cause(),
                  "The remote route ran no routing controller action: The installed launcher ACL permits standard-user "
                  "mutation.");
        EXPECT_TRUE(w.guard_free());
    }
}

TEST(RemoteRoute, StartRefusals) {
    RemoteWorld w;
    w.seams.verify_install_boundary = [](const LauncherConfig&) {
        throw InstallBoundaryError("The installed launcher path boundary is unsafe.");
    };
    EXPECT_EQ(failure([&] { w.route().start(w.world.config(), w.relay, w.session); }),
              "Zazezadud Adoz elevation requires the protected installed launcher.");
    RemoteWorld busy;
    auto held = acquire_game_launch_guard(busy.world.config().game_launch_guard_file(busy.world.effects()));
    EXPECT_EQ(failure([&] { busy.route().start(busy.world.config(), busy.relay, busy.session); }),
              "Another preserved game launch is already active.");
    held->close();
    // An elevated run that is refused: the held game is ended, Stop follows.
    RemoteWorld refused;
    refused.seams.elevated_runner = [](const std::vector<std::string>&, double) -> int {
        throw ElevationError("The launcher must already be elevated before routing starts.");
    };
    EXPECT_EQ(failure([&] { refused.route().start(refused.world.config(), refused.relay, refused.session); }),
              "Remote relay cleanup could not be confirmed.");
    EXPECT_TRUE(refused.guard_free());
    EXPECT_FALSE(fs::exists(refused.world.stub_record()));

    // A game that cannot be created held fails safely; what the platform
    // said of it is the cause.
    RemoteWorld unbound;
    unbound.seams.create_suspended = [](const fs::path&, const std::vector<std::string>&, const fs::path&,
                                        const std::map<std::string, std::string>&)
        -> std::shared_ptr<SuspendedWindowsProcess> {
        throw SuspendedProcessError("The exact game lifetime job could not be created.", "the platform says no");
    };
    EXPECT_EQ(failure([&] { unbound.route().start(unbound.world.config(), unbound.relay, unbound.session); }),
              "The exact-PID remote game launch failed safely.");
    EXPECT_EQ(unbound.world.effects().causes->cause(),
              "The exact game lifetime job could not be created: the platform says no.");
    EXPECT_TRUE(unbound.guard_free());
}

TEST(RemoteRoute, MonitorGate) {
    RemoteWorld w;
    // Abort before arming: the held game is ended and Stop runs once.
    auto held = create_suspended_windows_process(w.world.game_host() / "Brackmoor.exe", {}, w.world.game_host(), {});
    int stops = 0;
    RemoteCleanupMonitor aborted(held, [] {}, [&] { return ++stops == 1; }, daemon_threads(), w.seams.timings);
    aborted.request_abort();
    EXPECT_TRUE(aborted.wait(30.0));
    EXPECT_EQ(aborted.gate(), RemoteCleanupMonitor::Gate::aborted);
    EXPECT_EQ(aborted.termination_confirmed(), true);
    EXPECT_EQ(aborted.cleanup_succeeded(), true);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(failure([&] { aborted.arm_after_resume(); }),
              "Independent remote-routing cleanup supervision became unavailable.");

    // A gate never armed times out: the game is ended, arming later is refused.
    auto late = create_suspended_windows_process(w.world.game_host() / "Brackmoor.exe", {}, w.world.game_host(), {});
    RemoteCleanupMonitor timed_out(late, [] {}, [] { return true; }, daemon_threads(),
                                   RemoteMonitorTimings{0.05, 0.2, 0.02, 30});
    EXPECT_TRUE(timed_out.wait(30.0));
    EXPECT_EQ(timed_out.gate(), RemoteCleanupMonitor::Gate::timed_out);
    EXPECT_EQ(late->poll(), 128 + SIGKILL);
    EXPECT_EQ(failure([&] { timed_out.arm_after_resume(); }),
              "Independent remote-routing cleanup supervision became unavailable.");

    // A thread that cannot start.
    auto third = create_suspended_windows_process(w.world.game_host() / "Brackmoor.exe", {}, w.world.game_host(), {});
    EXPECT_EQ(failure([&] {
                  RemoteCleanupMonitor failed(
                      third, [] {}, [] { return true; },
                      [](const std::string&, std::function<void()>) { throw std::runtime_error("no thread"); });
              }),
              "Independent remote-routing cleanup supervision could not start.");
}

}  // namespace
}  // namespace brackmoor::launcher

namespace brackmoor::launcher {
namespace {

TEST(RemoteRoute, TheDefaultEffectsCarryTheAttestedRoute) {
    const LaunchEffects effects = default_launch_effects();
    EXPECT_NE(dynamic_cast<AttestedRemoteRoute*>(effects.remote.get()), nullptr);
}

}  // namespace
}  // namespace brackmoor::launcher
