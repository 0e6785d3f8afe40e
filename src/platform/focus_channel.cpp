/*
 * Lets one process ask another, over an abstract Unix socket, to bring its window to the front.
 * The server runs a thread that waits on the listener and a wake pipe and answers one connection
 * at a time with a one-line reply. The client connects, checks who is listening, sends the request
 * line and waits for that reply. Each side checks the other's user id before it exchanges any
 * data, and timeouts keep a silent peer from blocking either of them for good.
 */
#include "platform/focus_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/process_info.hpp"

namespace brackmoor::platform {

FocusChannelError::FocusChannelError() : std::runtime_error("focus channel is unavailable") {}

namespace {

constexpr char REQUEST[] = "focus\n";
constexpr char FOUND[] = "1\n";
constexpr char NOT_FOUND[] = "0\n";

// The address of an abstract socket: a NUL, then the name, counted by the
// address length rather than ended by a NUL.
struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

AbstractAddress abstract_address(const std::string& name) {
    AbstractAddress a;
    a.addr.sun_family = AF_UNIX;
    // One byte of sun_path goes to the leading NUL, so with Linux's 108-byte array a name may have
    // up to 107 bytes. An empty name is refused because it would leave only that NUL.
    if (name.empty() || name.size() > sizeof(a.addr.sun_path) - 1 || name.find('\0') != std::string::npos) {
        throw FocusChannelError();
    }
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // Only the bytes in use are counted, since trailing zeros would become part of an abstract
    // name. A five-byte name gives 2 + 1 + 5 = 8.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

void set_timeouts(int fd, int seconds) {
    timeval tv {};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool send_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one short line; empty when the peer sent something else.
std::string read_line(int fd, std::size_t limit) {
    std::string line;
    char c;
    while (line.size() < limit) {
        // Reads byte by byte so that nothing beyond the newline is consumed. A timeout, a closed
        // peer or a line without a newline within the limit gives an empty string, which matches
        // no expected line.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        line.push_back(c);
        if (c == '\n') return line;
    }
    return {};
}

bool peer_credentials(int fd, ucred& cred) {
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
}

}  // namespace

FocusServer::FocusServer(std::string name, WindowHost& host, std::vector<std::string> titles)
    : host_(host), titles_(std::move(titles)) {
    const AbstractAddress address = abstract_address(name);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw FocusChannelError();
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
        throw FocusChannelError();
    }
    // Started last, because serve uses the listener and the wake pipe at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

FocusServer::~FocusServer() {
    thread_.request_stop();
    char b = 0;
    // The stop request alone cannot interrupt a poll that has no timeout; this byte makes the pipe
    // readable and wakes it. The descriptors are closed only after the join, while no thread can
    // still be using them.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FocusServer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is looked at before the listener, so shutdown wins over a connection that
        // is waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void FocusServer::answer(int connection) {
    // Any local process can reach an abstract socket: only the same user is
    // answered.
    ucred cred {};
    if (!peer_credentials(connection, cred) || cred.uid != ::geteuid()) return;
    set_timeouts(connection, 2);
    // sizeof counts the string's final NUL, so the limit is 7 for the 6 bytes of the request, just
    // enough room for the whole line.
    if (read_line(connection, sizeof(REQUEST)) != REQUEST) return;
    bool found = false;
    try {
        found = host_.bring_to_front(titles_);
    } catch (const std::exception&) {
        found = false;
    }
    send_all(connection, found ? FOUND : NOT_FOUND);
}

bool request_focus_once(const std::string& name, const std::filesystem::path& executable) noexcept {
    try {
        if (!executable.is_absolute()) return false;
        const AbstractAddress address = abstract_address(name);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        set_timeouts(fd, 2);
        bool result = false;
        ucred cred {};
        // The order matters: the listener must run as this user and its process must be running
        // the expected executable before the request is sent. Another program that holds the name
        // is sent nothing, and the result stays false.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0 && peer_credentials(fd, cred) &&
            cred.uid == ::geteuid() && process_image_is(cred.pid, executable) && send_all(fd, REQUEST)) {
            result = read_line(fd, sizeof(FOUND)) == FOUND;
        }
        ::close(fd);
        return result;
    } catch (...) {
        return false;
    }
}

}  // namespace brackmoor::platform
