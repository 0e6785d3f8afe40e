/*
 * Runs the launcher's start-up sequence in this process against a fake Windows drive, with outside
 * effects replaced by lambdas. The fixture prepares the drive and hands out inputs whose lambdas
 * write to two shared logs: the steps reached and the messages shown to the user. A test changes
 * some inputs or fixture members, calls startup_run_main, then compares the exit code and both
 * logs, so the step log also shows where the run stopped. The state directory and its lease are
 * real, which lets the tests count open handles on it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/startup_run.hpp"
#include "support/install_tree.hpp"
#include "support/open_files.hpp"

namespace {

using namespace brackmoor;
using namespace brackmoor::testing;
namespace fs = std::filesystem;
using launcher::InstallDiscoveryResult;
using launcher::native_update::NativeStartupResult;

class StartupRun : public ::testing::Test {
protected:
    StartupRun() {
        resource = tree.host("C:\\Program Files\\Vessaline\\_internal");
        // Copied from the source tree in binary mode: inputs() pins this page by SHA-256 and
        // length, so made-up text or translated line endings would not match.
        std::ifstream page(fs::path(BRACKMOOR_SOURCE_DIR) / launcher::FALLBACK_PAGE_RELATIVE_PATH, std::ios::binary);
        write_host_file(resource / launcher::FALLBACK_PAGE_RELATIVE_PATH,
                        std::string(std::istreambuf_iterator<char>(page), {}));
        write_host_file(resource / "tools" / launcher::RENDER_GATE_FILE_NAME, "gate");
        tree.make_directory("C:\\Users\\hunter\\AppData\\Local");
        tree.make_directory("C:\\Steam\\steamapps\\common\\Brackmoor");
        env.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
        discovery.installs.push_back(launcher::DiscoveredInstall(
            "C:\\Steam\\steamapps\\common\\Brackmoor", tree.host("C:\\Steam\\steamapps\\common\\Brackmoor"),
            {launcher::InstallSource::STEAM},
            launcher::InstallVerificationReport("build", launcher::VerificationMode::FAST, 1, 1, 1, 10, 10, {}, 0,
                                                false)));
        pack = tree.host("C:\\Users\\hunter\\pack.pack");
        write_host_file(pack, "pack");
    }

    // Builds new inputs on each call. The lambdas capture the fixture by pointer and read frozen,
    // discovery and native when they run, so a case may still assign those members after this
    // returns. The fixture must outlive the run.
    launcher::StartupRunInputs inputs() {
        launcher::WebLauncherEffects effects;
        effects.port_available = [](std::string_view, int) { return true; };
        // Throws so that no child process is started; a run with a pack therefore ends right after
        // the "spawn" entry.
        effects.spawn = [this](const launcher::WebLaunchPlan&) -> launcher::ChildHandle {
            events.push_back("spawn");
            throw std::runtime_error("spawn failed");
        };
        effects.health_ready = [](const std::string&, const std::string&) { return false; };
        effects.launch_status = [](const std::string&, const std::string&) { return std::nullopt; };
        effects.open_window = [this](const std::string& url, std::string_view, const fs::path&) {
            events.push_back("window " + url);
        };
        effects.sleep = [](std::chrono::milliseconds) {};
        effects.open_fallback = [this](const std::string&, std::string_view) { events.push_back("fallback"); };
        launcher::StartupRunInputs in{
            effects,
            env,
            tree.drives(),
            [this] { return launcher::RuntimeLayout(resource, frozen); },
            [this] {
                events.push_back("discovery");
                return discovery;
            },
            [this](const launcher::RuntimeLayout& layout, const InstallDiscoveryResult& d) {
                events.push_back("native-state");
                // The real preparation code is called here, so the lease in the returned pair
                // holds actual handles for the checks to count.
                auto given = launcher::detail::prepare_native_update_state(layout, d, env, tree.drives());
                state_root = given.first;
                return given;
            },
            [this](const fs::path& root) {
                events.push_back("native-update");
                // The short lease holds the state root while the pass runs.
                EXPECT_GT(open_count(fs::canonical(root)), 0u);
                return native();
            },
            [] { return true; },
            [this](std::string_view text) { boxes.emplace_back(text); },
            "/opt/vessaline/BrackmoorVeltaneVessaline",
        };
        in.pack_pin_provider = [] {
            return launcher::FallbackPagePin(launcher::FALLBACK_PAGE_RELATIVE_PATH, launcher::FALLBACK_PAGE_SHA256,
                                             launcher::FALLBACK_PAGE_LENGTH);
        };
        in.service_available_provider = [] { return true; };
        in.pack_selector = [](const fs::path&) { return std::nullopt; };
        return in;
    }

    DriveTree tree;
    platform::MapEnvironment env;
    fs::path resource, pack;
    InstallDiscoveryResult discovery;
    bool frozen = true;
    std::function<NativeStartupResult()> native = [] { return NativeStartupResult::CONTINUE; };
    // Stays empty when a run stops before the "native-state" step, which makes the final handle
    // check skip that case.
    std::optional<fs::path> state_root;
    std::vector<std::string> events;
    std::vector<std::string> boxes;
};

TEST_F(StartupRun, OutcomesAndLeases) {
    const std::string GENERIC(launcher::GENERIC_STARTUP_ERROR), NO_GAME(launcher::NO_GAME_ERROR),
        BRIDGE(launcher::BRIDGE_START_ERROR);
    // `set` gets the finished inputs just before the run and may replace a provider there or
    // reassign a fixture member. `events` is the complete log in order, so a step too many fails
    // as surely as a missing one.
    struct Case {
        const char* label;
        std::function<void(launcher::StartupRunInputs&)> set;
        int exit;
        std::vector<std::string> events;
        std::vector<std::string> boxes;
    };
    // The gate cases expect no events, so the gate is asked before discovery. "discovery fails"
    // also has an empty list, but only because its replacement throws without logging. The cast
    // value 9 must end as an error and not pass as CONTINUE.
    const std::vector<Case> cases = {
        {"release gate disabled", [](auto& in) { in.release_gate = [] { return false; }; }, 2, {}, {GENERIC}},
        {"release gate unreadable", [](auto& in) { in.release_gate = []() -> bool { throw std::runtime_error("x"); }; },
         2, {}, {GENERIC}},
        {"discovery fails",
         [](auto& in) { in.discovery = []() -> InstallDiscoveryResult { throw std::runtime_error("x"); }; }, 2, {},
         {NO_GAME}},
        {"update handed off", [&](auto&) { native = [] { return NativeStartupResult::HANDOFF; }; }, 0,
         {"discovery", "native-state", "native-update"}, {}},
        {"update ended start-up", [&](auto&) { native = [] { return NativeStartupResult::EXIT; }; }, 0,
         {"discovery", "native-state", "native-update"}, {}},
        {"update pass raises",
         [&](auto&) { native = []() -> NativeStartupResult { throw std::runtime_error("x"); }; }, 2,
         {"discovery", "native-state", "native-update"}, {GENERIC}},
        {"unexpected update result", [&](auto&) { native = [] { return static_cast<NativeStartupResult>(9); }; }, 2,
         {"discovery", "native-state", "native-update"}, {GENERIC}},
        {"account service down", [](auto& in) { in.service_available_provider = [] { return false; }; }, 2,
         {"discovery", "native-state", "native-update"}, {GENERIC}},
        {"no pack selectable: the fallback window", [](auto&) {}, 0,
         {"discovery", "native-state", "native-update", "fallback"}, {}},
        {"a pack, and the child cannot start",
         [&](auto& in) {
             in.pack_selector = [&](const fs::path&) {
                 return std::optional(launcher::remote_web_payload::RemoteWebPayload(pack, std::string(64, 'A'), 4, 7));
             };
         },
         2, {"discovery", "native-state", "native-update", "spawn"}, {BRIDGE}},
        {"a reporter that fails", [](auto& in) {
             // The gate refuses first, and reporting that refusal then throws. The exit code must
             // still be 2; boxes stays empty because the recording reporter was replaced.
             in.release_gate = [] { return false; };
             in.report_error = [](std::string_view) { throw std::runtime_error("x"); };
         },
         2, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        events.clear();
        boxes.clear();
        state_root.reset();
        // Needed because the cases share one fixture. If the lambda returning 9 were left in
        // place, "account service down" would give the same exit code, events and message without
        // the service ever being asked, and the case would prove nothing.
        native = [] { return NativeStartupResult::CONTINUE; };
        launcher::StartupRunInputs in = inputs();
        c.set(in);
        EXPECT_EQ(launcher::startup_run_main({}, in), c.exit);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(boxes, c.boxes);
        // Neither lease outlives the run.
        if (state_root) {
            // `in` is still alive at this point, so the handles must have been released by the run
            // itself and not by destroying the inputs.
            EXPECT_EQ(open_count(fs::canonical(*state_root)), 0u);
        }
    }
}

TEST_F(StartupRun, ArgumentsAndSourceMode) {
    // An argument ends the run with 2 before any logged step, and without a message.
    EXPECT_EQ(launcher::startup_run_main({"--anything"}, inputs()), 2);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(boxes.empty());

    // Source mode: no gate and no update pass; the plan runs discovery itself.
    frozen = false;
    launcher::StartupRunInputs in = inputs();
    // In packaged mode either replacement leads to the generic message, so seeing only
    // RESOURCE_ERROR shows that neither was used.
    in.release_gate = [] { return false; };
    in.native_update = [](const fs::path&) -> NativeStartupResult { throw std::runtime_error("never"); };
    EXPECT_EQ(launcher::startup_run_main({}, in), 2);  // the developer inputs are absent
    EXPECT_EQ(boxes, std::vector<std::string>{std::string(launcher::RESOURCE_ERROR)});
    EXPECT_TRUE(events.empty());
}

}  // namespace
