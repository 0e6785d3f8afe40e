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

namespace brackmoor::platform {

// A drive-absolute path ("C:\x", "c:/x") or a UNC path ("\\server\share\x").
// Drive-relative ("C:x"), rooted without a drive ("\x") and relative texts
// are not absolute.
bool is_absolute_windows_path(std::string_view path);

// "\\?\UNC\server\share" becomes "\\server\share"; "\\?\C:\x" becomes "C:\x".
std::string strip_extended_prefix(std::string_view path);

// Separators as "\", repeated separators collapsed, "." dropped and ".."
// applied lexically (never above the drive or share root).
std::string normalise_windows_path(std::string_view path);

// Normalised and case-folded: the form in which Windows paths compare.
std::string windows_path_key(std::string_view path);

bool windows_paths_equal(std::string_view a, std::string_view b);

// P is separate from R when P is not R, not inside R, and R is not inside P,
// by whole components, case-insensitively.
bool windows_paths_separate(std::string_view path, std::string_view root);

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

private:
    std::optional<std::filesystem::path> root_;
};

}  // namespace brackmoor::platform
