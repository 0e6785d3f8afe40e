/*
 * Stores one result per hunt session and individual, so that a repeated harvest report gets the
 * first result and kill id back instead of a new one. Free functions check results and whole
 * domains and work out the next domain value; the `GameplayState` methods apply them under the
 * writer lock and commit. A new record starts as pending, `consume_next_pending_harvest` marks it
 * delivered, and a delivered record of a closed session may later be pushed out at the record cap.
 * Kill ids come from a counter kept in the domain, which eviction does not turn back.
 */
#include "server/state/harvest_domain.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using gameplay_ids::HuntSessionFingerprint;
using json::Object;
using json::Value;

constexpr std::int64_t MIN_INT31 = -2147483648LL;
// The trailing space is part of the text, which `normal_result` compares exactly.
constexpr std::string_view DISQUALIFIED_TEXT = "Disqualified ";

[[noreturn]] void refuse(const char* message) { throw HarvestDomainError(message); }

// Ordinary individuals run from 1 to the 31-bit maximum. The flag additionally admits 0 and the
// negative 32-bit values, so -5 passes only with it.
void check_individual(std::int64_t individual, bool allow_special) {
    const bool ok = (individual >= 1 && individual <= MAX_INT31) || (allow_special && individual >= MIN_INT31 && individual <= 0);
    if (!ok) refuse("harvest individual is invalid");
}

HuntSessionFingerprint session_of(std::string_view game_session_id) {
    auto session = HuntSessionFingerprint::of_session_id(game_session_id);
    if (!session) refuse("harvest session is invalid");
    return std::move(*session);
}

// Text of 1 to `max` printable characters that is not only white space.
bool is_result_text(const Value& v, std::size_t max) {
    return detail::is_printable_text(v, 1, max) && !text::strip(v.as_string()).empty();
}

// The result in its stored member order; `kill_id` goes between `score` and
// `css` when given.
Value ordered_result(const Value& result, const Value* kill_id) {
    Object out;
    // Six leading members, `css` and the optional `kill_id` make at most eight.
    out.reserve(8);
    for (const char* key : {"individual", "trophy_shot", "score_text", "update", "score_type", "score"}) {
        out.insert_or_assign(key, result.at(key));
    }
    if (kill_id != nullptr) out.insert_or_assign("kill_id", *kill_id);
    out.insert_or_assign("css", result.at("css"));
    return Value(std::move(out));
}

// Validates an input result (seven members) or a stored one (with
// `kill_id`) for the expected individual; returns it in stored order.
Value normal_result(const Value& result, std::int64_t expected_individual, bool allow_special, bool stored) {
    // The exact key set is settled first, so the lookups below cannot miss a member and no unknown
    // member reaches the stored record.
    const bool shaped = stored ? has_exact_keys(result, {"css", "score", "update", "individual", "score_text", "score_type",
                                                         "trophy_shot", "kill_id"})
                               : has_exact_keys(result, {"css", "score", "update", "individual", "score_text", "score_type",
                                                         "trophy_shot"});
    if (!shaped) refuse("harvest result has an unsupported shape");
    const Value& individual = result.at("individual");
    if (!individual.is_int64()) refuse("harvest individual is invalid");
    check_individual(individual.as_int64(), allow_special);
    if (individual.as_int64() != expected_individual) refuse("harvest result individual does not match its key");
    if (!is_int_in(result.at("trophy_shot"), 0, 1)) refuse("harvest trophy-shot flag is not binary");
    if (!is_result_text(result.at("score_text"), 256)) refuse("harvest score text is invalid");
    if (!is_int_in(result.at("update"), 6, 6)) refuse("harvest result has an unsupported update type");
    const Value& score_type = result.at("score_type");
    if (!score_type.is_null() && !is_result_text(score_type, 64)) refuse("harvest score type is invalid");
    const Value& score = result.at("score");
    // The score may be an integer or a double, whereas CSS below has to be a double: a CSS of 5 is
    // refused and 5.0 accepted.
    const auto score_value = score.is_int64() || score.is_double() ? detail::number_as_double(score) : std::nullopt;
    if (!score_value || !std::isfinite(*score_value) || *score_value < -1.0 || *score_value > 1000000000.0) {
        refuse("harvest score is invalid");
    }
    const Value& css = result.at("css");
    if (!css.is_double() || !std::isfinite(css.as_double()) || css.as_double() < 0.0 || css.as_double() > 1000000000.0) {
        refuse("harvest CSS is invalid");
    }
    // The range above lets in everything from -1, but a negative score is accepted only as the
    // integer -1 together with the other disqualification values. So -0.5, and also -1.0 as a
    // double, pass the range and are refused here.
    if (*score_value < 0.0) {
        const bool disqualified = score.is_int64() && score.as_int64() == -1 && result.at("trophy_shot").as_int64() == 0 &&
                                  result.at("score_text").as_string() == DISQUALIFIED_TEXT &&
                                  (score_type.is_null() || score_type.as_string() == "A") && css.as_double() == 0.0;
        if (!disqualified) refuse("harvest disqualification result is unsupported");
    }
    if (stored && !is_int_in(result.at("kill_id"), 1, HARVEST_MAX_KILL_ID)) refuse("harvest result has an invalid kill ID");
    return ordered_result(result, stored ? &result.at("kill_id") : nullptr);
}

// The individual of a record key; none when the key is not of the form.
std::optional<std::int64_t> key_individual(std::string_view key) {
    // The shortest key has 66 characters: 64 upper-case hex digits, the colon and one digit.
    if (key.size() < 66 || key[64] != ':' || !crypto::is_hex(key.substr(0, 64), 64, crypto::HexCase::upper)) {
        return std::nullopt;
    }
    std::string_view digits = key.substr(65);
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    // Zero is handled apart so that "-0" can be refused; `harvest_record_key` does not write that
    // form, and accepting it would give one individual two keys.
    if (digits == "0") {
        if (negative) return std::nullopt;
        return 0;
    }
    const auto magnitude = detail::canonical_decimal(digits, 10);
    if (!magnitude) return std::nullopt;
    // Widened to 64 bits before the sign and the range check, so 2147483648 is seen as too large
    // instead of wrapping round.
    const auto value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
    if (value < MIN_INT31 || value > MAX_INT31) return std::nullopt;
    return value;
}

// The fingerprints of the open hunt sessions of a stored huntSessions
// domain; none when its shape cannot be read, so nothing counts as closed.
// Looked up by a view of each record key's session part, without a copy.
struct SessionHash {
    using is_transparent = void;
    // The standard gives a string and a view of the same characters equal hashes, so a lookup by
    // view finds the stored string.
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using OpenSessions = std::unordered_set<std::string, SessionHash, std::equal_to<>>;

std::optional<OpenSessions> open_sessions(const Value* hunt_sessions) {
    OpenSessions open;
    // No domain at all means that no session is open, which leaves other sessions' delivered
    // records evictable. This differs from the unreadable shape below, which blocks eviction.
    if (hunt_sessions == nullptr) return open;
    const Value* sessions = hunt_sessions->is_object() ? hunt_sessions->find("sessions") : nullptr;
    if (sessions == nullptr || !sessions->is_object()) return std::nullopt;
    for (const auto& [key, entry] : sessions->as_object()) {
        // An entry counts as closed only with an integer end time; a malformed entry is treated as
        // open, which protects its records.
        const Value* ended = entry.is_object() ? entry.find("endedAtUs") : nullptr;
        // Record keys carry upper-case hex, so the session keys are brought to the same case
        // before they are compared.
        if (ended == nullptr || !ended->is_integer()) open.insert(ascii::to_upper(key));
    }
    return open;
}

// The record that can no longer be replayed and goes first at the cap: the
// smallest kill id among delivered records of closed sessions other than the
// caller's. None when no record qualifies.
std::optional<std::string> evictable_record(const Object& records, const std::string& caller, const Value* hunt_sessions) {
    const auto open = open_sessions(hunt_sessions);
    if (!open) return std::nullopt;
    const std::string* chosen = nullptr;
    std::int64_t smallest = INT64_MAX;
    for (const auto& [key, record] : records) {
        // A pending result has not been handed out yet and would be lost with its record.
        if (record.at("pending").as_bool()) continue;
        const std::string_view session = std::string_view(key).substr(0, 64);
        if (session == caller || open->contains(session)) continue;
        const std::int64_t kill = record.at("result").at("kill_id").as_int64();
        if (kill < smallest) {
            smallest = kill;
            chosen = &key;
        }
    }
    if (chosen == nullptr) return std::nullopt;
    // Returned as a copy, because the caller erases the very member whose key `chosen` points to.
    return *chosen;
}

Value domain_of(std::int64_t next_kill_id, Value records) {
    Object out;
    out.insert_or_assign("schemaVersion", HARVEST_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("nextKillId", next_kill_id);
    out.insert_or_assign("records", std::move(records));
    return Value(std::move(out));
}

Value record_of(Value result, bool pending) { return Value(Object{{"result", std::move(result)}, {"pending", pending}}); }

// What recording a new harvest does to a normal domain that lacks its key:
// the record it pushes out at the cap, if any, and the stored result with
// its kill id.
struct NewRecord {
    std::optional<std::string> evicted;
    std::int64_t kill_id = 0;
    Value result;
};

// Changes nothing itself. Both refusals, no evictable record and no kill id left, come before a
// caller touches the domain.
NewRecord new_record(const Value& domain, const HuntSessionFingerprint& session, const Value& input,
                     const Value* hunt_sessions) {
    NewRecord out;
    // At the cap one record leaves for the one that enters, so the count stays within what
    // `normalize_harvest_domain` accepts.
    if (domain.at("records").as_object().size() >= HARVEST_MAX_RECORDS) {
        out.evicted = evictable_record(domain.at("records").as_object(), session.text(), hunt_sessions);
        if (!out.evicted) refuse("harvest record capacity is exhausted");
    }
    out.kill_id = domain.at("nextKillId").as_int64();
    // A stored counter may stand above the limit, since normalising accepts it. Only new records
    // are refused then; replays still get their answer.
    if (out.kill_id > HARVEST_MAX_KILL_ID) refuse("harvest kill ID sequence is exhausted");
    const Value kill(out.kill_id);
    out.result = ordered_result(input, &kill);
    return out;
}

// Puts `value` back under `key` at `index` of `records`, whose order the
// members keep; a slow path, taken only to undo a failed commit.
void reinsert_at(Object& records, std::size_t index, std::string key, Value value) {
    Object rebuilt;
    rebuilt.reserve(records.size() + 1);
    std::size_t i = 0;
    for (auto& [k, v] : records) {
        if (i++ == index) rebuilt.insert_or_assign(key, std::move(value));
        rebuilt.insert_or_assign(k, std::move(v));
    }
    if (index >= records.size()) rebuilt.insert_or_assign(key, std::move(value));
    records = std::move(rebuilt);
}

}  // namespace

Value empty_harvest_domain() { return domain_of(1, Value(Object{})); }

// Rebuilds the domain from checked parts, keeping the order of the records. Anything out of form
// makes the whole domain refused; no record is dropped or repaired.
Value normalize_harvest_domain(const Value& value) {
    if (!has_exact_keys(value, {"records", "nextKillId", "schemaVersion"})) refuse("harvest state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("harvest state has an unsupported schema version");
    if (!is_int_in(value.at("nextKillId"), 1, INT64_MAX)) refuse("harvest state has an invalid next kill ID");
    const Value& records = value.at("records");
    if (!records.is_object() || records.as_object().size() > HARVEST_MAX_RECORDS) {
        refuse("harvest records have an unsupported shape");
    }
    Object normal;
    normal.reserve(records.as_object().size());
    std::unordered_set<std::int64_t> kills;
    kills.reserve(records.as_object().size());
    std::int64_t largest = 0;
    for (const auto& [key, record] : records.as_object()) {
        const auto individual = key_individual(key);
        if (!individual) refuse("harvest record has an invalid idempotency key");
        // Special individuals are always allowed here, because a stored record does not say
        // whether its writer had the flag set.
        check_individual(*individual, true);
        if (!has_exact_keys(record, {"result", "pending"})) refuse("harvest record has an unsupported shape");
        Value result = normal_result(record.at("result"), *individual, true, true);
        if (!record.at("pending").is_bool()) refuse("harvest record has an invalid pending flag");
        const std::int64_t kill = result.at("kill_id").as_int64();
        if (!kills.insert(kill).second) refuse("harvest records contain a duplicate kill ID");
        largest = std::max(largest, kill);
        normal.insert_or_assign(key, record_of(std::move(result), record.at("pending").as_bool()));
    }
    const std::int64_t next = value.at("nextKillId").as_int64();
    // With 12 as the largest stored kill id the counter must be at least 13, or a later harvest
    // could repeat an id. Gaps are fine, as evicted records leave them, and an empty domain may
    // have any counter from 1 up.
    if (!normal.empty() && next <= largest) refuse("harvest next kill ID does not follow its records");
    return domain_of(next, Value(std::move(normal)));
}

// The inverse of `key_individual`: plain decimal without leading zeros, with a minus sign for
// negative individuals.
std::string harvest_record_key(const HuntSessionFingerprint& session, std::int64_t individual) {
    return session.text() + ":" + std::to_string(individual);
}

// Expects a domain already in normal form and does not check it again. The reported result is
// validated even when the key exists, so a malformed repeat is refused rather than replayed.
HarvestRecordTransition detail::harvest_normal_domain_with_record(Value domain, const HuntSessionFingerprint& session,
                                                                  std::int64_t individual, const Value& result,
                                                                  bool allow_special_individual,
                                                                  const Value* hunt_sessions) {
    check_individual(individual, allow_special_individual);
    Value input = normal_result(result, individual, allow_special_individual, false);
    const std::string key = harvest_record_key(session, individual);
    Object& records = domain.at("records").as_object();
    // Only the key decides on a replay. A repeat with a different score still gets the first
    // stored result.
    if (const Value* stored = records.find(key)) {
        // Copied before the return moves `domain` away, since `stored` points into it.
        Value replay = stored->at("result");
        return {std::move(domain), std::move(replay), false};
    }
    // Called before the erase, so a refusal comes while the records are still whole.
    NewRecord added = new_record(domain, session, input, hunt_sessions);
    if (added.evicted) records.erase(*added.evicted);
    records.insert_or_assign(key, record_of(added.result, true));
    domain.at("nextKillId") = Value(added.kill_id + 1);
    return {std::move(domain), std::move(added.result), true};
}

HarvestRecordTransition harvest_domain_with_record(const Value& domain, const HuntSessionFingerprint& session,
                                                   std::int64_t individual, const Value& result,
                                                   bool allow_special_individual, const Value* hunt_sessions) {
    return detail::harvest_normal_domain_with_record(normalize_harvest_domain(domain), session, individual, result,
                                                     allow_special_individual, hunt_sessions);
}

// GameplayState's harvest writers: each holds the instance lock from its
// read of the stored domain to the end of its commit.

HarvestRecordOutcome GameplayState::record_or_replay_harvest(std::string_view game_session_id, std::int64_t individual,
                                                             const Value& result, bool allow_special_individual) {
    // The arguments are checked before the lock is taken, so a malformed report does not wait for
    // another writer.
    const HuntSessionFingerprint session = session_of(game_session_id);
    check_individual(individual, allow_special_individual);
    const Value input = normal_result(result, individual, allow_special_individual, false);

    auto lock = writer_lock();
    const Value* stored = stored_locked("harvest");
    const std::string key = harvest_record_key(session, individual);
    // A replay answers from the stored record without copying the domain.
    if (const Value* record = stored != nullptr ? stored->at("records").find(key) : nullptr) {
        return {record->at("result"), false};
    }
    const Value* stored_sessions = stored_locked("huntSessions");
    // In-place work is limited to the case without a batch, where success or failure is known
    // before this method returns. An open batch may be discarded later and must keep the former
    // domain, so it gets a changed copy further down.
    if (stored != nullptr && batch_ == nullptr) {
        // The record goes into the stored domain in place and comes out
        // again on any failure: a long-lived account's thousands of records
        // are neither copied nor freed for one harvest.
        NewRecord added = new_record(*stored, session, input, stored_sessions);
        Value& domain = value_.at("domains").at("harvest");
        Object& records = domain.at("records").as_object();
        std::optional<std::pair<std::size_t, Value>> evicted;
        if (added.evicted) {
            const auto& members = records.members();
            // The search cannot miss: `new_record` took the key from these same records under the
            // same lock. The position and a copy of the record are saved before the erase for the
            // undo below.
            const auto at = std::find_if(members.begin(), members.end(),
                                         [&](const Object::Member& m) { return m.first == *added.evicted; });
            evicted.emplace(static_cast<std::size_t>(at - members.begin()), at->second);
            records.erase(*added.evicted);
        }
        records.insert_or_assign(key, record_of(added.result, true));
        domain.at("nextKillId") = Value(added.kill_id + 1);
        try {
            // The map stays empty because the change already sits in the stored document; the
            // commit is needed only to make it durable under a new revision.
            std::map<std::string, Value> nothing_else;
            commit_normal_domains(nothing_else);
        } catch (...) {
            // The counter goes back together with the record, so the next attempt draws the same
            // kill id and the evicted record returns to its old position.
            records.erase(key);
            domain.at("nextKillId") = Value(added.kill_id);
            if (evicted) reinsert_at(records, evicted->first, *added.evicted, std::move(evicted->second));
            throw;
        }
        return {std::move(added.result), true};
    }
    // Reached for the first harvest of an account and inside a batch. The stored domain is copied
    // into the call, so a refusal leaves the document untouched.
    HarvestRecordTransition next = detail::harvest_normal_domain_with_record(
        stored != nullptr ? *stored : empty_harvest_domain(), session, individual, result, allow_special_individual,
        stored_sessions);
    if (!next.created) return {std::move(next.result), false};
    std::map<std::string, Value> changes;
    changes.emplace("harvest", std::move(next.domain));
    commit_normal_domains(changes);
    return {std::move(next.result), true};
}

// Hands out one result per call. Kill ids rise with each new record, so the smallest pending one
// is the oldest: with 5 and 8 pending, the first call returns 5 and the next returns 8.
std::optional<Value> GameplayState::consume_next_pending_harvest(std::string_view game_session_id) {
    const HuntSessionFingerprint session = session_of(game_session_id);
    const std::string prefix = session.text() + ":";
    auto lock = writer_lock();
    const Value* stored = stored_locked("harvest");
    if (stored == nullptr) return std::nullopt;
    const std::string* oldest = nullptr;
    std::int64_t smallest = INT64_MAX;
    for (const auto& [key, record] : stored->at("records").as_object()) {
        if (!key.starts_with(prefix) || !record.at("pending").as_bool()) continue;
        const std::int64_t kill = record.at("result").at("kill_id").as_int64();
        if (kill < smallest) {
            smallest = kill;
            oldest = &key;
        }
    }
    if (oldest == nullptr) return std::nullopt;
    // Work goes on in a copy, so `oldest`, which points at a key of the stored domain, stays valid
    // and a failed commit changes nothing.
    Value next = *stored;
    Value& record = next.at("records").at(*oldest);
    // The record stays for replays, but from now on it may be evicted once its session has closed.
    record.at("pending") = Value(false);
    Value result = record.at("result");
    std::map<std::string, Value> changes;
    changes.emplace("harvest", std::move(next));
    // Committed before the result is returned: if the commit throws, the record is still pending
    // and a later call can deliver it.
    commit_normal_domains(changes);
    return result;
}

// Answers for pending and delivered records alike, and gives none for a harvest that was not
// recorded or has been evicted.
std::optional<std::int64_t> GameplayState::harvest_kill_id(std::string_view game_session_id, std::int64_t individual,
                                                           bool allow_special_individual) const {
    const HuntSessionFingerprint session = session_of(game_session_id);
    check_individual(individual, allow_special_individual);
    const std::string key = harvest_record_key(session, individual);
    // Held although nothing is written, because `record` points into the document, which another
    // thread's commit could replace.
    auto lock = writer_lock();
    const Value* stored = stored_locked("harvest");
    const Value* record = stored != nullptr ? stored->at("records").find(key) : nullptr;
    if (record == nullptr) return std::nullopt;
    return record->at("result").at("kill_id").as_int64();
}

}  // namespace brackmoor::server::state
