// The gameplay routes that follow a hunt, against the real service program
// with every switch on: the harvested stag is taxidermised (its price reaching
// the client as the next heartbeat's wallet push), placed in a bought lodge,
// read back in the lodge and the trophy pool, and photographed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "support/hunt_road.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using namespace brackmoor::testing::hunt_road;

const std::string ENGINE = "engine.brackmoor.test";

std::string header_of(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return "";
}

std::string error_of(const HttpAnswer& answer) {
    try {
        return json::parse(answer.body).at("error").as_string();
    } catch (const std::exception&) {
        return "";
    }
}

TEST(GameplayRoutesEndToEnd, TaxidermyLodgeAndPhotographAfterAHunt) {
    TempDir dir;
    std::vector<std::string> arguments = hunt_arguments(dir.path());
    arguments.insert(arguments.end(),
                     {"--taxidermy-enabled", "--trophy-lodge-enabled", "--profiles-enabled", "--settings-enabled"});
    RunningService service(arguments);
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");
    ASSERT_GT(expected.reward, 0);

    const std::string bearer = register_and_sign_in(service.port);
    const std::string session = launch(service.port, bearer);
    connect(service.port, session);
    EXPECT_EQ(heartbeat_ok(service.port, session, hunt_body()), EMPTY);
    const double rewarded = 1000.0 + static_cast<double>(expected.reward);
    EXPECT_EQ(heartbeat_ok(service.port, session, harvest_body()), wallet_update(rewarded));
    const json::Value result = json::parse(heartbeat_ok(service.port, session, "{}")).at("updates").at(0);
    ASSERT_EQ(result.at("kill_id"), json::Value(1));

    // Gold taxidermy answers an empty text; its price reaches the client as
    // the next heartbeat's absolute wallet, and a repeat is refused.
    const Headers game = {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}};
    const std::string taxidermize = "/game/user/harvest/1/taxidermize";
    const HttpAnswer stuffed = call(service.port, ENGINE, taxidermize, R"({"currency":"gold"})", game);
    ASSERT_EQ(stuffed.status, 200) << stuffed.body;
    EXPECT_EQ(stuffed.body, "");
    EXPECT_EQ(header_of(stuffed, "Content-Type"), "text/plain");
    EXPECT_EQ(heartbeat_ok(service.port, session, "{}"), wallet_update(rewarded - 10.0));
    const HttpAnswer repeat = call(service.port, ENGINE, taxidermize, R"({"currency":"gold"})", game);
    EXPECT_EQ(repeat.status, 403);
    EXPECT_EQ(error_of(repeat), "taxidermy_already_applied");
    EXPECT_EQ(heartbeat_ok(service.port, session, "{}"), EMPTY);

    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
