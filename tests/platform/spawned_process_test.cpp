// Started programs shared between threads, the output-capturing runner,
// and the live process query.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process_info.hpp"
#include "platform/spawned_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::platform {
namespace {

// Four threads wait on one process, though the system hands out a child's exit status only once.
// Each thread must still get 7, and so must later calls to poll and wait.
TEST(SpawnedProcess, WaitersShareOneExit) {
    auto process = SpawnedProcess::start({"/bin/sh", "-c", "read x < /dev/null; exit 7"}, {});
    std::vector<std::thread> waiters;
    std::vector<int> codes(4, -1);
    // Each thread writes only its own element, and codes is read after the joins, so no lock is
    // needed.
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { codes[i] = process->wait(); });
    for (auto& w : waiters) w.join();
    EXPECT_EQ(codes, std::vector<int>(4, 7));
    EXPECT_EQ(process->poll(), 7);
    EXPECT_EQ(process->wait(), 7);
}

TEST(SpawnedProcess, EnvironmentDirectoryAndDescriptors) {
    testing::TempDir dir;
    // A descriptor of this process without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    SpawnOptions options;
    options.working_directory = dir.path();
    // The list replaces the inherited environment instead of adding to it, hence no HOME in the
    // child.
    options.environment = std::vector<std::string>{"ONLY=1"};
    auto process = SpawnedProcess::start(
        {"/bin/sh", "-c", "env > env.txt; pwd > pwd.txt; ls /proc/self/fd > fds.txt; exit 0"}, options);
    EXPECT_EQ(process->wait(), 0);
    ::close(leaked);
    // A missing file reads as an empty string. The search for ONLY=1 therefore comes first;
    // without it, the check that HOME is absent would pass on a file that was never written.
    const auto read = [&](const char* name) {
        std::ifstream in(dir.path() / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(read("env.txt").find("ONLY=1"), std::string::npos);
    EXPECT_EQ(read("env.txt").find("HOME="), std::string::npos);
    EXPECT_EQ(read("pwd.txt"), dir.path().string() + "\n");
    // 0-2 and the descriptor ls itself opens.
    EXPECT_EQ(read("fds.txt"), "0\n1\n2\n3\n");
    EXPECT_THROW(SpawnedProcess::start({"relative/program"}, {}), ChildProcessError);
    // A program that can't be executed is reported by start itself, not as an exit code from wait.
    EXPECT_THROW(SpawnedProcess::start({"/nonexistent/program"}, {}), ChildProcessError);
}

TEST(SpawnedProcess, RedactedArguments) {
    auto process = SpawnedProcess::start({"/bin/true", "/connect:secret"}, {});
    process->redact_arguments("{x}");
    // The program stays and what follows it becomes one placeholder.
    EXPECT_EQ(process->arguments(), (std::vector<std::string>{"/bin/true", "{x}"}));
    std::vector<std::string> bare{"/bin/true"};
    redact_argument_list(bare, "{x}");
    // A list without arguments gains the placeholder too, so it looks the same afterwards as one
    // that had some.
    EXPECT_EQ(bare, (std::vector<std::string>{"/bin/true", "{x}"}));
    process->wait();
}

TEST(RunProcess, CapturesCapsAndTimesOut) {
    const auto result = run_process({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, {});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.standard_output, "out");
    EXPECT_EQ(result.standard_error, "err");
    // One byte past the cap is read and dropped; the program still ends normally.
    const auto big = run_process({"/bin/sh", "-c", "head -c 1048577 /dev/zero; head -c 1048577 /dev/zero >&2"}, {});
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_EQ(big.standard_output.size(), MAX_CAPTURED_OUTPUT_BYTES);
    EXPECT_EQ(big.standard_error.size(), MAX_CAPTURED_OUTPUT_BYTES);
    RunOptions quick;
    quick.timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(run_process({"/bin/sleep", "1000"}, quick), ProcessTimeoutError);
    // A program that closes its outputs but keeps running also times out.
    EXPECT_THROW(run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 1000"}, quick), ProcessTimeoutError);
}

TEST(ProcessInfo, LiveQueryOfARunningChild) {
    auto child = SpawnedProcess::start({"/bin/sleep", "1000"}, {});
    const LiveProcessIdentity identity = query_live_process(child->pid());
    // The path is resolved first because the queried image is the real file, while /bin or sleep
    // may be a link.
    EXPECT_EQ(identity.image, std::filesystem::canonical("/bin/sleep"));
    EXPECT_EQ(identity.start_utc_ticks, process_start_utc_ticks(child->pid()));
    // A rough check of magnitude: 18 digits puts the value between 10^17 and 10^18.
    EXPECT_EQ(std::to_string(identity.start_utc_ticks).size(), 18u);
    child->kill();
    // A killed child keeps its pid until it has been waited for, so the query below is made only
    // after wait.
    child->wait();
    EXPECT_THROW(query_live_process(child->pid()), ProcessQueryError);
    EXPECT_THROW(query_live_process(0), ProcessQueryError);
}

}  // namespace
}  // namespace brackmoor::platform
