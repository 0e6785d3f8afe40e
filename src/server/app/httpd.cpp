#include "server/app/httpd.hpp"

#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <spdlog/spdlog.h>

#include "server/app/app.hpp"
#include "server/app/httpd_shares.hpp"
#include "server/log/compat_logger.hpp"

namespace brackmoor::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
// What a client may still send after an error answer before the connection
// is closed; closing with unread input would reset the answer away.
constexpr std::size_t DRAIN_LIMIT = 256 * 1024;
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};
// Unread input a connection may hold beyond its header bound. Body bytes
// pass straight through; only a chunk line or a trailer block waits here
// whole, and one longer than this is refused instead of growing without end.
constexpr std::size_t LINE_SLACK = 64 * 1024;
constexpr std::chrono::milliseconds MAX_TIMEOUT = std::chrono::hours(24 * 7);
// A body or an answer that moves fewer bytes than this within
// give_way_after is doing nothing: a trickle keeps no connection.
constexpr std::size_t PROGRESS_BYTES = 512;

// Bounded warnings: a small fixed budget per reason, never a request value.
enum class Warning : std::size_t { handler_failed, invalid_response, accept_failed, thread_failed, count };
constexpr int WARNING_BUDGET = 8;
std::array<std::atomic<int>, static_cast<std::size_t>(Warning::count)> warning_counts{};

void warn(Warning reason, const char* sentence) noexcept {
    try {
        int seen = warning_counts[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
        if (seen > WARNING_BUDGET) return;
        auto logger = compat_logger();
        if (!logger) return;
        if (seen < WARNING_BUDGET) {
            logger->warn("{}", sentence);
        } else {
            logger->warn("further listener warnings of this kind are suppressed");
        }
    } catch (...) {
        // Logging never takes the listener down.
    }
}

using beast::iequals;  // ASCII case only, as header names and tokens compare

// Whether a comma-separated header value lists the given token.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool is_field_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

// The answer's head as it goes on the wire, or nothing when the handler's
// answer cannot be written faithfully (bad status, a header that would
// split the answer, framing that disagrees with the body).
struct WireHead {
    std::string text;
    bool close = false;  // the handler asked to close the connection
};

std::optional<WireHead> serialize_head(const Response& answer) {
    const int status = answer.status;
    if (status < 200 || status > 599) return std::nullopt;
    const bool bodiless = status == 204 || status == 304;
    if (bodiless && !answer.body.empty()) return std::nullopt;

    WireHead head;
    std::string_view reason;
    if (http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
        reason = http::obsolete_reason(static_cast<http::status>(status));
    }
    head.text.reserve(64 + answer.headers.size() * 48);
    head.text.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
        if (!is_http_token(name) || !is_field_value(value)) return std::nullopt;
        if (iequals(name, "Transfer-Encoding")) return std::nullopt;
        if (iequals(name, "Content-Length")) {
            if (has_length || status == 204) return std::nullopt;
            has_length = true;
            if (status != 304) {
                std::size_t length = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
                if (ec != std::errc{} || end != value.data() + value.size() || length != answer.body.size()) {
                    return std::nullopt;
                }
            }
        }
        if (iequals(name, "Connection") && has_token(value, "close")) head.close = true;
        head.text.append(name).append(": ").append(value).append("\r\n");
    }
    if (!has_length && !bodiless) {
        head.text.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n");
    }
    head.text.append("\r\n");
    return head;
}

// Blocks the stop signals in the calling thread while it lives, so that the
// listener's threads, which inherit the mask, never take them.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
};

// One client's share of the body budget: a sixteenth, and never less than
// one body of the largest size (or the whole budget when that is smaller),
// so a lone client can always send what the routes take.
constexpr std::size_t CLIENT_SHARE_DIVISOR = 16;
std::size_t client_body_share(const HttpdOptions& options) {
    return std::max(options.max_body_bytes_in_flight / CLIENT_SHARE_DIVISOR,
                    std::min(options.max_body_bytes_in_flight, options.max_body_bytes));
}

// The body budget's parts: an eighth kept for small bodies; bytes of bodies
// that gave way, until their connections have closed, a quarter more (at
// least one body of the largest size, so one can always give way).
constexpr std::size_t BODY_RESERVE_DIVISOR = 8;
constexpr std::size_t BODY_RELEASING_DIVISOR = 4;
detail::BodyBudget::Limits body_limits(const HttpdOptions& options) {
    const std::size_t total = options.max_body_bytes_in_flight;
    return {total, total / BODY_RESERVE_DIVISOR, options.small_body_bytes, client_body_share(options),
            std::max(total / BODY_RELEASING_DIVISOR, std::min(total, options.max_body_bytes))};
}

// One client's share of the connections: a sixteenth, and never less than
// 16 (or all of them when fewer), enough for a player's launcher, game and
// browser on one machine. Refused connections whose answer is still going
// out have a pool of their own, a quarter of the bound (at least two
// shares, so one client's refusals never fill it); connections that gave
// way to a newcomer are closed at once, a sixteenth of the bound at a time
// (at least 16).
constexpr std::size_t CLIENT_CONNECTION_FLOOR = 16;
constexpr std::size_t REFUSAL_DIVISOR = 4;
std::size_t client_connection_share(const HttpdOptions& options) {
    return std::max(options.max_connections / CLIENT_SHARE_DIVISOR,
                    std::min(options.max_connections, CLIENT_CONNECTION_FLOOR));
}
detail::ConnectionTable::Limits connection_limits(const HttpdOptions& options) {
    const std::size_t share = client_connection_share(options);
    return {options.max_connections, share, std::max(options.max_connections / REFUSAL_DIVISOR, 2 * share),
            std::max(options.max_connections / CLIENT_SHARE_DIVISOR, CLIENT_CONNECTION_FLOOR),
            options.give_way_after};
}


// The peer's canonical address, zone left out; none when the socket has no
// peer any more.
std::optional<std::string> peer_address(const tcp::socket& socket) {
    beast::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    net::ip::address address = remote.address();
    if (address.is_v6()) {
        net::ip::address_v6 v6 = address.to_v6();
        v6.scope_id(0);  // zones are not part of a transport identity
        address = v6;
    }
    try {
        return canonical_ip(address.to_string());
    } catch (const RequestTransportError&) {
        return std::nullopt;
    }
}

// The request's framing per RFC 9112: a Transfer-Encoding must be exactly
// "chunked" on HTTP/1.1 and never comes with a Content-Length (sections
// 6.1 and 6.3); an HTTP/1.1 request names exactly one Host (section 3.2).
// Anything else is ambiguous between two readers of the same bytes.
bool framing_is_unambiguous(const HeaderList& headers, int version) {
    int hosts = 0;
    int lengths = 0;
    int encodings = 0;
    std::vector<std::string_view> codings;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Host")) {
            ++hosts;
        } else if (iequals(name, "Content-Length")) {
            ++lengths;
        } else if (iequals(name, "Transfer-Encoding")) {
            ++encodings;
            std::string_view rest = value;
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                std::string_view item = rest.substr(0, comma);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
                if (!item.empty()) codings.push_back(item);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
    if (encodings == 0) return true;
    return version >= 11 && lengths == 0 && codings.size() == 1 && iequals(codings.front(), "chunked");
}

// Keeps every header line as it arrived: the field container of the
// library groups repeated names, which would reorder them.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader(detail::BodyBudget& budget, std::size_t max_body_bytes)
        : budget_(budget), max_body_bytes_(max_body_bytes) {}
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    http::verb verb = http::verb::unknown;
    std::string method;
    std::string target;
    int version = 11;
    HeaderList headers;
    std::string body;
    bool over_budget = false;  // the body did not fit the process-wide budget or its client's share
    bool gave_way = false;     // the body gave way to another client's: its connection closes
    std::function<void(std::size_t)> progress;  // called with each part of the body as it arrives

    // Starts counting the body for the client of `groups`, before any of it
    // has arrived; `close` ends the connection should it have to give way.
    void charge_to(std::vector<std::string> groups, detail::CloseConnection close) {
        const boost::optional<std::uint64_t> length = content_length();
        budget_.start(charge_, std::move(groups),
                      length ? std::optional<std::size_t>(static_cast<std::size_t>(*length)) : std::nullopt,
                      std::move(close));
    }
    // Whether a body of the declared length would fit now; takes nothing.
    bool declared_length_fits(std::size_t length) const { return budget_.fits(charge_, length); }

private:
    detail::BodyBudget& budget_;
    const std::size_t max_body_bytes_;
    // Counts arrived body bytes against the budget until this reader goes.
    detail::BodyBudget::Charge charge_;
    std::optional<std::size_t> declared_;
    bool header_complete_ = false;

    bool reserve(std::size_t bytes) {
        switch (budget_.take(charge_, bytes)) {
            case detail::BodyBudget::Take::taken:
                return true;
            case detail::BodyBudget::Take::refused:
                over_budget = true;
                return false;
            case detail::BodyBudget::Take::evicted:
                gave_way = true;
                return false;
        }
        return false;
    }
    std::size_t take_body(beast::string_view data, beast::error_code& ec) {
        if (!reserve(data.size())) {
            ec = http::error::body_limit;
            return 0;
        }
        // One allocation for the whole body, never grown: growing would copy
        // what arrived and leave spare capacity the budget does not see.
        // Pages of a large allocation cost memory only once bytes land in
        // them, so the budget's count of arrived bytes is what it holds.
        if (body.empty()) body.reserve(declared_ ? *declared_ : max_body_bytes_);
        body.append(data.data(), data.size());
        if (progress && !data.empty()) progress(data.size());
        return data.size();
    }

    void on_request_impl(http::verb m, beast::string_view method_text, beast::string_view target_text, int v,
                         beast::error_code&) override {
        verb = m;
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
        version = v;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        // Fields after the header are chunked trailers: dropped, never merged
        // into the header lines that framing and the proxy checks have seen.
        if (header_complete_) return;
        headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code& ec) override {
        header_complete_ = true;
        if (!framing_is_unambiguous(headers, version)) ec = http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        // Within the body bound, checked by the parser before this.
        if (length) declared_ = static_cast<std::size_t>(*length);
    }
    std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override { return take_body(data, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
        return take_body(data, ec);
    }
    void on_finish_impl(beast::error_code& ec) override {
        if (budget_.finish(charge_)) return;
        gave_way = true;
        ec = http::error::body_limit;
    }
};

const std::string* find_header(const HeaderList& headers, std::string_view name, int& count) {
    const std::string* found = nullptr;
    count = 0;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            ++count;
            found = &v;
        }
    }
    return found;
}

// The authority of an absolute-form target ("scheme://authority/path"),
// left unset for every other form. False for one that names no host or
// carries user information (RFC 9110 sections 4.2.1 and 4.2.4).
bool absolute_form_authority(std::string_view target, std::optional<std::string_view>& authority) {
    const std::size_t marker = target.find("://");
    if (marker == std::string_view::npos || marker == 0) return true;
    const std::string_view scheme = target.substr(0, marker);
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme.front())) return true;
    for (char c : scheme) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return true;
    }
    std::string_view rest = target.substr(marker + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return false;
    // The host before any port: "http://:80/" names none either.
    const std::string_view host =
        rest.front() == '[' ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
    if (host.empty() || host == "[]") return false;
    authority = rest;
    return true;
}

class Session;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds STALL_THRESHOLD{2};
constexpr std::chrono::milliseconds MONITOR_PERIOD{1};
constexpr std::chrono::milliseconds IDLE_MONITOR_PERIOD{10};  // while no handler runs: fewer wake-ups

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }
constexpr std::int64_t STALL_TICKS = std::chrono::duration_cast<Clock::duration>(STALL_THRESHOLD).count();

// What one listener thread is doing: the loop it runs, and since when it
// has been inside a request handler (0: not in one).
struct RunnerSlot {
    std::atomic<net::io_context*> context{nullptr};
    std::atomic<std::int64_t> busy_since{0};
};
thread_local RunnerSlot* current_slot = nullptr;

// Marks the calling thread as inside a handler while it lives.
class BusyMark {
public:
    BusyMark() : slot_(current_slot) {
        if (slot_) slot_->busy_since.store(now_ticks(), std::memory_order_relaxed);
    }
    ~BusyMark() {
        if (slot_) slot_->busy_since.store(0, std::memory_order_relaxed);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    RunnerSlot* slot_;
};

}  // namespace

struct Httpd::Impl {
    Impl(HttpdOptions opts, RequestHandler h)
        : options(std::move(opts)),
          handler(std::move(h)),
          body_budget(body_limits(options)),
          connection_table(connection_limits(options)) {}

    HttpdOptions options;
    RequestHandler handler;
    detail::BodyBudget body_budget;
    detail::ConnectionTable connection_table;

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> io_threads;

    // Handlers run on the thread that read the request: no hand-over between
    // threads on the common path. When every thread of one event loop has
    // been inside a handler for longer than STALL_THRESHOLD, the monitor
    // lends that loop a spare thread, so a slow call (an fsync, a password
    // hash) holds up the loop's other connections for a few milliseconds at
    // most. handler_threads is the number of spares.
    std::vector<std::unique_ptr<RunnerSlot>> slots;  // one per I/O thread, then one per spare
    std::vector<std::thread> spare_threads;
    std::thread monitor_thread;
    std::mutex rescue_mutex;
    std::condition_variable rescue_ready;    // spares wait here for a loop to help
    std::condition_variable monitor_wakeup;  // ends the monitor's sleep at stop
    std::vector<net::io_context*> rescue_queue;
    bool spares_exit = false;
    bool monitor_exit = false;


    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> accept_retry;
    std::size_t next_context = 0;  // touched only on the acceptor's thread
    std::uint16_t bound_port = 0;

    std::atomic<bool> stopping{false};

    std::mutex sessions_mutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

    std::mutex lifecycle_mutex;
    bool started = false;
    bool stopped = false;

    void accept();
    bool all_stuck(const net::io_context* context, const RunnerSlot* except, std::int64_t now) const;
    void monitor();
    void spare(RunnerSlot& slot);
    void forget(Session* session) {
        std::lock_guard lock(sessions_mutex);
        sessions.erase(session);
    }
};

namespace {

// A connection's request reads. Once the connection has decided to cut
// them, every read ends at its next completion, even one already queued
// with bytes in it, and none starts again: the composed reads of a header
// or body go through here, so a cut is never lost inside one of them.
// Once the listener stops, no read starts again either, but one already
// queued keeps the bytes it read: what the connection took in before the
// stop is parsed, and a request it completes is served.
class RequestStream {
public:
    using executor_type = tcp::socket::executor_type;

    RequestStream(tcp::socket& socket, const bool& cut, const bool& stopped)
        : socket_(socket), cut_(cut), stopped_(stopped) {}
    executor_type get_executor() { return socket_.get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                auto executor = net::get_associated_executor(handler, socket_.get_executor());
                if (cut_ || stopped_) {
                    net::post(executor, [handler = std::move(handler)]() mutable {
                        std::move(handler)(beast::error_code(net::error::operation_aborted), std::size_t{0});
                    });
                    return;
                }
                socket_.async_read_some(
                    into, net::bind_executor(executor, [&cut = cut_, handler = std::move(handler)](
                                                           beast::error_code ec, std::size_t n) mutable {
                        if (cut && !ec) ec = net::error::operation_aborted;
                        std::move(handler)(ec, n);
                    }));
            },
            token, buffers);
    }

private:
    tcp::socket& socket_;
    const bool& cut_;
    const bool& stopped_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Httpd::Impl& server, tcp::socket socket, std::string peer)
        : server_(server),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          reads_(socket_, cut_, stopped_),
          buffer_(std::min<std::size_t>(server.options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()) +
                  LINE_SLACK),
          peer_(std::move(peer)) {}
    ~Session() { server_.forget(this); }

    const std::string& peer() const { return peer_; }
    // This connection's place among the connections.
    detail::ConnectionTable::Place& place() { return place_; }
    // Asks this connection to give way to a newcomer, from any thread: on
    // its own strand, if it is still open.
    detail::GiveWay giver() {
        return [weak = weak_from_this(), executor = socket_.get_executor()](std::uint64_t activity) {
            net::post(executor, [weak, activity] {
                if (const auto self = weak.lock()) self->give_way(activity);
            });
        };
    }
    // Ends this connection's request body, which gave way to a newcomer's,
    // from any thread.
    detail::CloseConnection body_cutter() {
        return [weak = weak_from_this(), executor = socket_.get_executor()] {
            net::post(executor, [weak] {
                if (const auto self = weak.lock()) self->cut_body();
            });
        };
    }

    void start(bool over_limit) {
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        try {
            if (!server_.options.trusted_proxy) direct_.emplace(direct_transport_context(peer_));
        } catch (const RequestTransportError&) {
            return close();
        }
        if (over_limit) return answer_error(503, "service_unavailable");
        read_request(true);
    }

    net::any_io_executor executor() { return socket_.get_executor(); }

    // Posted to the session's thread by Httpd::stop(). A request is taken
    // once its header and body have been read whole: it is answered, and
    // its answer has to keep moving. Nothing else holds the stop: the read
    // in progress ends at once, and a request it leaves unfinished (a
    // header or body still on its way, however it trickles) is closed
    // unanswered, its handler never called; bytes it had already read are
    // parsed first, so a request they complete is taken and served. An idle
    // connection closes; one lingering after its answer waits only while
    // its client still reads that answer.
    void on_stop() {
        switch (state_) {
            case State::reading:
            case State::reading_body:
                // Read whole: its dispatch is already on its way.
                if (parser_ && parser_->is_done()) return;
                stopped_ = true;
                cancel_reads();
                return;
            case State::draining:
                if (settled()) return close();
                return keep_moving();
            case State::writing:
                return keep_moving();
            case State::starting:  // its start closes it
            case State::handling:  // answered once its handler returns
            case State::closed:
                return;
        }
    }

private:
    enum class State { starting, reading, reading_body, handling, writing, draining, closed };
    // One timer per connection. A new deadline only moves the timer when it
    // comes earlier than the wait in progress; a later one is picked up when
    // that wait ends, so most requests never touch the timer.
    void set_deadline(std::chrono::milliseconds limit) { set_deadline_at(Clock::now() + limit); }
    void set_deadline_at(Clock::time_point at) {
        deadline_ = at;
        if (timer_armed_ && timer_expiry_ <= deadline_) return;
        arm_timer(deadline_);
    }
    void clear_deadline() { deadline_ = Clock::time_point::max(); }

    void arm_timer(Clock::time_point at) {
        timer_armed_ = true;
        timer_expiry_ = at;
        timer_.expires_at(at);  // ends an earlier wait, whose generation is then stale
        timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](beast::error_code ec) {
            self->on_timer(ec, generation);
        });
    }

    void on_timer(beast::error_code ec, std::uint64_t generation) {
        if (ec || generation != timer_generation_ || state_ == State::closed) return;
        timer_armed_ = false;
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() >= deadline_) return expire();
        arm_timer(deadline_);
    }

    // A deadline passed. One waiting for a request with no byte of it in
    // ends as an idle one given way does, once its read ends; anything else
    // is cut at once, ending the pending read or write. While the listener
    // stops, an answer its client has read on since the last look goes on.
    void expire() {
        if (state_ == State::reading && !header_started_) return cut();
        if (server_.stopping.load() && (state_ == State::writing || state_ == State::draining) &&
            Clock::now() < answer_deadline_ && !(state_ == State::draining && settled()) &&
            delivered() >= delivered_mark_ + PROGRESS_BYTES) {
            return keep_moving();
        }
        close();
    }

    // Tells the connection table what this connection does now, and learns
    // whether it has been given way (then its answer closes it).
    void report(bool handling = false) {
        ++activity_;
        const bool kept = handling ? server_.connection_table.handling(place_, activity_)
                                   : server_.connection_table.active(place_, activity_);
        if (!kept) {
            given_way_ = true;
            keep_alive_ = false;
        }
    }

    // Body bytes in or answer bytes out: an activity once PROGRESS_BYTES have moved.
    void moved(std::size_t bytes) {
        moved_ += bytes;
        if (moved_ < PROGRESS_BYTES) return;
        moved_ = 0;
        report();
        if (state_ == State::writing && server_.stopping.load()) keep_moving();
    }

    // While the listener stops, an answer going out must keep moving:
    // its client reads PROGRESS_BYTES of it within give_way_after (and all
    // of it within the transfer time-out), or it is cut. What counts is
    // what the client's end has taken, not what the kernel here accepted:
    // the kernel takes an answer in bursts of a third of its send buffer,
    // which a client reading steadily on a slow link empties only in
    // seconds. A client that stops reading its answer does not hold the
    // stop, nor does one that sends on after it.
    void keep_moving() {
        delivered_mark_ = delivered();
        set_deadline_at(std::min(answer_deadline_, Clock::now() + server_.options.give_way_after));
    }

    // Bytes written on this connection that its client's end has taken:
    // those handed to the kernel, less those it still holds.
    std::uint64_t delivered() {
        int held = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &held) != 0 || held < 0) return delivered_mark_;
        const auto unsent = static_cast<std::uint64_t>(held);
        return sent_ > unsent ? sent_ - unsent : 0;
    }

    // Whether a close now would reset nothing: the client's end has taken
    // everything written (but the end of it, the close just sent) and
    // nothing it sent waits unread.
    bool settled() {
        beast::error_code ec;
        if (socket_.available(ec) > 0 || ec) return false;
        int held = 0;
        return ::ioctl(socket_.native_handle(), SIOCOUTQ, &held) == 0 && held <= 1;
    }

    // This connection was chosen to give way to a newcomer at the bound, as
    // it did nothing for a while when it had reported `activity`. Nothing
    // it took from its client is dropped unanswered: an idle one with no
    // byte of a next request lingers closed (a request already on its way
    // is drained, never reset); a stalled header or body is answered 503;
    // an answer stalled on its client is cut; one whose answer is out goes
    // on draining among the refusals. One that has done something since is
    // answered, then closed: a request whose header is in is served, 503
    // when its body was still to come.
    void give_way(std::uint64_t activity) {
        if (state_ == State::closed) return;
        given_way_ = true;
        keep_alive_ = false;
        if (activity != activity_) return;
        beast::error_code ec;
        switch (state_) {
            case State::reading:
                if (header_started_) return cut();
                // A request that arrived just now is read and answered.
                if (socket_.available(ec) > 0 && !ec) return;
                return cut();  // it lingers once its read ends
            case State::reading_body:
                return cut();
            case State::handling:
                return;
            case State::draining:
                if (server_.connection_table.closing(place_, ++activity_)) return;
                return close();
            case State::starting:
            case State::writing:
            case State::closed:
                return close();
        }
    }

    // The request body gave way to a newcomer's: answered 503 once its read ends.
    void cut_body() {
        if (state_ == State::reading_body) cut();
    }

    // Ends the read in progress at its next completion, whatever it
    // brings: a request begun is answered 503, an idle wait lingers.
    void cut() {
        cut_ = true;
        cancel_reads();
    }

    void cancel_reads() {
        beast::error_code ec;
        socket_.cancel(ec);
    }

    void read_request(bool first) {
        if (server_.stopping.load()) return close();
        state_ = State::reading;
        header_started_ = false;
        // Waiting for a request: once quiet, it may give way to a newcomer at the bound.
        report();
        parser_.emplace(server_.body_budget, server_.options.max_body_bytes);
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(server_.options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(static_cast<std::uint64_t>(server_.options.max_body_bytes));
        empty_line_bytes_ = 0;
        if (first) set_deadline(server_.options.header_timeout);  // from accept
        await_request_line(first, false);
    }

    // Empty lines before a request line are ignored (RFC 9112 section 2.2),
    // so a stray CRLF after a body does not cost the next request. They are
    // bounded like a header block, and waiting for more of them is idle time.
    void await_request_line(bool first, bool waited) {
        const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        std::size_t skip = 0;
        while (pending.substr(skip, 2) == "\r\n") skip += 2;
        buffer_.consume(skip);
        empty_line_bytes_ += skip;
        if (empty_line_bytes_ > server_.options.max_header_bytes) return answer_error(400, "invalid_request");
        const std::string_view rest = pending.substr(skip);
        if (!rest.empty() && rest != "\r") {
            // A later request's header time-out runs from its first byte.
            if (!first) set_deadline(server_.options.header_timeout);
            // Its header begun, it is doing nothing once that takes a while.
            header_started_ = true;
            report();
            return read_header();
        }
        // A kept-alive connection waits idle for its next request.
        if (!first && !waited) set_deadline(server_.options.idle_timeout);
        reads_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), first](beast::error_code ec,
                                                                                          std::size_t n) {
            self->buffer_.commit(n);
            if (self->state_ == State::closed) return;
            if (self->cut_) return self->linger();  // given way or timed out with no request begun
            if (ec) return self->close();
            self->await_request_line(first, true);
        });
    }

    void read_header() {
        http::async_read_header(reads_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->read_failed(ec);
                                    // Closed meanwhile (a deadline): nothing it read is taken.
                                    if (self->state_ == State::closed) return;
                                    // The parser checks its limit only on a header that is still
                                    // incomplete; one that arrived whole is measured here.
                                    if (n > self->server_.options.max_header_bytes) {
                                        return self->answer_error(431, "invalid_request");
                                    }
                                    self->on_header();
                                });
    }

    void on_header() {
        resolve_transport();
        if (parser_->is_done()) return dispatch();
        state_ = State::reading_body;
        report();
        // Given way while its header stalled: its body is not read.
        if (given_way_) return answer_error(503, "service_unavailable");
        // Body bytes are charged to the client as they arrive, each arrival
        // an activity. A declared length that cannot fit now is refused
        // before it is invited or read.
        moved_ = 0;
        parser_->progress = [this](std::size_t bytes) { moved(bytes); };
        parser_->charge_to(detail::client_groups(transport_ ? transport_->client_address() : peer_), body_cutter());
        if (const boost::optional<std::uint64_t> length = parser_->content_length();
            length && !parser_->declared_length_fits(static_cast<std::size_t>(*length))) {
            return answer_error(503, "service_unavailable");
        }
        int expects = 0;
        const std::string* expect = find_header(parser_->headers, "Expect", expects);
        if (parser_->version >= 11 && expects == 1 && iequals(*expect, "100-continue")) {
            set_deadline(server_.options.transfer_timeout);
            net::async_write(socket_, net::buffer(CONTINUE_LINE.data(), CONTINUE_LINE.size()),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 self->sent_ += n;
                                 // Cut meanwhile: the body's read ends at once, answered 503.
                                 if (ec && !self->cut_) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    // The request's transport context, once its header lines are in; none
    // when an allowlisted proxy named no usable client (answered 400 once
    // the request has been read).
    void resolve_transport() {
        transport_ = nullptr;
        if (!server_.options.trusted_proxy) {
            transport_ = &*direct_;
            return;
        }
        try {
            resolved_.emplace(server_.options.trusted_proxy->resolve(peer_, parser_->headers));
            transport_ = &*resolved_;
        } catch (const RequestTransportError&) {
        }
    }

    void read_body() {
        set_deadline(server_.options.transfer_timeout);
        http::async_read(reads_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->read_failed(ec);
            if (self->state_ == State::closed) return;  // closed meanwhile: nothing it read is taken
            self->dispatch();
        });
    }

    void read_failed(beast::error_code ec) {
        if (state_ == State::closed) return;
        // Cut as it gave way to a newcomer, or refused by the body budget.
        if (cut_ || (parser_ && (parser_->gave_way || parser_->over_budget))) {
            return answer_error(503, "service_unavailable");
        }
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
            if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
            if (ec == http::error::header_limit) return answer_error(431, "invalid_request");
            if (ec == http::error::body_limit) return answer_error(413, "invalid_request");
            return answer_error(400, "invalid_request");
        }
        close();  // reset, deadline, shutdown
    }

    void answer_error(int status, std::string_view code) {
        parser_.reset();  // a partial body is not kept while the answer goes out
        keep_alive_ = false;
        refused_ = true;
        head_request_ = false;
        Response answer = detail::error(status, code);
        head_ = serialize_head(answer)->text;
        body_ = std::move(answer.body);
        written_ = 0;
        write();
    }

    // The handler runs right here, on the thread that read the request; the
    // listener's monitor lends this loop another thread when it stalls.
    void dispatch() {
        // Handling never gives way; a request whose connection was given way
        // while it arrived is still served, then the connection closes.
        report(true);
        state_ = State::handling;
        clear_deadline();
        {
            BusyMark busy;
            run_handler();
        }
        parser_.reset();  // the request body is done with: its bytes leave the budget
        write();
    }

    void run_handler() {
        // An HTTP/1.0 client keeps a connection only when told so in a header,
        // and the answer carries exactly the handler's headers: close instead.
        const bool kept_alive = parser_->version >= 11 && parser_->keep_alive();
        keep_alive_ = kept_alive && !given_way_;
        head_request_ = parser_->verb == http::verb::head;
        refused_ = false;
        written_ = 0;

        Response answer;
        try {
            answer = call_handler(*parser_);
        } catch (...) {
            warn(Warning::handler_failed, "request handler failed; answered 500");
            answer = detail::error(500, "internal_error");
        }
        std::optional<WireHead> head = serialize_head(answer);
        if (!head) {
            warn(Warning::invalid_response, "request handler returned an answer that cannot be written; answered 500");
            answer = detail::error(500, "internal_error");
            head = serialize_head(answer);
        }
        // Once the listener stops, the client is told this answer is its last.
        if (head->close || server_.stopping.load()) keep_alive_ = false;
        // The client is told when a connection it meant to keep closes after this answer.
        if (kept_alive && !keep_alive_ && !head->close) head->text.insert(head->text.size() - 2, "Connection: close\r\n");
        head_ = std::move(head->text);
        body_ = std::move(answer.body);
    }

    Response call_handler(const RequestReader& request) {
        const HeaderList& headers = request.headers;
        int hosts = 0, original_hosts = 0;
        const std::string* host = find_header(headers, "Host", hosts);  // one at most: checked with the framing
        const std::string* original_host = find_header(headers, ORIGINAL_HOST_HEADER, original_hosts);
        std::optional<std::string_view> target_authority;
        if (!absolute_form_authority(request.target, target_authority)) return detail::error(400, "invalid_request");

        if (!transport_) return detail::error(400, "invalid_request");
        const RequestTransportContext& transport = *transport_;

        std::string_view host_argument;
        if (host != nullptr) host_argument = *host;
        // An absolute-form target names the request's host; Host is then ignored (RFC 9112 section 3.2.2).
        if (target_authority) host_argument = *target_authority;
        // Only the relay, behind an allowlisted proxy, may name the host the game addressed.
        if (transport.via_trusted_proxy() && original_hosts > 0) {
            if (original_hosts > 1) return detail::error(400, "invalid_request");
            host_argument = *original_host;
        }
        return server_.handler(request.method, host_argument, request.target, headers, request.body, transport);
    }

    // What is still to be written of the answer.
    std::array<net::const_buffer, 2> unwritten() const {
        std::string_view body = head_request_ ? std::string_view() : std::string_view(body_);
        if (written_ < head_.size()) {
            return {net::buffer(head_.data() + written_, head_.size() - written_), net::buffer(body.data(), body.size())};
        }
        std::size_t offset = written_ - head_.size();
        return {net::const_buffer(), net::buffer(body.data() + offset, body.size() - offset)};
    }

    std::size_t answer_size() const { return head_.size() + (head_request_ ? 0 : body_.size()); }

    void write() {
        state_ = State::writing;
        answer_deadline_ = Clock::now() + server_.options.transfer_timeout;
        set_deadline_at(answer_deadline_);
        report();
        moved_ = 0;
        if (server_.stopping.load()) keep_moving();
        write_some();
    }

    // What goes out moves the answer on: one its client reads is never cut,
    // one it reads slower than PROGRESS_BYTES a give_way_after is stalled.
    void write_some() {
        socket_.async_write_some(unwritten(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->written_ += n;
            self->sent_ += n;
            if (ec) return self->close();
            if (self->written_ >= self->answer_size()) return self->after_write();
            self->moved(n);
            self->write_some();
        });
    }

    void after_write() {
        head_.clear();
        body_ = std::string();
        parser_.reset();  // an idle connection keeps no request body
        written_ = 0;
        if (keep_alive_ && !server_.stopping.load()) return read_request(false);
        linger();
    }

    // Ends the connection without a reset: closing with unread input would
    // reset it, taking an answer its client has not read yet and any
    // request already on its way. The write side closes first, so the
    // client reads the end after the answer; what it still sends is read
    // and dropped until it closes too (a client may send such a request
    // again on a new connection; a proxy does not send a POST again, so it
    // closes its kept-alive connections before the idle time-out does), at
    // most DRAIN_LIMIT bytes within the header time-out, so no one keeps a
    // connection by trickling into the drain.
    // Meanwhile it only waits to close: it gives way first to a newcomer at
    // the bound, and one given way drains among the refusals, leaving room
    // for the next to give way; with that pool full it closes at once.
    // While the listener stops, it closes at once when that resets nothing;
    // else it drains only while its client still reads the answer (as an
    // answer going out keeps moving): what the client sends meanwhile
    // holds nothing, and a close then would reset the answer's unsent end
    // away.
    void linger() {
        if (state_ == State::closed) return;
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        const bool stopping = server_.stopping.load();
        if (ec || (stopping && settled()) || (!stopping && !server_.connection_table.closing(place_, ++activity_))) {
            return close();
        }
        state_ = State::draining;
        drained_ = 0;
        buffer_.consume(buffer_.size());
        if (stopping) {
            keep_moving();
        } else {
            set_deadline(server_.options.header_timeout);
        }
        drain();
    }

    void drain() {
        socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > DRAIN_LIMIT) return self->close();
            self->drain();
        });
    }

    void close() {
        state_ = State::closed;
        beast::error_code ec;
        socket_.close(ec);
        timer_.cancel();
    }

    Httpd::Impl& server_;
    detail::ConnectionTable::Place place_;  // left once the socket below has closed
    tcp::socket socket_;
    net::steady_timer timer_;
    RequestStream reads_;  // every request read, ended by a cut
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point answer_deadline_ = Clock::time_point::max();  // the answer's transfer time-out
    std::uint64_t sent_ = 0;            // bytes handed to the kernel on this connection
    std::uint64_t delivered_mark_ = 0;  // of those, taken by the client when the stop last looked
    Clock::time_point timer_expiry_{};
    std::uint64_t timer_generation_ = 0;
    bool timer_armed_ = false;
    beast::flat_buffer buffer_;
    std::optional<RequestReader> parser_;
    std::string peer_;
    std::optional<RequestTransportContext> direct_;
    std::optional<RequestTransportContext> resolved_;      // from the trusted proxy's header
    const RequestTransportContext* transport_ = nullptr;  // the current request's
    std::size_t empty_line_bytes_ = 0;
    State state_ = State::starting;
    std::uint64_t activity_ = 0;  // activities reported to the connection table
    std::size_t moved_ = 0;       // body or answer bytes since the last activity reported
    bool given_way_ = false;      // to a newcomer at the bound: its answer closes it
    bool header_started_ = false;
    bool cut_ = false;  // its request reads end: a request begun is answered 503, an idle wait lingers
    bool stopped_ = false;  // the listener stops: no request read starts again
    bool keep_alive_ = false;
    bool head_request_ = false;
    bool refused_ = false;  // its last answer was the listener's own refusal
    std::size_t drained_ = 0;
    std::size_t written_ = 0;
    std::string head_;
    std::string body_;
};

}  // namespace

void Httpd::Impl::accept() {
    net::io_context& context = *contexts[next_context++ % contexts.size()];
    // Each connection gets a strand: a loop may be run by a lent thread too.
    acceptor->async_accept(net::make_strand(context), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping.load() || ec == net::error::operation_aborted) return;
        const bool exhausted = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                               ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
        if (ec && !exhausted) return accept();  // that one connection failed
        if (ec) {
            // Out of descriptors or memory: wait a little instead of spinning.
            warn(Warning::accept_failed, "accepting a connection failed");
            accept_retry->expires_after(ACCEPT_RETRY_DELAY);
            accept_retry->async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && !stopping.load()) accept();
            });
            return;
        }
        std::optional<std::string> peer = peer_address(socket);
        if (!peer) return accept();  // gone already; the socket closes here
        auto session = std::make_shared<Session>(*this, std::move(socket), std::move(*peer));
        // An allowlisted proxy carries many clients: only the global bound holds it.
        const bool proxy = options.trusted_proxy && options.trusted_proxy->is_trusted_proxy(session->peer());
        std::vector<std::string> groups =
            proxy ? std::vector<std::string>{"proxy " + session->peer()} : detail::client_groups(session->peer());
        const detail::ConnectionTable::Admission admission =
            connection_table.admit(session->place(), std::move(groups), !proxy, session->giver());
        if (admission == detail::ConnectionTable::Admission::dropped) return accept();  // closed unanswered
        const bool over_limit = admission == detail::ConnectionTable::Admission::refused;
        {
            std::lock_guard lock(sessions_mutex);
            sessions.emplace(session.get(), session);
        }
        net::post(session->executor(), [session, over_limit] { session->start(over_limit); });
        accept();
    });
}

std::size_t most_open_connections(const HttpdOptions& options) {
    const detail::ConnectionTable::Limits limits = connection_limits(options);
    return limits.connections + limits.refusals + limits.closing;
}

Httpd::Httpd(HttpdOptions options, RequestHandler handler) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (options.io_threads == 0) options.io_threads = std::max(2u, cores);
    if (options.handler_threads == 0) options.handler_threads = std::max(8u, 4 * cores);
    // A deadline is the clock's reading plus a time-out; a longer one would overflow it.
    const auto timeout_ok = [](std::chrono::milliseconds limit) {
        return limit.count() > 0 && limit <= MAX_TIMEOUT;
    };
    const bool valid = handler && options.max_header_bytes > 0 && options.max_connections > 0 &&
                       options.max_body_bytes_in_flight > 0 && timeout_ok(options.header_timeout) &&
                       timeout_ok(options.idle_timeout) && timeout_ok(options.transfer_timeout) &&
                       timeout_ok(options.give_way_after) &&
                       options.io_threads <= 1024 && options.handler_threads <= 4096;
    if (!valid) throw HttpdError("listener options are invalid");
    impl_ = std::make_unique<Impl>(std::move(options), std::move(handler));
}

Httpd::~Httpd() { stop(); }

void Httpd::start() {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifecycle_mutex);
    if (s.started) throw HttpdError("listener was already started");

    beast::error_code ec;
    net::ip::address address = net::ip::make_address(s.options.address, ec);
    if (ec) throw HttpdError("listen address is invalid");

    for (unsigned i = 0; i < s.options.io_threads; ++i) {
        s.contexts.push_back(std::make_unique<net::io_context>());
        s.guards.push_back(net::make_work_guard(*s.contexts.back()));
    }
    // No strand handle outlives the contexts: a refused bind below clears them.
    s.acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*s.contexts.front()));
    s.accept_retry = std::make_unique<net::steady_timer>(s.acceptor->get_executor());
    tcp::endpoint endpoint(address, s.options.port);
    s.acceptor->open(endpoint.protocol(), ec);
    if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        s.acceptor.reset();
        s.accept_retry.reset();
        s.guards.clear();
        s.contexts.clear();
        throw HttpdError("listener could not be opened");
    }
    s.bound_port = s.acceptor->local_endpoint().port();
    s.accept();

    const std::size_t loops = s.contexts.size();
    for (std::size_t i = 0; i < loops + s.options.handler_threads; ++i) s.slots.push_back(std::make_unique<RunnerSlot>());

    SignalBlock block;  // the threads below inherit it
    for (std::size_t i = 0; i < loops; ++i) {
        s.io_threads.emplace_back([context = s.contexts[i].get(), slot = s.slots[i].get()] {
            current_slot = slot;
            slot->context.store(context);
            while (true) {
                try {
                    context->run();
                    break;
                } catch (...) {
                    warn(Warning::thread_failed, "listener thread recovered from a failure");
                }
            }
            slot->context.store(nullptr);
        });
    }
    for (std::size_t i = loops; i < s.slots.size(); ++i) {
        s.spare_threads.emplace_back([&s, slot = s.slots[i].get()] { s.spare(*slot); });
    }
    s.monitor_thread = std::thread([&s] { s.monitor(); });
    s.started = true;
}

bool Httpd::Impl::all_stuck(const net::io_context* context, const RunnerSlot* except, std::int64_t now) const {
    bool any = false;
    for (const auto& slot : slots) {
        if (slot.get() == except || slot->context.load() != context) continue;
        const std::int64_t since = slot->busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now - since < STALL_TICKS) return false;
        any = true;
    }
    return any;
}

void Httpd::Impl::monitor() {
    std::unique_lock lock(rescue_mutex);
    bool any_busy = false;
    while (!monitor_exit) {
        monitor_wakeup.wait_for(lock, any_busy ? MONITOR_PERIOD : IDLE_MONITOR_PERIOD);
        const std::int64_t now = now_ticks();
        any_busy = std::any_of(slots.begin(), slots.end(), [](const auto& slot) {
            return slot->busy_since.load(std::memory_order_relaxed) != 0;
        });
        for (const auto& context : contexts) {
            if (!all_stuck(context.get(), nullptr, now)) continue;
            if (std::find(rescue_queue.begin(), rescue_queue.end(), context.get()) != rescue_queue.end()) continue;
            rescue_queue.push_back(context.get());
            rescue_ready.notify_one();
        }
    }
}

void Httpd::Impl::spare(RunnerSlot& slot) {
    current_slot = &slot;
    std::unique_lock lock(rescue_mutex);
    while (true) {
        rescue_ready.wait(lock, [&] { return !rescue_queue.empty() || spares_exit; });
        if (spares_exit) return;
        net::io_context* context = rescue_queue.front();
        rescue_queue.erase(rescue_queue.begin());
        slot.context.store(context);
        lock.unlock();
        // Help while every other thread of the loop is still held up.
        while (!context->stopped() && all_stuck(context, &slot, now_ticks())) {
            try {
                context->run_one_for(MONITOR_PERIOD);
            } catch (...) {
                warn(Warning::thread_failed, "listener thread recovered from a failure");
            }
        }
        slot.context.store(nullptr);
        lock.lock();
    }
}

std::uint16_t Httpd::port() const { return impl_->bound_port; }

void Httpd::stop() {
    Impl& s = *impl_;
    std::lock_guard lock(s.lifecycle_mutex);
    if (!s.started || s.stopped) return;
    s.stopped = true;
    s.stopping.store(true);

    net::post(s.acceptor->get_executor(), [&s] {
        beast::error_code ec;
        s.acceptor->close(ec);
        s.accept_retry->cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard sessions_lock(s.sessions_mutex);
        for (auto& [raw, weak] : s.sessions) {
            if (auto session = weak.lock()) open.push_back(std::move(session));
        }
    }
    for (auto& session : open) {
        auto executor = session->executor();
        net::post(executor, [session = std::move(session)] { session->on_stop(); });
    }
    open.clear();
    // Each loop ends once its last connection has been answered and closed;
    // the spares and the monitor keep helping until then.
    for (auto& guard : s.guards) guard.reset();
    for (auto& thread : s.io_threads) thread.join();
    {
        std::lock_guard rescue_lock(s.rescue_mutex);
        s.spares_exit = true;
        s.monitor_exit = true;
    }
    s.rescue_ready.notify_all();
    s.monitor_wakeup.notify_all();
    for (auto& thread : s.spare_threads) thread.join();
    s.monitor_thread.join();
    s.io_threads.clear();
    s.spare_threads.clear();
    s.acceptor.reset();
    s.accept_retry.reset();
}

void run_until_signal(Httpd& server) {
    net::io_context context(1);
    net::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([](beast::error_code, int) {});
    // A stop signal that arrived while blocked is taken now.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    context.run();
    // The signal set stays installed while stopping, so a second signal
    // does not cut the requests in flight.
    server.stop();
}

}  // namespace brackmoor::server
