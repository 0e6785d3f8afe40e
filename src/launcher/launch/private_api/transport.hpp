// The one transport of every private-API request: the launcher's HTTP client
// with no proxy, no redirect and certificate checks on. A status outside
// 2xx (every 3xx included) is an error carrying the status and headers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"

namespace brackmoor::launcher {

struct PrivateRequest {
    std::string method = "GET";
    std::string url{};
    platform::HttpHeaders headers{};
    std::optional<std::string> body{};
    // The most body bytes the caller will look at; reading stops there.
    std::size_t read_limit = (1u << 20) + 1;
    // When set, an answer outside 2xx comes back as a response (status,
    // headers and at most read_limit bytes of its body) instead of
    // PrivateHttpError, for callers that read an error's body.
    bool error_status_as_response = false;
    // When set, a stop request cuts the request (PrivateRequestCutError).
    std::stop_token stop{};
};

struct PrivateResponse {
    int status = 0;
    platform::HttpHeaders headers{};
    // At most the request's read_limit bytes of the body.
    std::string body{};

    // Every value of a field (ASCII case-blind name), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// The most bytes of a 503's body kept for its cause; a longer body is not kept.
inline constexpr std::size_t MAX_PRIVATE_UNAVAILABLE_BODY_BYTES = 1024;

// An answer whose status is outside 2xx. A 503 keeps its whole body when
// it is at most MAX_PRIVATE_UNAVAILABLE_BODY_BYTES (and the request's read
// limit) and arrived whole; every other answer's body is empty.
class PrivateHttpError : public std::runtime_error {
public:
    PrivateHttpError(int status, platform::HttpHeaders headers, std::string body = {});
    int status() const noexcept { return status_; }
    const platform::HttpHeaders& headers() const noexcept { return headers_; }
    const std::string& body() const noexcept { return body_; }
    std::vector<std::string> header_values(std::string_view name) const;

private:
    int status_;
    platform::HttpHeaders headers_;
    std::string body_;
};

// Connection, TLS, name resolution or time-out failure.
class PrivateConnectionError : public std::runtime_error {
public:
    PrivateConnectionError() : std::runtime_error("private server connection failed") {}
};

// The request's stop was asked for (its owner is closing) and cut it short.
// A connection failure to callers that do not tell it apart.
class PrivateRequestCutError : public PrivateConnectionError {};

// The status line arrived but the rest of the answer was malformed or cut
// short (a body shorter than its Content-Length).
class PrivateFramingError : public std::runtime_error {
public:
    PrivateFramingError() : std::runtime_error("private server answer is malformed") {}
};

// Sends one request; `timeout_seconds` bounds connecting and the whole
// exchange. Throws the errors above (a request the client cannot send is
// platform::HttpTransportError of kind invalid_request). Thread-safe.
PrivateResponse open_private_request(const PrivateRequest& request, double timeout_seconds);

// The HTTP client's test seams: a CA file trusted in place of the system
// store and CONNECT_TO entries, so a TLS test server answers for a real host
// name. The launcher has them only in a test-hook build, from its test hooks
// (read_launcher_test_hooks).
struct PrivateTransportSeams {
    std::optional<std::filesystem::path> ca_file{};
    std::vector<std::string> connect_to{};
};
PrivateResponse open_private_request(const PrivateRequest& request, double timeout_seconds,
                                     const PrivateTransportSeams& seams);

// The seams of every request sent without its own (none until set). A
// program's entry sets them once, before its first request.
void set_process_transport_seams(PrivateTransportSeams seams);

using PrivateOpener = std::function<PrivateResponse(const PrivateRequest& request, double timeout_seconds)>;

// open_private_request as an opener, with the given seams (none: the
// launcher's own transport).
PrivateOpener private_opener(PrivateTransportSeams seams = {});

}  // namespace brackmoor::launcher
