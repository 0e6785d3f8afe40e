#include "server/progression/harvest_telemetry.hpp"

#include <array>
#include <functional>
#include <span>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

constexpr std::int64_t I32_MIN = -2147483648LL;
constexpr std::int64_t I32_MAX = 2147483647LL;
constexpr std::size_t MAX_LIST = 64;
constexpr std::size_t MAX_POPULATION_KEY = 2048;

[[noreturn]] void refuse(const std::string& message) { throw TelemetryValidationError(message); }
[[noreturn]] void invalid(std::string_view label) { refuse(std::string(label) + " is invalid"); }

// A JSON integer (never a boolean or a number with a fraction) in range.
bool integer_in(const Value& v, std::int64_t low, std::int64_t high) {
    return v.is_int64() && v.as_int64() >= low && v.as_int64() <= high;
}

bool has_exact_keys(const Value& v, std::span<const std::string_view> keys) {
    if (!v.is_object()) return false;
    const Object& o = v.as_object();
    if (o.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!o.contains(key)) return false;
    }
    return true;
}

void check(const Object& o, std::string_view key, std::int64_t low, std::int64_t high, std::string_view label) {
    if (!integer_in(o.at(key), low, high)) invalid(label);
}
void id(const Object& o, std::string_view key, std::string_view label) { check(o, key, 0, I32_MAX, label); }
void id(const Object& o, std::string_view key) { id(o, key, key); }
void measurement(const Object& o, std::string_view key, std::string_view label) { id(o, key, label); }
void coordinate(const Object& o, std::string_view key, std::string_view label) {
    check(o, key, I32_MIN, I32_MAX, label);
}
void coordinate(const Object& o, std::string_view key) { coordinate(o, key, key); }
void individual(const Object& o, std::string_view label) { check(o, "individual", 1, I32_MAX, label); }
void discriminator(const Object& o, std::int64_t number) {
    if (!integer_in(o.at("event"), number, number)) invalid("event discriminator");
}

// The three exact key sets a validator may accept: base, or base plus one.
const Object& shaped(const Value& event, std::span<const std::string_view> keys, std::string_view optional,
                     const char* shape_message) {
    if (has_exact_keys(event, keys)) return event.as_object();
    if (!optional.empty() && event.is_object() && event.as_object().size() == keys.size() + 1 &&
        event.as_object().contains(optional)) {
        bool all = true;
        for (std::string_view key : keys) all = all && event.as_object().contains(key);
        if (all) return event.as_object();
    }
    refuse(shape_message);
}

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
constexpr std::array<std::string_view, 14> ANTLER_KEYS = {
    "points",          "palm_width",      "palm_length",      "average_radius",   "top_palm_width",
    "brow_palm_width", "nof_brow_points", "top_palm_length",  "circumference_h1", "circumference_h2",
    "circumference_h3", "circumference_h4", "nof_points_excluding_brows", "right_most_root_joint_pos_x"};
constexpr std::array<std::string_view, 12> ANTLER_MEASUREMENTS = {
    "palm_width",      "palm_length",      "average_radius",   "top_palm_width",   "brow_palm_width",
    "nof_brow_points", "top_palm_length",  "circumference_h1", "circumference_h2", "circumference_h3",
    "circumference_h4", "nof_points_excluding_brows"};
constexpr std::array<std::string_view, 2> POINT_KEYS = {"length", "type"};
constexpr std::array<std::string_view, 1> ABNORMAL_KEYS = {"length"};

bool is_population_key(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    const auto count = utf8::code_point_count(s);
    if (!count || *count < 1 || *count > MAX_POPULATION_KEY) return false;
    try {
        return text::strip(s).size() == s.size() && text::is_printable(s);
    } catch (const text::TextError&) {
        return false;
    }
}

void validate_antler(const Value& v, const std::string& label) {
    if (!has_exact_keys(v, ANTLER_KEYS)) {
        const bool with_abnormals = v.is_object() && v.as_object().size() == ANTLER_KEYS.size() + 1 &&
                                    v.as_object().contains("abnormals");
        bool all = with_abnormals;
        for (std::string_view key : ANTLER_KEYS) all = all && v.as_object().contains(key);
        if (!all) invalid(label);
    }
    const Object& antler = v.as_object();
    const Value& points = antler.at("points");
    if (!points.is_array() || points.as_array().size() > MAX_LIST) invalid(label);
    for (const Value& point : points.as_array()) {
        if (!has_exact_keys(point, POINT_KEYS) || !integer_in(point.at("length"), 0, I32_MAX) ||
            !integer_in(point.at("type"), 0, I32_MAX)) {
            invalid(label);
        }
    }
    if (const Value* abnormals = antler.find("abnormals")) {
        if (!abnormals->is_array() || abnormals->as_array().size() > MAX_LIST) invalid(label);
        for (const Value& abnormal : abnormals->as_array()) {
            if (!has_exact_keys(abnormal, ABNORMAL_KEYS) || !integer_in(abnormal.at("length"), 0, I32_MAX)) {
                invalid(label);
            }
        }
    }
    if (!integer_in(antler.at("right_most_root_joint_pos_x"), I32_MIN, I32_MAX)) invalid(label + " root joint coordinate");
    for (std::string_view key : ANTLER_MEASUREMENTS) {
        if (!integer_in(antler.at(key), 0, I32_MAX)) invalid(label);
    }
}

}  // namespace

Value validate_event1(const Value& event) {
    const Object& o = shaped(event, EVENT1_KEYS, "animal_effects", "event 1 has an unsupported shape");
    discriminator(o, 1);
    if (!o.at("has_license").is_bool()) refuse("shot license flag is invalid");
    if (!is_population_key(o.at("population_key"))) refuse("shot population key is invalid");
    id(o, "ammunition_id", "ammunition ID");
    id(o, "animal_state", "shot animal state");
    if (const Value* effects = o.find("animal_effects")) {
        if (!effects->is_array() || effects->as_array().size() > MAX_LIST) refuse("shot animal effects are invalid");
        for (const Value& effect : effects->as_array()) {
            if (!integer_in(effect, 0, I32_MAX)) invalid("shot animal effect");
        }
    }
    measurement(o, "distance_cms", "shot distance");
    individual(o, "animal individual");
    for (std::string_view key : {"location", "object_type", "organ1", "organ2", "pose", "shot_id", "species",
                                 "weapon_id"}) {
        id(o, key);
    }
    for (std::string_view key : {"player_x", "player_y", "player_z", "x", "y", "z"}) coordinate(o, key);
    coordinate(o, "scope_id", "scope ID");
    return event;
}

Value validate_event2(const Value& event) {
    const Object& o = shaped(event, EVENT2_KEYS, {}, "event 2 has an unsupported shape");
    discriminator(o, 2);
    if (!o.at("items").is_null()) refuse("event 2 items are unsupported");
    id(o, "animal_state", "death animal state");
    id(o, "state", "death state");
    individual(o, "individual");
    for (std::string_view key : {"x", "y", "z", "player_x", "player_y", "player_z"}) coordinate(o, key);
    return event;
}

Value validate_event4(const Value& event) {
    const Object& o = shaped(event, EVENT4_KEYS, {}, "event 4 has an unsupported shot shape");
    discriminator(o, 4);
    if (!o.at("thumbnail").is_bool()) refuse("event 4 thumbnail flag is invalid");
    coordinate(o, "hash", "event-4 hash");
    check(o, "photo_type", 14, 14, "photo type");
    id(o, "shot_id", "shot ID");
    return event;
}

Value validate_event7(const Value& event) {
    const Object& o = shaped(event, EVENT7_KEYS, "feature", "event 7 has an unsupported shape");
    discriminator(o, 7);
    id(o, "species", "species ID");
    const bool werewolf = o.at("species").as_int64() == WEREWOLF_SPECIES_ID;
    if (!(werewolf && integer_in(o.at("individual"), WEREWOLF_SPECIAL_INDIVIDUAL, WEREWOLF_SPECIAL_INDIVIDUAL))) {
        individual(o, "animal individual");
    }
    if (o.contains("feature")) coordinate(o, "feature", "event-7 feature");
    check(o, "gender", 0, 1, "animal gender");
    id(o, "population", "population ID");
    id(o, "special", "special value");
    id(o, "texture", "texture ID");
    check(o, "weight_grams", 1, I32_MAX, "animal weight");
    coordinate(o, "x", "animal x coordinate");
    coordinate(o, "y", "animal y coordinate");
    coordinate(o, "z", "animal z coordinate");
    return event;
}

Value validate_event21(const Value& event) {
    const Object& o = shaped(event, EVENT21_KEYS, {}, "event 21 has an unsupported shape");
    discriminator(o, 21);
    id(o, "ammunition_id", "ammunition ID");
    measurement(o, "distance_cms", "world-hit distance");
    id(o, "location");
    id(o, "pose");
    id(o, "shot_id", "shot ID");
    id(o, "weapon_id", "weapon ID");
    coordinate(o, "scope_id", "scope ID");
    for (std::string_view key : {"player_x", "player_y", "player_z", "view_x", "view_y", "view_z"}) {
        coordinate(o, key);
    }
    return event;
}

Value validate_event22(const Value& event) {
    const Object& o = shaped(event, EVENT22_KEYS, {}, "event 22 has an unsupported shape");
    discriminator(o, 22);
    individual(o, "individual");
    validate_antler(o.at("left_antler"), "left antler");
    validate_antler(o.at("right_antler"), "right antler");
    for (std::string_view key : {"tail", "beard", "color", "volume", "weight", "coronets", "pearling", "age_rings",
                                 "left_spur", "horn_curve", "right_spur", "greatest_spread", "tip_to_tip_spread"}) {
        measurement(o, key, key);
    }
    measurement(o, "inside_spread_of_main_beams", "inside spread of main beams");
    return event;
}

std::string telemetry_session_fingerprint(std::string_view session_id) {
    if (!crypto::is_hex(session_id, 40)) refuse("telemetry session is invalid");
    return crypto::sha256_hex(session_id, crypto::HexCase::upper);
}

std::size_t HarvestTelemetryCache::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string>{}(key.session) ^ (std::hash<std::int64_t>{}(key.individual) * 0x9E3779B97F4A7C15ULL);
}

HarvestTelemetryCache::HarvestTelemetryCache(const HarvestTelemetryCacheOptions& options) {
    const auto bound = [](std::int64_t value, const char* label) {
        if (value < 1 || value > I32_MAX) invalid(label);
        return static_cast<std::size_t>(value);
    };
    max_sessions_ = bound(options.max_sessions, "session capacity");
    max_animals_ = bound(options.max_animals, "animal capacity");
    max_animals_per_session_ = bound(options.max_animals_per_session, "per-session animal capacity");
}

bool HarvestTelemetryCache::record_event(std::string_view session_id, const Value& event) {
    if (!event.is_object()) refuse("animal telemetry must be an object");
    const Value* discriminator_value = event.find("event");
    if (discriminator_value == nullptr || !discriminator_value->is_integer()) {
        refuse("animal telemetry discriminator is invalid");
    }
    const std::int64_t number = discriminator_value->is_int64() ? discriminator_value->as_int64() : -1;
    Value canonical;
    if (number == 1) canonical = validate_event1(event);
    else if (number == 7) canonical = validate_event7(event);
    else if (number == 22) canonical = validate_event22(event);
    else refuse("animal telemetry event is unsupported");
    Key key{telemetry_session_fingerprint(session_id), canonical.at("individual").as_int64()};

    const std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    if (found == records_.end()) {
        const auto session = sessions_.find(key.session);
        if (records_.size() >= max_animals_) throw TelemetryCapacityError("animal telemetry capacity is exhausted");
        if (session != sessions_.end() && session->second.size() >= max_animals_per_session_) {
            throw TelemetryCapacityError("per-session animal telemetry capacity is exhausted");
        }
        if (session == sessions_.end() && sessions_.size() >= max_sessions_) {
            throw TelemetryCapacityError("session telemetry capacity is exhausted");
        }
        sessions_[key.session].insert(key.individual);
        found = records_.emplace(key, AnimalEvidence{}).first;
    }
    AnimalEvidence& record = found->second;
    if (record.quarantined) throw TelemetryConflictError("animal telemetry is quarantined");
    if (number == 1) {
        const std::int64_t shot = canonical.at("shot_id").as_int64();
        const auto known = record.event1_by_shot_id.find(shot);
        if (known == record.event1_by_shot_id.end()) {
            if (record.event1_by_shot_id.size() >= MAX_SHOTS_PER_ANIMAL) {
                throw TelemetryCapacityError("per-animal shot telemetry capacity is exhausted");
            }
            record.event1_by_shot_id.emplace(shot, std::move(canonical));
            return true;
        }
        if (known->second == canonical) return false;
        record.quarantined = true;
        throw TelemetryConflictError("conflicting shot telemetry was rejected");
    }
    std::optional<Value>& slot = number == 7 ? record.event7 : record.event22;
    if (!slot) {
        slot = std::move(canonical);
        return true;
    }
    if (*slot == canonical) return false;
    record.quarantined = true;
    throw TelemetryConflictError("conflicting animal telemetry was rejected");
}

std::optional<Value> HarvestTelemetryCache::read(std::string_view session_id, std::int64_t individual_id,
                                                 bool diagnostic) const {
    Key key{telemetry_session_fingerprint(session_id), individual_id};
    if (individual_id != WEREWOLF_SPECIAL_INDIVIDUAL && (individual_id < 1 || individual_id > I32_MAX)) {
        invalid("animal individual");
    }
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    const AnimalEvidence& record = found->second;
    if (record.quarantined && !diagnostic) throw TelemetryConflictError("animal telemetry is quarantined");
    json::Array shots;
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
    Key key{telemetry_session_fingerprint(session_id), individual_id};
    if (individual_id != WEREWOLF_SPECIAL_INDIVIDUAL && (individual_id < 1 || individual_id > I32_MAX)) {
        invalid("animal individual");
    }
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    if (found->second.quarantined) throw TelemetryConflictError("animal telemetry is quarantined");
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

std::size_t HarvestTelemetryCache::evict_session(std::string_view session_id) {
    const std::string fingerprint = telemetry_session_fingerprint(session_id);
    const std::lock_guard lock(mutex_);
    const auto session = sessions_.find(fingerprint);
    if (session == sessions_.end()) return 0;
    std::size_t removed = 0;
    for (std::int64_t individual_id : session->second) removed += records_.erase(Key{fingerprint, individual_id});
    sessions_.erase(session);
    return removed;
}

std::size_t HarvestTelemetryCache::clear() {
    const std::lock_guard lock(mutex_);
    const std::size_t held = records_.size();
    records_.clear();
    sessions_.clear();
    return held;
}

std::size_t HarvestTelemetryCache::size() const {
    const std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace brackmoor::server::progression
