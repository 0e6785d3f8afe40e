/*
 * Provides the low-level checks and conversions that stored records are read with. The ledger
 * check works in two steps: one function finds which rule failed, and another turns that result
 * into the caller's message and refusal. The remaining functions are independent of each other and
 * hold no state.
 */
#include "shared/gameplay_records/record_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "shared/gameplay_records/record_ids.hpp"

namespace brackmoor::server::state::detail {

bool has_exact_keys(const json::Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return false;
    const auto& object = v.as_object();
    // With equal sizes, finding each listed key also rules out extra ones, provided the list
    // itself has no repeats.
    if (object.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

std::optional<double> number_as_double(const json::Value& v) {
    if (v.is_double()) return v.as_double();
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_big_integer()) {
        // Correctly rounded, as Python's float(int); too large is refused.
        const std::string& digits = v.as_big_integer().digits;
        double out = 0.0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // Requiring the parse to end at the last character rejects text of which only a leading
        // part is a number.
        if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

json::Value object_by_numeric_key(std::vector<std::pair<std::int64_t, json::Value>> rows) {
    // Sorting happens before the keys become text, because as text "10" would come before "9".
    // Keys should be unique: for equal ones a single row survives, and std::sort does not fix
    // which.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) out.insert_or_assign(std::to_string(key), std::move(row));
    return json::Value(std::move(out));
}

LedgerDefect ledger_defect(const json::Value& ledger, std::size_t max_entries) {
    if (!ledger.is_array() || ledger.as_array().size() > max_entries) return LedgerDefect::shape;
    // Every credit checks the whole ledger: one sorted vector of views finds
    // a repeat without a node per entry. The first failure in ledger order
    // wins: a repeat among the entries before an invalid one comes first.
    std::vector<std::string_view> seen;
    seen.reserve(ledger.as_array().size());
    // Sorting reorders seen in place, which is harmless because each call is followed by a return.
    // The views point into the ledger's own strings, so nothing is copied.
    auto repeated = [&seen] {
        std::sort(seen.begin(), seen.end());
        return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
    };
    for (const json::Value& entry : ledger.as_array()) {
        if (!entry.is_string() || !gameplay_ids::is_operation_id(entry.as_string())) {
            return repeated() ? LedgerDefect::duplicate : LedgerDefect::entry;
        }
        seen.push_back(entry.as_string());
    }
    return repeated() ? LedgerDefect::duplicate : LedgerDefect::none;
}

void check_ledger(const json::Value& ledger, std::size_t max_entries, const LedgerText& text, Refuse refuse) {
    switch (ledger_defect(ledger, max_entries)) {
        case LedgerDefect::shape: refuse(text.shape); break;
        case LedgerDefect::entry: refuse(text.entry); break;
        case LedgerDefect::duplicate: refuse(text.duplicate); break;
        case LedgerDefect::none: break;
    }
}

}  // namespace brackmoor::server::state::detail
