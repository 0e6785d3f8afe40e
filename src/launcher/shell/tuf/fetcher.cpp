/*
 * Holds downloaded bytes in an unnamed temporary file and puts a size limit on what a fetch may
 * deliver. Both download methods hand fetch a sink that checks each chunk before storing it, in
 * memory or in a DownloadedFile. Failures surface as DownloadError or a type derived from it.
 */
#include "launcher/shell/tuf/fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "launcher/shell/tuf/errors.hpp"

namespace brackmoor::launcher::tuf {

namespace {

[[noreturn]] void file_failed() { throw DownloadError("TUF download file could not be written"); }

}  // namespace

DownloadedFile::DownloadedFile(const std::filesystem::path& directory) {
    do {
        // O_TMPFILE creates a file without a name in the directory, so it disappears when its
        // descriptor is closed.
        fd_.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    } while (fd_.get() < 0 && errno == EINTR);
    if (fd_.get() < 0) file_failed();
}

// The source's size becomes 0, so reading it yields nothing.
DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : fd_(std::move(other.fd_)), size_(std::exchange(other.size_, 0)) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
    if (this != &other) {
        fd_ = std::move(other.fd_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// pwrite may store only part of a chunk; size_ advances by what was written and the loop continues
// with the rest.
void DownloadedFile::append(std::string_view chunk) {
    while (!chunk.empty()) {
        const ssize_t n = ::pwrite(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) file_failed();
        size_ += static_cast<std::uint64_t>(n);
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Starts at offset 0 on each call without moving a file position, so the content can be read
// repeatedly. A file shorter than size_ is an error.
void DownloadedFile::read(const std::function<void(std::string_view)>& sink) const {
    static constexpr std::size_t CHUNK = 65536;
    std::string buffer(CHUNK, '\0');
    std::uint64_t offset = 0;
    while (offset < size_) {
        const ssize_t n = ::pread(fd_.get(), buffer.data(), CHUNK, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) file_failed();
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
}

std::string Fetcher::download_bytes(const std::string& url, std::uint64_t max_length) {
    std::string body;
    fetch(url, [&](std::string_view chunk) {
        // The body never exceeds max_length, so the unsigned subtraction cannot wrap.
        if (chunk.size() > max_length - body.size()) throw DownloadLengthMismatchError();
        body.append(chunk);
    });
    return body;
}

DownloadedFile Fetcher::download_file(const std::string& url, std::uint64_t max_length,
                                      const std::filesystem::path& directory) {
    DownloadedFile file(directory);
    fetch(url, [&](std::string_view chunk) {
        if (chunk.size() > max_length - file.size()) throw DownloadLengthMismatchError();
        file.append(chunk);
    });
    return file;
}

}  // namespace brackmoor::launcher::tuf
