// The launcher's one HTTP client (libcurl): never a proxy from any source,
// never a redirect followed, http and https only, certificate and host-name
// checks always on, bodies bounded. Every outgoing request of the launcher
// goes through it, so a credential only ever reaches the origin it was
// validated for.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    std::optional<std::string> body{};
};

struct HttpClientOptions {
    // Bounds connecting; and, when set, the whole exchange.
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::chrono::milliseconds> total_timeout = std::chrono::milliseconds{10'000};
    // The most body bytes kept; one more fails the exchange.
    std::size_t max_body_bytes = 1 << 20;
    // When set, an exchange that receives nothing for this long fails as a
    // timeout (a bound on each read rather than on the whole exchange;
    // libcurl counts it in whole seconds, rounded up).
    std::optional<std::chrono::milliseconds> stall_timeout{};
    // When set, the receive buffer size, so streamed chunks are at most this
    // large (libcurl takes 1,024 to 524,288 bytes).
    std::optional<std::size_t> receive_buffer_bytes{};
    // Test seams: a CA file trusted in place of the system store, and
    // CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port") so a
    // test server answers for a production host name. Certificate and host
    // checks stay on.
    std::optional<std::filesystem::path> ca_file{};
    std::vector<std::string> connect_to{};
    // When set, a stop request cuts the exchange within about a second; it
    // fails as a timeout.
    std::stop_token stop{};
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers{};     // the final answer's header fields, in order, repeated names kept
    std::string body{};
    std::string effective_url{};

    // Every value of a field (ASCII case-blind name), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

class HttpTransportError : public std::runtime_error {
public:
    enum class Kind {
        invalid_request,  // a URL or method the client does not send
        connect,          // name resolution or connection failed
        timeout,
        tls,              // certificate or handshake refused
        protocol,         // malformed or cut-short answer
        body_too_large,
    };
    HttpTransportError(Kind kind, const char* sentence, bool status_received = false)
        : std::runtime_error(sentence), kind_(kind), status_received_(status_received) {}
    Kind kind() const noexcept { return kind_; }
    // True when the failure came after the answer's status line (a body cut
    // short, say), so the server was reached and answered.
    bool status_received() const noexcept { return status_received_; }

private:
    Kind kind_;
    bool status_received_;
};

// Sends one request and returns the answer whatever its status (a 3xx is
// returned as it came, never followed). Throws HttpTransportError. Safe to
// call from several threads at once.
HttpResponse http_exchange(const HttpRequest& request, const HttpClientOptions& options);

// As http_exchange, but the body is handed to `on_chunk` as it arrives
// instead of being kept; `on_head` sees status and headers before the first
// chunk and may throw to stop the exchange (the exception propagates), as may
// `on_chunk`. max_body_bytes still bounds the total.
HttpResponse http_stream(const HttpRequest& request, const HttpClientOptions& options,
                         const std::function<void(const HttpResponse& head)>& on_head,
                         const std::function<void(std::string_view chunk)>& on_chunk);

}  // namespace brackmoor::platform
