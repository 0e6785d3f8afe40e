// Whole-file reads and writes, error sentences and forked children shared by
// tests in several folders.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brackmoor::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The message of the E that `action` throws, or `when_none` when it throws
// nothing; anything else thrown passes through and fails the test.
template <class E = std::exception, class Action>
std::string message_of(Action&& action, const char* when_none = "no error") {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    }
    return when_none;
}

// The fixed sentence of a loader's expected error, or "accepted".
template <class Error, class Action>
std::string refusal(Action&& action) {
    return message_of<Error>(action, "accepted");
}

// Forks a child that runs `body` and exits 0, or 1 when `body` throws; the
// child's id, or -1 when fork fails.
template <class Body>
pid_t fork_child(Body&& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    return child;
}

// Waits for the child; whether it exited with status 0.
inline bool exited_cleanly(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brackmoor::testing
