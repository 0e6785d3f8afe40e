// Directory handles opened relative to their parent's descriptor without
// following links. A held descriptor pins the directory's identity, but
// Linux, unlike Windows without delete sharing, cannot deny renaming or
// deleting a directory that is open: holders re-check identity and final
// path instead of relying on the handle to block changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brackmoor::platform {

enum class DirectoryErrorKind {
    open_failed,     // the directory could not be opened or created
    indirect,        // the entry is a link or not a directory
    info_failed,     // its status could not be read
    path_unavailable,  // its final path could not be read
    foreign_owner,   // it belongs to another user
    mode_failed,     // its permissions could not be changed
};

class DirectoryHandleError : public std::runtime_error {
public:
    DirectoryHandleError(DirectoryErrorKind kind, int error_code);
    DirectoryErrorKind kind() const noexcept { return kind_; }
    int error_code() const noexcept { return code_; }

private:
    DirectoryErrorKind kind_;
    int code_;
};

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

class DirectoryHandle {
public:
    DirectoryHandle() = default;
    explicit DirectoryHandle(int fd) : fd_(fd) {}
    ~DirectoryHandle() { close(); }
    DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void close() noexcept;

private:
    int fd_ = -1;
};

// Opens an existing directory; a link as the last component is refused
// (kind indirect). Earlier components are resolved by the kernel, so callers
// compare the final path with what they expected.
DirectoryHandle open_directory_no_follow(const std::filesystem::path& path);

// Creates `name` below `parent` with `mode` if it is missing (mkdirat), then
// opens it relative to the parent (openat, no link followed). A link or a
// non-directory in its place is kind indirect.
DirectoryHandle open_or_create_child_directory(const DirectoryHandle& parent, const std::string& name, mode_t mode);

// fstat of the handle: a directory (kind indirect otherwise), with its identity.
DirectoryIdentity directory_identity(const DirectoryHandle& handle);

// Makes the directory behind the handle private to this user: one owned by
// another user is kind foreign_owner and left alone; one of ours with other
// permission bits than `mode` is changed to `mode` through the handle.
void make_directory_private(const DirectoryHandle& handle, mode_t mode);

// The path the kernel reports for the open handle (/proc/self/fd). A
// directory removed since it was opened reports a path that no longer
// matches what the caller expects.
std::string directory_final_path(const DirectoryHandle& handle);

}  // namespace brackmoor::platform
