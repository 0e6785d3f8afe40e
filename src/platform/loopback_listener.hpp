// The exclusive IPv4 loopback listener the launcher reserves for a
// render-gate child, and the descriptor hand-over over a Unix stream socket.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace brackmoor::platform {

// What a listener or channel operation met, as callers tell it apart.
enum class LoopbackListenerFailure {
    sharing_unavailable,  // a host or port no exclusive listener is made for
    identity_invalid,     // the bound socket is not what was asked for
    channel,              // the private child channel failed
};

class LoopbackListenerError : public std::runtime_error {
public:
    LoopbackListenerError(const char* sentence, LoopbackListenerFailure kind)
        : std::runtime_error(sentence), kind_(kind) {}
    LoopbackListenerFailure kind() const noexcept { return kind_; }

private:
    LoopbackListenerFailure kind_;
};

// An owned descriptor, closed once.
class OwnedSocket {
public:
    OwnedSocket() noexcept = default;
    explicit OwnedSocket(int fd) noexcept : fd_(fd) {}
    OwnedSocket(OwnedSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedSocket& operator=(OwnedSocket&& o) noexcept;
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { close(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void close() noexcept;

private:
    int fd_ = -1;
};

// The identity a listener must have: IPv4 stream, listening, bound to
// 127.0.0.1 with a port from 1 to 65535 (and equal to `expected_port` when
// non-zero). Gives the bound port and the socket's inode, or nothing.
struct ListenerIdentity {
    std::uint16_t port = 0;
    ino_t inode = 0;
};
std::optional<ListenerIdentity> loopback_listener_identity(int fd, std::uint16_t expected_port = 0) noexcept;

// Binds and listens on 127.0.0.1:`port` (0: an ephemeral port) without
// address reuse, so no other socket can share the address while it is held.
// Throws LoopbackListenerError("exclusive listener sharing is unavailable")
// for another host, or ("exclusive listener identity is invalid") when the
// bound socket is not what was asked for.
class LoopbackListener {
public:
    static LoopbackListener reserve(std::string_view host, int port);

    int fd() const noexcept { return socket_.get(); }
    std::uint16_t port() const noexcept { return identity_.port; }
    ino_t inode() const noexcept { return identity_.inode; }
    bool closed() const noexcept { return !socket_.valid(); }
    void close() noexcept { socket_.close(); }

private:
    LoopbackListener(OwnedSocket socket, ListenerIdentity identity) noexcept
        : socket_(std::move(socket)), identity_(identity) {}
    OwnedSocket socket_;
    ListenerIdentity identity_;
};

// True only for "127.0.0.1" and a port from 1 to 65535 that a probe socket
// can bind right now; the probe is closed at once.
bool loopback_port_available(std::string_view host, int port) noexcept;

// A connected pair of Unix stream sockets, close-on-exec.
std::pair<OwnedSocket, OwnedSocket> unix_socket_pair();

// Sends `bytes` in one sendmsg, carrying `descriptor` (when >= 0) as
// SCM_RIGHTS. False when not every byte went out.
bool send_with_descriptor(int socket, std::string_view bytes, int descriptor) noexcept;

// Reads until end of input or `max_bytes` + 1 bytes, collecting at most one
// passed descriptor (more, or a cut-off control message, fails). Throws
// LoopbackListenerError("private child channel is invalid").
struct ReceivedChannel {
    std::string bytes;
    OwnedSocket descriptor;
};
ReceivedChannel receive_with_descriptor(int socket, std::size_t max_bytes);

}  // namespace brackmoor::platform
