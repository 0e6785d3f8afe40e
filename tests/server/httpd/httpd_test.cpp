#include "server/app/httpd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/give_way_race.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::server {
namespace {

using testing::CutAnswer;
using testing::WireConnection;
using testing::WireResponse;

// Deterministic body of the numbered route, so every answer can be checked.
std::string numbered_body(int k) {
    std::string body;
    body.reserve(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) body.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
    return body;
}

// What the handler saw, one item per line.
std::string echo_text(std::string_view method, std::string_view host, std::string_view target,
                      const HeaderList& headers, std::string_view body, const RequestTransportContext& transport) {
    std::string out;
    out.append(method).append("\n").append(host).append("\n").append(target).append("\n");
    out.append(transport.client_address()).append(transport.via_trusted_proxy() ? " proxied\n" : " direct\n");
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\n");
    out.append("\n").append(body);
    return out;
}

// The test handler: numbered bodies, echo, failures and exact answers.
struct TestHandler {
    std::promise<void> blocked_entered;
    std::shared_future<void> release;

    Response operator()(std::string_view method, std::string_view host, std::string_view target,
                        const HeaderList& headers, std::string_view body, const RequestTransportContext& transport) {
        if (target.starts_with("/n/")) {
            int k = std::stoi(std::string(target.substr(3)));
            return Response{200, {{"Content-Type", "text/plain"}, {"X-Index", std::to_string(k)}}, numbered_body(k)};
        }
        if (target.starts_with("/echo")) return Response{200, {}, echo_text(method, host, target, headers, body, transport)};
        if (target == "/throw") throw std::runtime_error("handler failure");
        if (target == "/raw") return Response{201, {{"set-cookie", "a=1"}, {"X-Odd", "  spaced"}, {"Set-Cookie", "b=2"}}, "hello"};
        if (target == "/own-length") return Response{200, {{"Content-Length", "5"}, {"X-After", "1"}}, "hello"};
        if (target == "/no-content") return Response{204, {{"X-A", "1"}}, ""};
        if (target == "/bad-header") return Response{200, {{"X-Split", "a\r\nInjected: 1"}}, "x"};
        if (target == "/bad-name") return Response{200, {{"X Split", "a"}}, "x"};
        if (target == "/bad-length") return Response{200, {{"Content-Length", "4"}}, "hello"};
        if (target == "/bad-status") return Response{99, {}, ""};
        if (target == "/chunked") return Response{200, {{"Transfer-Encoding", "chunked"}}, "0\r\n\r\n"};
        if (target == "/block") {
            blocked_entered.set_value();
            release.wait();
            return Response{200, {}, "unblocked"};
        }
        return Response{404, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"error":"not_found"})"};
    }
};

class Listener {
public:
    explicit Listener(HttpdOptions options = {}) : server_(std::move(options), [this](auto&&... a) {
        return handler_(std::forward<decltype(a)>(a)...);
    }) {
        server_.start();
    }
    std::uint16_t port() const { return server_.port(); }
    Httpd& server() { return server_; }
    TestHandler& handler() { return handler_; }

private:
    TestHandler handler_;
    Httpd server_;
};

std::string get(std::string_view target, std::string_view extra = "") {
    return std::string("GET ").append(target).append(" HTTP/1.1\r\nHost: api.brackmoor.test\r\n").append(extra).append("\r\n");
}

WireResponse round_trip(WireConnection& connection, std::string_view request, bool head = false) {
    EXPECT_TRUE(connection.send(request));
    auto response = connection.read_response(head);
    if (!response) throw std::runtime_error("connection closed without an answer");
    return *response;
}

// The same number of checks whether the answer came back right or not.
std::string check_numbered(const WireResponse& response, int k) {
    if (response.status != 200) return "status " + std::to_string(response.status);
    if (response.header("X-Index") != std::to_string(k)) return "index header";
    if (response.body != numbered_body(k)) return "body";
    return {};
}

// A time-out so long that the clock reading plus it overflows would put
// every deadline in the past (or abort the service): refused up front.
TEST(Httpd, RefusesTimeOutsBeyondWhatTheClockCounts) {
    const auto handler = [](auto&&...) { return Response{200, {}, ""}; };
    const std::chrono::milliseconds longest = std::chrono::hours(24 * 7);
    const std::chrono::milliseconds huge{std::numeric_limits<std::int64_t>::max()};
    for (int which = 0; which < 3; ++which) {
        for (const std::chrono::milliseconds limit : {longest + std::chrono::milliseconds(1), huge}) {
            HttpdOptions options;
            (which == 0 ? options.header_timeout : which == 1 ? options.idle_timeout : options.transfer_timeout) = limit;
            EXPECT_THROW(Httpd(options, handler), HttpdError) << which;
        }
        HttpdOptions options;
        (which == 0 ? options.header_timeout : which == 1 ? options.idle_timeout : options.transfer_timeout) = longest;
        Listener listener(options);
        WireConnection connection(listener.port());
        EXPECT_EQ(round_trip(connection, get("/n/1")).status, 200) << which;
    }
}

// A port already taken is the listener's refusal, not a crash.
TEST(Httpd, AnOccupiedPortIsRefused) {
    Listener first;
    HttpdOptions options;
    options.port = first.port();
    Httpd second(options, [](auto&&...) { return Response{200, {}, ""}; });
    try {
        second.start();
        ADD_FAILURE() << "started";
    } catch (const HttpdError& error) {
        EXPECT_STREQ(error.what(), "listener could not be opened");
    }
    WireConnection connection(first.port());
    EXPECT_EQ(round_trip(connection, get("/n/1")).status, 200);
}

TEST(Httpd, ManyKeepAliveClientsGetEveryAnswerRight) {
    HttpdOptions options;
    options.io_threads = 4;
    options.handler_threads = 8;
    Listener listener(options);
    constexpr int CLIENTS = 64;
    constexpr int REQUESTS = 10'000;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            try {
                WireConnection connection(listener.port());
                for (int i = c; i < REQUESTS; i += CLIENTS) {
                    std::string failure;
                    if (i % 2 == 0) {
                        int k = (i * 13) % 5000;
                        failure = check_numbered(round_trip(connection, get("/n/" + std::to_string(k))), k);
                    } else {
                        std::string body = "payload " + std::to_string(i);
                        std::string request = "POST /echo/" + std::to_string(i) +
                                              " HTTP/1.1\r\nHost: api.brackmoor.test\r\nX-Rep: 1\r\nx-rep: 2\r\n"
                                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                        WireResponse response = round_trip(connection, request);
                        std::string expected = "POST\napi.brackmoor.test\n/echo/" + std::to_string(i) +
                                               "\n127.0.0.1 direct\nHost: api.brackmoor.test\nX-Rep: 1\nx-rep: 2\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
                        if (response.status != 200 || response.body != expected) failure = "echo " + std::to_string(i);
                    }
                    if (!failure.empty()) {
                        std::lock_guard lock(mutex);
                        failures.push_back(failure);
                    } else {
                        answered.fetch_add(1);
                    }
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                failures.push_back(e.what());
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_EQ(answered.load(), REQUESTS);
}

TEST(Httpd, BadRequestsGetTheirErrorWhileOthersAreServed) {
    HttpdOptions options;
    options.max_header_bytes = 4096;
    options.max_body_bytes = 4096;
    options.header_timeout = std::chrono::milliseconds(400);
    options.transfer_timeout = std::chrono::milliseconds(400);
    options.idle_timeout = std::chrono::milliseconds(400);
    Listener listener(options);

    struct Case {
        const char* what;
        std::string bytes;
        int status;  // 0: closed without an answer
    };
    const std::vector<Case> cases = {
        {"oversized header block", get("/n/1", "X-Big: " + std::string(8000, 'b') + "\r\n"), 431},
        {"many header lines", get("/n/1", [] { std::string s; for (int i = 0; i < 400; ++i) s += "X-L: 1234\r\n"; return s; }()), 431},
        {"oversized body", "POST /echo HTTP/1.1\r\nHost: a.test\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), 413},
        {"oversized chunked body", "POST /echo HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(5000, 'x'), 413},
        {"malformed request line", "GET\r\n\r\n", 400},
        {"bad method token", "G(T / HTTP/1.1\r\nHost: a.test\r\n\r\n", 400},
        {"bad version", "GET / HTTQ/1.1\r\nHost: a.test\r\n\r\n", 400},
        {"header line without colon", "GET / HTTP/1.1\r\nHost: a.test\r\nno colon here\r\n\r\n", 400},
        {"bad content length", "POST /echo HTTP/1.1\r\nHost: a.test\r\nContent-Length: 12a\r\n\r\n", 400},
        {"two host headers", "GET /n/1 HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", 400},
        {"half-sent header", "GET /n/1 HTTP/1.1\r\nHost: a.te", 0},
        {"half-sent body", "POST /echo HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\nabc", 0},
    };
    std::vector<std::unique_ptr<WireConnection>> bad;
    for (const Case& c : cases) {
        bad.push_back(std::make_unique<WireConnection>(listener.port()));
        ASSERT_TRUE(bad.back()->send(c.bytes)) << c.what;
    }
    // A well-behaved client is served meanwhile. Its requests go in one
    // write, so no pause of this thread between them can outlast the short
    // idle time-out.
    WireConnection good(listener.port());
    std::string requests;
    for (int k = 0; k < 50; ++k) requests += get("/n/" + std::to_string(k));
    ASSERT_TRUE(good.send(requests));
    for (int k = 0; k < 50; ++k) {
        std::optional<WireResponse> response = good.read_response();
        ASSERT_TRUE(response.has_value()) << k;
        EXPECT_EQ(check_numbered(*response, k), "");
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::optional<WireResponse> response = bad[i]->read_response();
        if (cases[i].status == 0) {
            EXPECT_FALSE(response.has_value()) << cases[i].what;
            continue;
        }
        ASSERT_TRUE(response.has_value()) << cases[i].what;
        EXPECT_EQ(response->status, cases[i].status) << cases[i].what;
        EXPECT_EQ(response->body, R"({"error":"invalid_request"})") << cases[i].what;
        EXPECT_EQ(response->header("Content-Type"), "application/json; charset=utf-8") << cases[i].what;
        EXPECT_TRUE(bad[i]->closed_by_peer()) << cases[i].what;
    }
    // The kept-alive client is let go once idle for too long.
    EXPECT_TRUE(good.closed_by_peer());
}

TEST(Httpd, ConnectionLimitAnswersBusyAndKeepsServingTheAdmitted) {
    HttpdOptions options;
    options.max_connections = 3;
    Listener listener(options);
    std::vector<std::unique_ptr<WireConnection>> admitted;
    for (int i = 0; i < 3; ++i) {
        admitted.push_back(std::make_unique<WireConnection>(listener.port()));
        EXPECT_EQ(check_numbered(round_trip(*admitted.back(), get("/n/3")), 3), "");
    }
    WireConnection extra(listener.port());
    std::optional<WireResponse> refused = extra.read_response();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"({"error":"service_unavailable"})");
    EXPECT_TRUE(extra.closed_by_peer());
    for (auto& connection : admitted) EXPECT_EQ(check_numbered(round_trip(*connection, get("/n/4")), 4), "");
}

// A body that trickles in (here a byte every 10 ms, fewer than 512 bytes a
// give_way_after) is doing nothing: at the full bound it gives way to a
// newcomer like one that stopped, and is answered 503.
TEST(Httpd, ATrickledBodyGivesWayAtTheBound) {
    HttpdOptions options;
    options.max_connections = 1;
    options.give_way_after = std::chrono::milliseconds(300);
    Listener listener(options);
    WireConnection trickler(listener.port(), "127.0.0.2");
    ASSERT_TRUE(trickler.send("POST /echo HTTP/1.1\r\nHost: api.brackmoor.test\r\nContent-Length: 100000\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load() && trickler.send("b")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const bool answered = testing::eventually(
        [&] {
            WireConnection newcomer(listener.port(), "127.0.0.3");
            if (!newcomer.send(get("/n/1"))) return false;
            const std::optional<WireResponse> answer = newcomer.read_response();
            return answer && answer->status == 200;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    stop = true;
    trickle.join();
    ASSERT_TRUE(answered);
    const std::optional<WireResponse> cut = trickler.read_response();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->status, 503);
}

// A request sent on an idle kept-alive connection just as it gives way to a
// newcomer is answered (with "Connection: close") or meets a clean close,
// which a client answers by sending it again on a new connection; never a
// reset, which would leave the client not knowing whether it was served.
// One client holds the whole bound, each connection idle after one request;
// each newcomer is sent together with a request on the quietest of them,
// the one it takes the place of, so that the two race, until 600 of those
// raced have given way. A newcomer is answered, or refused once none of
// them is quiet any more, never dropped.
TEST(Httpd, ARequestOnAnIdleConnectionGivingWayIsAnsweredOrClosedNeverReset) {
    HttpdOptions options;
    options.max_connections = 16;
    options.give_way_after = std::chrono::milliseconds(100);
    options.io_threads = 2;
    options.handler_threads = 2;
    constexpr std::size_t RACES = 14;  // of the 16: the first gives way before them, the last is spare
    constexpr int GIVEN_WAY = 600;
    testing::GiveWayRace race;
    int rounds = 0;
    for (; race.gave_way() < GIVEN_WAY && rounds < 200; ++rounds) {
        Listener listener(options);
        std::vector<std::unique_ptr<WireConnection>> held, newcomers;
        for (int i = 0; i < 16; ++i) {
            held.push_back(std::make_unique<WireConnection>(listener.port(), "127.0.7.1"));
            ASSERT_EQ(round_trip(*held.back(), get("/n/1")).status, 200) << i;
        }
        // Once all of them have been quiet a while (the last used as well
        // as the first), a newcomer takes the place of the first; it stays,
        // keeping the bound full.
        const auto used = std::chrono::steady_clock::now();
        std::unique_ptr<WireConnection> probe;
        ASSERT_TRUE(testing::eventually(
            [&] {
                if (std::chrono::steady_clock::now() - used < 2 * options.give_way_after) return false;
                probe = std::make_unique<WireConnection>(listener.port(), "127.0.9.1");
                if (!probe->send(get("/n/1"))) return false;
                const std::optional<WireResponse> answer = probe->read_response();
                return answer && answer->status == 200;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20)));
        ASSERT_TRUE(held[0]->closed_by_peer());
        testing::race_give_way(
            listener.port(), held, 1, 1 + RACES, [](std::size_t i) { return "127.0.8." + std::to_string(i); },
            get("/n/3"), newcomers, race);
    }
    EXPECT_EQ(race.reset, 0);
    EXPECT_EQ(race.cut + race.wrong, 0);
    EXPECT_EQ(race.outcomes(), rounds * static_cast<int>(RACES));
    EXPECT_EQ(race.newcomers_lost, 0);
    EXPECT_GE(race.gave_way(), GIVEN_WAY);
}

// A connection that gave way while idle drains what its client still
// sends, but within the header time-out and a bounded number of bytes: a
// holder keeps it neither by trickling into the drain nor by flooding it.
TEST(Httpd, AnIdleConnectionGivenWayDrainsWithinTimeAndBytes) {
    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "flooded" : "trickled");
        HttpdOptions options;
        options.max_connections = 1;
        options.give_way_after = std::chrono::milliseconds(100);
        // Flooded, only the bytes can end it.
        options.header_timeout = flood ? std::chrono::milliseconds(600'000) : std::chrono::milliseconds(300);
        options.io_threads = 1;
        options.handler_threads = 1;
        Listener listener(options);
        WireConnection holder(listener.port(), "127.0.0.2");
        ASSERT_EQ(round_trip(holder, get("/n/1")).status, 200);
        ASSERT_TRUE(testing::eventually(
            [&] {
                WireConnection newcomer(listener.port(), "127.0.0.3");
                if (!newcomer.send(get("/n/1"))) return false;
                const std::optional<WireResponse> answer = newcomer.read_response();
                return answer && answer->status == 200;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20)));
        ASSERT_TRUE(holder.closed_by_peer());  // its write side is closed; it drains
        // Sending fails once the listener has closed it for good.
        const std::string bytes(flood ? 64 * 1024 : 1, 'x');
        EXPECT_TRUE(testing::eventually([&] { return !holder.send(bytes); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(10)));
    }
}

TEST(Httpd, WritesTheHandlersAnswerExactly) {
    Listener listener;
    const std::string internal_error =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 26\r\n\r\n{\"error\":\"internal_error\"}";
    struct Case {
        std::string request;
        std::string wire;
        bool head = false;
    };
    const std::vector<Case> cases = {
        {get("/raw"),
         "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nX-Odd:   spaced\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello"},
        {"HEAD /raw HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nX-Odd:   spaced\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\n\r\n", true},
        {get("/own-length"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-After: 1\r\n\r\nhello"},
        {get("/no-content"), "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
        {get("/throw"), internal_error},
        {get("/bad-header"), internal_error},
        {get("/bad-name"), internal_error},
        {get("/bad-length"), internal_error},
        {get("/bad-status"), internal_error},
        {get("/chunked"), internal_error},
        {get("/n/2"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Index: 2\r\nContent-Length: 2\r\n\r\ncj"},
    };
    // One connection throughout: a failed handler leaves it usable.
    WireConnection connection(listener.port());
    for (const Case& c : cases) {
        WireResponse response = round_trip(connection, c.request, c.head);
        EXPECT_EQ(response.head + response.body, c.wire) << c.request;
    }
}

TEST(Httpd, AnswersPipelinedRequestsInOrderAndInvitesAnnouncedBodies) {
    Listener listener;
    WireConnection connection(listener.port());
    ASSERT_TRUE(connection.send(get("/n/5") + get("/throw") + get("/n/9")));
    for (int k : {5, -1, 9}) {
        std::optional<WireResponse> response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        if (k < 0) {
            EXPECT_EQ(response->status, 500);
        } else {
            EXPECT_EQ(check_numbered(*response, k), "");
        }
    }

    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: a.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    std::optional<WireResponse> interim = connection.read_response(true);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
    WireResponse response = round_trip(connection, "body");
    EXPECT_TRUE(response.body.ends_with("Content-Length: 4\n\nbody")) << response.body;

    // An HTTP/1.0 client is answered, then let go: the answer says nothing of keeping it.
    EXPECT_EQ(check_numbered(round_trip(connection, "GET /n/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"), 3), "");
    EXPECT_TRUE(connection.closed_by_peer());
}

// Trailer fields come after the framing and the proxy's view of the header:
// they never join the header lines, so none can name the relay host.
TEST(Httpd, ChunkedTrailerFieldsNeverBecomeHeaderLines) {
    HttpdOptions options;
    options.trusted_proxy.emplace(std::vector<std::string>{"127.0.0.1"}, "X-Forwarded-For");
    Listener listener(options);
    WireConnection connection(listener.port());
    WireResponse response = round_trip(
        connection,
        "POST /echo HTTP/1.1\r\nHost: api.brackmoor.test\r\nX-Forwarded-For: 203.0.113.9\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
        "X-Brackmoor-Original-Host: game.brackmoor.test\r\nX-Late: 1\r\n\r\n");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              "POST\napi.brackmoor.test\n/echo\n203.0.113.9 proxied\nHost: api.brackmoor.test\n"
              "X-Forwarded-For: 203.0.113.9\nTransfer-Encoding: chunked\n\n{}");
}

// A chunk line or trailer block that never ends is not buffered without
// bound: each is refused once past the header bound and its slack.
TEST(Httpd, EndlessChunkLinesAndTrailersAreRefused) {
    HttpdOptions options;
    options.transfer_timeout = std::chrono::seconds(5);  // unbounded, the connection would just time out
    Listener listener(options);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: api.brackmoor.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string flood(200 * 1024, 'a');
    for (const std::string& start : {head + "2;x=", head + "2\r\n{}\r\n0\r\nX-Late: "}) {
        WireConnection connection(listener.port());
        connection.send(start + flood);  // the server may answer before reading all of it
        std::optional<WireResponse> response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << start;
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, R"({"error":"invalid_request"})");
    }
}

// The first answer to a request on a new connection: 100 for a body that
// asks to be invited while it would fit the budget (it is never sent, so
// such a probe takes nothing from the budget).
int posted_status(std::uint16_t port, const std::string& request, const char* source = nullptr) {
    WireConnection connection(port, source);
    if (!connection.send(request)) return 0;
    std::optional<WireResponse> response = connection.read_response();
    return response ? response->status : 0;
}

// Posts on new connections for as long as the answer is `status`, as it is
// until another connection's bytes have been read or given back; the last
// status.
int posted_status_after(int status, std::uint16_t port, const std::string& request, const char* source = nullptr) {
    int seen = posted_status(port, request, source);
    for (int attempt = 0; attempt < 1000 && seen == status; ++attempt) seen = posted_status(port, request, source);
    return seen;
}

constexpr std::string_view INVITE = "Expect: 100-continue\r\n";

std::string post(std::size_t length, std::size_t sent, std::string_view extra = "") {
    return "POST /echo HTTP/1.1\r\nHost: api.brackmoor.test\r\nConnection: close\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(sent, 'b');
}

// One client, by its address or as a trusted proxy names it, holds at most
// a sixteenth of the budget (an IPv6 /64 as one); others are not held up.
TEST(Httpd, OneClientHoldsOnlyItsShareOfTheBodyBudget) {
    struct Case {
        const char* what;
        bool proxied;           // clients named by the forwarding header, else by their source address
        const char* holder;     // holds two bodies of 4095 bytes
        const char* neighbour;  // charged as the holder
        const char* other;
    };
    const Case cases[] = {
        {"source addresses", false, "127.0.0.2", "127.0.0.2", "127.0.0.3"},
        {"forwarded IPv4 clients", true, "203.0.113.7", "203.0.113.7", "203.0.113.8"},
        {"forwarded IPv6 clients", true, "2001:db8::1", "2001:db8::2", "2001:db8:0:1::1"},
    };
    for (const Case& c : cases) {
        HttpdOptions options;
        options.max_body_bytes = 4096;
        options.max_body_bytes_in_flight = 16 * 8192;  // a share of 8192
        if (c.proxied) options.trusted_proxy.emplace(std::vector<std::string>{"127.0.0.1"}, "X-Forwarded-For");
        Listener listener(options);
        const auto source = [&](const char* client) { return c.proxied ? nullptr : client; };
        const auto request = [&](const char* client, std::size_t length, std::size_t sent,
                                 std::string_view invite = "") {
            const std::string forwarded = c.proxied ? "X-Forwarded-For: " + std::string(client) + "\r\n" : "";
            return post(length, sent, forwarded + std::string(invite));
        };
        std::vector<std::unique_ptr<WireConnection>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<WireConnection>(listener.port(), source(c.holder)));
            ASSERT_TRUE(held.back()->send(request(c.holder, 4096, 4095))) << c.what;
        }
        // 8190 bytes held: 3 more are one past the share, refused before they are read.
        EXPECT_EQ(posted_status_after(100, listener.port(), request(c.neighbour, 3, 0, INVITE), source(c.neighbour)),
                  503)
            << c.what;
        EXPECT_EQ(posted_status(listener.port(), request(c.neighbour, 3, 3), source(c.neighbour)), 503) << c.what;
        EXPECT_EQ(posted_status(listener.port(), request(c.neighbour, 2, 2), source(c.neighbour)), 200) << c.what;
        EXPECT_EQ(posted_status(listener.port(), request(c.other, 4096, 4096), source(c.other)), 200) << c.what;

        for (auto& connection : held) {
            ASSERT_TRUE(connection->send("b"));
            std::optional<WireResponse> answer = connection->read_response();
            ASSERT_TRUE(answer.has_value()) << c.what;
            EXPECT_EQ(answer->status, 200) << c.what;
        }
        held.clear();
        // Answered, the held bodies leave the share free again.
        EXPECT_EQ(posted_status_after(503, listener.port(), request(c.neighbour, 4096, 4096), source(c.neighbour)), 200)
            << c.what;
    }
}

// A body cut off part-way gives its bytes back, however it was framed and
// however the connection ended.
TEST(Httpd, BodiesCutPartWayGiveTheirBytesBack) {
    HttpdOptions options;
    options.max_body_bytes = 4096;
    options.max_body_bytes_in_flight = 8192;  // one client's share: 4096
    Listener listener(options);
    const std::string part(4000, 'b');
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string head;
        bool invited;
        bool reset;  // else an orderly close
    };
    const std::vector<Case> cases = {
        {"declared length, reset", post(4096, 0), false, true},
        {"declared length, closed", post(4096, 0), false, false},
        {"invited, reset", post(4096, 0, INVITE), true, true},
        {"chunked, reset", chunked + "1000\r\n", false, true},
        {"chunked, closed", chunked + "1000\r\n", false, false},
    };
    for (const Case& c : cases) {
        WireConnection cut(listener.port());
        ASSERT_TRUE(cut.send(c.head)) << c.what;
        if (c.invited) {
            std::optional<WireResponse> interim = cut.read_response(true);
            ASSERT_TRUE(interim.has_value()) << c.what;
            ASSERT_EQ(interim->status, 100) << c.what;
        }
        ASSERT_TRUE(cut.send(part)) << c.what;
        ASSERT_EQ(posted_status_after(100, listener.port(), post(200, 0, INVITE)), 503) << c.what;  // the part is held
        if (c.reset) {
            cut.reset();
        } else {
            cut.shutdown_send();
            EXPECT_FALSE(cut.read_response().has_value()) << c.what;
        }
        EXPECT_EQ(posted_status_after(503, listener.port(), post(4096, 4096)), 200) << c.what;
    }
}

// A stray CRLF before a request line, after a body say, is skipped
// (RFC 9112 section 2.2); a flood of them is still bounded.
TEST(Httpd, EmptyLinesBeforeARequestLineAreIgnored) {
    HttpdOptions options;
    options.max_header_bytes = 4096;
    Listener listener(options);
    const std::string echo_post = "POST /echo HTTP/1.1\r\nHost: a.test\r\nContent-Length: 2\r\n\r\n{}";
    const std::string chunked_post = "POST /echo HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> statuses;
    };
    const std::vector<Case> cases = {
        {"before the first request", "\r\n\r\n" + get("/n/1"), {200}},
        {"after a body", echo_post + "\r\n" + get("/n/1"), {200, 200}},
        {"after a chunked body", chunked_post + "\r\n\r\n" + get("/n/1"), {200, 200}},
        {"more than a header block of them", [] {
             std::string lines;
             for (int i = 0; i < 2049; ++i) lines += "\r\n";
             return lines;
         }() + get("/n/1"), {400}},
    };
    for (const Case& c : cases) {
        WireConnection connection(listener.port());
        ASSERT_TRUE(connection.send(c.bytes)) << c.what;
        for (int status : c.statuses) {
            std::optional<WireResponse> response = connection.read_response();
            ASSERT_TRUE(response.has_value()) << c.what;
            EXPECT_EQ(response->status, status) << c.what;
        }
    }

    // An empty line split across reads, its CR answered with the request before it.
    WireConnection connection(listener.port());
    EXPECT_EQ(round_trip(connection, echo_post + "\r").status, 200);
    EXPECT_EQ(check_numbered(round_trip(connection, "\n" + get("/n/4")), 4), "");
}

TEST(Httpd, PassesHeaderLinesInArrivalOrderAndHostOnlyFromTrustedRelay) {
    const std::string relay = "X-Brackmoor-Original-Host: game.brackmoor.test\r\n";
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> allowlist;
        std::string extra;
        std::string expected_start;  // the echo's first lines, or an error status
    };
    const std::vector<Case> cases = {
        {"no resolver ignores the relay header", std::nullopt, relay,
         "GET\napi.brackmoor.test\n/echo\n127.0.0.1 direct\n"},
        {"peer outside the allowlist ignores both headers", std::vector<std::string>{"192.0.2.99"},
         relay + "X-Forwarded-For: 203.0.113.9\r\n", "GET\napi.brackmoor.test\n/echo\n127.0.0.1 direct\n"},
        {"trusted proxy moves the relay host", std::vector<std::string>{"127.0.0.1"},
         relay + "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n",
         "GET\ngame.brackmoor.test\n/echo\n203.0.113.9 proxied\n"},
        {"trusted proxy without relay host keeps Host", std::vector<std::string>{"127.0.0.1"},
         "X-Forwarded-For: 203.0.113.9\r\n", "GET\napi.brackmoor.test\n/echo\n203.0.113.9 proxied\n"},
        {"trusted proxy without forwarding header", std::vector<std::string>{"127.0.0.1"}, relay, "400"},
        {"trusted proxy with relay host twice", std::vector<std::string>{"127.0.0.1"},
         relay + relay + "X-Forwarded-For: 203.0.113.9\r\n", "400"},
    };
    for (const Case& c : cases) {
        HttpdOptions options;
        if (c.allowlist) options.trusted_proxy.emplace(*c.allowlist, "X-Forwarded-For");
        Listener listener(options);
        WireConnection connection(listener.port());
        WireResponse response = round_trip(connection, get("/echo", c.extra));
        if (c.expected_start == "400") {
            EXPECT_EQ(response.status, 400) << c.what;
            EXPECT_EQ(response.body, R"({"error":"invalid_request"})") << c.what;
            continue;
        }
        EXPECT_EQ(response.body.substr(0, c.expected_start.size()), c.expected_start) << c.what;
        // Every header line, in arrival order, repeats and letter case kept.
        EXPECT_EQ(response.body.substr(c.expected_start.size()),
                  "Host: api.brackmoor.test\n" + [&] {
                      std::string lines;
                      std::string_view rest = c.extra;
                      while (!rest.empty()) {
                          auto end = rest.find("\r\n");
                          lines.append(rest.substr(0, end)).append("\n");
                          rest.remove_prefix(end + 2);
                      }
                      return lines;
                  }() + "\n")
            << c.what;
    }

    Listener listener;
    WireConnection connection(listener.port());
    WireResponse response =
        round_trip(connection, "GET /echo HTTP/1.1\r\nX-A: 1\r\nhost: h.test\r\nx-b:two  \r\nX-A:   3\r\nX-a: \r\n\r\n");
    EXPECT_EQ(response.body, "GET\nh.test\n/echo\n127.0.0.1 direct\nX-A: 1\nhost: h.test\nx-b: two\nX-A: 3\nX-a: \n\n");
}

TEST(Httpd, SlowHandlerDoesNotStallOthersAndStopFinishesIt) {
    HttpdOptions options;
    options.io_threads = 1;
    options.handler_threads = 2;
    Listener listener(options);
    std::promise<void> release;
    listener.handler().release = release.get_future().share();
    std::future<void> entered = listener.handler().blocked_entered.get_future();

    WireConnection slow(listener.port());
    ASSERT_TRUE(slow.send(get("/block")));
    entered.wait();

    WireConnection idle(listener.port());
    EXPECT_EQ(check_numbered(round_trip(idle, get("/n/7")), 7), "");  // served while the slow one waits

    std::thread stopper([&] { listener.server().stop(); });
    EXPECT_TRUE(idle.closed_by_peer());  // stopping has begun: idle connections go first
    release.set_value();
    std::optional<WireResponse> answer = slow.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "unblocked");
    EXPECT_TRUE(slow.closed_by_peer());
    stopper.join();
    EXPECT_FALSE(WireConnection(listener.port()).connected());
}

// Every request target its handler was given; "/block" is held until released.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::promise<void> entered;
    std::shared_future<void> release;

    Response operator()(std::string_view target, std::string_view body) {
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(target);
        }
        if (target == "/block") {
            entered.set_value();
            release.wait();
            return Response{200, {}, "unblocked"};
        }
        return Response{200, {}, std::string(body)};
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

RequestHandler recording(Recorder& recorder) {
    return [&recorder](std::string_view, std::string_view, std::string_view target, const HeaderList&,
                       std::string_view body, const RequestTransportContext&) { return recorder(target, body); };
}

// Lets a held handler go on the way out, whatever failed before.
struct LetGo {
    std::promise<void> promise;
    bool done = false;
    void operator()() {
        if (!done) promise.set_value();
        done = true;
    }
    ~LetGo() { (*this)(); }
};

// A request read whole is taken: the stop waits for its handler and
// answers it. Nothing else holds the stop, whatever the time-outs: bodies
// still on their way (one still, one trickling), a half-sent header and an
// idle connection close at once, and no unfinished request reaches the
// handler.
TEST(Httpd, StopClosesUnfinishedRequestsAtOnceAndAnswersTheTakenOne) {
    HttpdOptions options;
    options.io_threads = 1;
    options.handler_threads = 2;
    options.header_timeout = options.idle_timeout = options.transfer_timeout = std::chrono::hours(1);
    Recorder recorder;
    Httpd server(options, recording(recorder));
    server.start();
    std::future<void> stopping;  // joined after the connections below have gone
    LetGo let_go;
    recorder.release = let_go.promise.get_future().share();

    WireConnection taken(server.port());
    ASSERT_TRUE(taken.send("POST /block HTTP/1.1\r\nHost: h.test\r\nContent-Length: 3\r\n\r\nabc"));
    recorder.entered.get_future().wait();
    WireConnection idle(server.port());
    ASSERT_EQ(round_trip(idle, get("/idle")).status, 200);
    WireConnection half_header(server.port());
    ASSERT_TRUE(half_header.send("POST /header HTTP/1.1\r\nHo"));
    std::vector<std::unique_ptr<WireConnection>> bodies;
    for (int i = 0; i < 2; ++i) {
        bodies.push_back(std::make_unique<WireConnection>(server.port()));
        ASSERT_TRUE(bodies.back()->send("POST /body HTTP/1.1\r\nHost: h.test\r\nContent-Length: 100000\r\n"
                                        "Expect: 100-continue\r\n\r\n"));
        std::optional<WireResponse> invited = bodies.back()->read_response(true);
        ASSERT_TRUE(invited.has_value());
        ASSERT_EQ(invited->status, 100);
        ASSERT_TRUE(bodies.back()->send("0123456789"));
    }
    std::jthread trickler([&connection = *bodies.back()](std::stop_token stop) {
        while (!stop.stop_requested() && connection.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });

    stopping = std::async(std::launch::async, [&] { server.stop(); });
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(half_header.closed_by_peer());
    for (auto& body : bodies) EXPECT_FALSE(body->read_response().has_value());
    trickler = {};
    let_go();
    std::optional<WireResponse> answer = taken.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "unblocked");
    EXPECT_EQ(answer->header("Connection"), "close");  // its last on this connection
    EXPECT_TRUE(taken.closed_by_peer());
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(recorder.targets(), (std::vector<std::string>{"/block", "/idle"}));
}

// Requests that arrive whole on kept-alive connections just as the stop
// begins: each is either taken, its handler run and its answer delivered
// whole, or closed without its handler ever being called. None is handled
// and then left unanswered.
TEST(Httpd, ARequestArrivingAsTheStopBeginsIsAnsweredOrNeverHandled) {
    constexpr int CONNECTIONS = 64;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        HttpdOptions options;
        options.io_threads = 2;
        options.handler_threads = 2;
        Recorder recorder;
        Httpd server(options, recording(recorder));
        server.start();
        std::vector<std::unique_ptr<WireConnection>> connections;
        for (int i = 0; i < CONNECTIONS; ++i) {
            connections.push_back(std::make_unique<WireConnection>(server.port()));
            ASSERT_EQ(round_trip(*connections.back(), get("/idle")).status, 200);  // taken in, now idle
        }
        std::latch go(CONNECTIONS + 1);
        std::vector<int> outcomes(CONNECTIONS, 0);  // the status answered; 0: closed unanswered; -1: cut
        std::vector<std::thread> senders;
        for (int i = 0; i < CONNECTIONS; ++i) {
            senders.emplace_back([&, i] {
                const std::string body = "request " + std::to_string(i);
                go.arrive_and_wait();
                connections[i]->send("POST /r/" + std::to_string(i) + " HTTP/1.1\r\nHost: h.test\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
                try {
                    std::optional<WireResponse> answer = connections[i]->read_response();
                    outcomes[i] = !answer ? 0 : answer->body == body ? answer->status : -2;
                } catch (const CutAnswer&) {
                    outcomes[i] = -1;
                }
            });
        }
        go.arrive_and_wait();
        server.stop();
        for (auto& sender : senders) sender.join();
        const std::vector<std::string> seen = recorder.targets();
        for (int i = 0; i < CONNECTIONS; ++i) {
            const bool handled = std::count(seen.begin(), seen.end(), "/r/" + std::to_string(i)) == 1;
            EXPECT_EQ(outcomes[i], handled ? 200 : 0) << i;
        }
    }
}

// An answer whose client stops reading it does not hold the stop: once it
// moves fewer than 512 bytes within give_way_after it is cut, while one
// read beside it goes out whole.
TEST(Httpd, StopCutsAnAnswerItsClientStopsReading) {
    HttpdOptions options;
    options.give_way_after = std::chrono::milliseconds(200);
    options.transfer_timeout = std::chrono::hours(1);
    Listener listener(options);
    std::future<void> stopping;  // joined after the connections below have gone
    WireConnection stalled(listener.port());
    ASSERT_TRUE(stalled.send(get("/n/16000000")));
    // Its answer is going out once its first bytes are here; it is never read further.
    ASSERT_TRUE(testing::eventually([&] {
        int ready = 0;
        return ::ioctl(stalled.fd(), FIONREAD, &ready) == 0 && ready > 0;
    }));
    // One read beside it, taken before the stop: its answer has begun too.
    WireConnection reading(listener.port());
    ASSERT_TRUE(reading.send(get("/n/4000000")));
    ASSERT_TRUE(testing::eventually([&] {
        int ready = 0;
        return ::ioctl(reading.fd(), FIONREAD, &ready) == 0 && ready > 0;
    }));

    stopping = std::async(std::launch::async, [&] { listener.server().stop(); });
    std::optional<WireResponse> read = reading.read_response();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(check_numbered(*read, 4'000'000), "");
    const bool stopped = stopping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!stopped) stalled.reset();  // lets the listener go before failing
    ASSERT_TRUE(stopped) << "a stalled answer held the stop";
    EXPECT_THROW(
        {
            while (stalled.read_response()) {
            }
        },
        CutAnswer);
}

// Whether the first bytes of an answer have reached the client.
bool answer_begun(const WireConnection& client) {
    int ready = 0;
    return ::ioctl(client.fd(), FIONREAD, &ready) == 0 && ready > 0;
}

// Everything the service sends until it ends the connection, read at a
// steady pace of `per_second` bytes, and whether it ended with a reset.
struct SteadyRead {
    std::string head;
    std::string body;
    bool reset = false;
};
SteadyRead read_steadily(const WireConnection& client, std::size_t per_second) {
    std::string got;
    SteadyRead read;
    char chunk[8192];
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            read.reset = n < 0;
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
        // The client's own pace, not a wait for the service.
        std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() * 1'000'000 / per_second));
    }
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return read;
    read.head = got.substr(0, head_end + 4);
    read.body = got.substr(head_end + 4);
    return read;
}

// A request that arrives after the stop on a connection whose answer is
// still going out is not taken, and holds nothing: but the answer already
// taken reaches its client whole. Closing with that request unread would
// reset the connection, throwing away the answer's end still queued here.
TEST(Httpd, StopDeliversATakenAnswerWhoseClientSendsOnBehindIt) {
    Listener listener;
    std::future<void> stopping;  // joined after the connection below has gone
    WireConnection client(listener.port());
    ASSERT_TRUE(client.send(get("/n/16000000")));  // more than the kernels hold: not read, it waits
    ASSERT_TRUE(testing::eventually([&] { return answer_begun(client); }));
    stopping = std::async(std::launch::async, [&] { listener.server().stop(); });
    ASSERT_TRUE(testing::eventually([&] { return !WireConnection(listener.port()).connected(); }));  // stopping
    ASSERT_TRUE(client.send(get("/n/10")));  // pipelined behind the answer, after the stop began

    // Read slower than the loopback moves it: the answer's end waits here once its last part is written.
    const SteadyRead read = read_steadily(client, 8'000'000);
    EXPECT_FALSE(read.reset) << "the taken answer was cut";
    EXPECT_TRUE(read.head.starts_with("HTTP/1.1 200 ")) << read.head;
    // Whole, and nothing after it: the request behind it was never taken.
    EXPECT_TRUE(read.body == numbered_body(16'000'000)) << read.body.size() << " bytes of the body";
    client.shutdown_send();
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// During a stop an answer goes on while its client reads it. What the
// kernel here accepts comes in bursts, a third of its send buffer at a
// time, seconds apart for a client reading steadily at 1 MB/s; what the
// client takes moves on all the time. That client gets 6 MB whole though
// give_way_after is a second.
TEST(Httpd, StopKeepsAnAnswerItsClientReadsSteadily) {
    HttpdOptions options;
    options.give_way_after = std::chrono::seconds(1);
    options.transfer_timeout = std::chrono::hours(1);
    Listener listener(options);
    std::future<void> stopping;  // joined after the connection below has gone
    WireConnection client(listener.port());
    ASSERT_TRUE(client.send(get("/n/6000000")));
    ASSERT_TRUE(testing::eventually([&] { return answer_begun(client); }));
    stopping = std::async(std::launch::async, [&] { listener.server().stop(); });
    ASSERT_TRUE(testing::eventually([&] { return !WireConnection(listener.port()).connected(); }));  // stopping

    const SteadyRead read = read_steadily(client, 1'000'000);
    EXPECT_FALSE(read.reset);
    EXPECT_TRUE(read.body == numbered_body(6'000'000)) << read.body.size() << " bytes of the body";
    client.shutdown_send();
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A client that has its whole answer, with nothing more sent, holds no
// stop, however long the time-outs: neither one answered during the stop
// nor one whose connection was already waiting to close before it.
TEST(Httpd, StopDoesNotWaitForAClientThatHasItsAnswer) {
    HttpdOptions options;
    options.give_way_after = options.transfer_timeout = options.header_timeout = std::chrono::hours(1);
    Listener listener(options);
    std::future<void> stopping;  // joined after the connections below have gone
    LetGo let_go;
    listener.handler().release = let_go.promise.get_future().share();

    WireConnection closing(listener.port());
    ASSERT_EQ(check_numbered(round_trip(closing, get("/n/7", "Connection: close\r\n")), 7), "");
    ASSERT_TRUE(closing.closed_by_peer());  // its answer out, it waits to close: the client keeps it open
    WireConnection held(listener.port());
    ASSERT_TRUE(held.send(get("/block")));
    listener.handler().blocked_entered.get_future().wait();

    stopping = std::async(std::launch::async, [&] { listener.server().stop(); });
    ASSERT_TRUE(testing::eventually([&] { return !WireConnection(listener.port()).connected(); }));  // stopping
    let_go();
    const std::optional<WireResponse> answer = held.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "unblocked");
    EXPECT_TRUE(held.closed_by_peer());
    // Both clients keep their connections open meanwhile.
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a client with its answer held the stop";
}

// A real child process serves until SIGTERM while the parent loads it. One
// request is held inside the handler until the child has stopped accepting:
// it must still be answered in full.
TEST(Httpd, SigtermDuringLoadExitsZeroWithoutCuttingAnAnswer) {
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        int code = 0;
        try {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            HttpdOptions options;
            options.io_threads = 2;
            options.handler_threads = 4;
            Httpd server(options, [&](std::string_view, std::string_view, std::string_view target, const HeaderList&,
                                      std::string_view, const RequestTransportContext&) {
                if (target == "/hold") {
                    char byte = 'h';
                    if (::write(to_parent[1], &byte, 1) != 1 || ::read(to_child[0], &byte, 1) != 1) ::_exit(5);
                    return Response{200, {}, numbered_body(300'000)};
                }
                int k = std::stoi(std::string(target.substr(3)));
                return Response{200, {{"X-Index", std::to_string(k)}}, numbered_body(k)};
            });
            server.start();
            std::uint16_t port = server.port();
            if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(4);
            run_until_signal(server);
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    std::atomic<int> complete{0};
    std::atomic<int> cut{0};
    std::atomic<int> wrong{0};
    std::atomic<int> running{16};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            for (int attempt = 0;; ++attempt) {
                WireConnection connection(port);
                if (!connection.connected()) break;  // the child no longer listens
                for (int i = 0;; ++i) {
                    int k = ((c * 7919 + i * 104729 + attempt) % 64) * 1024 + 1;  // up to 64 KiB
                    if (!connection.send(get("/n/" + std::to_string(k)))) break;
                    try {
                        std::optional<WireResponse> response = connection.read_response();
                        if (!response) break;
                        (check_numbered(*response, k).empty() ? complete : wrong).fetch_add(1);
                    } catch (const CutAnswer&) {
                        cut.fetch_add(1);
                        break;
                    }
                }
            }
            running.fetch_sub(1);
        });
    }
    // Signal once the load is well under way and one request is held in flight.
    while (complete.load() < 300 && running.load() == 16) std::this_thread::yield();
    // Failures here must not skip the joins below.
    [&] {
        WireConnection held(port);
        ASSERT_TRUE(held.send(get("/hold")));
        char byte = 0;
        ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
        ASSERT_EQ(::kill(child, SIGTERM), 0);
        while (WireConnection(port).connected()) std::this_thread::yield();
        ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
        std::optional<WireResponse> held_answer = held.read_response();
        ASSERT_TRUE(held_answer.has_value());
        EXPECT_EQ(held_answer->body, numbered_body(300'000));
        EXPECT_TRUE(held.closed_by_peer());
    }();
    ::close(to_child[1]);  // lets a stuck child handler go
    // Only after a failure above may the child still be serving: a second
    // signal once it has stopped by itself could reach it after its stop
    // signal set is gone, on its way out.
    if (HasFailure()) ::kill(child, SIGTERM);
    for (auto& client : clients) client.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(to_parent[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cut.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(complete.load(), 300);
}

}  // namespace
}  // namespace brackmoor::server
