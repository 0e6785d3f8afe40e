// The single-player hunt against the real service program over demo data
// with every heartbeat switch on: register, launch and connect, report an
// observed, spotted and twice-hit stag and a harvest, and read the result,
// its credits and its reward back, across a resend and a SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "support/hunt_road.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace brackmoor::testing;
using namespace brackmoor::testing::hunt_road;
using json::Value;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The one gameplay-state document of the data folder.
fs::path state_document(const fs::path& dir) {
    std::optional<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "data" / "gameplay-state")) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") found = entry.path();
    }
    EXPECT_TRUE(found.has_value());
    return found.value_or(fs::path());
}

void expect_result(const std::string& answer, const Expected& expected) {
    const Value updates = json::parse(answer).at("updates");
    ASSERT_EQ(updates.as_array().size(), 1u) << answer;
    const Value& result = updates.as_array()[0];
    EXPECT_EQ(result.at("update"), Value(6));
    EXPECT_EQ(result.at("individual"), Value(STAG));
    EXPECT_EQ(result.at("trophy_shot"), Value(1));
    EXPECT_EQ(result.at("kill_id"), Value(1));
    EXPECT_EQ(result.at("score_text"), Value(expected.score_text));
    EXPECT_EQ(result.at("score").as_double(), expected.score) << answer;
    EXPECT_EQ(result.at("css").as_double(), expected.css) << answer;
}

// The hunt road up to a connected session, on a service that is stopped
// and started again over the same data folder.
class RestartableHunt {
public:
    RestartableHunt()
        : arguments_(hunt_arguments(dir_.path())),
          service_(std::in_place, arguments_),
          expected(oracle(dir_.path() / "demo" / "catalogues")) {
        if (!ready()) return;
        bearer = register_and_sign_in(port());
        session = launch(port(), bearer);
        connect(port(), session);
    }
    bool ready() const { return service_->port != 0 && expected.reward > 0; }
    std::uint16_t port() const { return service_->port; }
    const fs::path& dir() const { return dir_.path(); }
    std::string errors() const { return service_->process.error_output(); }

    // Stops the service by the signal and starts it again (after
    // `while_stopped`, when given).
    void restart(int signal_number, const std::function<void()>& while_stopped = {}) {
        service_->process.send_signal(signal_number);
        EXPECT_EQ(service_->process.wait(), signal_number == SIGKILL ? 128 + SIGKILL : 0) << errors();
        if (while_stopped) while_stopped();
        service_.emplace(arguments_);
        EXPECT_NE(port(), 0) << errors();
    }
    void stop() {
        service_->process.send_signal(SIGTERM);
        EXPECT_EQ(service_->process.wait(), 0) << errors();
    }

private:
    TempDir dir_;
    std::vector<std::string> arguments_;
    std::optional<RunningService> service_;

public:
    const Expected expected;
    std::string bearer;
    std::string session;
};

TEST(HuntEndToEnd, SinglePlayerHunt) {
    TempDir dir;
    const std::vector<std::string> arguments = hunt_arguments(dir.path());
    RunningService service(arguments);
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");
    ASSERT_GT(expected.reward, 0);

    const std::string bearer = register_and_sign_in(service.port);
    const std::string session = launch(service.port, bearer);
    const Value connected = connect(service.port, session);
    EXPECT_EQ(connected.at("wallet").at("em"), Value(1000.0)) << json::to_answer_json(connected.at("wallet"));

    EXPECT_EQ(heartbeat_ok(service.port, session, hunt_body()), EMPTY);
    // The harvest answers only its reward; the result waits for the next heartbeat.
    EXPECT_EQ(heartbeat_ok(service.port, session, harvest_body()), wallet_update(1000.0 + expected.reward));
    expect_result(heartbeat_ok(service.port, session, "{}"), expected);

    // A resend decides the same way and changes nothing.
    const fs::path document = state_document(dir.path());
    const std::string before = read_bytes(document);
    EXPECT_EQ(heartbeat_ok(service.port, session, harvest_body()), EMPTY);
    EXPECT_EQ(read_bytes(document), before);
    EXPECT_EQ(heartbeat_ok(service.port, session, "{}"), EMPTY);

    // Refusals a hostile client meets: a body one byte past the heartbeat's
    // limit (under the listener's own), and a session that was never issued.
    const HttpAnswer large = heartbeat(service.port, session, "{" + std::string(1'048'575, ' ') + "}");
    EXPECT_EQ(large.status, 400);
    EXPECT_EQ(large.body, R"({"error":"invalid_request"})");
    const HttpAnswer stranger = heartbeat(service.port, std::string(40, 'a'), "{}");
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body, R"({"error":"invalid_session"})");
    EXPECT_EQ(read_bytes(document), before);

    const Value domains = json::parse(before).at("domains");
    const Value& records = domains.at("harvest").at("records");
    ASSERT_EQ(records.as_object().size(), 1u);
    EXPECT_EQ(records.as_object().begin()->second.at("result").at("kill_id"), Value(1));
    const Value& hunt = domains.at("huntDetails").at("records").as_array().at(0);
    EXPECT_EQ(hunt.at("hits").as_array().size(), 2u);
    EXPECT_EQ(hunt.at("killId"), Value(1));
    EXPECT_EQ(domains.at("trophyDetails").at("records").as_array().at(0).at("species"), Value(SPECIES));
    const Value& score = domains.at("harvestScores").at("records").as_array().at(0);
    EXPECT_EQ(score.at("scoreText"), Value(expected.score_text));
    EXPECT_EQ(domains.at("leaderboardRanges").at("records").as_array().at(0).at("distanceCm"), Value(3810));
    EXPECT_EQ(domains.at("harvestRewards").at("records").as_array().at(0).at("emAwarded"), Value(expected.reward));

    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

TEST(HuntEndToEnd, SigkillKeepsWhatWasAcknowledged) {
    RestartableHunt hunt;
    ASSERT_TRUE(hunt.ready()) << hunt.errors();
    const Expected& expected = hunt.expected;
    const std::string& session = hunt.session;
    EXPECT_EQ(heartbeat_ok(hunt.port(), session, hunt_body()), EMPTY);
    EXPECT_EQ(heartbeat_ok(hunt.port(), session, harvest_body()), wallet_update(1000.0 + expected.reward));

    // Whatever was answered had landed before the answer left.
    hunt.restart(SIGKILL);
    ASSERT_NE(hunt.port(), 0);
    const std::uint16_t port = hunt.port();
    const std::string& bearer = hunt.bearer;

    expect_result(heartbeat_ok(port, session, "{}"), expected);
    const std::string next = launch(port, bearer);
    const double wallet = 1000.0 + static_cast<double>(expected.reward);
    const Value connected = connect(port, next);
    EXPECT_EQ(connected.at("wallet").at("em"), Value(wallet));
    const Value& stats = connected.at("user_stats").at("user_stats");
    EXPECT_EQ(stats.at("animal").at(std::to_string(SPECIES)).at("kills"), Value(1));
    EXPECT_EQ(stats.at("animal").at(std::to_string(SPECIES)).at("spots"), Value(1));
    EXPECT_EQ(stats.at("weapon").at(std::to_string(RIFLE)).at(std::to_string(CARTRIDGES)).at("kills"), Value(1));
    const HttpAnswer me = call(port, "api.brackmoor.test", "/v1/Me/me", "{}", {{"X-Qrn-Session", next}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body).at("ems"), Value(wallet));
    EXPECT_NE(json::parse(me.body).at("records").find(std::to_string(SPECIES)), nullptr) << me.body;

    hunt.stop();
    // The hits and the spot credited their skills once: two shots fired
    // (0.03 each) and two hits (0.015 each) of the rifle, one spot (0.027).
    const Value skills = json::parse(read_bytes(state_document(hunt.dir()))).at("domains").at("skills");
    EXPECT_NEAR(skills.at("weapon").at(std::to_string(RIFLE)).as_double(), 0.09, 1e-12);
    EXPECT_NEAR(skills.at("spotting").at(std::to_string(SPECIES)).as_double(), 0.027, 1e-12);
    EXPECT_EQ(json::parse(read_bytes(state_document(hunt.dir()))).at("domains").at("harvest").at("nextKillId"),
              Value(2));
}

// The service stopped between the hunt's heartbeat and the harvest's, by
// SIGTERM and by SIGKILL: the harvest is scored and paid as without the stop.
TEST(HuntEndToEnd, ARestartBetweenHuntAndHarvestKeepsTheScore) {
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGKILL");
        RestartableHunt hunt;
        ASSERT_TRUE(hunt.ready()) << hunt.errors();
        const Expected& expected = hunt.expected;
        EXPECT_EQ(heartbeat_ok(hunt.port(), hunt.session, hunt_body()), EMPTY);

        hunt.restart(signal_number);
        ASSERT_NE(hunt.port(), 0);
        EXPECT_EQ(heartbeat_ok(hunt.port(), hunt.session, harvest_body()), wallet_update(1000.0 + expected.reward));
        expect_result(heartbeat_ok(hunt.port(), hunt.session, "{}"), expected);
        const Value connected = connect(hunt.port(), launch(hunt.port(), hunt.bearer));
        EXPECT_EQ(connected.at("wallet").at("em"), Value(1000.0 + static_cast<double>(expected.reward)));
        // The harvest's evidence is kept no longer than its harvest.
        const Value kept = json::parse(read_bytes(state_document(hunt.dir()))).at("domains").at("huntTelemetry");
        EXPECT_EQ(kept.at("animals"), Value(json::Array{}));
        hunt.stop();
    }
}

// A bounded kill -9 loop: each round hunts a new animal, is killed between
// the hunt and the harvest, or between the harvest and the claim of its
// result, and comes back. Every answered harvest is scored and paid as
// without a kill.
TEST(HuntEndToEnd, EveryAnsweredHarvestOfAKillLoopIsScored) {
    constexpr int ROUNDS = 6;
    RestartableHunt hunt;
    ASSERT_TRUE(hunt.ready()) << hunt.errors();
    const Expected& expected = hunt.expected;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::int64_t individual = STAG + round;
        EXPECT_EQ(heartbeat_ok(hunt.port(), hunt.session, hunt_body(individual, 1 + 2 * round)), EMPTY);
        if (round % 2 == 0) hunt.restart(SIGKILL);
        ASSERT_NE(hunt.port(), 0);
        const double wallet = 1000.0 + static_cast<double>(expected.reward) * (round + 1);
        EXPECT_EQ(heartbeat_ok(hunt.port(), hunt.session, harvest_body(individual)), wallet_update(wallet));
        if (round % 2 == 1) hunt.restart(SIGKILL);
        ASSERT_NE(hunt.port(), 0);
        const Value updates = json::parse(heartbeat_ok(hunt.port(), hunt.session, "{}")).at("updates");
        ASSERT_EQ(updates.as_array().size(), 1u);
        const Value& result = updates.as_array()[0];
        EXPECT_EQ(result.at("individual"), Value(individual));
        EXPECT_EQ(result.at("kill_id"), Value(round + 1));
        EXPECT_EQ(result.at("score_text"), Value(expected.score_text));
        EXPECT_EQ(result.at("score").as_double(), expected.score);
        EXPECT_EQ(result.at("css").as_double(), expected.css);
    }
    const Value connected = connect(hunt.port(), launch(hunt.port(), hunt.bearer));
    EXPECT_EQ(connected.at("wallet").at("em"), Value(1000.0 + static_cast<double>(expected.reward) * ROUNDS));
    hunt.stop();
}

// The number of lines of `text` that hold `needle`.
std::size_t lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        ++count;
        at += needle.size();
    }
    return count;
}

// A kept observation broken on disk costs only itself: the account still
// hunts, and the service log says which account and why, once. A document
// the service cannot read at all answers 503 and is said once too, with
// the reader's sentence and never the document's content.
TEST(HuntEndToEnd, ABrokenDocumentIsSaidOnceAndABrokenObservationSilencesNothing) {
    RestartableHunt hunt;
    ASSERT_TRUE(hunt.ready()) << hunt.errors();
    EXPECT_EQ(heartbeat_ok(hunt.port(), hunt.session, hunt_body()), EMPTY);
    const fs::path document = state_document(hunt.dir());
    const std::string account = document.stem().string();
    hunt.restart(SIGTERM, [&] {
        Value stored = json::parse(read_bytes(document));
        stored.at("domains").at("huntTelemetry").at("animals").as_array()[0].at("quarantined") = Value(0);
        std::ofstream(document, std::ios::trunc) << json::to_compact_json(stored);
    });
    ASSERT_NE(hunt.port(), 0);
    // The harvest answers; its evidence was dropped, so it earns nothing.
    EXPECT_EQ(heartbeat(hunt.port(), hunt.session, harvest_body()).status, 200);
    EXPECT_TRUE(connect(hunt.port(), launch(hunt.port(), hunt.bearer)).is_object());

    // The service's error output is whole once it has stopped.
    std::string said;
    hunt.restart(SIGTERM, [&] {
        said = hunt.errors();
        std::ofstream(document, std::ios::trunc) << R"({"secret-content": )";
    });
    EXPECT_EQ(lines_with(said, "gameplay state of account " + account +
                                   " was read without a record it kept: hunt telemetry record is invalid"),
              1u)
        << said;
    ASSERT_NE(hunt.port(), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const HttpAnswer refused = heartbeat(hunt.port(), hunt.session, "{}");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, R"({"error":"state_unavailable"})");
    }
    hunt.stop();
    EXPECT_EQ(lines_with(hunt.errors(),
                         "gameplay state of account " + account + " could not be read: gameplay state is not valid JSON"),
              1u)
        << hunt.errors();
    EXPECT_EQ(hunt.errors().find("secret-content"), std::string::npos);
    EXPECT_EQ(read_bytes(document), R"({"secret-content": )");
}

// The one update of that number in an answer (feed lines aside), or null.
Value update_of(const std::string& answer, std::int64_t number) {
    Value found;
    const Value parsed = json::parse(answer);
    for (const Value& update : parsed.at("updates").as_array()) {
        if (update.at("update") == Value(number)) {
            EXPECT_TRUE(found.is_null()) << answer;
            found = update;
        }
    }
    return found;
}

// The kill loop over a hunt longer than the 64 animals the document once
// kept: every animal is observed and hit first, then each is harvested and
// its result claimed; the service is killed (SIGKILL) once right after the
// hunt and at random points of the hunt and the harvests. Every answered
// harvest is scored and paid as without a kill.
TEST(HuntEndToEnd, AHuntOfMoreThan64AnimalsKilledAtRandomPointsScoresEveryHarvest) {
    constexpr int ANIMALS = 70;
    constexpr int RANDOM_KILLS = 5;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Requests are numbered 0..3*ANIMALS-1: the hunt's, then each harvest
    // and its claim. A kill comes before the request of its number.
    std::set<int> kills = {ANIMALS};
    std::uniform_int_distribution<int> step(1, 3 * ANIMALS - 1);
    while (kills.size() < 1 + RANDOM_KILLS) kills.insert(step(random));

    RestartableHunt hunt;
    ASSERT_TRUE(hunt.ready()) << hunt.errors();
    const Expected& expected = hunt.expected;
    int request = 0;
    const auto next = [&] {
        if (kills.contains(request++)) hunt.restart(SIGKILL);
        return hunt.port();
    };
    for (int i = 0; i < ANIMALS; ++i) {
        const std::uint16_t port = next();
        ASSERT_NE(port, 0);
        // Spotting skill level-ups may come with the hunt's answer.
        ASSERT_EQ(json::parse(heartbeat_ok(port, hunt.session, hunt_body(STAG + i, 1 + 2 * i))).at("err"), Value(0));
    }
    for (int i = 0; i < ANIMALS; ++i) {
        SCOPED_TRACE("animal " + std::to_string(i));
        const std::int64_t individual = STAG + i;
        const double wallet = 1000.0 + static_cast<double>(expected.reward) * (i + 1);
        std::uint16_t port = next();
        ASSERT_NE(port, 0);
        EXPECT_EQ(update_of(heartbeat_ok(port, hunt.session, harvest_body(individual)), 15),
                  update_of(wallet_update(wallet), 15));
        port = next();
        ASSERT_NE(port, 0);
        const Value result = update_of(heartbeat_ok(port, hunt.session, "{}"), 6);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result.at("individual"), Value(individual));
        EXPECT_EQ(result.at("kill_id"), Value(i + 1));
        EXPECT_EQ(result.at("score_text"), Value(expected.score_text));
        EXPECT_EQ(result.at("score").as_double(), expected.score);
        EXPECT_EQ(result.at("css").as_double(), expected.css);
    }
    const Value connected = connect(hunt.port(), launch(hunt.port(), hunt.bearer));
    EXPECT_EQ(connected.at("wallet").at("em"), Value(1000.0 + static_cast<double>(expected.reward) * ANIMALS));
    const Value kept = json::parse(read_bytes(state_document(hunt.dir()))).at("domains").at("huntTelemetry");
    EXPECT_EQ(kept.at("animals"), Value(json::Array{}));
    hunt.stop();
}

// Hunters whose hunts together outgrow the service's telemetry memory (2,048
// animals in all, 512 of one session) all keep hunting: the last animals are
// taken, not refused, and the first hunter, whose animals gave way, harvests
// and is scored as if alone.
TEST(HuntEndToEnd, HuntersOutgrowingTheTelemetryMemoryAllKeepHunting) {
    constexpr int HUNTERS = 5;
    constexpr int ANIMALS = 420;  // 2,100 in all
    TempDir dir;
    RunningService service(hunt_arguments(dir.path()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");
    std::vector<std::string> sessions;
    for (int h = 0; h < HUNTERS; ++h) {
        const std::string bearer = register_and_sign_in(service.port, nullptr, "hunter" + std::to_string(h));
        sessions.push_back(launch(service.port, bearer));
        ASSERT_TRUE(connect(service.port, sessions.back()).is_object());
    }
    for (int h = 0; h < HUNTERS; ++h) {
        for (int first = 0; first < ANIMALS; first += 100) {
            SCOPED_TRACE("hunter " + std::to_string(h) + ", animal " + std::to_string(first));
            json::Array events;
            for (int i = first; i < first + 100 && i < ANIMALS; ++i) events.push_back(observation(STAG + i));
            const std::string body = json::to_answer_json(Value(json::Object{{"events", std::move(events)}}));
            // Spotting skill level-ups may come with the answer.
            ASSERT_EQ(json::parse(heartbeat_ok(service.port, sessions[h], body)).at("err"), Value(0));
        }
    }
    ASSERT_EQ(json::parse(heartbeat_ok(service.port, sessions[0], hunt_body())).at("err"), Value(0));
    EXPECT_EQ(update_of(heartbeat_ok(service.port, sessions[0], harvest_body()), 15),
              update_of(wallet_update(1000.0 + static_cast<double>(expected.reward)), 15));
    expect_result(heartbeat_ok(service.port, sessions[0], "{}"), expected);

    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
