// File helpers shared by every store: the guarded bounded read, the durable
// atomic replace, the create-new write, the exclusive lock file and the
// direct-directory check. None of them knows a caller's sentence: each
// failure is a FileError whose kind (and whether it concerns the folder)
// lets the caller raise its own fixed message.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace brackmoor::files {

enum class FileErrorKind {
    not_found,       // nothing at the path, or a folder on the way is missing
    link,            // a symbolic link where a real entry is required
    not_regular,     // the entry exists but is not a regular file
    not_directory,   // a folder on the path is not a directory (or resolves elsewhere)
    multiple_links,  // a regular file with more than one hard link where one is required
    too_large,       // more bytes than the bound allows
    changed,         // the entry's identity differs between two looks
    exists,          // a create-new destination is already there
    locked,          // the lock is held through another open file
    invalid_path,    // not absolute, a ".." component, or no file name
    io,              // any other operating-system failure
    not_private,     // permission, set-id and sticky bits other than 0400, 0440, 0600 or 0640
    exhausted,       // no name of the form is left for a new entry
};

class FileError : public std::runtime_error {
public:
    // `about_folder` is true when the failure concerns the folder that holds
    // the target (create-new re-checks its parent) rather than the target.
    explicit FileError(FileErrorKind kind, bool about_folder = false);
    FileErrorKind kind() const noexcept { return kind_; }
    bool about_folder() const noexcept { return about_folder_; }

private:
    FileErrorKind kind_;
    bool about_folder_;
};

// FileError of kind io: an operating-system failure, marked as the project's
// input/output failure. Every FileError of kind io is thrown as this type.
class FileIoError final : public FileError, public IoError {
public:
    explicit FileIoError(bool about_folder = false) : FileError(FileErrorKind::io, about_folder) {}
};

// Throws the FileError of the kind (FileIoError for kind io).
[[noreturn]] void throw_file_error(FileErrorKind kind, bool about_folder = false);

// What makes two looks at a file "the same file, unchanged". The change
// time catches a rewrite that kept the size and put the modification time
// back; the mode catches a type or permission change.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // st_mode: type and permission bits
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    // Same device and inode (size and time may differ).
    bool same_file(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of a status taken by stat, lstat or fstat.
FileIdentity identity_of(const struct ::stat& st) noexcept;

// Flushes a folder's entries to disk, best effort: some file systems refuse
// fsync on a folder, and the change it follows has already happened.
void flush_folder_quietly(const std::filesystem::path& folder);

// An owned file descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;
    // close(2) can report a deferred write failure; callers that wrote use
    // this (FileError(io)).
    void close_checked();

private:
    int fd_;
};

enum class EntryType { regular, directory, link, other };

struct EntryInfo {
    EntryType type = EntryType::other;
    std::uint64_t links = 0;
    FileIdentity identity{};
};

// The path's own entry, never following a link; nothing when absent.
// Any other failure is FileError(io).
std::optional<EntryInfo> examine_entry(const std::filesystem::path& path);

// ---- Guarded bounded read --------------------------------------------------

enum class Oversize {
    refuse,     // a file above the bound is too_large
    keep_head,  // read the first max_bytes bytes, report truncated
    keep_tail,  // read the last max_bytes bytes, report truncated
};

struct ReadOptions {
    std::size_t max_bytes = 0;   // the bound; required
    bool single_link = false;    // refuse a file with more than one hard link
    Oversize oversize = Oversize::refuse;
    // Owner-private secrets: the permission, set-id and sticky bits must be
    // exactly 0400, 0440, 0600 or 0640, at the first look and at the end.
    bool private_mode = false;
    // Secrets of this process's user: owned by the effective user, with no
    // group or other permission bit, at the first look and at the end
    // (`not_private` otherwise).
    bool owner_only = false;
    // Called once the file is open and its identity has been compared with
    // the path's, before any byte is read; it may throw to stop the read.
    std::function<void()> before_read{};
};

struct ReadResult {
    std::string bytes{};
    FileIdentity identity{};  // of the file as read (its whole size)
    bool truncated = false;  // only with keep_head / keep_tail
};

// Reads one regular file without following a final link. The entry is
// examined, opened, read (at most max_bytes + 1 bytes whatever its size
// said) and examined again through the descriptor and the path; any
// difference in device, inode, size or modification time, or a byte count
// other than the size, is `changed`.
ReadResult read_guarded(const std::filesystem::path& path, const ReadOptions& options);
// The same, but nothing when the path names nothing at the first look.
std::optional<ReadResult> read_guarded_if_present(const std::filesystem::path& path,
                                                  const ReadOptions& options);

// A secret file of the effective user (owner_only, one link, at most
// max_bytes): the bytes, or FileError (not_private for a foreign owner or a
// group or other permission bit).
std::string read_owner_secret(const std::filesystem::path& path, std::size_t max_bytes);

// ---- Chunked guarded read ---------------------------------------------------

struct ChunkedReadOptions {
    std::size_t chunk_bytes = 1'048'576;  // bytes asked for by each read
    // The bound: a file larger than this at the first look is too_large, and
    // one that yields more than this while being read has grown: `changed`.
    // At most max_bytes + 1 bytes are ever read.
    std::uint64_t max_bytes = UINT64_MAX;
    // Called with the open file's identity before any byte is read (it has
    // already been compared with the path's); it may throw to stop the read.
    std::function<void(const FileIdentity&)> before_read{};
    // Called after each chunk has been given to the callback, with the bytes
    // read so far; it may throw (its exception passes through).
    std::function<void(std::uint64_t)> after_chunk{};
};

// read_guarded for files too large to hold: the same checks (no final link,
// a regular file whose identity is unchanged across the read through the
// descriptor and the path, a byte count equal to its size), but the bytes
// go to `on_chunk` a chunk at a time and are never kept. Gives the identity
// of the file as read. A caller that counts the bytes in `on_chunk` knows
// how far a failed read got.
FileIdentity read_guarded_chunks(const std::filesystem::path& path, const ChunkedReadOptions& options,
                                 const std::function<void(std::string_view)>& on_chunk);

// ---- Durable atomic replace ------------------------------------------------

struct ReplaceOptions {
    unsigned mode = 0600;         // permissions of the new file, set exactly
    bool flush_folder = true;     // fsync the folder after the rename
    // Temporary name: prefix + 16 random lower-case hex digits + suffix, in
    // the target's folder. An empty prefix means "." + target file name + ".".
    std::string temp_prefix{};
    std::string temp_suffix = ".tmp";
    // Instead of the random name: this exact name in the target's folder, for
    // a caller that holds a lock making it the name's only writer. A file a
    // writer left there when it died is removed first, so no listing of the
    // folder is ever needed to clean up after it.
    std::string temp_name{};
    // Called after the new bytes are on disk and just before the rename; it
    // may throw (its exception passes through after the temporary is removed).
    std::function<void()> before_rename{};
};

// Writes the bytes to a new temporary file in the same folder (created
// exclusively), fsyncs it, renames it over the target and fsyncs the folder
// (failures of that last flush are ignored, as some file systems refuse it).
// A target that is a link or not a regular file is refused; the folder must
// exist. On any failure the temporary file is removed and the target is left
// as it was.
void replace_durably(const std::filesystem::path& target, std::string_view bytes,
                     const ReplaceOptions& options = {});
// The same for bytes held in consecutive pieces, written with gather writes.
void replace_durably(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                     const ReplaceOptions& options = {});

// The temporary file of replace_durably_streamed, taking the new bytes in
// order. Disk writing of what it holds starts as it fills.
class ReplaceStream {
public:
    void write(std::span<const std::string_view> pieces);
    std::uint64_t written() const noexcept { return written_; }

private:
    friend void replace_durably_streamed(const std::filesystem::path&, const std::function<void(ReplaceStream&)>&,
                                         const ReplaceOptions&);
    explicit ReplaceStream(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // what disk writing has been started for
};
// replace_durably with the bytes handed over by fill() as it makes them, so
// that they go out while the rest is still being made. What fill() throws
// passes through after the temporary is removed.
void replace_durably_streamed(const std::filesystem::path& target, const std::function<void(ReplaceStream&)>& fill,
                              const ReplaceOptions& options = {});

// ---- Create-new write --------------------------------------------------------

struct CreateOptions {
    unsigned mode = 0600;
    bool flush_folder = true;
    // First-writer-wins publication: the bytes go to a temporary file beside
    // the target (temp_prefix + 16 random lower-case hex digits + temp_suffix),
    // are fsynced, and the target is then made a hard link to it (link(2)
    // never replaces a name), so the target is never visible before its bytes
    // are on disk. The temporary name is always removed.
    bool publish_by_link = false;
    std::string temp_prefix = ".tmp-";
    std::string temp_suffix = ".part";
};

// Writes a new file that must not exist yet (O_EXCL, no final link followed)
// in a direct folder (check_direct_directory). Right after opening and again
// after writing and fsync, the open file must be a regular file with one link,
// still named by the path, and the folder the same directory as at the start;
// else `changed` (about_folder when the folder moved or failed its check).
// On failure, the file this call created is removed if the path still names
// it; an existing file is never replaced (`exists`). Gives the file's identity.
//
// With publish_by_link the same holds, except that the file is written under
// its temporary name first; `exists` then means that another writer published
// the target first (its file is left untouched).
FileIdentity create_new(const std::filesystem::path& target, std::string_view bytes,
                        const CreateOptions& options = {});

// The streamed form of create_new (publish_by_link is not taken): `produce`
// is called once with a writer and hands it the bytes in pieces; whatever it
// throws passes through after the new file is removed. The same checks run
// before writing and after the fsync, the size then being the bytes written.
using ChunkWriter = std::function<void(std::string_view chunk)>;
FileIdentity create_new_streamed(const std::filesystem::path& target,
                                 const std::function<void(const ChunkWriter& write)>& produce,
                                 const CreateOptions& options = {});

// ---- Keeping a file aside ---------------------------------------------------

struct SetAsideOptions {
    // The kept name: the entry's own name, this suffix and a number n.
    std::string suffix{};
    // At most this many of the effective user's kept copies (of this name
    // and suffix) stand in the folder at once, the new one included.
    std::size_t keep = 5;
    // At the bound: the oldest kept copy (the lowest n) goes to make room;
    // otherwise nothing moves and FileError(exists) is raised.
    bool drop_oldest = true;
};

// Moves the entry at the path (a regular file, or a link itself: what a
// link names is never touched) to "<name><suffix><n>" in the same folder,
// n the first free number above the user's own kept copies (a name of the
// form that is not one of them is passed over, never counted), and never
// over an existing name. Only the effective user's own entry moves, and
// only the user's own regular files and links are ever dropped as old
// copies. Nothing when the path names nothing; FileError `not_regular` for
// a folder or another kind of entry, `not_private` for another user's
// entry, `exists` at the bound (see drop_oldest), `exhausted` when no number
// is left above the user's copies, `io` for any other failure.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, const SetAsideOptions& options);

// Whether the regular file at the path (never through a link) carries an
// attribute that refuses every write whatever its permissions (immutable
// or append-only; on Windows, the read-only attribute). False when it
// cannot be told.
bool write_protected_attribute(const std::filesystem::path& path) noexcept;

// ---- Exclusive lock file ---------------------------------------------------

struct LockOptions {
    unsigned mode = 0600;                   // permissions when created
    bool fill_if_empty = false;             // write one NUL byte so byte 0 exists
    bool single_link = false;               // refuse a file with another hard link
    std::optional<std::uint64_t> max_size{};  // refuse a larger file (too_large)
    // How long to wait for a lock held elsewhere before FileError(locked);
    // zero does not wait.
    std::chrono::milliseconds wait{0};
};

// An exclusive flock on a file, held while the object lives (taken without
// blocking, or retried until LockOptions::wait has passed).
// flock belongs to the open file, so closing another descriptor of the same
// file elsewhere in the process never drops it, and a second open in this
// process is refused like another process would be.
class LockFile {
public:
    // Opens (creating if missing, never following a link) and locks the file.
    // Held elsewhere: FileError(locked).
    static LockFile acquire(const std::filesystem::path& path, const LockOptions& options = {});

    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    bool held() const noexcept { return fd_ >= 0; }
    // Unlocks and closes; safe to call repeatedly.
    void release() noexcept;

private:
    explicit LockFile(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// ---- Component walk ------------------------------------------------------------

// What the last component of a walk must be.
enum class WalkFinal { directory, regular, any };

enum class WalkStop {
    none,           // every component was there and of the wanted type
    missing,        // a component is absent (or a folder on the way vanished)
    link,           // a component is a symbolic link
    not_directory,  // a component that must be a directory is something else
    not_regular,    // the last component must be a regular file and is not
};

struct ComponentWalk {
    WalkStop stop = WalkStop::none;
    // Components examined, the one the walk stopped at included; the anchor
    // counts as the first.
    std::size_t examined = 0;
    // The component the walk stopped at, or the last one.
    std::filesystem::path at{};
    // That component's own entry; nothing when it is missing.
    std::optional<EntryInfo> entry{};
    bool complete() const noexcept { return stop == WalkStop::none; }
};

// Examines `anchor` and then each component of the relative path `below`
// one at a time, each by its own entry without following it: every
// component but the last must be a directory, the last one as `final` asks
// (the anchor is the last when `below` is empty). Empty and "." components
// drop out; a ".." or an absolute `below` is FileError(invalid_path), any
// failure other than absence FileError(io).
ComponentWalk walk_components(const std::filesystem::path& anchor, const std::filesystem::path& below,
                              WalkFinal final);

// ---- Folders -----------------------------------------------------------------

// Checks that an absolute path without ".." names a directory reached through
// no symbolic link: every component from the root down is a real directory,
// and resolving the path with links followed gives that same directory.
// Gives its identity. A missing component is not_found when `required`, else
// nothing; bad paths (invalid_path) and links (link, not_directory) throw
// either way.
std::optional<FileIdentity> check_direct_directory(const std::filesystem::path& path,
                                                   bool required = true);

// Creates the missing folders of the path, each with `mode` (less the
// umask); folders on the way may be links, but the path itself must then be
// a real directory.
void make_directories(const std::filesystem::path& path, unsigned mode = 0700);

// The absolute, normalised form of a configured path, a leading "~" taken
// as the home folder; none when it cannot be resolved.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& given);

}  // namespace brackmoor::files
