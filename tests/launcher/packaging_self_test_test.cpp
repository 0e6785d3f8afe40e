/*
 * Checks the launcher's self test and uninstall cleanup through structs of callables: a test fills
 * PackagingSelfTestSteps or UninstallCleanupOps with lambdas that record their calls, then
 * compares the returned code, 0 or 2, and the recorded order. Other tests feed environment maps to
 * read_launcher_test_hooks and run a CMake script over small resource trees. The lambdas hold
 * references to locals of the test, so those records must outlive the struct. Two build macros
 * decide what is compiled: BRACKMOOR_PACKAGED_BUILD swaps whole tests in or out, and
 * BRACKMOOR_LAUNCHER_TEST_HOOKS picks which expectations apply to the same inputs.
 */
#include "launcher/shell/packaging_self_test.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "launcher/launcher_composition.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "support/temp_dir.hpp"
#include "support/web_pack_writer.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The order here is the contract: tests compare recorded calls with this list or a leading part of
// it. Each entry must equal the string its step records in recording_steps.
constexpr const char* STEP_NAMES[] = {"layout",       "payload",  "router",   "bundle",  "manifest",
                                      "ui-root",      "native",   "fallback", "bridge",  "web-contract",
                                      "gate-contract"};

// Every step passes and notes its name; `failing` raises (or answers false)
// instead.
PackagingSelfTestSteps recording_steps(std::vector<std::string>& calls, const std::string& failing) {
    // The name is recorded before the throw, so a failing step still appears as the last call.
    // `failing` is copied because the steps run after this function has returned; `calls` is a
    // reference and must outlive them.
    auto note = [&calls, failing](const std::string& name) {
        calls.push_back(name);
        if (name == failing) throw std::runtime_error("step failed");
    };
    PackagingSelfTestSteps s;
    s.layout = [note] {
        note("layout");
        // The second argument marks a packaged layout; with false the self test stops at this
        // step, as the source mode case shows.
        return RuntimeLayout("/opt/vessaline/_internal", true);
    };
    s.package_payload = [note](const RuntimeLayout&) { note("payload"); };
    s.router_runtime = [note](const RuntimeLayout&) { note("router"); };
    s.support_bundle_contract = [note] { note("bundle"); };
    s.install_manifest = [note] { note("manifest"); };
    s.ui_trust_root = [note] { note("ui-root"); };
    s.native_release = [note] { note("native"); };
    // The two yes/no steps fail by answering false.
    s.fallback_payload = [&calls, failing](const RuntimeLayout&) {
        // Recorded before answering, as in `note`, so a refused step counts as run. A false return
        // takes a different path from an exception, and packaging_self_test must turn both into 2.
        calls.push_back("fallback");
        return failing != "fallback";
    };
    s.launch_bridge_identity = [&calls, failing](const RuntimeLayout&) {
        calls.push_back("bridge");
        return failing != "bridge";
    };
    s.web_launcher_contract = [note] { note("web-contract"); };
    s.render_gate_load_contract = [note] { note("gate-contract"); };
    // Records nothing, so the entry has no place in STEP_NAMES; what matters to the self test here
    // is that it is set.
    s.startup_run_main = [](const std::vector<std::string>&) { return 0; };
    return s;
}

TEST(PackagingSelfTest, StepsRunInOrderAndTheFirstFailureEndsWithTwo) {
    const std::vector<std::string> all(std::begin(STEP_NAMES), std::end(STEP_NAMES));
    {
        std::vector<std::string> calls;
        EXPECT_EQ(packaging_self_test(recording_steps(calls, "")), 0);
        EXPECT_EQ(calls, all);
    }
    // Fails each step in turn. With k = 2, "router" throws, so the calls must be layout, payload,
    // router and the result 2; a later step that still ran would lengthen the list.
    for (std::size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(all[k]);
        // A fresh record for each round, as the steps append to it and names left from the last
        // round would break the comparison.
        std::vector<std::string> calls;
        EXPECT_EQ(packaging_self_test(recording_steps(calls, all[k])), 2);
        // The end is k + 1 because the failing step itself is recorded. The cast gives the
        // iterator arithmetic a signed offset.
        EXPECT_EQ(calls, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(k) + 1));
    }
}

TEST(PackagingSelfTest, SourceModeDeferredReleaseAndAMissingStartupEntryGiveTwo) {
    std::vector<std::string> calls;
    PackagingSelfTestSteps source = recording_steps(calls, "");
    // This replacement does not record itself, so an empty `calls` shows that no step after the
    // layout ran.
    source.layout = [] { return RuntimeLayout("/opt/vessaline", false); };
    EXPECT_EQ(packaging_self_test(source), 2);
    EXPECT_TRUE(calls.empty());

    // Every file intact, but the release state is deferred: the native
    // roots are never even loaded.
    PackagingSelfTestSteps deferred = recording_steps(calls, "");
    // recording_steps leaves release_state at its default, with which the full run above reaches
    // 0; this one change is what stops the run between "ui-root" and "native".
    deferred.release_state = native_update::NativeUpdateReleaseState::DEFERRED;
    EXPECT_EQ(packaging_self_test(deferred), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"layout", "payload", "router", "bundle", "manifest", "ui-root"}));

    calls.clear();
    PackagingSelfTestSteps no_entry = recording_steps(calls, "");
    // Empties the entry while all eleven steps would still pass. Just the code 2 is checked, so
    // the test leaves open at which point the missing entry is noticed.
    no_entry.startup_run_main = nullptr;
    EXPECT_EQ(packaging_self_test(no_entry), 2);

#ifndef BRACKMOOR_PACKAGED_BUILD
    // This build's own steps: source mode stops at the first one.
    EXPECT_EQ(packaging_self_test(default_packaging_self_test_steps(
                  platform::ProcessEnvironment(), [](const std::vector<std::string>&) { return 0; })),
              2);
#endif
}

#ifdef BRACKMOOR_PACKAGED_BUILD
// Binary mode keeps the bytes as they are on disk, which an exact comparison needs. The empty
// braces stand for the end-of-stream iterator.
std::string source_page() {
    std::ifstream in(fs::path(BRACKMOOR_SOURCE_DIR) / FALLBACK_PAGE_RELATIVE_PATH, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PackagingSelfTest, TheFallbackStepReadsThePinnedPageExactly) {
    TempDir dir;
    const fs::path root = dir.path() / "_internal";
    // The page sits at the same relative path below the runtime root as in the source tree, so one
    // constant serves both places.
    const fs::path page = root / FALLBACK_PAGE_RELATIVE_PATH;
    fs::create_directories(page.parent_path());
    std::string bytes = source_page();
    testing::write_file(page, bytes);
    const PackagingSelfTestSteps steps =
        default_packaging_self_test_steps(platform::MapEnvironment(), [](const std::vector<std::string>&) { return 0; });
    EXPECT_TRUE(steps.fallback_payload(RuntimeLayout(root, true)));

    // Flips the lowest bit of the middle byte, for instance 0x61 to 0x60. The length stays the
    // same, so a check of the size alone would not notice.
    bytes[bytes.size() / 2] ^= 0x01;
    fs::remove(page);
    testing::write_file(page, bytes);
    // The real step reports altered bytes by throwing, not by answering false.
    EXPECT_ANY_THROW(steps.fallback_payload(RuntimeLayout(root, true)));
}
#endif

// ---- Uninstall cleanup -------------------------------------------------------------

struct CleanupRow {
    // Names the row in failure messages through SCOPED_TRACE.
    const char* name;
    // Passed to RuntimeLayout as its packaged flag; false is the source mode row.
    bool packaged;
    // Whether the controller file is written. Its folder exists either way, so the row without it
    // tests the file alone.
    bool controller;
    std::optional<int> direct;  // none: the run times out
    // False makes verify_install_boundary throw.
    bool inside_boundary;
    // What the elevated run would return. Rows that must not reach it mostly hold 0, so a wrong
    // retry would show as success instead of the expected 2.
    int elevated;
    // The code from uninstall_cleanup, which is not the child's own: an elevated run that ends
    // with 1 gives 2.
    int expected;
    bool ran_direct;
    bool ran_elevated;
};

TEST(PackagingSelfTest, UninstallCleanupRunsTheControllerThenElevatedOnce) {
    // In "direct 1, elevated 0" the direct run returns 1, the same command goes to run_elevated,
    // which returns 0, and the cleanup gives 0. A timeout is different: the direct run has not
    // completed, so there is no elevated retry and the result is 2.
    const CleanupRow rows[] = {
        {"direct success", true, true, 0, true, 1, 0, true, false},
        {"direct 1, elevated 0", true, true, 1, true, 0, 0, true, true},
        {"direct 1, elevated 1", true, true, 1, true, 1, 2, true, true},
        {"direct hangs", true, true, std::nullopt, true, 0, 2, true, false},
        // The direct run has the launcher's own, elevated rights: a failed
        // boundary runs nothing, whatever the runs would have answered.
        {"outside the install boundary", true, true, 0, false, 0, 2, false, false},
        {"outside the install boundary, direct would fail", true, true, 1, false, 0, 2, false, false},
        {"source mode", false, true, 0, true, 0, 2, false, false},
        {"controller missing", true, false, 0, true, 0, 2, false, false},
    };
    for (const CleanupRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir.path() / "_internal";
        const fs::path controller = root / "tools" / "remote-routing-controller.ps1";
        fs::create_directories(controller.parent_path());
        if (row.controller) testing::write_file(controller, "param()\n");

        // Filled by the lambdas below through references, and declared inside the loop so that
        // each row counts from zero.
        std::vector<std::vector<std::string>> direct_runs, elevated_runs;
        std::vector<platform::RunOptions> direct_options;
        double elevated_timeout = 0;
        UninstallCleanupOps ops;
        ops.layout = [&] { return RuntimeLayout(root, row.packaged); };
        // Accepts any payload, so that a row's outcome comes from its own fields; the refusal is
        // tested separately further down.
        ops.verify_payload = [](const fs::path&) {};
        ops.powershell = [] { return fs::path("/drive/C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"); };
        // As long as a SHA-256 in hex. The test expects it unchanged as the value after
        // -ControllerSha256.
        ops.controller_sha256 = std::string(64, 'A');
        ops.run = [&](const std::vector<std::string>& command, const platform::RunOptions& options) {
            // Stored before the possible timeout, so a run that hangs still counts as started.
            direct_runs.push_back(command);
            direct_options.push_back(options);
            if (!row.direct) throw platform::ProcessTimeoutError();
            return platform::RunResult{*row.direct, "out", "err"};
        };
        ops.verify_install_boundary = [&](const RuntimeLayout&) {
            if (!row.inside_boundary) throw std::runtime_error("not installed");
        };
        ops.run_elevated = [&](const std::vector<std::string>& command, double timeout) {
            elevated_runs.push_back(command);
            elevated_timeout = timeout;
            return row.elevated;
        };

        EXPECT_EQ(uninstall_cleanup(ops), row.expected);
        // ASSERT rather than EXPECT, because the first elements of direct_runs and direct_options
        // are read below and would be out of range if nothing had run.
        ASSERT_EQ(direct_runs.size(), row.ran_direct ? 1u : 0u);
        EXPECT_EQ(elevated_runs.size(), row.ran_elevated ? 1u : 0u);
        if (!row.ran_direct) continue;
        // The comparison covers order as well as content. PowerShell hands whatever follows the
        // -File path to the script, so its own switches must come before it and the controller's
        // arguments after it.
        const std::vector<std::string> expected = {
            "/drive/C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe",
            "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", controller.string(),
            "-Action", "UninstallCleanup", "-ControllerSha256", std::string(64, 'A')};
        EXPECT_EQ(direct_runs[0], expected);
        // The child starts in the runtime root, not in whatever folder the launcher was started
        // from.
        EXPECT_EQ(direct_options[0].working_directory, root);
        EXPECT_EQ(direct_options[0].timeout, std::chrono::milliseconds(30'000));
        if (row.ran_elevated) {
            // The retry must repeat the direct command word for word; just the rights and the
            // timeout differ.
            EXPECT_EQ(elevated_runs[0], expected);
            EXPECT_EQ(elevated_timeout, 180.0);
        }
    }
}

#ifndef BRACKMOOR_PACKAGED_BUILD
// The stand-in PowerShell and controller as real processes: the arguments
// the controller sees, and a retry only after a completed failing run.
TEST(PackagingSelfTest, UninstallCleanupDrivesTheStandInController) {
    const struct {
        // JSON telling the controller script how to end. A list gives one outcome per run: "exit
        // 1" then "ok" means a failed direct run and a successful retry.
        const char* modes;
        int expected;
        // How many times the controller must have started, counted as lines in its log.
        std::size_t runs;
        // The default lets the rows inside the boundary leave this out; just the last one sets it
        // to false.
        bool inside_boundary = true;
    } rows[] = {
        {R"({"UninstallCleanup": "ok"})", 0, 1},
        {R"({"UninstallCleanup": ["exit 1", "ok"]})", 0, 2},
        {R"({"UninstallCleanup": "exit 3"})", 2, 2},
        // Neither the PowerShell nor the controller is started.
        {R"({"UninstallCleanup": "ok"})", 2, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.modes);
        TempDir dir;
        const fs::path root = dir.path() / "_internal";
        const fs::path tools = root / "tools";
        fs::create_directories(tools);
        // uninstall_cleanup looks for the controller below the layout's root, so the script is
        // copied into the temporary tree, where its modes file and log also stay apart for each
        // row.
        fs::copy_file(fs::path(BRACKMOOR_SOURCE_DIR) / "tests/support/scripts/remote-routing-controller.ps1",
                      tools / "remote-routing-controller.ps1");
        testing::write_file(tools / "controller-modes.json", row.modes);

        UninstallCleanupOps ops;
        ops.layout = [&] { return RuntimeLayout(root, true); };
        ops.verify_payload = [](const fs::path&) {};
        ops.powershell = [] { return fs::path(BRACKMOOR_BIN_DIR) / "brackmoor-powershell-standin"; };
        ops.controller_sha256 = std::string(64, 'C');
        // Real child processes from here on, so the arguments pass through an actual command line
        // before the log records them.
        ops.run = platform::run_process;
        ops.verify_install_boundary = [&](const RuntimeLayout&) {
            if (!row.inside_boundary) throw std::runtime_error("The installed launcher path boundary is unsafe.");
        };
        // Elevation itself is the elevation module's; here the same run.
        ops.run_elevated = [&](const std::vector<std::string>& command, double) {
            platform::RunOptions options;
            // Matches the working directory the direct run gets, so both runs start under the same
            // conditions.
            options.working_directory = root;
            return platform::run_process(command, options).exit_code;
        };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(uninstall_cleanup(ops), row.expected);
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The text thrown by verify_install_boundary must reach standard error when the boundary
        // fails and be absent otherwise, so the equality checks both directions.
        EXPECT_EQ(said.find("The installed launcher path boundary is unsafe.") != std::string::npos,
                  !row.inside_boundary)
            << said;

        // When the controller was not started there may be no log: the stream then fails to open,
        // the loop reads nothing, and the empty list matches the expected 0 runs.
        std::ifstream log(tools / "controller-actions.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), row.runs);
        // Joined, the pieces read as a JSON array of four strings ending in 64 letters C. The
        // closing bracket matters: it shows that no further argument follows the hash.
        const std::string args = R"("args": ["-Action", "UninstallCleanup", "-ControllerSha256", ")" +
                                 std::string(64, 'C') + R"("])";
        // Checks the direct run and the retry alike.
        for (const std::string& line : lines) EXPECT_NE(line.find(args), std::string::npos) << line;
    }
}
#endif

TEST(PackagingSelfTest, UninstallCleanupRefusesALinkedControllerAndAFailedPayload) {
    TempDir dir;
    const fs::path root = dir.path() / "_internal";
    fs::create_directories(root / "tools");
    testing::write_file(dir.path() / "elsewhere.ps1", "param()\n");
    // The link leads to a readable script outside the root, so a check that merely opened the path
    // would accept it.
    fs::create_symlink(dir.path() / "elsewhere.ps1", root / "tools" / "remote-routing-controller.ps1");
    // Shared by the direct and the elevated lambda, and not reset between the two cases, so the
    // single check at the end covers both.
    int runs = 0;
    UninstallCleanupOps ops;
    ops.layout = [&] { return RuntimeLayout(root, true); };
    ops.verify_payload = [](const fs::path&) {};
    ops.powershell = [] { return fs::path("/ps/powershell.exe"); };
    ops.run = [&](const std::vector<std::string>&, const platform::RunOptions&) {
        ++runs;
        return platform::RunResult{0, "", ""};
    };
    ops.verify_install_boundary = [](const RuntimeLayout&) {};
    // The comma expression counts the call and returns 0. Both runs would report success, so a run
    // that should not happen would also spoil the expected 2.
    ops.run_elevated = [&](const std::vector<std::string>&, double) { return ++runs, 0; };
    EXPECT_EQ(uninstall_cleanup(ops), 2);

    // Removes the link itself, not its target. A regular file with the same text takes its place,
    // so a link no longer explains the second refusal.
    fs::remove(root / "tools" / "remote-routing-controller.ps1");
    testing::write_file(root / "tools" / "remote-routing-controller.ps1", "param()\n");
    ops.verify_payload = [](const fs::path&) { throw std::runtime_error("payload changed"); };
    EXPECT_EQ(uninstall_cleanup(ops), 2);
    EXPECT_EQ(runs, 0);
}

// The executable's test hooks: read only by a test-hook build, exact values only.
TEST(LauncherTestHooks, OnlyTestHookBuildsReadThem) {
    using Env = std::map<std::string, std::string, std::less<>>;
    using Connect = std::vector<std::string>;
    // The expected columns hold for builds with the hooks; other builds must find nothing for the
    // same input. The connect-to text with two commas in a row splits into three pieces, and the
    // empty one is dropped, leaving two entries.
    const struct {
        Env env;
        // Just the text "1" turns this on; "yes" leaves it false.
        bool headless;
        // "ok" gives 1 and "cancel" gives 2. "OK" gives no answer, since the comparison minds
        // case.
        std::optional<int> prompt;
        // The repositories' opener: nothing, or its CA file and connect-to entries.
        std::optional<std::pair<std::optional<std::string>, Connect>> opener;
        std::optional<std::string> account_origin;
    } rows[] = {
        {{}, false, std::nullopt, std::nullopt, std::nullopt},
        {{{"BRACKMOOR_LAUNCHER_TEST_HEADLESS", "1"}, {"BRACKMOOR_LAUNCHER_TEST_PROMPT", "ok"}}, true, 1, std::nullopt,
         std::nullopt},
        {{{"BRACKMOOR_LAUNCHER_TEST_HEADLESS", "yes"}, {"BRACKMOOR_LAUNCHER_TEST_PROMPT", "cancel"}}, false, 2,
         std::nullopt, std::nullopt},
        {{{"BRACKMOOR_LAUNCHER_TEST_PROMPT", "OK"}}, false, std::nullopt, std::nullopt, std::nullopt},
        {{{"BRACKMOOR_LAUNCHER_TEST_CA_FILE", "/tmp/ca.pem"},
          {"BRACKMOOR_LAUNCHER_TEST_CONNECT_TO", "a.example:443:127.0.0.1:9443,,b.example:443:127.0.0.1:9444"},
          {"BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN", "http://127.0.0.1:18080"}},
         false, std::nullopt,
         std::pair{std::optional<std::string>("/tmp/ca.pem"),
                   Connect{"a.example:443:127.0.0.1:9443", "b.example:443:127.0.0.1:9444"}},
         "http://127.0.0.1:18080"},
        // A relative CA file is not used; an empty origin is none.
        {{{"BRACKMOOR_LAUNCHER_TEST_CA_FILE", "ca.pem"}, {"BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN", ""}}, false,
         std::nullopt, std::pair{std::optional<std::string>(), Connect{}}, std::nullopt},
    };
    for (const auto& row : rows) {
        // The reader takes its environment as an argument, so rows can set variables without
        // touching the real process environment or each other.
        const LauncherTestHooks hooks = read_launcher_test_hooks(platform::MapEnvironment(row.env));
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
        EXPECT_EQ(hooks.headless, row.headless);
        EXPECT_EQ(hooks.prompt_answer, row.prompt);
        // ASSERT, because the checks below dereference the opener. A relative CA file still yields
        // an opener, just one without a CA file, so presence and content are checked apart.
        ASSERT_EQ(hooks.https_opener.has_value(), row.opener.has_value());
        if (row.opener) {
            // The hook holds a path and the table a string; the conversion keeps "no file"
            // distinct from a file.
            const std::optional<std::string> ca =
                hooks.https_opener->ca_file ? std::optional(hooks.https_opener->ca_file->string()) : std::nullopt;
            EXPECT_EQ(ca, row.opener->first);
            EXPECT_EQ(hooks.https_opener->connect_to, row.opener->second);
        }
        EXPECT_EQ(hooks.account_origin, row.account_origin);
#else
        // Even a row with valid values must leave these unset in a build without the hooks.
        EXPECT_FALSE(hooks.headless);
        EXPECT_FALSE(hooks.prompt_answer);
        EXPECT_FALSE(hooks.https_opener);
        EXPECT_FALSE(hooks.account_origin);
#endif
    }
    // The window's action FIFO (a test's clicks) likewise.
    const LauncherTestHooks actions = read_launcher_test_hooks(
        platform::MapEnvironment(Env{{"BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS", "/tmp/actions"}}));
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    EXPECT_EQ(actions.webview_actions, std::optional<fs::path>("/tmp/actions"));
#else
    EXPECT_FALSE(actions.webview_actions);
#endif
    // The account transport: an absolute CA file and the connect-to entries,
    // apart from the repositories' opener.
    const struct {
        Env env;
        std::optional<fs::path> ca_file;
        Connect connect_to;
    } accounts[] = {
        {{{"BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CA_FILE", "/tmp/account-ca.pem"},
          {"BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CONNECT_TO", "a.example:443:127.0.0.1:9443,,b.example:443:127.0.0.1:9444,"}},
         fs::path("/tmp/account-ca.pem"),
         Connect{"a.example:443:127.0.0.1:9443", "b.example:443:127.0.0.1:9444"}},
        {{{"BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CA_FILE", "account-ca.pem"},
          {"BRACKMOOR_LAUNCHER_TEST_CA_FILE", "/tmp/ca.pem"},
          {"BRACKMOOR_LAUNCHER_TEST_CONNECT_TO", "a.example:443:127.0.0.1:9443"}},
         std::nullopt,
         Connect{}},
    };
    // The first row's connect-to text also ends in a comma: four pieces, two kept. The second sets
    // valid variables for the repositories' opener beside a relative account CA file, and must
    // yield nothing, so the account transport does not fall back on the opener's settings.
    for (const auto& row : accounts) {
        const LauncherTestHooks hooks = read_launcher_test_hooks(platform::MapEnvironment(row.env));
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
        EXPECT_EQ(hooks.account_transport.ca_file, row.ca_file);
        EXPECT_EQ(hooks.account_transport.connect_to, row.connect_to);
#else
        EXPECT_FALSE(hooks.account_transport.ca_file);
        EXPECT_TRUE(hooks.account_transport.connect_to.empty());
#endif
    }
    // The live UI update's drain record and pauses: both absolute, or neither.
    const struct {
        Env env;
        // Whether both paths are taken. In the last row the record path is valid by itself, yet
        // the relative pauses path discards it too.
        bool read;
    } drains[] = {
        {{{"BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD", "/tmp/drain.record"},
          {"BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_PAUSES", "/tmp/drain.pauses"}},
         true},
        {{{"BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD", "/tmp/drain.record"}}, false},
        {{{"BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_RECORD", "/tmp/drain.record"},
          {"BRACKMOOR_LAUNCHER_TEST_UI_DRAIN_PAUSES", "drain.pauses"}},
         false},
    };
    for (const auto& row : drains) {
        const LauncherTestHooks hooks = read_launcher_test_hooks(platform::MapEnvironment(row.env));
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
        // Folds the build difference into one flag, so the two checks below serve both kinds of
        // build.
        const bool read = row.read;
#else
        const bool read = false;
#endif
        EXPECT_EQ(hooks.ui_drain_record, read ? std::optional<fs::path>("/tmp/drain.record") : std::nullopt);
        EXPECT_EQ(hooks.ui_drain_pauses, read ? std::optional<fs::path>("/tmp/drain.pauses") : std::nullopt);
    }
}

}  // namespace
}  // namespace brackmoor::launcher

namespace brackmoor::launcher {
namespace {

// The packaging step's check of the release's resource tree: any link in it,
// to a file, a folder or nowhere, at any depth, stops the build; a plain tree
// passes.
TEST(PackagingConfiguration, ALinkInsideTheResourceTreeIsRefused) {
    const struct {
        const char* name;
        // Adds the row's link to a tree that already holds a tools folder and one plain file.
        std::function<void(const fs::path&)> add;
        bool refused;
    } rows[] = {
        {"plain tree", [](const fs::path&) {}, false},
        {"link to a file", [](const fs::path& t) { fs::create_symlink("/etc/hostname", t / "tools" / "x.txt"); }, true},
        {"link to a folder", [](const fs::path& t) { fs::create_directory_symlink("/etc", t / "etc"); }, true},
        {"dangling link deep down",
         [](const fs::path& t) {
             fs::create_directories(t / "a" / "b");
             // The target need not exist when a link is made. Following this one leads nowhere, so
             // the script has to recognise the link itself, two folders down.
             fs::create_symlink("missing", t / "a" / "b" / "gone");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path tree = dir.path() / "resource-tree";
        fs::create_directories(tree / "tools");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // CMake reads the tree.
        std::ofstream(tree / "tools" / "payload.txt") << "payload\n";
        row.add(tree);
        // CMake needs -D before -P for the script to see the variable. The output file lies beside
        // the tree, not in it, and 2>&1 comes after the redirection so that error messages land
        // there too.
        const std::string command = "cmake -DRESOURCE_TREE='" + tree.string() + "' -P '" +
                                    std::string(BRACKMOOR_SOURCE_DIR) + "/cmake/CheckResourceTree.cmake' >'" +
                                    (dir.path() / "out").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        // The exit code below is meaningful just for a process that ended normally, not one killed
        // by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) != 0, row.refused);
        std::ifstream in(dir.path() / "out");
        const std::string out((std::istreambuf_iterator<char>(in)), {});
        // The code alone could mislead: a shell that cannot find cmake returns 127, which also
        // counts as non-zero. Requiring the message ties the refusal to the link, and its absence
        // is required for the plain tree.
        EXPECT_EQ(out.find("holds a link") != std::string::npos, row.refused) << out;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
