// The game created held at its exec: nothing runs before the one resume,
// stop signals cannot release it, and closing ends the game and its tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "launcher/windows_suspended_process.hpp"
#include "support/launch_world.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LaunchWorld;

// Signal 0 also succeeds for a zombie, so the state letter in /proc decides. The command name may
// itself contain a parenthesis, hence the search for the last one: in "12 (a) b) S 1" the state is
// two characters after the second. If the process vanishes before the read, the line is empty and
// the answer is false.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Turns a SuspendedProcessError into its message so that it can be compared. Any other exception
// type passes through and fails the test.
std::string expect_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const SuspendedProcessError& e) {
        return e.what();
    }
    return "<no error>";
}

// Must be declared before the processes made from it: locals are destroyed in reverse order, so a
// process object goes before the world holding its files.
struct HeldGame {
    LaunchWorld world;
    fs::path exe;
    HeldGame() {
        world.install_stub_game();
        exe = world.game_host() / "Brackmoor.exe";
    }
    std::shared_ptr<SuspendedWindowsProcess> create(const std::string& mode = "wait") {
        // The mode is set before the game is created, because it tells the stub how to behave once
        // it runs.
        world.set_stub_mode(mode);
        return create_suspended_windows_process(exe, {"/connect:hunt://x/y", "-second"}, world.game_host(),
                                                {{"SteamAppId", "618404"}, {"Path", "/usr/bin"}});
    }
};

TEST(SuspendedProcess, HeldUntilResume) {
    HeldGame g;
    auto process = g.create();
    // Only the executable path is shown. Arguments may carry connection details, so each is
    // replaced by a placeholder, though the game still receives the real values, as the record
    // below proves.
    EXPECT_EQ(process->args(), (std::vector<std::string>{fs::canonical(g.exe).string(), "<redacted>", "<redacted>"}));
    EXPECT_EQ(process->image_path(), fs::canonical(g.exe));
    EXPECT_GT(process->creation_time_utc_ticks(), 638'000'000'000'000'000);
    EXPECT_FALSE(process->resumed());
    EXPECT_FALSE(process->poll());
    ::kill(static_cast<pid_t>(process->process_id()), SIGCONT);
    // Gives a game wrongly released by SIGCONT time to write its record. Without the pause, the
    // missing file would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(g.world.stub_record()));
    process->resume();
    EXPECT_TRUE(process->resumed());
    ASSERT_TRUE(eventually([&] { return fs::exists(g.world.stub_record()); }));
    const std::string record = testing::read_whole_file(g.world.stub_record());
    EXPECT_NE(record.find("\"/connect:hunt://x/y\""), std::string::npos);
    // The variables were passed with SteamAppId first, but the game sees Path first because the
    // environment is sorted by key.
    EXPECT_NE(record.find("\"Path=/usr/bin\",\"SteamAppId=618404\""), std::string::npos);
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game was already resumed.");
    EXPECT_FALSE(process->poll());
    g.world.release_stub("7");
    EXPECT_EQ(process->wait(), 7);
    EXPECT_EQ(process->poll(), 7);
    // Terminating a game that has already ended reports its own exit code, 7, and not one derived
    // from a signal.
    EXPECT_EQ(process->terminate(), 7);
}

TEST(SuspendedProcess, StopSignalWhileHeldMakesResumeRefuseAndKill) {
    HeldGame g;
    auto process = g.create();
    const pid_t pid = static_cast<pid_t>(process->process_id());
    ::kill(pid, SIGSTOP);
    // An outside stop breaks the guarantee of a single clean release, so resume ends the game
    // instead of letting it run in an unknown state.
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game thread could not be released exactly once.");
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(g.world.stub_record()));
    // The message differs from that of a second resume after success: here the process is gone, so
    // its handle is what is missing.
    EXPECT_EQ(expect_error([&] { process->resume(); }), "The suspended game handle is unavailable.");
}

TEST(SuspendedProcess, CloseEndsTheTree) {
    HeldGame g;
    auto process = g.create("wait child");
    process->resume();
    const fs::path child_file = g.world.game_host() / "stub-game-child";
    // The file holds the child's process id, so its appearance also shows that the game has a
    // descendant for close to end.
    ASSERT_TRUE(eventually([&] { return fs::exists(child_file); }));
    const pid_t child = std::stoi(testing::read_whole_file(child_file));
    const pid_t pid = static_cast<pid_t>(process->process_id());
    ASSERT_TRUE(alive(child));
    process->close();
    EXPECT_FALSE(alive(pid));
    // The game itself is gone when close returns, but its child may take a moment longer to
    // disappear, so this check is repeated.
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    // Closing a running game records no exit code, so poll stays empty and wait has nothing left
    // to wait on.
    EXPECT_FALSE(process->poll());
    EXPECT_EQ(expect_error([&] { process->wait(); }), "The game process handle is unavailable.");
}

TEST(SuspendedProcess, AHostingProcessKilledTakesItsGameAlong) {
    HeldGame g;
    g.world.set_stub_mode("wait");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t host = ::fork();
    if (host == 0) {
        ::close(report[0]);
        // The forked host must not return into the test runner, so it either pauses forever or
        // leaves through _exit.
        try {
            auto process = create_suspended_windows_process(g.exe, {}, g.world.game_host(), {});
            process->resume();
            const std::string pid = std::to_string(process->process_id()) + "\n";
            [[maybe_unused]] auto n = ::write(report[1], pid.data(), pid.size());
            // Keeps the process object in scope, since leaving the block would destroy it and the
            // test would no longer be about the host's death.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(report[1]);
    char buffer[32] = {};
    // Returns 0 if the host failed before writing, because the write end is then closed on both
    // sides.
    ASSERT_GT(::read(report[0], buffer, sizeof buffer - 1), 0);
    ::close(report[0]);
    const pid_t game = std::stoi(buffer);
    // The game must be seen running before the host is killed. SIGKILL lets no destructor run in
    // the host, so the game's end cannot depend on cleanup code there.
    ASSERT_TRUE(eventually([&] { return fs::exists(g.world.stub_record()); }));
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    EXPECT_TRUE(eventually([&] { return !alive(game); }));
}

TEST(SuspendedProcess, EdgeCases) {
    HeldGame g;
    // Environment records sorted by folded key; ambiguous and invalid keys refused.
    EXPECT_EQ(suspended_environment_block({{"B", "2"}, {"a", "1"}}), (std::vector<std::string>{"a=1", "B=2"}));
    EXPECT_TRUE(suspended_environment_block({}).empty());
    EXPECT_EQ(expect_error([] { suspended_environment_block({{"Path", "x"}, {"PATH", "y"}}); }),
              "The game process environment is ambiguous.");
    // The explicit length of 3 keeps the embedded null, which would otherwise cut the string down
    // to a valid "A".
    for (const std::string& key : {std::string("A=B"), std::string("=A"), std::string(), std::string("A\0B", 3)}) {
        EXPECT_EQ(expect_error([&] { suspended_environment_block({{key, "x"}}); }),
                  "The game process environment is invalid.");
    }
    EXPECT_EQ(expect_error([] { suspended_environment_block({{"K", std::string("a\0b", 3)}}); }),
              "The game process environment is invalid.");
    EXPECT_EQ(exact_pid_process_mode(4'294'967'295LL), "local:4294967295");
    // Valid identifiers run from 1 to the largest unsigned 32-bit value, so 4294967296 is the
    // first one too large.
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
    // Each row breaks one thing and names the sentence for it. The last one points to a data file
    // that passes the path checks and fails only when it is started.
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
    // A waiter can be bound once, and only while the game is held. The rejected null above did not
    // use up that chance.
    process->bind_launcher_cleanup_waiter([] { return true; });
    EXPECT_EQ(expect_error([&] { process->bind_launcher_cleanup_waiter([] { return true; }); }),
              "The launcher cleanup outcome waiter cannot be bound.");
    EXPECT_TRUE(process->wait_for_launcher_cleanup());
    EXPECT_THROW(process->wait_for(-1.0), std::invalid_argument);
    EXPECT_THROW(process->wait_for(std::numeric_limits<double>::infinity()), std::invalid_argument);
    try {
        // Zero is a valid limit meaning no waiting. The game is still held here, so the call has
        // to time out.
        process->wait_for(0.0);
        FAIL();
    } catch (const ProcessWaitTimeout& e) {
        // The exception carries the executable and two arguments, and hides the arguments just as
        // args does.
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
    // WNOWAIT leaves the exit status uncollected, so terminate still finds it. With WNOHANG,
    // waitid also returns 0 when nothing has ended, which is why si_pid is checked as well.
    EXPECT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, process->process_id(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }));
    EXPECT_EQ(process->terminate(), 5);
    // Both games run in the same world, so the one release ended this one with 5 too.
    EXPECT_EQ(late->wait(), 5);
    late->close();
    // Once wait has collected the exit code, it survives close, unlike the code of a game closed
    // while running.
    EXPECT_EQ(late->poll(), 5);
    // A held game terminated: proven, and close after it changes nothing.
    auto held = g.create();
    // A game killed by a signal reports 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(held->terminate(), 128 + SIGKILL);
    held->close();
    held->close();
    EXPECT_EQ(held->poll(), 128 + SIGKILL);
}

}  // namespace
}  // namespace brackmoor::launcher
