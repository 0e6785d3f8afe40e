// The hunt road's requests without any test framework: the service's
// arguments over fresh demo data, the HTTP calls of the game and the private
// API, and the heartbeat bodies of an observed,
// spotted and twice-hit stag and its harvest. Tests and the bench's seed
// tool share them; each harvest of one session needs its own individual and
// shot ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "support/game_calls.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing::hunt_road {

namespace fs = std::filesystem;
using json::Value;
using game_calls::call;
using game_calls::GAME;
using game_calls::HEARTBEAT;
using game_calls::Headers;
using game_calls::private_call;

inline const std::string EMPTY = R"({"updates":[],"err":0})";
// Marsh Stag of the demo data, whose permitted ammunition holds the starter
// cartridges (10) of the starter rifle (5).
inline constexpr std::int64_t SPECIES = 3;
inline constexpr std::int64_t RIFLE = 5;
inline constexpr std::int64_t CARTRIDGES = 10;
inline constexpr std::int64_t STAG = 1001;
inline constexpr std::int64_t GRAMS = 12'340;

inline HttpAnswer heartbeat(std::uint16_t port, const std::string& session, const std::string& body) {
    return call(port, GAME, HEARTBEAT, body, {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}});
}

// As make run starts the service, every heartbeat switch on.
inline std::vector<std::string> hunt_arguments(const fs::path& dir) {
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

inline Value observation(std::int64_t individual = STAG) {
    return json::Object{{"x", 410},           {"y", 12},      {"z", -230},          {"event", 7},
                        {"gender", 0},        {"special", 0}, {"species", SPECIES}, {"texture", 2},
                        {"individual", individual}, {"population", 0}, {"weight_grams", GRAMS}};
}

inline Value hit(std::int64_t shot, std::int64_t distance, std::int64_t individual = STAG) {
    return json::Object{{"event", 1},           {"has_license", true},    {"population_key", "Glen Reach 2"},
                        {"ammunition_id", CARTRIDGES}, {"animal_state", 2}, {"distance_cms", distance},
                        {"individual", individual},   {"location", 3},          {"object_type", 1},
                        {"organ1", 4},          {"organ2", 0},            {"pose", 2},
                        {"shot_id", shot},      {"species", 52},          {"weapon_id", RIFLE},
                        {"player_x", -120},     {"player_y", 15},         {"player_z", 33},
                        {"x", -90},             {"y", 14},                {"z", 80},
                        {"scope_id", -1}};
}

// The stag observed, spotted and hit by shots `first_shot` and the next.
inline std::string hunt_body(std::int64_t individual = STAG, std::int64_t first_shot = 1) {
    return json::to_answer_json(Value(json::Object{
        {"events", json::Array{observation(individual), Value(json::Object{{"event", 11}, {"individual", individual}}),
                               hit(first_shot, 4520, individual), hit(first_shot + 1, 3810, individual)}},
        {"xpos", 400},
        {"ypos", 10},
        {"zpos", -200},
        {"time_of_day", 545}}));
}

inline std::string harvest_body(std::int64_t individual = STAG) {
    return json::to_answer_json(Value(json::Object{
        {"events", json::Array{Value(json::Object{{"event", 3},
                                                  {"extended_species", SPECIES},
                                                  {"individual", individual},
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

}  // namespace brackmoor::testing::hunt_road
