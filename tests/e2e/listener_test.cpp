// The service's listener as a hostile client meets it: raw bytes on real
// sockets against the built brackmoor-compat.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/give_way_race.hpp"
#include "support/private_network.hpp"
#include "support/service_process.hpp"
#include "server/corpus_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;

using testing::WireConnection;
using testing::WireResponse;

constexpr const char* API = "api.brackmoor.test";
const std::string INVALID = R"({"error":"invalid_request"})";
const std::string BUSY = R"({"error":"service_unavailable"})";
// A request that would be answered if it were ever read as one.
const std::string SMUGGLED = "GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n";

class ServiceListener : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        write_demo_data((dir_ / "demo").string());
        // Legacy single-subject mode: captured answers replayed as they are.
        std::vector<std::string> arguments = {"--corpus", (dir_ / "demo").string(), "--legacy-state",
                                              (dir_ / "legacy.json").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        service_ = std::make_unique<RunningService>(arguments);
        ASSERT_NE(service_->port, 0) << service_->process.error_output();
    }
    void TearDown() override {
        if (!service_ || service_->port == 0) return;
        service_->process.send_signal(SIGTERM);
        EXPECT_EQ(service_->process.wait(), 0) << service_->process.error_output();
    }
    std::uint16_t port() const { return service_->port; }

    brackmoor::testing::TempDir dir_;
    std::unique_ptr<RunningService> service_;
};

std::string post_me(const std::string& extra_headers, const std::string& body = "") {
    return std::string("POST /v1/Me/me HTTP/1.1\r\nHost: ") + API + "\r\n" + extra_headers + "\r\n" + body;
}

// The answer to everything sent, and whether the server then closed with
// nothing more to say.
struct Exchange {
    std::optional<WireResponse> first;
    bool then_closed = false;
};

Exchange exchange(std::uint16_t port, const std::string& bytes, const char* source = nullptr) {
    WireConnection connection(port, source);
    EXPECT_TRUE(connection.connected());
    EXPECT_TRUE(connection.send(bytes));
    Exchange out;
    out.first = connection.read_response();
    out.then_closed = connection.closed_by_peer();
    return out;
}

TEST_F(ServiceListener, AmbiguousFramingIsRefusedAndNothingAfterItIsServed) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"coding other than chunked", post_me("Transfer-Encoding: gzip\r\n") + SMUGGLED},
        {"chunked not last", post_me("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n") + SMUGGLED},
        {"coding before chunked", post_me("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n") + SMUGGLED},
        {"codings on two lines", post_me("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") +
                                     SMUGGLED},
        {"empty coding", post_me("Transfer-Encoding: \r\n") + SMUGGLED},
        {"empty list", post_me("Transfer-Encoding: ,\r\n") + SMUGGLED},
        {"coding then length", post_me("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "abcde") + SMUGGLED},
        {"length then chunked", post_me("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") +
                                    SMUGGLED},
        {"chunked then length", post_me("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n") +
                                    SMUGGLED},
        {"differing lengths", post_me("Content-Length: 5\r\nContent-Length: 6\r\n", "abcdef") + SMUGGLED},
        {"chunked on HTTP/1.0",
         std::string("POST /v1/Me/me HTTP/1.0\r\nHost: ") + API + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             SMUGGLED},
        {"no Host on HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n" + SMUGGLED},
        {"two Hosts", std::string("GET /health HTTP/1.1\r\nHost: ") + API + "\r\nHost: x.test\r\n\r\n" + SMUGGLED},
    };
    for (const Case& c : cases) {
        const Exchange answer = exchange(port(), c.bytes);
        ASSERT_TRUE(answer.first.has_value()) << c.what;
        EXPECT_EQ(answer.first->status, 400) << c.what;
        EXPECT_EQ(answer.first->body, INVALID) << c.what;
        EXPECT_TRUE(answer.then_closed) << c.what;  // no second answer
    }

    // What is unambiguous is still served, a pipelined request included.
    WireConnection connection(port());
    ASSERT_TRUE(connection.send(post_me("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n") +
                                post_me("Content-Length: 2\r\nContent-Length: 2\r\n", "{}") +
                                "GET /health HTTP/1.0\r\n\r\n"));
    for (int status : {200, 200, 200}) {
        std::optional<WireResponse> response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, status);
    }
}

TEST_F(ServiceListener, AnAbsoluteFormTargetNamesTheHost) {
    start();
    const auto ask = [&](const std::string& target, const std::string& host) {
        return exchange(port(), "POST " + target + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    };
    EXPECT_EQ(ask(std::string("http://") + API + "/v1/Me/me", "example.invalid").first->status, 200);
    EXPECT_EQ(ask(std::string("HTTPS://") + API + ":443/v1/Me/me?x=1", "example.invalid").first->status, 200);
    const Exchange elsewhere = ask("http://example.invalid/v1/Me/me", API);
    EXPECT_EQ(elsewhere.first->status, 404);
    EXPECT_EQ(elsewhere.first->body, R"({"error":"not_found"})");
    for (const std::string& target : {std::string("http://user@") + API + "/v1/Me/me", std::string("http:///v1/Me/me"),
                                     std::string("http://:443/v1/Me/me"), std::string("http://[]:443/v1/Me/me"),
                                     std::string("http://[/v1/Me/me")}) {
        const Exchange refused = ask(target, API);
        EXPECT_EQ(refused.first->status, 400) << target;
        EXPECT_EQ(refused.first->body, INVALID) << target;
    }
}

// The first answer to a body that asks to be invited, which is never sent:
// 100 while it would fit the budget, and it takes nothing from it.
int invitation_status(std::uint16_t port, const std::string& head, const char* source = nullptr) {
    WireConnection connection(port, source);
    if (!connection.send(head)) return 0;
    std::optional<WireResponse> response = connection.read_response(true);
    return response ? response->status : 0;
}

// The invitation's status once the bytes sent before it have been read:
// asked again, each time on a new connection, while it is still invited.
int settled_invitation_status(std::uint16_t port, const std::string& head, const char* source = nullptr) {
    int status = invitation_status(port, head, source);
    for (int attempt = 0; attempt < 10000 && status == 100; ++attempt) status = invitation_status(port, head, source);
    return status;
}

TEST_F(ServiceListener, BodiesShareOneProcessWideBudget) {
    start({"--max-body-bytes-in-flight", "1500"});
    // One request holds 999 bytes of the budget: all of its body but the last byte has arrived.
    WireConnection holder(port());
    ASSERT_TRUE(holder.send(post_me("Content-Length: 1000\r\n", std::string(999, 'z'))));

    // 501 bytes are left once the held ones are read; one more does not fit, however the body comes.
    const std::string invite = post_me("Content-Length: 502\r\nExpect: 100-continue\r\n");
    EXPECT_EQ(settled_invitation_status(port(), invite), 503);
    const std::string body(502, 'x');
    const std::vector<Exchange> refused = {
        exchange(port(), post_me("Content-Length: 502\r\n", body)),
        exchange(port(), invite),
        exchange(port(), post_me("Transfer-Encoding: chunked\r\n", "1f6\r\n" + body + "\r\n0\r\n\r\n")),
    };
    for (const Exchange& answer : refused) {
        ASSERT_TRUE(answer.first.has_value());
        EXPECT_EQ(answer.first->status, 503);
        EXPECT_EQ(answer.first->body, BUSY);
        EXPECT_EQ(answer.first->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(answer.then_closed);
    }
    // What is left still fits beside the held request.
    EXPECT_EQ(exchange(port(), post_me("Connection: close\r\nContent-Length: 501\r\n", std::string(501, 'y')))
                  .first->status,
              200);

    // Once the held request is answered and gone, its share is free again.
    ASSERT_TRUE(holder.send("z"));
    std::optional<WireResponse> held = holder.read_response();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, 200);
    holder.send(post_me("Connection: close\r\nContent-Length: 0\r\n"));
    ASSERT_TRUE(holder.read_response().has_value());
    EXPECT_TRUE(holder.closed_by_peer());
    EXPECT_EQ(exchange(port(), post_me("Connection: close\r\nContent-Length: 1200\r\n", std::string(1200, 'w')))
                  .first->status,
              200);

}

// A declared length is a claim, not bytes: heads that announce the largest
// body and send none of it take nothing from the other requests' bodies.
TEST_F(ServiceListener, ClaimedLengthsDoNotLockOutOtherBodies) {
    start();
    std::vector<std::unique_ptr<WireConnection>> heads;
    // From four clients, each at its whole share of the connections.
    const char* const clients[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 256; ++i) {
        heads.push_back(std::make_unique<WireConnection>(port(), clients[i % 4]));
        ASSERT_TRUE(heads.back()->send(post_me("Content-Length: 1048576\r\nExpect: 100-continue\r\n")));
    }
    // Each head has been read once its body is invited.
    for (auto& head : heads) {
        std::optional<WireResponse> invited = head->read_response(true);
        ASSERT_TRUE(invited.has_value());
        ASSERT_EQ(invited->status, 100);
    }

    const std::string body(17, 'b');
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"declared length", post_me("Connection: close\r\nContent-Length: 17\r\n", body), 200},
        {"chunked", post_me("Connection: close\r\nTransfer-Encoding: chunked\r\n", "11\r\n" + body + "\r\n0\r\n\r\n"),
         200},
        {"unknown route",
         std::string("POST /v1/none HTTP/1.1\r\nHost: ") + API + "\r\nConnection: close\r\nContent-Length: 17\r\n\r\n" +
             body,
         404},
    };
    for (const Case& c : cases) {
        const Exchange answer = exchange(port(), c.bytes);
        ASSERT_TRUE(answer.first.has_value()) << c.what;
        EXPECT_EQ(answer.first->status, c.status) << c.what;
    }
    WireConnection invited(port());
    ASSERT_TRUE(invited.send(post_me("Content-Length: 17\r\nExpect: 100-continue\r\n")));
    std::optional<WireResponse> interim = invited.read_response(true);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(invited.send(body));
    std::optional<WireResponse> answer = invited.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
}

// The status of a /health request on a new connection from `source`, kept
// open in `held`; 0 when the connection was closed unanswered.
int ask_on_new_connection(std::vector<std::unique_ptr<WireConnection>>& held, std::uint16_t port, const char* source,
                          const std::string& extra_headers = "") {
    held.push_back(std::make_unique<WireConnection>(port, source));
    WireConnection& connection = *held.back();
    if (!connection.connected()) return 0;
    connection.send("GET /health HTTP/1.1\r\nHost: x.test\r\n" + extra_headers + "\r\n");
    std::optional<WireResponse> answer = connection.read_response();
    if (!answer) return 0;
    if (answer->status == 503) {
        EXPECT_EQ(answer->body, BUSY);
        EXPECT_TRUE(connection.closed_by_peer());
    }
    return answer->status;
}

// The status of a /health request from `source` on a new connection, asked
// again (each refused try closed first) until it is answered 200, as it is
// once a connection doing nothing gives way to it; the answered connection
// is kept in `held`.
int ask_until_answered(std::vector<std::unique_ptr<WireConnection>>& held, std::uint16_t port, const char* source) {
    std::vector<std::unique_ptr<WireConnection>> tries;
    int status = 0;
    eventually(
        [&] {
            tries.clear();
            status = ask_on_new_connection(tries, port, source);
            return status == 200;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (status == 200) held.push_back(std::move(tries.back()));
    return status;
}

// Waits until the service has answered or closed `count` of `connections`:
// those given way to a newcomer, each of which acts on its own strand, maybe
// only after the newcomer has been answered. A request sent on one before
// that is still served, as on one that does something meanwhile.
template <class Connections>
bool given_way(const Connections& connections, int count) {
    return eventually(
        [&] {
            int heard = 0;
            for (const auto& connection : connections) {
                pollfd entry{connection->fd(), POLLIN, 0};
                heard += ::poll(&entry, 1, 0) > 0 ? 1 : 0;
            }
            return heard >= count;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
}

// The status of a /health request on a connection already open; 0 when it
// was closed.
int ask_again(WireConnection& connection) {
    if (!connection.send("GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n")) return 0;
    const std::optional<WireResponse> answer = connection.read_response();
    return answer ? answer->status : 0;
}

// One client holds only its share of the connections (16 of 48 here): past
// it its connections are answered busy, past twice it closed unanswered, and
// another client is still served. The refused connections whose answers are
// still open take none of the bound; at the bound a newcomer takes the place
// of an idle connection of a client holding the most, once it has been
// idle a while.
TEST_F(ServiceListener, OneClientHoldsOnlyItsShareOfConnections) {
    // Nothing is let go for being idle while the test holds it.
    start({"--max-connections", "48", "--idle-timeout-ms", "600000", "--header-timeout-ms", "600000"});
    std::vector<std::unique_ptr<WireConnection>> first, others;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ask_on_new_connection(first, port(), "127.0.0.2"), 200) << i;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ask_on_new_connection(first, port(), "127.0.0.2"), 503) << i;
    EXPECT_EQ(ask_on_new_connection(first, port(), "127.0.0.2"), 0);
    EXPECT_EQ(ask_on_new_connection(others, port(), "127.0.0.3"), 200);

    // 33 connections are open, 17 of them admitted: a third client takes
    // its whole share, and is then refused.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ask_on_new_connection(others, port(), "127.0.0.4"), 200) << i;
    EXPECT_EQ(ask_on_new_connection(others, port(), "127.0.0.4"), 503);
    // A fourth fills the bound; a fifth is answered in place of an idle
    // connection of the first client's or the third's.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(ask_on_new_connection(others, port(), "127.0.0.5"), 200) << i;
    EXPECT_EQ(ask_until_answered(others, port(), "127.0.0.6"), 200);
    // The admitted are still served, all but the one that gave way (others:
    // 127.0.0.3's one, then the third client's).
    std::vector<const WireConnection*> holders;
    for (int i = 0; i < 16; ++i) holders.insert(holders.end(), {first[i].get(), others[1 + i].get()});
    ASSERT_TRUE(given_way(holders, 1));
    int answered = 0;
    for (int i = 0; i < 16; ++i) answered += (ask_again(*first[i]) == 200) + (ask_again(*others[1 + i]) == 200);
    EXPECT_EQ(answered, 31);
    EXPECT_EQ(ask_again(*others.front()), 200);

    // Once the first client has let its connections go, its share is back.
    first.clear();
    others.clear();
    std::vector<std::unique_ptr<WireConnection>> later;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ask_until_answered(later, port(), "127.0.0.2"), 200) << i;
}

// An allowlisted proxy carries many clients: it is held only by the
// process-wide bound. A client beside it is still held to its share.
TEST_F(ServiceListener, AnAllowlistedProxyIsNotHeldToOneClientsShare) {
    start({"--max-connections", "48", "--trusted-proxy", "127.0.0.9", "--idle-timeout-ms", "600000",
           "--header-timeout-ms", "600000"});
    std::vector<std::unique_ptr<WireConnection>> held;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ask_on_new_connection(held, port(), "127.0.0.2"), 200) << i;
    EXPECT_EQ(ask_on_new_connection(held, port(), "127.0.0.2"), 503);
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(ask_on_new_connection(held, port(), "127.0.0.9", "X-Forwarded-For: 198.51.100.7\r\n"), 200) << i;
    }
}

// 16 addresses hold every connection of the bound, each its whole share,
// each in a way that holds one without a request being handled: idle
// between requests, a header stalled, a body stalled. Newcomers from 16
// other addresses are still answered once those have done nothing a while,
// each in place of one of theirs (an idle one closed, a stalled request
// answered 503), and the refusals whose answers are still open take none
// of the bound.
TEST_F(ServiceListener, ANewcomerIsAnsweredWhileSixteenAddressesHoldEveryConnection) {
    enum class Hold { idle, header, body };
    for (const Hold hold : {Hold::idle, Hold::header, Hold::body}) {
        SCOPED_TRACE(hold == Hold::idle ? "idle" : hold == Hold::header ? "trickled header" : "trickled body");
        // Nothing is let go for being slow while the test holds it.
        start({"--max-connections", "256", "--idle-timeout-ms", "600000", "--header-timeout-ms", "600000",
               "--transfer-timeout-ms", "600000"});
        std::vector<std::unique_ptr<WireConnection>> held, refused, newcomers;
        for (int a = 1; a <= 16; ++a) {
            const std::string source = "127.0.1." + std::to_string(a);
            for (int i = 0; i < 16; ++i) {
                held.push_back(std::make_unique<WireConnection>(port(), source.c_str()));
                WireConnection& connection = *held.back();
                if (hold == Hold::idle) {
                    ASSERT_EQ(ask_again(connection), 200);
                } else {
                    ASSERT_TRUE(connection.send(hold == Hold::header ? std::string("GET /health HTTP/1.1\r\nHo")
                                                                     : post_me("Content-Length: 10\r\n", "abc")));
                }
            }
            // One more is past its share: all 16 before it were taken in.
            ASSERT_EQ(ask_on_new_connection(refused, port(), source.c_str()), 503);
        }
        for (int n = 1; n <= 16; ++n) {
            EXPECT_EQ(ask_until_answered(newcomers, port(), ("127.0.2." + std::to_string(n)).c_str()), 200) << n;
        }
        // Each held connection ends its request: all are answered but the 16
        // that gave way (those quiet the longest, of the addresses holding
        // the most), closed when idle, answered 503 when their request stalled.
        const int gave_way = hold == Hold::idle ? 0 : 503;
        ASSERT_TRUE(given_way(held, 16));
        std::vector<int> statuses;
        for (auto& connection : held) {
            if (hold == Hold::idle) {
                statuses.push_back(ask_again(*connection));
                continue;
            }
            connection->send(hold == Hold::header ? "st: x.test\r\n\r\n" : "defghij");
            const std::optional<WireResponse> answer = connection->read_response();
            statuses.push_back(answer ? answer->status : 0);
        }
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), gave_way), 16);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 240);
        held.clear();
        refused.clear();
        newcomers.clear();
        service_->process.send_signal(SIGTERM);
        ASSERT_EQ(service_->process.wait(), 0) << service_->process.error_output();
        service_.reset();
    }
}

// Whether the server has closed this connection, without waiting for it.
bool closed_now(const WireConnection& connection) {
    pollfd entry{connection.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(connection.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A hunter's five kept-alive connections (two game windows and the
// launcher), each used over and over, beside 64 addresses holding four
// connections each, all the bound has left, that reconnect whenever one of
// theirs is closed. She is the holder with the most, yet only connections
// left idle a while give way to the reconnecting ones: none of hers is
// closed, and every request she sends is answered.
TEST_F(ServiceListener, AHuntersKeptAliveConnectionsLoseNothingBesideReconnectingHolders) {
    start({"--max-connections", "256"});
    std::vector<std::unique_ptr<WireConnection>> hunter;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ask_on_new_connection(hunter, port(), "127.0.4.1"), 200) << i;
    struct Holder {
        std::string source;
        std::unique_ptr<WireConnection> connection;
    };
    std::vector<Holder> holders;
    for (int a = 1; a <= 64; ++a) {
        for (int i = 0; i < 4; ++i) holders.push_back({"127.0.5." + std::to_string(a), nullptr});
    }
    std::atomic<bool> done{false};
    std::atomic<int> replaced{0};  // holders' connections closed and opened again
    std::thread churn([&] {
        while (!done.load()) {
            for (Holder& holder : holders) {
                if (holder.connection && !closed_now(*holder.connection)) continue;
                if (holder.connection) ++replaced;
                holder.connection = std::make_unique<WireConnection>(port(), holder.source.c_str());
                // Refused while the bound is full of busy ones: tried again on the next pass.
                if (ask_again(*holder.connection) != 200) holder.connection.reset();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a pass, not a wait
        }
    });

    // She uses each connection in turn, one every 40 ms, until the holders
    // have had hundreds of connections replaced around her.
    const std::string request = "GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n";
    int sent = 0, answered = 0, closed_before_use = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((replaced.load() < 300 || sent < 100) && std::chrono::steady_clock::now() < deadline) {
        for (auto& connection : hunter) {
            if (closed_now(*connection)) {
                ++closed_before_use;
                connection = std::make_unique<WireConnection>(port(), "127.0.4.1");
            }
            if (!connection->send(request)) continue;
            ++sent;
            try {
                const std::optional<WireResponse> answer = connection->read_response();
                if (answer && answer->status == 200) ++answered;
            } catch (const CutAnswer&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));  // her pace
        }
    }
    done = true;
    churn.join();
    EXPECT_GE(replaced.load(), 300);
    EXPECT_EQ(closed_before_use, 0);
    EXPECT_EQ(answered, sent);
    EXPECT_GE(sent, 100);
}

// A client sends a request on each of 600 idle kept-alive connections just
// as it gives way to a newcomer: each is answered or meets a clean close
// (the client then sends it again on a new connection), none is reset, and
// no newcomer is dropped. The 640 of the bound are held by 40 addresses,
// one connection of each in turn, so they give way in the order they were
// used, and each newcomer races the request on the one it takes the place of.
TEST_F(ServiceListener, RequestsOnIdleConnectionsGivingWayAreAnsweredOrClosedNeverReset) {
    start({"--max-connections", "640"});
    const auto holder = [](std::size_t i) { return "127.0.13." + std::to_string(1 + i % 40); };
    std::vector<std::unique_ptr<WireConnection>> held, probe, newcomers;
    for (std::size_t i = 0; i < 640; ++i) ASSERT_EQ(ask_on_new_connection(held, port(), holder(i).c_str()), 200) << i;
    // Once all of them have been quiet a while (the last used as well as
    // the first: twice the 3 seconds), a newcomer takes the place of the first.
    const auto used = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - used >= std::chrono::seconds(6); },
                           std::chrono::seconds(30), std::chrono::milliseconds(50)));
    ASSERT_EQ(ask_until_answered(probe, port(), "127.0.14.1"), 200);
    ASSERT_TRUE(held.front()->closed_by_peer());
    GiveWayRace race;
    race_give_way(
        port(), held, 1, 601,
        [](std::size_t i) { return "127.0." + std::to_string(20 + (i - 1) / 200) + "." + std::to_string(1 + (i - 1) % 200); },
        "GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n", newcomers, race);
    EXPECT_EQ(race.reset, 0);
    EXPECT_EQ(race.cut + race.wrong, 0);
    EXPECT_EQ(race.outcomes(), 600);
    EXPECT_EQ(race.newcomers_lost, 0);
    // Each newcomer answered took the place of one of the quietest: most of
    // those raced gave way (the others were served, a later one giving way
    // in their place, until none of the 40 spare was left).
    EXPECT_GE(race.gave_way(), 300) << race.answered << " kept, " << race.newcomers_refused << " newcomers refused";
}

// Holders that pipeline requests as fast as the service reads them and
// never read an answer fill the bound; once their answers have stalled a
// while they count as doing nothing, and a newcomer is answered in place
// of one of them.
TEST_F(ServiceListener, ANewcomerIsAnsweredBesideHoldersThatPipelineAndNeverRead) {
    // Four of them fill a bound of four: each has megabytes of answers to stall.
    start({"--max-connections", "4", "--transfer-timeout-ms", "600000", "--idle-timeout-ms", "600000",
           "--header-timeout-ms", "600000"});
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += "GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n";
    std::vector<std::unique_ptr<WireConnection>> held;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ask_on_new_connection(held, port(), "127.0.6.1"), 200) << i;
        // Requests, never reading an answer, until the service stops taking
        // them (for a quarter of a second, as once its answers stall) or 8 MiB.
        const int fd = held.back()->fd();
        std::size_t sent = 0;
        pollfd room{fd, POLLOUT, 0};
        while (sent < 8 * 1024 * 1024 && ::poll(&room, 1, 250) > 0) {
            const std::size_t at = sent % burst.size();  // whole requests, however the socket splits them
            const ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
    }
    EXPECT_EQ(ask_until_answered(held, port(), "127.0.6.2"), 200);
}

// Unfinished bodies of a mebibyte from 32 addresses hold the whole body
// budget; an upload of three mebibytes (a trophy photograph) arriving fast
// is the largest holder, yet the slowest bodies give way to it, each
// answered 503, and it completes.
TEST_F(ServiceListener, AnUploadCompletesBesideManyHoldersOfUnfinishedBodies) {
    constexpr std::size_t MIB = 1024 * 1024;
    constexpr std::size_t BUDGET = 32 * MIB;
    constexpr std::size_t SHARE = 8 * MIB;  // one largest body
    start({"--max-body-bytes-in-flight", std::to_string(BUDGET), "--transfer-timeout-ms", "600000"});
    std::vector<std::unique_ptr<WireConnection>> held;
    for (int a = 1; a <= 32; ++a) {
        const std::string source = "127.0.7." + std::to_string(a);
        held.push_back(std::make_unique<WireConnection>(port(), source.c_str()));
        ASSERT_TRUE(held.back()->send(post_me("Content-Length: 1048576\r\n", std::string(MIB - 1, 'h'))));
        // Its bytes have been read once its share is spent by them.
        const std::string past_share =
            post_me("Content-Length: " + std::to_string(SHARE - (MIB - 1) + 1) + "\r\nExpect: 100-continue\r\n");
        ASSERT_EQ(settled_invitation_status(port(), past_share, source.c_str()), 503) << a;
    }
    const Exchange upload =
        exchange(port(), post_me("Connection: close\r\nContent-Length: 3145728\r\n", std::string(3 * MIB, 'p')),
                 "127.0.8.1");
    ASSERT_TRUE(upload.first.has_value());
    EXPECT_EQ(upload.first->status, 200);

    std::vector<int> statuses;
    for (auto& connection : held) {
        connection->send("h");
        const std::optional<WireResponse> answer = connection->read_response();
        statuses.push_back(answer ? answer->status : 0);
    }
    const auto gave_way = std::count(statuses.begin(), statuses.end(), 503);
    EXPECT_GE(gave_way, 3);
    EXPECT_LE(gave_way, 5);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200) + gave_way, 32);
}

// 16 addresses hold the body budget with two unfinished bodies each, every
// one a byte short. Bodies over the heartbeat's limit hold only the part the
// budget does not keep for small bodies: a newcomer's sign-in and small POST
// find the kept part, and its large POST takes the place of one of theirs.
// Small bodies hold all of it: the sign-in takes the place of one of theirs.
// A body that gives way is answered 503.
TEST_F(ServiceListener, ANewcomerIsAnsweredWhileSixteenAddressesHoldTheBodyBudget) {
    constexpr std::size_t MIB = 1024 * 1024;
    struct Case {
        const char* what;
        std::size_t body;    // each held body's declared length
        std::size_t budget;  // all but a few bytes held outside the kept eighth
    };
    const Case cases[] = {
        {"large bodies", 2 * MIB, 64 * MIB * 8 / 7 + 8},
        {"small bodies", 64 * 1024, 2 * MIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = account_service_arguments(dir_ / c.what);
        for (const std::string& option : {std::string("--max-body-bytes"), std::to_string(c.body),
                                          std::string("--max-body-bytes-in-flight"), std::to_string(c.budget)}) {
            arguments.push_back(option);
        }
        service_ = std::make_unique<RunningService>(arguments);
        ASSERT_NE(port(), 0) << service_->process.error_output();
        const std::size_t share = std::max(c.budget / 16, c.body);
        std::vector<std::unique_ptr<WireConnection>> held;
        for (int a = 1; a <= 16; ++a) {
            const std::string source = "127.0.1." + std::to_string(a);
            for (int i = 0; i < 2; ++i) {
                held.push_back(std::make_unique<WireConnection>(port(), source.c_str()));
                ASSERT_TRUE(held.back()->send(post_me("Content-Length: " + std::to_string(c.body) + "\r\n",
                                                      std::string(c.body - 1, 'h'))));
            }
            // The address's share is spent once its bytes have been read.
            const std::string past_share =
                post_me("Content-Length: " + std::to_string(share - 2 * (c.body - 1) + 1) + "\r\nExpect: 100-continue\r\n");
            ASSERT_EQ(settled_invitation_status(port(), past_share, source.c_str()), 503) << a;
        }

        const auto newcomer = [&](const std::string& target, const std::string& host, const std::string& body) {
            const Exchange answer = exchange(port(),
                                             "POST " + target + " HTTP/1.1\r\nHost: " + host +
                                                 "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                             "127.0.2.1");
            return answer.first ? *answer.first : WireResponse{};
        };
        const WireResponse sign_in = newcomer("/vessaline/v1/login", "127.0.0.1",
                                              R"({"username":"nobody","password":"not the password"})");
        EXPECT_EQ(sign_in.status, 401) << sign_in.body;
        const WireResponse small = newcomer("/v1/Me/me", API, std::string(100, ' '));
        EXPECT_EQ(small.status, 401) << small.body;  // read whole, and refused for its missing session
        if (c.body > MIB) {
            const WireResponse large = newcomer("/v1/Me/me", API, std::string(3 * MIB / 2, ' '));
            EXPECT_EQ(large.status, 401) << large.body;
        }

        // Each held body ends: all are answered, the one that gave way 503.
        std::vector<int> statuses;
        for (auto& connection : held) {
            connection->send("h");
            const std::optional<WireResponse> answer = connection->read_response();
            statuses.push_back(answer ? answer->status : 0);
        }
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 31);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 1);
        held.clear();
        service_->process.send_signal(SIGTERM);
        ASSERT_EQ(service_->process.wait(), 0) << service_->process.error_output();
        service_.reset();
    }
}

// One IPv6 client with many /64s of one /48, in a network namespace of the
// test's own where every address of 2001:db8::/32 is this host's: each /64
// holds its share, all of them together four, and at the full bound a
// newcomer from another /48 is answered in place of one of theirs.
TEST_F(ServiceListener, OneIPv6ClientsManySlash64sAreOneHolder) {
    const bool isolated = in_private_ipv6_network([&] {
        start({"--listen", "::1", "--max-connections", "256", "--idle-timeout-ms", "600000", "--header-timeout-ms",
               "600000"});
        if (HasFatalFailure()) return;
        std::vector<std::unique_ptr<WireConnection>> held, refused, newcomers;
        const auto address = [](int wide, int net, int host) {
            return "2001:db8:" + std::to_string(wide) + ":" + std::to_string(net) + "::" + std::to_string(host);
        };
        // Three /48s of 16 /64s with four connections each, then one more
        // /64 of each: the /48's four shares are spent.
        for (int wide = 1; wide <= 3; ++wide) {
            for (int net = 1; net <= 16; ++net) {
                for (int host = 1; host <= 4; ++host) {
                    ASSERT_EQ(ask_on_new_connection(held, port(), address(wide, net, host).c_str()), 200);
                }
            }
            EXPECT_EQ(ask_on_new_connection(refused, port(), address(wide, 99, 1).c_str()), 503);
        }
        // A fourth /48 fills the bound from four /64s, each of which holds one share.
        for (int net = 1; net <= 4; ++net) {
            for (int host = 1; host <= 16; ++host) {
                ASSERT_EQ(ask_on_new_connection(held, port(), address(4, net, host).c_str()), 200);
            }
            EXPECT_EQ(ask_on_new_connection(refused, port(), address(4, net, 99).c_str()), 503);
        }
        EXPECT_EQ(ask_until_answered(newcomers, port(), "2001:db8:9::1"), 200);
        ASSERT_TRUE(given_way(held, 1));
        int answered = 0;
        for (auto& connection : held) answered += ask_again(*connection) == 200 ? 1 : 0;
        EXPECT_EQ(answered, 255);
        held.clear();
        refused.clear();
        newcomers.clear();
        service_->process.send_signal(SIGTERM);
        EXPECT_EQ(service_->process.wait(), 0) << service_->process.error_output();
        service_.reset();
    });
    if (!isolated) GTEST_SKIP() << "this machine gives the test no network namespace of its own";
}

TEST_F(ServiceListener, TheDefaultBoundTakesEightMebibytes) {
    start();
    const std::string bound(8 * 1024 * 1024, 'm');
    EXPECT_EQ(exchange(port(), post_me("Connection: close\r\nContent-Length: 8388608\r\n", bound)).first->status,
              200);
    const Exchange too_large = exchange(port(), post_me("Content-Length: 8388609\r\n"));
    ASSERT_TRUE(too_large.first.has_value());
    EXPECT_EQ(too_large.first->status, 413);
    EXPECT_EQ(too_large.first->body, INVALID);
}

// Every route that loads is one the listener can write: no 500 on replay.
TEST(ServiceReplay, EveryLoadedRouteIsWritten) {
    server::testing::CorpusFixture fixture;
    devdata::CapturedFlow empty = server::testing::get_flow(3, "https://api.brackmoor.test/v1/empty", "");
    empty.status = 204;
    empty.response_headers = {{"Cache-Control", "no-store,\tprivate"}, {"ETag", std::string("\"a\x01\"")}};
    fixture.writer.add(empty);
    devdata::CapturedFlow cached = server::testing::get_flow(4, "https://api.brackmoor.test/v1/cached", "");
    cached.status = 304;
    cached.response_headers = {{"ETag", "\"v1\""}, {"Expires", std::string("0\x00", 2)}};
    fixture.writer.add(cached);
    fixture.writer.write_manifest();

    RunningService service(
        {"--corpus", fixture.root().string(), "--legacy-state", (fixture.dir.path() / "legacy.json").string()});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    struct Case {
        const char* target;
        int status;
        std::string head;
    };
    const Case cases[] = {
        {"/v1/empty", 204, "HTTP/1.1 204 No Content\r\nCache-Control: no-store,\tprivate\r\n"},
        {"/v1/cached", 304, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = http_request(service.port, "GET", API, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_TRUE(answer.head.starts_with(c.head)) << answer.head;
        EXPECT_EQ(answer.body, "");
    }
    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0);
}

// The bytes the service has yet to read on its end of the loopback
// connection whose client end is `client`, from the kernel's socket table;
// nothing while that end is not listed.
std::optional<unsigned long> unread_by_service(std::uint16_t service, const WireConnection& client) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
    const unsigned long client_port = ntohs(local.sin_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    const auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, peer, state, queues;
        fields >> slot >> own >> peer >> state >> queues;
        if (port_of(own) != service || port_of(peer) != client_port) continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// Whether the service has read every byte sent on the connection: none is
// left unacknowledged on the client's side, none unread on the service's.
bool read_whole_by_service(std::uint16_t service, const WireConnection& client) {
    int unacknowledged = 0;
    if (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
    return unread_by_service(service, client) == 0UL;
}

// Connections the test holds open while the service stops: two of them
// trickle a byte of their body every few milliseconds until closed.
struct HeldBodies {
    std::vector<std::unique_ptr<WireConnection>> connections;
    std::vector<std::jthread> tricklers;  // declared last: stopped and joined first on the way out
    void trickle(WireConnection& connection) {
        tricklers.emplace_back([&connection](std::stop_token stop) {
            while (!stop.stop_requested() && connection.send("x")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the client's own pace
            }
        });
    }
};

// The half-sent header and bodies of a stop, from four addresses: each body
// is declared longer than it will ever be, its header in (answered 100
// Continue) and part of it sent; the last two trickle on.
void hold_half_sent_bodies(std::uint16_t port, HeldBodies& held, const std::string& target) {
    for (int a = 2; a <= 5; ++a) {
        const std::string source = "127.0.3." + std::to_string(a);
        held.connections.push_back(std::make_unique<WireConnection>(port, source.c_str()));
        WireConnection& connection = *held.connections.back();
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send("POST " + target + " HTTP/1.1\r\nHost: " + API +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n"
                                    "Expect: 100-continue\r\n\r\n"));
        const std::optional<WireResponse> invited = connection.read_response(true);
        ASSERT_TRUE(invited.has_value());
        ASSERT_EQ(invited->status, 100);  // its header is in: the body is what it holds
        ASSERT_TRUE(connection.send(R"({"username":"held)"));
        if (a > 3) held.trickle(connection);
    }
}

// SIGTERM while bodies are still arriving, slowly or not at all: their
// requests were never taken, so they are closed unanswered at once, with
// the idle and half-header connections, and the service exits. The
// transfer time-out is an hour: nothing here waits for one to end.
TEST_F(ServiceListener, StopClosesRequestsWhoseBodyIsStillArriving) {
    start({"--io-threads", "1", "--transfer-timeout-ms", "3600000", "--header-timeout-ms", "3600000",
           "--idle-timeout-ms", "3600000"});
    HeldBodies held;
    ASSERT_NO_FATAL_FAILURE(hold_half_sent_bodies(port(), held, "/v1/Me/me"));
    WireConnection half_header(port());
    ASSERT_TRUE(half_header.send("GET /health HTTP/1.1\r\nHo"));
    std::vector<std::unique_ptr<WireConnection>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<WireConnection>(port()));
    // Each connection has been taken in once it is answered.
    for (auto& connection : idle) {
        ASSERT_TRUE(connection->send("GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n"));
        ASSERT_TRUE(connection->read_response().has_value());
    }

    service_->process.send_signal(SIGTERM);
    for (auto& connection : idle) EXPECT_TRUE(connection->closed_by_peer());
    EXPECT_TRUE(half_header.closed_by_peer());
    for (auto& connection : held.connections) {
        EXPECT_FALSE(connection->read_response().has_value()) << "a body never read whole was answered";
    }
    const std::optional<int> exit = service_->process.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << "still running with half-sent bodies open";
    EXPECT_EQ(*exit, 0) << service_->process.error_output();
    EXPECT_FALSE(WireConnection(port()).connected());
    service_->port = 0;  // already stopped
}

// A registration read whole before SIGTERM has been taken: it is answered,
// the connection closed after it, and the account is there after a restart,
// though four half-sent registrations (two trickling) are open beside it;
// those end unanswered, and the service exits without waiting for them.
TEST(ServiceStop, ARegistrationTakenBeforeTheStopIsAnsweredAndKept) {
    testing::TempDir dir;
    std::vector<std::string> arguments = account_service_arguments(dir.path());
    arguments.insert(arguments.end(), {"--transfer-timeout-ms", "3600000", "--header-timeout-ms", "3600000"});
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    const std::uint16_t port = service->port;

    HeldBodies held;
    ASSERT_NO_FATAL_FAILURE(hold_half_sent_bodies(port, held, "/vessaline/v1/register"));
    const std::string account = R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})";
    WireConnection registering(port);
    ASSERT_TRUE(registering.send("POST /vessaline/v1/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(account.size()) + "\r\n\r\n" + account));
    // Taken: every byte of it has left the socket for the service.
    ASSERT_TRUE(eventually([&] { return read_whole_by_service(port, registering); }));
    service->process.send_signal(SIGTERM);

    const std::optional<WireResponse> registered = registering.read_response();
    ASSERT_TRUE(registered.has_value()) << "a request read whole went unanswered";
    EXPECT_EQ(registered->status, 201) << registered->body;
    EXPECT_TRUE(registering.closed_by_peer());
    for (auto& connection : held.connections) EXPECT_FALSE(connection->read_response().has_value());
    const std::optional<int> exit = service->process.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << "still running with half-sent bodies open";
    EXPECT_EQ(*exit, 0) << service->process.error_output();
    service.reset();

    RunningService restarted(arguments);
    ASSERT_NE(restarted.port, 0) << restarted.process.error_output();
    const std::string login = R"({"username":"alice","password":"correct horse battery"})";
    const HttpAnswer signed_in = http_request(restarted.port, "POST", "127.0.0.1", "/vessaline/v1/login", login,
                                              {{"Content-Type", "application/json"}});
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    restarted.process.send_signal(SIGTERM);
    EXPECT_EQ(restarted.process.wait(), 0) << restarted.process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
