/*
 * Turns LOCALAPPDATA into a locked state tree that neither contains nor lies inside the resource
 * root or a game directory. The base directory is checked first, then the other roots are made
 * canonical, and only then is the tree created, with the same separation test passed along as a
 * callback. The lease travels with the path to the caller, who decides how long the tree stays
 * locked.
 */
#include "launcher/shell/web_launcher/state_tree.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

// A trailing separator leaves an empty last component after normalising; dropping it makes "/a/b/"
// and "/a/b" equal.
std::vector<std::string> parts_of(const fs::path& p) {
    std::vector<std::string> parts;
    for (const fs::path& part : p.lexically_normal()) {
        if (!part.empty() && part != ".") parts.push_back(part.native());
    }
    return parts;
}

// The size test comes first because std::equal reads as many components from inner as outer has.
// Whole components are compared, so "/data/games2" is not inside "/data/games", although the text
// begins the same.
bool inside_or_equal(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool separate(const fs::path& path, const fs::path& root) {
    auto p = parts_of(path);
    auto r = parts_of(root);
    return !inside_or_equal(p, r) && !inside_or_equal(r, p);
}

std::pair<fs::path, LockedDirectoryTree> resolve_or_throw(const platform::Environment& environ,
                                                          const platform::DriveMapper& drives,
                                                          const fs::path& resource_root,
                                                          const std::optional<fs::path>& game_directory,
                                                          const std::vector<fs::path>& protected_game_directories) {
    auto local_text = environ.get("LOCALAPPDATA");
    // An embedded NUL is refused because a C-style call would read the path only up to it.
    if (!local_text || local_text->empty() || local_text->find('\0') != std::string::npos ||
        !platform::is_absolute_windows_path(*local_text)) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    const fs::path local = drives.to_host(*local_text);
    // A direct directory: no link anywhere on its path, so its path is its
    // fully resolved path.
    files::check_direct_directory(local.lexically_normal());

    // fs::canonical resolves links and throws for a missing path. The separation test is purely
    // lexical, so it needs these resolved forms to be meaningful.
    const fs::path resource = fs::canonical(resource_root);
    std::optional<fs::path> game;
    if (game_directory) game = fs::canonical(*game_directory);
    std::vector<fs::path> protected_games;
    for (const fs::path& p : protected_game_directories) protected_games.push_back(fs::canonical(p));
    if (!fs::is_directory(resource) || (game && !fs::is_directory(*game))) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    // The base itself is tested before anything is created below it. With a base of "/u/local" and
    // a resource root of "/u/local/app", the base contains the root and the start fails.
    if (!detail::state_path_is_separate(local, resource, game, protected_games)) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    LockedDirectoryTree lease = create_locked_launcher_state_tree(local, [&](const fs::path& path) {
        if (!detail::state_path_is_separate(path, resource, game, protected_games)) {
            throw SecureDirectoryError("launcher state overlaps a protected tree");
        }
    });
    // The path is taken out before the lease is moved away in the return.
    fs::path state_root = lease.state_root();
    return {std::move(state_root), std::move(lease)};
}

}  // namespace

namespace detail {

bool state_path_is_separate(const fs::path& path, const fs::path& resource_root,
                            const std::optional<fs::path>& game_directory,
                            const std::vector<fs::path>& protected_game_directories) {
    if (!separate(path, resource_root)) return false;
    if (game_directory && !separate(path, *game_directory)) return false;
    return std::all_of(protected_game_directories.begin(), protected_game_directories.end(),
                       [&](const fs::path& root) { return separate(path, root); });
}

std::pair<fs::path, LockedDirectoryTree> resolve_launcher_state_root_and_lease(
    const platform::Environment& environ, const platform::DriveMapper& drives, const fs::path& resource_root,
    const std::optional<fs::path>& game_directory, const std::vector<fs::path>& protected_game_directories) {
    try {
        // Filesystem errors from fs::canonical and the SecureDirectoryError of the callback both
        // end up as the one error type callers handle.
        return resolve_or_throw(environ, drives, resource_root, game_directory, protected_game_directories);
    } catch (...) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
}

}  // namespace detail

fs::path resolve_launcher_state_root(const platform::Environment& environ, const platform::DriveMapper& drives,
                                     const fs::path& resource_root, const std::optional<fs::path>& game_directory,
                                     const std::vector<fs::path>& protected_game_directories) {
    auto [state_root, lease] = detail::resolve_launcher_state_root_and_lease(environ, drives, resource_root,
                                                                            game_directory, protected_game_directories);
    // From here on the returned path is no longer backed by a lock.
    lease.close();
    return state_root;
}

}  // namespace brackmoor::launcher
