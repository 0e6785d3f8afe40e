/*
 * Keeps event evidence per animal and hunt session in one bounded array whose order stands for
 * age, oldest first. New or changed evidence is appended and bound drops records from the front,
 * so the array needs no timestamps. Reading a document drops bad records with a note, while bad
 * arguments to a transition throw HuntTelemetryDomainError. The free functions normalize the
 * document before each transition; the GameplayState methods run the same transitions straight on
 * the stored domain, under the writer lock, and commit only when something changed.
 */
#include "server/state/hunt_telemetry_domain.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "server/log/document_refusals.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_domain.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using gameplay_ids::HuntSessionFingerprint;

constexpr std::string_view DOMAIN_KEY = "huntTelemetry";
constexpr std::int64_t SPECIAL_INDIVIDUAL = -1;

[[noreturn]] void refuse(const char* message) { throw HuntTelemetryDomainError(message); }

std::string checked_fingerprint(std::string_view text) {
    const auto fingerprint = HuntSessionFingerprint::from_text(text);
    if (!fingerprint) refuse("hunt telemetry session is invalid");
    return fingerprint->text();
}

// Accepts -1 or an id from 1 up to MAX_INT31; 0 and other negative numbers are refused.
std::int64_t checked_individual(const Value& value) {
    if (value.is_int64() && value.as_int64() == SPECIAL_INDIVIDUAL) return SPECIAL_INDIVIDUAL;
    if (!detail::is_int_in(value, 1, detail::MAX_INT31)) refuse("hunt telemetry individual is invalid");
    return value.as_int64();
}

// An event of the animal: an object naming its event number and individual.
const Value& checked_event(const Value& event, std::int64_t number, std::int64_t individual) {
    // The is_object guards send a value that is not an object into the refusal below. Passing
    // number as both bounds demands exactly that event number. Other keys of the event are neither
    // checked nor removed.
    const Value* discriminator = event.is_object() ? event.find("event") : nullptr;
    const Value* named = event.is_object() ? event.find("individual") : nullptr;
    if (discriminator == nullptr || !detail::is_int_in(*discriminator, number, number) || named == nullptr ||
        !named->is_int64() || named->as_int64() != individual) {
        refuse("hunt telemetry event is invalid");
    }
    return event;
}

// {event1, event7, event22, quarantined} of one animal, shots in strictly
// ascending shot id.
Value normal_evidence(const Value& evidence, std::int64_t individual) {
    // Keys are looked up one by one instead of demanding an exact shape, because normal_record
    // passes a whole record that also holds the fingerprint and the individual. Only the four
    // evidence keys reach the result.
    const Value* shots = evidence.is_object() ? evidence.find("event1") : nullptr;
    const Value* event7 = evidence.is_object() ? evidence.find("event7") : nullptr;
    const Value* event22 = evidence.is_object() ? evidence.find("event22") : nullptr;
    const Value* quarantined = evidence.is_object() ? evidence.find("quarantined") : nullptr;
    if (shots == nullptr || event7 == nullptr || event22 == nullptr || quarantined == nullptr || !shots->is_array() ||
        !quarantined->is_bool()) {
        refuse("hunt telemetry record is invalid");
    }
    if (shots->as_array().size() > MAX_HUNT_TELEMETRY_SHOTS_PER_ANIMAL) refuse("hunt telemetry shots are invalid");
    // Starting at -1 lets shot id 0 come first. Ids 0, 3, 7 pass, while 3, 3 and 7, 3 are refused,
    // so order and uniqueness are checked in one comparison.
    std::int64_t previous = -1;
    for (const Value& shot : shots->as_array()) {
        checked_event(shot, 1, individual);
        const Value* id = shot.find("shot_id");
        if (id == nullptr || !detail::is_int_in(*id, 0, detail::MAX_INT31) || id->as_int64() <= previous) {
            refuse("hunt telemetry shots are invalid");
        }
        previous = id->as_int64();
    }
    // Both keys must be present, but either may hold null.
    if (!event7->is_null()) checked_event(*event7, 7, individual);
    if (!event22->is_null()) checked_event(*event22, 22, individual);
    return Value(Object{{"event1", *shots}, {"event7", *event7}, {"event22", *event22}, {"quarantined", *quarantined}});
}

// Records read from a document and fresh evidence are both assembled here, so equal content has
// the same layout when with_evidence compares whole records. The evidence object is moved from,
// not copied.
Value record_of(std::string fingerprint, std::int64_t individual, Value evidence) {
    Object out = std::move(evidence.as_object());
    out.insert_or_assign("sessionFingerprint", Value(std::move(fingerprint)));
    out.insert_or_assign("individual", Value(individual));
    return Value(std::move(out));
}

Value normal_record(const Value& record) {
    if (!detail::has_exact_keys(record,
                                {"sessionFingerprint", "individual", "event1", "event7", "event22", "quarantined"}) ||
        !record.at("sessionFingerprint").is_string()) {
        refuse("hunt telemetry record is invalid");
    }
    const std::int64_t individual = checked_individual(record.at("individual"));
    return record_of(checked_fingerprint(record.at("sessionFingerprint").as_string()), individual,
                     normal_evidence(record, individual));
}

bool names(const Value& record, const std::string& fingerprint, std::int64_t individual) {
    return record.at("individual").as_int64() == individual && record.at("sessionFingerprint").as_string() == fingerprint;
}

Value domain_of(Array animals) {
    return Value(Object{{"schemaVersion", HUNT_TELEMETRY_SCHEMA_VERSION}, {"animals", Value(std::move(animals))}});
}

const std::string& session_of_record(const Value& record) { return record.at("sessionFingerprint").as_string(); }

// Drops records past the bounds: the session's own oldest past its
// per-session bound, then the oldest of other sessions (of the session
// itself when no other is left) past the totals. The telemetry cache
// refuses an animal past these same bounds before the document sees it, so
// no record of a session the cache holds goes.
void bound(Array& animals, const std::string& session) {
    const auto count = [&](const std::string& fingerprint) {
        return static_cast<std::size_t>(std::count_if(animals.begin(), animals.end(), [&](const Value& r) {
            return session_of_record(r) == fingerprint;
        }));
    };
    // The first match is the oldest, because with_evidence appends new and changed records at the
    // back. The result tells whether a record was found and erased.
    const auto drop_oldest = [&](auto&& of) {
        const auto found = std::find_if(animals.begin(), animals.end(), of);
        if (found == animals.end()) return false;
        animals.erase(found);
        return true;
    };
    // One count is enough here, as each round removes exactly one record of this session.
    for (std::size_t own = count(session); own > MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION; --own) {
        drop_oldest([&](const Value& r) { return session_of_record(r) == session; });
    }
    const auto sessions = [&] {
        std::set<std::string_view> out;
        for (const Value& r : animals) out.insert(session_of_record(r));
        return out.size();
    };
    // Both totals are measured again after each drop: losing a record lowers the session count
    // only if it was the last one of its session.
    while (animals.size() > MAX_HUNT_TELEMETRY_ANIMALS || sessions() > MAX_HUNT_TELEMETRY_SESSIONS) {
        // A false result means no other session has a record left; the oldest record overall then
        // goes, so each round removes one and the loop ends.
        if (!drop_oldest([&](const Value& r) { return session_of_record(r) != session; })) {
            drop_oldest([](const Value&) { return true; });
        }
    }
}

// Removes the records that keep rejects and leaves the rest in order, since their order is their
// age. The size comparison makes removing an absent animal or session report no change.
template <class Keep>
HuntTelemetryChange without(Value normal, Keep&& keep) {
    Array& animals = normal.at("animals").as_array();
    const std::size_t before = animals.size();
    animals.erase(std::remove_if(animals.begin(), animals.end(), [&](const Value& r) { return !keep(r); }),
                  animals.end());
    const bool changed = animals.size() != before;
    return {std::move(normal), changed};
}

HuntSessionFingerprint session_of(std::string_view game_session_id) {
    auto session = HuntSessionFingerprint::of_session_id(game_session_id);
    if (!session) refuse("hunt telemetry session is invalid");
    return std::move(*session);
}

// The transitions on a domain already in normal form (the stored one): a
// long hunt's heartbeat does not check every kept record again.
HuntTelemetryChange with_evidence(Value normal, std::string_view session_fingerprint,
                                  const std::vector<KeptAnimalTelemetry>& animals) {
    const std::string fingerprint = checked_fingerprint(session_fingerprint);
    Array& stored = normal.at("animals").as_array();
    bool changed = false;
    // Animals are merged in turn, so a later entry for the same individual replaces an earlier
    // one. An invalid entry throws out of the whole batch; the work is done on this function's own
    // value, so no half-merged domain is returned.
    for (const KeptAnimalTelemetry& animal : animals) {
        const std::int64_t individual = checked_individual(Value(animal.individual));
        Value record = record_of(fingerprint, individual, normal_evidence(animal.evidence, individual));
        const auto found = std::find_if(stored.begin(), stored.end(),
                                        [&](const Value& r) { return names(r, fingerprint, individual); });
        if (found != stored.end()) {
            // Equal evidence is skipped and keeps its place, so repeating a report neither counts
            // as a change nor makes the animal newer.
            if (*found == record) continue;
            // Changed evidence moves to the back: with A, B, C stored, new evidence for A gives B,
            // C, A and leaves B as the oldest.
            stored.erase(found);
        }
        stored.push_back(std::move(record));
        changed = true;
    }
    // Bounds are applied once after the whole batch, so the array may exceed them while the loop
    // runs.
    if (changed) bound(stored, fingerprint);
    return {std::move(normal), changed};
}

HuntTelemetryChange without_animal(Value normal, std::string_view session_fingerprint, std::int64_t individual) {
    const std::string fingerprint = checked_fingerprint(session_fingerprint);
    return without(std::move(normal), [&](const Value& r) { return !names(r, fingerprint, individual); });
}

}  // namespace

Value empty_hunt_telemetry_domain() { return domain_of(Array{}); }

Value normalize_hunt_telemetry_domain(const Value& value) {
    // Evidence the service derives itself: what fails its checks is
    // dropped with its sentence, and the rest of the document reads.
    if (!detail::has_exact_keys(value, {"schemaVersion", "animals"}) || !value.at("animals").is_array()) {
        log::note_dropped_record("hunt telemetry state has an unsupported shape");
        return empty_hunt_telemetry_domain();
    }
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) {
        log::note_dropped_record("hunt telemetry state has an unsupported schema version");
        return empty_hunt_telemetry_domain();
    }
    const Array& animals = value.at("animals").as_array();
    // Past the total bound only the newest records are looked at.
    const std::size_t skip =
        animals.size() > MAX_HUNT_TELEMETRY_ANIMALS ? animals.size() - MAX_HUNT_TELEMETRY_ANIMALS : 0;
    // With five records too many, the first five are passed over under a single note. They are not
    // brought back if later records fail their checks.
    if (skip > 0) log::note_dropped_record("hunt telemetry state exceeds safe bounds");
    Array out;
    out.reserve(animals.size() - skip);
    std::set<std::pair<std::string, std::int64_t>> seen;
    std::map<std::string, std::size_t> per_session;
    for (std::size_t i = skip; i < animals.size(); ++i) {
        Value normal;
        // The try surrounds a single record, so a bad one costs only itself. Exceptions other than
        // this domain's refusals still pass through.
        try {
            normal = normal_record(animals[i]);
        } catch (const HuntTelemetryDomainError& error) {
            log::note_dropped_record(error.what());
            continue;
        }
        // The first record of a session and individual wins and later ones are dropped. Comparing
        // after normalizing means two spellings of one fingerprint count as the same session.
        if (!seen.emplace(session_of_record(normal), normal.at("individual").as_int64()).second) {
            log::note_dropped_record("hunt telemetry records are not unique");
            continue;
        }
        ++per_session[session_of_record(normal)];
        out.push_back(std::move(normal));
    }
    const std::size_t before = out.size();
    for (const auto& [session, count] : per_session) {
        // These counts date from before any trimming, but bound counts again itself, so a stale
        // one costs only an extra call.
        if (count > MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION) bound(out, session);
    }
    if (per_session.size() > MAX_HUNT_TELEMETRY_SESSIONS && !out.empty()) bound(out, session_of_record(out.back()));
    if (out.size() != before) log::note_dropped_record("hunt telemetry state exceeds safe bounds");
    return domain_of(std::move(out));
}

// The changed flag speaks of the evidence alone: records dropped while normalizing the document do
// not set it. The same holds for the two removals below.
HuntTelemetryChange hunt_telemetry_domain_with_evidence(const Value& domain, std::string_view session_fingerprint,
                                                        const std::vector<KeptAnimalTelemetry>& animals) {
    return with_evidence(normalize_hunt_telemetry_domain(domain), session_fingerprint, animals);
}

HuntTelemetryChange hunt_telemetry_domain_without_animal(const Value& domain, std::string_view session_fingerprint,
                                                         std::int64_t individual) {
    return without_animal(normalize_hunt_telemetry_domain(domain), session_fingerprint, individual);
}

HuntTelemetryChange hunt_telemetry_domain_without_session(const Value& domain, std::string_view session_fingerprint) {
    const std::string fingerprint = checked_fingerprint(session_fingerprint);
    return without(normalize_hunt_telemetry_domain(domain),
                   [&](const Value& r) { return r.at("sessionFingerprint").as_string() != fingerprint; });
}

// GameplayState's writers and reader of the kept telemetry.

bool GameplayState::keep_hunt_telemetry(std::string_view game_session_id,
                                        const std::vector<KeptAnimalTelemetry>& animals) {
    // Resolved before the lock is taken, so an invalid session id throws without waiting for it.
    const HuntSessionFingerprint session = session_of(game_session_id);
    // Held from the harvest lookup through the commit, so a writer that takes the same lock cannot
    // record a harvest in between.
    auto lock = writer_lock();
    // A harvested animal's evidence is no longer needed.
    std::vector<KeptAnimalTelemetry> wanted;
    const Value* harvest = stored_locked("harvest");
    for (const KeptAnimalTelemetry& animal : animals) {
        // A harvest stored under this session and individual leaves the animal out of the batch.
        // With no harvest domain stored, none is left out.
        if (harvest != nullptr && harvest->at("records").find(harvest_record_key(session, animal.individual))) continue;
        wanted.push_back(animal);
    }
    if (wanted.empty()) return false;
    const Value* stored = stored_locked(DOMAIN_KEY);
    // The first evidence ever kept starts from an empty domain. A stored one is used as it is,
    // which relies on it being in normal form.
    auto next = with_evidence(stored != nullptr ? *stored : empty_hunt_telemetry_domain(), session.text(), wanted);
    if (!next.changed) return false;
    std::map<std::string, Value> changes;
    changes.emplace(std::string(DOMAIN_KEY), std::move(next.domain));
    // No normalize pass runs before this commit, so with_evidence has to leave the domain in
    // normal form.
    commit_normal_domains(changes);
    return true;
}

bool GameplayState::forget_hunt_telemetry(std::string_view game_session_id, std::int64_t individual) {
    const HuntSessionFingerprint session = session_of(game_session_id);
    auto lock = writer_lock();
    const Value* stored = stored_locked(DOMAIN_KEY);
    if (stored == nullptr) return false;
    auto next = without_animal(*stored, session.text(), individual);
    // An animal that was not kept ends here with false and no commit, so forgetting it twice is
    // fine.
    if (!next.changed) return false;
    std::map<std::string, Value> changes;
    changes.emplace(std::string(DOMAIN_KEY), std::move(next.domain));
    commit_normal_domains(changes);
    return true;
}

std::vector<KeptAnimalTelemetry> GameplayState::kept_hunt_telemetry(
    std::string_view game_session_id, const std::function<bool(std::int64_t individual)>& wanted) const {
    const HuntSessionFingerprint session = session_of(game_session_id);
    auto lock = writer_lock();
    const Value* stored = stored_locked(DOMAIN_KEY);
    std::vector<KeptAnimalTelemetry> out;
    if (stored == nullptr) return out;
    for (const Value& record : stored->at("animals").as_array()) {
        if (record.at("sessionFingerprint").as_string() != session.text()) continue;
        const std::int64_t individual = record.at("individual").as_int64();
        // An empty function selects every animal of the session. A given one runs while the writer
        // lock is held.
        if (wanted && !wanted(individual)) continue;
        // Rebuilding the evidence leaves out the fingerprint and individual stored in the record,
        // giving the same four-key form that keep_hunt_telemetry takes.
        out.push_back({individual, normal_evidence(record, individual)});
    }
    return out;
}

}  // namespace brackmoor::server::state
