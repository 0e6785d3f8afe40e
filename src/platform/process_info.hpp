// Facts about processes read from /proc.
#pragma once

#include <filesystem>
#include <optional>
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

}  // namespace brackmoor::platform
