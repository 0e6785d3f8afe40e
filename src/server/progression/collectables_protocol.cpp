/*
 * Turns a raw find event into a pickup with a measurement and a display text. The catalogue
 * payload is first bound into definitions, which must exist before an event can be parsed. Parsing
 * then picks a path by event number: an ordinary find is measured from its scale, while a shed
 * antler is rebuilt as an event 22 and scored from the scoring files or from its percentage. Both
 * paths check the exact key set before they read a field, and malformed finds leave through one
 * error type, so a caller has a single exception to handle.
 */
#include "server/progression/collectables_protocol.hpp"

#include <array>
#include <cmath>
#include <map>
#include <string_view>

#include "common/decimal.hpp"
#include "common/numbers.hpp"
#include "server/progression/direct_raw_score.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/lifecycle_raw_score.hpp"

namespace brackmoor::server::progression {

namespace {

using decimal::Decimal28;
using json::Object;
using json::Value;

constexpr std::int64_t I32_MIN = -2147483648LL;
constexpr std::int64_t I32_MAX = 2147483647LL;
constexpr std::string_view ANTLER = "ANTLER";

// Being noreturn lets callers use a pointer or iterator right after the check that refused its bad
// value, with no extra return.
[[noreturn]] void refuse(const std::string& sentence) { throw CollectablesProtocolError(sentence); }

// Null-safe, so the result of find can be passed straight in. Both bounds are inclusive, and a
// double such as 5.0 does not count as an integer.
bool int_in(const Value* v, std::int64_t low, std::int64_t high) {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

// Reads a required integer between low and I32_MAX. A missing key, a wrong type and a value out of
// range all end in the same refusal. The default low of 0 suits ids, seeds and lengths;
// coordinates pass I32_MIN because they may be negative.
std::int64_t checked(const Value& event, std::string_view key, const char* label, std::int64_t low = 0) {
    const Value* v = event.find(key);
    if (!int_in(v, low, I32_MAX)) refuse(std::string("collectable ") + label + " is invalid");
    return v->as_int64();
}

// Coordinates are only checked; their values do not reach the pickup.
void coordinates(const Value& event) {
    checked(event, "x", "x coordinate", I32_MIN);
    checked(event, "y", "y coordinate", I32_MIN);
    checked(event, "z", "z coordinate", I32_MIN);
}

// Equal size plus every key present rules out extra keys as well, provided the key list holds no
// duplicates.
bool has_exactly(const Object& o, std::span<const std::string_view> keys) {
    if (o.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!o.contains(key)) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 7> EVENT24_KEYS = {"x", "y", "z", "type", "event", "scale", "collectable_id"};
constexpr std::array<std::string_view, 16> MEASUREMENT_KEYS = {
    "tail",      "beard",      "color",       "volume",       "weight",          "coronets",
    "pearling",  "age_rings",  "left_spur",   "horn_curve",   "right_spur",      "left_antler",
    "right_antler", "greatest_spread", "tip_to_tip_spread", "inside_spread_of_main_beams"};
// An event 36 carries these nine keys and the sixteen measurement keys side by side in one flat
// object, 25 in total. The two lists must stay disjoint, or the size test in is_event36_shape
// could never match.
constexpr std::array<std::string_view, 9> EVENT36_OWN_KEYS = {
    "x", "y", "z", "event", "species_id", "antlers_seed", "double_antler", "collectable_id",
    "antlers_score_percentage"};
constexpr std::array<std::string_view, 14> ANTLER_KEYS = {
    "points",          "palm_width",      "palm_length",      "average_radius",   "top_palm_width",
    "brow_palm_width", "nof_brow_points", "top_palm_length",  "circumference_h1", "circumference_h2",
    "circumference_h3", "circumference_h4", "nof_points_excluding_brows", "right_most_root_joint_pos_x"};

bool is_event36_shape(const Object& o) {
    if (o.size() != EVENT36_OWN_KEYS.size() + MEASUREMENT_KEYS.size()) return false;
    for (std::string_view key : EVENT36_OWN_KEYS) {
        if (!o.contains(key)) return false;
    }
    for (std::string_view key : MEASUREMENT_KEYS) {
        if (!o.contains(key)) return false;
    }
    return true;
}

std::string three_decimals(double value) { return numbers::fixed_text(value, 3); }

// Chooses unit and precision by category. A scale of 12345 arrives here as 12.345 and reads
// "12.345 g" for a mushroom, while a counted category is rounded to a whole number, so 1.4 gives
// "1 point" and 2.5 gives "2 points". A category not named here gets the bare three decimals.
std::string display_of(std::string_view category, double measurement) {
    if (category == "MUSHROOM") return three_decimals(measurement) + " g";
    if (category == "FEATHER") return three_decimals(measurement) + " mm";
    if (category == "OLD_FOSSIL") return three_decimals(measurement) + " million years";
    if (category == "ARTIFACT" || category == "RECENT_FOSSIL") return three_decimals(measurement) + " years";
    for (std::string_view counted : {"SKULL", "PANCAKE", "PRESENT", "PUMPKIN", "TREASURE", "EASTER_EGG"}) {
        if (category == counted) {
            // Ties to even: the default rounding mode.
            const auto n = static_cast<std::int64_t>(std::nearbyint(measurement));
            return std::to_string(n) + (n == 1 ? " point" : " points");
        }
    }
    return three_decimals(measurement);
}

// The side with its crown points checked and removed.
Value antler_side(const Value& side, const std::string& label) {
    if (!side.is_object()) refuse(label + " is invalid");
    const Object& o = side.as_object();
    // The expected size grows by one for each optional key that is present, so a side has 14 to 16
    // keys and an unknown key still makes the size wrong.
    std::size_t optional = 0;
    for (std::string_view key : {"abnormals", "crown_points"}) optional += o.contains(key) ? 1 : 0;
    if (o.size() != ANTLER_KEYS.size() + optional) refuse(label + " has an unsupported shape");
    for (std::string_view key : ANTLER_KEYS) {
        if (!o.contains(key)) refuse(label + " has an unsupported shape");
    }
    // The input is const, so the crown points are erased from a copy. The abnormals, if present,
    // stay in it for the later event 22 validation.
    Value out = side;
    if (const Value* crown = o.find("crown_points")) {
        if (!crown->is_array() || crown->as_array().size() > MAX_CROWN_POINTS) refuse(label + " crown points are invalid");
        for (const Value& point : crown->as_array()) {
            // A crown point is an object with length as its sole key; the size test refuses any
            // further key.
            if (!point.is_object() || point.as_object().size() != 1 || !point.as_object().contains("length")) {
                refuse(label + " crown point has an unsupported shape");
            }
            checked(point, "length", "crown point length");
        }
        out.as_object().erase("crown_points");
    }
    return out;
}

// Integers are converted through their text and so need not fit an int64. A conversion that throws
// is caught in antler_score.
Decimal28 percentage_decimal(const Value& v) {
    return v.is_double() ? Decimal28::from_double(v.as_double()) : Decimal28::from_integer_text(v.integer_text());
}

// Tries two sources in order of precision: the lifecycle reconstruction from the antler
// measurements, then the percentage placed in the species' score interval. A failure of the first
// is swallowed so that the second gets its turn; if neither yields a score the find is refused.
// The result is for a full pair, and shed_antler halves it for a single antler.
double antler_score(const CollectableDefinition& definition, const Value& event22, const Value& percentage,
                    const StaticScoringConfig* config, const ScoringProvenanceRegistry* registry) {
    if (!definition.species_id || !definition.base_species_id) refuse("antler scoring binding is unavailable");
    // A shed antler comes without an animal, so a minimal event 7 takes its place. Its individual
    // is 1, the same value shed_antler writes into the event 22, so the two describe one animal.
    // The species is the base id, while the extended id is passed to the reconstruction
    // separately.
    const Value event7(Object{{"event", 7},   {"gender", 0}, {"individual", 1}, {"population", 0},
                              {"special", 0},  {"species", *definition.base_species_id},
                              {"texture", 0},  {"weight_grams", 1}, {"x", 0}, {"y", 0}, {"z", 0}});
    // The reconstruction needs the scoring files' provenance; without them
    // only the percentage score can apply.
    if (registry != nullptr) {
        try {
            const std::int64_t animal_class = projected_runtime_animal_class(*definition.base_species_id);
            return reconstruct_lifecycle_raw_score(event7, animal_class, &event22, *definition.species_id, *registry)
                .raw_score();
        } catch (const std::exception&) {
        }
    }
    // The trophy-shape percentage through the species' score interval.
    try {
        if (config != nullptr) {
            const Decimal28 pct = percentage_decimal(percentage);
            // Zero gives no score here and falls through to the refusal. Above one the value is
            // capped: with an interval of 100 to 300, a percentage of 0.5 scores 200 and 1.4
            // scores 300.
            if (pct > Decimal28()) {
                const SpeciesScoringRule& row = config->rule(*definition.species_id);
                const Decimal28 one = Decimal28::from_integer(1);
                const Decimal28 quality = pct < one ? pct : one;
                const double score = (row.min_score + quality * (row.max_score - row.min_score)).to_double();
                if (std::isfinite(score) && score >= 0.0) return score;
            }
        }
    } catch (const std::exception&) {
    }
    // Reached when the reconstruction was skipped or threw and the percentage path was also
    // unavailable, threw or gave an unusable value.
    refuse("antler score cannot be reconstructed");
}

std::optional<CollectablePickup> ordinary_find(const Value& event, const CollectableDefinitions& definitions) {
    if (!has_exactly(event.as_object(), EVENT24_KEYS)) refuse("collectable event has an unsupported shape");
    const std::int64_t spawn = checked(event, "collectable_id", "spawn id");
    const std::int64_t type = checked(event, "type", "type id");
    const CollectableDefinition* definition = definitions.find(type);
    // Antler types are refused here even though the catalogue knows them, since they must come as
    // event 36 with their measurements.
    if (definition == nullptr || definition->category == ANTLER) refuse("collectable type is unavailable");
    coordinates(event);
    const std::int64_t scale = checked(event, "scale", "scale");
    // The scale is in thousandths, so 2500 becomes 2.5.
    const double measurement = static_cast<double>(scale) / 1000.0;
    return CollectablePickup(spawn, *definition, measurement, display_of(definition->category, measurement),
                             std::nullopt);
}

// Validates the event, assembles an event 22 from its measurements, scores that and adjusts the
// score for one or two antlers. The cheap field checks run before the measurements are copied and
// validated.
std::optional<CollectablePickup> shed_antler(const Value& event, const CollectableDefinitions& definitions,
                                             const StaticScoringConfig* config,
                                             const ScoringProvenanceRegistry* registry) {
    if (!is_event36_shape(event.as_object())) refuse("antler collectable has an unsupported shape");
    const std::int64_t spawn = checked(event, "collectable_id", "spawn id");
    const std::int64_t species = checked(event, "species_id", "species id");
    const Value& pair = event.at("double_antler");
    if (!pair.is_bool()) refuse("antler collectable type is invalid");
    checked(event, "antlers_seed", "antler seed");
    coordinates(event);
    const CollectableDefinition* definition = definitions.antler_for_species(species);
    if (definition == nullptr) refuse("antler collectable species is unavailable");

    Object measurements;
    // This loop also copies the two raw antler sides. The checked sides must be assigned after it,
    // otherwise the raw ones, crown points included, would replace them.
    for (std::string_view key : MEASUREMENT_KEYS) measurements.insert_or_assign(key, event.at(key));
    measurements.insert_or_assign("left_antler", antler_side(event.at("left_antler"), "left antler"));
    measurements.insert_or_assign("right_antler", antler_side(event.at("right_antler"), "right antler"));
    measurements.insert_or_assign("event", 22);
    measurements.insert_or_assign("individual", 1);
    const Value event22(std::move(measurements));
    try {
        // The telemetry validator has its own error type, which is translated here so that callers
        // still see only the protocol error.
        validate_event22(event22);
    } catch (const TelemetryValidationError&) {
        refuse("antler measurements are invalid");
    }
    const Value& percentage = event.at("antlers_score_percentage");
    // Rejects NaN and infinity before the sign test, which NaN would pass.
    const bool number = percentage.is_integer() || (percentage.is_double() && std::isfinite(percentage.as_double()));
    if (!number) refuse("collectable antler score percentage is invalid");
    // An integer is tested by the sign in its text, which works for values too large for an int64.
    if (percentage.is_double() ? percentage.as_double() < 0.0 : percentage.integer_text().front() == '-') {
        refuse("antler score percentage is invalid");
    }
    double score = antler_score(*definition, event22, percentage, config, registry);
    if (!std::isfinite(score) || score < 0.0) refuse("antler score is invalid");
    // A score stands for a pair, so a single antler counts half: 180 becomes 90.
    if (!pair.as_bool()) score /= 2.0;
    // The display text is made from the rounded value, so text and stored measurement agree.
    const double measurement = numbers::round_to_six_decimals(score);
    return CollectablePickup(spawn, *definition, measurement, three_decimals(measurement), pair.as_bool());
}

}  // namespace

CollectableDefinitions::CollectableDefinitions(std::vector<CollectableDefinition> rows) : rows_(std::move(rows)) {
    // Stores indices and not pointers, so the lookup stays valid when the object is copied or
    // moved. For a repeated type id the first row wins.
    for (std::size_t i = 0; i < rows_.size(); ++i) by_type_.try_emplace(rows_[i].type_id, i);
}

// The pointer refers into rows_, so it must not be kept beyond the life of this object.
const CollectableDefinition* CollectableDefinitions::find(std::int64_t type_id) const noexcept {
    const auto found = by_type_.find(type_id);
    return found != by_type_.end() ? &rows_[found->second] : nullptr;
}

const CollectableDefinition* CollectableDefinitions::antler_for_species(std::int64_t species_id) const noexcept {
    for (const auto& row : rows_) {
        // A row without a species id never matches, because an empty optional is unequal to every
        // number.
        if (row.category == ANTLER && row.species_id == species_id) return &row;
    }
    return nullptr;
}

// Reads the species list first, since antler rows name their species by define and need the id
// looked up. A faulty species row is skipped and hurts only the antler rows that refer to it,
// whereas a faulty collectable object refuses the whole catalogue.
CollectableDefinitions collectable_definitions(const Value* payload, const StaticScoringConfig* config) {
    if (payload == nullptr || !payload->is_object()) refuse("collectable catalogue is unavailable");
    std::map<std::string, std::int64_t, std::less<>> species_by_define;
    if (const Value* species = payload->find("species"); species != nullptr && species->is_array()) {
        for (const Value& row : species->as_array()) {
            if (!row.is_object()) continue;
            const Value* id = row.find("id");
            const Value* define = row.find("define");
            if (!int_in(id, 0, I32_MAX) || define == nullptr || !define->is_string() || define->as_string().empty()) {
                continue;
            }
            // When two species rows share a define, the later id replaces the earlier one.
            species_by_define.insert_or_assign(define->as_string(), id->as_int64());
        }
    }
    std::vector<CollectableDefinition> rows;
    std::map<std::int64_t, bool> seen;
    const Value* list = payload->find("collectables");
    if (list != nullptr && list->is_array()) {
        for (const Value& row : list->as_array()) {
            if (!row.is_object()) continue;
            const Value* id = row.find("id");
            const Value* cat = row.find("cat");
            const Value* name = row.find("name");
            // The id test must come first, because the duplicate test after it reads the id as an
            // int64.
            if (!int_in(id, 0, I32_MAX) || seen.contains(id->as_int64()) || cat == nullptr || !cat->is_string() ||
                cat->as_string().empty() || name == nullptr || !name->is_string() || name->as_string().empty()) {
                refuse("collectable catalogue row is invalid");
            }
            seen.emplace(id->as_int64(), true);
            CollectableDefinition definition{id->as_int64(), cat->as_string(), name->as_string(), {}, {}};
            if (definition.category == ANTLER) {
                const Value* define = row.find("species_define");
                // A missing or non-string define takes the end iterator, so it is refused together
                // with an unknown one.
                const auto known = define != nullptr && define->is_string()
                                       ? species_by_define.find(define->as_string())
                                       : species_by_define.end();
                if (known == species_by_define.end()) refuse("antler collectable species binding is invalid");
                definition.species_id = known->second;
                try {
                    // Without scoring files the species serves as its own base, which lets the
                    // catalogue bind without them.
                    definition.base_species_id =
                        config != nullptr ? config->base_species_id(known->second) : known->second;
                } catch (const std::exception&) {
                    refuse("antler collectable scoring binding is invalid");
                }
            }
            rows.push_back(std::move(definition));
        }
    }
    // Also catches a payload whose collectables list is missing or is not an array.
    if (rows.empty()) refuse("collectable catalogue is empty");
    return CollectableDefinitions(std::move(rows));
}

Value CollectablePickup::update() const {
    return Value(Object{{"update", COLLECTABLE_SCORE_UPDATE}, {"score", display_}, {"collectable_id", collectable_id_}});
}

std::optional<CollectablePickup> parse_collectable_event(const Value& event, const CollectableDefinitions& definitions,
                                                         const StaticScoringConfig* config,
                                                         const ScoringProvenanceRegistry* registry) {
    // Only a non-object is an error at this stage. An object whose event number is missing, not an
    // integer or simply another event yields no pickup.
    if (!event.is_object()) refuse("collectable event is not an object");
    const Value* number = event.find("event");
    // Equal lower and upper bounds make int_in a null-safe test for one exact number.
    if (int_in(number, COLLECTABLE_EVENT, COLLECTABLE_EVENT)) return ordinary_find(event, definitions);
    if (int_in(number, ANTLER_COLLECTABLE_EVENT, ANTLER_COLLECTABLE_EVENT)) {
        return shed_antler(event, definitions, config, registry);
    }
    return std::nullopt;
}

}  // namespace brackmoor::server::progression
