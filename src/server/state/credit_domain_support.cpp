/*
 * Supports credit transitions with three groups of helpers: a rolling list of operation ids, a
 * text check, and records keyed by operation and kill id. A batch builds a WorkingLedger over the
 * stored array, asks contains and calls append for each credit, then ends with one take call:
 * take_array copies the result out, while take_roll gives only the difference, which rolled_ledger
 * can apply to the same stored array. Inside WorkingLedger, entries_ holds the ids in order, head_
 * marks the oldest live one, and slots_ is a hash index of positions into entries_.
 */
#include "server/state/credit_domain_support.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/state/gameplay_ids.hpp"

namespace brackmoor::server::state::detail {

bool ledger_contains(const json::Array& ledger, std::string_view operation_id) {
    for (const json::Value& entry : ledger) {
        if (entry.as_string() == operation_id) return true;
    }
    return false;
}

// Room is made for the new id before it is added: with 10 entries and 10 retained, drop is 1, nine
// stay and the append brings the list back to 10. A list that is already too long shrinks in the
// same step, so 12 entries with 10 retained drop 3.
void append_to_rolling_ledger(json::Array& ledger, std::string operation_id, std::size_t retained) {
    if (ledger.size() >= retained) {
        const std::size_t drop = ledger.size() - retained + 1;
        ledger.erase(ledger.begin(), ledger.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    ledger.emplace_back(std::move(operation_id));
}

namespace {

constexpr std::uint32_t EMPTY_SLOT = 0;
constexpr std::uint32_t ERASED_SLOT = 1;

// Reads up to eight bytes from `at`; a shorter tail leaves the remaining bytes of the word zero.
// memcpy avoids an unaligned load, and `at` must not exceed the id's length or the subtraction
// wraps.
std::uint64_t word_at(std::string_view id, std::size_t at) noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, id.data() + at, std::min<std::size_t>(8, id.size() - at));
    return w;
}

}  // namespace

// Sizes the index for the whole batch: 1000 stored entries and room for 24 ask for 2112 slots,
// which rebuild rounds up to 4096, so those 24 appends cause no further rebuild. The entries are
// views into `ledger`, not copies.
WorkingLedger::WorkingLedger(const json::Array& ledger, std::size_t room) : stored_(ledger.size()) {
    // Positions are four bytes: a ledger is bounded far below that.
    if (ledger.size() + room >= UINT32_MAX / 2) throw std::length_error("operation ledger is too long");
    entries_.reserve(ledger.size() + room);
    for (const json::Value& entry : ledger) entries_.push_back(entry.as_string());
    rebuild((ledger.size() + room) * 2 + 64);
}

// Operation ids share long prefixes (kind, session fingerprint) and differ
// at both ends: the first word, the last two and the length tell them apart.
std::size_t WorkingLedger::hash(std::string_view id) noexcept {
    std::uint64_t h = id.size() * 0x9E3779B97F4A7C15ULL;
    if (!id.empty()) {
        h ^= word_at(id, 0) * 0xC2B2AE3D27D4EB4FULL;
        h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
        h ^= word_at(id, id.size() > 8 ? id.size() - 8 : 0);
        h = (h ^ (h >> 31)) * 0x94D049BB133111EBULL;
        h ^= word_at(id, id.size() > 16 ? id.size() - 16 : 0);
        h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// Returns the slot holding `id`, or the empty slot that ends its probe run. An erased slot is
// stepped over, because an id placed after it would otherwise become unreachable. The mask works
// as a modulo only because rebuild keeps the table size a power of two.
std::size_t WorkingLedger::find_slot(std::string_view id) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(id) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots_[at];
        if (slot == EMPTY_SLOT) return at;
        if (slot != ERASED_SLOT && entries_[slot - 2] == id) return at;
    }
}

bool WorkingLedger::contains(std::string_view id) const { return slots_[find_slot(id)] != EMPTY_SLOT; }

void WorkingLedger::insert(std::size_t entry) {
    // At most half full, tombstones included, so every probe ends.
    if ((used_ + 1) * 2 > slots_.size()) rebuild(live() * 4 + 64);
    const std::size_t at = find_slot(entries_[entry]);
    // Also the normal exit after a rebuild just above: append has already pushed the entry, so the
    // rebuild indexed it and this probe finds it.
    if (slots_[at] != EMPTY_SLOT) return;
    slots_[at] = static_cast<std::uint32_t>(entry + 2);
    ++used_;
}

// The slot becomes a tombstone and used_ stays as it is, since tombstones lengthen probes just as
// live entries do. Only rebuild clears them.
void WorkingLedger::erase(std::size_t entry) {
    const std::size_t at = find_slot(entries_[entry]);
    if (slots_[at] != EMPTY_SLOT) slots_[at] = ERASED_SLOT;
}

void WorkingLedger::rebuild(std::size_t capacity) {
    std::size_t size = 64;
    while (size < capacity) size *= 2;
    slots_.assign(size, EMPTY_SLOT);
    used_ = 0;
    const std::size_t mask = size - 1;
    // Starting at head_ leaves out the dropped entries, so the new table holds no tombstones.
    for (std::size_t entry = head_; entry < entries_.size(); ++entry) {
        std::size_t at = hash(entries_[entry]) & mask;
        while (slots_[at] != EMPTY_SLOT) at = (at + 1) & mask;
        slots_[at] = static_cast<std::uint32_t>(entry + 2);
        ++used_;
    }
}

void WorkingLedger::append(std::string_view id, std::size_t retained) {
    // The live() > 0 test ends the loop when `retained` is 0, where the second condition would
    // hold for good. erase reads entries_[head_], so it has to run before head_ moves on.
    while (live() > 0 && live() >= retained) {
        erase(head_);
        ++head_;
    }
    // Slots store the position plus 2 in 32 bits. Dropped entries stay in entries_, so the total
    // length counts here, not the live one.
    if (entries_.size() + 2 >= UINT32_MAX) throw std::length_error("operation ledger is too long");
    added_.emplace_back(id);
    entries_.push_back(added_.back());
    insert(entries_.size() - 1);
}

json::Array WorkingLedger::take_array() {
    json::Array out;
    out.reserve(live());
    // Every added id follows every stored one, and the oldest go first: the
    // last `kept` entries are the last `kept` added ids.
    const std::size_t kept = std::min(live(), added_.size());
    // With 5 stored ids, 3 added and 4 retained, head_ ends at 4 and 4 entries are live: kept is 3
    // and stored is 1, the fifth stored id. Stored ids are copied because the ledger they belong
    // to is only viewed; added ids are owned here and can be moved.
    const std::size_t stored = live() - kept;
    for (std::size_t i = 0; i < stored; ++i) out.emplace_back(std::string(entries_[head_ + i]));
    for (std::size_t i = added_.size() - kept; i < added_.size(); ++i) out.emplace_back(std::move(added_[i]));
    entries_.clear();
    head_ = 0;
    slots_.clear();
    return out;
}

LedgerRoll WorkingLedger::take_roll() {
    // As take_array: the surviving stored entries come first, then the last
    // `kept` added ids.
    LedgerRoll out;
    const std::size_t kept = std::min(live(), added_.size());
    // In the same case of 5 stored, 3 added and 4 live, one stored entry survives, so dropped is
    // 4. Added ids that were themselves pushed out again appear in neither part of the roll.
    out.dropped = stored_ - (live() - kept);
    out.appended.reserve(kept);
    for (std::size_t i = added_.size() - kept; i < added_.size(); ++i) out.appended.push_back(std::move(added_[i]));
    entries_.clear();
    head_ = 0;
    slots_.clear();
    return out;
}

// `stored` must be the array the roll was taken from, since dropped is a count from its front.
json::Array rolled_ledger(const json::Array& stored, LedgerRoll roll) {
    json::Array out;
    out.reserve(stored.size() - roll.dropped + roll.appended.size());
    out.insert(out.end(), stored.begin() + static_cast<std::ptrdiff_t>(roll.dropped), stored.end());
    for (std::string& id : roll.appended) out.emplace_back(std::move(id));
    return out;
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

// `refuse` must not return: a conflicting candidate would otherwise reach the push_back below.
DomainTransition with_kill_keyed_record(json::Value current, json::Value candidate, std::size_t capacity,
                                        const KillRecordConflictText& text, Refuse refuse) {
    for (const json::Value& stored : current.at("records").as_array()) {
        if (stored.at("operationId") == candidate.at("operationId")) {
            if (stored == candidate) return {std::move(current), false};
            refuse(text.reused_operation);
        }
        if (stored.at("killId") == candidate.at("killId")) refuse(text.reused_kill);
    }
    // Tested after the scan, so an exact repeat of a stored record is still answered as unchanged
    // when the list is full.
    if (current.at("records").as_array().size() >= capacity) refuse(text.full);
    // Rows already in normal form stay as they are; only the candidate is new.
    current.at("records").as_array().push_back(std::move(candidate));
    return {std::move(current), true};
}

}  // namespace brackmoor::server::state::detail
