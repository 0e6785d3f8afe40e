// Facts about processes read from /proc.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brackmoor::platform {

// Absolute path of the running executable, or nothing when unreadable.
std::optional<std::filesystem::path> current_executable();

// The running process's arguments after the program name.
std::vector<std::string> process_arguments();

// True when the executable image of process `pid` is the file `expected`:
// the same device and inode, or, when either cannot be looked at, the same
// normalised absolute path. An empty path or one with NUL never matches.
bool process_image_is(pid_t pid, const std::filesystem::path& expected);

class ProcessQueryError : public std::runtime_error {
public:
    explicit ProcessQueryError(const char* sentence) : std::runtime_error(sentence) {}
};

// 100-nanosecond ticks from 0001-01-01 UTC to 1970-01-01 UTC.
inline constexpr std::uint64_t UNIX_EPOCH_UTC_TICKS = 621'355'968'000'000'000ULL;

// When process `pid` started, in 100-nanosecond ticks since 0001-01-01 UTC
// (the boot time plus the start in clock ticks, from /proc). The one
// reading both the launcher and the local router stand-in take.
// ProcessQueryError("process start time is unavailable").
std::uint64_t process_start_utc_ticks(pid_t pid, const std::filesystem::path& proc_root = "/proc");

struct LiveProcessIdentity {
    std::filesystem::path image{};  // the executable's host path
    std::uint64_t start_utc_ticks = 0;
};

// The image and start of a process that still runs: a pidfd taken first
// and found not ended both before and after the reads, so the answer
// belongs to that one process. ProcessQueryError("process query failed").
LiveProcessIdentity query_live_process(pid_t pid);

// True when a process whose name (/proc/<pid>/comm), case-folded, equals
// `image_name` case-folded runs. A process that ends mid-scan is skipped;
// an unreadable process table is
// ProcessQueryError("process table is unavailable").
bool any_process_named(std::string_view image_name, const std::filesystem::path& proc_root = "/proc");

}  // namespace brackmoor::platform
