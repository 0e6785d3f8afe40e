/*
 * Implements one-use named events twice behind one interface: over a FIFO in the runtime folder,
 * and over an in-process table. With the FIFO, creating makes the entry and opens its read end and
 * then its write end; a signaller finds the same path from the name and writes a byte, which ends
 * the wait. In the table, signalling sets a flag and wakes the waiters, all under one mutex. In
 * both, closing the event releases its name, and the destructor closes too.
 */
#include "platform/named_event.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "platform/session_objects.hpp"

namespace brackmoor::platform {

namespace {

const char* failure_text(NamedEventFailure failure) {
    return failure == NamedEventFailure::exists ? "named event already exists" : "named event is unavailable";
}

// Creator and signaller both build the path here, so equal names meet at the same FIFO. A name
// that session_object_stem rejects is turned into NamedEventError, the error type callers of this
// interface expect.
std::filesystem::path event_path(const std::filesystem::path& dir, std::string_view name) {
    try {
        return dir / (session_object_stem(name) + ".event");
    } catch (const SessionObjectError&) {
        throw NamedEventError(NamedEventFailure::unavailable);
    }
}

// Owns both descriptors and the FIFO's directory entry. A read_fd_ of -1 means closed, and both
// descriptors are reset together.
class FifoNamedEvent final : public NamedEvent {
public:
    FifoNamedEvent(std::string name, std::filesystem::path path, int read_fd, int write_fd, struct ::stat made)
        : name_(std::move(name)), path_(std::move(path)), read_fd_(read_fd), write_fd_(write_fd), made_(made) {}
    ~FifoNamedEvent() override { close(); }

    const std::string& name() const noexcept override { return name_; }

    bool wait(std::chrono::milliseconds timeout) override {
        if (read_fd_ < 0) throw NamedEventError(NamedEventFailure::unavailable);
        // The deadline is fixed once, so interrupted polls and repeated rounds do not lengthen the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            char byte = 0;
            // Reading comes before the clock is looked at, so a signal sent earlier is found even
            // with a timeout of zero. The read removes the byte, so one byte answers one wait.
            const ssize_t n = ::read(read_fd_, &byte, 1);
            if (n == 1) return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw NamedEventError(NamedEventFailure::unavailable);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so with less than one left the wait ends
            // instead of spinning on polls of zero.
            if (left.count() <= 0) return false;
            pollfd p{read_fd_, POLLIN, 0};
            // poll takes an int, so a long wait is cut into pieces of at most 1 << 30
            // milliseconds, about twelve days; the loop then goes on with what is left.
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
            if (rc < 0 && errno != EINTR) throw NamedEventError(NamedEventFailure::unavailable);
        }
    }

    void close() noexcept override {
        if (read_fd_ < 0) return;
        // The name goes with the last handle, as it would for a kernel object;
        // only the FIFO this event made is removed.
        struct ::stat now {};
        // Compared while the descriptors are still open, because the inode number cannot be reused
        // for another file until they are closed. lstat looks at the entry itself, so a link put
        // in its place does not match.
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino) {
            (void)::unlink(path_.c_str());
        }
        ::close(write_fd_);
        ::close(read_fd_);
        read_fd_ = write_fd_ = -1;
    }

private:
    std::string name_;
    std::filesystem::path path_;
    int read_fd_;
    int write_fd_;
    // Device and inode taken from the open read end at creation; close() uses them to recognise
    // its own FIFO.
    struct ::stat made_;
};

}  // namespace

NamedEventError::NamedEventError(NamedEventFailure failure)
    : std::runtime_error(failure_text(failure)), failure_(failure) {}

FifoNamedEventApi::FifoNamedEventApi(std::filesystem::path runtime_directory) : dir_(std::move(runtime_directory)) {}

std::unique_ptr<NamedEvent> FifoNamedEventApi::create(std::string_view name) {
    const std::filesystem::path path = event_path(dir_, name);
    // mkfifo fails with EEXIST when anything has the name, even a dangling link, so of two
    // creators at most one succeeds.
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw NamedEventError(errno == EEXIST ? NamedEventFailure::exists : NamedEventFailure::unavailable);
    }
    // mkfifo applies the umask; the mode is set exactly, through the entry we made.
    const int read_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct ::stat made {};
    // The path is opened in a second step after mkfifo, so the open descriptor is checked to be a
    // FIFO before its mode is changed. The read end comes first: a non-blocking open for writing
    // fails while there is no reader.
    if (read_fd < 0 || ::fstat(read_fd, &made) != 0 || !S_ISFIFO(made.st_mode) || ::fchmod(read_fd, 0600) != 0) {
        if (read_fd >= 0) ::close(read_fd);
        (void)::unlink(path.c_str());
        throw NamedEventError(NamedEventFailure::unavailable);
    }
    // Holding a write end too: a signaller that closes never leaves the
    // read end at end-of-file, so a wait only ever ends on a byte.
    const int write_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct ::stat write_st {};
    // The write end was opened by name again; matching inode and device show that both ends belong
    // to the same FIFO.
    if (write_fd < 0 || ::fstat(write_fd, &write_st) != 0 || write_st.st_ino != made.st_ino ||
        write_st.st_dev != made.st_dev) {
        if (write_fd >= 0) ::close(write_fd);
        ::close(read_fd);
        (void)::unlink(path.c_str());
        throw NamedEventError(NamedEventFailure::unavailable);
    }
    return std::make_unique<FifoNamedEvent>(std::string(name), path, read_fd, write_fd, made);
}

void signal_fifo_named_event(const std::filesystem::path& runtime_directory, std::string_view name) {
    const std::filesystem::path path = event_path(runtime_directory, name);
    // Non-blocking: with no reader holding the event this fails (ENXIO)
    // instead of waiting for one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw NamedEventError(NamedEventFailure::unavailable);
    struct ::stat st {};
    // The value carries no meaning; wait() looks only at whether a byte arrived.
    const char byte = 1;
    ssize_t n = -1;
    // The byte goes only into a FIFO owned by the effective user, tested on the open descriptor so
    // that the file checked is the file written.
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) {
        do {
            n = ::write(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    // A full pipe already holds a signal.
    if (n != 1 && !(n < 0 && errno == EAGAIN)) throw NamedEventError(NamedEventFailure::unavailable);
}

// ---- In-process double ---------------------------------------------------------------

struct InProcessNamedEventApi::Table {
    // Guards both containers and each event's closed_ flag.
    std::mutex mutex;
    std::condition_variable changed;
    // Names taken by occupy(); they block create() but have no event, so signal() and open_names()
    // pass over them.
    std::set<std::string, std::less<>> occupied;
    std::map<std::string, bool, std::less<>> events;  // name -> signalled
};

namespace {

// Shares ownership of the table, so an event may outlive the API object that created it.
class InProcessNamedEvent final : public NamedEvent {
public:
    InProcessNamedEvent(std::shared_ptr<InProcessNamedEventApi::Table> table, std::string name)
        : table_(std::move(table)), name_(std::move(name)) {}
    ~InProcessNamedEvent() override { close(); }
    const std::string& name() const noexcept override { return name_; }
    bool wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(table_->mutex);
        if (closed_) throw NamedEventError(NamedEventFailure::unavailable);
        // The flag is tested before sleeping, so an earlier signal returns at once, and again
        // after each wake, since other events share the condition variable. It stays set, so later
        // waits also succeed.
        return table_->changed.wait_for(lock, timeout, [&] { return table_->events[name_]; });
    }
    void close() noexcept override {
        std::lock_guard lock(table_->mutex);
        // Once the name is released a new event may take it, and without this test a second close
        // would erase that event's entry.
        if (closed_) return;
        closed_ = true;
        table_->events.erase(name_);
    }

private:
    std::shared_ptr<InProcessNamedEventApi::Table> table_;
    std::string name_;
    bool closed_ = false;
};

}  // namespace

InProcessNamedEventApi::InProcessNamedEventApi() : table_(std::make_shared<Table>()) {}

std::unique_ptr<NamedEvent> InProcessNamedEventApi::create(std::string_view name) {
    std::lock_guard lock(table_->mutex);
    // Lookup and insertion happen under one lock, so two threads cannot both create the same name.
    if (table_->occupied.count(name) != 0 || table_->events.count(name) != 0) {
        throw NamedEventError(NamedEventFailure::exists);
    }
    table_->events.emplace(std::string(name), false);
    return std::make_unique<InProcessNamedEvent>(table_, std::string(name));
}

void InProcessNamedEventApi::occupy(std::string_view name) {
    std::lock_guard lock(table_->mutex);
    table_->occupied.emplace(name);
}

bool InProcessNamedEventApi::signal(std::string_view name) {
    std::lock_guard lock(table_->mutex);
    auto it = table_->events.find(name);
    if (it == table_->events.end()) return false;
    it->second = true;
    // Waiters for different names sleep on the same condition variable, so waking just one could
    // wake the wrong one.
    table_->changed.notify_all();
    return true;
}

std::set<std::string> InProcessNamedEventApi::open_names() const {
    std::lock_guard lock(table_->mutex);
    std::set<std::string> out;
    // A signalled event is still listed; its entry goes when it is closed.
    for (const auto& [name, signalled] : table_->events) out.insert(name);
    return out;
}

}  // namespace brackmoor::platform
