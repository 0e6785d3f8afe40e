// What this process has open: lets a test wait until another thread has
// reached a file (opened a lock it is about to wait for) instead of guessing
// how long that takes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

namespace brackmoor::testing {

// How many descriptors of this process name `file` (an absolute path
// without links, as fs::canonical gives it).
inline std::size_t open_count(const std::filesystem::path& file) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(fd.path(), ignored) == file) ++count;
    }
    return count;
}

// Waits until `count` descriptors of this process name `file`, or until
// `gave_up` says the thread that would open it has finished; whether the
// count was reached.
inline bool wait_until_open(const std::filesystem::path& file, std::size_t count,
                            const std::function<bool()>& gave_up) {
    for (;;) {
        if (open_count(file) >= count) return true;
        if (gave_up()) return false;
        std::this_thread::yield();
    }
}

}  // namespace brackmoor::testing
