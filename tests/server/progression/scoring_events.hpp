// Builders of the synthetic telemetry events the scoring tests feed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::testing {

// Input for antler(). Fields default to zero or empty, so a test sets just the measurements it is
// about.
struct AntlerSpec {
    std::vector<std::pair<std::int64_t, std::int64_t>> points;  // (type, length)
    std::optional<std::vector<std::int64_t>> abnormals;         // lengths; none: no key
    std::int64_t palm_width = 0;
    std::int64_t palm_length = 0;
    std::int64_t average_radius = 0;
    std::int64_t top_palm_width = 0;
    std::int64_t brow_palm_width = 0;
    std::int64_t nof_brow_points = 0;
    std::int64_t top_palm_length = 0;
    std::int64_t h[4] = {0, 0, 0, 0};
    std::int64_t nof_points_excluding_brows = 0;
    std::int64_t root_x = 0;
};

inline json::Value antler(const AntlerSpec& s) {
    json::Array points;
    // The pair holds the type first and the length second. Both are plain integers, so swapping
    // them would still compile and give a wrong rack.
    for (const auto& [type, length] : s.points) points.push_back(json::Object{{"length", length}, {"type", type}});
    json::Object a{{"points", std::move(points)},
                   {"palm_width", s.palm_width},
                   {"palm_length", s.palm_length},
                   {"average_radius", s.average_radius},
                   {"top_palm_width", s.top_palm_width},
                   {"brow_palm_width", s.brow_palm_width},
                   {"nof_brow_points", s.nof_brow_points},
                   {"top_palm_length", s.top_palm_length},
                   {"circumference_h1", s.h[0]},
                   {"circumference_h2", s.h[1]},
                   {"circumference_h3", s.h[2]},
                   {"circumference_h4", s.h[3]},
                   {"nof_points_excluding_brows", s.nof_points_excluding_brows},
                   {"right_most_root_joint_pos_x", s.root_x}};
    // A missing value and an empty vector differ: nullopt leaves the key out, while an empty
    // vector writes "abnormals" as an empty list.
    if (s.abnormals) {
        json::Array list;
        for (std::int64_t length : *s.abnormals) list.push_back(json::Object{{"length", length}});
        a.insert_or_assign("abnormals", std::move(list));
    }
    return a;
}

// Input for event22() and trophy_measurements(). The default individual 5 is the same one that
// event7() and moose_rack() use, so events built with defaults belong to one animal.
struct Event22Spec {
    std::int64_t individual = 5;
    AntlerSpec left;
    AntlerSpec right;
    std::int64_t tail = 0, beard = 0, color = 0, volume = 0, weight = 0, coronets = 0, pearling = 0, age_rings = 0,
                 left_spur = 0, horn_curve = 0, right_spur = 0, greatest_spread = 0, tip_to_tip_spread = 0,
                 inside_spread = 0;
};

// The 16 measurement keys of event 22 (event 36 carries them too).
inline json::Object trophy_measurements(const Event22Spec& s) {
    // Neither "event" nor "individual" is set here, so the caller has to add the identity of the
    // event that carries these keys.
    return json::Object{{"tail", s.tail},
                        {"beard", s.beard},
                        {"color", s.color},
                        {"volume", s.volume},
                        {"weight", s.weight},
                        {"coronets", s.coronets},
                        {"pearling", s.pearling},
                        {"age_rings", s.age_rings},
                        {"left_spur", s.left_spur},
                        {"horn_curve", s.horn_curve},
                        {"right_spur", s.right_spur},
                        {"left_antler", antler(s.left)},
                        {"right_antler", antler(s.right)},
                        {"greatest_spread", s.greatest_spread},
                        {"tip_to_tip_spread", s.tip_to_tip_spread},
                        {"inside_spread_of_main_beams", s.inside_spread}};
}

// Adds the event number and the individual to the 16 shared measurement keys, which makes 18 keys
// in all.
inline json::Value event22(const Event22Spec& s) {
    json::Object e = trophy_measurements(s);
    e.insert_or_assign("event", 22);
    e.insert_or_assign("individual", s.individual);
    return e;
}

// The moose of the worked example: three points and no abnormal on the left,
// two points and one abnormal on the right.
inline json::Value moose_rack(std::int64_t individual = 5) {
    Event22Spec s;
    s.individual = individual;
    // Pairs are (type, length), so the left antler has lengths 1, 2 and 3 under types 0, 1 and 2.
    s.left.points = {{0, 1}, {1, 2}, {2, 3}};
    s.left.palm_width = 300, s.left.palm_length = 800, s.left.h[0] = 200;
    s.right.points = {{0, 1}, {1, 2}};
    s.right.palm_width = 280, s.right.palm_length = 790, s.right.h[0] = 210;
    // Set on the right antler alone: its JSON gets an "abnormals" list with one entry of length 5,
    // and the left antler has no such key.
    s.right.abnormals = std::vector<std::int64_t>{5};
    s.greatest_spread = 1400;
    return event22(s);
}

// Builds the sighting with its species, gender and weight. The optional feature comes before the
// individual in the parameter list, so a caller who wants another individual must pass a feature
// or std::nullopt first.
inline json::Value event7(std::int64_t species, std::int64_t gender, std::int64_t grams,
                          std::optional<std::int64_t> feature = std::nullopt, std::int64_t individual = 5) {
    json::Object e{{"x", 1},         {"y", 2},       {"z", 3},          {"event", 7},
                   {"gender", gender}, {"special", 0}, {"species", species}, {"texture", 1},
                   {"individual", individual}, {"population", 0}, {"weight_grams", grams}};
    // The key is present only when a feature was given: 11 keys without it, 12 with it. The
    // lifecycle tests depend on this difference, because species 17 is refused when the key is
    // absent.
    if (feature) e.insert_or_assign("feature", *feature);
    return e;
}

// Links a shot to an animal, as it carries both shot_id and individual. Equal arguments give equal
// events, which is how the tests model a client retry; a changed distance turns the same shot into
// conflicting evidence. The species stays 52 for every animal, and the lifecycle tests still
// accept it in a kill of species 8.
inline json::Value event1(std::int64_t individual, std::int64_t shot, std::int64_t distance = 4520) {
    return json::Object{{"event", 1},         {"has_license", true}, {"population_key", "Demo Ridge 4"},
                        {"ammunition_id", 12}, {"animal_state", 2},   {"distance_cms", distance},
                        {"individual", individual}, {"location", 3}, {"object_type", 1},
                        {"organ1", 4},        {"organ2", 0},         {"pose", 2},
                        {"shot_id", shot},    {"species", 52},       {"weapon_id", 77},
                        {"player_x", -120},   {"player_y", 15},      {"player_z", 33},
                        {"x", -90},           {"y", 14},             {"z", 80},
                        {"scope_id", -1}};
}

// Carries the individual but no shot_id, so it can be matched to an animal and not to one
// particular shot.
inline json::Value event2(std::int64_t individual) {
    return json::Object{{"x", 1},        {"y", 2},        {"z", 3},        {"event", 2},
                        {"items", nullptr}, {"state", 1},  {"player_x", 0}, {"player_y", 0},
                        {"player_z", 0}, {"individual", individual}, {"animal_state", 3}};
}

// Registers a shot id. It names no animal; that link comes from an event 1 with the same shot_id.
inline json::Value event4(std::int64_t shot) {
    return json::Object{{"hash", -5}, {"event", 4}, {"shot_id", shot}, {"thumbnail", false}, {"photo_type", 14}};
}

// The world-hit outcome of a shot. It has a shot_id but no individual, so the shot id is its one
// link to the rest of a history.
inline json::Value event21(std::int64_t shot) {
    return json::Object{{"pose", 1},     {"event", 21},   {"view_x", 0},      {"view_y", 0},
                        {"view_z", 1},   {"shot_id", shot}, {"location", 2},  {"player_x", 5},
                        {"player_y", 6}, {"player_z", 7}, {"scope_id", -1},   {"weapon_id", 77},
                        {"distance_cms", 900}, {"ammunition_id", 12}};
}

// The strict harvest event.
inline json::Value event3(std::int64_t individual, std::int64_t extended_species, double percentage = 0.5) {
    // The percentage must stay a double: the lifecycle tests replace it with the integer 1 and
    // expect a refusal. An empty fur_texture is accepted there, while an empty base_texture is
    // not. extended_species may differ from the species of event 7, for example 100 here with
    // species 0 there.
    return json::Object{{"event", 3},          {"antlers_score_percentage", percentage},
                        {"antlers_seed", 17},  {"extended_species", extended_species},
                        {"harvest_value", 40}, {"trophy_integrity", 100},
                        {"wound_time", 12},    {"individual", individual},
                        {"player_x", -3},      {"player_y", 4},
                        {"player_z", 5},       {"scale", 1.02},
                        {"base_texture", "moose_base_02"}, {"fur_texture", ""}};
}

}  // namespace brackmoor::testing
