// The game created held at its exec: nothing runs before the one resume,
// stop signals cannot release it, and closing ends the game and its tree.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "launcher/launch/windows_suspended_process.hpp"
#include "support/launch_world.hpp"
#include "support/namespace_refusal.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LaunchWorld;

bool alive(pid_t pid) { return testing::process_alive(pid); }

std::string expect_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const SuspendedProcessError& e) {
        return e.what();
    }
    return "<no error>";
}

struct HeldGame {
    LaunchWorld world;
    fs::path exe;
    HeldGame() {
        world.install_stub_game();
        exe = world.game_host() / "Brackmoor.exe";
    }
    std::shared_ptr<SuspendedWindowsProcess> create(const std::string& mode = "wait") {
        world.set_stub_mode(mode);
        return create_suspended_windows_process(exe, {"/connect:hunt://x/y", "-second"}, world.game_host(),
                                                {{"SteamAppId", "618404"}, {"Path", "/usr/bin"}});
    }
};

TEST(SuspendedProcess, HeldUntilResume) {
    HeldGame g;
    auto process = g.create();
    EXPECT_EQ(process->args(), (std::vector<std::string>{fs::canonical(g.exe).string(), "<redacted>", "<redacted>"}));
    EXPECT_EQ(process->image_path(), fs::canonical(g.exe));
    EXPECT_GT(process->creation_time_utc_ticks(), 638'000'000'000'000'000);
    EXPECT_FALSE(process->resumed());
    EXPECT_FALSE(process->poll());
    ::kill(static_cast<pid_t>(process->process_id()), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(g.world.stub_record()));
    process->resume();
    EXPECT_TRUE(process->resumed());
    ASSERT_TRUE(eventually([&] { return fs::exists(g.world.stub_record()); }));
    const std::string record = testing::read_whole_file(g.world.stub_record());
    EXPECT_NE(record.find("\"/connect:hunt://x/y\""), std::string::npos);
    EXPECT_NE(record.find("\"Path=/usr/bin\",\"SteamAppId=618404\""), std::string::npos);
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game was already resumed.");
    EXPECT_FALSE(process->poll());
    g.world.release_stub("7");
    EXPECT_EQ(process->wait(), 7);
    EXPECT_EQ(process->poll(), 7);
    EXPECT_EQ(process->terminate(), 7);
}

TEST(SuspendedProcess, StopSignalWhileHeldMakesResumeRefuseAndKill) {
    HeldGame g;
    auto process = g.create();
    const pid_t pid = static_cast<pid_t>(process->process_id());
    ::kill(pid, SIGSTOP);
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game thread could not be released exactly once.");
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(g.world.stub_record()));
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game handle is unavailable.");
    // The exit that ending it proved is kept: the game counts as gone.
    EXPECT_EQ(process->poll(), 128 + SIGKILL);
    EXPECT_EQ(process->terminate(), 128 + SIGKILL);
    EXPECT_EQ(process->wait(), 128 + SIGKILL);
}

TEST(SuspendedProcess, CloseEndsTheTree) {
    HeldGame g;
    auto process = g.create("wait child");
    process->resume();
    const fs::path child_file = g.world.game_host() / "stub-game-child";
    ASSERT_TRUE(eventually([&] { return fs::exists(child_file); }));
    const pid_t child = std::stoi(testing::read_whole_file(child_file));
    const pid_t pid = static_cast<pid_t>(process->process_id());
    ASSERT_TRUE(alive(child));
    process->close();
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    EXPECT_FALSE(process->poll());
    EXPECT_EQ(expect_error([&] { process->wait(); }), "The game process handle is unavailable.");
}

// What the host process may do: as this test runs (as root: make a PID
// namespace), without CAP_SYS_ADMIN (a user run, a container: only a user
// namespace lets it make one), or without any namespace at all.
enum class Rights { as_is, without_sys_admin, without_namespaces };

// A host process (a fork of this test) with `rights` that creates the game
// with a child of its own and resumes it. Standard error of the host goes
// to `errors`; the creation's refusal, if any, to `refusal`.
struct Host {
    pid_t pid = -1;
    pid_t game = -1;
    pid_t child = -1;
    std::string refusal;
    std::string errors;
    int error_pipe = -1;

    Host(HeldGame& g, Rights rights) {
        g.world.set_stub_mode("wait child");
        int report[2];
        int error[2];
        if (::pipe(report) != 0 || ::pipe(error) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(error[0]);
            ::dup2(error[1], 2);
            if (rights != Rights::as_is) testing::drop_sys_admin();
            if (rights == Rights::without_namespaces) testing::refuse_user_namespaces();
            std::string line;
            try {
                auto process = create_suspended_windows_process(g.exe, {}, g.world.game_host(), {});
                process->resume();
                line = std::to_string(process->process_id()) + "\n";
                [[maybe_unused]] auto n = ::write(report[1], line.data(), line.size());
                for (;;) ::pause();
            } catch (const SuspendedProcessError& e) {
                line = e.cause().empty() ? e.what() : std::string(e.what()) + " (" + e.cause() + ")";
            } catch (const std::exception& e) {
                line = e.what();
            }
            [[maybe_unused]] auto n = ::write(report[1], line.data(), line.size());
            ::_exit(3);
        }
        ::close(report[1]);
        ::close(error[1]);
        error_pipe = error[0];
        std::string line;
        char buffer[256];
        for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
            line.append(buffer, n);
        }
        ::close(report[0]);
        if (line.empty() || line.back() != '\n') {
            refusal = line;
            return;
        }
        game = std::stoi(line);
        const fs::path child_file = g.world.game_host() / "stub-game-child";
        if (eventually([&] { return fs::exists(child_file); })) {
            child = std::stoi(testing::read_whole_file(child_file));
        }
    }
    // Whatever a failed expectation left running.
    ~Host() {
        for (const pid_t pid : {game, child}) {
            if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // SIGKILL to the host; then its standard error is all there.
    void kill() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        char buffer[512];
        for (ssize_t n; (n = ::read(error_pipe, buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
        ::close(error_pipe);
    }
};

// With the right to make a PID namespace and without it (a user run, a
// container): either way the game and the child it started, its whole
// tree, end with the host, and nothing needs saying.
TEST(SuspendedProcess, AHostingProcessKilledTakesItsGameAlong) {
    for (const Rights rights : {Rights::as_is, Rights::without_sys_admin}) {
        SCOPED_TRACE(rights == Rights::as_is ? "as this test runs" : "without CAP_SYS_ADMIN");
        HeldGame g;
        Host host(g, rights);
        ASSERT_GT(host.game, 0) << host.refusal;
        ASSERT_GT(host.child, 0);
        ASSERT_TRUE(alive(host.child));
        host.kill();
        EXPECT_TRUE(eventually([&] { return !alive(host.game); }));
        EXPECT_TRUE(eventually([&] { return !alive(host.child); }));
        EXPECT_EQ(host.errors, "");
    }
}

// Where the game's tree cannot be bound to the host, the game never runs,
// and the refusal says why (standard error, which a launcher's render gate
// discards, says nothing).
TEST(SuspendedProcess, WhereNoNamespaceCanBeMadeTheGameIsNotStarted) {
    HeldGame g;
    Host host(g, Rights::without_namespaces);
    EXPECT_EQ(host.game, -1);
    EXPECT_EQ(host.refusal,
              "The exact game lifetime job could not be created. (neither a PID namespace nor a user namespace can be "
              "created here, so the game's processes could outlive the launcher)");
    host.kill();
    EXPECT_EQ(host.errors, "");
    EXPECT_FALSE(fs::exists(g.world.stub_record()));
    EXPECT_FALSE(fs::exists(g.world.game_host() / "stub-game-child"));
}

TEST(SuspendedProcess, EdgeCases) {
    HeldGame g;
    // Environment records sorted by folded key; ambiguous and invalid keys refused.
    EXPECT_EQ(suspended_environment_block({{"B", "2"}, {"a", "1"}}), (std::vector<std::string>{"a=1", "B=2"}));
    EXPECT_TRUE(suspended_environment_block({}).empty());
    EXPECT_EQ(expect_error([] { suspended_environment_block({{"Path", "x"}, {"PATH", "y"}}); }),
              "The game process environment is ambiguous.");
    for (const std::string& key : {std::string("A=B"), std::string("=A"), std::string(), std::string("A\0B", 3)}) {
        EXPECT_EQ(expect_error([&] { suspended_environment_block({{key, "x"}}); }),
                  "The game process environment is invalid.");
    }
    EXPECT_EQ(expect_error([] { suspended_environment_block({{"K", std::string("a\0b", 3)}}); }),
              "The game process environment is invalid.");
    EXPECT_EQ(exact_pid_process_mode(4'294'967'295LL), "local:4294967295");
    for (const std::int64_t bad : {0LL, -1LL, 4'294'967'296LL}) {
        EXPECT_EQ(expect_error([&] { exact_pid_process_mode(bad); }), "The game process identifier is invalid.");
    }

    struct Case {
        fs::path exe;
        fs::path cwd;
        std::vector<std::string> args;
        const char* sentence;
    };
    const fs::path dir = g.world.game_host();
    const std::vector<Case> cases = {
        {"Brackmoor.exe", dir, {}, "The game executable path is invalid."},
        {dir / "absent.exe", dir, {}, "The game executable is unavailable."},
        {dir, dir, {}, "The game executable is unavailable."},
        {g.exe, "game", {}, "The game working directory is invalid."},
        {g.exe, dir / "absent", {}, "The game working directory is unavailable."},
        {g.exe, g.exe, {}, "The game working directory is unavailable."},
        {g.exe, dir, {std::string("a\0b", 3)}, "The game process arguments are invalid."},
        {dir / "data" / "world.pak", dir, {}, "The suspended game process could not be created."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(expect_error([&] { create_suspended_windows_process(c.exe, c.args, c.cwd, {}); }), c.sentence);
    }

    auto process = g.create();
    // The waiter: once, before the resume.
    EXPECT_FALSE(process->wait_for_launcher_cleanup());
    EXPECT_EQ(expect_error([&] { process->bind_launcher_cleanup_waiter(nullptr); }),
              "The launcher cleanup outcome waiter is invalid.");
    process->bind_launcher_cleanup_waiter([] { return true; });
    EXPECT_EQ(expect_error([&] { process->bind_launcher_cleanup_waiter([] { return true; }); }),
              "The launcher cleanup outcome waiter cannot be bound.");
    EXPECT_TRUE(process->wait_for_launcher_cleanup());
    EXPECT_THROW(process->wait_for(-1.0), std::invalid_argument);
    EXPECT_THROW(process->wait_for(std::numeric_limits<double>::infinity()), std::invalid_argument);
    try {
        process->wait_for(0.0);
        FAIL();
    } catch (const ProcessWaitTimeout& e) {
        EXPECT_EQ(e.args().size(), 3u);
        EXPECT_EQ(e.args()[1], "<redacted>");
    }
    EXPECT_THROW(process->wait_for(0.0001), ProcessWaitTimeout);
    process->resume();
    auto late = g.create();
    late->resume();
    EXPECT_EQ(expect_error([&] { late->bind_launcher_cleanup_waiter([] { return true; }); }),
              "The launcher cleanup outcome waiter cannot be bound.");
    // A game that has ended but was never polled: its own exit code.
    g.world.release_stub("5");
    EXPECT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, process->process_id(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }));
    EXPECT_EQ(process->terminate(), 5);
    EXPECT_EQ(late->wait(), 5);
    late->close();
    EXPECT_EQ(late->poll(), 5);
    // A held game terminated: proven, and close after it changes nothing.
    auto held = g.create();
    EXPECT_EQ(held->terminate(), 128 + SIGKILL);
    held->close();
    held->close();
    EXPECT_EQ(held->poll(), 128 + SIGKILL);
}

}  // namespace
}  // namespace brackmoor::launcher
