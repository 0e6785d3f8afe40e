// The launcher's locked state tree: every directory opened or created
// relative to its parent's open handle without following links, inspected
// (a real directory whose final path is the expected one), and held open for
// as long as the launcher needs the tree.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_handle.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view PRODUCT_DIRECTORY_NAME = "BrackmoorVeltaneVessaline";
inline constexpr std::string_view STATE_ROOT_DIRECTORY_NAME = "launcher-web";

// One directory of the tree: its name and the index of its parent among the
// handles (0 is LocalAppData itself, entry i of the list is handle i + 1).
struct StateTreeEntry {
    std::size_t parent;
    std::string_view name;
};

// The seventeen directories, in creation order.
inline constexpr std::array<StateTreeEntry, 17> LAUNCHER_STATE_TREE = {{
    {0, PRODUCT_DIRECTORY_NAME},
    {1, STATE_ROOT_DIRECTORY_NAME},
    {2, "account-state"},
    {2, "webview-storage"},
    {2, "ui-update"},
    {5, "metadata"},
    {6, "root_history"},
    {5, "metadata-staging"},
    {8, "root_history"},
    {5, "targets"},
    {2, "native-update"},
    {11, "metadata"},
    {12, "root_history"},
    {11, "metadata-staging"},
    {14, "root_history"},
    {11, "targets"},
    {11, "installer-staging"},
}};

class SecureDirectoryError : public std::runtime_error {
public:
    explicit SecureDirectoryError(const char* message, std::optional<int> error_code = std::nullopt);
    std::optional<int> error_code() const noexcept { return code_; }

private:
    std::optional<int> code_;
};

// The state lease: the open handles of LocalAppData and the seventeen
// directories. On Linux an open directory can still be renamed or deleted
// (there is no delete-share denial); the handles keep each directory's
// identity, and every user of a path re-checks it.
class LockedDirectoryTree {
public:
    LockedDirectoryTree(std::filesystem::path state_root, std::vector<platform::DirectoryHandle> handles);
    ~LockedDirectoryTree();
    LockedDirectoryTree(LockedDirectoryTree&&) noexcept;
    LockedDirectoryTree& operator=(LockedDirectoryTree&&) noexcept;
    LockedDirectoryTree(const LockedDirectoryTree&) = delete;
    LockedDirectoryTree& operator=(const LockedDirectoryTree&) = delete;

    // Final path of `launcher-web` as reported for its open handle.
    const std::filesystem::path& state_root() const noexcept { return state_root_; }
    std::size_t handle_count() const noexcept { return handles_.size(); }
    bool closed() const noexcept { return closed_; }
    // Idempotent: closes every handle in reverse opening order.
    void close() noexcept;

private:
    std::filesystem::path state_root_;
    std::vector<platform::DirectoryHandle> handles_;
    bool closed_ = false;
};

// True when `name` matches ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ and is not "."
// or "..".
bool is_state_component_name(std::string_view name) noexcept;

// Opens LocalAppData (the absolute host path `local_root`) and opens or
// creates the tree below it, directories with mode 0700 (a default mode
// would leave account state readable by other users); a directory of the
// tree that already exists is set to 0700 if this user owns it and refused
// if another user does. `validate_path` throws
// for a path that overlaps a protected tree; it sees the actual path of
// LocalAppData and the expected and actual path of every child. On failure
// every handle opened so far is closed and the error passes on.
LockedDirectoryTree create_locked_launcher_state_tree(
    const std::filesystem::path& local_root, const std::function<void(const std::filesystem::path&)>& validate_path);

}  // namespace brackmoor::launcher
