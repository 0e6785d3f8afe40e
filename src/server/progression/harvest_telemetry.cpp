/*
 * Validates hunt telemetry events and keeps the evidence of each animal, by session and
 * individual, in a bounded cache in memory. An event is bound to a fixed key list, then its
 * discriminator and fields are checked. Events 2, 4 and 21 are only validated; events 1, 7 and 22
 * can also be recorded, by way of CheckedTelemetryEvent. Records, sessions, the recency list and
 * pins share one mutex, which callers of the _locked methods must already hold. When room runs
 * out, the least recently used unpinned session is dropped whole.
 */
#include "server/progression/harvest_telemetry.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/state/gameplay_ids.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

constexpr std::int64_t I32_MIN = -2147483648LL;
constexpr std::int64_t I32_MAX = 2147483647LL;
// Caps the points and abnormals of an antler and the effects of a shot; a list of exactly 64
// entries still passes.
constexpr std::size_t MAX_LIST = 64;
constexpr std::size_t MAX_POPULATION_KEY = 2048;

// Being noreturn, a failed check ends the caller too, so the code after it may read the value that
// was just tested.
[[noreturn]] void refuse(const std::string& message) { throw TelemetryValidationError(message); }
[[noreturn]] void invalid(std::string_view label) { refuse(std::string(label) + " is invalid"); }

// A JSON integer (never a boolean or a number with a fraction) in range.
bool integer_in(const Value& v, std::int64_t low, std::int64_t high) {
    // The type test comes first, so as_int64 is read only from a value that holds a 64-bit
    // integer; a larger integer fails here.
    return v.is_int64() && v.as_int64() >= low && v.as_int64() <= high;
}

bool has_exact_keys(const Value& v, std::span<const std::string_view> keys) {
    if (!v.is_object()) return false;
    const Object& o = v.as_object();
    // With equal sizes and distinct listed keys, finding each key proves there is no extra one. An
    // object with length and kind has the right size for a point but fails on the missing type.
    if (o.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!o.contains(key)) return false;
    }
    return true;
}

// The members of an object bound to the slots of a fixed key list in one
// pass (slot N is the optional key), so each field is then read without a
// search.
template <std::size_t N>
class KeyTable {
public:
    KeyTable(const std::array<std::string_view, N>& keys, std::string_view optional) : optional_(optional) {
        for (std::size_t i = 0; i < N; ++i) index_.emplace(keys[i], i);
        // The optional key takes index N, one past the required ones, which is why Bound has N + 1
        // slots.
        if (!optional.empty()) index_.emplace(optional, N);
    }

    struct Bound {
        std::array<const Value*, N + 1> slot{};
        // Dereferences without a test: bind guarantees the slots below N, but slot N may be read
        // only after has_optional() returned true.
        const Value& operator[](std::size_t i) const { return *slot[i]; }
        bool has_optional() const { return slot[N] != nullptr; }
    };

    // Nothing unless the object's key set is exactly the list, or the list
    // plus the optional key.
    std::optional<Bound> bind(const Value& v) const {
        if (!v.is_object()) return std::nullopt;
        const Object& o = v.as_object();
        // A cheap size test before any lookup. It cannot tell which keys are present, so the loops
        // below still have to.
        if (o.size() != N && !(o.size() == N + 1 && !optional_.empty())) return std::nullopt;
        Bound bound;
        for (const auto& [key, value] : o) {
            const auto found = index_.find(key);
            // An unknown key or a slot filled twice ends the binding.
            if (found == index_.end() || bound.slot[found->second] != nullptr) return std::nullopt;
            // The slot points into the caller's object, so a Bound must not outlive the event or
            // be used after the event is changed.
            bound.slot[found->second] = &value;
        }
        // Catches an object of the right size in which the optional key stands in for a required
        // one. An event 1 with animal_effects but no x has 22 members and passes the size test,
        // yet the slot of x is still empty.
        for (std::size_t i = 0; i < N; ++i) {
            if (bound.slot[i] == nullptr) return std::nullopt;
        }
        return bound;
    }

private:
    // The keys of one list differ in length, first or last character almost
    // always; a full string hash per member costs more than the check.
    struct ShortHash {
        std::size_t operator()(std::string_view key) const noexcept {
            if (key.empty()) return 0;
            // The key x gives 1 * 1031 + 120 * 37 + 120 = 5591 and y gives 5629. Two keys that
            // agree in length, first and last character collide, which costs an extra comparison
            // but never a wrong match, since the map still compares the full key.
            return key.size() * 1031U + static_cast<unsigned char>(key.front()) * 37U +
                   static_cast<unsigned char>(key.back());
        }
    };
    std::string_view optional_;
    std::unordered_map<std::string_view, std::size_t, ShortHash> index_;
};

// Slot of a key in its list (folded at compile time for literal keys).
template <std::size_t N>
constexpr std::size_t slot(const std::array<std::string_view, N>& keys, std::string_view key) {
    // A linear search is enough, as the lists have at most 22 keys.
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return i;
    }
    return N;  // not in the list: the optional slot
}

void check(const Value& v, std::int64_t low, std::int64_t high, std::string_view label) {
    if (!integer_in(v, low, high)) invalid(label);
}
// Zero is accepted. The same range serves distances, states and measurements, not only
// identifiers.
void id(const Value& v, std::string_view label) { check(v, 0, I32_MAX, label); }
// The full signed 32-bit range; besides positions it also covers values that may be negative, such
// as the scope ID and the event 4 hash.
void coordinate(const Value& v, std::string_view label) { check(v, I32_MIN, I32_MAX, label); }
void individual(const Value& v, std::string_view label) { check(v, 1, I32_MAX, label); }
void discriminator(const Value& v, std::int64_t number) {
    if (!integer_in(v, number, number)) invalid("event discriminator");
}

// The order fixes the slot numbers, but most checks look slots up by name, so entries can move
// here without changing them. The antler list is the exception.
constexpr std::array<std::string_view, 22> EVENT1_KEYS = {
    "event",     "has_license", "population_key", "ammunition_id", "animal_state", "distance_cms",
    "individual", "location",   "object_type",    "organ1",        "organ2",       "pose",
    "shot_id",   "species",     "weapon_id",      "player_x",      "player_y",     "player_z",
    "x",         "y",           "z",              "scope_id"};
constexpr std::array<std::string_view, 11> EVENT2_KEYS = {"x",        "y",        "z",          "event",
                                                          "items",    "state",    "player_x",   "player_y",
                                                          "player_z", "individual", "animal_state"};
constexpr std::array<std::string_view, 5> EVENT4_KEYS = {"hash", "event", "shot_id", "thumbnail", "photo_type"};
constexpr std::array<std::string_view, 11> EVENT7_KEYS = {"x",       "y",       "z",          "event",
                                                          "gender",  "special", "species",    "texture",
                                                          "individual", "population", "weight_grams"};
constexpr std::array<std::string_view, 18> EVENT22_KEYS = {
    "tail",      "beard",     "color",      "event",      "volume",      "weight",
    "coronets",  "pearling",  "age_rings",  "left_spur",  "horn_curve",  "individual",
    "right_spur", "left_antler", "right_antler", "greatest_spread", "tip_to_tip_spread",
    "inside_spread_of_main_beams"};
constexpr std::array<std::string_view, 14> EVENT21_KEYS = {
    "pose",     "event",    "view_x",   "view_y",   "view_z",    "shot_id",  "location",
    "player_x", "player_y", "player_z", "scope_id", "weapon_id", "distance_cms", "ammunition_id"};
// Order matters in this list: validate_antler loops over the slots between the first and the last
// as plain measurements. points must stay first and the root joint last, and a new key placed
// between them is checked as a number from 0 up.
constexpr std::array<std::string_view, 14> ANTLER_KEYS = {
    "points",          "palm_width",      "palm_length",      "average_radius",   "top_palm_width",
    "brow_palm_width", "nof_brow_points", "top_palm_length",  "circumference_h1", "circumference_h2",
    "circumference_h3", "circumference_h4", "nof_points_excluding_brows", "right_most_root_joint_pos_x"};
constexpr std::array<std::string_view, 2> POINT_KEYS = {"length", "type"};
constexpr std::array<std::string_view, 1> ABNORMAL_KEYS = {"length"};

// The one optional key of a list, where it has one.
template <const auto& KEYS>
constexpr std::string_view OPTIONAL_KEY{};
// With this key an event 1 may have 22 or 23 members. A list without a specialisation keeps the
// empty default, which KeyTable takes to mean that no optional key exists.
template <>
constexpr std::string_view OPTIONAL_KEY<EVENT1_KEYS> = "animal_effects";
template <>
constexpr std::string_view OPTIONAL_KEY<EVENT7_KEYS> = "feature";
template <>
constexpr std::string_view OPTIONAL_KEY<ANTLER_KEYS> = "abnormals";

// The table of a key list, built on first use.
template <const auto& KEYS>
const KeyTable<KEYS.size()>& table_of() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the table is only read afterwards, so validators need no lock.
    static const KeyTable<KEYS.size()> table(KEYS, OPTIONAL_KEY<KEYS>);
    return table;
}

// An event's fields bound to its key list: the shape is checked first, then
// the discriminator.
template <const auto& KEYS>
typename KeyTable<KEYS.size()>::Bound bind_event(const Value& event, std::int64_t number, const char* shape_message) {
    // On success the slots point into event, so the caller's event must outlive the returned
    // binding.
    const auto bound = table_of<KEYS>().bind(event);
    if (!bound) refuse(shape_message);
    discriminator((*bound)[slot(KEYS, "event")], number);
    return *bound;
}

bool is_population_key(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    if (s.empty()) return false;
    // Printable ASCII: only the space can be white space at either end.
    bool plain = s.size() <= MAX_POPULATION_KEY;
    // Bytes above 0x7E fail this test whether char is signed or not, and so do control characters;
    // such text goes on to the slower check below.
    for (std::size_t i = 0; plain && i < s.size(); ++i) plain = s[i] >= 0x20 && s[i] <= 0x7E;
    if (plain) return s.front() != ' ' && s.back() != ' ';
    // The limit counts code points, not bytes: 1,500 two-byte characters take 3,000 bytes and
    // still fit, while 2,049 ASCII characters do not. Text that is not valid UTF-8 gives no count
    // and is refused.
    const auto count = utf8::code_point_count(s);
    if (!count || *count < 1 || *count > MAX_POPULATION_KEY) return false;
    try {
        // An unchanged length after stripping means there was no white space at either end.
        return text::strip(s).size() == s.size() && text::is_printable(s);
    } catch (const text::TextError&) {
        // A text error counts as an invalid key, so the caller reports its usual message and never
        // sees this exception.
        return false;
    }
}

void validate_antler(const Value& v, const std::string& label) {
    const auto bound = table_of<ANTLER_KEYS>().bind(v);
    if (!bound) invalid(label);
    const auto& a = *bound;
    const Value& points = a[slot(ANTLER_KEYS, "points")];
    if (!points.is_array() || points.as_array().size() > MAX_LIST) invalid(label);
    for (const Value& point : points.as_array()) {
        // The exact key check must come first, since the two reads after it rely on both members
        // being there.
        if (!has_exact_keys(point, POINT_KEYS) || !integer_in(point.at("length"), 0, I32_MAX) ||
            !integer_in(point.at("type"), 0, I32_MAX)) {
            invalid(label);
        }
    }
    if (a.has_optional()) {
        // The index equal to the list's length is the optional slot, here abnormals.
        const Value& abnormals = a[ANTLER_KEYS.size()];
        if (!abnormals.is_array() || abnormals.as_array().size() > MAX_LIST) invalid(label);
        for (const Value& abnormal : abnormals.as_array()) {
            if (!has_exact_keys(abnormal, ABNORMAL_KEYS) || !integer_in(abnormal.at("length"), 0, I32_MAX)) {
                invalid(label);
            }
        }
    }
    // The one antler value that may be negative, so it gets its own range and its own message, for
    // example "left antler root joint coordinate is invalid".
    if (!integer_in(a[slot(ANTLER_KEYS, "right_most_root_joint_pos_x")], I32_MIN, I32_MAX)) {
        invalid(label + " root joint coordinate");
    }
    // The twelve measurements: every slot but the points and the root joint.
    for (std::size_t i = 1; i + 1 < ANTLER_KEYS.size(); ++i) {
        if (!integer_in(a[i], 0, I32_MAX)) invalid(label);
    }
}

}  // namespace

namespace {
// Checks run in a fixed order and stop at the first failure, so an event with several bad fields
// is reported by the earliest one only.
void check_event1(const Value& event) {
    const auto f = bind_event<EVENT1_KEYS>(event, 1, "event 1 has an unsupported shape");
    const auto at = [&](std::string_view key) -> const Value& { return f[slot(EVENT1_KEYS, key)]; };
    if (!f[slot(EVENT1_KEYS, "has_license")].is_bool()) refuse("shot license flag is invalid");
    if (!is_population_key(f[slot(EVENT1_KEYS, "population_key")])) refuse("shot population key is invalid");
    id(f[slot(EVENT1_KEYS, "ammunition_id")], "ammunition ID");
    id(f[slot(EVENT1_KEYS, "animal_state")], "shot animal state");
    if (f.has_optional()) {
        // An empty effects list is accepted, and so is leaving the key out.
        const Value& effects = f[EVENT1_KEYS.size()];
        if (!effects.is_array() || effects.as_array().size() > MAX_LIST) refuse("shot animal effects are invalid");
        for (const Value& effect : effects.as_array()) {
            if (!integer_in(effect, 0, I32_MAX)) invalid("shot animal effect");
        }
    }
    id(f[slot(EVENT1_KEYS, "distance_cms")], "shot distance");
    individual(f[slot(EVENT1_KEYS, "individual")], "animal individual");
    for (std::string_view key : {"location", "object_type", "organ1", "organ2", "pose", "shot_id", "species",
                                 "weapon_id"}) {
        // The raw key serves as the label, so a bad value reads like "organ1 is invalid".
        id(at(key), key);
    }
    for (std::string_view key : {"player_x", "player_y", "player_z", "x", "y", "z"}) coordinate(at(key), key);
    coordinate(f[slot(EVENT1_KEYS, "scope_id")], "scope ID");
}
}  // namespace

Value validate_event1(const Value& event) {
    check_event1(event);
    return event;
}

Value validate_event2(const Value& event) {
    const auto f = bind_event<EVENT2_KEYS>(event, 2, "event 2 has an unsupported shape");
    // The items key is required by the shape, but null is the only value accepted for it.
    if (!f[slot(EVENT2_KEYS, "items")].is_null()) refuse("event 2 items are unsupported");
    id(f[slot(EVENT2_KEYS, "animal_state")], "death animal state");
    id(f[slot(EVENT2_KEYS, "state")], "death state");
    individual(f[slot(EVENT2_KEYS, "individual")], "individual");
    for (std::string_view key : {"x", "y", "z", "player_x", "player_y", "player_z"}) {
        // Looking the key up in the event itself cannot miss, as bind_event has already proved
        // that each listed key is present.
        coordinate(event.as_object().at(key), key);
    }
    return event;
}

Value validate_event4(const Value& event) {
    const auto f = bind_event<EVENT4_KEYS>(event, 4, "event 4 has an unsupported shot shape");
    if (!f[slot(EVENT4_KEYS, "thumbnail")].is_bool()) refuse("event 4 thumbnail flag is invalid");
    coordinate(f[slot(EVENT4_KEYS, "hash")], "event-4 hash");
    // Equal lower and upper bounds make 14 the only accepted value.
    check(f[slot(EVENT4_KEYS, "photo_type")], 14, 14, "photo type");
    id(f[slot(EVENT4_KEYS, "shot_id")], "shot ID");
    return event;
}

namespace {
void check_event7(const Value& event) {
    const auto f = bind_event<EVENT7_KEYS>(event, 7, "event 7 has an unsupported shape");
    const Value& species = f[slot(EVENT7_KEYS, "species")];
    // Must run before the species is compared below, because as_int64 needs a value already known
    // to be a 64-bit integer.
    id(species, "species ID");
    const Value& who = f[slot(EVENT7_KEYS, "individual")];
    const bool werewolf = species.as_int64() == WEREWOLF_SPECIES_ID;
    // The special individual is accepted only together with the werewolf species. For another
    // species the same number goes through the normal check, which requires 1 or more.
    if (!(werewolf && integer_in(who, WEREWOLF_SPECIAL_INDIVIDUAL, WEREWOLF_SPECIAL_INDIVIDUAL))) {
        individual(who, "animal individual");
    }
    if (f.has_optional()) coordinate(f[EVENT7_KEYS.size()], "event-7 feature");
    // Only 0 and 1 pass, and the weight further down must be at least 1.
    check(f[slot(EVENT7_KEYS, "gender")], 0, 1, "animal gender");
    id(f[slot(EVENT7_KEYS, "population")], "population ID");
    id(f[slot(EVENT7_KEYS, "special")], "special value");
    id(f[slot(EVENT7_KEYS, "texture")], "texture ID");
    check(f[slot(EVENT7_KEYS, "weight_grams")], 1, I32_MAX, "animal weight");
    coordinate(f[slot(EVENT7_KEYS, "x")], "animal x coordinate");
    coordinate(f[slot(EVENT7_KEYS, "y")], "animal y coordinate");
    coordinate(f[slot(EVENT7_KEYS, "z")], "animal z coordinate");
}
}  // namespace

// Returns a copy of the event; the cache path calls check_event7 directly and so avoids that copy.
Value validate_event7(const Value& event) {
    check_event7(event);
    return event;
}

Value validate_event21(const Value& event) {
    const auto f = bind_event<EVENT21_KEYS>(event, 21, "event 21 has an unsupported shape");
    const auto at = [&](std::string_view key) -> const Value& { return event.as_object().at(key); };
    id(f[slot(EVENT21_KEYS, "ammunition_id")], "ammunition ID");
    id(f[slot(EVENT21_KEYS, "distance_cms")], "world-hit distance");
    id(f[slot(EVENT21_KEYS, "location")], "location");
    id(f[slot(EVENT21_KEYS, "pose")], "pose");
    id(f[slot(EVENT21_KEYS, "shot_id")], "shot ID");
    id(f[slot(EVENT21_KEYS, "weapon_id")], "weapon ID");
    coordinate(f[slot(EVENT21_KEYS, "scope_id")], "scope ID");
    for (std::string_view key : {"player_x", "player_y", "player_z", "view_x", "view_y", "view_z"}) {
        coordinate(at(key), key);
    }
    return event;
}

namespace {
void check_event22(const Value& event) {
    const auto f = bind_event<EVENT22_KEYS>(event, 22, "event 22 has an unsupported shape");
    individual(f[slot(EVENT22_KEYS, "individual")], "individual");
    validate_antler(f[slot(EVENT22_KEYS, "left_antler")], "left antler");
    validate_antler(f[slot(EVENT22_KEYS, "right_antler")], "right antler");
    for (std::size_t i = 0; i < EVENT22_KEYS.size(); ++i) {
        const std::string_view key = EVENT22_KEYS[i];
        // Skips the fields already checked above and the beam spread, which follows the loop with
        // a readable label. The other fourteen keys are measurements from 0 up, so a key added to
        // the list is covered without further code.
        if (key == "event" || key == "individual" || key == "left_antler" || key == "right_antler" ||
            key == "inside_spread_of_main_beams") {
            continue;
        }
        id(f[i], key);
    }
    id(f[slot(EVENT22_KEYS, "inside_spread_of_main_beams")], "inside spread of main beams");
}
}  // namespace

Value validate_event22(const Value& event) {
    check_event22(event);
    return event;
}

// Gives the text form of the fingerprint; the cache itself keys by the raw digest from
// session_digest.
std::string telemetry_session_fingerprint(std::string_view session_id) {
    auto fingerprint = state::gameplay_ids::HuntSessionFingerprint::of_session_id(session_id);
    if (!fingerprint) refuse("telemetry session is invalid");
    return fingerprint->text();
}

namespace {

// The hunt session fingerprint's 32 raw bytes: the cache keys by them (the
// document's key, without encoding and hashing 64 characters per lookup).
std::string session_digest(std::string_view session_id) {
    // A heartbeat reads and records hundreds of animals of one session: the
    // thread's last digest is reused rather than hashed again each time.
    thread_local std::string last_session;
    thread_local std::string last_digest;
    // The empty test matters on a thread's first call: last_session is then empty too, and without
    // the test an empty session id would match it and return an empty digest.
    if (last_digest.empty() || last_session != session_id) {
        auto digest = state::gameplay_ids::hunt_session_digest(session_id);
        // A refusal comes before either remembered value is changed, so the last good pair stays
        // usable.
        if (!digest) refuse("telemetry session is invalid");
        last_digest = std::move(*digest);
        last_session.assign(session_id);
    }
    // Returned as a copy, because the thread's next call with another session overwrites the
    // remembered digest.
    return last_digest;
}

std::size_t digest_hash(const std::string& digest) noexcept {
    std::size_t h = 0;
    // The digest is already evenly spread, so its leading bytes serve as the hash, 8 of them where
    // size_t has 64 bits. Copying avoids an unaligned read, and the minimum keeps a shorter string
    // within its bounds.
    std::memcpy(&h, digest.data(), std::min(sizeof h, digest.size()));
    return h;
}

}  // namespace

std::size_t HarvestTelemetryCache::KeyHash::operator()(const Key& key) const noexcept {
    // Animals of one session share the digest part, so the individual is multiplied by a large odd
    // constant to set neighbouring numbers far apart.
    return digest_hash(key.session) ^ (static_cast<std::size_t>(key.individual) * 0x9E3779B97F4A7C15ULL);
}

std::size_t HarvestTelemetryCache::DigestHash::operator()(const std::string& digest) const noexcept {
    return digest_hash(digest);
}

HarvestTelemetryCache::HarvestTelemetryCache(const HarvestTelemetryCacheOptions& options) {
    const auto bound = [](std::int64_t value, const char* label) {
        // Rejects zero and negative limits before the cast to size_t, where a negative number
        // would turn into a huge capacity.
        if (value < 1 || value > I32_MAX) invalid(label);
        return static_cast<std::size_t>(value);
    };
    max_sessions_ = bound(options.max_sessions, "session capacity");
    max_animals_ = bound(options.max_animals, "animal capacity");
    max_animals_per_session_ = bound(options.max_animals_per_session, "per-session animal capacity");
    // At most one session's worth: a new session past the bounds needs the
    // account to hold no other.
    max_animals_per_account_ =
        std::min(bound(options.max_animals_per_account, "per-account animal capacity"), max_animals_per_session_);
}

// The one route by which record_event and restore accept an event. It picks the validator from the
// discriminator, which that validator then checks again as part of the full shape.
CheckedTelemetryEvent CheckedTelemetryEvent::check(const Value& event) {
    if (!event.is_object()) refuse("animal telemetry must be an object");
    const Value* discriminator_value = event.find("event");
    if (discriminator_value == nullptr || !discriminator_value->is_integer()) {
        refuse("animal telemetry discriminator is invalid");
    }
    // An integer outside the 64-bit range becomes -1, which matches no event number, so it is
    // refused as unsupported.
    const std::int64_t number = discriminator_value->is_int64() ? discriminator_value->as_int64() : -1;
    if (number == 1) check_event1(event);
    else if (number == 7) check_event7(event);
    else if (number == 22) check_event22(event);
    else refuse("animal telemetry event is unsupported");
    return CheckedTelemetryEvent(event, number);
}

bool HarvestTelemetryCache::record_event(std::string_view session_id, const Value& event) {
    return record_event(session_id, CheckedTelemetryEvent::check(event));
}

// Returns true when the event is new and false for an exact repeat. A different event for the same
// shot, or a second different event 7 or 22, quarantines the animal and throws; from then on even
// exact repeats are refused.
bool HarvestTelemetryCache::record_event(std::string_view session_id, const CheckedTelemetryEvent& checked) {
    // Read in place: a resent event is compared, and copied only when new.
    const Value& event = checked.event();
    const std::int64_t number = checked.number();
    // The digest is computed before the lock is taken, so hashing does not hold up other threads.
    Key key{session_digest(session_id), event.at("individual").as_int64()};

    const std::lock_guard lock(mutex_);
    // Marks the session as used before any room is made. A session not yet held is left alone here
    // and gets its place in reserve_locked.
    touch_locked(key.session);
    auto found = records_.find(key);
    // A new animal starts with an empty record that the code below fills. If reserve_locked
    // throws, no record is added.
    if (found == records_.end()) found = reserve_locked(key, AnimalEvidence{});
    AnimalEvidence& record = found->second;
    // Comes before the comparisons, so a quarantined record takes no further evidence.
    if (record.quarantined) throw TelemetryConflictError("animal telemetry is quarantined");
    if (number == 1) {
        const std::int64_t shot = event.at("shot_id").as_int64();
        const auto known = record.event1_by_shot_id.find(shot);
        if (known == record.event1_by_shot_id.end()) {
            // Reached only for an unknown shot id, so repeats of stored shots are still answered
            // when the animal is full. The limit throws without quarantining the animal.
            if (record.event1_by_shot_id.size() >= MAX_SHOTS_PER_ANIMAL) {
                throw TelemetryCapacityError("per-animal shot telemetry capacity is exhausted");
            }
            record.event1_by_shot_id.emplace(shot, event);
            return true;
        }
        if (known->second == event) return false;
        // The flag is set before the throw, so it outlasts the failed call. The first version of
        // the shot stays stored and can be read through diagnostic_snapshot.
        record.quarantined = true;
        throw TelemetryConflictError("conflicting shot telemetry was rejected");
    }
    std::optional<Value>& slot = number == 7 ? record.event7 : record.event22;
    if (!slot) {
        slot = event;
        return true;
    }
    if (*slot == event) return false;
    record.quarantined = true;
    throw TelemetryConflictError("conflicting animal telemetry was rejected");
}

HarvestTelemetryCache::Records::iterator HarvestTelemetryCache::reserve_locked(const Key& key,
                                                                              AnimalEvidence evidence) {
    // The iterator stays valid through the evictions below, because give_way_locked never removes
    // the session it is told to keep.
    auto session = sessions_.find(key.session);
    const bool known = session != sessions_.end();
    // Tested before anything is evicted: dropping other sessions could not help a session that is
    // full itself.
    if (known && session->second.animals.size() >= max_animals_per_session_) {
        throw TelemetryCapacityError("per-session animal telemetry capacity is exhausted");
    }
    for (;;) {
        const bool animals_full = records_.size() >= max_animals_;
        const bool sessions_full = !known && sessions_.size() >= max_sessions_;
        if (!animals_full && !sessions_full) break;
        // Each success removes one whole session and both limits are measured again. With a limit
        // of 100 and 100 animals held, dropping an oldest session of 30 leaves 70 and ends the
        // loop.
        if (give_way_locked(key.session)) continue;
        // Reached when every other session is pinned. It either throws or lets this one insertion
        // go past the bounds.
        pass_bounds_locked(key.session, animals_full, sessions_full);
        break;
    }
    if (!known) {
        // The list node must exist first, as the new session stores an iterator to it. The end of
        // the list is the most recently used place.
        recency_.push_back(key.session);
        session = sessions_.emplace(key.session, Session{{}, std::prev(recency_.end())}).first;
    }
    // The session's set and records_ must change together: erase_session_locked finds the records
    // to delete through this set, and the capacity checks count both.
    session->second.animals.insert(key.individual);
    return records_.emplace(key, std::move(evidence)).first;
}

void HarvestTelemetryCache::touch_locked(const std::string& digest) {
    const auto session = sessions_.find(digest);
    // Splicing moves the node without copying it, so the iterator kept in the session stays valid.
    if (session != sessions_.end()) recency_.splice(recency_.end(), recency_, session->second.recency);
}

bool HarvestTelemetryCache::give_way_locked(const std::string& keep) {
    // Runs from the least recently used end and skips the kept session and pinned ones. False
    // means that nothing can be dropped.
    for (auto oldest = recency_.begin(); oldest != recency_.end(); ++oldest) {
        if (*oldest == keep || pins_.contains(*oldest)) continue;
        // Each digest in the recency list has a session, so the lookup succeeds. The erase also
        // destroys the list node being visited, hence the return straight after it.
        erase_session_locked(sessions_.find(*oldest));
        return true;
    }
    return false;
}

void HarvestTelemetryCache::pass_bounds_locked(const std::string& digest, bool animals_full,
                                              bool sessions_full) const {
    const char* const animals_sentence = "animal telemetry capacity is exhausted";
    const char* const sessions_sentence = "session telemetry capacity is exhausted";
    const auto pinned = pins_.find(digest);
    // A session that is not pinned has no account to measure against, so it can never go past the
    // bounds.
    if (pinned == pins_.end()) throw TelemetryCapacityError(animals_full ? animals_sentence : sessions_sentence);
    // Every other session here is pinned: the account's holdings are its
    // pinned sessions, found among the pins (one per heartbeat in flight).
    std::size_t animals = 0;
    std::size_t other_sessions = 0;
    for (const auto& [other, held] : pins_) {
        if (held.account != pinned->second.account) continue;
        const auto session = sessions_.find(other);
        // A pin can exist before its session has recorded anything; such a session adds neither
        // animals nor a session to the account.
        if (session == sessions_.end()) continue;
        animals += session->second.animals.size();
        if (other != digest) ++other_sessions;
    }
    // The sum includes the current session's own animals. With a per-account limit of 4, an
    // account holding 3 may add a fourth although the cache is full, and is refused the fifth.
    if (animals_full && animals >= max_animals_per_account_) throw TelemetryCapacityError(animals_sentence);
    // Beyond the session limit an account gets a new session only while it has no other one here,
    // so the overrun is at most one session for each account with a pin.
    if (sessions_full && other_sessions > 0) throw TelemetryCapacityError(sessions_sentence);
}

void HarvestTelemetryCache::erase_session_locked(Sessions::iterator session) {
    // The records go first, while the session still supplies the digest and the list of
    // individuals; its recency iterator is likewise used before the session itself is erased.
    for (const std::int64_t individual : session->second.animals) records_.erase(Key{session->first, individual});
    recency_.erase(session->second.recency);
    sessions_.erase(session);
}

// Does not count as use: the session keeps its place in the recency order. A quarantined record is
// reported as held.
bool HarvestTelemetryCache::holds(std::string_view session_id, std::int64_t individual) const {
    const Key key = read_key(session_id, individual);
    const std::lock_guard lock(mutex_);
    return records_.contains(key);
}

// Puts one animal's evidence back in the form that read() produces. Returns false, changing no
// record, if the animal is already held, so live evidence wins over the kept copy.
bool HarvestTelemetryCache::restore(std::string_view session_id, std::int64_t individual, const Value& evidence) {
    // Every event passes its validator again: the evidence was read from a
    // file.
    const Key key = read_key(session_id, individual);
    const Value* shots = evidence.is_object() ? evidence.find("event1") : nullptr;
    const Value* event7 = evidence.is_object() ? evidence.find("event7") : nullptr;
    const Value* event22 = evidence.is_object() ? evidence.find("event22") : nullptr;
    const Value* quarantined = evidence.is_object() ? evidence.find("quarantined") : nullptr;
    // The event7 and event22 keys must be present even when there is no such event; null then
    // stands for the absence.
    if (shots == nullptr || !shots->is_array() || shots->as_array().size() > MAX_SHOTS_PER_ANIMAL ||
        event7 == nullptr || event22 == nullptr || quarantined == nullptr || !quarantined->is_bool()) {
        refuse("kept animal telemetry is invalid");
    }
    const auto checked = [&](const Value& event, std::int64_t number) {
        const CheckedTelemetryEvent check = CheckedTelemetryEvent::check(event);
        // Ties each event to its place and its animal: a valid event 7 filed under event22, or one
        // of another individual, is refused.
        if (check.number() != number || event.at("individual").as_int64() != individual) {
            refuse("kept animal telemetry is invalid");
        }
        return event;
    };
    AnimalEvidence record;
    for (const Value& shot : shots->as_array()) {
        // Two kept shots with the same id are refused even when they are identical.
        if (!record.event1_by_shot_id.emplace(checked(shot, 1).at("shot_id").as_int64(), shot).second) {
            refuse("kept animal telemetry is invalid");
        }
    }
    if (!event7->is_null()) record.event7 = checked(*event7, 7);
    if (!event22->is_null()) record.event22 = checked(*event22, 22);
    record.quarantined = quarantined->as_bool();
    // Everything up to here works on local data, so the lock is held only for the insertion and an
    // invalid file entry leaves the cache unchanged.
    const std::lock_guard lock(mutex_);
    touch_locked(key.session);
    if (records_.contains(key)) return false;
    // Restored evidence obeys the same capacity rules as new events, so this may evict other
    // sessions or throw.
    reserve_locked(key, std::move(record));
    return true;
}

HarvestTelemetryCache::Key HarvestTelemetryCache::read_key(std::string_view session_id, std::int64_t individual) {
    Key key{session_digest(session_id), individual};
    // The special individual is let through whatever the session, since a key alone does not tell
    // the species; check_event7 makes that link when an event is recorded.
    if (individual != WEREWOLF_SPECIAL_INDIVIDUAL && (individual < 1 || individual > I32_MAX)) {
        invalid("animal individual");
    }
    return key;
}

// The shared body of snapshot and diagnostic_snapshot. An unknown animal gives none, while a
// quarantined one throws unless diagnostic is set. The result is built under the lock, so it shows
// one consistent state.
std::optional<Value> HarvestTelemetryCache::read(std::string_view session_id, std::int64_t individual_id,
                                                 bool diagnostic) const {
    const Key key = read_key(session_id, individual_id);
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    const AnimalEvidence& record = found->second;
    if (record.quarantined && !diagnostic) throw TelemetryConflictError("animal telemetry is quarantined");
    json::Array shots;
    // Shots follow the order of the map they are stored in, not necessarily the order in which
    // they arrived.
    shots.reserve(record.event1_by_shot_id.size());
    for (const auto& [shot, copy] : record.event1_by_shot_id) shots.push_back(copy);
    return Value(Object{{"individual", Value(individual_id)},
                        {"event1", Value(std::move(shots))},
                        {"event7", record.event7 ? *record.event7 : Value()},
                        {"event22", record.event22 ? *record.event22 : Value()},
                        {"quarantined", Value(record.quarantined)}});
}

std::optional<std::int64_t> HarvestTelemetryCache::species_for(std::string_view session_id,
                                                               std::int64_t individual_id) const {
    const Key key = read_key(session_id, individual_id);
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    if (found->second.quarantined) throw TelemetryConflictError("animal telemetry is quarantined");
    // None has two meanings here: the animal is unknown, or it has evidence but no event 7 yet,
    // the only one that this method reads the species from.
    if (!found->second.event7) return std::nullopt;
    return found->second.event7->at("species").as_int64();
}

std::optional<Value> HarvestTelemetryCache::snapshot(std::string_view session_id, std::int64_t individual_id) const {
    return read(session_id, individual_id, false);
}

std::optional<Value> HarvestTelemetryCache::diagnostic_snapshot(std::string_view session_id,
                                                                std::int64_t individual_id) const {
    return read(session_id, individual_id, true);
}

// Keeps the session from being evicted until the returned handle is released. The session need not
// hold any animals yet. The handle refers back to this cache and so must not outlive it.
HarvestTelemetryCache::Pin HarvestTelemetryCache::pin(std::string_view session_id, std::string_view account) {
    std::string digest = session_digest(session_id);
    const std::lock_guard lock(mutex_);
    Pinned& pinned = pins_[digest];
    // Only the first pin sets the account; later pins of the same session just raise the count and
    // leave that account in place.
    if (pinned.count++ == 0) pinned.account.assign(account);
    return Pin(*this, std::move(digest));
}

void HarvestTelemetryCache::unpin(const std::string& digest) noexcept {
    const std::lock_guard lock(mutex_);
    const auto pinned = pins_.find(digest);
    // Relies on the entry being there, which holds as each Pin gives back its count once. Two pins
    // take the count to 2; the first release leaves 1 and returns, the second reaches 0 and goes
    // on.
    if (--pinned->second.count > 0) return;
    // Read before the entry is erased, which would destroy the flag.
    const bool evicted = pinned->second.evicted;
    pins_.erase(pinned);
    // Carries out an eviction that evict_session put off while the session was pinned. The session
    // may have gone in the meantime, through clear(), or may never have been created.
    if (const auto session = sessions_.find(digest); evicted && session != sessions_.end()) {
        erase_session_locked(session);
    }
}

HarvestTelemetryCache::Pin::Pin(Pin&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), digest_(std::move(other.digest_)) {}

HarvestTelemetryCache::Pin& HarvestTelemetryCache::Pin::operator=(Pin&& other) noexcept {
    // Without this test a self-assignment would release the pin and leave the handle empty.
    if (this != &other) {
        // The pin held so far is given back before the other one is taken over, as overwriting it
        // would leave its count raised for good.
        release();
        cache_ = std::exchange(other.cache_, nullptr);
        digest_ = std::move(other.digest_);
    }
    return *this;
}

HarvestTelemetryCache::Pin::~Pin() { release(); }

void HarvestTelemetryCache::Pin::release() noexcept {
    // The pointer is cleared before the call, so releasing again, or destroying a handle that was
    // moved from, does nothing.
    if (cache_ != nullptr) std::exchange(cache_, nullptr)->unpin(digest_);
}

std::size_t HarvestTelemetryCache::evict_session(std::string_view session_id) {
    const std::string fingerprint = session_digest(session_id);
    const std::lock_guard lock(mutex_);
    if (const auto pinned = pins_.find(fingerprint); pinned != pins_.end()) {
        // While pinned, the session is only marked and the result is 0; the last unpin removes it,
        // together with anything recorded until then.
        pinned->second.evicted = true;
        return 0;
    }
    const auto session = sessions_.find(fingerprint);
    if (session == sessions_.end()) return 0;
    const std::size_t removed = session->second.animals.size();
    erase_session_locked(session);
    return removed;
}

std::size_t HarvestTelemetryCache::clear() {
    const std::lock_guard lock(mutex_);
    const std::size_t held = records_.size();
    // The pins are left in place, because handles still in use look up their entries in unpin. A
    // session recorded again under such a pin is protected as before.
    records_.clear();
    sessions_.clear();
    recency_.clear();
    return held;
}

std::size_t HarvestTelemetryCache::size() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace brackmoor::server::progression
