// A launch world for the remote route: the pinned relay sources, the
// stand-in controller behind the PowerShell stand-in, and route seams that
// run them with an elevated token double.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/game_launch_guard.hpp"
#include "launcher/launch/remote_route.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::testing {

using launcher::AttestedRemoteRoute;
using launcher::LaunchSession;
using launcher::LauncherConfig;
using launcher::RemoteRelayEndpoint;
using launcher::RemoteRouteSeams;
namespace fs = std::filesystem;

// Answers the elevation query with a fixed yes and a fixed SID, so code given this token takes its
// elevated branch whatever account runs the tests.
class ElevatedToken final : public platform::TokenQuery {
public:
    bool elevated() const override { return true; }
    std::string user_sid() const override { return "S-1-22-1-1000"; }
};

struct LoggedRun {
    std::string action;
    std::vector<std::string> args;
    bool watched = false;
    // Returns the argument after the first match of `flag`. The bound `i + 1` keeps the read
    // inside the list, so a flag in last place gives an empty string, just as an absent one does:
    // with {"-A", "1", "-B"}, "-A" gives "1" and "-B" gives "".
    std::string value(const std::string& flag) const {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1];
        }
        return "";
    }
};

// `world` must stay the first member: the initializers of `tools` and `powershell` read it, and it
// has to outlive everything built on it.
struct RemoteWorld {
    LaunchWorld world;
    RemoteRelayEndpoint relay{"https://community.example.org"};
    fs::path tools = world.resource_root() / "tools";
    fs::path powershell = world.tree().temp() / "system" / "powershell.exe";
    RemoteRouteSeams seams;
    LaunchSession session{std::string(40, 'e'), std::string(40, 'b'), std::string(40, 'c')};

    RemoteWorld() {
        world.install_stub_game();
        // In this mode the stub game runs until it is released, which the destructor relies on.
        world.set_stub_mode("wait");
        fs::create_directories(tools);
        // Writes a file and pins the digest of the same bytes through the reference, so the two
        // agree until a test rewrites one of them.
        auto source = [&](const std::string& name, const std::string& bytes, std::string& pin) {
            write_host_file(tools / name, bytes);
            pin = upper_sha256(bytes);
        };
        auto& pins = world.effects().pins;
        source("remote_route_policy.py", "POLICY = 1\n", pins.remote_policy_sha256);
        source("mitm_remote_route.py", "ADDON = 1\n", pins.remote_addon_sha256);
        source("remote-routing-controller.ps1",
               read_whole_file(fs::path(BRACKMOOR_SOURCE_DIR) / "tests/support/scripts/remote-routing-controller.ps1"),
               pins.remote_controller_sha256);
        pins.expected_game_sha256 = std::string(64, 'A');
        fs::create_directories(powershell.parent_path());
        fs::copy_file(program_path("brackmoor-powershell-standin"), powershell);
        fs::permissions(powershell, fs::perms::owner_all);
        modes(R"({})");

        auto token = std::make_shared<ElevatedToken>();
        seams.token = token;
        seams.verify_install_boundary = [](const LauncherConfig&) {};
        seams.verify_routing_runtime = [](const fs::path&) {};
        seams.powershell = powershell;
        // The runner holds its own share of the token, so the reference passed on stays valid for
        // as long as the runner exists.
        seams.elevated_runner = [token](const std::vector<std::string>& command, double timeout) {
            return launcher::run_elevated_command(command, timeout, *token);
        };
        seams.create_suspended = launcher::create_suspended_windows_process;
        seams.timings = launcher::RemoteMonitorTimings{10, 0.2, 0.02, 30};
    }
    // Every monitor thread has ended before the world goes.
    ~RemoteWorld() {
        // Release comes before the join: a thread still watching a waiting game could not end, and
        // the join would hang. Both run before any member is destroyed.
        world.release_stub();
        launcher::join_launch_threads();
    }
    RemoteWorld(const RemoteWorld&) = delete;
    RemoteWorld& operator=(const RemoteWorld&) = delete;
    // `body` must be the text of a JSON object starting with its brace, since the watch entry goes
    // in at index 1. {} becomes {"watch": "..."} and {"a": 1} becomes {"watch": "...", "a": 1}.
    // Length decides the comma, so an empty object has to be written as exactly {}.
    void modes(const std::string& body) {
        std::string text = body;
        const std::string watch = "\"watch\": \"" + world.stub_record().string() + "\"";
        text.insert(1, text.size() > 2 ? watch + ", " : watch);
        write_host_file(tools / "controller-modes.json", text);
    }
    AttestedRemoteRoute route() { return AttestedRemoteRoute(world.effects(), seams); }
    // Reads the log afresh on each call, one JSON object per line, and keeps the order of the
    // file. A line without one of the three keys throws instead of being skipped.
    std::vector<LoggedRun> log() const {
        std::vector<LoggedRun> runs;
        std::istringstream lines(read_whole_file(tools / "controller-actions.log"));
        for (std::string line; std::getline(lines, line);) {
            const json::Value value = json::parse(line);
            LoggedRun run;
            run.action = value.as_object().at("action").as_string();
            for (const json::Value& arg : value.as_object().at("args").as_array()) run.args.push_back(arg.as_string());
            run.watched = value.as_object().at("watched").as_bool();
            runs.push_back(run);
        }
        return runs;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> names;
        for (const LoggedRun& run : log()) names.push_back(run.action);
        return names;
    }
    // Probes by taking the guard and closing it at once, so a true answer leaves it free again.
    // Only GameLaunchBusy counts as taken; another exception goes through to the test.
    bool guard_free() {
        try {
            launcher::acquire_game_launch_guard(world.config().game_launch_guard_file(world.effects()))->close();
            return true;
        } catch (const launcher::GameLaunchBusy&) {
            return false;
        }
    }
};


}  // namespace brackmoor::testing
