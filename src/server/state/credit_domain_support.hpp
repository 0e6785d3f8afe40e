// Helpers shared by the heartbeat credit domains (progression, statistics,
// skills, collectables, harvest scores and rewards): numbers as binary64,
// the rolling operation ledger and the pair every transition returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::state {

// What a pure domain transition returns: the new domain in normal form and
// whether it differs from the stored one (nothing is committed when not).
struct DomainTransition {
    json::Value domain;
    bool changed = false;
};

namespace detail {

inline constexpr std::int64_t MAX_INT63 = INT64_MAX;

// A JSON number (integer of any size or fraction, never a boolean) as the
// nearest binary64 value; none for other kinds and for an integer beyond
// the binary64 range. The result may still be non-finite for no input.
std::optional<double> number_as_double(const json::Value& v);

// The ledger as a set check: is `operation_id` among the entries?
bool ledger_contains(const json::Array& ledger, std::string_view operation_id);

// Appends to a rolling ledger, first dropping the oldest entries so that at
// most `retained` remain after the append.
void append_to_rolling_ledger(json::Array& ledger, std::string operation_id, std::size_t retained);

// Checks a stored ledger: an array of at most `max_entries` operation ids
// without repeats. Returns which rule failed, so each domain raises its own
// sentence.
enum class LedgerDefect { none, shape, entry, duplicate };
LedgerDefect ledger_defect(const json::Value& ledger, std::size_t max_entries);

// Text of `min`..`max` code points, each printable.
bool is_printable_text(const json::Value& v, std::size_t min_chars, std::size_t max_chars);

// Normalises a transition's result whose ledger is valid by construction
// (a normalised ledger, trimmed, plus one new id not in it): the ledger is
// moved aside rather than copied and checked again.
template <class Normalize>
json::Value normalize_with_valid_ledger(json::Value domain, std::string_view ledger_key, Normalize normalize) {
    json::Value ledger = std::move(domain.at(ledger_key));
    domain.at(ledger_key) = json::Value(json::Array{});
    json::Value out = normalize(domain);
    out.at(ledger_key) = std::move(ledger);
    return out;
}

// An id-keyed map in ascending numeric order of its keys (decimal text).
json::Value object_by_numeric_key(std::vector<std::pair<std::int64_t, json::Value>> rows);

}  // namespace detail
}  // namespace brackmoor::server::state
