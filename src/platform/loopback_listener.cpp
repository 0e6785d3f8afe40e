#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brackmoor::platform {

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

// Marking the object empty makes a second call, the destructor's included, do nothing; the old
// number could by then belong to another open file.
void OwnedSocket::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<ListenerIdentity> loopback_listener_identity(int fd, std::uint16_t expected_port) noexcept {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_INET) {
        return std::nullopt;
    }
    // getsockopt writes the result's size back into len, so it is set again before each query.
    len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM) {
        return std::nullopt;
    }
    len = sizeof value;
    // SO_ACCEPTCONN reads 1 after listen(), so a socket that is merely bound is refused here.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value != 1) {
        return std::nullopt;
    }
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || alen != sizeof addr ||
        addr.sin_family != AF_INET || ntohl(addr.sin_addr.s_addr) != INADDR_LOOPBACK) {
        return std::nullopt;
    }
    const std::uint16_t port = ntohs(addr.sin_port);
    if (port == 0 || (expected_port != 0 && port != expected_port)) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return std::nullopt;
    }
    return ListenerIdentity{port, st.st_ino};
}

namespace {

// Gives an empty socket when creating or binding fails, so callers test valid() alone. Callers
// check the port's range first, since the cast below would turn 65536 into 0, which asks the
// kernel to choose a port.
OwnedSocket bound_loopback_socket(int port) {
    OwnedSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        return s;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        s.close();
    }
    return s;
}

}  // namespace

LoopbackListener LoopbackListener::reserve(std::string_view host, int port) {
    if (host != "127.0.0.1" || port < 0 || port > 65535) {
        throw LoopbackListenerError("exclusive listener sharing is unavailable",
                                    LoopbackListenerFailure::sharing_unavailable);
    }
    OwnedSocket s = bound_loopback_socket(port);
    // A port already in use has failed in bind by now and is reported as identity_invalid.
    if (!s.valid() || ::listen(s.get(), SOMAXCONN) != 0) {
        throw LoopbackListenerError("exclusive listener identity is invalid",
                                    LoopbackListenerFailure::identity_invalid);
    }
    // For port 0 the expected port is 0 too, so whichever port the kernel chose is accepted and
    // read back from the socket.
    const auto identity = loopback_listener_identity(s.get(), static_cast<std::uint16_t>(port));
    if (!identity) {
        throw LoopbackListenerError("exclusive listener identity is invalid",
                                    LoopbackListenerFailure::identity_invalid);
    }
    return LoopbackListener(std::move(s), *identity);
}

bool loopback_port_available(std::string_view host, int port) noexcept {
    if (host != "127.0.0.1" || port < 1 || port > 65535) {
        return false;
    }
    // Binding without listening is enough to test the port. The answer holds for that moment only:
    // another process may take the port before a later reserve().
    return bound_loopback_socket(port).valid();
}

std::pair<OwnedSocket, OwnedSocket> unix_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw LoopbackListenerError("private child channel is unavailable", LoopbackListenerFailure::channel);
    }
    return {OwnedSocket(fds[0]), OwnedSocket(fds[1])};
}

bool send_with_descriptor(int socket, std::string_view bytes, int descriptor) noexcept {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (descriptor >= 0) {
        msg.msg_control = control;
        // The length has to be set before CMSG_FIRSTHDR, which gives null when the control buffer
        // is too short for a header.
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: 20 against 24 bytes for
        // one int on 64-bit Linux.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

ReceivedChannel receive_with_descriptor(int socket, std::size_t max_bytes) {
    ReceivedChannel out;
    char buffer[4096];
    for (;;) {
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (msg.msg_flags & MSG_CTRUNC) != 0) {
            throw LoopbackListenerError("private child channel is invalid", LoopbackListenerFailure::channel);
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // The payload length gives the number of descriptors: on 64-bit Linux a cmsg_len of 24
            // less a 16-byte header is 8 bytes, so two.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // The limit of one covers the whole stream, so a second descriptor fails whether
                // it comes in the same message or a later one.
                if (out.descriptor.valid()) {
                    ::close(fd);
                    throw LoopbackListenerError("private child channel is invalid", LoopbackListenerFailure::channel);
                }
                out.descriptor = OwnedSocket(fd);
            }
        }
        if (n == 0) {
            return out;
        }
        out.bytes.append(buffer, static_cast<std::size_t>(n));
        // Tested after appending: with max_bytes 10, ten bytes pass and the eleventh fails.
        if (out.bytes.size() > max_bytes) {
            throw LoopbackListenerError("private child channel is invalid", LoopbackListenerFailure::channel);
        }
    }
}

}  // namespace brackmoor::platform
