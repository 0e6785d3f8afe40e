// Strangers reading a hunter's public pages against the real service over
// demo data: anonymous clients from 256 loopback addresses read her public
// profile and ranks on the engine host while she hunts, harvests, reads
// Me/me and the launcher catalogue. Her share of request threads is one, so
// a single stranger's read counted in it would refuse her; every one of her
// requests is answered, and so is every stranger's.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "support/eventually.hpp"
#include "support/hunt_road.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using namespace brackmoor::testing::hunt_road;
using json::Value;

const std::string ENGINE = "engine.brackmoor.test";
constexpr int ADDRESSES = 256;
constexpr int STRANGERS = 32;  // threads, each reading from its eighth of the addresses
constexpr int ROUNDS = 6;
// Each stranger's reads, a bound on the load however slow her rounds are.
constexpr int MOST_READS = 400;

// The stranger's source address `n` of 127.1.0.0/16.
std::string address(int n) { return "127.1." + std::to_string(n / 64) + "." + std::to_string(1 + n % 64); }

HttpAnswer from(const std::string& source, std::uint16_t port, const std::string& target) {
    WireConnection connection(port, source.c_str());
    if (!connection.connected()) throw std::runtime_error("connection refused");
    connection.send("GET " + target + " HTTP/1.1\r\nHost: " + ENGINE + "\r\nConnection: close\r\n\r\n");
    std::optional<WireResponse> response = connection.read_response(false);
    if (!response) throw std::runtime_error("connection closed without an answer");
    return std::move(*response);
}

TEST(PublicReadsEndToEnd, StrangersReadingHerPagesLeaveEveryOneOfHerRequestsAnswered) {
    TempDir dir;
    std::vector<std::string> arguments = hunt_arguments(dir.path());
    arguments.insert(arguments.end(), {"--profiles-enabled", "--request-threads-per-account", "1"});
    RunningService service(arguments);
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");
    ASSERT_GT(expected.reward, 0);
    const std::string bearer = register_and_sign_in(port);
    const std::string session = launch(port, bearer);
    const Value connected = connect(port, session);
    const std::string user = std::to_string(connected.at("account").at("user_id").as_int64());
    const std::string profile = "/game/user/" + user + "/profile";
    const std::string ranks = "/game/user/" + user + "/ranks";
    ASSERT_EQ(from(address(0), port, profile).status, 200);
    ASSERT_EQ(from(address(1), port, ranks).status, 200);

    std::atomic<bool> playing{true};
    std::atomic<int> reads{0};
    std::mutex refusals_mutex;
    std::vector<std::string> refusals;  // what a stranger was answered other than 200
    std::vector<std::jthread> strangers;
    for (int t = 0; t < STRANGERS; ++t) {
        strangers.emplace_back([&, t] {
            for (int i = 0; i < MOST_READS && playing; ++i) {
                const int n = t + STRANGERS * (i % (ADDRESSES / STRANGERS));
                std::string refused;
                try {
                    const HttpAnswer answer = from(address(n), port, i % 2 == 0 ? profile : ranks);
                    if (answer.status != 200) refused = std::to_string(answer.status) + " " + answer.body;
                } catch (const std::exception& e) {
                    refused = e.what();
                }
                ++reads;
                if (!refused.empty()) {
                    std::lock_guard lock(refusals_mutex);
                    refusals.push_back(std::move(refused));
                }
            }
        });
    }
    // Her play starts once the strangers are reading.
    ASSERT_TRUE(eventually([&] { return reads.load() >= STRANGERS; }));
    int answered = 0;
    std::vector<std::string> hers;  // her answers other than 200
    auto note = [&](const std::string& what, const HttpAnswer& answer) {
        if (answer.status == 200) {
            ++answered;
        } else {
            hers.push_back(what + ": " + std::to_string(answer.status) + " " + answer.body);
        }
        return answer;
    };
    for (int round = 0; round < ROUNDS; ++round) {
        const std::int64_t individual = STAG + round;
        note("hunt", heartbeat(port, session, hunt_body(individual, 1 + 2 * round)));
        const HttpAnswer harvest = note("harvest", heartbeat(port, session, harvest_body(individual)));
        if (harvest.status == 200) {
            EXPECT_EQ(harvest.body, wallet_update(1000.0 + static_cast<double>(expected.reward) * (round + 1)));
        }
        note("heartbeat", heartbeat(port, session, "{}"));
        note("Me/me", game_calls::call(port, "api.brackmoor.test", "/v1/Me/me", "{}", {{"X-Qrn-Session", session}}));
        note("catalogue",
             game_calls::call(port, "127.0.0.1", "/vessaline/v1/catalog", "", {{"Authorization", "Bearer " + bearer}},
                              "GET"));
    }
    // The strangers went on reading past their first round while she played.
    EXPECT_TRUE(eventually([&] { return reads.load() >= STRANGERS * 2; }));
    playing = false;
    strangers.clear();
    EXPECT_EQ(answered, ROUNDS * 5) << ::testing::PrintToString(hers);
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " of " << reads.load() << ": " << refusals.front();

    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
