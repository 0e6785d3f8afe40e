// A small blocking HTTP/1.1 client over a plain socket, strict about what it
// reads, so the tests see a listener's bytes as they are.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::testing {

struct WireResponse {
    int status = 0;
    std::string head;  // status line and header lines, up to and including the blank line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return {};
    }
    bool has_header(std::string_view name) const {
        for (const auto& header : headers) {
            if (header.first == name) return true;
        }
        return false;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& header : headers) out.push_back(header.first);
        return out;
    }
};

// The server closed the connection in the middle of an answer.
struct CutAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WireConnection {
public:
    // Connects to 127.0.0.1:port; returns an unconnected object when refused.
    // A source address (another of 127.0.0.0/8) makes the connection come
    // from a different client. An IPv6 source (one the network routes to
    // this host, bound even where no interface holds it) connects to [::1].
    explicit WireConnection(std::uint16_t port, const char* source = nullptr) {
        const bool v6 = source != nullptr && std::string_view(source).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // A safety net against a hung test, not a timed expectation.
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (v6) {
            ::setsockopt(fd_, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, source, &local.sin6_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind to the source address failed");
            }
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            connect_to(reinterpret_cast<sockaddr*>(&address), sizeof address);
            return;
        }
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind to the source address failed");
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect_to(reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~WireConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    WireConnection(const WireConnection&) = delete;
    WireConnection& operator=(const WireConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The socket, for a test that polls many connections or sends without blocking.
    int fd() const { return fd_; }

    // False when the peer has gone away.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer; nothing when the server closed before its first byte.
    // Throws CutAnswer when it closed part-way through.
    std::optional<WireResponse> read_response(bool head_request = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                if (buffer_.empty()) return std::nullopt;
                throw CutAnswer("connection closed inside an answer head");
            }
        }
        WireResponse response;
        response.head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        std::string_view head = response.head;
        std::size_t line_end = head.find("\r\n");
        std::string_view status_line = head.substr(0, line_end);
        if (status_line.substr(0, 9) != "HTTP/1.1 " || status_line.size() < 12) {
            throw std::runtime_error("bad status line");
        }
        response.status = std::stoi(std::string(status_line.substr(9, 3)));
        head.remove_prefix(line_end + 2);
        std::optional<std::size_t> length;
        while (head.size() > 2) {
            line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            std::size_t colon = line.find(": ");
            if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
            if (response.headers.back().first == "Content-Length") {
                length = std::stoul(response.headers.back().second);
            }
            head.remove_prefix(line_end + 2);
        }
        std::size_t want = head_request ? 0 : length.value_or(0);
        while (buffer_.size() < want) {
            if (!fill()) throw CutAnswer("connection closed inside an answer body");
        }
        response.body = buffer_.substr(0, want);
        buffer_.erase(0, want);
        return response;
    }

    // True when the server closes the connection with nothing more to say.
    bool closed_by_peer() { return buffer_.empty() && !fill() && buffer_.empty(); }

    // Whether the server reset the connection instead of closing it (a read
    // above then ended as at a close).
    bool was_reset() const { return reset_; }

    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    // Drops the connection with a reset instead of an orderly close.
    void reset() {
        if (fd_ < 0) return;
        linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

private:
    void connect_to(const sockaddr* address, socklen_t size) {
        if (::connect(fd_, address, size) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool fill() {
        char chunk[16384];
        while (true) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ECONNRESET) reset_ = true;
            if (n == 0 || errno == ECONNRESET) return false;
            throw std::runtime_error("receive failed or timed out");
        }
    }

    int fd_ = -1;
    std::string buffer_;
    bool reset_ = false;
};

// One request on a new connection that the server closes after its answer.
// Throws when the connection is refused, when no answer comes, or when
// anything follows the answer.
inline WireResponse one_shot_exchange(std::uint16_t port, std::string_view request, bool head_request = false) {
    WireConnection connection(port);
    if (!connection.connected()) throw std::runtime_error("connection refused");
    connection.send(request);  // a server may answer before reading all of it
    std::optional<WireResponse> response = connection.read_response(head_request);
    if (!response) throw std::runtime_error("connection closed without an answer");
    if (!connection.closed_by_peer()) throw std::runtime_error("bytes after the answer");
    return std::move(*response);
}

}  // namespace brackmoor::testing
