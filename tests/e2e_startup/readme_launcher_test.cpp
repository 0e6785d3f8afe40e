// The README's launcher section, its commands taken from the README text
// itself and run by bash: the installed packaged launcher (headless, as on a
// machine without a display) against the real brackmoor-compat started as
// make run starts it, on the demo data as written; an account, sign-in and
// Play through the page's own routes; Ctrl-C ends it all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include <fstream>

#include "installed_release.hpp"
#include "platform/loopback_listener.hpp"
#include "support/readme_section.hpp"
#include "support/recording_http_server.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing {
namespace {

using json::Value;
using readme::replaced;

const std::string SECTION = "## Try the launcher\n";
const std::string README_FOLDER = "build/try-launcher";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The commands `make -n TARGET` prints, one per line.
std::vector<std::string> make_dry_run(const std::string& target) {
    // As a reader runs it, not as a step of the make that runs this suite.
    ChildProcess make("/bin/bash", {"-c", "cd '" + std::string(BRACKMOOR_SOURCE_DIR) +
                                              "' && exec env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n " + target});
    EXPECT_EQ(make.wait(), 0) << make.error_output();
    std::vector<std::string> out;
    for (const std::string& line : lines(make.output())) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The README's build step is `make launcher`, which builds only what the
// recipe runs: of each tree only the targets it names, and runs no test.
// (The suite runs after `make test` has made it, so it reads the target's
// commands rather than building every tree afresh.)
TEST(ReadmeLauncher, MakeLauncherBuildsOnlyWhatTheRecipeNeeds) {
    const std::vector<std::string> blocks = readme::section_blocks(SECTION);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], "make launcher\n");
    const std::vector<std::string> commands = make_dry_run("launcher");
    const std::map<std::string, std::string> builds = {
        {"cmake --build build/test", "brackmoor-test-release"},
        {"cmake --build build/packaged-e2e", "brackmoor-launcher serve-mirror-render-gate"}};
    std::map<std::string, std::string> built;
    bool release = false;
    bool installed = false;
    for (const std::string& command : commands) {
        EXPECT_EQ(command.find("ctest"), std::string::npos) << command;
        if (command.starts_with("cmake --build ")) {
            const std::size_t tree_end = command.find(' ', std::string("cmake --build ").size());
            const std::size_t targets = command.find(" --target ");
            ASSERT_NE(targets, std::string::npos) << "a whole tree is built: " << command;
            built[command.substr(0, tree_end)] = command.substr(targets + std::string(" --target ").size());
        }
        release = release || command.starts_with("build/test/bin/brackmoor-test-release --out ");
        installed = installed || command.starts_with("cmake --install build/packaged-e2e --prefix ");
    }
    EXPECT_EQ(built, builds);
    EXPECT_TRUE(release);
    EXPECT_TRUE(installed);
    // `make test` installs the launcher through the same target.
    const std::vector<std::string> test = make_dry_run("test");
    EXPECT_NE(std::find(test.begin(), test.end(), "make --no-print-directory launcher"), test.end());
}

// `make run` builds of the Release tree only the two programs it runs, with
// the JOBS it is given, and those two link nothing of the launcher: its
// configure step, run as written into a scratch folder, and the commands
// ninja would then run for its targets compile no launcher source (the
// configure step only: nothing is compiled).
TEST(ReadmeLauncher, MakeRunBuildsOnlyTheService) {
    const std::string tree = "build/release";
    std::string configure;
    std::string targets;  // as make names them
    for (const auto& [arguments, jobs] : {std::pair<std::string, std::string>{"run", ""}, {"run JOBS=2", " -j 2 "}}) {
        std::vector<std::string> builds;
        for (const std::string& command : make_dry_run(arguments)) {
            EXPECT_EQ(command.find("ctest"), std::string::npos) << command;
            if (command.starts_with("cmake --build ")) builds.push_back(command);
            if (command.starts_with("cmake -S . -B " + tree + " ")) configure = command;
        }
        ASSERT_EQ(builds.size(), 1u) << arguments;
        EXPECT_TRUE(builds[0].starts_with("cmake --build " + tree + " ")) << builds[0];
        EXPECT_TRUE(builds[0].ends_with(" --target brackmoor-compat brackmoor-demo-data")) << builds[0];
        targets = builds[0].substr(builds[0].find(" --target ") + std::string(" --target ").size());
        if (!jobs.empty()) {
            EXPECT_NE(builds[0].find(jobs), std::string::npos) << builds[0];
        }
    }
    ASSERT_FALSE(configure.empty()) << "make run configures no " << tree;

    TempDir scratch;
    const std::string cmake = BRACKMOOR_CMAKE_COMMAND;
    ChildProcess configured(
        "/bin/bash", {"-c", "cd '" + std::string(BRACKMOOR_SOURCE_DIR) + "' && exec '" + cmake + "' " +
                                replaced(configure.substr(std::string("cmake ").size()), " -B " + tree + " ",
                                         " -B '" + scratch.path().string() + "' ") +
                                " -DCMAKE_MAKE_PROGRAM='" + BRACKMOOR_NINJA + "'"});
    ASSERT_EQ(configured.wait(), 0) << configured.error_output();
    std::vector<std::string> ninja_arguments = {"-C", scratch.path().string(), "-t", "commands"};
    std::istringstream named(targets);
    for (std::string target; named >> target;) ninja_arguments.push_back(target);
    ChildProcess ninja(BRACKMOOR_NINJA, ninja_arguments);
    ASSERT_EQ(ninja.wait(), 0) << ninja.error_output();
    const std::vector<std::string> commands = lines(ninja.output());
    std::vector<std::string> launcher;  // commands that compile, archive or link the launcher's code
    bool service = false;
    bool writer = false;
    for (const std::string& command : commands) {
        if (std::ranges::any_of(std::array{"src/launcher/", "src/tools/", "bm_launcher"},
                                [&](const char* part) { return command.find(part) != std::string::npos; })) {
            launcher.push_back(command);
        }
        service = service || command.find(" -o bin/brackmoor-compat ") != std::string::npos;
        writer = writer || command.find(" -o bin/brackmoor-demo-data ") != std::string::npos;
    }
    EXPECT_TRUE(launcher.empty()) << launcher.size() << " of " << commands.size() << " commands, the first: "
                                  << launcher.front();
    EXPECT_TRUE(service && writer) << commands.size() << " commands";
}

// Started before the service answers, or given an address where something
// else answers 200, the README's launcher command says so, starts nothing
// and fails.
TEST(ReadmeLauncher, TryLauncherRefusesAServiceThatDoesNotAnswer) {
    ASSERT_TRUE(fs::is_regular_file(RELEASE_DIR / "launcher.env")) << "the release is not installed: run make launcher";
    struct Case {
        std::string name;
        std::optional<ScriptedAnswer> health;  // nothing: no listener at all
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"nothing listens", std::nullopt, "does not answer yet"},
        {"another program's page", ScriptedAnswer{200, {{"Content-Type", "text/html"}}, "<html>OK</html>"},
         "is not the service"},
        {"another service's health", ScriptedAnswer::json(200, R"({"status":"ok","service":"other","contracts":3})"),
         "is not the service"},
    };
    for (const Case& c : cases) {
        std::optional<RecordingHttpServer> listener;
        std::uint16_t port = 0;
        if (c.health) {
            listener.emplace([answer = *c.health](const RecordedRequest&) { return answer; });
            port = listener->port();
        } else {
            // A port that nothing listens on: bound, then closed.
            port = platform::LoopbackListener::reserve("127.0.0.1", 0).port();
        }
        TempDir dir;
        const fs::path folder = dir.path() / "try";
        ChildProcess tried("/bin/bash", {"-c", "cd '" + std::string(BRACKMOOR_SOURCE_DIR) + "' && exec env E2E_RELEASE='" +
                                                   RELEASE_DIR.string() + "' scripts/try-launcher http://127.0.0.1:" +
                                                   std::to_string(port) + " '" + folder.string() + "'"});
        EXPECT_EQ(tried.wait(), 1) << c.name;
        EXPECT_EQ(tried.output(), "") << c.name;
        EXPECT_NE(tried.error_output().find(c.sentence), std::string::npos) << c.name << ": " << tried.error_output();
        EXPECT_NE(tried.error_output().find("\"listening on\""), std::string::npos) << tried.error_output();
        EXPECT_FALSE(fs::exists(folder)) << c.name;
        if (listener) {
            ASSERT_EQ(listener->requests().size(), 1u) << c.name;
            EXPECT_EQ(listener->requests()[0].target, "/health") << c.name;
        }
    }
}

TEST(ReadmeLauncher, TheReadmesCommandsSignInAndPlayOnTheDemoData) {
    ASSERT_TRUE(fs::is_regular_file(RELEASE_DIR / "launcher.env")) << "the release is not installed: run make launcher";
    std::vector<std::string> blocks = readme::section_blocks(SECTION);
    ASSERT_EQ(blocks.size(), 6u) << "the section: the launcher's build, the account, the launcher's start, the "
                                    "page's routes, the settings reset, the damaged store set aside";
    // The build (`make launcher`) is what made this suite's release.
    blocks.erase(blocks.begin());
    const std::string start = "scripts/try-launcher ";
    ASSERT_TRUE(blocks[1].starts_with(start) && blocks[1].find('\n') + 1 == blocks[1].size()) << blocks[1];
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    TempDir dir;
    RunningService service(readme::make_run_arguments(dir.path()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::set<pid_t> keep = own_children();
    const std::string address = "http://127.0.0.1:" + std::to_string(service.port);
    const fs::path folder = dir.path() / "try";
    const auto localized = [&](const std::string& block) {
        return replaced(replaced(block, readme::MAKE_RUN_ADDRESS, address), README_FOLDER, folder.string());
    };

    ChildProcess account = readme::run_block(localized(blocks[0]));
    ASSERT_EQ(account.wait(), 0) << account.output() << account.error_output();
    EXPECT_EQ(json::parse(account.output()).at("account").at("username"), Value("hunter")) << account.output();
    // Again: the account is there, and the README says what the answer is.
    ChildProcess again = readme::run_block(localized(blocks[0]));
    ASSERT_EQ(again.wait(), 0) << again.output() << again.error_output();
    const std::string refused = R"({"error":"registration_unavailable"})";
    EXPECT_EQ(again.output(), refused + "\n");
    EXPECT_NE(read_text(fs::path(BRACKMOOR_SOURCE_DIR) / "README.md").find("`" + refused + "`"), std::string::npos);

    // The launcher as the README starts it, from this build's release, on a
    // machine without a display and without a session runtime folder.
    ChildProcess launcher("/bin/bash", {"-c", "cd '" + std::string(BRACKMOOR_SOURCE_DIR) +
                                                  "' && exec env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR "
                                                  "E2E_RELEASE='" + RELEASE_DIR.string() + "' " +
                                                  localized(blocks[1])});
    const std::optional<std::string> page = launcher.wait_for_line("launcher page: ", INSTALLED_WAIT);
    ASSERT_TRUE(page) << read_text(folder / "launcher.log");
    EXPECT_EQ(*page + "\n", "launcher page: " + replaced(read_text(folder / "gate-origin"), "\n", "/\n"));

    // Sign-in and Play as the page sends them; the launch status once it is
    // terminal.
    ChildProcess road = readme::run_block(localized(blocks[2]));
    ASSERT_EQ(road.wait(), 0) << road.output() << road.error_output() << read_text(folder / "launcher.log");
    const std::vector<std::string> printed = lines(road.output());
    ASSERT_EQ(printed.size(), 3u) << road.output();
    EXPECT_EQ(json::parse(printed[0]), json::parse(R"({"ok":true})")) << printed[0];
    EXPECT_EQ(json::parse(printed[1]), json::parse(R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"))
        << printed[1];
    const Value status = json::parse(printed[2]);
    EXPECT_EQ(status.at("status"), Value("done")) << printed[2];
    const std::string latest = status.at("latest").at("message").as_string();
    EXPECT_TRUE(latest.starts_with("Latest community launch: ") && latest.ends_with("Private-session cleanup completed."))
        << latest;

    // The service issued the game session for the demo catalogue's Glen
    // Lodge (lodge 1001), and revoked it after the game ended.
    const fs::path accounts = dir.path() / "data" / "accounts.db";
    const Value context =
        json::parse(sqlite_first_column(accounts, "SELECT CAST(launch_context AS TEXT) FROM game_sessions"));
    EXPECT_EQ(context.at("selection").at("reserve_id"), Value("reserve.glen"));
    EXPECT_EQ(context.at("selection").at("spawn_id"), Value("spawn.glen.lodge.1001"));
    EXPECT_EQ(sqlite_first_column(accounts, "SELECT revoked_at_us IS NOT NULL FROM game_sessions"), "1");

    // The settings reset as written: answered with the defaults it saved.
    ChildProcess reset = readme::run_block(localized(blocks[3]));
    ASSERT_EQ(reset.wait(), 0) << reset.output() << reset.error_output();
    EXPECT_EQ(json::parse(reset.output()).at("display_mode"), Value(1)) << reset.output();
    // The store's way out as written: refused while the store is readable,
    // and for a damaged one, its bytes kept aside under their new name.
    const fs::path store = folder / "drive" / "C" / "Users" / "hunter" / "AppData" / "Local" /
                           "BrackmoorVeltaneVessaline" / "launcher-web" / "launcher-store.json";
    ASSERT_TRUE(fs::is_regular_file(store));
    ChildProcess readable = readme::run_block(localized(blocks[4]));
    ASSERT_EQ(readable.wait(), 0) << readable.output() << readable.error_output();
    EXPECT_EQ(json::parse(readable.output()).at("ok"), Value(false)) << readable.output();
    EXPECT_FALSE(fs::exists(store.string() + ".damaged-1"));
    const std::string damaged = "{\"not\": a store";
    std::ofstream(store, std::ios::trunc) << damaged;
    ChildProcess set_aside = readme::run_block(localized(blocks[4]));
    ASSERT_EQ(set_aside.wait(), 0) << set_aside.output() << set_aside.error_output();
    EXPECT_EQ(json::parse(set_aside.output()).at("ok"), Value(true)) << set_aside.output();
    EXPECT_EQ(read_text(store.string() + ".damaged-1"), damaged);

    // Ctrl-C closes the window and stops the router and the repository.
    launcher.send_signal(SIGINT);
    EXPECT_EQ(launcher.wait(), 0) << launcher.error_output();
    EXPECT_TRUE(eventually_installed([&] { return own_children(keep).empty(); }, std::chrono::seconds(60)))
        << own_children(keep).size() << " processes left";
    reap_orphans(keep);
}

}  // namespace
}  // namespace brackmoor::testing
