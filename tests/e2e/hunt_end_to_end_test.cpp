// The single-player hunt against the real service program over demo data
// with every heartbeat switch on: register, launch and connect, report an
// observed, spotted and twice-hit stag and a harvest, and read the result,
// its credits and its reward back, across a resend and a SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace brackmoor::testing;
using json::Value;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string GAME = "game.brackmoor.test";
const std::string HEARTBEAT = "/json/vur-01-00/Quarn_GameClient/heartbeat";
const std::string EMPTY = R"({"updates":[],"err":0})";
// Marsh Stag of the demo data, whose permitted ammunition holds the starter
// cartridges (10) of the starter rifle (5).
constexpr std::int64_t SPECIES = 3;
constexpr std::int64_t RIFLE = 5;
constexpr std::int64_t CARTRIDGES = 10;
constexpr std::int64_t STAG = 1001;
constexpr std::int64_t GRAMS = 12'340;

HttpAnswer call(std::uint16_t port, const std::string& host, const std::string& target, const std::string& body,
                const Headers& headers = {}) {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

HttpAnswer private_call(std::uint16_t port, const std::string& target, const std::string& body,
                        const std::string& bearer = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return call(port, "127.0.0.1", target, body, headers);
}

HttpAnswer heartbeat(std::uint16_t port, const std::string& session, const std::string& body) {
    return call(port, GAME, HEARTBEAT, body, {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}});
}

std::string heartbeat_ok(std::uint16_t port, const std::string& session, const std::string& body) {
    const HttpAnswer answer = heartbeat(port, session, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
}

// As make run starts the service, every heartbeat switch on.
std::vector<std::string> hunt_arguments(const fs::path& dir) {
    const fs::path demo = dir / "demo";
    write_demo_data(demo.string());
    std::vector<std::string> arguments = {"--corpus", demo.string(), "--data-dir", (dir / "data").string(),
                                          "--catalogues", (demo / "catalogues").string(),
                                          "--jwt-key-file", (demo / "secrets" / "jwt.key").string(),
                                          "--purchase-push-enabled"};
    arguments.insert(arguments.end(), {"--statistics-enabled", "--skills-enabled", "--achievements-enabled",
                                       "--enable-community-score-projection", "--enable-authoritative-harvest-score",
                                       "--vessaline-harvest-reward-policy", "verified-bounded-projected-css-to-em/v4"});
    return arguments;
}

std::string register_and_sign_in(std::uint16_t port) {
    EXPECT_EQ(private_call(port, "/vessaline/v1/register",
                           R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})")
                  .status,
              201);
    const HttpAnswer login =
        private_call(port, "/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    EXPECT_EQ(login.status, 200) << login.body;
    return json::parse(login.body).at("session_token").as_string();
}

std::string launch(std::uint16_t port, const std::string& bearer) {
    const HttpAnswer launched = private_call(port, "/vessaline/v1/launch",
                                             R"({"client_build":"preserved-build-1","language":"en_US",)"
                                             R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                             R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                             bearer);
    EXPECT_EQ(launched.status, 200) << launched.body;
    return json::parse(launched.body).at("session").as_string();
}

Value connect(std::uint16_t port, const std::string& session) {
    const HttpAnswer connected =
        call(port, GAME, "/json/vur-01-00/Quarn_GameClient/connect", "{}", {{"X-Qrn-Session", session}});
    EXPECT_EQ(connected.status, 200) << connected.body;
    return connected.status == 200 ? json::parse(connected.body) : Value();
}

Value observation() {
    return json::Object{{"x", 410},           {"y", 12},      {"z", -230},          {"event", 7},
                        {"gender", 0},        {"special", 0}, {"species", SPECIES}, {"texture", 2},
                        {"individual", STAG}, {"population", 0}, {"weight_grams", GRAMS}};
}

Value hit(std::int64_t shot, std::int64_t distance) {
    return json::Object{{"event", 1},           {"has_license", true},    {"population_key", "Glen Reach 2"},
                        {"ammunition_id", CARTRIDGES}, {"animal_state", 2}, {"distance_cms", distance},
                        {"individual", STAG},   {"location", 3},          {"object_type", 1},
                        {"organ1", 4},          {"organ2", 0},            {"pose", 2},
                        {"shot_id", shot},      {"species", 52},          {"weapon_id", RIFLE},
                        {"player_x", -120},     {"player_y", 15},         {"player_z", 33},
                        {"x", -90},             {"y", 14},                {"z", 80},
                        {"scope_id", -1}};
}

std::string hunt_body() {
    return json::to_answer_json(Value(json::Object{
        {"events", json::Array{observation(), Value(json::Object{{"event", 11}, {"individual", STAG}}), hit(1, 4520),
                               hit(2, 3810)}},
        {"xpos", 400},
        {"ypos", 10},
        {"zpos", -200},
        {"time_of_day", 545}}));
}

std::string harvest_body() {
    return json::to_answer_json(Value(json::Object{
        {"events", json::Array{Value(json::Object{{"event", 3},
                                                  {"extended_species", SPECIES},
                                                  {"individual", STAG},
                                                  {"harvest_value", 420},
                                                  {"trophy_integrity", 88},
                                                  {"wound_time", 12},
                                                  {"base_texture", "pelt_a"},
                                                  {"scale", 1.0}})}},
        {"xpos", 405},
        {"ypos", 10},
        {"zpos", -205},
        {"time_of_day", 547}}));
}

// The weight projection of the stag by decimal arithmetic over the demo's
// own scoring files: raw score and CSS as binary64 texts, the score text and
// the whole-EM reward.
struct Expected {
    double score = 0;
    double css = 0;
    std::string score_text;
    std::int64_t reward = 0;
};

Expected oracle(const fs::path& catalogues) {
    const std::vector<std::string> lines = run_python(R"PY(
import json, struct, sys
from decimal import Decimal, getcontext, ROUND_HALF_EVEN, ROUND_HALF_UP
getcontext().prec = 28
getcontext().rounding = ROUND_HALF_EVEN
folder, species, grams = open(sys.argv[1]).read().split()
species, grams = int(species), int(grams)
load = lambda name: json.load(open(folder + "/" + name), parse_float=Decimal)
row = next(r for r in load("static-scoring-config.json")["species"] if r["id"] == species)
animal = next(a for a in load("static-animal-scoring-bounds.json")["animals"] if a["base_species_id"] == species)
low = Decimal(animal["min_weight_male_kg"])
high = Decimal(animal["max_weight_male_kg"]) + Decimal(animal["max_weight_deviation_male_kg"])
weight = min(max(Decimal(grams) / Decimal(1000), low), high)
quality = min(max((weight - low) / (high - low), Decimal(0)), Decimal(1))
least, most, multiplier = Decimal(row["min_score"]), Decimal(row["max_score"]), Decimal(row["css_multiplier"])
raw = least + quality * (most - least)
css = ((((raw - least) / (most - least)) * Decimal(100)) * multiplier).quantize(Decimal("0.1"), rounding=ROUND_HALF_UP)
css = min(max(css, Decimal(0)), Decimal(100) * multiplier)
score = struct.unpack("<d", struct.pack("<d", float(raw)))[0]
print(repr(score))
print(repr(float(css)))
print("Local score: %.4f" % score)
print(int(css.quantize(Decimal(1), rounding=ROUND_HALF_UP)))
)PY",
                                                      catalogues.string() + " " + std::to_string(SPECIES) + " " +
                                                          std::to_string(GRAMS));
    EXPECT_EQ(lines.size(), 4u);
    if (lines.size() != 4) return {};
    return {std::stod(lines[0]), std::stod(lines[1]), lines[2], std::stoll(lines[3])};
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

std::string wallet_update(double em) {
    return json::to_answer_json(Value(json::Object{
        {"updates", json::Array{Value(json::Object{{"amount", Value(em)}, {"type", "em"}, {"update", 15}})}},
        {"err", 0}}));
}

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
    TempDir dir;
    const std::vector<std::string> arguments = hunt_arguments(dir.path());
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");

    const std::string bearer = register_and_sign_in(service->port);
    const std::string session = launch(service->port, bearer);
    connect(service->port, session);
    EXPECT_EQ(heartbeat_ok(service->port, session, hunt_body()), EMPTY);
    EXPECT_EQ(heartbeat_ok(service->port, session, harvest_body()), wallet_update(1000.0 + expected.reward));

    // Whatever was answered had landed before the answer left.
    service->process.send_signal(SIGKILL);
    EXPECT_EQ(service->process.wait(), 128 + SIGKILL);
    service.emplace(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();

    expect_result(heartbeat_ok(service->port, session, "{}"), expected);
    const std::string next = launch(service->port, bearer);
    const double wallet = 1000.0 + static_cast<double>(expected.reward);
    const Value connected = connect(service->port, next);
    EXPECT_EQ(connected.at("wallet").at("em"), Value(wallet));
    const Value& stats = connected.at("user_stats").at("user_stats");
    EXPECT_EQ(stats.at("animal").at(std::to_string(SPECIES)).at("kills"), Value(1));
    EXPECT_EQ(stats.at("animal").at(std::to_string(SPECIES)).at("spots"), Value(1));
    EXPECT_EQ(stats.at("weapon").at(std::to_string(RIFLE)).at(std::to_string(CARTRIDGES)).at("kills"), Value(1));
    const HttpAnswer me = call(service->port, "api.brackmoor.test", "/v1/Me/me", "{}", {{"X-Qrn-Session", next}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body).at("ems"), Value(wallet));
    EXPECT_NE(json::parse(me.body).at("records").find(std::to_string(SPECIES)), nullptr) << me.body;

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
    // The hits and the spot credited their skills once: two shots fired
    // (0.03 each) and two hits (0.015 each) of the rifle, one spot (0.027).
    const Value skills = json::parse(read_bytes(state_document(dir.path()))).at("domains").at("skills");
    EXPECT_NEAR(skills.at("weapon").at(std::to_string(RIFLE)).as_double(), 0.09, 1e-12);
    EXPECT_NEAR(skills.at("spotting").at(std::to_string(SPECIES)).as_double(), 0.027, 1e-12);
    EXPECT_EQ(json::parse(read_bytes(state_document(dir.path()))).at("domains").at("harvest").at("nextKillId"),
              Value(2));
}

}  // namespace
}  // namespace brackmoor::e2e
