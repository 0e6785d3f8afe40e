// What the client needs of the network: a fetcher that streams one URL's
// body, with bounded downloads into memory or into an unnamed file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace brackmoor::launcher::tuf {

// A downloaded body in a file with no name in its folder (O_TMPFILE): an
// interrupted download leaves no entry behind. Closed when destroyed.
class DownloadedFile {
public:
    explicit DownloadedFile(const std::filesystem::path& directory);  // DownloadError when it cannot be made
    DownloadedFile(DownloadedFile&& other) noexcept;
    DownloadedFile& operator=(DownloadedFile&& other) noexcept;

    void append(std::string_view chunk);
    std::uint64_t size() const noexcept { return size_; }
    // Hands the whole content to `sink` in pieces of at most 65,536 bytes.
    void read(const std::function<void(std::string_view)>& sink) const;

private:
    files::Fd fd_;
    std::uint64_t size_ = 0;
};

class Fetcher {
public:
    virtual ~Fetcher() = default;

    // Streams the body of `url` to `on_chunk`. Throws DownloadError, or
    // DownloadHttpError with the status; an exception thrown by `on_chunk`
    // passes through.
    virtual void fetch(const std::string& url, const std::function<void(std::string_view)>& on_chunk) = 0;

    // The body, at most `max_length` bytes (more: DownloadLengthMismatchError).
    std::string download_bytes(const std::string& url, std::uint64_t max_length);
    // The body in an unnamed file in `directory`, bounded the same way.
    DownloadedFile download_file(const std::string& url, std::uint64_t max_length,
                                 const std::filesystem::path& directory);
};

}  // namespace brackmoor::launcher::tuf
