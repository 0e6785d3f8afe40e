/*
 * Walks a decoded JSON document against a set of limits and, separately, compares two documents by
 * value. The limit walk is a depth-first recursion that stops at the first failure and hands it
 * back unchanged through each level. The comparison recurses through arrays and objects too, but
 * settles numbers before looking at kinds, so that different numeric representations can match.
 */
#include "server/launch/json_limits.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/numbers.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::launch {

namespace {

// Serves one document: values_ accumulates over the whole walk and is not reset. The limits are
// held by reference and must outlive the walker.
class Walker {
public:
    explicit Walker(const JsonLimits& limits) : limits_(limits) {}

    std::optional<JsonLimitFailure> walk(const json::Value& value, std::size_t depth) {
        ++values_;
        // The current value is already counted, so exactly max_values values pass. Testing depth
        // on entry also bounds the recursion: with max_depth 1, [[]] passes but [[1]] fails at the
        // inner 1, which is at depth 2.
        if (depth > limits_.max_depth || values_ > limits_.max_values) return JsonLimitFailure::too_complex;
        switch (value.kind()) {
            case json::Value::Kind::null:
            case json::Value::Kind::boolean:
            case json::Value::Kind::integer:
            case json::Value::Kind::big_integer:
                return std::nullopt;
            case json::Value::Kind::number:
                if (!std::isfinite(value.as_double())) return JsonLimitFailure::non_finite;
                return std::nullopt;
            case json::Value::Kind::string:
                return check_text(value.as_string());
            case json::Value::Kind::array: {
                const json::Array& array = value.as_array();
                // Checked before any element is visited, so an oversized collection is reported
                // ahead of failures inside it.
                if (array.size() > limits_.max_entries) return JsonLimitFailure::collection_too_large;
                for (const json::Value& item : array) {
                    if (auto failure = walk(item, depth + 1)) return failure;
                }
                return std::nullopt;
            }
            case json::Value::Kind::object: {
                const json::Object& object = value.as_object();
                if (object.size() > limits_.max_entries) return JsonLimitFailure::collection_too_large;
                for (const auto& [key, item] : object) {
                    // Leaving max_key_bytes absent turns off the UTF-8 check on member names as
                    // well as the size check.
                    if (limits_.max_key_bytes) {
                        if (!utf8::is_valid(key)) return JsonLimitFailure::key_invalid;
                        if (key.size() > *limits_.max_key_bytes) return JsonLimitFailure::key_too_large;
                    }
                    if (auto failure = walk(item, depth + 1)) return failure;
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<JsonLimitFailure> check_text(const std::string& text) const {
        if (!utf8::is_valid(text)) return JsonLimitFailure::text_invalid;
        if (limits_.refuse_empty_text && text.empty()) return JsonLimitFailure::text_empty;
        // The size is in bytes, not characters: "é" counts as two in UTF-8.
        if (text.size() > limits_.max_text_bytes) return JsonLimitFailure::text_too_large;
        return std::nullopt;
    }

    const JsonLimits& limits_;
    std::size_t values_ = 0;
};

bool is_number(const json::Value& value) { return value.is_integer() || value.is_double(); }

// Exact comparison of an integer kind with a double, as Python compares an
// int with a float.
bool integer_equals_double(const json::Value& integer, double d) {
    // An infinity, a NaN or a fraction cannot equal an integer; past this line d is integral.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    constexpr double TWO_63 = 9223372036854775808.0;
    if (integer.is_int64()) {
        // Converting a double outside the int64 range is undefined, so the range is tested first.
        // The upper bound is exclusive because 2^63 is one above the int64 maximum.
        if (d < -TWO_63 || d >= TWO_63) return false;
        // Comparing as integers keeps precision: 9007199254740993 differs from 9007199254740992.0,
        // though converting the integer to double would make them equal.
        return static_cast<std::int64_t>(d) == integer.as_int64();
    }
    // Integers beyond int64 are compared through their exact decimal text.
    return numbers::integral_double_text(d) == integer.integer_text();
}

bool numbers_equal(const json::Value& a, const json::Value& b) {
    if (a.is_double() && b.is_double()) return a.as_double() == b.as_double();
    if (a.is_double()) return integer_equals_double(b, a.as_double());
    if (b.is_double()) return integer_equals_double(a, b.as_double());
    return a.integer_text() == b.integer_text();
}

}  // namespace

std::optional<JsonLimitFailure> check_json_limits(const json::Value& value, const JsonLimits& limits) {
    Walker walker(limits);
    return walker.walk(value, 0);
}

bool json_equal_by_value(const json::Value& left, const json::Value& right) {
    // Must precede the kind test, which would reject an integer paired with a double.
    if (is_number(left) || is_number(right)) return is_number(left) && is_number(right) && numbers_equal(left, right);
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
        case json::Value::Kind::array: {
            const json::Array& a = left.as_array();
            const json::Array& b = right.as_array();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_equal_by_value(a[i], b[i])) return false;
            }
            return true;
        }
        case json::Value::Kind::object: {
            const json::Object& a = left.as_object();
            const json::Object& b = right.as_object();
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a) {
                const json::Value* other = b.find(key);
                // Given equal sizes and unique names, finding each left member on the right is
                // enough; no reverse pass is needed.
                if (other == nullptr || !json_equal_by_value(value, *other)) return false;
            }
            return true;
        }
        default:
            return left == right;
    }
}

}  // namespace brackmoor::server::launch
