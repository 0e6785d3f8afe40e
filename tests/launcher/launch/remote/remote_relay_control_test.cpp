// The relay plan, the readiness of its pinned sources, the controller's five
// command lines, plain and elevated runs and the preflight failure mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/remote_relay_control.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::LaunchWorld;

class FixedToken final : public platform::TokenQuery {
public:
    FixedToken(bool elevated, std::string sid) : elevated_(elevated), sid_(std::move(sid)) {}
    bool elevated() const override { return elevated_; }
    std::string user_sid() const override {
        if (sid_.empty()) throw platform::TokenQueryError("unreadable");
        return sid_;
    }

private:
    bool elevated_;
    std::string sid_;
};

class CountingSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::nanoseconds duration) override { slept.push_back(duration); }
    std::vector<std::chrono::nanoseconds> slept;
};

struct ControllerFixture {
    LaunchWorld world;
    RemoteRelayEndpoint relay{"https://community.example.org"};
    fs::path tools = world.resource_root() / "tools";

    ControllerFixture() {
        fs::create_directories(tools);
        write_source("remote_route_policy.py", "POLICY = 1\n", world.effects().pins.remote_policy_sha256);
        write_source("mitm_remote_route.py", "ADDON = 1\n", world.effects().pins.remote_addon_sha256);
        write_source("remote-routing-controller.ps1", "# controller\n", world.effects().pins.remote_controller_sha256);
        world.effects().pins.expected_game_sha256 = std::string(64, 'A');
        testing::write_host_file(world.tree().host(std::string(SYSTEM_POWERSHELL_PATH)), "#!\n");
    }
    void write_source(const std::string& name, const std::string& bytes, std::string& pin) {
        testing::write_host_file(tools / name, bytes);
        pin = testing::upper_sha256(bytes);
    }
};

TEST(ControllerRuns, PlanNamesTheThreeSourcesUnderTheResourceRoot) {
    ControllerFixture f;
    const RemoteRelayPlan plan = build_remote_relay_plan(f.world.config(), f.relay, f.world.effects());
    EXPECT_EQ(plan.origin, "https://community.example.org");
    EXPECT_EQ(plan.process_mode, "local:<launched-process-pid>");
    EXPECT_EQ(plan.routed_hosts.size(), 5u);
    EXPECT_EQ(plan.policy_path, f.tools / "remote_route_policy.py");
    EXPECT_EQ(plan.addon_path, f.tools / "mitm_remote_route.py");
    EXPECT_EQ(plan.controller_path, f.tools / "remote-routing-controller.ps1");
    EXPECT_TRUE(plan.normal_upstream_tls);
    EXPECT_TRUE(plan.lazy_connections);
    EXPECT_FALSE(plan.traffic_flow_output);
    EXPECT_TRUE(assess_remote_relay(f.world.config(), f.relay, f.world.effects()).ready());
}

TEST(ControllerRuns, ReadinessReportsTheFirstProblemOnly) {
    struct Case {
        const char* name;
        std::function<void(ControllerFixture&)> change;
        std::vector<std::string> problems;
    };
    const std::string missing = "A pinned remote-relay source file is missing.";
    const std::string changed = "A pinned remote-relay source file has changed.";
    const std::vector<Case> cases = {
        {"policy missing, add-on changed",
         [](ControllerFixture& f) {
             fs::remove(f.tools / "remote_route_policy.py");
             testing::write_host_file(f.tools / "mitm_remote_route.py", "ADDON = 2\n");
         },
         {missing}},
        {"add-on changed, controller missing",
         [](ControllerFixture& f) {
             testing::write_host_file(f.tools / "mitm_remote_route.py", "ADDON = 2\n");
             fs::remove(f.tools / "remote-routing-controller.ps1");
         },
         {changed}},
        {"controller is a directory",
         [](ControllerFixture& f) {
             fs::remove(f.tools / "remote-routing-controller.ps1");
             fs::create_directory(f.tools / "remote-routing-controller.ps1");
         },
         {missing}},
        {"empty pin", [](ControllerFixture& f) { f.world.effects().pins.remote_addon_sha256.clear(); }, {changed}},
        {"lower-case pin",
         [](ControllerFixture& f) {
             auto& pin = f.world.effects().pins.remote_policy_sha256;
             for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         },
         {changed}},
        {"linked policy is followed",
         [](ControllerFixture& f) {
             fs::rename(f.tools / "remote_route_policy.py", f.tools / "policy-real.py");
             fs::create_symlink(f.tools / "policy-real.py", f.tools / "remote_route_policy.py");
         },
         {}},
        {"source larger than one block",
         [](ControllerFixture& f) {
             f.write_source("remote-routing-controller.ps1", std::string(300'000, 'x'),
                            f.world.effects().pins.remote_controller_sha256);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        c.change(f);
        EXPECT_EQ(assess_remote_relay(f.world.config(), f.relay, f.world.effects()).problems, c.problems);
    }
}

TEST(ControllerRuns, TheFiveCommandVectorsExactly) {
    ControllerFixture f;
    const RemoteRelayPlan plan = build_remote_relay_plan(f.world.config(), f.relay, f.world.effects());
    const RemoteRelayPins pins = RemoteRelayPins::from(f.world.effects().pins);
    const fs::path shell = validated_powershell_executable(std::nullopt, f.world.effects());
    EXPECT_EQ(shell, fs::canonical(f.world.tree().host(std::string(SYSTEM_POWERSHELL_PATH))));
    const std::vector<std::string> head = {shell.string(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                           "Bypass", "-File", plan.controller_path.string(), "-Action"};
    const RemoteProcessIdentity identity{4242, 638000000000000000, "/games/Brackmoor.exe"};
    const std::string sid = "S-1-22-1-1000";
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<std::string> identity_tail = {"-GameProcessId", "4242", "-GameProcessStartUtcTicks",
                                                    "638000000000000000", "-GameExecutablePath",
                                                    "/games/Brackmoor.exe", "-GameExecutableSha256",
                                                    std::string(64, 'A')};
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    FixedToken token(false, sid);
    EXPECT_EQ(build_remote_attestation_command(f.world.config(), f.relay, f.world.effects(), token, std::nullopt),
              with({"Preflight", "-Origin", plan.origin, "-LauncherUserSid", sid, "-ControllerSha256",
                    pins.controller_sha256}));
    EXPECT_EQ(build_remote_recovery_command(f.world.config(), f.relay, f.world.effects(), std::nullopt),
              with({"UninstallCleanup", "-ControllerSha256", pins.controller_sha256}));
    for (const auto& [action, name] : {std::pair{ControllerAction::start, "Start"},
                                       std::pair{ControllerAction::status, "Status"}}) {
        EXPECT_EQ(controller_command(plan, pins, shell, action, sid, identity),
                  with(plus({name, "-Origin", plan.origin, "-LauncherUserSid", sid, "-ControllerSha256",
                             pins.controller_sha256},
                            identity_tail)));
    }
    EXPECT_EQ(controller_command(plan, pins, shell, ControllerAction::stop, std::nullopt, identity),
              with(plus({"Stop", "-ControllerSha256", pins.controller_sha256}, identity_tail)));
    try {
        controller_command(plan, pins, shell, ControllerAction::status, std::nullopt, identity);
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "The initiating launcher user SID is unavailable.");
    }
    try {
        build_remote_attestation_command(f.world.config(), f.relay, f.world.effects(), FixedToken(false, ""),
                                         std::nullopt);
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "The initiating Windows launcher user SID is unavailable.");
    }
    try {
        build_remote_attestation_command(f.world.config(), f.relay, f.world.effects(),
                                         FixedToken(false, "S-1-22-1-x"), std::nullopt);
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "The initiating Windows launcher user SID is unavailable.");
    }
}

TEST(ControllerRuns, PowerShellPathChecks) {
    ControllerFixture f;
    const fs::path dir = f.world.tree().temp() / "shells";
    fs::create_directories(dir);
    testing::write_host_file(dir / "PowerShell.EXE", "#!\n");
    testing::write_host_file(dir / "pwsh.exe", "#!\n");
    fs::create_symlink(dir / "pwsh.exe", dir / "powershell.exe");
    fs::create_symlink(dir / "PowerShell.EXE", dir / "link-to-shell");
    EXPECT_EQ(validated_powershell_executable(dir / "link-to-shell", f.world.effects()), dir / "PowerShell.EXE");
    struct Case {
        fs::path value;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"relative/powershell.exe", "The PowerShell executable is invalid."},
        {fs::path(), "The PowerShell executable is invalid."},
        {fs::path(std::string("/x/power\0shell.exe", 18)), "The PowerShell executable is invalid."},
        {dir / "absent.exe", "The trusted Windows PowerShell executable is unavailable."},
        {dir / "powershell.exe", "The trusted Windows PowerShell executable is unavailable."},  // links to pwsh.exe
        {dir, "The trusted Windows PowerShell executable is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.string());
        try {
            validated_powershell_executable(c.value, f.world.effects());
            FAIL();
        } catch (const LauncherError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

TEST(ControllerRuns, PlainRunNeedsStatusZeroAndTheWholeMarkerLine) {
    ControllerFixture f;
    struct Case {
        platform::RunResult result;
        bool throws_timeout;
        bool ok;
    };
    const std::string marker(REMOTE_STATUS_MARKER);
    const std::vector<Case> cases = {
        {{0, "noise\r\n" + marker + "\r\nmore", ""}, false, true},
        {{0, "noise\r" + marker, ""}, false, true},
        {{0, marker + " ", ""}, false, false},
        {{0, " " + marker + "\n", ""}, false, false},
        {{0, "", marker + "\n"}, false, false},
        {{1, marker + "\n", ""}, false, false},
        {{0, marker + "\n", ""}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.standard_output);
        fs::path seen_directory;
        std::chrono::milliseconds seen_timeout{};
        ControllerRunner runner = [&](const std::vector<std::string>&, const platform::RunOptions& options) {
            seen_directory = options.working_directory;
            seen_timeout = options.timeout;
            if (c.throws_timeout) throw platform::ProcessTimeoutError();
            return c.result;
        };
        if (c.ok) {
            EXPECT_NO_THROW(run_controller({"/x"}, f.world.config(), runner, REMOTE_STATUS_MARKER, 30));
        } else {
            try {
                run_controller({"/x"}, f.world.config(), runner, REMOTE_STATUS_MARKER, 30);
                FAIL();
            } catch (const LauncherError& e) {
                EXPECT_STREQ(e.what(), "Remote relay lifecycle control failed.");
            }
        }
        EXPECT_EQ(seen_directory, f.world.resource_root());
        EXPECT_EQ(seen_timeout, std::chrono::milliseconds(30'000));
    }
}

TEST(ControllerRuns, ElevatedRunErrorsAndBoundedStop) {
    struct Case {
        std::function<int()> outcome;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw ElevationError("The launcher must already be elevated before routing starts."); },
         "Remote relay elevation failed."},
        {[]() -> int { throw std::system_error(std::make_error_code(std::errc::io_error)); },
         "Remote relay elevation failed."},
        {[]() -> int { throw platform::ChildProcessError("child process could not be started"); },
         "Remote relay elevation failed."},
        {[] { return 3; }, "Remote relay lifecycle control failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        try {
            run_elevated_controller({"/x"}, [&](const std::vector<std::string>&, double) { return c.outcome(); }, 180);
            FAIL();
        } catch (const LauncherError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }

    ControllerFixture f;
    const RemoteRelayPlan plan = build_remote_relay_plan(f.world.config(), f.relay, f.world.effects());
    const RemoteRelayPins pins = RemoteRelayPins::from(f.world.effects().pins);
    const RemoteProcessIdentity identity{7, 8, "/g"};
    struct StopCase {
        std::vector<int> codes;  // -1: an elevation error
        bool result;
        std::size_t runs;
        std::size_t sleeps;
    };
    for (const StopCase& c : std::vector<StopCase>{{{0}, true, 1, 0}, {{1, 0}, true, 2, 1}, {{-1, 1}, false, 2, 1}}) {
        std::size_t runs = 0;
        std::vector<double> timeouts;
        CountingSleeper sleeper;
        const bool stopped = stop_remote_routing_bounded(
            plan, pins, "/ps/powershell.exe", identity,
            [&](const std::vector<std::string>& command, double timeout) {
                EXPECT_EQ(command[8], "Stop");
                timeouts.push_back(timeout);
                const int code = c.codes.at(runs++);
                if (code < 0) throw ElevationError("The elevated router command timed out.");
                return code;
            },
            sleeper);
        EXPECT_EQ(stopped, c.result);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(sleeper.slept.size(), c.sleeps);
        for (const auto& s : sleeper.slept) EXPECT_EQ(s, std::chrono::milliseconds(250));
        for (double t : timeouts) EXPECT_EQ(t, 120);
    }
}

TEST(ControllerRuns, PreflightFailureMapping) {
    struct Case {
        std::string out;
        std::string err;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"x A loopback-routing state is active. y", "",
         "An older local-routing session must be cleaned up before Zazezadud Adoz."},
        {"", "An HTTPS capture state is active.", "An HTTPS capture session must be stopped before Zazezadud Adoz."},
        // The first phrase of the table wins, not the first in the text.
        {"Close Brackmoor.exe before remote relay preflight.", "A loopback-routing state is active.",
         "An older local-routing session must be cleaned up before Zazezadud Adoz."},
        {"Pre-existing global WinDivert service or EventLog state is not owned by us", "",
         "Another WinDivert routing session must be cleaned up before Zazezadud Adoz."},
        {"The pinned transparent-routing executable identity is invalid.", "",
         "The installed routing runtime failed its integrity check."},
        {"The controller caller does not match the initiating launcher user SID.", "",
         "The launcher and its routing controller must run as the same Windows user."},
        // A phrase split across the two streams still matches through the joining newline.
        {"An HTTPS capture", "state is active.",
         "Zazezadud Adoz could not complete its routing check. Close the game and any routing tools, confirm the "
         "internet connection is working, then reopen the launcher and try again."},
        {"", "", "Zazezadud Adoz could not complete its routing check. Close the game and any routing tools, confirm "
                 "the internet connection is working, then reopen the launcher and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out + "|" + c.err);
        EXPECT_EQ(remote_preflight_failure_message(c.out, c.err), c.message);
    }
}

}  // namespace
}  // namespace brackmoor::launcher
