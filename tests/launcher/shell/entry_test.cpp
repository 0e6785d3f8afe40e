/*
 * Checks how the launcher picks a mode from its arguments, claims its single-instance name and
 * reports failures. The WindowsEntry tests call the entry function in-process with doubles that
 * log which step ran, so order and claim state can be compared exactly. The LauncherBinary tests
 * start the real program in a temporary runtime folder and judge it by exit code, standard error
 * and the files it leaves. Some of these depend on whether the build has test hooks and skip
 * themselves otherwise.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/windows_entry.hpp"
#include "launcher/launcher_process.hpp"
#include "platform/session_objects.hpp"
#include "support/temp_dir.hpp"

namespace bl = brackmoor::launcher;
namespace bp = brackmoor::platform;
namespace entry = brackmoor::launcher::windows_entry;

namespace {

// The entry over in-process doubles, remembering which seam ran with what.
struct Harness {
    bp::FixedShellIdentity shell{0};
    bp::InProcessNamedMutex names;
    bp::RecordingErrorReporter reporter;
    // Steps are appended in the order they run, so comparing the whole list also proves that
    // nothing else ran in between.
    std::vector<std::string> calls;
    int startup_result = 0;
    bool startup_throws = false;
    std::vector<std::filesystem::path> focus_requests;

    // The callbacks capture this harness by pointer, so the returned effects must not outlive it.
    bl::LauncherSingletonEffects effects() {
        return bl::LauncherSingletonEffects(
            [] { return true; },
            [this] {
                // The claim's release function is passed on to LifetimeMutex. Giving the mutex up
                // in the code under test thus shows in names.held().
                bp::MutexClaim c = names.create(bl::SINGLETON_NAME);
                calls.push_back(c.already_exists ? "mutex-existed" : "mutex-created");
                return bl::LifetimeMutex{c.release, c.already_exists};
            },
            [this](const std::filesystem::path& exe, double timeout) {
                focus_requests.push_back(exe);
                EXPECT_EQ(timeout, 15.0);
                return true;
            },
            [] { return std::filesystem::path("/opt/launcher/brackmoor-launcher"); });
    }

    entry::EntrySeams seams() {
        return entry::EntrySeams{
            [this] { calls.push_back("self-test"); return 0; },
            [this] { calls.push_back("cleanup"); return 0; },
            [this](const std::vector<std::string>& args) {
                std::string joined = "child:";
                // Brackets keep the argument boundaries visible: "--port" and "1" give
                // "child:[--port][1]", which a single argument "--port 1" could not produce.
                for (const auto& a : args) joined += "[" + a + "]";
                calls.push_back(joined);
                // 7 is used by no other step here, so seeing it as the exit code proves that the
                // child's result is passed through unchanged.
                return 7;
            },
            [this](const std::vector<std::string>& args) {
                EXPECT_TRUE(args.empty());
                // The claim is looked up while start-up is running, since by the time run()
                // returns it has been released again.
                calls.push_back(names.held(bl::SINGLETON_NAME) ? "startup-under-claim" : "startup-without-claim");
                if (startup_throws) throw std::runtime_error("boom");
                return startup_result;
            },
        };
    }

    int run(const std::vector<std::string>& args) {
        // The effects are a named local so that they stay alive for the whole call to main.
        bl::LauncherSingletonEffects e = effects();
        return entry::main(args, {shell, e, reporter}, seams());
    }
};

}  // namespace

// An option counts only in its exact spelling and position, and the self-test and cleanup options
// accept nothing after them. The child option is different: the first one is removed and the rest
// is handed on, even a second copy of the option itself.
TEST(WindowsEntry, DispatchComparesWholeArgumentLists) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> calls;
    } cases[] = {
        {{"--packaging-self-test"}, 0, {"self-test"}},
        {{"--uninstall-cleanup"}, 0, {"cleanup"}},
        {{"--web-render-gate-child"}, 7, {"child:"}},
        {{"--web-render-gate-child", "--port", "1", "--web-render-gate-child"}, 7, {"child:[--port][1][--web-render-gate-child]"}},
        {{"--packaging-self-test", "extra"}, 2, {}},
        {{"--uninstall-cleanup", "--uninstall-cleanup"}, 2, {}},
        {{"--Uninstall-Cleanup"}, 2, {}},
        {{"--PACKAGING-SELF-TEST"}, 2, {}},
        {{"extra", "--packaging-self-test"}, 2, {}},
        {{""}, 2, {}},
        {{"--help"}, 2, {}},
    };
    for (const Case& c : cases) {
        Harness h;
        // front() needs a non-empty list, so a row without arguments must not be added here. The
        // row with one empty string is fine and prints an empty label.
        EXPECT_EQ(h.run(c.args), c.exit_code) << c.args.front();
        EXPECT_EQ(h.calls, c.calls) << c.args.front();
        EXPECT_TRUE(h.reporter.shown().empty());
        EXPECT_EQ(h.shell.last_id(), "") << "option paths never set the shell identity";
    }
}

// A start-up result of 0 stays 0, while other results are folded into 2, so 5 also exits with 2. A
// fresh harness in each round keeps the call lists and claims apart.
TEST(WindowsEntry, VisibleLauncherRunsStartUpUnderTheClaimAndReleasesIt) {
    for (int startup_result : {0, 2, 5}) {
        Harness h;
        h.startup_result = startup_result;
        EXPECT_EQ(h.run({}), startup_result == 0 ? 0 : 2);
        EXPECT_EQ(h.calls, (std::vector<std::string>{"mutex-created", "startup-under-claim"}));
        EXPECT_EQ(h.shell.last_id(), "BrackmoorVessaline.Launcher");
        EXPECT_FALSE(h.names.held(bl::SINGLETON_NAME));
        EXPECT_TRUE(h.reporter.shown().empty());
    }
}

TEST(WindowsEntry, SecondLauncherFocusesTheFirstAndExitsZeroWithoutABox) {
    Harness h;
    // Taking the name directly plays the part of a launcher that is already running. It has to
    // stay held until run() has returned, or the entry would become the first launcher itself.
    bp::MutexClaim first = h.names.create(bl::SINGLETON_NAME);
    EXPECT_EQ(h.run({}), 0);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"mutex-existed"}));
    // The path comes from the last callback in effects(), which shows that the launcher's own
    // executable path is what the focus request receives.
    EXPECT_EQ(h.focus_requests, (std::vector<std::filesystem::path>{"/opt/launcher/brackmoor-launcher"}));
    EXPECT_TRUE(h.reporter.shown().empty());
    first.release();
}

TEST(WindowsEntry, VisibleFailuresShowTheGenericErrorAndExitTwo) {
    const std::pair<std::string, std::string> generic{std::string(bl::WINDOW_TITLE),
                                                      std::string(bl::GENERIC_STARTUP_ERROR)};
    {
        Harness h;  // the shell identity call is unreachable
        // The identity is swapped before run(), and the empty call list below shows that it is
        // needed before the mutex is even tried.
        h.shell = bp::FixedShellIdentity(std::nullopt);
        EXPECT_EQ(h.run({}), 2);
        EXPECT_TRUE(h.calls.empty()) << "nothing is claimed without the identity";
        EXPECT_EQ(h.reporter.shown(), (std::vector{generic}));
    }
    {
        Harness h;  // start-up fails; the claim is still released
        h.startup_throws = true;
        EXPECT_EQ(h.run({}), 2);
        EXPECT_EQ(h.reporter.shown(), (std::vector{generic}));
        EXPECT_FALSE(h.names.held(bl::SINGLETON_NAME));
    }
    {
        Harness h;  // the mutex cannot be created
        // This case brings its own effects and so calls main directly instead of run(). The mutex
        // lambda must spell out its return type, because a body that only throws would otherwise
        // be deduced as void.
        bl::LauncherSingletonEffects broken([] { return true; }, []() -> bl::LifetimeMutex { throw bp::SessionObjectError(); },
                                            [](const std::filesystem::path&, double) { return false; },
                                            [] { return std::filesystem::path("/x"); });
        EXPECT_EQ(entry::main(std::vector<std::string>{}, {h.shell, broken, h.reporter}, h.seams()), 2);
        EXPECT_TRUE(h.calls.empty());
        EXPECT_EQ(h.reporter.shown(), (std::vector{generic}));
    }
    {
        Harness h;  // a failing box is swallowed and the exit code stands
        h.startup_throws = true;
        h.reporter.fail_next(true);
        EXPECT_EQ(h.run({}), 2);
    }
}

// A text is shown as it stands only when it is one of the public messages; another one, such as a
// text with a path in it, is replaced by the generic error. WebLauncherError applies the same rule
// to what(), so both ways out are checked.
TEST(WindowsEntry, OnlyPublicTextsAreShown) {
    bp::RecordingErrorReporter reporter;
    entry::show_windows_error(bl::WEBVIEW_ERROR, reporter);
    entry::show_windows_error("could not open /home/hunter/secret", reporter);
    // This must be an ASSERT, because the lines below index into the list and would read past its
    // end if a box were missing.
    ASSERT_EQ(reporter.shown().size(), 2u);
    EXPECT_EQ(reporter.shown()[0].second, bl::WEBVIEW_ERROR);
    EXPECT_EQ(reporter.shown()[1].second, bl::GENERIC_STARTUP_ERROR);
    EXPECT_EQ(std::string(bl::WebLauncherError("a path /x").what()), bl::GENERIC_STARTUP_ERROR);
    EXPECT_EQ(std::string(bl::WebLauncherError(bl::NO_GAME_ERROR).what()), bl::NO_GAME_ERROR);
}

// The bare child option is in this list too: the entry does hand it to the child step, but in the
// real program that step also ends with 2 when its arguments are incomplete.
TEST(LauncherBinary, RefusedArgumentListsExitTwoSilently) {
    brackmoor::testing::TempDir tmp;
    const std::vector<std::vector<std::string>> lists = {
        {"--packaging-self-test", "extra"}, {"--Uninstall-Cleanup"}, {"--web-render-gate-child"},
        {"--uninstall-cleanup", "now"},     {"-h"},                  {"--web-render-gate-child", "--resource-root"},
    };
    int n = 0;
    for (const auto& args : lists) {
        // The counter gives each run its own name, run0, run1 and so on, within the shared folder.
        brackmoor::testing::LauncherProcess p(args, {{"XDG_RUNTIME_DIR", tmp.path().string()}}, tmp.path(),
                                              "run" + std::to_string(n++));
        EXPECT_EQ(p.wait(), 2) << args.front();
        EXPECT_EQ(p.standard_error(), "") << args.front();
    }
    // Nothing was claimed or created on the way.
    EXPECT_FALSE(std::filesystem::exists(tmp / "BrackmoorVeltaneVessaline.Launcher.SingleInstance.v1.lock"));
}

TEST(LauncherBinary, OptionModesOutsideAnInstallExitTwoSilently) {
    // The self-test and the cleanup need the packaged install; neither may
    // claim, show or write anything on the way to 2.
    brackmoor::testing::TempDir tmp;
    const std::string record = (tmp / "windows.record").string();
    for (const std::string option : {"--packaging-self-test", "--uninstall-cleanup"}) {
        // substr(2) drops the two leading dashes, so the run is named "uninstall-cleanup" rather
        // than after an option.
        brackmoor::testing::LauncherProcess p({option}, {{"XDG_RUNTIME_DIR", tmp.path().string()},
                                                         {"BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD", record}},
                                              tmp.path(), option.substr(2));
        EXPECT_EQ(p.wait(), 2) << option;
        EXPECT_EQ(p.standard_error(), "") << option;
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(tmp / "BrackmoorVeltaneVessaline.Launcher.SingleInstance.v1.lock"));
}

TEST(LauncherBinary, TwoLaunchersAtOnceLeaveOnePrimaryThatIsBroughtForward) {
#ifndef BRACKMOOR_LAUNCHER_TEST_HOOKS
    // GTEST_SKIP returns from the test, so without the hooks the code below is compiled but does
    // not run.
    GTEST_SKIP() << "needs the window record of a build with test hooks";
#endif
    brackmoor::testing::TempDir tmp;
    const std::string record = (tmp / "windows.record").string();
    // A runtime folder whose path is longer than any socket path may be.
    const std::filesystem::path runtime = tmp / (std::string(60, 'r') + "/" + std::string(60, 'u'));
    // The two nested names add 60 + 1 + 60 = 121 characters, more than the 108 bytes a Unix socket
    // address holds on Linux, yet each name alone is within the usual limit of 255.
    std::filesystem::create_directories(runtime);
    for (const auto& dir : {runtime.parent_path(), runtime}) {
        // Replacing the permissions gives 0700 on both levels whatever the umask was, the mode
        // expected of an XDG runtime directory.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD", record}};
    brackmoor::testing::LauncherProcess a({}, env, tmp.path(), "a");
    brackmoor::testing::LauncherProcess b({}, env, tmp.path(), "b");
    const int code_a = a.wait();
    const int code_b = b.wait();

    // The primary runs the start-up spine, which finds no web resources in
    // this tree and shows the resource error box (it stays until the second
    // launcher brings it forward).
    ASSERT_EQ(std::min(code_a, code_b), 0);
    // Either process may win the race, so the codes are checked as a pair: one 0 and one 2. The
    // roles are then assigned from the codes, with 2 marking the primary that showed the box.
    ASSERT_EQ(std::max(code_a, code_b), 2);
    auto& primary = code_a == 2 ? a : b;
    auto& secondary = code_a == 2 ? b : a;
    EXPECT_EQ(primary.standard_error(), std::string(bl::RESOURCE_ERROR) + "\n");
    EXPECT_EQ(secondary.standard_error(), "");

    std::ifstream in(record);
    std::vector<std::string> primary_lines, secondary_lines;
    // Both processes write to the same record, and the tag tells their lines apart. Its trailing
    // space matters: "pid=41 " does not match a line that starts with "pid=412 ".
    const std::string primary_tag = "pid=" + std::to_string(primary.pid()) + " ";
    const std::string secondary_tag = "pid=" + std::to_string(secondary.pid()) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(primary_tag, 0) == 0) primary_lines.push_back(line.substr(primary_tag.size()));
        if (line.rfind(secondary_tag, 0) == 0) secondary_lines.push_back(line.substr(secondary_tag.size()));
    }
    // The restore, foreground and flash lines carry the primary's process id and stand before the
    // dismissal. So the primary acts on its own box at the second launcher's request, and the box
    // goes away only afterwards.
    EXPECT_EQ(primary_lines, (std::vector<std::string>{
                                 "app-id BrackmoorVessaline.Launcher",
                                 "box Brackmoor Veltane Vessaline",
                                 "restore Brackmoor Veltane Vessaline",
                                 "foreground Brackmoor Veltane Vessaline",
                                 "flash Brackmoor Veltane Vessaline",
                                 "box-dismissed Brackmoor Veltane Vessaline",
                             }));
    EXPECT_EQ(secondary_lines, (std::vector<std::string>{"app-id BrackmoorVessaline.Launcher"}));
    // The focus channel leaves nothing behind; the lock file is all there is.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(runtime)) left.push_back(entry.path().filename());
    // The whole listing is compared, so a leftover socket or folder in the runtime directory would
    // fail the test.
    EXPECT_EQ(left, (std::vector<std::string>{"BrackmoorVeltaneVessaline.Launcher.SingleInstance.v1.lock"}));
}

TEST(LauncherBinary, TheWindowRecordIsOnlyInBuildsWithTestHooks) {
#ifdef BRACKMOOR_LAUNCHER_TEST_HOOKS
    GTEST_SKIP() << "this build has the test hooks";
#endif
    brackmoor::testing::TempDir tmp;
    const std::string record = (tmp / "windows.record").string();
    brackmoor::testing::LauncherProcess p({}, {{"XDG_RUNTIME_DIR", tmp.path().string()},
                                               {"BRACKMOOR_LAUNCHER_TEST_WINDOW_RECORD", record}},
                                          tmp.path(), "product");
    // The shipped spine: no game can be found without the drive tree.
    EXPECT_EQ(p.wait(), 2);
    // Unlike the hooked build above, which stops at the resource error, this one ends with the
    // no-game message, again as a single line on standard error.
    EXPECT_EQ(p.standard_error(), std::string(bl::NO_GAME_ERROR) + "\n");
    EXPECT_FALSE(std::filesystem::exists(record)) << "the product honours a test-only variable";
}
