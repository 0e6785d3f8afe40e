// The service's HTTP/1.1 listener: reads requests, hands each one to the
// request handler with its trusted transport context, and writes the answer
// exactly as the handler returned it (adding only Content-Length when the
// handler gave none). The handler sees the header lines only; the trailer
// fields of a chunked body are dropped.
//
// Answers of its own, in the service's JSON error envelope: 400
// "invalid_request" for a malformed request, ambiguous framing (a
// Transfer-Encoding other than "chunked" alone on HTTP/1.1, or one beside a
// Content-Length; differing Content-Length values), no Host or two on
// HTTP/1.1, or an allowlisted proxy's request without one usable forwarding
// header (413 and 431 with the same code for a body or header block over its
// bound), closing the connection after a framing fault; 503
// "service_unavailable" past its client's share of the connections (or at
// the connection limit when no connection doing nothing can give way), when
// the request's body does not fit its client's share of the process-wide
// budget (or the budget, when not enough slower bodies can give way), or
// to a request given way to a newcomer while it stalled; 500
// "internal_error" when the handler throws or returns an answer that cannot
// be written faithfully (a status outside 200..599, a header that would split
// the answer, framing that disagrees with the body). Empty lines before a
// request line are ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/app/response.hpp"
#include "server/app/transport.hpp"

namespace brackmoor::server {

using RequestHandler = std::function<Response(std::string_view method, std::string_view host,
                                              std::string_view target, const HeaderList& headers,
                                              std::string_view body, const RequestTransportContext& transport)>;

// The header through which the gameplay relay names the host that the game
// addressed. Only honoured on requests that come through a trusted proxy.
inline constexpr std::string_view ORIGINAL_HOST_HEADER = "X-Brackmoor-Original-Host";

struct HttpdOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port, see Httpd::port()
    // Event loops, one thread each; a request's handler runs on the thread
    // that read it. 0: one per core, at least 2.
    unsigned io_threads = 0;
    // Spare threads lent to a loop whose threads are all held up in slow
    // handlers for more than a few milliseconds, so that its other
    // connections keep being served. 0: four per core, at least 8.
    unsigned handler_threads = 0;
    std::size_t max_header_bytes = 16 * 1024;
    // The largest request body the service's routes take: the 6 MiB trophy
    // photograph with room to spare, so each route answers its own limit
    // (the heartbeat's 1 MiB, the private account API's 64 KiB) itself.
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    // Request body bytes held at once by all connections together, counted
    // as they arrive; a request that does not fit is answered 503
    // "service_unavailable". One client may hold a sixteenth of it, or one
    // body of max_body_bytes when that is more (an IPv6 client: its /64 one
    // such share, its /48 four). An eighth of it is kept for bodies of at
    // most small_body_bytes. When it is full, the slowest unfinished bodies
    // (fewest bytes a second; at a tie the oldest), whoever holds them,
    // give way when that makes room for the newcomer's bytes: each is
    // answered 503 "service_unavailable" and its connection closed.
    // Otherwise the newcomer's body is refused and nothing gives way.
    std::size_t max_body_bytes_in_flight = 256 * 1024 * 1024;
    // The largest body that may use the budget's kept eighth: the
    // heartbeat's and the private account API's, set by the composition.
    std::size_t small_body_bytes = 1024 * 1024;
    // Connections admitted at once. One client (its address; an IPv6 /64,
    // and its /48 four times as many; an allowlisted proxy excepted) may
    // hold a sixteenth of them, or 16 when that is more (all of them when
    // fewer); its next ones are answered 503 "service_unavailable", and
    // those beyond twice its share are closed unanswered. Refused
    // connections whose answer is still going out are not counted here but
    // in a pool of their own (a quarter of this, at least two shares). At
    // the bound, a newcomer is admitted in place of a connection that is
    // doing nothing, of the client holding the most such: one whose answer
    // is out and that only waits to close, or one quiet for
    // give_way_after. An idle kept-alive connection with no byte of a next
    // request is closed, its write side first, and a request already on its
    // way is drained, never reset; a header begun or a body stalled that long is
    // answered 503 "service_unavailable"; an answer stalled that long on
    // its client is cut. One that does something meanwhile finishes its
    // request, answered with "Connection: close". A connection handling a
    // request or busy within give_way_after never gives way.
    std::size_t max_connections = 1024;
    // How long a connection does nothing before it may give way to a
    // newcomer at the bound: no request begun, or a header begun that long
    // ago, or fewer than 512 body bytes in or answer bytes out.
    std::chrono::milliseconds give_way_after{3'000};
    // Each time-out is positive and at most a week.
    // From accept, or from the first byte of a later request, to the end of its header block.
    std::chrono::milliseconds header_timeout{10'000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60'000};
    // Reading one body and writing one answer, each.
    std::chrono::milliseconds transfer_timeout{60'000};
    // When set, requests from its allowlisted peers take their client from the forwarding header.
    std::optional<TrustedProxyAddressResolver> trusted_proxy;
};

// Listener failures; fixed sentences without addresses.
class HttpdError : public std::runtime_error {
public:
    explicit HttpdError(const char* reason) : std::runtime_error(reason) {}
};

class Httpd {
public:
    Httpd(HttpdOptions options, RequestHandler handler);
    Httpd(const Httpd&) = delete;
    Httpd& operator=(const Httpd&) = delete;
    ~Httpd();

    // Binds and listens, then serves on its own threads. Throws HttpdError.
    void start();
    // The bound port, once started.
    std::uint16_t port() const;
    // Stops accepting and joins every thread once each connection has
    // closed. A request read whole (header and body) has been taken: its
    // handler runs and its answer goes out, the connection's last, for as
    // long as its client keeps reading it (512 bytes within give_way_after,
    // within the transfer time-out); the connection closes once the client
    // has it. A request pipelined behind it is not taken. Every other
    // connection closes at once: idle ones, and those whose header or body
    // is still on its way, however slowly; such a request is never handed
    // to the handler. Safe to call more than once.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The most sockets the listener holds open at once for the options:
// max_connections, the refusals whose answer is still going out, and the
// connections that gave way but have not closed yet.
std::size_t most_open_connections(const HttpdOptions& options);

// Blocks until SIGINT or SIGTERM, then stops the server gracefully. Block
// both signals before start() so that one arriving early waits for this call.
void run_until_signal(Httpd& server);

}  // namespace brackmoor::server
