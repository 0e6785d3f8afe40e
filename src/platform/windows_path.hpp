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
