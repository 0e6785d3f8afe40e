#include "server/state/credit_domain_support.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/state/gameplay_ids.hpp"

namespace brackmoor::server::state::detail {

std::optional<double> number_as_double(const json::Value& v) {
    if (v.is_double()) return v.as_double();
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_big_integer()) {
        // Correctly rounded, as Python's float(int); too large is refused.
        const std::string& digits = v.as_big_integer().digits;
        double out = 0.0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

bool ledger_contains(const json::Array& ledger, std::string_view operation_id) {
    for (const json::Value& entry : ledger) {
        if (entry.as_string() == operation_id) return true;
    }
    return false;
}

void append_to_rolling_ledger(json::Array& ledger, std::string operation_id, std::size_t retained) {
    if (ledger.size() >= retained) {
        const std::size_t drop = ledger.size() - retained + 1;
        ledger.erase(ledger.begin(), ledger.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    ledger.emplace_back(std::move(operation_id));
}

WorkingLedger::WorkingLedger(const json::Array& ledger) {
    index_.reserve(ledger.size());
    for (const json::Value& entry : ledger) add(entry.as_string());
}

void WorkingLedger::append(std::string_view id, std::size_t retained) {
    while (!order_.empty() && order_.size() >= retained) {
        index_.erase(order_.front());
        order_.pop_front();
    }
    added_.emplace_back(id);
    add(added_.back());
}

json::Array WorkingLedger::array() const {
    json::Array out;
    out.reserve(order_.size());
    for (const std::string_view id : order_) out.emplace_back(std::string(id));
    return out;
}

void WorkingLedger::add(std::string_view id) {
    order_.push_back(id);
    index_.insert(id);
}

LedgerDefect ledger_defect(const json::Value& ledger, std::size_t max_entries) {
    if (!ledger.is_array() || ledger.as_array().size() > max_entries) return LedgerDefect::shape;
    // Every credit checks the whole ledger: one sorted vector of views finds
    // a repeat without a node per entry. The first failure in ledger order
    // wins: a repeat among the entries before an invalid one comes first.
    std::vector<std::string_view> seen;
    seen.reserve(ledger.as_array().size());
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

bool is_printable_text(const json::Value& v, std::size_t min_chars, std::size_t max_chars) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    // At least one byte per character and at most four: a cheap bound first.
    if (s.size() < min_chars || s.size() > max_chars * 4) return false;
    const auto count = utf8::code_point_count(s);
    if (!count || *count < min_chars || *count > max_chars) return false;
    return text::is_printable(s);
}

json::Value records_domain(std::int64_t schema_version, json::Array records) {
    json::Object out;
    out.insert_or_assign("schemaVersion", schema_version);
    out.insert_or_assign("records", json::Value(std::move(records)));
    return json::Value(std::move(out));
}

json::Value object_by_numeric_key(std::vector<std::pair<std::int64_t, json::Value>> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) out.insert_or_assign(std::to_string(key), std::move(row));
    return json::Value(std::move(out));
}

DomainTransition with_kill_keyed_record(json::Value current, json::Value candidate, std::size_t capacity,
                                        const KillRecordConflictText& text, Refuse refuse) {
    for (const json::Value& stored : current.at("records").as_array()) {
        if (stored.at("operationId") == candidate.at("operationId")) {
            if (stored == candidate) return {std::move(current), false};
            refuse(text.reused_operation);
        }
        if (stored.at("killId") == candidate.at("killId")) refuse(text.reused_kill);
    }
    if (current.at("records").as_array().size() >= capacity) refuse(text.full);
    // Rows already in normal form stay as they are; only the candidate is new.
    current.at("records").as_array().push_back(std::move(candidate));
    return {std::move(current), true};
}

}  // namespace brackmoor::server::state::detail
