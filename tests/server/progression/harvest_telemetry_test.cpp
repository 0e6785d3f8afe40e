/*
 * Checks the validators for telemetry events 1, 2, 4, 7, 21 and 22, and the cache that stores
 * events 1, 7 and 22 per session and animal. A valid event is recorded, ignored as a duplicate, or
 * refused as a conflict that quarantines the animal. Snapshots are copies, and a diagnostic
 * snapshot can be restored into another cache. When a bound is reached, the least recently
 * recorded unpinned sessions give way whole, while pins hold a session in place. The builders make
 * valid events that each test then alters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/gameplay_ids.hpp"

namespace {

namespace json = brackmoor::json;
using json::Value;
using namespace brackmoor::server::progression;

// Session ids in these tests have 40 characters; one of 39 is refused below.
const std::string SESSION = std::string(40, 'a');
// Differs from SESSION in letter case only, to show that both address the same records.
const std::string SESSION_UPPER = std::string(40, 'A');

// Leaves out the optional animal_effects key, which single cases add. The two parameters choose
// the animal and the shot within it, the keys under which the cache files the event.
Value event1(std::int64_t individual = 9, std::int64_t shot = 1) {
    return json::parse(R"({"event":1,"has_license":true,"population_key":"Demo Ridge 4","ammunition_id":12,)"
                       R"("animal_state":2,"distance_cms":4520,"individual":)" +
                       std::to_string(individual) + R"(,"location":3,"object_type":1,"organ1":4,"organ2":0,"pose":2,)"
                       R"("shot_id":)" + std::to_string(shot) +
                       R"(,"species":52,"weapon_id":77,"player_x":-120,"player_y":15,"player_z":33,)"
                       R"("x":-90,"y":14,"z":80,"scope_id":-1})");
}

// The defaults give animal 9 a weight of 90718; changing only the weight for the same animal is
// how the cache tests provoke a conflict.
Value event7(std::int64_t individual = 9, std::int64_t species = 4, std::int64_t weight = 90718) {
    return json::parse(R"({"x":1,"y":2,"z":-3,"event":7,"gender":0,"special":0,"species":)" + std::to_string(species) +
                       R"(,"texture":2,"individual":)" + std::to_string(individual) +
                       R"(,"population":1,"weight_grams":)" + std::to_string(weight) + "}");
}

Value antler(bool abnormals = false) {
    std::string text = R"({"points":[{"length":120,"type":0},{"length":80,"type":1}],"palm_width":0,"palm_length":0,)"
                       R"("average_radius":20,"top_palm_width":0,"brow_palm_width":0,"nof_brow_points":1,)"
                       R"("top_palm_length":0,"circumference_h1":100,"circumference_h2":90,"circumference_h3":80,)"
                       R"("circumference_h4":70,"nof_points_excluding_brows":4,"right_most_root_joint_pos_x":-12)";
    // The abnormals key is optional, so the text is closed only after this choice.
    if (abnormals) text += R"(,"abnormals":[{"length":15}])";
    return json::parse(text + "}");
}

// The left antler lacks abnormals and the right one has them, so one event covers both accepted
// antler shapes.
Value event22(std::int64_t individual = 9) {
    json::Object o{{"tail", 0},        {"beard", 0},       {"color", 1},       {"event", 22},      {"volume", 0},
                   {"weight", 0},      {"coronets", 0},    {"pearling", 0},    {"age_rings", 0},   {"left_spur", 0},
                   {"horn_curve", 0},  {"individual", individual},             {"right_spur", 0},
                   {"left_antler", antler()},              {"right_antler", antler(true)},
                   {"greatest_spread", 500},               {"tip_to_tip_spread", 300},
                   {"inside_spread_of_main_beams", 450}};
    return Value(std::move(o));
}

// Takes the validator as a function pointer, so one helper serves all the event types. The
// returned copy is dropped, since only acceptance or the message matters here.
std::string validation_message(Value (*validate)(const Value&), const Value& event) {
    try {
        validate(event);
    } catch (const TelemetryValidationError& e) {
        return e.what();
    }
    return "(valid)";
}

// Adds the key when it is absent and replaces it otherwise, so the same helper makes both
// unsupported shapes and bad values.
void set(Value& v, const char* key, Value value) { v.as_object().insert_or_assign(key, std::move(value)); }

TEST(HarvestTelemetry, Event1Edges) {
    struct Case {
        const char* expected;
        std::function<void(Value&)> edit;
    };
    // Most rows change one thing, so the message points at that field. 2048 characters are
    // accepted for the population key and 2049 refused; whitespace at either end is refused,
    // including a trailing no-break space, while a leading accented letter is fine. player_z
    // accepts -2147483648 but not 2147483648, which is the signed 32-bit range. 1.0 and true do
    // not pass as integers, nor 1 as a boolean.
    const std::vector<Case> cases = {
        {"(valid)", [](Value&) {}},
        {"(valid)", [](Value& e) { set(e, "animal_effects", json::Array{}); }},
        {"event 1 has an unsupported shape", [](Value& e) { set(e, "extra", 1); }},
        {"event 1 has an unsupported shape", [](Value& e) { e.as_object().erase("pose"); }},
        {"event discriminator is invalid", [](Value& e) { set(e, "event", 1.0); }},
        {"shot license flag is invalid", [](Value& e) { set(e, "has_license", 1); }},
        {"shot population key is invalid", [](Value& e) { set(e, "population_key", "Ridge "); }},
        {"shot population key is invalid", [](Value& e) { set(e, "population_key", "\tRidge"); }},
        {"shot population key is invalid", [](Value& e) { set(e, "population_key", "Ridge\xC2\xA0"); }},
        {"shot population key is invalid", [](Value& e) { set(e, "population_key", ""); }},
        {"shot population key is invalid", [](Value& e) { set(e, "population_key", std::string(2049, 'k')); }},
        {"(valid)", [](Value& e) { set(e, "population_key", std::string(2048, 'k')); }},
        {"(valid)", [](Value& e) { set(e, "population_key", "\xC3\xA9 Ridge"); }},
        {"shot animal effects are invalid",
         [](Value& e) {
             // The message for the list differs from the one for a single effect, so this row
             // shows that the count of 65 is refused, not a value.
             json::Array effects;
             for (int i = 0; i < 65; ++i) effects.emplace_back(i);
             set(e, "animal_effects", std::move(effects));
         }},
        {"shot animal effect is invalid", [](Value& e) { set(e, "animal_effects", json::Array{Value(-1)}); }},
        {"ammunition ID is invalid", [](Value& e) { set(e, "ammunition_id", 2147483648LL); }},
        {"shot distance is invalid", [](Value& e) { set(e, "distance_cms", -1); }},
        {"animal individual is invalid", [](Value& e) { set(e, "individual", -1); }},
        {"organ2 is invalid", [](Value& e) { set(e, "organ2", "0"); }},
        {"player_z is invalid", [](Value& e) { set(e, "player_z", 2147483648LL); }},
        {"(valid)", [](Value& e) { set(e, "player_z", -2147483648LL); }},
        {"scope ID is invalid", [](Value& e) { set(e, "scope_id", true); }},
    };
    for (const auto& c : cases) {
        // A fresh event per case keeps one edit from leaking into the next.
        Value e = event1();
        c.edit(e);
        EXPECT_EQ(validation_message(validate_event1, e), c.expected);
    }
    // The copy keeps an empty effects list and shares nothing with the input.
    Value e = event1();
    set(e, "animal_effects", json::Array{});
    Value copy = validate_event1(e);
    EXPECT_EQ(copy, e);
    set(e, "pose", 99);
    // 2 is the pose the builder wrote; 99 reached only the input.
    EXPECT_EQ(copy.at("pose").as_int64(), 2);
}

TEST(HarvestTelemetry, Event7AndOthersEdges) {
    struct Case {
        const char* expected;
        Value event;
    };
    // Individual -1 is tied to the weight: it is accepted at 50 grams and refused at 49, and the
    // refusal names the individual, not the weight.
    Value werewolf = event7(-1, 50);
    Value not_werewolf = event7(-1, 49);
    Value zero_weight = event7(9, 4, 0);
    Value gender2 = event7();
    set(gender2, "gender", 2);
    // true must not be accepted in place of the integer discriminator.
    Value event_true = event7();
    set(event_true, "event", true);
    // The optional feature key may be negative, down to the smallest signed 32-bit value.
    Value with_feature = event7();
    set(with_feature, "feature", -2147483648LL);
    Value species_bad = event7();
    set(species_bad, "species", -1);
    set(species_bad, "individual", -5);  // species is checked first
    // Event 22 refuses -1 outright, unlike event 7, which accepts it at some weights.
    Value e22_minus = event22(-1);
    Value e22_bad_antler = event22();
    set(e22_bad_antler.at("left_antler"), "right_most_root_joint_pos_x", 2147483648LL);
    // The point has a length but no type. The message names the whole antler, whereas the bad root
    // joint coordinate gets a message of its own.
    Value e22_bad_point = event22();
    set(e22_bad_point.at("right_antler"), "points", json::Array{Value(json::Object{{"length", 1}})});
    Value e22_spread = event22();
    set(e22_spread, "inside_spread_of_main_beams", -1);
    // The last row passes an event 1, whose keys and discriminator are both wrong for event 7. The
    // shape message shows that the key set is checked before the discriminator.
    const std::vector<Case> cases = {
        {"(valid)", event7()},
        {"(valid)", werewolf},
        {"animal individual is invalid", not_werewolf},
        {"animal weight is invalid", zero_weight},
        {"animal gender is invalid", gender2},
        {"event discriminator is invalid", event_true},
        {"(valid)", with_feature},
        {"species ID is invalid", species_bad},
        {"event 7 has an unsupported shape", event1()},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_message(validate_event7, c.event), c.expected);
    EXPECT_EQ(validation_message(validate_event22, event22()), "(valid)");
    EXPECT_EQ(validation_message(validate_event22, e22_minus), "individual is invalid");
    EXPECT_EQ(validation_message(validate_event22, e22_bad_antler), "left antler root joint coordinate is invalid");
    EXPECT_EQ(validation_message(validate_event22, e22_bad_point), "right antler is invalid");
    EXPECT_EQ(validation_message(validate_event22, e22_spread), "inside spread of main beams is invalid");

    // The items key is present but null, and that is the form event 2 accepts.
    const Value e2 = json::parse(R"({"x":1,"y":2,"z":3,"event":2,"items":null,"state":1,"player_x":0,"player_y":0,)"
                                 R"("player_z":0,"individual":9,"animal_state":3})");
    EXPECT_EQ(validation_message(validate_event2, e2), "(valid)");
    // Even an empty list is refused, so null cannot be swapped for it.
    Value e2_items = e2;
    set(e2_items, "items", json::Array{});
    EXPECT_EQ(validation_message(validate_event2, e2_items), "event 2 items are unsupported");
    Value e2_minus = e2;
    set(e2_minus, "individual", -1);
    EXPECT_EQ(validation_message(validate_event2, e2_minus), "individual is invalid");

    // The hash may be negative, and photo type 14 is accepted where 13 is refused just below.
    const Value e4 = json::parse(R"({"hash":-5,"event":4,"shot_id":3,"thumbnail":false,"photo_type":14})");
    EXPECT_EQ(validation_message(validate_event4, e4), "(valid)");
    Value e4_type = e4;
    set(e4_type, "photo_type", 13);
    EXPECT_EQ(validation_message(validate_event4, e4_type), "photo type is invalid");
    // An additional key changes the shape and is refused whatever its value.
    Value e4_shape = e4;
    set(e4_shape, "url", "x");
    EXPECT_EQ(validation_message(validate_event4, e4_shape), "event 4 has an unsupported shot shape");

    // scope_id -1 is accepted here as it is in event 1, while a negative distance is refused
    // below.
    const Value e21 = json::parse(R"({"pose":1,"event":21,"view_x":0,"view_y":0,"view_z":1,"shot_id":4,"location":2,)"
                                  R"("player_x":5,"player_y":6,"player_z":7,"scope_id":-1,"weapon_id":3,)"
                                  R"("distance_cms":900,"ammunition_id":12})");
    EXPECT_EQ(validation_message(validate_event21, e21), "(valid)");
    Value e21_distance = e21;
    set(e21_distance, "distance_cms", -3);
    EXPECT_EQ(validation_message(validate_event21, e21_distance), "world-hit distance is invalid");
}

// Maps each outcome to text: "true" for a newly stored event, "false" for a duplicate, or a prefix
// that tells the three error types apart, followed by the message.
std::string record_message(HarvestTelemetryCache& cache, const std::string& session, const Value& event) {
    try {
        return cache.record_event(session, event) ? "true" : "false";
    } catch (const TelemetryCapacityError& e) {
        return std::string("capacity: ") + e.what();
    } catch (const TelemetryConflictError& e) {
        return std::string("conflict: ") + e.what();
    } catch (const TelemetryValidationError& e) {
        return std::string("validation: ") + e.what();
    }
}

TEST(HarvestTelemetry, RecordingDuplicatesConflictsAndQuarantine) {
    HarvestTelemetryCache cache;
    // Recording is idempotent: the identical event returns false the second time and raises no
    // error.
    EXPECT_EQ(record_message(cache, SESSION, event7()), "true");
    EXPECT_EQ(record_message(cache, SESSION, event7()), "false");
    EXPECT_EQ(cache.species_for(SESSION, 9), 4);
    // One gram more than the stored 90718 is enough for a conflict, and from then on the animal is
    // quarantined.
    EXPECT_EQ(record_message(cache, SESSION, event7(9, 4, 90719)), "conflict: conflicting animal telemetry was rejected");
    // Quarantine covers the whole animal. Even the event that was stored first is refused now, and
    // so is a shot that was never in dispute.
    EXPECT_EQ(record_message(cache, SESSION, event7()), "conflict: animal telemetry is quarantined");
    EXPECT_EQ(record_message(cache, SESSION, event1()), "conflict: animal telemetry is quarantined");
    // Ordinary reads throw for a quarantined animal, so callers cannot mistake disputed data for
    // good data. Only the diagnostic snapshot still returns it.
    EXPECT_THROW(cache.species_for(SESSION, 9), TelemetryConflictError);
    EXPECT_THROW(cache.snapshot(SESSION, 9), TelemetryConflictError);
    const auto diagnostic = cache.diagnostic_snapshot(SESSION, 9);
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(diagnostic->at("event7"), event7());  // the first copy stays
    EXPECT_TRUE(diagnostic->at("quarantined").as_bool());
    // The size counts animals, not events, and a quarantined one still takes a place.
    EXPECT_EQ(cache.size(), 1U);

    // Shots come back in ascending shot id; a changed shot quarantines.
    for (int shot : {9, 2, 5}) EXPECT_EQ(record_message(cache, SESSION, event1(11, shot)), "true");
    // Shots are compared by shot id within the animal, so repeating shot 5 is a duplicate although
    // shot 2 was recorded before it.
    EXPECT_EQ(record_message(cache, SESSION, event1(11, 5)), "false");
    // Event 22 can be stored although no event 7 has arrived for the animal.
    EXPECT_EQ(record_message(cache, SESSION, event22(11)), "true");
    auto snapshot = cache.snapshot(SESSION, 11);
    ASSERT_TRUE(snapshot);
    std::vector<std::int64_t> order;
    for (const Value& e : snapshot->at("event1").as_array()) order.push_back(e.at("shot_id").as_int64());
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 5, 9}));
    // An event that has not arrived appears as null, so the key is there either way.
    EXPECT_TRUE(snapshot->at("event7").is_null());
    EXPECT_EQ(snapshot->at("event22"), event22(11));
    EXPECT_FALSE(snapshot->at("quarantined").as_bool());
    EXPECT_EQ(cache.species_for(SESSION, 11), std::nullopt);  // no event 7
    snapshot->at("event1").as_array().clear();  // an isolated copy
    EXPECT_EQ(cache.snapshot(SESSION, 11)->at("event1").as_array().size(), 3U);
    Value changed = event1(11, 2);
    set(changed, "weapon_id", 78);
    EXPECT_EQ(record_message(cache, SESSION, changed), "conflict: conflicting shot telemetry was rejected");
    // Index 0 is shot 2, the lowest id. It still has weapon 77, so the refused change to 78 did
    // not overwrite it.
    EXPECT_EQ(cache.diagnostic_snapshot(SESSION, 11)->at("event1").at(0).at("weapon_id").as_int64(), 77);

    // Unknown animals and bad arguments.
    EXPECT_EQ(cache.snapshot(SESSION, 12), std::nullopt);
    // -1 is an acceptable id that is simply not held, so the result is empty; 0 is not an id at
    // all and throws.
    EXPECT_EQ(cache.snapshot(SESSION, -1), std::nullopt);
    EXPECT_THROW(cache.snapshot(SESSION, 0), TelemetryValidationError);
    EXPECT_THROW(cache.snapshot("not-a-session", 9), TelemetryValidationError);
    // The session id is checked before anything is stored; this one is a character short.
    EXPECT_EQ(record_message(cache, std::string(39, 'a'), event7(30)), "validation: telemetry session is invalid");
    EXPECT_EQ(record_message(cache, SESSION, Value(json::Array{})), "validation: animal telemetry must be an object");
    EXPECT_EQ(record_message(cache, SESSION, json::parse(R"({"event":7.0})")),
              "validation: animal telemetry discriminator is invalid");
    EXPECT_EQ(record_message(cache, SESSION, json::parse(R"({"event":true})")),
              "validation: animal telemetry discriminator is invalid");
    // Event 2 has a validator, but the cache stores only events 1, 7 and 22.
    EXPECT_EQ(record_message(cache, SESSION, json::parse(R"({"event":2})")), "validation: animal telemetry event is unsupported");
    EXPECT_EQ(record_message(cache, SESSION, event7(0)), "validation: animal individual is invalid");
    // These are animals 9 and 11, both quarantined by now.
    EXPECT_EQ(cache.size(), 2U);  // refusals left the cache as it was

    // The same id in another letter case is the same session, as the
    // document keys it.
    EXPECT_EQ(record_message(cache, SESSION_UPPER, event7()), "conflict: animal telemetry is quarantined");
    EXPECT_EQ(cache.diagnostic_snapshot(SESSION_UPPER, 11), cache.diagnostic_snapshot(SESSION, 11));
    EXPECT_TRUE(cache.holds(SESSION_UPPER, 11));
    EXPECT_EQ(telemetry_session_fingerprint(SESSION_UPPER), telemetry_session_fingerprint(SESSION));
    // The fingerprint must match the one the game state derives from the same session id, or
    // records keyed by one could not be found by the other.
    EXPECT_EQ(telemetry_session_fingerprint(SESSION),
              brackmoor::server::state::gameplay_ids::HuntSessionFingerprint::of_session_id(SESSION)->text());
    // Returns the number of animals removed. The second eviction finds nothing and returns 0,
    // which also shows that both spellings named one session.
    EXPECT_EQ(cache.evict_session(SESSION_UPPER), 2U);
    EXPECT_EQ(cache.evict_session(SESSION), 0U);
    EXPECT_FALSE(cache.holds(SESSION_UPPER, 11));
    // Eviction removes the quarantine along with the record, so the same event is new again.
    EXPECT_EQ(record_message(cache, SESSION_UPPER, event7()), "true");
    EXPECT_EQ(cache.clear(), 1U);
    EXPECT_EQ(cache.size(), 0U);
}

// A record kept outside the cache comes back exactly as it was (a
// quarantine included), so a resent event is still a duplicate; a record
// the validators refuse, or an animal the cache still holds, is not taken.
TEST(HarvestTelemetry, RestoresAKeptRecordAsItWas) {
    HarvestTelemetryCache before;
    for (const Value& e : {event7(), event1(9, 5), event1(9, 2), event22()}) before.record_event(SESSION, e);
    before.record_event(SESSION, event7(11));
    // A weight of 1 against the stored 90718 quarantines animal 11, which gives the test one
    // intact and one quarantined record to carry over.
    EXPECT_THROW(before.record_event(SESSION, event7(11, 4, 1)), TelemetryConflictError);
    // Both copies come from the diagnostic snapshot, because the ordinary one throws for animal
    // 11. Its optional result must hold a value before it is dereferenced.
    const Value kept = *before.diagnostic_snapshot(SESSION, 9);
    const Value quarantined = *before.diagnostic_snapshot(SESSION, 11);

    HarvestTelemetryCache after;
    EXPECT_FALSE(after.holds(SESSION, 9));
    EXPECT_TRUE(after.restore(SESSION, 9, kept));
    EXPECT_TRUE(after.restore(SESSION, 11, quarantined));
    EXPECT_TRUE(after.holds(SESSION, 9));
    EXPECT_EQ(after.snapshot(SESSION, 9), before.snapshot(SESSION, 9));
    // The restored shot is compared like a recorded one, so sending it again is a duplicate.
    EXPECT_EQ(record_message(after, SESSION, event1(9, 5)), "false");
    EXPECT_EQ(record_message(after, SESSION, event7(11)), "conflict: animal telemetry is quarantined");
    // Animal 9 is already held, so restore returns false instead of throwing, and the check below
    // shows that the empty record replaced nothing.
    EXPECT_FALSE(after.restore(SESSION, 9, json::parse(R"({"event1":[],"event7":null,"event22":null,"quarantined":false})")));
    EXPECT_EQ(after.snapshot(SESSION, 9), before.snapshot(SESSION, 9));

    Value wrong_animal = kept;
    wrong_animal.at("event7") = event7(12);
    Value invalid_shot = kept;
    set(invalid_shot.at("event1").as_array()[0], "distance_cms", -1);
    Value twice = kept;
    twice.at("event1").as_array().push_back(event1(9, 2));
    // The last record has only the event1 key, without the other three.
    for (const Value& bad : {wrong_animal, invalid_shot, twice, json::parse(R"({"event1":[]})")}) {
        EXPECT_THROW(after.restore(SESSION, 13, bad), TelemetryValidationError);
    }
    // A refused restore must leave no partial record behind.
    EXPECT_FALSE(after.holds(SESSION, 13));
    HarvestTelemetryCache full(HarvestTelemetryCacheOptions{.max_animals = 1});
    EXPECT_TRUE(full.restore(SESSION, 9, kept));
    // Both animals belong to the same session, so no other session can give way for the second
    // one.
    EXPECT_THROW(full.restore(SESSION, 11, quarantined), TelemetryCapacityError);
}

TEST(HarvestTelemetry, Bounds) {
    HarvestTelemetryCache cache;
    // Shot ids 0 to 63 fill the animal's 64 places; 0 is a valid shot id.
    for (int shot = 0; shot < 64; ++shot) ASSERT_EQ(record_message(cache, SESSION, event1(1, shot)), "true");
    EXPECT_EQ(record_message(cache, SESSION, event1(1, 64)), "capacity: per-animal shot telemetry capacity is exhausted");
    // A duplicate needs no new place, so it is answered even when the animal is full.
    EXPECT_EQ(record_message(cache, SESSION, event1(1, 63)), "false");  // the first 64 stay usable
    EXPECT_EQ(cache.snapshot(SESSION, 1)->at("event1").as_array().size(), 64U);

    // Defaults: the 513th animal of one session, the 257th session.
    for (int animal = 2; animal <= 512; ++animal) ASSERT_EQ(record_message(cache, SESSION, event7(animal)), "true");
    // Animal 1 holds the shots and 2 to 512 follow, so 512 are present when this one is refused.
    EXPECT_EQ(record_message(cache, SESSION, event7(513)),
              "capacity: per-session animal telemetry capacity is exhausted");
    // Pads the number with b to 40 characters: 7 becomes 39 times b and then 7. The numbers stay
    // distinct, so each makes its own session.
    const auto session = [](int i) {
        std::string id = std::to_string(i);
        return std::string(40 - id.size(), 'b') + id;
    };
    // The 257th session takes the place of the least recently recorded one.
    for (int i = 1; i < 256; ++i) ASSERT_EQ(record_message(cache, session(i), event7(1)), "true");
    // SESSION was the oldest of the 256 sessions held. This duplicate makes it the most recent, so
    // session(1) is the one dropped next.
    EXPECT_EQ(record_message(cache, SESSION, event7(2)), "false");  // a resent event counts as recorded
    EXPECT_EQ(record_message(cache, session(256), event7(1)), "true");
    EXPECT_FALSE(cache.holds(session(1), 1));
    EXPECT_TRUE(cache.holds(SESSION, 512));
    // SESSION keeps 512 animals, and 255 sessions of one animal remain: 255 were added, one
    // dropped and one more added.
    EXPECT_EQ(cache.size(), 512U + 255U);
    // Session 2 was next in line and is still there, so only one session was dropped.
    EXPECT_EQ(cache.evict_session(session(2)), 1U);

    // Animals in all: other sessions give way whole, least recently recorded
    // first; a session alone at the bound is refused and keeps what it has.
    HarvestTelemetryCache small({.max_sessions = 5, .max_animals = 3, .max_animals_per_session = 3});
    ASSERT_EQ(record_message(small, session(1), event7(1)), "true");
    ASSERT_EQ(record_message(small, session(1), event7(2)), "true");
    ASSERT_EQ(record_message(small, session(2), event7(1)), "true");
    // Refreshes session 1, which leaves session 2 as the least recently recorded.
    EXPECT_EQ(record_message(small, session(1), event7(1)), "false");
    // Three animals are held and the bound is three, so session 2 goes, leaving two animals of
    // session 1 and one of session 3.
    EXPECT_EQ(record_message(small, session(3), event7(1)), "true");
    EXPECT_FALSE(small.holds(session(2), 1));
    EXPECT_TRUE(small.holds(session(1), 2));
    // One free place would be enough, but session 1 is dropped with both its animals, so two
    // remain instead of three.
    EXPECT_EQ(record_message(small, session(3), event7(2)), "true");
    EXPECT_FALSE(small.holds(session(1), 1));
    EXPECT_FALSE(small.holds(session(1), 2));
    EXPECT_EQ(small.size(), 2U);
    HarvestTelemetryCache alone({.max_animals = 2});
    ASSERT_EQ(record_message(alone, session(1), event7(1)), "true");
    ASSERT_EQ(record_message(alone, session(1), event7(2)), "true");
    // There is no other session to drop, and a session does not give up its own animals for a new
    // one.
    EXPECT_EQ(record_message(alone, session(1), event7(3)), "capacity: animal telemetry capacity is exhausted");
    EXPECT_EQ(record_message(alone, session(1), event7(1)), "false");  // existing records still answer

    // The constructor checks its options: zero, a negative number and 2147483648, one above the
    // signed 32-bit maximum, are refused, each with the message for its field.
    for (const auto& [options, message] : std::vector<std::pair<HarvestTelemetryCacheOptions, const char*>>{
             {{.max_sessions = 0}, "session capacity is invalid"},
             {{.max_animals = 2147483648LL}, "animal capacity is invalid"},
             {{.max_animals_per_session = -1}, "per-session animal capacity is invalid"}}) {
        try {
            HarvestTelemetryCache bad(options);
            ADD_FAILURE() << message;
        } catch (const TelemetryValidationError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// A pinned session never gives way: the bounds pass it over for the next
// session, refuse when only pinned ones are left, and an eviction of it
// waits for its last pin.
TEST(HarvestTelemetry, APinnedSessionStaysUntilItsLastPinGoes) {
    const auto session = [](char c) { return std::string(40, c); };
    HarvestTelemetryCache cache({.max_sessions = 2});
    ASSERT_EQ(record_message(cache, session('a'), event7(1)), "true");
    ASSERT_EQ(record_message(cache, session('b'), event7(1)), "true");
    // Held in an optional so that reset can release the pin at a chosen point in the test.
    std::optional<HarvestTelemetryCache::Pin> first = cache.pin(session('a'));
    // Session a is the older one but is pinned, so b is dropped in its place.
    EXPECT_EQ(record_message(cache, session('c'), event7(1)), "true");
    EXPECT_TRUE(cache.holds(session('a'), 1));
    EXPECT_FALSE(cache.holds(session('b'), 1));
    {
        // Now both held sessions are pinned and nothing can give way to d. The pin on c ends with
        // this block.
        const HarvestTelemetryCache::Pin third = cache.pin(session('c'));
        EXPECT_EQ(record_message(cache, session('d'), event7(1)), "capacity: session telemetry capacity is exhausted");
        EXPECT_EQ(cache.size(), 2U);
    }
    // Pinned twice, the second time in upper case: evicted once both are gone.
    std::optional<HarvestTelemetryCache::Pin> second = cache.pin(session('A'));
    // Returns 0 because nothing is removed yet; the request is remembered until the pins are gone.
    EXPECT_EQ(cache.evict_session(session('a')), 0U);
    // One pin is left, taken under the upper-case spelling, and it is enough to keep the session.
    first.reset();
    EXPECT_TRUE(cache.holds(session('a'), 1));
    // Releasing the last pin carries out the eviction asked for earlier, without another call.
    second.reset();
    EXPECT_FALSE(cache.holds(session('a'), 1));
    // Only c is held now, so d enters without pushing anything out.
    EXPECT_EQ(record_message(cache, session('d'), event7(1)), "true");
    EXPECT_THROW((void)cache.pin("not a session"), TelemetryValidationError);
}

// When only pinned sessions are left to drop, a pinned session of an
// account within its share (fewer animals than one session may hold, and
// no other session when a new one must enter) passes the whole cache's
// bounds; the account over its share is refused, and so is a session nobody
// pins, each with its bound's sentence. Once the pins go, the next record
// brings the cache back within its bounds.
TEST(HarvestTelemetry, EachAccountKeepsAShareWhenOnlyPinnedSessionsAreLeft) {
    const auto session = [](char c) { return std::string(40, c); };
    HarvestTelemetryCache cache({.max_sessions = 3, .max_animals = 2, .max_animals_per_session = 2});
    std::vector<HarvestTelemetryCache::Pin> pins;
    // A pin can be taken before the session has any record, and it names the account the session
    // counts towards.
    pins.push_back(cache.pin(session('a'), "hostile"));
    pins.push_back(cache.pin(session('b'), "filler"));
    ASSERT_EQ(record_message(cache, session('a'), event7(1)), "true");
    ASSERT_EQ(record_message(cache, session('b'), event7(1)), "true");
    // The cache already holds its two animals and both sessions are pinned. This account has one
    // animal, below its share of two, so it passes and the total becomes three.
    EXPECT_EQ(record_message(cache, session('a'), event7(2)), "true");  // the hostile at one below its share
    pins.push_back(cache.pin(session('c'), "hostile"));
    // The share counts across sessions: the account has two animals in session a, so c gets none
    // although c itself is empty.
    EXPECT_EQ(record_message(cache, session('c'), event7(1)), "capacity: animal telemetry capacity is exhausted");
    pins.push_back(cache.pin(session('d'), "honest"));
    // This account holds nothing yet, so it may go past the full cache twice, for its first and
    // second animal.
    EXPECT_EQ(record_message(cache, session('d'), event7(1)), "true");
    EXPECT_EQ(record_message(cache, session('d'), event7(2)), "true");
    EXPECT_EQ(record_message(cache, session('d'), event7(3)),
              "capacity: per-session animal telemetry capacity is exhausted");  // its own bound
    // 2 + 1 + 2 animals, three above the configured bound.
    EXPECT_EQ(cache.size(), 5U);
    // Session e has no pin and therefore no account share. The three session places are taken as
    // well, but the animal bound is the one reported.
    EXPECT_EQ(record_message(cache, session('e'), event7(1)), "capacity: animal telemetry capacity is exhausted");

    // The sessions in all: a new session of an account that holds another
    // pinned session is refused, a first one passes.
    pins.push_back(cache.pin(session('f'), "honest"));
    EXPECT_EQ(record_message(cache, session('f'), event7(1)), "capacity: animal telemetry capacity is exhausted");
    HarvestTelemetryCache sessions({.max_sessions = 1});
    std::vector<HarvestTelemetryCache::Pin> held;
    held.push_back(sessions.pin(session('a'), "hostile"));
    held.push_back(sessions.pin(session('b'), "hostile"));
    held.push_back(sessions.pin(session('c'), "honest"));
    // Takes the only session place, and its pin keeps it from being dropped.
    ASSERT_EQ(record_message(sessions, session('a'), event7(1)), "true");
    // The account already holds session a, so a second one is refused although it has only one
    // animal.
    EXPECT_EQ(record_message(sessions, session('b'), event7(1)), "capacity: session telemetry capacity is exhausted");
    // The account has no other session here, so c passes and two sessions are held against a bound
    // of one.
    EXPECT_EQ(record_message(sessions, session('c'), event7(1)), "true");
    EXPECT_EQ(record_message(sessions, session('d'), event7(1)), "capacity: session telemetry capacity is exhausted");

    // Clearing the vectors destroys the pins, which makes the sessions droppable again.
    pins.clear();
    held.clear();
    EXPECT_EQ(record_message(cache, session('e'), event7(1)), "true");
    // Five animals were held and the bound is two. Even with a and b gone, the two of d plus the
    // new one would make three, so d goes as well.
    EXPECT_EQ(cache.size(), 1U);
    EXPECT_EQ(record_message(sessions, session('d'), event7(1)), "true");
    EXPECT_EQ(sessions.size(), 1U);

    // An operator's share below one session's: the account one animal past
    // it is refused, its session's own bound still far.
    HarvestTelemetryCache shared({.max_sessions = 4, .max_animals = 1, .max_animals_per_session = 4,
                                  .max_animals_per_account = 2});
    std::vector<HarvestTelemetryCache::Pin> share_pins;
    share_pins.push_back(shared.pin(session('a'), "hostile"));
    share_pins.push_back(shared.pin(session('b'), "filler"));
    // This one animal fills the whole cache, so whatever session a records next depends on its
    // account's share.
    ASSERT_EQ(record_message(shared, session('b'), event7(1)), "true");
    EXPECT_EQ(record_message(shared, session('a'), event7(1)), "true");
    EXPECT_EQ(record_message(shared, session('a'), event7(2)), "true");
    // The account has two animals, its full share, while the session has used only two of its four
    // places.
    EXPECT_EQ(record_message(shared, session('a'), event7(3)), "capacity: animal telemetry capacity is exhausted");
    EXPECT_THROW(HarvestTelemetryCache({.max_animals_per_account = 0}), TelemetryValidationError);
}

TEST(HarvestTelemetry, ThreadsRecordAndEvictAtOnce) {
    // Eight sessions of 20 animals make 160 at most, far below each bound, so a capacity error
    // here would mean that the counts went wrong.
    HarvestTelemetryCache cache({.max_sessions = 64, .max_animals = 4096, .max_animals_per_session = 512});
    std::atomic<int> capacity_errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            // Each thread has its own session, 39 times c and a digit, so they share the cache but
            // no records.
            const std::string session = std::string(39, 'c') + static_cast<char>('0' + t);
            for (int round = 0; round < 20; ++round) {
                for (int animal = 1; animal <= 20; ++animal) {
                    try {
                        cache.record_event(session, event7(animal));
                        // The rounds give shot ids 0, 1 and 2 in turn; from the fourth round on,
                        // the odd threads send only duplicates.
                        cache.record_event(session, event1(animal, round % 3));
                        (void)cache.snapshot(session, animal);
                    } catch (const TelemetryCapacityError&) {
                        // Counted and not asserted inside the thread. Another exception type would
                        // leave the thread function and end the process.
                        ++capacity_errors;
                    }
                }
                // Even threads evict after each round, including the last, so they finish with
                // nothing stored.
                if (t % 2 == 0) cache.evict_session(session);
            }
        });
    }
    // The totals below are only meaningful once all threads have finished.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capacity_errors.load(), 0);
    EXPECT_EQ(cache.size(), 4U * 20U);  // the odd threads' animals remain
    for (int t = 1; t < 8; t += 2) {
        const std::string session = std::string(39, 'c') + static_cast<char>('0' + t);
        // Shots 0, 1 and 2, each stored once despite twenty rounds.
        EXPECT_EQ(cache.snapshot(session, 7)->at("event1").as_array().size(), 3U);
    }
}

}  // namespace
