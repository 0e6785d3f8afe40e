// Windows path texts (LOCALAPPDATA and the like) under Windows' own rules, as
// pure functions, and the mapping of a checked drive path to a host path:
// itself on Windows, under a configured drive root on Linux, so that the
// launcher runs against a drive tree in an ordinary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace brackmoor::platform {

// A drive-absolute path ("C:\x", "c:/x") or a UNC path ("\\server\share\x").
// Drive-relative ("C:x"), rooted without a drive ("\x") and relative texts
// are not absolute.
bool is_absolute_windows_path(std::string_view path);

// Why an absolute path text breaks the path text rules, in the order the
// rules are applied.
enum class PathTextFault {
    invalid,            // empty, over MAX_PATH_TEXT_CHARS, NUL, not printable, not UTF-8
    network_or_device,  // starts with two separators (UNC, \\?\, \\.\)
    traversal,          // a "." or ".." segment
    ambiguous,          // ':' outside a leading drive, or a segment ending in a space or dot
    not_absolute,       // not drive-absolute, or a bare drive root
};

inline constexpr std::size_t MAX_PATH_TEXT_CHARS = 4096;

// The rules an absolute directory text must pass before it is used (a
// drive-absolute, non-root path with one spelling); nothing when it passes.
std::optional<PathTextFault> check_absolute_path_text(std::string_view text);

// The comparison key of a path text: every '/' turned into a backslash, trailing
// backslashes removed, then Unicode full case folding. Text that is not
// UTF-8 keys as itself.
std::string path_key(std::string_view text);

class DriveMappingError : public std::runtime_error {
public:
    DriveMappingError();  // "drive path cannot be mapped"
};

class DriveMapper {
public:
    // No root: nothing can be mapped.
    explicit DriveMapper(std::optional<std::filesystem::path> drive_root);

    // Maps "C:\Users\x" to <root>/C/Users/x. The text must be an absolute
    // drive path without NUL, "..", or a stream separator ":" in any
    // component; UNC paths have no host mapping.
    std::filesystem::path to_host(std::string_view windows_path) const;

    // The inverse of to_host: the drive path ("C:\Users\x", upper-case
    // letter, backslashes) of a host path inside the drive tree; nothing for a
    // host path outside it, a relative one, or a name no drive path can spell
    // (a backslash, ':' or NUL in a component). The root is also recognised
    // in its resolved form, so a resolved host path maps back.
    std::optional<std::string> to_windows(const std::filesystem::path& host_path) const;

private:
    std::optional<std::filesystem::path> root_;
};

// Where the drive tree lives on this host: the folder BRACKMOOR_DRIVE_ROOT
// names when it is absolute and a real directory (not a link) of this user;
// otherwise nothing, and no drive path can be mapped.
inline constexpr std::string_view DRIVE_ROOT_VARIABLE = "BRACKMOOR_DRIVE_ROOT";
std::optional<std::filesystem::path> configured_drive_root(const Environment& environ);

}  // namespace brackmoor::platform
