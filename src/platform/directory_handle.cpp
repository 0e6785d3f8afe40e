/*
 * Opens directories without following a final link and answers questions about them through the
 * descriptor instead of the path. Once a handle is held, identity, ownership, mode and final path
 * all concern the directory that was opened, even if its name now leads elsewhere. Each handle
 * owns one descriptor, which moves between objects and is closed once. Failures are thrown with a
 * kind and the errno, or 0 where a check failed without a system error.
 */
#include "platform/directory_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brackmoor::platform {

namespace {

// O_DIRECTORY and O_NOFOLLOW make the kernel refuse files and links during the open itself,
// leaving no gap between a check and its use.
constexpr int OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t MAX_FINAL_PATH = 32768;

std::string error_sentence(DirectoryErrorKind kind) {
    switch (kind) {
        case DirectoryErrorKind::open_failed: return "directory could not be opened";
        case DirectoryErrorKind::indirect: return "directory is indirect";
        case DirectoryErrorKind::info_failed: return "directory status is unavailable";
        case DirectoryErrorKind::path_unavailable: return "directory path is unavailable";
        case DirectoryErrorKind::foreign_owner: return "directory belongs to another user";
        case DirectoryErrorKind::mode_failed: return "directory permissions could not be changed";
    }
    return "directory could not be opened";
}

DirectoryHandleError open_error(int err) {
    // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on a file gives ENOTDIR.
    if (err == ELOOP || err == ENOTDIR) return DirectoryHandleError(DirectoryErrorKind::indirect, err);
    return DirectoryHandleError(DirectoryErrorKind::open_failed, err);
}

}  // namespace

DirectoryHandleError::DirectoryHandleError(DirectoryErrorKind kind, int error_code)
    : std::runtime_error(error_sentence(kind)), kind_(kind), code_(error_code) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is released first, or it would leak when overwritten. The
        // self-assignment test above keeps this from closing the very descriptor being moved.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void DirectoryHandle::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a repeated close harmless, including the one in the destructor; the
    // number may by then belong to another open file.
    fd_ = -1;
}

DirectoryHandle open_directory_no_follow(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), OPEN_FLAGS);
    if (fd < 0) throw open_error(errno);
    return DirectoryHandle(fd);
}

DirectoryHandle open_or_create_child_directory(const DirectoryHandle& parent, const std::string& name, mode_t mode) {
    // The name must be a single component, so the result is a direct child of the parent. A slash
    // or ".." could lead the calls below somewhere else.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw DirectoryHandleError(DirectoryErrorKind::open_failed, EINVAL);
    }
    // EEXIST is not an error: the directory may be there already or another process may have just
    // made it. Whatever holds the name still has to pass the open below. An existing directory
    // keeps its mode, and a new one has its mode narrowed by the umask.
    if (::mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
        throw DirectoryHandleError(DirectoryErrorKind::open_failed, errno);
    }
    int fd = ::openat(parent.fd(), name.c_str(), OPEN_FLAGS);
    if (fd < 0) throw open_error(errno);
    return DirectoryHandle(fd);
}

DirectoryIdentity directory_identity(const DirectoryHandle& handle) {
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) throw DirectoryHandleError(DirectoryErrorKind::info_failed, errno);
    if (!S_ISDIR(st.st_mode)) throw DirectoryHandleError(DirectoryErrorKind::indirect, 0);
    return DirectoryIdentity{st.st_dev, st.st_ino};
}

void make_directory_private(const DirectoryHandle& handle, mode_t mode) {
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) throw DirectoryHandleError(DirectoryErrorKind::info_failed, errno);
    if (!S_ISDIR(st.st_mode)) throw DirectoryHandleError(DirectoryErrorKind::indirect, 0);
    if (st.st_uid != ::geteuid()) throw DirectoryHandleError(DirectoryErrorKind::foreign_owner, 0);
    // The mask drops the file-type bits: 040755 becomes 0755, which differs from 0700 and is
    // changed. Set-user-ID, set-group-ID and sticky bits are compared too.
    if ((st.st_mode & 07777) != mode && ::fchmod(handle.fd(), mode) != 0) {
        throw DirectoryHandleError(DirectoryErrorKind::mode_failed, errno);
    }
}

std::string directory_final_path(const DirectoryHandle& handle) {
    const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
    std::vector<char> buffer(MAX_FINAL_PATH + 1);
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw DirectoryHandleError(DirectoryErrorKind::path_unavailable, errno);
    // readlink cuts a long path short without an error, so a completely filled buffer may hold
    // only part of it and is refused. The spare byte lets a path of exactly MAX_FINAL_PATH bytes
    // through.
    if (n < 1 || static_cast<std::size_t>(n) >= buffer.size()) {
        throw DirectoryHandleError(DirectoryErrorKind::path_unavailable, 0);
    }
    // readlink adds no terminating NUL, so the length has to come from its result.
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace brackmoor::platform
