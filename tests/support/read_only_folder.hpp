// A folder in which nothing can be created, renamed or removed while a
// ReadOnlyFolder lives: its write permission taken away, and for root (whom
// permissions do not stop) the file system's immutable flag set. `made()`
// is false where neither can be done; everything is restored at the end.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace brackmoor::testing {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return;
        mode_ = st.st_mode & 07777;
        if (::chmod(folder.c_str(), mode_ & ~0222) != 0) return;
        chmodded_ = true;
        if (::geteuid() != 0) {
            made_ = true;
            return;
        }
        set_immutable(true);
        made_ = immutable_;
    }
    ~ReadOnlyFolder() {
        if (immutable_) set_immutable(false);
        if (chmodded_) ::chmod(folder_.c_str(), mode_);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool made() const noexcept { return made_; }

private:
    void set_immutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
        }
        ::close(fd);
    }

    std::filesystem::path folder_;
    mode_t mode_ = 0700;
    bool chmodded_ = false;
    bool immutable_ = false;
    bool made_ = false;
};

}  // namespace brackmoor::testing
