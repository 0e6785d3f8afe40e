// A loopback stand-in for the service behind the bridge: it answers the
// mint's three requests and the page routes from per-path scripts, and
// records everything.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "support/recording_http_server.hpp"

namespace brackmoor::testing {

inline constexpr const char* BEARER = "bearer-SECRET-7f3a";
inline constexpr const char* CATALOGUE =
    R"({"client_build":"cb-1","reserves":[{"id":"r1","spawns":[{"id":7}]}],"loadouts":[{"id":"l1"}],"time_options":[{"id":3}]})";

// Pads to 40 characters: n = 1 gives "5e551" followed by 35 letters a. The digits of n end at the
// first a, so different numbers give different sessions.
inline std::string session_number(int n) {
    std::string hex = "5e55" + std::to_string(n);
    return hex + std::string(40 - hex.size(), 'a');
}

inline json::Value account_record(const std::string& bearer = BEARER) {
    return json::Object{{"id", 7},
                        {"username", "Hunter"},
                        {"hostname", "hunter"},
                        {"compat", json::Object{{"account_id", "acc-1"}, {"session_token", bearer}}}};
}

// A loopback listener whose kernel takes connections that nothing ever
// answers (a service stopped by a signal).
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The address is zeroed, so port 0 is bound and the kernel picks a free one; getsockname
        // then reads back which. The order of the conditions matters, as each call needs the one
        // before it to have succeeded.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        // Until here the accepted connections stay open, so the peer sees silence rather than a
        // closed connection.
        for (const int taken : taken_) ::close(taken);
        ::close(fd);
    }
    // A copy would close the same descriptors a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Whether a connection waits in the backlog now; it is taken off it (and
    // held open, still unanswered), so the next one can be seen.
    bool connected() {
        pollfd p{fd, POLLIN, 0};
        // The zero time-out makes this a check, not a wait; accept4 on this blocking socket would
        // otherwise hang when no connection is there. With two waiting, three calls return true,
        // true, false.
        if (::poll(&p, 1, 0) != 1) return false;
        const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) return false;
        taken_.push_back(taken);
        return true;
    }

private:
    std::vector<int> taken_;
};

class ServiceStandIn {
public:
    using Answer = ScriptedAnswer;

    ServiceStandIn()
        : server_([this](const RecordedRequest& request) { return answer(request); }) {}

    std::string origin() const { return server_.origin(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Targets are compared whole, so a request with a query string is not counted under its bare
    // path.
    int count(std::string_view target) const {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.target == target ? 1 : 0;
        return n;
    }
    // Replaces any earlier script for the target and may be called while requests are being
    // answered. An empty function brings the built-in answer back.
    void set(const std::string& target, std::function<Answer(const RecordedRequest&)> script) {
        const std::lock_guard<std::mutex> guard(mutex_);
        scripts_[target] = std::move(script);
    }
    void set_json(const std::string& target, int status, const std::string& body) {
        set(target, [status, body](const RecordedRequest&) { return Answer::json(status, body); });
    }

private:
    Answer answer(const RecordedRequest& request) {
        // The script is copied under the lock and run after its release, so a slow script does not
        // hold up other requests and a script may itself call set. Each request runs a fresh copy:
        // a counter captured by value would start over each time, so capture shared state by
        // reference or pointer.
        std::function<Answer(const RecordedRequest&)> script;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (auto found = scripts_.find(request.target); found != scripts_.end()) script = found->second;
        }
        if (script) return script(request);
        if (request.target == "/vessaline/v1/catalog") return Answer::json(200, CATALOGUE);
        if (request.target == "/vessaline/v1/launch") {
            // The counter moves only when this built-in answer is used, so the first unscripted
            // launch gets session_number(1) however many scripted ones came before.
            return Answer::json(200, R"({"session":")" + session_number(++launches_) + R"(","status":"ok"})");
        }
        // An unknown target also gets 200 and an empty object, so a misspelt path does not show up
        // as an error status.
        return Answer::json(200, "{}");
    }

    std::mutex mutex_;
    std::map<std::string, std::function<Answer(const RecordedRequest&)>> scripts_;
    std::atomic<int> launches_{0};
    // Declared last so that the mutex, scripts and counter its handler uses exist before it starts
    // and are destroyed after it.
    RecordingHttpServer server_;
};

// A busy machine running sanitized builds can take seconds for a 4 MiB
// answer: only the tests about a stall use a short time-out.
inline constexpr double TEST_TIMEOUT_SECONDS = 120.0;

struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<launcher::FallbackNotes> make() {
        // The callback holds a plain pointer to this object, so it must outlive the notes it
        // makes. The lock lets lines arrive from several threads; a test reading them meanwhile
        // must take it too.
        return std::make_shared<launcher::FallbackNotes>([this](std::string_view line) {
            const std::lock_guard<std::mutex> guard(mutex);
            lines.emplace_back(line);
        });
    }
};

// The service must already be listening, since its origin is read here. A shorter timeout leaves
// mint_timeout at 120 seconds, so a stall test does not also cut the mint short.
inline std::unique_ptr<launcher::AccountReadProxy> make_bridge(const ServiceStandIn& service, const Clock* clock,
                                                               std::shared_ptr<launcher::FallbackNotes> notes = {},
                                                               double timeout = TEST_TIMEOUT_SECONDS) {
    launcher::AccountReadProxyOptions options;
    options.clock = clock;
    options.notes = std::move(notes);
    options.timeout = timeout;
    options.mint_timeout = TEST_TIMEOUT_SECONDS;
    return std::make_unique<launcher::AccountReadProxy>(service.origin(), std::move(options));
}

inline json::Value parse(std::string_view text) { return json::parse(text); }

// How often the notes counted (route, reason).
inline std::int64_t note_count(const json::Value& snapshot, std::string_view route, std::string_view reason) {
    for (const json::Value& row : snapshot.at("counts").as_array()) {
        if (row.at("route").as_string() == route && row.at("reason").as_string() == reason) return row.at("n").as_int64();
    }
    return 0;
}

}  // namespace brackmoor::testing
