/*
 * Sends real requests with http_exchange to a small loopback server whose bytes are fixed in
 * advance, so malformed and cut answers can be produced exactly. Success is judged from the
 * response. Failures go through failure_kind, which turns the exception into its Kind, and the
 * server's connection count shows whether anything was contacted at all. Each RawServer serves one
 * client after another on its own thread until it is destroyed.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform = brackmoor::platform;
using Kind = platform::HttpTransportError::Kind;

namespace {

// Answers every connection on 127.0.0.1 with one fixed raw answer and counts
// the connections it saw.
class RawServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // origin. The socket already listens before the thread starts, so a client may connect as soon
    // as the constructor returns.
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        // The flag is set before the shutdown, which wakes the blocked accept with an error, so
        // serve returns and join can finish. Joining last keeps the members alive for as long as
        // the thread uses them.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    std::string last_request() const { return last_request_; }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            ++connections_;
            std::string request;
            char buffer[4096];
            // Reading stops at the blank line that ends the headers. A body may be only partly
            // read by then, so last_request is good for checks on the headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // Stored before the answer goes out, so it is already set when the client sees a
            // response.
            last_request_ = request;
            ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Drains what the client still sends until it closes. Closing a socket with unread
            // input can reset the connection and lose the answer on its way.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::string last_request_;
    std::thread thread_;
};

// The length is taken from the body, so these answers are consistent; tests that need a wrong
// length write the raw text themselves.
std::string answer_with_body(const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "Connection: close\r\n\r\n" + body;
}

Kind failure_kind(const platform::HttpRequest& request, const platform::HttpClientOptions& options) {
    try {
        platform::http_exchange(request, options);
    } catch (const platform::HttpTransportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no transport error";
    // The value is only a filler after the recorded failure, which keeps a caller that expects
    // protocol from passing.
    return Kind::protocol;
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
    // The redirect target starts first because its port is needed in the Location header of the
    // other server.
    RawServer second(answer_with_body("second"));
    RawServer first("HTTP/1.1 302 Found\r\nLocation: " + second.origin() +
                    "/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const auto response = platform::http_exchange({.url = first.origin() + "/start"}, {});
    EXPECT_EQ(response.status, 302);
    // Sent as "Location" and asked for as "location": header lookup ignores case.
    EXPECT_EQ(response.header_values("location").at(0), second.origin() + "/x");
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 0);
}

TEST(HttpClient, EnvironmentProxiesAreIgnored) {
    RawServer proxy(answer_with_body("proxy"));
    RawServer target(answer_with_body("direct"));
    const std::string proxy_url = proxy.origin();
    // Both spellings are set, and the no_proxy variables are removed, so that no exemption for the
    // loopback address could explain a direct connection.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, proxy_url.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const auto response = platform::http_exchange({.url = target.origin() + "/"}, {});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(response.body, "direct");
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(HttpClient, BodyBoundRepeatedHeadersAndCutAnswers) {
    RawServer exact(answer_with_body(std::string(64, 'x'), "Set-Cookie: a=1\r\nX-Two: b\r\nSet-Cookie: c=2\r\n"));
    // A body of exactly 64 bytes meets the limit and is accepted; the 65-byte one below is the
    // first size refused.
    const auto response = platform::http_exchange({.url = exact.origin() + "/"}, {.max_body_bytes = 64});
    EXPECT_EQ(response.body.size(), 64u);
    // Both values are kept in the order received, though another header stood between them.
    EXPECT_EQ(response.header_values("SET-COOKIE"), (std::vector<std::string>{"a=1", "c=2"}));

    RawServer one_past(answer_with_body(std::string(65, 'x')));
    EXPECT_EQ(failure_kind({.url = one_past.origin() + "/"}, {.max_body_bytes = 64}), Kind::body_too_large);

    // Announces 10 bytes, sends 5 and closes, so the short body must be an error and not a shorter
    // result.
    RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcde");
    EXPECT_EQ(failure_kind({.url = short_body.origin() + "/"}, {}), Kind::protocol);

    // No status line at all: the answer is malformed, the request was fine.
    for (const char* answer : {"garbage\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n"}) {
        RawServer not_http(answer);
        EXPECT_EQ(failure_kind({.url = not_http.origin() + "/"}, {}), Kind::protocol) << answer;
    }
}

TEST(HttpClient, RequestsThatCouldBeSmuggledAreRefusedBeforeSending) {
    RawServer server(answer_with_body("ok"));
    // The line break inside the value would otherwise put a second header, X-B, on the wire.
    EXPECT_EQ(failure_kind({.url = server.origin() + "/", .headers = {{"X-A", "1\r\nX-B: 2"}}}, {}),
              Kind::invalid_request);
    EXPECT_EQ(failure_kind({.method = "GET /x", .url = server.origin() + "/"}, {}), Kind::invalid_request);
    EXPECT_EQ(failure_kind({.url = "ftp://127.0.0.1/"}, {}), Kind::invalid_request);
    // The zero covers the refusals above: each was decided before a connection was opened.
    EXPECT_EQ(server.connections(), 0);

    const auto posted = platform::http_exchange(
        {.method = "POST", .url = server.origin() + "/p", .headers = {{"Content-Type", "application/json"}},
         .body = std::string("{\"a\":1}")},
        {});
    EXPECT_EQ(posted.status, 200);
    EXPECT_NE(server.last_request().find("POST /p HTTP/1.1\r\n"), std::string::npos);
    // The server sends its answer once the headers are in and never an interim one, so a request
    // that asked for one first would not fit this exchange.
    EXPECT_EQ(server.last_request().find("Expect:"), std::string::npos);
}

}  // namespace
