// The single-player hunt road against the real service program: the
// service arguments with every heartbeat switch on over demo data, the
// account's register, launch and connect, an observed, spotted and twice-hit
// stag and its harvest, and the python3 oracle of its score and reward.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "support/hunt_bodies.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing::hunt_road {

// A status other than 200 is recorded as a test failure but does not stop the test; the body is
// returned either way.
inline std::string heartbeat_ok(std::uint16_t port, const std::string& session, const std::string& body) {
    const HttpAnswer answer = heartbeat(port, session, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
}

// Alice's (or another new hunter's) bearer token; the account id too when
// asked for.
inline std::string register_and_sign_in(std::uint16_t port, std::string* account_id = nullptr,
                                        const std::string& username = "alice") {
    // The username is spliced into the JSON text unescaped, so it must hold no quotes or
    // backslashes. Registering expects 201, so each username can be used once per data folder.
    EXPECT_EQ(private_call(port, "/vessaline/v1/register",
                           R"({"username":")" + username +
                               R"(","password":"correct horse battery","display_name":"Alice"})")
                  .status,
              201);
    const HttpAnswer login = private_call(port, "/vessaline/v1/login",
                                          R"({"username":")" + username + R"(","password":"correct horse battery"})");
    EXPECT_EQ(login.status, 200) << login.body;
    const Value signed_in = json::parse(login.body);
    // Left unwritten when the caller passes null, the default.
    if (account_id != nullptr) *account_id = signed_in.at("account").at("id").as_string();
    return signed_in.at("session_token").as_string();
}

// Takes the bearer token from register_and_sign_in and gives the session id that connect and the
// heartbeats send as X-Qrn-Session. The adjacent raw strings join into one JSON object.
inline std::string launch(std::uint16_t port, const std::string& bearer) {
    const HttpAnswer launched = private_call(port, "/vessaline/v1/launch",
                                             R"({"client_build":"preserved-build-1","language":"en_US",)"
                                             R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                             R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                             bearer);
    EXPECT_EQ(launched.status, 200) << launched.body;
    return json::parse(launched.body).at("session").as_string();
}

// The game's own call carries the session header and no bearer token. After a failed status the
// body is not parsed, as it need not be JSON; the caller gets a default Value.
inline Value connect(std::uint16_t port, const std::string& session) {
    const HttpAnswer connected =
        call(port, GAME, "/json/vur-01-00/Quarn_GameClient/connect", "{}", {{"X-Qrn-Session", session}});
    EXPECT_EQ(connected.status, 200) << connected.body;
    return connected.status == 200 ? json::parse(connected.body) : Value();
}

// The weight projection of the stag by decimal arithmetic over the demo's
// own scoring files: raw score and CSS as binary64 texts, the score text and
// the whole-EM reward.
struct Expected {
    // The zeros are also what oracle returns when the script fails to give its four lines.
    double score = 0;
    double css = 0;
    std::string score_text;
    std::int64_t reward = 0;
};

inline Expected oracle(const fs::path& catalogues) {
    // The script splits its input at whitespace into folder, species and grams, so the catalogues
    // path must contain no spaces. Its repr lines are the shortest texts that read back as the
    // same double, so the values survive std::stod exactly.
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
    // EXPECT_EQ does not leave the function, so this return keeps the indexing below within the
    // vector.
    if (lines.size() != 4) return {};
    return {std::stod(lines[0]), std::stod(lines[1]), lines[2], std::stoll(lines[3])};
}

// Binary mode keeps every byte as stored, for exact comparisons. A file that cannot be opened
// reads as an empty string, the same as an empty file.
inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the answer with one em entry through the same writer as the request bodies, where EMPTY
// is the answer with no updates. The amount is passed as a double, not an integer, which matters
// when the texts are compared byte for byte.
inline std::string wallet_update(double em) {
    return json::to_answer_json(Value(json::Object{
        {"updates", json::Array{Value(json::Object{{"amount", Value(em)}, {"type", "em"}, {"update", 15}})}},
        {"err", 0}}));
}

}  // namespace brackmoor::testing::hunt_road
