/*
 * Builds the state tree from the top down, opening each directory through its parent's open handle
 * rather than by full path. The builder keeps two lists in step, open handles and actual paths, so
 * one parent index serves both. Each directory must pass inspect before it joins the lists, and
 * platform handle errors become SecureDirectoryError. On success the handles move into a
 * LockedDirectoryTree, which holds them until it is closed or destroyed.
 */
#include "launcher/shell/windows_secure_directory.hpp"

#include <algorithm>

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;
using platform::DirectoryErrorKind;
using platform::DirectoryHandle;
using platform::DirectoryHandleError;

constexpr mode_t STATE_DIRECTORY_MODE = 0700;

// lexically_normal keeps a trailing slash, so "/a/b/" would not equal "/a/b"; the loop strips it.
// The size test leaves the root "/" as it is.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    std::string text = n.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// The kinds of failure shared by opening a handle and inspecting it.
[[noreturn]] void raise_for_handle(const DirectoryHandleError& e, const char* message) {
    // An indirect directory gets its own message whatever the caller was doing; other kinds keep
    // the caller's message and carry the platform error code.
    if (e.kind() == DirectoryErrorKind::indirect) throw SecureDirectoryError("directory handle is indirect");
    throw SecureDirectoryError(message, e.error_code());
}

// Checks an open handle: a real directory whose final path is `expected`,
// and separate from every protected tree. Gives the actual path.
fs::path inspect(const DirectoryHandle& handle, const fs::path& expected,
                 const std::function<void(const fs::path&)>& validate_path) {
    try {
        // Called for the errors it raises; the returned identity is not kept.
        platform::directory_identity(handle);
    } catch (const DirectoryHandleError& e) {
        raise_for_handle(e, "directory handle attributes are unavailable");
    }
    std::string final_path;
    try {
        final_path = platform::directory_final_path(handle);
    } catch (const DirectoryHandleError&) {
        throw SecureDirectoryError("directory handle path is unavailable");
    }
    // The empty test must come first, because front() on an empty string is undefined.
    if (final_path.empty() || final_path.find('\0') != std::string::npos || final_path.front() != '/') {
        throw SecureDirectoryError("directory handle path is invalid");
    }
    fs::path actual = normal(final_path);
    // Compares where the open handle really is with where it should be: a handle reported at /b/x
    // when /a/x was expected is refused. Only then is the actual path given to the caller's
    // validator.
    if (actual != normal(expected)) throw SecureDirectoryError("directory handle target changed");
    validate_path(actual);
    return actual;
}

}  // namespace

SecureDirectoryError::SecureDirectoryError(const char* message, std::optional<int> error_code)
    : std::runtime_error(message), code_(error_code) {}

LockedDirectoryTree::LockedDirectoryTree(fs::path state_root, std::vector<DirectoryHandle> handles)
    : state_root_(std::move(state_root)), handles_(std::move(handles)) {}

LockedDirectoryTree::~LockedDirectoryTree() { close(); }

LockedDirectoryTree::LockedDirectoryTree(LockedDirectoryTree&& other) noexcept
    : state_root_(std::move(other.state_root_)), handles_(std::move(other.handles_)), closed_(other.closed_) {
    // Marks the source closed, so its destructor returns at once and the handles have one owner.
    other.handles_.clear();
    other.closed_ = true;
}

LockedDirectoryTree& LockedDirectoryTree::operator=(LockedDirectoryTree&& other) noexcept {
    if (this != &other) {
        // Closes the handles held so far in reverse order before they are replaced. Without the
        // self-assignment test above, this would close the very handles to be kept.
        close();
        state_root_ = std::move(other.state_root_);
        handles_ = std::move(other.handles_);
        closed_ = other.closed_;
        other.handles_.clear();
        other.closed_ = true;
    }
    return *this;
}

void LockedDirectoryTree::close() noexcept {
    if (closed_) return;
    closed_ = true;
    // Parents are opened before their children, so going backwards closes each child before its
    // parent.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) it->close();
    handles_.clear();
}

bool is_state_component_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    // Spelled out as ASCII ranges so that the locale cannot widen the set, as it can with isalnum.
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // Refuses names such as ".x" or "-x", whose characters would be accepted further on.
    if (!alnum(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

LockedDirectoryTree create_locked_launcher_state_tree(const fs::path& local_root,
                                                      const std::function<void(const fs::path&)>& validate_path) {
    if (!local_root.is_absolute()) throw SecureDirectoryError("LocalAppData boundary is invalid");
    // Destroying the vector on the way out closes what was opened, last first.
    struct Handles {
        std::vector<DirectoryHandle> list;
        // The standard does not fix the order in which a vector destroys its elements, so the loop
        // pops from the back. After a successful return the list has been moved out and nothing is
        // left to close.
        ~Handles() {
            while (!list.empty()) list.pop_back();
        }
    } handles;
    std::vector<fs::path> actual_paths;

    DirectoryHandle root;
    try {
        root = platform::open_directory_no_follow(local_root);
    } catch (const DirectoryHandleError& e) {
        raise_for_handle(e, "LocalAppData directory could not be locked");
    }
    actual_paths.push_back(inspect(root, local_root, validate_path));
    handles.list.push_back(std::move(root));

    for (const StateTreeEntry& entry : LAUNCHER_STATE_TREE) {
        if (!is_state_component_name(entry.name)) throw SecureDirectoryError("launcher state component is invalid");
        const std::string name(entry.name);
        // Parents must stand earlier in the list than their children. The entry {6,
        // "root_history"} takes index 6, ui-update/metadata, and so expects
        // launcher-web/ui-update/metadata/root_history. A parent index not yet filled makes at()
        // throw std::out_of_range.
        const fs::path expected = actual_paths.at(entry.parent) / name;
        // Checked before the open, so a refused path is never created on disk.
        validate_path(expected);
        DirectoryHandle child;
        try {
            child = platform::open_or_create_child_directory(handles.list.at(entry.parent), name,
                                                             STATE_DIRECTORY_MODE);
        } catch (const DirectoryHandleError& e) {
            raise_for_handle(e, "launcher state directory could not be locked");
        }
        if (!child.valid()) throw SecureDirectoryError("launcher state directory returned an invalid handle");
        actual_paths.push_back(inspect(child, expected, validate_path));
        // A folder that was already there keeps no wider access than a new
        // one; one that another user owns is not ours to use.
        try {
            // Comes after inspect, so the mode is changed only on a directory confirmed to be at
            // the expected path.
            platform::make_directory_private(child, STATE_DIRECTORY_MODE);
        } catch (const DirectoryHandleError& e) {
            if (e.kind() == DirectoryErrorKind::foreign_owner) {
                throw SecureDirectoryError("launcher state directory belongs to another user");
            }
            raise_for_handle(e, "launcher state directory could not be locked");
        }
        handles.list.push_back(std::move(child));
    }
    // Index 0 is LocalAppData, 1 the product directory and 2 launcher-web, so the first two
    // entries of the list must keep their places.
    fs::path state_root = actual_paths.at(2);
    return LockedDirectoryTree(std::move(state_root), std::move(handles.list));
}

}  // namespace brackmoor::launcher
