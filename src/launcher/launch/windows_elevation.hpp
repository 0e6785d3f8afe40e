// The launcher's own elevation state and user SID, and the hidden run of an
// argument vector under the launcher's already elevated identity.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation.hpp"

namespace brackmoor::launcher {

class ElevationError : public std::runtime_error {
public:
    explicit ElevationError(const char* sentence) : std::runtime_error(sentence) {}
};

inline constexpr std::size_t MAX_SID_CHARS = 184;

// Whether `text` is "S-1-" then a number, then 1 to 15 more "-number"
// groups, at most MAX_SID_CHARS characters.
bool is_sid_text(std::string_view text);

std::string current_windows_user_sid(const platform::TokenQuery& token);
bool current_process_is_elevated(const platform::TokenQuery& token);

// Runs `command` (argv[0] absolute, no shell, all streams on /dev/null, its
// own directory as working directory) under this process's identity when it
// is already elevated; gives its exit code. It leads a process group of its
// own, and past the time-out that whole group is killed.
int run_elevated_command(const std::vector<std::string>& command, double timeout_seconds,
                         const platform::TokenQuery& token);

}  // namespace brackmoor::launcher
