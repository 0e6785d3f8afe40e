// A loopback stand-in for the service behind the bridge: it answers the
// mint's three requests and the page routes from per-path scripts, and
// records everything.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "support/recording_http_server.hpp"

namespace brackmoor::testing {

inline constexpr const char* BEARER = "bearer-SECRET-7f3a";
inline constexpr const char* CATALOGUE =
    R"({"client_build":"cb-1","reserves":[{"id":"r1","spawns":[{"id":7}]}],"loadouts":[{"id":"l1"}],"time_options":[{"id":3}]})";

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

class ServiceStandIn {
public:
    using Answer = ScriptedAnswer;

    ServiceStandIn()
        : server_([this](const RecordedRequest& request) { return answer(request); }) {}

    std::string origin() const { return server_.origin(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    int count(std::string_view target) const {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.target == target ? 1 : 0;
        return n;
    }
    void set(const std::string& target, std::function<Answer(const RecordedRequest&)> script) {
        const std::lock_guard<std::mutex> guard(mutex_);
        scripts_[target] = std::move(script);
    }
    void set_json(const std::string& target, int status, const std::string& body) {
        set(target, [status, body](const RecordedRequest&) { return Answer::json(status, body); });
    }

private:
    Answer answer(const RecordedRequest& request) {
        std::function<Answer(const RecordedRequest&)> script;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (auto found = scripts_.find(request.target); found != scripts_.end()) script = found->second;
        }
        if (script) return script(request);
        if (request.target == "/vessaline/v1/catalog") return Answer::json(200, CATALOGUE);
        if (request.target == "/vessaline/v1/launch") {
            return Answer::json(200, R"({"session":")" + session_number(++launches_) + R"(","status":"ok"})");
        }
        return Answer::json(200, "{}");
    }

    std::mutex mutex_;
    std::map<std::string, std::function<Answer(const RecordedRequest&)>> scripts_;
    std::atomic<int> launches_{0};
    RecordingHttpServer server_;
};

// A busy machine running sanitized builds can take seconds for a 4 MiB
// answer: only the tests about a stall use a short time-out.
inline constexpr double TEST_TIMEOUT_SECONDS = 120.0;

struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<launcher::FallbackNotes> make() {
        return std::make_shared<launcher::FallbackNotes>([this](std::string_view line) {
            const std::lock_guard<std::mutex> guard(mutex);
            lines.emplace_back(line);
        });
    }
};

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
