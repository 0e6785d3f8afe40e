// Strict validators of the heartbeat telemetry events 1, 2, 4, 7, 21 and 22,
// and the bounded in-memory cache of the animal-addressable evidence (events
// 1, 7 and 22) of the game sessions in progress. The cache neither scores
// nor awards; it keeps the client's claim and notices when it changes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json/value.hpp"
#include "server/state/hunt_telemetry_domain.hpp"

namespace brackmoor::server::progression {

class HarvestTelemetryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A bad session id, individual, option or event.
class TelemetryValidationError : public HarvestTelemetryError {
public:
    using HarvestTelemetryError::HarvestTelemetryError;
};
// Conflicting evidence, or any use of a quarantined animal.
class TelemetryConflictError : public HarvestTelemetryError {
public:
    using HarvestTelemetryError::HarvestTelemetryError;
};
// A bound of the cache reached.
class TelemetryCapacityError : public HarvestTelemetryError {
public:
    using HarvestTelemetryError::HarvestTelemetryError;
};

// Each validator accepts exactly its event's captured key set and returns a
// canonical copy sharing nothing with the input.
json::Value validate_event1(const json::Value& event);
json::Value validate_event2(const json::Value& event);
json::Value validate_event4(const json::Value& event);
json::Value validate_event7(const json::Value& event);
json::Value validate_event21(const json::Value& event);
json::Value validate_event22(const json::Value& event);

// An animal-telemetry event (1, 7 or 22) that passed its validator: a view
// of the event, which must outlive it unchanged. The cache records it
// without checking it a second time.
class CheckedTelemetryEvent {
public:
    // TelemetryValidationError for anything but a valid event 1, 7 or 22.
    static CheckedTelemetryEvent check(const json::Value& event);
    const json::Value& event() const noexcept { return *event_; }
    std::int64_t number() const noexcept { return number_; }

private:
    CheckedTelemetryEvent(const json::Value& event, std::int64_t number) : event_(&event), number_(number) {}
    const json::Value* event_;
    std::int64_t number_;
};

inline constexpr std::int64_t WEREWOLF_SPECIES_ID = 50;
inline constexpr std::int64_t WEREWOLF_SPECIAL_INDIVIDUAL = -1;

// The session's key: the hunt session fingerprint that the document keys
// the same session by (SHA-256 of the 20 bytes the id encodes), so one id
// in either letter case is one session. The id must be 40 hex digits;
// TelemetryValidationError otherwise.
std::string telemetry_session_fingerprint(std::string_view session_id);

// The document keeps what the cache keeps: one set of bounds. The bounds of
// the whole cache (sessions, animals in all) make room by dropping the least
// recently recorded other session that is not pinned, as letting its issued
// session go does: its document keeps its evidence and its next heartbeat
// takes it back, so hunters on one service never refuse each other's
// animals. A session's own bounds (its animals, the shots of one animal)
// refuse. When only pinned sessions are left to drop, each account keeps a
// share past the whole cache's bounds: a pinned session of an account that
// holds fewer animals than its share (one session's worth by default; and,
// for a new session, no other session) is entered; the account over its share is refused with the bound's
// own sentence, and so is a session nobody pins. Every session in the cache
// is pinned whenever it passes the bounds, and a pin is held only by a
// heartbeat in flight, so the cache never holds more than the larger of
// `max_animals` and (heartbeats in flight x `max_animals_per_session`)
// animals, nor more than the larger of `max_sessions` and the heartbeats in
// flight sessions.
struct HarvestTelemetryCacheOptions {
    std::int64_t max_sessions = state::MAX_HUNT_TELEMETRY_SESSIONS;
    std::int64_t max_animals = state::MAX_HUNT_TELEMETRY_ANIMALS;
    std::int64_t max_animals_per_session = state::MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION;
    // One account's share past the whole bounds, at most one session's.
    std::int64_t max_animals_per_account = state::MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION;
};

inline constexpr std::size_t MAX_SHOTS_PER_ANIMAL = state::MAX_HUNT_TELEMETRY_SHOTS_PER_ANIMAL;

class HarvestTelemetryCache {
public:
    // Keeps one session's records while it lives: the bounds never drop a
    // pinned session, and an eviction of it waits for its last pin to go.
    class Pin {
    public:
        Pin() = default;
        Pin(Pin&& other) noexcept;
        Pin& operator=(Pin&& other) noexcept;
        ~Pin();

    private:
        friend class HarvestTelemetryCache;
        Pin(HarvestTelemetryCache& cache, std::string digest) : cache_(&cache), digest_(std::move(digest)) {}
        void release() noexcept;
        HarvestTelemetryCache* cache_ = nullptr;
        std::string digest_;
    };

    // Each bound 1..2,147,483,647, else TelemetryValidationError.
    explicit HarvestTelemetryCache(const HarvestTelemetryCacheOptions& options = {});

    // Pins the session (known to the cache or not yet) for a heartbeat of
    // `account` that reads what it records or takes back; the account's
    // share past the bounds counts its pinned sessions (the first pin's
    // account is the session's while it is pinned). TelemetryValidationError
    // for a session id that is none.
    Pin pin(std::string_view session_id, std::string_view account = {});

    // True when new evidence was stored, false for an exact duplicate.
    bool record_event(std::string_view session_id, const json::Value& event);
    bool record_event(std::string_view session_id, const CheckedTelemetryEvent& event);
    // The event-7 species, nothing when the animal or its event 7 is unknown.
    std::optional<std::int64_t> species_for(std::string_view session_id, std::int64_t individual) const;
    // {individual, event1 (ascending shot id), event7|null, event22|null, quarantined}.
    std::optional<json::Value> snapshot(std::string_view session_id, std::int64_t individual) const;
    // The same, also for a quarantined animal.
    std::optional<json::Value> diagnostic_snapshot(std::string_view session_id, std::int64_t individual) const;
    // Whether the animal has a record, quarantined or not.
    bool holds(std::string_view session_id, std::int64_t individual) const;
    // Takes back a record kept outside the cache, {event1, event7|null,
    // event22|null, quarantined} as diagnostic_snapshot gives it, when the
    // cache has none for the animal (false when it has). Each event passes
    // its validator; TelemetryValidationError for anything else, and the
    // capacity errors of record_event.
    bool restore(std::string_view session_id, std::int64_t individual, const json::Value& evidence);
    // Records removed; none while the session is pinned, whose records go
    // when its last pin does.
    std::size_t evict_session(std::string_view session_id);
    // Records held before; the cache is empty afterwards.
    std::size_t clear();
    // Number of records.
    std::size_t size() const;

    // A boolean is no individual.
    template <std::same_as<bool> B>
    std::optional<std::int64_t> species_for(std::string_view, B) const = delete;

private:
    struct AnimalEvidence {
        std::map<std::int64_t, json::Value> event1_by_shot_id;
        std::optional<json::Value> event7;
        std::optional<json::Value> event22;
        bool quarantined = false;
    };
    struct Key {
        std::string session;  // the session's digest (hunt_session_digest)
        std::int64_t individual;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct DigestHash {
        std::size_t operator()(const std::string& digest) const noexcept;
    };

    using Records = std::unordered_map<Key, AnimalEvidence, KeyHash>;

    std::optional<json::Value> read(std::string_view session_id, std::int64_t individual, bool diagnostic) const;
    struct Session {
        std::set<std::int64_t> animals;
        std::list<std::string>::iterator recency;  // its place in recency_
    };
    using Sessions = std::unordered_map<std::string, Session, DigestHash>;  // by digest

    // Enters a new record within the bounds, or TelemetryCapacityError.
    Records::iterator reserve_locked(const Key& key, AnimalEvidence evidence);
    // Marks the session as the most recently recorded one.
    void touch_locked(const std::string& digest);
    // Drops the least recently recorded session other than `keep` that is
    // not pinned; false when there is none.
    bool give_way_locked(const std::string& keep);
    // Only pinned sessions are left to drop: returns when the pinned
    // session's account is within its share past the full bounds, else
    // TelemetryCapacityError with the sentence of the full bound.
    void pass_bounds_locked(const std::string& digest, bool animals_full, bool sessions_full) const;
    void unpin(const std::string& digest) noexcept;
    void erase_session_locked(Sessions::iterator session);
    // The key of one animal of a read: the session is checked first.
    static Key read_key(std::string_view session_id, std::int64_t individual);

    std::size_t max_sessions_;
    std::size_t max_animals_;
    std::size_t max_animals_per_session_;
    std::size_t max_animals_per_account_;
    mutable std::recursive_mutex mutex_;
    Records records_;
    Sessions sessions_;
    std::list<std::string> recency_;  // digests, least recently recorded first
    struct Pinned {
        std::size_t count = 0;
        bool evicted = false;  // evict_session came while pinned
        std::string account;   // whose heartbeats pin it
    };
    std::unordered_map<std::string, Pinned, DigestHash> pins_;  // by digest
};

}  // namespace brackmoor::server::progression
