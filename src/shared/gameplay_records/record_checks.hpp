// Checks of stored gameplay records that both programs read: integers are
// JSON integers only (never a boolean, never a number written with a
// fraction or exponent), numbers as binary64, the rolling operation ledger.
// A reader raises its own error through the `Refuse` it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::state::detail {

inline constexpr std::int64_t MAX_INT31 = 2147483647;
inline constexpr std::int64_t MAX_INT63 = INT64_MAX;

// Raises the calling domain's own error; never returns.
using Refuse = void (*)(const char* message);

// An integer within [low, high].
inline bool is_int_in(const json::Value& v, std::int64_t low, std::int64_t high) noexcept {
    if (!v.is_int64()) return false;
    const std::int64_t x = v.as_int64();
    return x >= low && x <= high;
}

// An object holding exactly these keys, in any order.
bool has_exact_keys(const json::Value& v, std::initializer_list<std::string_view> keys);

// A JSON number (integer of any size or fraction, never a boolean) as the
// nearest binary64 value; none for other kinds and for an integer beyond
// the binary64 range. The result may still be non-finite for no input.
std::optional<double> number_as_double(const json::Value& v);

// An id-keyed map in ascending numeric order of its keys (decimal text).
json::Value object_by_numeric_key(std::vector<std::pair<std::int64_t, json::Value>> rows);

// Checks a stored ledger: an array of at most `max_entries` operation ids
// without repeats. Returns which rule failed, so each domain raises its own
// sentence.
enum class LedgerDefect { none, shape, entry, duplicate };
LedgerDefect ledger_defect(const json::Value& ledger, std::size_t max_entries);

// The sentences for each ledger_defect, and the check that raises them.
struct LedgerText {
    const char* shape;
    const char* entry;
    const char* duplicate;
};
void check_ledger(const json::Value& ledger, std::size_t max_entries, const LedgerText& text, Refuse refuse);

}  // namespace brackmoor::server::state::detail
