// Locating and locking the launcher's per-user state tree under LocalAppData,
// kept apart from the resource root and every game root.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "launcher/shell/windows_secure_directory.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

// Resolves the state root like resolve_launcher_state_root_and_lease and
// closes the lease before returning.
std::filesystem::path resolve_launcher_state_root(
    const platform::Environment& environ, const platform::DriveMapper& drives,
    const std::filesystem::path& resource_root, const std::optional<std::filesystem::path>& game_directory,
    const std::vector<std::filesystem::path>& protected_game_directories = {});

namespace detail {

// `LOCALAPPDATA` (a Windows path, mapped to the host by `drives`) must be a
// direct directory, separate from the resource root and every game root;
// then the tree below it is created and locked. Every failure is the generic
// start-up error.
std::pair<std::filesystem::path, LockedDirectoryTree> resolve_launcher_state_root_and_lease(
    const platform::Environment& environ, const platform::DriveMapper& drives,
    const std::filesystem::path& resource_root, const std::optional<std::filesystem::path>& game_directory,
    const std::vector<std::filesystem::path>& protected_game_directories = {});

// P is separate from R when P is not R, not inside R, and R is not inside P,
// compared lexically by whole components; true when P is separate from the
// resource root, the game directory and every protected game directory.
bool state_path_is_separate(const std::filesystem::path& path, const std::filesystem::path& resource_root,
                            const std::optional<std::filesystem::path>& game_directory,
                            const std::vector<std::filesystem::path>& protected_game_directories);

}  // namespace detail

}  // namespace brackmoor::launcher
