/*
 * Turns the raw request into checked values and fills the first fields of the batch. The body is
 * parsed once, its events are checked for shape, and the dog report and world-item events are
 * split off; a fault in one of these steps ends the heartbeat. The validators for movement,
 * harvest and telemetry are called by later stages and are more lenient, replacing or dropping
 * what they can't use. Later stages hold pointers into the parsed body, so it has to stay in place
 * until the answer is built.
 */
#include "server/gameplay/heartbeat_envelope.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "common/json/reader.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/gameplay/heartbeat_batch.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::int64_t MAX_INT31 = 2'147'483'647LL;
constexpr std::int64_t MINUTES_PER_DAY = 1440;
// Used here only to label the dog_report rejection.
constexpr std::int64_t DOG_REPORT_EVENT = 23;

// A static value, because events_of returns a reference and the batch keeps its address after the
// call.
const Value& empty_events() {
    static const Value empty{Array{}};
    return empty;
}

// The body parsed, or nothing for any envelope fault.
std::optional<Value> parse_body(std::string_view body) noexcept {
    // The function is noexcept, so a parser error has to be caught here and becomes the same empty
    // result as the other faults. An empty body is answered before the parser sees it, since empty
    // text is not valid JSON, and the size limit is checked first so that an oversized body costs
    // no parsing.
    try {
        if (body.empty()) return Value(Object{});
        if (body.size() > MAX_HEARTBEAT_BYTES) return std::nullopt;
        Value parsed = json::parse(body);  // strict: no BOM, repeated key, constant or non-finite number
        if (!parsed.is_object()) return std::nullopt;
        // A body without events passes, but an explicit null is refused because it is not an
        // array. Exactly 1024 entries are accepted and 1025 are not.
        if (const Value* events = parsed.find("events")) {
            if (!events->is_array() || events->as_array().size() > MAX_HEARTBEAT_EVENTS) return std::nullopt;
        }
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_int_in(const Value& value, std::int64_t low, std::int64_t high) {
    return value.is_int64() && value.as_int64() >= low && value.as_int64() <= high;
}

// A finite JSON number (not a boolean) as a double; none otherwise,
// including an integer too large for a double.
std::optional<double> finite_number(const Value& value) {
    double out = 0.0;
    if (value.is_double()) {
        out = value.as_double();
    } else if (value.is_int64()) {
        out = static_cast<double>(value.as_int64());
    } else if (value.is_big_integer()) {
        // strtod gives infinity for a number beyond the range of a double, such as one of 400
        // digits, and the finite check below then refuses it.
        out = std::strtod(value.as_big_integer().digits.c_str(), nullptr);
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

const Value* member(const Value& event, std::string_view key) { return event.find(key); }

Value advisory_number(const Value& event, std::string_view key, double fallback) {
    const Value* v = member(event, key);
    const auto number = v != nullptr ? finite_number(*v) : std::nullopt;
    return Value(number.value_or(fallback));
}

// A value outside the range becomes 0 and is not clamped to the nearer bound: with a range from 0
// to 2147483647, both -5 and 3000000000 give 0.
Value advisory_int(const Value& event, std::string_view key, std::int64_t low, std::int64_t high) {
    const Value* v = member(event, key);
    return Value(v != nullptr && is_int_in(*v, low, high) ? v->as_int64() : std::int64_t{0});
}

// The member names of an event, when they are exactly `names` plus
// possibly the one `optional` name.
bool has_key_set(const Value& event, std::initializer_list<std::string_view> names, std::string_view optional = {}) {
    // The event must already be known to be an object; validated_harvest_telemetry skips the
    // others before it classifies.
    const Object& members = event.as_object();
    const std::size_t extra = !optional.empty() && members.contains(optional) ? 1 : 0;
    // Equal size together with the presence of each name leaves no room for an unknown member.
    // Event 7 has 11 names: 12 members pass when the twelfth is feature, but with any other
    // twelfth member extra stays 0 and 12 differs from 11.
    if (members.size() != names.size() + extra) return false;
    for (std::string_view name : names) {
        if (!members.contains(name)) return false;
    }
    return true;
}

bool is_event1_telemetry(const Value& event) {
    return has_key_set(event,
                       {"x", "y", "z", "pose", "event", "organ1", "organ2", "shot_id", "species", "location", "player_x",
                        "player_y", "player_z", "scope_id", "weapon_id", "individual", "has_license", "object_type",
                        "animal_state", "distance_cms", "ammunition_id", "population_key"},
                       "animal_effects");
}

bool is_event7_telemetry(const Value& event) {
    return has_key_set(event,
                       {"x", "y", "z", "event", "gender", "special", "species", "texture", "individual", "population",
                        "weight_grams"},
                       "feature");
}

// No optional name is passed, so one member more or less makes the event unclassified.
bool is_event22_telemetry(const Value& event) {
    return has_key_set(event, {"tail", "beard", "color", "event", "volume", "weight", "coronets", "pearling",
                               "age_rings", "left_spur", "horn_curve", "individual", "right_spur", "left_antler",
                               "right_antler", "greatest_spread", "tip_to_tip_spread", "inside_spread_of_main_beams"});
}

}  // namespace

// The exception is raised with or without diagnostics; a missing discriminator is noted as a JSON
// null.
void reject_heartbeat(progression::ProgressionDiagnostics* diagnostics, std::string_view stage,
                      std::optional<std::int64_t> discriminator) {
    if (diagnostics != nullptr) {
        diagnostics->note_heartbeat_rejection(stage, discriminator ? Value(*discriminator) : Value());
    }
    throw detail::BadRequest();
}

Value heartbeat_body(std::string_view body, progression::ProgressionDiagnostics* diagnostics) {
    auto parsed = parse_body(body);
    if (!parsed) reject_heartbeat(diagnostics, "envelope");
    return std::move(*parsed);
}

// The array is copied into the result before the temporary body is destroyed, so this must keep
// returning by value; a reference would dangle.
Value heartbeat_events(std::string_view body, progression::ProgressionDiagnostics* diagnostics) {
    return events_of(heartbeat_body(body, diagnostics));
}

// The reference points into the body when it has events, so the body must outlive it.
const Value& events_of(const Value& body) {
    const Value* events = body.find("events");
    return events != nullptr ? *events : empty_events();
}

void check_event_envelope(const Value& events, progression::ProgressionDiagnostics* diagnostics) {
    for (const Value& event : events.as_array()) {
        const Value* number = event.is_object() ? event.find("event") : nullptr;
        // A null number is let through here, and event_number later reads it as -1, so such an
        // event matches no stage that selects by number.
        if (number == nullptr || !(number->is_integer() || number->is_null())) {
            reject_heartbeat(diagnostics, "event_envelope");
        }
    }
}

std::optional<MovementReading> heartbeat_movement(std::string_view body) noexcept {
    auto parsed = parse_body(body);
    if (!parsed) return std::nullopt;
    return movement_of(*parsed);
}

std::optional<MovementReading> movement_of(const Value& body) noexcept {
    if (!body.is_object()) return std::nullopt;
    const Value* x = body.find("xpos");
    const Value* y = body.find("ypos");
    const Value* z = body.find("zpos");
    // A position counts only as a whole: one missing or non-integer coordinate, such as 1.5,
    // discards the reading.
    if (x == nullptr || y == nullptr || z == nullptr || !x->is_int64() || !y->is_int64() || !z->is_int64()) {
        return std::nullopt;
    }
    std::int64_t clock = 0;
    if (const Value* time = body.find("time_of_day")) {
        if (time->is_int64() && time->as_int64() >= 0) {
            // Minutes are wrapped to one day and turned into seconds: 1500 leaves 60, which gives
            // 3600. Taking the remainder before multiplying keeps a large input from overflowing.
            // A negative or non-integer time leaves the clock at 0 and the position still counts.
            clock = time->as_int64() % MINUTES_PER_DAY * 60;
        } else if (time->is_big_integer() && time->as_big_integer().digits.front() != '-') {
            // Past 64 bits: the remainder from the decimal digits.
            std::int64_t rest = 0;
            // Long division digit by digit: the digits 1, 5, 0, 0 give 1, 15, 150 and then 1500 %
            // 1440 = 60. The remainder stays below 1440, so each step reaches at most 14399 and
            // can't overflow however long the number is. A leading minus sign would corrupt the
            // sum, hence the check above.
            for (char digit : time->as_big_integer().digits) rest = (rest * 10 + (digit - '0')) % MINUTES_PER_DAY;
            clock = rest * 60;
        }
    }
    return MovementReading{x->as_int64(), y->as_int64(), z->as_int64(), clock};
}

Value validate_harvest_event(const Value& event, progression::ProgressionDiagnostics* diagnostics) {
    if (!event.is_object()) reject_heartbeat(diagnostics, "harvest_event", HARVEST_EVENT);
    const Value* number = event.find("event");
    const Value* species = event.find("extended_species");
    const Value* individual = event.find("individual");
    // Equal bounds pin the event number to exactly 3. These three members decide which animal is
    // meant, so they have no fallback, unlike the rest.
    if (number == nullptr || !is_int_in(*number, HARVEST_EVENT, HARVEST_EVENT) || species == nullptr ||
        !is_int_in(*species, 0, MAX_INT31) || individual == nullptr ||
        !is_int_in(*individual, MIN_INDIVIDUAL_ID, MAX_INDIVIDUAL_ID)) {
        reject_heartbeat(diagnostics, "harvest_event", HARVEST_EVENT);
    }
    const Value* base_texture = event.find("base_texture");
    const Value* fur_texture = event.find("fur_texture");
    // Built afresh instead of copied from the event, so members not listed here are left behind
    // and the 14 that are listed are present with a known type.
    Object out;
    out.reserve(14);
    out.insert_or_assign("antlers_score_percentage", advisory_number(event, "antlers_score_percentage", 0.0));
    out.insert_or_assign("antlers_seed", advisory_int(event, "antlers_seed", 0, MAX_INT31));
    // An empty base_texture is replaced like a missing one, whereas fur_texture keeps whatever
    // string was sent.
    out.insert_or_assign("base_texture", base_texture != nullptr && base_texture->is_string() &&
                                                 !base_texture->as_string().empty()
                                             ? *base_texture
                                             : Value("unknown"));
    out.insert_or_assign("event", Value(HARVEST_EVENT));
    out.insert_or_assign("extended_species", *species);
    out.insert_or_assign("fur_texture",
                         fur_texture != nullptr && fur_texture->is_string() ? *fur_texture : Value(std::string()));
    out.insert_or_assign("harvest_value", advisory_int(event, "harvest_value", 0, MAX_INT31));
    out.insert_or_assign("individual", *individual);
    out.insert_or_assign("player_x", advisory_int(event, "player_x", MIN_INDIVIDUAL_ID, MAX_INDIVIDUAL_ID));
    out.insert_or_assign("player_y", advisory_int(event, "player_y", MIN_INDIVIDUAL_ID, MAX_INDIVIDUAL_ID));
    out.insert_or_assign("player_z", advisory_int(event, "player_z", MIN_INDIVIDUAL_ID, MAX_INDIVIDUAL_ID));
    // Falls back to 1.0, where the other numbers fall back to 0.
    out.insert_or_assign("scale", advisory_number(event, "scale", 1.0));
    out.insert_or_assign("trophy_integrity", advisory_int(event, "trophy_integrity", 0, MAX_INT31));
    out.insert_or_assign("wound_time", advisory_int(event, "wound_time", 0, MAX_INT31));
    return Value(std::move(out));
}

std::vector<progression::CheckedTelemetryEvent> validated_harvest_telemetry(
    const Value& events, progression::ProgressionDiagnostics* diagnostics) {
    std::vector<progression::CheckedTelemetryEvent> out;
    for (const Value& event : events.as_array()) {
        if (!event.is_object()) continue;
        const Value* number = event.find("event");
        if (number == nullptr || !number->is_int64()) continue;
        const std::int64_t n = number->as_int64();
        // Chosen by event number but called only after a refusal, to pick the diagnostic.
        bool (*classify)(const Value&) = nullptr;
        if (n == 1) {
            classify = is_event1_telemetry;
        } else if (n == 7) {
            classify = is_event7_telemetry;
        } else if (n == 22) {
            classify = is_event22_telemetry;
        } else {
            continue;  // evidence for other stages only
        }
        // The validator accepts only the classified key set, so a valid
        // event is classified; only a refused one is classified apart, for
        // its diagnostic.
        try {
            out.push_back(progression::CheckedTelemetryEvent::check(event));
            continue;
        } catch (const progression::TelemetryValidationError&) {
        }
        if (diagnostics == nullptr) continue;
        const std::string label = "event" + std::to_string(n);
        // An event 7 with the right members but a refused value is noted as invalid_event; one
        // with an extra unknown member is noted as unclassified_event. Both carry the label
        // event7.
        diagnostics->note_reason(classify(event) ? "telemetry.invalid_event" : "telemetry.unclassified_event", label);
    }
    return out;
}

bool record_harvest_telemetry(IssuedSessions& sessions, progression::HarvestTelemetryCache& cache,
                              progression::ProgressionDiagnostics* diagnostics, const SessionId& session_id,
                              std::span<const state::KeptAnimalTelemetry> kept,
                              std::span<const progression::CheckedTelemetryEvent> telemetry) {
    // The whole exchange runs as one callback under the session lock, so the session can't change
    // between taking evidence back and recording. Errors are caught for each animal or event, so
    // one refusal doesn't stop the others. A capacity error passes through, and record_telemetry
    // then stages the fill and raises TemplateUnavailable.
    return sessions.with_active_issued_session(session_id, [&] {
        for (const state::KeptAnimalTelemetry& animal : kept) {
            try {
                cache.restore(session_id.value(), animal.individual, animal.evidence);
            } catch (const progression::TelemetryValidationError& invalid) {
                if (diagnostics != nullptr) diagnostics->note_refusal("telemetry.kept_invalid", invalid);
            }
        }
        for (const progression::CheckedTelemetryEvent& event : telemetry) {
            try {
                cache.record_event(session_id.value(), event);
            } catch (const progression::TelemetryConflictError& conflict) {
                // The cache now quarantines the animal: re-observing one
                // animal legitimately differs, so the heartbeat goes on.
                if (diagnostics != nullptr) diagnostics->note_refusal("telemetry.conflict", conflict);
            }
        }
    });
}

// ---- The envelope stage ----

void read_envelope(HeartbeatBatch& b, std::string_view host, std::string_view path) {
    // 1. The captured answer, before the body is read.
    b.answer_contract =
        &detail::template_json(*b.d.contracts, "POST", host, path, detail::ExpectedJson::object).contract;

    // 2. Envelopes.
    b.parsed = heartbeat_body(b.body, b.diagnostics);
    // Points into b.parsed, as do the harvest pointers collected from it later, so b.parsed must
    // not be reassigned or moved from during the heartbeat.
    b.events = &events_of(b.parsed);
    check_event_envelope(*b.events, b.diagnostics);
    // May stay empty when neither the context nor the headers name a session. plan_credits then
    // treats the session as not issued and pins no telemetry; reporting_session is the strict
    // lookup that raises an error instead.
    b.hunt_session = b.context.session_id ? b.context.session_id : optional_local_heartbeat_session(b.headers);

    // 3. Dog report and the world-item events.
    try {
        // No feeder fill has been planned yet, so a rejection here is raised directly and not
        // through reject_after_fill.
        b.partition = purchased_dog_heartbeat_report(*b.events, b.state.purchases_snapshot(), b.d.push.purchase_catalog);
    } catch (const state::DogDomainError&) {
        reject_heartbeat(b.diagnostics, "dog_report", DOG_REPORT_EVENT);
    } catch (const store::PurchaseCatalogError&) {
        // A catalogue fault is not the client's doing, so it is not noted as a rejected heartbeat
        // and raises a different error from a bad dog report.
        throw detail::TemplateUnavailable();
    }
}

}  // namespace brackmoor::server::gameplay
