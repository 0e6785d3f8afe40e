// Limits over a whole decoded document (depth, value count, entries per
// collection, text and member-name bytes) shared by the launch artifacts, and
// the value equality their bindings use. The walker reports a failure kind;
// each caller raises its own sentence.
#pragma once

#include <cstddef>
#include <optional>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

struct JsonLimits {
    std::size_t max_depth = 0;       // the root is depth 0
    std::size_t max_values = 0;      // every value counts one
    std::size_t max_entries = 0;     // per array or object
    std::size_t max_text_bytes = 0;  // per text value
    bool refuse_empty_text = false;
    std::optional<std::size_t> max_key_bytes{};  // no key limit when absent
};

enum class JsonLimitFailure {
    too_complex,           // too deep or too many values
    non_finite,            // a NaN or infinite double
    text_invalid,          // a text that is not valid UTF-8
    text_empty,            // an empty text where refuse_empty_text
    text_too_large,        // a text beyond max_text_bytes
    collection_too_large,  // more entries than max_entries
    key_invalid,           // a member name that is not valid UTF-8
    key_too_large,         // a member name beyond max_key_bytes
};

// The first failure met walking the value depth first, or nothing.
std::optional<JsonLimitFailure> check_json_limits(const json::Value& value, const JsonLimits& limits);

// Equality that compares numbers by value (1 equals 1.0, a boolean is never a
// number) and objects without regard to member order; arrays in order.
bool json_equal_by_value(const json::Value& left, const json::Value& right);

}  // namespace brackmoor::server::launch
