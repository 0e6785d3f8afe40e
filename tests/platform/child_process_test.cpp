/*
 * Starts /bin/sh through PidfdProcess::spawn and reads the effect of the spawn options from its
 * exit code. The probe script compares the session id in its own /proc stat line with its pid, so
 * 0 means session leader and 3 means not. Both tests go through run, which waits up to two
 * minutes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "platform/child_process.hpp"

namespace {

namespace platform = brackmoor::platform;

// Exit 0 when the shell leads its own session, 3 when it does not.
const std::vector<std::string> SESSION_PROBE = {
    "/bin/sh", "-c", "read -r pid comm state ppid pgrp session rest < /proc/$$/stat; [ \"$session\" = \"$$\" ] || exit 3"};

int run(const std::vector<std::string>& argv, const platform::ChildSpawnOptions& options) {
    platform::PidfdProcess child = platform::PidfdProcess::spawn(argv, options);
    const std::optional<int> code = child.wait_for(std::chrono::minutes(2));
    EXPECT_TRUE(code.has_value());
    // A real exit status lies between 0 and 255, so -1 after a timeout can't match an expected 0
    // or 3.
    return code.value_or(-1);
}

TEST(ChildProcessSpawn, NewSessionOnRequest) {
    EXPECT_EQ(run(SESSION_PROBE, {}), 3);
    platform::ChildSpawnOptions options;
    options.new_session = true;
    EXPECT_EQ(run(SESSION_PROBE, options), 0);
}

TEST(ChildProcessSpawn, RunsTheOpenFileNotThePath) {
    // argv[0] names a program that would fail; the descriptor is what runs.
    const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::ChildSpawnOptions options;
    options.executable_fd = fd;
    options.new_session = true;
    std::vector<std::string> argv = SESSION_PROBE;
    argv[0] = "/nonexistent/program";
    EXPECT_EQ(run(argv, options), 0);
    ::close(fd);
}

}  // namespace
