// Proof that an elevated launcher is the protected per-machine installation
// under the native Program Files directory: the fixed layout, no links on
// its critical paths, and nobody but the trusted owner able to change them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/elevation.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class LauncherConfig;

class InstallBoundaryError : public std::runtime_error {
public:
    explicit InstallBoundaryError(const char* sentence) : std::runtime_error(sentence) {}
};

inline constexpr std::string_view INSTALL_DIRECTORY_NAME = "Brackmoor Veltane Vessaline";
// The launcher as installed on this platform: no ".exe" suffix.
inline constexpr std::string_view INSTALL_EXECUTABLE_NAME = "BrackmoorVeltaneVessaline";
inline constexpr std::string_view RESOURCE_DIRECTORY_NAME = "_internal";

struct InstallBoundaryContext {
    std::shared_ptr<const platform::TokenQuery> token;
    std::shared_ptr<const platform::ProgramFilesSource> program_files;
    std::shared_ptr<const platform::DriveMapper> drives;
    // The running executable's host path; none: this process's own image.
    std::optional<std::filesystem::path> running_executable{};
    // The only owner the installed tree may have (root).
    uid_t trusted_owner = 0;
};

// The absolute, normalised comparison key of a Windows path text
// (separators unified, "." and ".." folded, case folded); nothing when the
// text is not an absolute drive path.
std::optional<std::string> lexical_windows_key(std::string_view path);

void verify_live_elevation_install_boundary(const LauncherConfig& config, const InstallBoundaryContext& context);

}  // namespace brackmoor::launcher
