// Helpers shared by the gameplay-state tests.
#pragma once

#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"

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

}  // namespace brackmoor::server::state::testing
