// Helpers shared by the heartbeat credit domains (progression, statistics,
// skills, collectables, harvest scores and rewards): numbers as binary64,
// the rolling operation ledger and the pair every transition returns; also
// the record lists keyed by operation and kill id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "shared/gameplay_records/record_checks.hpp"

namespace brackmoor::server::state {

// What a pure domain transition returns: the new domain in normal form and
// whether it differs from the stored one (nothing is committed when not).
struct DomainTransition {
    json::Value domain;
    bool changed = false;
};

// What became of one credit of a batch transition.
struct CreditOutcome {
    bool credited = false;
    std::exception_ptr refusal;  // the domain's own error when refused
};

namespace detail {

// How a batch of credits moves a stored rolling ledger: its `dropped`
// oldest entries go and the `appended` ids follow the rest, in order.
struct LedgerRoll {
    std::size_t dropped = 0;
    std::vector<std::string> appended;
};

// The ledger `stored` after `roll`, as a new array.
json::Array rolled_ledger(const json::Array& stored, LedgerRoll roll);

// The rolling operation ledger of a batch transition, with a lookup beside
// it, so a batch of credits costs one pass over the ledger instead of one
// each. It views the entries of `ledger`, which must stay unchanged while
// it lives; a deque keeps each added id in place, so its views stay valid.
class WorkingLedger {
public:
    // `room`: the appends expected, so the index is sized once.
    explicit WorkingLedger(const json::Array& ledger, std::size_t room = 0);
    bool contains(std::string_view id) const;
    // As append_to_rolling_ledger: the oldest go first beyond `retained`.
    void append(std::string_view id, std::size_t retained);
    // The ledger as it stands; the added ids are moved into it, so this is
    // the ledger's last use.
    json::Array take_array();
    // The same as a roll of the stored ledger, which can then move in place
    // instead of being copied; also the ledger's last use.
    LedgerRoll take_roll();

private:
    // An open-addressing set of positions in `entries_`: no node per entry
    // and four bytes a slot, as a ledger of thousands is indexed for every
    // batch.
    static std::size_t hash(std::string_view id) noexcept;
    std::size_t find_slot(std::string_view id) const noexcept;
    void insert(std::size_t entry);
    void erase(std::size_t entry);
    void rebuild(std::size_t capacity);
    std::size_t live() const noexcept { return entries_.size() - head_; }

    std::deque<std::string> added_;
    // Every id in ledger order, stored then added; the live ones from `head_`.
    std::vector<std::string_view> entries_;
    std::size_t head_ = 0;
    std::vector<std::uint32_t> slots_;  // 0: empty, 1: erased, else entry + 2
    std::size_t used_ = 0;              // live entries and tombstones
    std::size_t stored_ = 0;            // entries of the stored ledger
};

// The ledger as a set check: is `operation_id` among the entries?
bool ledger_contains(const json::Array& ledger, std::string_view operation_id);

// Appends to a rolling ledger, first dropping the oldest entries so that at
// most `retained` remain after the append.
void append_to_rolling_ledger(json::Array& ledger, std::string operation_id, std::size_t retained);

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

// A batch of credits on a stored domain: normalised first, then applied by
// `apply` (the transition on a domain in normal form); a stored domain out
// of shape (the domain's own `Error`) refuses every credit alike.
template <class Error, class Transition, class Credits, class Normalize, class Apply>
Transition credits_on_normal_domain(const json::Value& domain, const Credits& credits, Normalize normalize,
                                    Apply apply) {
    json::Value normal;
    try {
        normal = normalize(domain);
    } catch (const Error&) {
        Transition out;
        out.outcomes.resize(credits.size());
        for (auto& outcome : out.outcomes) outcome.refusal = std::current_exception();
        out.domain = domain;
        return out;
    }
    Transition out = apply(normal, credits);
    if (!out.changed) out.domain = std::move(normal);
    return out;
}

// A record-list domain: {"schemaVersion": schema, "records": records}.
json::Value records_domain(std::int64_t schema_version, json::Array records);

// The sentences of a record list keyed both by "operationId" and by
// "killId": a stored repeat, and a new record that conflicts.
struct KillRecordText {
    const char* duplicate_operation;
    const char* duplicate_kill;
};
struct KillRecordConflictText {
    const char* reused_operation;
    const char* reused_kill;
    const char* full;
};

// Each stored record in normal form, in stored order; a repeated operation
// or kill id is refused, after the record itself is checked.
template <class NormalRecord>
json::Array kill_keyed_records(const json::Array& records, NormalRecord normal_record, const KillRecordText& text,
                               Refuse refuse) {
    json::Array normal;
    normal.reserve(records.size());
    std::unordered_set<std::string> operations;
    std::unordered_set<std::int64_t> kills;
    operations.reserve(records.size());
    kills.reserve(records.size());
    for (const json::Value& record : records) {
        json::Value row = normal_record(record);
        if (!operations.insert(row.at("operationId").as_string()).second) refuse(text.duplicate_operation);
        if (!kills.insert(row.at("killId").as_int64()).second) refuse(text.duplicate_kill);
        normal.push_back(std::move(row));
    }
    return normal;
}

// Adds a normal `candidate` to the normal domain `current`: the same record
// again changes nothing; its operation or kill id with other fields, or a
// full list, is refused.
DomainTransition with_kill_keyed_record(json::Value current, json::Value candidate, std::size_t capacity,
                                        const KillRecordConflictText& text, Refuse refuse);

}  // namespace detail
}  // namespace brackmoor::server::state
