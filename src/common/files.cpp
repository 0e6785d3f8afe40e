/*
 * Reads, replaces, creates, locks and sets aside files by path while other processes may be
 * changing the same folders. The usual pattern is an lstat of the path, an open that refuses
 * links, and a comparison of the open descriptor's identity with what was seen; guarded reads
 * compare once more at the end. Replacement writes a temporary file beside the target, flushes it
 * and then renames it, while creation either links a finished file into place or writes directly
 * under an exclusively created name. Failures pass through fail, which never returns, so code
 * after a check may rely on it.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <stdio.h>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.hpp"

namespace brackmoor::files {

namespace fs = std::filesystem;

namespace {

const char* sentence(FileErrorKind kind) {
    // There is no default case, so a compiler can warn when a new kind has no sentence. The return
    // after the switch serves a value outside the enumerators.
    switch (kind) {
        case FileErrorKind::not_found: return "file is missing";
        case FileErrorKind::link: return "file path is a link";
        case FileErrorKind::not_regular: return "file is not a regular file";
        case FileErrorKind::not_directory: return "folder is not a direct directory";
        case FileErrorKind::multiple_links: return "file has more than one link";
        case FileErrorKind::too_large: return "file is too large";
        case FileErrorKind::changed: return "file changed while in use";
        case FileErrorKind::exists: return "file already exists";
        case FileErrorKind::locked: return "file is locked by another owner";
        case FileErrorKind::invalid_path: return "file path is invalid";
        case FileErrorKind::io: return "file operation failed";
        case FileErrorKind::not_private: return "file is not private to its owner";
        case FileErrorKind::exhausted: return "no file name is left";
    }
    return "file operation failed";
}

// Being noreturn, it may end a function that has a result, as in lstat_present, or a switch case
// without a break.
[[noreturn]] void fail(FileErrorKind kind, bool about_folder = false) { throw_file_error(kind, about_folder); }


int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    // A signal can interrupt an open before it finishes, and only that failure is retried. Any
    // other one returns a negative descriptor with errno untouched, which the callers read to
    // choose the error kind.
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

struct stat fstat_or_fail(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(FileErrorKind::io);
    return st;
}

// lstat that tells "nothing there" apart from other failures.
bool lstat_present(const fs::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist under that
    // name either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail(FileErrorKind::io);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes for a non-empty request counts as a failure, since retrying it
        // could loop forever.
        if (n <= 0) fail(FileErrorKind::io);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Every piece, in order, with as few system calls as the kernel allows.
void write_all(int fd, std::span<const std::string_view> pieces) {
    std::vector<struct iovec> vectors;
    vectors.reserve(pieces.size());
    for (const auto piece : pieces) {
        // Empty pieces are dropped because a call made only of them would write 0 bytes, which the
        // check below takes for a failure. The const_cast is needed for the iovec type alone;
        // writev only reads the bytes.
        if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        // writev refuses more than IOV_MAX vectors in one call, so a longer list goes out in
        // several rounds.
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, vectors.data() + first, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(FileErrorKind::io);
        // Past what was written; a piece written in part is resumed.
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
        // With pieces of 5 and 3 bytes and 6 written, the loop above skips the first piece and
        // leaves 1. The second then starts one byte further on, with 2 bytes to go.
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
}

void fsync_or_fail(int fd) {
    if (::fsync(fd) != 0) fail(FileErrorKind::io);
}

fs::path folder_of(const fs::path& target) {
    fs::path folder = target.parent_path();
    // A bare file name has an empty parent path, which could not be opened as a folder, so the
    // current folder stands in for it.
    return folder.empty() ? fs::path(".") : folder;
}

bool has_dotdot(const fs::path& path) {
    // Whole components are compared, so "/a/../b" is caught while a name such as "b..c" passes.
    return std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == ".."; });
}

std::string random_part() { return crypto::token_hex(8); }

// The direct-folder check with its failures marked as the folder's.
FileIdentity check_folder(const fs::path& folder) {
    try {
        // With required set, a missing folder throws instead of giving an empty optional, so the
        // dereference always has a value.
        return *check_direct_directory(folder, true);
    } catch (const FileError& e) {
        throw_file_error(e.kind(), true);
    }
}

}  // namespace

FileIdentity identity_of(const struct ::stat& st) noexcept {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.mode = static_cast<std::uint32_t>(st.st_mode);
    id.size = static_cast<std::int64_t>(st.st_size);
    // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become
    // 2000000005. Nanoseconds are kept so that two changes within one second can still differ.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return id;
}

void throw_file_error(FileErrorKind kind, bool about_folder) {
    // An I/O failure gets an exception type of its own, so a caller can catch it apart from the
    // refusals.
    if (kind == FileErrorKind::io) throw FileIoError(about_folder);
    throw FileError(kind, about_folder);
}

FileError::FileError(FileErrorKind kind, bool about_folder)
    : std::runtime_error(sentence(kind)), kind_(kind), about_folder_(about_folder) {}

std::optional<EntryInfo> examine_entry(const fs::path& path) {
    struct stat st {};
    // Only absence gives an empty result; a path that cannot be examined throws from
    // lstat_present. Since lstat does not follow a final link, the link itself is described, not
    // what it points to.
    if (!lstat_present(path, st)) return std::nullopt;
    EntryInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.type = EntryType::link;
    } else if (S_ISREG(st.st_mode)) {
        info.type = EntryType::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.type = EntryType::directory;
    }
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.identity = identity_of(st);
    return info;
}

// ---- Guarded bounded read --------------------------------------------------

namespace {

bool is_private_mode(mode_t mode) {
    // The mask includes the setuid, setgid and sticky bits, so a file with one of them is refused
    // too. The match is exact: 0640 passes, while 0700 and 0644 do not.
    const mode_t bits = mode & 07777;
    return bits == 0400 || bits == 0440 || bits == 0600 || bits == 0640;
}

// Stricter than is_private_mode about who may read, since 0640 fails here for its group bit. It is
// looser about the owner's own bits, so 0700 passes.
bool is_owner_only(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

std::optional<ReadResult> read_guarded_impl(const fs::path& path, const ReadOptions& options,
                                            bool missing_is_nothing) {
    // The first look fixes the identity that the later looks must match: the opened file, the same
    // descriptor after the read, and the path once more at the end. A file replaced or rewritten
    // in between is therefore reported as changed instead of being returned as a mixture.
    struct stat first {};
    if (!lstat_present(path, first)) {
        if (missing_is_nothing) return std::nullopt;
        fail(FileErrorKind::not_found);
    }
    if (S_ISLNK(first.st_mode)) fail(FileErrorKind::link);
    if (!S_ISREG(first.st_mode)) fail(FileErrorKind::not_regular);
    if (options.single_link && first.st_nlink != 1) fail(FileErrorKind::multiple_links);
    if (options.private_mode && !is_private_mode(first.st_mode)) fail(FileErrorKind::not_private);
    if (options.owner_only && !is_owner_only(first)) fail(FileErrorKind::not_private);
    const FileIdentity seen = identity_of(first);
    const auto size = static_cast<std::uint64_t>(seen.size);
    const std::uint64_t max = options.max_bytes;
    // Refusing on the size already seen avoids opening a file that could not be accepted. The
    // other oversize modes go on and cut the content.
    if (options.oversize == Oversize::refuse && size > max) fail(FileErrorKind::too_large);

    // O_NONBLOCK: a FIFO swapped in after the first look must not hang the open.
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        // The entry was a regular file a moment ago: now it is gone or a link.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) fail(FileErrorKind::changed);
        fail(FileErrorKind::io);
    }
    struct stat opened = fstat_or_fail(fd.get());
    // The open is a second lookup of the path and may have reached another file than the lstat
    // did. Comparing the descriptor settles which file is being read.
    if (!S_ISREG(opened.st_mode) || identity_of(opened) != seen) fail(FileErrorKind::changed);
    if (options.single_link && opened.st_nlink != 1) fail(FileErrorKind::multiple_links);
    // The hook runs after the file has been verified and before its first byte is read, so a
    // change made during the hook meets the checks that follow the read.
    if (options.before_read) options.before_read();

    // What to read: never more than max + 1 bytes, whatever the size said.
    std::uint64_t offset = 0;
    std::uint64_t request = 0;
    std::uint64_t expected = size;
    bool truncated = false;
    if (options.oversize == Oversize::refuse) {
        // The extra byte reveals content beyond the bound: with max 4 up to 5 bytes are requested.
        // At the largest 64-bit value, adding 1 would wrap to 0 and read nothing, so the bound
        // itself is used.
        request = max == UINT64_MAX ? max : max + 1;
    } else if (size > max) {
        // With size 10 and max 4, both request and expected become 4. keep_tail starts at offset 6
        // and returns bytes 6 to 9; otherwise the offset stays 0 and bytes 0 to 3 are returned.
        truncated = true;
        request = max;
        expected = max;
        if (options.oversize == Oversize::keep_tail) offset = size - max;
    } else {
        request = size + 1;  // one more byte shows a file that grew
    }

    std::string bytes;
    // The request can be enormous when max is, so the reservation is bounded by the size seen. The
    // one byte more leaves room for the byte that shows growth.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(request, size + 1)));
    char buffer[65536];
    while (bytes.size() < request) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(sizeof buffer, request - bytes.size()));
        // pread takes an explicit offset, so a short read simply resumes after the bytes gathered
        // so far and the descriptor's own position plays no part.
        ssize_t n = ::pread(fd.get(), buffer, want, static_cast<off_t>(offset + bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(FileErrorKind::io);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }

    // Two different changes are looked for here. The descriptor shows whether the file that was
    // read was modified, and the second lstat shows whether the path now leads to another file,
    // which the descriptor alone could not tell.
    struct stat after = fstat_or_fail(fd.get());
    if (identity_of(after) != seen) fail(FileErrorKind::changed);
    fd.reset();
    struct stat again {};
    if (!lstat_present(path, again)) fail(FileErrorKind::changed);
    if (!S_ISREG(again.st_mode) || identity_of(again) != seen) fail(FileErrorKind::changed);
    if (options.private_mode && !is_private_mode(again.st_mode)) fail(FileErrorKind::not_private);
    if (options.owner_only && !is_owner_only(again)) fail(FileErrorKind::not_private);
    // The link count is not among the fields identity_of fills, so it is checked separately.
    if (options.single_link && again.st_nlink != 1) fail(FileErrorKind::multiple_links);

    if (options.oversize == Oversize::refuse && bytes.size() > max) fail(FileErrorKind::too_large);
    // For a file that was not truncated, expected is the size first seen, so a read that ended
    // early or ran one byte over is refused. For a truncated one it is max.
    if (bytes.size() != expected) fail(FileErrorKind::changed);
    return ReadResult{std::move(bytes), seen, truncated};
}

}  // namespace

ReadResult read_guarded(const fs::path& path, const ReadOptions& options) {
    // With missing_is_nothing false, an absent file throws, so the optional is always filled here.
    return std::move(*read_guarded_impl(path, options, false));
}

std::optional<ReadResult> read_guarded_if_present(const fs::path& path, const ReadOptions& options) {
    return read_guarded_impl(path, options, true);
}

std::string read_owner_secret(const fs::path& path, std::size_t max_bytes) {
    ReadOptions options;
    options.max_bytes = max_bytes;
    options.single_link = true;
    // The owner and mode are checked on the first look, before a byte is read, and again on the
    // last. A secret that is group-readable or has a second link is refused, not returned.
    options.owner_only = true;
    return std::move(read_guarded(path, options).bytes);
}

// ---- Chunked guarded read ---------------------------------------------------

FileIdentity read_guarded_chunks(const fs::path& path, const ChunkedReadOptions& options,
                                 const std::function<void(std::string_view)>& on_chunk) {
    // Chunks are handed over before the closing checks have run, so on_chunk may have seen content
    // of a file that is then reported as changed. A caller must treat what it gathered as
    // provisional until this function returns.
    struct stat first {};
    if (!lstat_present(path, first)) fail(FileErrorKind::not_found);
    if (S_ISLNK(first.st_mode)) fail(FileErrorKind::link);
    if (!S_ISREG(first.st_mode)) fail(FileErrorKind::not_regular);
    const FileIdentity seen = identity_of(first);
    const std::uint64_t max = options.max_bytes;
    if (static_cast<std::uint64_t>(seen.size) > max) fail(FileErrorKind::too_large);

    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) fail(FileErrorKind::changed);
        fail(FileErrorKind::io);
    }
    struct stat opened = fstat_or_fail(fd.get());
    if (!S_ISREG(opened.st_mode)) fail(FileErrorKind::not_regular);
    if (identity_of(opened) != seen) fail(FileErrorKind::changed);
    if (options.before_read) options.before_read(seen);

    // Never more than max + 1 bytes: one more than the bound shows growth.
    const std::uint64_t limit = max == UINT64_MAX ? max : max + 1;
    // A chunk size of 0 is raised to 1; otherwise nothing would be requested and the read would
    // end with no content.
    const std::size_t chunk = std::max<std::size_t>(options.chunk_bytes, 1);
    std::unique_ptr<char[]> buffer(new char[chunk]);
    std::uint64_t total = 0;
    while (total < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - total));
        std::size_t got = 0;
        // One chunk is filled completely unless the file ends first.
        while (got < want) {
            ssize_t n = ::pread(fd.get(), buffer.get() + got, want - got, static_cast<off_t>(total + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(FileErrorKind::io);
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file whose length is a multiple of the chunk ends here: 8 bytes in chunks of 4 give
        // two full chunks and then an empty read, for which on_chunk is not called.
        if (got == 0) break;
        total += got;
        // The view points into the one buffer that the next round overwrites, so a consumer that
        // keeps the bytes must copy them during the call.
        on_chunk(std::string_view(buffer.get(), got));
        // The size seen at the start was within the bound, so passing it now means the file grew,
        // hence changed and not too_large. The consumer has already received the surplus byte by
        // then.
        if (total > max) fail(FileErrorKind::changed);
        if (options.after_chunk) options.after_chunk(total);
        // The inner loop stops short only at the end of the file, so a partial chunk is the last:
        // 10 bytes in chunks of 4 arrive as 4, 4 and 2.
        if (got < want) break;
    }

    struct stat after = fstat_or_fail(fd.get());
    if (identity_of(after) != seen) fail(FileErrorKind::changed);
    fd.reset();
    struct stat again {};
    if (!lstat_present(path, again)) fail(FileErrorKind::changed);
    if (!S_ISREG(again.st_mode) || identity_of(again) != seen) fail(FileErrorKind::changed);
    if (total != static_cast<std::uint64_t>(seen.size)) fail(FileErrorKind::changed);
    return seen;
}

// ---- Durable atomic replace ------------------------------------------------

void replace_durably(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
    // The span covers the parameter itself, which outlives the call because the replacement is
    // complete when it returns.
    replace_durably(target, std::span<const std::string_view>(&bytes, 1), options);
}

void replace_durably(const fs::path& target, std::span<const std::string_view> pieces, const ReplaceOptions& options) {
    replace_durably_streamed(target, [&](ReplaceStream& stream) { stream.write(pieces); }, options);
}

// Bytes a stream gathers before it starts their way to the disk: the flush
// at the end then finds most of a large file written already.
constexpr std::uint64_t WRITEBACK_STEP = 1U << 20;

void ReplaceStream::write(std::span<const std::string_view> pieces) {
    write_all(fd_, pieces);
    // written_ counts what the stream has put into the file and started_ how much of that was
    // already sent on its way, so started_ never passes written_. Two writes of 600 KiB show the
    // step: the first stays below 1 MiB, and the second starts writeback for the whole 1200 KiB
    // and moves started_ there.
    for (const auto piece : pieces) written_ += piece.size();
    if (written_ - started_ >= WRITEBACK_STEP) {
        // Only a start: the flush before the rename waits for it and reports
        // any failure, so one refused here (some file systems do) is no loss.
        (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
}

void replace_durably_streamed(const fs::path& target, const std::function<void(ReplaceStream&)>& fill,
                              const ReplaceOptions& options) {
    // The target keeps its old content until the rename, which swaps the complete new file in as
    // one step. The temporary file lies in the same folder because a rename cannot cross file
    // systems.
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") fail(FileErrorKind::invalid_path);
    const fs::path folder = folder_of(target);

    struct stat existing {};
    // A missing target is fine. An existing link is refused because the rename would replace the
    // link and leave the file it points to as it was.
    if (lstat_present(target, existing)) {
        if (S_ISLNK(existing.st_mode)) fail(FileErrorKind::link);
        if (!S_ISREG(existing.st_mode)) fail(FileErrorKind::not_regular);
    }

    std::string prefix;
    if (options.temp_prefix.empty()) {
        // Built by appends: g++ 12 at -O3 warns falsely on "lit" + std::string.
        prefix.append(".").append(name.string()).append(".");
    } else {
        // A given prefix is used as it stands, without the target's name. The default for
        // "state.json" is ".state.json.", followed by the random part and the suffix.
        prefix = options.temp_prefix;
    }
    fs::path temp;
    Fd fd;
    const bool fixed_name = !options.temp_name.empty();
    if (fixed_name) {
        const fs::path fixed(options.temp_name);
        // The fixed name must be a plain name within the folder. It may not equal the target's,
        // because the removal of a leftover below would then delete the live file.
        if (fixed.has_parent_path() || fixed == "." || fixed == ".." || fixed == name) fail(FileErrorKind::invalid_path);
        temp = folder / fixed;
    }
    // A fixed name gets two tries, one that may meet a leftover and one after its removal. Random
    // names get eight, each with a newly drawn part.
    for (int attempt = 0; attempt < (fixed_name ? 2 : 8) && fd.get() < 0; ++attempt) {
        if (!fixed_name) temp = folder / (prefix + random_part() + options.temp_suffix);
        fd.reset(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(options.mode)));
        // EEXIST alone leads to another try. O_EXCL guarantees that an open which succeeds has
        // created the file, so nobody else's content is ever written over.
        if (fd.get() < 0 && errno != EEXIST) {
            fail(errno == ENOENT || errno == ENOTDIR ? FileErrorKind::not_found : FileErrorKind::io);
        }
        // The fixed name is taken only when its writer died mid-commit: that
        // leftover goes, once. Unlinked only then, since every removal locks
        // the folder that all the other documents' commits rename in.
        if (fd.get() < 0 && fixed_name && attempt == 0 && ::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            fail(FileErrorKind::io);
        }
    }
    if (fd.get() < 0) fail(FileErrorKind::io);

    // Anything thrown from here to the rename, including by fill or the hook, ends in the handler
    // that removes the temporary file, and the target stays as it was.
    try {
        // The new name must be our own single-link regular file.
        struct stat mine = fstat_or_fail(fd.get());
        struct stat named {};
        if (!S_ISREG(mine.st_mode) || mine.st_nlink != 1 || !lstat_present(temp, named) ||
            !identity_of(named).same_file(identity_of(mine))) {
            fail(FileErrorKind::changed);
        }
        // The umask may have narrowed the mode; then it is set exactly, and
        // that change of the file's metadata is flushed with the bytes.
        const bool mode_set = (mine.st_mode & 07777) != static_cast<mode_t>(options.mode);
        if (mode_set && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) fail(FileErrorKind::io);
        ReplaceStream stream(fd.get());
        fill(stream);
        // Otherwise only the bytes and the size need to reach the disk.
        if (mode_set) {
            fsync_or_fail(fd.get());
        } else if (::fdatasync(fd.get()) != 0) {
            fail(FileErrorKind::io);
        }
        // Closing before the rename lets a late write error that only close reports stop the
        // replacement while the old file is still in place.
        fd.close_checked();
        if (options.before_rename) options.before_rename();
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            // EISDIR means that a folder took the target's name after the check at the start.
            fail(errno == EISDIR ? FileErrorKind::not_regular : FileErrorKind::io);
        }
    } catch (...) {
        fd.reset();
        (void)::unlink(temp.c_str());
        throw;
    }
    // The rename changes the folder, not the file, so the new name is flushed separately. It
    // stands outside the try because the replacement has already happened and there is no
    // temporary file left to remove.
    if (options.flush_folder) flush_folder_quietly(folder);
}

// ---- Create-new write --------------------------------------------------------

namespace {

// First-writer-wins: the whole file is on disk under a temporary name before
// link(2) gives it the target's name, which fails rather than replace.
FileIdentity publish_by_link(const fs::path& target, const fs::path& folder, const FileIdentity& parent,
                             std::string_view bytes, const CreateOptions& options) {
    fs::path temp;
    Fd fd;
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        std::string name;
        // Unlike in replace_durably_streamed, an empty prefix gets no default here, and the name
        // then starts with the random part.
        name.append(options.temp_prefix).append(random_part()).append(options.temp_suffix);
        temp = folder / name;
        fd.reset(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(options.mode)));
        if (fd.get() < 0 && errno != EEXIST) {
            fail(errno == ENOENT || errno == ENOTDIR ? FileErrorKind::not_found : FileErrorKind::io);
        }
    }
    if (fd.get() < 0) fail(FileErrorKind::io);

    try {
        // This identity is the reference for both the temporary name and, after the link, the
        // target. same_file has to hold although writing changes the size and the times.
        const FileIdentity created = identity_of(fstat_or_fail(fd.get()));
        if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) fail(FileErrorKind::io);
        struct stat named {};
        if (!lstat_present(temp, named) || !S_ISREG(named.st_mode) || !identity_of(named).same_file(created)) {
            fail(FileErrorKind::changed);
        }
        write_all(fd.get(), bytes);
        fsync_or_fail(fd.get());
        // The folder is compared with the one examined at the start just before the link, so a
        // folder swapped during the write does not receive the file.
        if (!check_folder(folder).same_file(parent)) fail(FileErrorKind::changed, true);
        // link fails with EEXIST if anything holds the name, even a file that appeared after the
        // earlier check. This call, not that check, decides between two writers.
        if (::link(temp.c_str(), target.c_str()) != 0) {
            fail(errno == EEXIST ? FileErrorKind::exists : FileErrorKind::io);
        }
        (void)::unlink(temp.c_str());
        // The target must now be our file with its one remaining link.
        struct stat st = fstat_or_fail(fd.get());
        FileIdentity done = identity_of(st);
        // While both names exist the link count is 2; removing the temporary one brings it back to
        // 1. A count other than 1 therefore means that the temporary name is still there or that
        // someone added a link.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !done.same_file(created) ||
            done.size != static_cast<std::int64_t>(bytes.size()) || !lstat_present(target, named) ||
            !identity_of(named).same_file(done)) {
            fail(FileErrorKind::changed);
        }
        fd.close_checked();
        if (options.flush_folder) flush_folder_quietly(folder);
        return done;
    } catch (...) {
        fd.reset();
        (void)::unlink(temp.c_str());
        throw;
    }
}

}  // namespace

namespace {

// Checks the target's name and folder; nothing there may exist yet.
FileIdentity prepare_create_new(const fs::path& target) {
    const fs::path name = target.filename();
    // A path with a trailing slash has an empty file name and is refused here. ".." needs no test
    // of its own because has_dotdot covers the last component too.
    if (!target.is_absolute() || has_dotdot(target) || name.empty() || name == ".") {
        fail(FileErrorKind::invalid_path);
    }
    const FileIdentity parent = check_folder(target.parent_path());
    struct stat existing {};
    // This gives an early answer only. The exclusive open that follows refuses a name that gets
    // taken after this look.
    if (lstat_present(target, existing)) fail(FileErrorKind::exists);
    return parent;
}

FileIdentity create_new_direct(const fs::path& target, const FileIdentity& parent,
                               const std::function<void(const ChunkWriter&)>& produce, const CreateOptions& options) {
    // The file stands under its final name while it is being filled, so others can see it
    // incomplete, unlike with publish_by_link. In return, produce can stream content of unknown
    // length.
    const fs::path folder = target.parent_path();
    Fd fd(open_retry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(options.mode)));
    if (fd.get() < 0) {
        // EEXIST also covers a link that appeared at the name: O_EXCL never follows it.
        fail(errno == EEXIST ? FileErrorKind::exists : FileErrorKind::io);
    }

    // Stays empty until the new file's identity is known. The handler below deletes nothing
    // without it, since it could not tell its own file from another.
    std::optional<FileIdentity> created;
    // The open file is still ours, named by the path, in the same folder.
    auto verify = [&](std::optional<std::int64_t> size) {
        struct stat st = fstat_or_fail(fd.get());
        FileIdentity now = identity_of(st);
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (created && !now.same_file(*created))) {
            fail(FileErrorKind::changed);
        }
        // The size is compared only when given: the check before the first byte passes none, and
        // the last one passes the number of bytes written.
        if (size && now.size != *size) fail(FileErrorKind::changed);
        struct stat named {};
        if (!lstat_present(target, named) || !identity_of(named).same_file(now)) {
            fail(FileErrorKind::changed);
        }
        if (!check_folder(folder).same_file(parent)) fail(FileErrorKind::changed, true);
        return now;
    };

    try {
        created = identity_of(fstat_or_fail(fd.get()));
        if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) fail(FileErrorKind::io);
        verify(std::nullopt);
        std::int64_t written = 0;
        // The writer refers to local variables of this call, so produce must not keep it for later
        // use.
        const ChunkWriter write = [&](std::string_view chunk) {
            write_all(fd.get(), chunk);
            written += static_cast<std::int64_t>(chunk.size());
        };
        produce(write);
        fsync_or_fail(fd.get());
        // The count comes from the chunks themselves, so chunks of 4 and 3 bytes demand a file of
        // exactly 7. Bytes appended by another process make the creation fail.
        FileIdentity done = verify(written);
        fd.close_checked();
        if (options.flush_folder) flush_folder_quietly(folder);
        return done;
    } catch (...) {
        fd.reset();
        struct stat named {};
        // The name is removed only if it still leads to the file created here. A file that someone
        // else has put there in the meantime is left alone.
        if (created && ::lstat(target.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
            identity_of(named).same_file(*created)) {
            (void)::unlink(target.c_str());
        }
        throw;
    }
}

}  // namespace

FileIdentity create_new_streamed(const fs::path& target, const std::function<void(const ChunkWriter& write)>& produce,
                                 const CreateOptions& options) {
    const FileIdentity parent = prepare_create_new(target);
    return create_new_direct(target, parent, produce, options);
}

FileIdentity create_new(const fs::path& target, std::string_view bytes, const CreateOptions& options) {
    // These are the checks of prepare_create_new in the same order, and the two have to stay in
    // step. The folder's identity is kept for the comparison each way of publishing makes later.
    const fs::path name = target.filename();
    if (!target.is_absolute() || has_dotdot(target) || name.empty() || name == ".") {
        fail(FileErrorKind::invalid_path);
    }
    const fs::path folder = target.parent_path();
    const FileIdentity parent = check_folder(folder);

    struct stat existing {};
    if (lstat_present(target, existing)) fail(FileErrorKind::exists);
    if (options.publish_by_link) return publish_by_link(target, folder, parent, bytes, options);
    return create_new_direct(target, parent, [bytes](const ChunkWriter& write) { write(bytes); }, options);
}

void flush_folder_quietly(const fs::path& folder) {
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failures are ignored because the file already has its name by the time this is called, and
    // an error now could not undo that.
    if (dir.get() >= 0) (void)::fsync(dir.get());
}

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void Fd::close_checked() {
    // Ownership is given up before the close, so the destructor cannot close the same number again
    // if this throws. EINTR is accepted because Linux has released the descriptor by then, and a
    // second close could hit one opened by another thread.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fail(FileErrorKind::io);
}

// ---- Exclusive lock file ---------------------------------------------------

LockFile LockFile::acquire(const fs::path& path, const LockOptions& options) {
    // There is no O_EXCL, since an existing lock file is the normal case and contenders must open
    // the same one. O_NONBLOCK keeps the open from hanging on a FIFO.
    Fd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     static_cast<mode_t>(options.mode)));
    if (fd.get() < 0) {
        // Each fail call leaves the function, so the cases do not run into one another; ENOENT and
        // ENOTDIR share one on purpose.
        switch (errno) {
            case ELOOP: fail(FileErrorKind::link);
            case EISDIR: fail(FileErrorKind::not_regular);
            case ENOENT:
            case ENOTDIR: fail(FileErrorKind::not_found);
            default: fail(FileErrorKind::io);
        }
    }
    struct stat st = fstat_or_fail(fd.get());
    if (!S_ISREG(st.st_mode)) fail(FileErrorKind::not_regular);
    struct stat named {};
    if (!lstat_present(path, named) || !identity_of(named).same_file(identity_of(st))) {
        fail(FileErrorKind::changed);
    }
    if (options.single_link && st.st_nlink != 1) fail(FileErrorKind::multiple_links);
    if (options.max_size && static_cast<std::uint64_t>(st.st_size) > *options.max_size) {
        fail(FileErrorKind::too_large);
    }

    // Polled rather than blocking, so the wait has a bound.
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    // The pause doubles from 0.5 ms through 1, 2, 4, 8 and 16 ms and then stays at 20 ms, so a
    // short wait ends quickly and a long one costs little.
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) break;
        if (errno != EWOULDBLOCK) fail(FileErrorKind::io);
        const auto now = std::chrono::steady_clock::now();
        // The deadline is tested after a failed try, so even a wait of zero makes one attempt. The
        // sleep below is cut to the time left and followed by a last try.
        if (now >= deadline) fail(FileErrorKind::locked);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    // The holder may have removed the file between our open and our lock (a
    // deleted account's marker): a lock on a name that is gone keeps nobody
    // away, so the path must still name the file we locked.
    if (!lstat_present(path, named) || !identity_of(named).same_file(identity_of(st))) {
        fail(FileErrorKind::changed);
    }

    // Only the holder fills the file, so two starters never race on byte 0.
    if (options.fill_if_empty && fstat_or_fail(fd.get()).st_size == 0) {
        ssize_t n;
        do {
            n = ::pwrite(fd.get(), "", 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n != 1) fail(FileErrorKind::io);
        fsync_or_fail(fd.get());
    }
    // The descriptor moves into the LockFile without being closed, because closing it would drop
    // the lock.
    return LockFile(fd.release());
}

// The source is left with -1, for which release does nothing, so one lock is never released twice.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // The lock held so far is let go before the other is taken over; otherwise its descriptor
        // would leak and the lock would stay held.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    (void)::close(fd_);
    fd_ = -1;
}

// ---- Folders -----------------------------------------------------------------

ComponentWalk walk_components(const fs::path& anchor, const fs::path& below, WalkFinal final) {
    // An absolute path joined to the anchor would replace it, so only a relative one is accepted.
    // Together with the refusal of "..", this keeps the walk at or below the anchor.
    if (below.is_absolute() || below.has_root_path()) fail(FileErrorKind::invalid_path);
    std::vector<fs::path> parts;
    for (const fs::path& component : below) {
        if (component.empty() || component == ".") continue;
        if (component == "..") fail(FileErrorKind::invalid_path);
        parts.push_back(component);
    }

    ComponentWalk walk;
    walk.at = anchor;
    // The loop runs once more than there are parts because round 0 examines the anchor itself. For
    // the anchor "/" and "a/b" it looks at "/", "/a" and "/a/b", so examined ends at 3.
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        if (i > 0) walk.at /= parts[i - 1];
        ++walk.examined;
        walk.entry = examine_entry(walk.at);
        const bool last = i == parts.size();
        if (!walk.entry) {
            // The walk stops at the first component that does not fit, and walk.at names it, so a
            // caller can tell where the path broke off.
            walk.stop = WalkStop::missing;
            return walk;
        }
        const EntryType type = walk.entry->type;
        // A link is refused at any level, the anchor and the last component included, whatever
        // kind of entry the caller wants at the end.
        if (type == EntryType::link) {
            walk.stop = WalkStop::link;
            return walk;
        }
        // Every component before the last has to be a directory; only the last is judged by what
        // the caller asked for. If no parts remain, the anchor is the last.
        if (!last || final == WalkFinal::directory) {
            if (type != EntryType::directory) {
                walk.stop = WalkStop::not_directory;
                return walk;
            }
        } else if (final == WalkFinal::regular && type != EntryType::regular) {
            walk.stop = WalkStop::not_regular;
            return walk;
        }
    }
    return walk;
}

std::optional<FileIdentity> check_direct_directory(const fs::path& path, bool required) {
    if (!path.is_absolute() || has_dotdot(path)) fail(FileErrorKind::invalid_path);

    const ComponentWalk walk = walk_components(path.root_path(), path.relative_path(), WalkFinal::directory);
    switch (walk.stop) {
        case WalkStop::none: break;
        case WalkStop::missing:
            // Absence is an error only when the folder is required; a link or another kind of
            // entry in the way throws in both cases.
            if (required) fail(FileErrorKind::not_found);
            return std::nullopt;
        case WalkStop::link: fail(FileErrorKind::link);
        case WalkStop::not_directory:
        case WalkStop::not_regular: fail(FileErrorKind::not_directory);
    }
    // The walk got past its last component, so the entry is set and describes the folder itself.
    const FileIdentity own = walk.entry->identity;

    // Resolved with links followed, it must still be the same directory.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        // The walk has just found the folder, so these errors mean it vanished since then, and it
        // is treated like one that was missing from the start.
        if (errno == ENOENT || errno == ENOTDIR) {
            if (required) fail(FileErrorKind::not_found);
            return std::nullopt;
        }
        fail(FileErrorKind::io);
    }
    struct stat target {};
    if (::lstat(resolved.get(), &target) != 0) fail(FileErrorKind::io);
    // The walk and realpath look the path up separately. If a component was swapped for a link
    // between them, they end at different directories, which the identities show.
    if (!S_ISDIR(target.st_mode) || !identity_of(target).same_file(own)) fail(FileErrorKind::link);
    return own;
}

void make_directories(const fs::path& path, unsigned mode) {
    if (path.empty()) fail(FileErrorKind::invalid_path);
    fs::path walked;
    for (const fs::path& component : path) {
        // The path grows by one component each round: "a/b" makes "a" and then "a/b". Components
        // skipped below are still added, so that the later ones resolve from the right place.
        walked /= component;
        if (component.empty() || component == "." || component == ".." || walked == path.root_path()) {
            continue;
        }
        // EEXIST accepts whatever holds the name. A file in the middle of the path shows itself in
        // the next round as ENOTDIR, and one at the end is caught by the check after the loop.
        if (::mkdir(walked.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            fail(errno == ENOTDIR ? FileErrorKind::not_directory : FileErrorKind::io);
        }
    }
    struct stat st {};
    if (!lstat_present(path, st)) fail(FileErrorKind::not_found);
    if (S_ISLNK(st.st_mode)) fail(FileErrorKind::link);
    if (!S_ISDIR(st.st_mode)) fail(FileErrorKind::not_directory);
}

std::optional<fs::path> resolved_path(const fs::path& given) {
    fs::path path = given;
    const std::string text = given.string();
    // Only the caller's own home is expanded. Text such as "~name/x" does not match and is treated
    // as an ordinary relative path.
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return std::nullopt;
        // For "~/notes" the text after the first two characters is appended to the home folder.
        // "~" and "~/" have nothing after them and give the home folder itself.
        path = fs::path(home) / (text.size() > 2 ? text.substr(2) : std::string());
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // weakly_canonical resolves links in the part of the path that exists and only tidies the
    // rest, so a path to something not yet created still has a result.
    if (!ec) absolute = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return absolute;
}

// ---- Keeping a file aside ---------------------------------------------------

namespace {

// Kept numbers stay short, so a planted name cannot push them out of range.
constexpr std::uint64_t MAX_SET_ASIDE_NUMBER = 999'999'999;

// n of "<name><suffix><n>" (decimal digits, no leading zero); none otherwise.
std::optional<std::uint64_t> kept_number(std::string_view entry, std::string_view stem) {
    // With the stem "a.log.kept", the entry "a.log.kept12" gives 12, while "a.log.kept012" and
    // "a.log.kept12x" give nothing. An entry equal to the stem is refused here, so digits is never
    // empty when its first character is read.
    if (entry.size() <= stem.size() || entry.substr(0, stem.size()) != stem) return std::nullopt;
    const std::string_view digits = entry.substr(stem.size());
    // Nine digits reach at most 999999999, the highest number set_aside hands out, and cannot
    // overflow the sum below.
    if (digits.size() > 9 || digits.front() == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

bool write_protected_attribute(const fs::path& path) noexcept {
    // Opening for reading is allowed on such a file; the flags are its own.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // False covers both a file without the attributes and one that could not be asked, so only
    // true is a definite answer.
    if (fd < 0) return false;
    struct stat st {};
    int flags = 0;
    const bool told = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    // Either flag is enough: an immutable file cannot be renamed or replaced, and neither can an
    // append-only one, although it can still grow.
    return told && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

std::optional<fs::path> set_aside(const fs::path& path, const SetAsideOptions& options) {
    const std::string name = path.filename().string();
    // A keep of 0 would leave no room for the copy about to be made, and an empty suffix would
    // give names that are just the original with a number attached.
    if (name.empty() || name == "." || name == ".." || options.suffix.empty() || options.keep == 0) {
        fail(FileErrorKind::invalid_path);
    }
    const fs::path folder_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The listing, the removals and the rename all work relative to this descriptor, so they stay
    // in one folder even if its path is renamed or replaced meanwhile.
    Fd folder(open_retry(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(FileErrorKind::io, true);
    }
    struct stat entry {};
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(FileErrorKind::io);
    }
    // A link is accepted because the rename moves the link itself and does not touch what it
    // points to.
    if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) fail(FileErrorKind::not_regular);
    if (entry.st_uid != ::geteuid()) fail(FileErrorKind::not_private);

    // The kept names in the folder: the user's own files and links number
    // the next copy and count against the bound; the others (planted by
    // anyone, at any number) are only passed over.
    const std::string stem = name + options.suffix;
    std::uint64_t highest = 0;
    std::set<std::uint64_t> taken;
    std::map<std::uint64_t, std::string> own;
    {
        // closedir also closes the descriptor it reads from, so the listing gets a duplicate and
        // the folder stays open for the calls below.
        const int listed = ::dup(folder.get());
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            // A failed fdopendir has not taken the descriptor over, so it is closed here.
            if (listed >= 0) ::close(listed);
            fail(FileErrorKind::io, true);
        }
        while (const dirent* item = ::readdir(listing)) {
            const std::optional<std::uint64_t> n = kept_number(item->d_name, stem);
            if (!n) continue;
            // Recorded before the owner is known, because a name held by someone else is just as
            // unavailable for the new copy.
            taken.insert(*n);
            struct stat kept {};
            if (::fstatat(folder.get(), item->d_name, &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                kept.st_uid == ::geteuid() && (S_ISREG(kept.st_mode) || S_ISLNK(kept.st_mode))) {
                own.emplace(*n, item->d_name);
                highest = std::max(highest, *n);
            }
        }
        ::closedir(listing);
    }
    // Room is made before the rename, so the new copy is within the bound. With keep 3 and own
    // copies 1, 2 and 3, number 1 goes and the new one becomes 4, since highest was taken before
    // the removal. The map is sorted, so its first entry is the oldest.
    while (own.size() >= options.keep) {
        if (!options.drop_oldest) fail(FileErrorKind::exists);
        const auto oldest = own.begin();
        if (::unlinkat(folder.get(), oldest->second.c_str(), 0) != 0 && errno != ENOENT) fail(FileErrorKind::io);
        own.erase(oldest);
    }
    // A name taken meanwhile (another process keeping a copy) moves this one
    // a number on; a rename never replaces a name.
    std::uint64_t n = highest + 1;
    // With own copies 1 and 2 and a foreign 3, n starts at 3 and the inner loop moves it to 4. If
    // 4 has appeared since the listing, the rename fails with EEXIST and the next try uses 5.
    for (int tries = 0; tries < 16; ++tries, ++n) {
        while (taken.contains(n)) ++n;
        if (n > MAX_SET_ASIDE_NUMBER) fail(FileErrorKind::exhausted);
        const std::string kept = stem + std::to_string(n);
        if (::renameat2(folder.get(), name.c_str(), folder.get(), kept.c_str(), RENAME_NOREPLACE) == 0) {
            (void)::fsync(folder.get());
            // The result is built on the parent path as the caller gave it, so a bare file name
            // gives back a bare name without "./".
            return path.parent_path() / kept;
        }
        // The file itself is gone, moved or deleted by someone else since it was examined, so
        // there is nothing left to keep.
        if (errno == ENOENT) return std::nullopt;
        if (errno != EEXIST) fail(FileErrorKind::io);
    }
    // Reached when sixteen tries in a row each found their name newly taken; the original still
    // has its own name.
    fail(FileErrorKind::exists);
}

}  // namespace brackmoor::files
