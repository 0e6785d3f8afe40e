/*
 * Keeps a bounded map from session fingerprint to one start and end interval with its reserve and
 * multiplayer role. Entries read from a document and entries for a new start are both built by
 * entry_of, so they obey the same rules. The start and end transitions normalize the document,
 * work on that copy, and normalize again after a change, which puts the keys back in sorted order.
 * They report false when the request leaves the normalized document as it was.
 */
#include "server/state/hunt_session_domain.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw HuntSessionDomainError(message); }

// Either case, stored upper-case.
std::string checked_fingerprint(std::string_view text) {
    const auto fingerprint = gameplay_ids::HuntSessionFingerprint::from_text(text);
    if (!fingerprint) refuse("hunt-session fingerprint is invalid");
    return fingerprint->text();
}

// A null end means the session is still open, and a null reserve is accepted too. An end may equal
// its start but not precede it.
Value entry_of(const Value& started, const Value& ended, const Value& reserve, const Value& multiplayer, const Value& is_host) {
    if (!detail::is_int_in(started, 0, MAX_TIMESTAMP_US)) refuse("hunt-session start time is invalid");
    if (!ended.is_null()) {
        if (!detail::is_int_in(ended, 0, MAX_TIMESTAMP_US)) refuse("hunt-session end time is invalid");
        if (ended.as_int64() < started.as_int64()) refuse("hunt-session end precedes its start");
    }
    if (!reserve.is_null() && !detail::is_int_in(reserve, 0, MAX_RESERVE_ID)) refuse("hunt-session reserve is invalid");
    // The two fields go together: multiplayer true needs isHost true or false, multiplayer false
    // needs null. So false with false is refused.
    const bool mode_ok = multiplayer.is_bool() && (multiplayer.as_bool() ? is_host.is_bool() : is_host.is_null());
    if (!mode_ok) refuse("hunt-session mode is invalid");
    Object out;
    out.insert_or_assign("startedAtUs", started);
    out.insert_or_assign("endedAtUs", ended);
    out.insert_or_assign("reserveId", reserve);
    out.insert_or_assign("multiplayer", multiplayer);
    out.insert_or_assign("isHost", is_host);
    return Value(std::move(out));
}

Value normal_entry(const Value& value) {
    if (!detail::has_exact_keys(value, {"startedAtUs", "endedAtUs", "reserveId", "multiplayer", "isHost"})) {
        refuse("hunt-session record is invalid");
    }
    return entry_of(value.at("startedAtUs"), value.at("endedAtUs"), value.at("reserveId"), value.at("multiplayer"),
                    value.at("isHost"));
}

Value domain_of(Object sessions) {
    return Value(Object{{"schemaVersion", HUNT_SESSIONS_SCHEMA_VERSION}, {"sessions", Value(std::move(sessions))}});
}

// Times are not compared, so a repeated start that reports another time still matches and the
// stored start stays.
bool same_identity(const Value& a, const Value& b) {
    return a.at("reserveId") == b.at("reserveId") && a.at("multiplayer") == b.at("multiplayer") &&
           a.at("isHost") == b.at("isHost");
}

// The ended session that started first (then the smallest fingerprint);
// none while every session is open.
const std::string* oldest_ended(const Object& sessions) {
    const std::string* found = nullptr;
    std::int64_t found_start = 0;
    for (const auto& [key, entry] : sessions) {
        if (entry.at("endedAtUs").is_null()) continue;
        const std::int64_t start = entry.at("startedAtUs").as_int64();
        // The tie-break makes the choice independent of map order: among ended sessions starting
        // at 50, 20 and 20, the smaller key of the last two is chosen. The returned pointer aims
        // at a key inside the map and is valid only while that entry lives.
        if (found == nullptr || start < found_start || (start == found_start && key < *found)) {
            found = &key;
            found_start = start;
        }
    }
    return found;
}

}  // namespace

Value empty_hunt_sessions_domain() { return domain_of(Object{}); }

Value normalize_hunt_sessions_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "sessions"})) refuse("hunt-session state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("hunt-session state has an unsupported schema version");
    const Value& sessions = value.at("sessions");
    // Counted before keys that differ only in case are merged, so 10001 entries are refused even
    // if two would become one.
    if (!sessions.is_object() || sessions.as_object().size() > MAX_HUNT_SESSIONS) {
        refuse("hunt-session state exceeds safe bounds");
    }
    std::vector<std::pair<std::string, Value>> rows;
    rows.reserve(sessions.as_object().size());
    // Each entry is checked before the sort, so one that a later duplicate will replace must still
    // be valid.
    for (const auto& [key, entry] : sessions.as_object()) {
        std::string upper = checked_fingerprint(key);
        rows.emplace_back(std::move(upper), normal_entry(entry));
    }
    // Sorted by fingerprint; a stable sort keeps document order among keys
    // that differ only in case, so the later one lands last and wins.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Object out;
    out.reserve(rows.size());
    for (auto& [key, entry] : rows) out.insert_or_assign(key, std::move(entry));
    return domain_of(std::move(out));
}

HuntSessionsChange hunt_sessions_domain_with_start(const Value& domain, std::string_view session_fingerprint,
                                                   std::int64_t started_at_us, std::optional<std::int64_t> reserve_id,
                                                   bool multiplayer, std::optional<bool> is_host) {
    Value normal = normalize_hunt_sessions_domain(domain);
    const std::string key = checked_fingerprint(session_fingerprint);
    // Built before the lookup, so a negative start or a mismatched role is refused even for a
    // session already stored.
    Value entry = entry_of(Value(started_at_us), Value(), reserve_id ? Value(*reserve_id) : Value(), Value(multiplayer),
                           is_host ? Value(*is_host) : Value());
    Object& sessions = normal.at("sessions").as_object();
    if (const Value* stored = sessions.find(key)) {
        if (!same_identity(*stored, entry)) refuse("hunt-session identity changed");
        // This also covers a session that has ended: starting it again does not reopen it.
        return {std::move(normal), false};
    }
    if (sessions.size() >= MAX_HUNT_SESSIONS) {
        const std::string* evicted = oldest_ended(sessions);
        if (evicted == nullptr) refuse("hunt-session state exceeds safe bounds");
        // The key is copied first because evicted points into the entry being erased.
        sessions.erase(std::string(*evicted));
    }
    sessions.insert_or_assign(key, std::move(entry));
    return {normalize_hunt_sessions_domain(normal), true};
}

HuntSessionsChange hunt_sessions_domain_with_end(const Value& domain, std::string_view session_fingerprint,
                                                 std::int64_t ended_at_us) {
    Value normal = normalize_hunt_sessions_domain(domain);
    const std::string key = checked_fingerprint(session_fingerprint);
    // Tested before the lookup, so a negative time is refused even for an unknown session.
    if (ended_at_us < 0) refuse("hunt-session end time is invalid");
    Value* stored = normal.at("sessions").as_object().find(key);
    if (stored == nullptr || !stored->at("endedAtUs").is_null()) return {std::move(normal), false};
    // With a start at 500, an end at 400 is stored as 500; left at 400, the normalize below would
    // refuse the entry.
    stored->at("endedAtUs") = Value(std::max(ended_at_us, stored->at("startedAtUs").as_int64()));
    return {normalize_hunt_sessions_domain(normal), true};
}

}  // namespace brackmoor::server::state
