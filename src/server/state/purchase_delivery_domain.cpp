/*
 * Keeps a bounded table of session marks as a JSON object. The functions that read or change a
 * domain normalise it first, and a changed domain is normalised again before it is returned.
 * Normalising sorts the sessions by `seq`, and purchase_delivery_domain_with_mark depends on that
 * order to find the oldest one. `nextSeq` stays above each stored `seq`, so a new session sorts
 * last.
 */
#include "server/state/purchase_delivery_domain.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw PurchaseDeliveryDomainError(message); }

bool is_session_key(std::string_view text) { return crypto::is_hex(text, 64, crypto::HexCase::upper); }

void check_session(std::string_view text) {
    if (!is_session_key(text)) refuse("purchase delivery session is invalid");
}

Value entry_of(std::int64_t delivered, std::int64_t seq) {
    return Value(Object{{"deliveredCount", delivered}, {"seq", seq}});
}

Value domain_of(std::int64_t next_seq, Object sessions) {
    Object out;
    out.insert_or_assign("schemaVersion", PURCHASE_DELIVERY_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("nextSeq", next_seq);
    out.insert_or_assign("sessions", Value(std::move(sessions)));
    return Value(std::move(out));
}

}  // namespace

// Starts at 0, so the first session registered gets `seq` 0.
Value empty_purchase_delivery_domain() { return domain_of(0, Object{}); }

Value normalize_purchase_delivery_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "nextSeq", "sessions"})) {
        refuse("purchase delivery state has an unsupported shape");
    }
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("purchase delivery state has an unsupported schema version");
    const Value& next_seq = value.at("nextSeq");
    if (!detail::is_int_in(next_seq, 0, PURCHASE_DELIVERY_MAX_SEQ)) refuse("purchase delivery sequence is out of range");
    const Value& sessions = value.at("sessions");
    if (!sessions.is_object() || sessions.as_object().size() > PURCHASE_DELIVERY_MAX_SESSIONS) {
        refuse("purchase delivery state has an unsupported session collection");
    }
    std::vector<std::pair<std::int64_t, std::string>> order;
    std::unordered_set<std::int64_t> seen;
    Object entries;
    for (const auto& [key, entry] : sessions.as_object()) {
        check_session(key);
        if (!detail::has_exact_keys(entry, {"deliveredCount", "seq"})) refuse("purchase delivery session has an unsupported shape");
        const Value& seq = entry.at("seq");
        // With `nextSeq` 3 the valid values are 0 to 2. With `nextSeq` 0 the range is empty, so a
        // domain that holds a session is refused.
        if (!detail::is_int_in(seq, 0, next_seq.as_int64() - 1)) refuse("purchase delivery session sequence is invalid");
        // Gaps are fine, since eviction leaves them, but two equal numbers would leave the age of
        // the sessions undecided.
        if (!seen.insert(seq.as_int64()).second) refuse("purchase delivery state contains a duplicate sequence");
        const Value& delivered = entry.at("deliveredCount");
        if (!detail::is_int_in(delivered, 0, PURCHASE_DELIVERY_MAX_DELIVERED)) refuse("purchase delivery count is out of range");
        order.emplace_back(seq.as_int64(), key);
        entries.insert_or_assign(key, entry_of(delivered.as_int64(), seq.as_int64()));
    }
    // In registration order, so the oldest session comes first.
    std::sort(order.begin(), order.end());
    Object out;
    out.reserve(order.size());
    // Inserting in sorted order is what carries the registration order into the result, whatever
    // order the input had.
    for (const auto& [seq, key] : order) out.insert_or_assign(key, std::move(entries.at(key)));
    return domain_of(next_seq.as_int64(), std::move(out));
}

PurchaseDeliveryChange purchase_delivery_domain_with_mark(const Value& domain, std::string_view session_fingerprint,
                                                          std::int64_t delivered_count) {
    // Work goes on in a normalised copy, so the caller's domain is unchanged even when a later
    // check refuses.
    Value normal = normalize_purchase_delivery_domain(domain);
    check_session(session_fingerprint);
    if (delivered_count < 0 || delivered_count > PURCHASE_DELIVERY_MAX_DELIVERED) refuse("purchase delivery count is out of range");
    Object& sessions = normal.at("sessions").as_object();
    if (Value* stored = sessions.find(session_fingerprint)) {
        // With a stored mark of 7, a count of 5 or 7 reports no change and 9 raises it.
        if (delivered_count <= stored->at("deliveredCount").as_int64()) return {std::move(normal), false};
        // `seq` is left alone, so a raised mark does not protect a session from eviction: age
        // counts from registration, not from last use.
        stored->at("deliveredCount") = Value(delivered_count);
        return {normalize_purchase_delivery_domain(normal), true};
    }
    const std::int64_t next_seq = normal.at("nextSeq").as_int64();
    // Reached only for a new session; marks of registered ones can still be raised once the
    // numbers have run out.
    if (next_seq >= PURCHASE_DELIVERY_MAX_SEQ) refuse("purchase delivery sequence is exhausted");
    Object kept;
    kept.reserve(sessions.size() + 1);
    // Sessions are in registration order: the first is the lowest seq.
    const bool full = sessions.size() >= PURCHASE_DELIVERY_MAX_SESSIONS;
    // When the table is full the first entry is skipped, which leaves room for the new one: 512 -
    // 1 + 1 = 512, still within the limit that normalising enforces.
    for (auto it = sessions.begin() + (full ? 1 : 0); it != sessions.end(); ++it) kept.insert_or_assign(it->first, std::move(it->second));
    kept.insert_or_assign(session_fingerprint, entry_of(delivered_count, next_seq));
    // `nextSeq` must advance with the insertion, or the new entry would fail the range check. From
    // 600, the session gets `seq` 600 and the domain 601.
    return {normalize_purchase_delivery_domain(domain_of(next_seq + 1, std::move(kept))), true};
}

std::optional<std::int64_t> purchase_delivery_count(const Value& domain, std::string_view session_fingerprint) {
    // A malformed domain throws here instead of passing for a session without a mark.
    const Value normal = normalize_purchase_delivery_domain(domain);
    check_session(session_fingerprint);
    const Value* stored = normal.at("sessions").find(session_fingerprint);
    if (stored == nullptr) return std::nullopt;
    return stored->at("deliveredCount").as_int64();
}

}  // namespace brackmoor::server::state
