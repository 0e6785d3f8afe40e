// Helpers shared by the gameplay-state tests.
#pragma once

#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "server/state/trophy_detail_domain.hpp"

namespace brackmoor::server::state::testing {

inline json::Value J(std::string_view text) { return json::parse(text); }

// The message of the exception `f` throws as E; "<none>" when nothing or
// something else is thrown.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (...) {
        return "<other>";
    }
    return "<none>";
}

inline const std::string FINGERPRINT(64, 'A');

// An input a normaliser refuses and the sentence it refuses it with.
struct Refusal {
    std::string input;
    const char* message;
};

// A plausible trophy detail of kill `kill`.
inline TrophyDetailRecord trophy_detail(std::int64_t kill) {
    TrophyDetailRecord r;
    r.kill_id = kill;
    r.antlers_score_percentage = 0.875;
    r.antlers_seed = 77;
    r.base_texture = "base_a";
    r.fur_texture = "fur_b";
    r.gender = 1;
    r.reserve_id = 3;
    r.scale = 1.3;
    r.species = 12;
    r.texture_id = 4;
    r.weight = 95000;
    return r;
}

}  // namespace brackmoor::server::state::testing
