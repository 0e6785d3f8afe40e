// The heartbeat's front: the request and event envelopes with their limits,
// the canonical harvest event, the movement reading, and the telemetry
// intake into a real cache under a real issued-session registry.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/app/app.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "support/session_ids.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;
using progression::ProgressionDiagnostics;
using server::testing::session_id_of;

// The telemetry cache takes this string as it is, while the issued-session registry takes it
// through session_id_of. Both forms must come from the same text for the recording test to work.
const std::string SESSION = std::string(40, 'a');

// Builds a complete event 1 that passes telemetry validation. Only the animal and the shot vary,
// so two calls never differ in another member.
std::string event1(std::int64_t individual, std::int64_t shot) {
    return R"({"event":1,"has_license":true,"population_key":"Demo Ridge 4","ammunition_id":12,)"
           R"("animal_state":2,"distance_cms":4520,"individual":)" +
           std::to_string(individual) + R"(,"location":3,"object_type":1,"organ1":4,"organ2":0,"pose":2,)"
           R"("shot_id":)" + std::to_string(shot) +
           R"(,"species":52,"weapon_id":77,"player_x":-120,"player_y":15,"player_z":33,)"
           R"("x":-90,"y":14,"z":80,"scope_id":-1})";
}

// The text in `extra` is spliced in just before the closing brace, so it must begin with a comma.
// Callers use it to add an unknown member, and a weight of -1 to make a known member invalid.
std::string event7(std::int64_t individual, std::int64_t weight, std::string_view extra = "") {
    return R"({"x":1,"y":2,"z":-3,"event":7,"gender":0,"special":0,"species":4,"texture":2,"individual":)" +
           std::to_string(individual) + R"(,"population":1,"weight_grams":)" + std::to_string(weight) +
           std::string(extra) + "}";
}

// A body of exactly `size` bytes: an object with `events` entries of
// {"event":null}, padded with spaces.
std::string body_of(std::size_t size, std::size_t events) {
    std::string text = R"({"events":[)";
    for (std::size_t i = 0; i < events; ++i) text += i == 0 ? R"({"event":null})" : R"(,{"event":null})";
    text += "]";
    // The padding goes between the array and the closing brace, where JSON allows spaces. With one
    // event the text is 26 characters here, so size - 27 spaces and the brace reach the exact
    // size. The subtraction is unsigned: a size smaller than the unpadded body would wrap round to
    // a huge count.
    text.append(size - text.size() - 1, ' ');
    return text + "}";
}

std::int64_t count_of(const ProgressionDiagnostics& diagnostics, const std::string& key) {
    // Kept in a local because the iterator from find must not outlive the map it points into.
    const auto counts = diagnostics.refusal_counts();
    const auto found = counts.find(key);
    // A key that was never noted is absent from the map, and reads as 0.
    return found == counts.end() ? 0 : found->second;
}

TEST(HeartbeatEnvelope, BodiesWithinTheLimitsAreParsedAndOthersRefused) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::size_t> events;  // none: refused with `envelope`
    };
    // Both limits are inclusive, so each appears as a pair, at the limit and one past it. An empty
    // body counts as a heartbeat without events, but a present `events` member must be an array:
    // null is refused although leaving it out is not.
    const std::vector<Case> cases = {
        {"empty body", "", 0},
        {"empty object", "{}", 0},
        {"empty events", R"({"events":[],"xpos":1})", 0},
        {"1,048,576 bytes", body_of(MAX_HEARTBEAT_BYTES, 1), 1},
        {"1,048,577 bytes", body_of(MAX_HEARTBEAT_BYTES + 1, 1), std::nullopt},
        {"1,024 events", body_of(20'000, MAX_HEARTBEAT_EVENTS), MAX_HEARTBEAT_EVENTS},
        {"1,025 events", body_of(20'000, MAX_HEARTBEAT_EVENTS + 1), std::nullopt},
        {"repeated top-level key", R"({"events":[],"events":[]})", std::nullopt},
        {"repeated key in an event", R"({"events":[{"event":1,"event":2}]})", std::nullopt},
        {"NaN", R"({"events":[],"xpos":NaN})", std::nullopt},
        {"-Infinity", R"({"events":[{"event":7,"x":-Infinity}]})", std::nullopt},
        {"non-finite number", R"({"xpos":1e999})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", std::nullopt},
        {"top-level array", "[]", std::nullopt},
        {"events not an array", R"({"events":{}})", std::nullopt},
        {"events null", R"({"events":null})", std::nullopt},
        {"trailing data", "{} {}", std::nullopt},
    };
    // Shared by all cases, so that the totals after the loop cover every refusal together.
    ProgressionDiagnostics diagnostics;
    std::int64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.events) {
            EXPECT_EQ(heartbeat_events(c.body, &diagnostics).as_array().size(), *c.events);
        } else {
            EXPECT_THROW(heartbeat_events(c.body, &diagnostics), detail::BadRequest);
            ++refused;
        }
    }
    // One key for every envelope refusal: counted each time, logged once.
    EXPECT_EQ(count_of(diagnostics, "heartbeat.envelope/event_unknown"), refused);
    // The thirteen refused bodies fail for different reasons, yet they must not spread over
    // several keys.
    EXPECT_EQ(diagnostics.refusal_counts().size(), 1u);
}

TEST(HeartbeatEnvelope, EveryEventNeedsAnIntegerOrNullDiscriminator) {
    struct Case {
        const char* events;
        bool passes;
    };
    // An integer of any size or sign passes, even one too large for 64 bits, but 3.0 is refused
    // because its JSON form is not an integer. One bad entry refuses the whole list, as in
    // [{"event":3},7].
    const Case cases[] = {
        {R"([{"event":null},{"event":3},{"event":-4},{"event":123456789012345678901234567890}])", true},
        {R"([{"event":true}])", false},
        {R"([{"event":3.0}])", false},
        {R"([{}])", false},
        {R"([{"event":"3"}])", false},
        {R"([{"event":3},7])", false},
        {R"([[]])", false},
    };
    ProgressionDiagnostics diagnostics;
    std::int64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        // The bare array is parsed here and handed over directly, so the limits on the request
        // body play no part in these cases.
        const Value events = json::parse(c.events);
        if (c.passes) {
            EXPECT_NO_THROW(check_event_envelope(events, &diagnostics));
        } else {
            EXPECT_THROW(check_event_envelope(events, &diagnostics), detail::BadRequest);
            ++refused;
        }
    }
    // This check has its own key, which tells a malformed event apart from a malformed body.
    EXPECT_EQ(count_of(diagnostics, "heartbeat.event_envelope/event_unknown"), refused);
}

TEST(HeartbeatEnvelope, HarvestEventTakesItsCanonicalForm) {
    // The members are given in reverse order with an extra one, `ignored`, so the output shows
    // both the sorting and the dropping of unknown members.
    const Value full = json::parse(
        R"({"wound_time":12,"trophy_integrity":80,"scale":1.25,"player_z":-3,"player_y":2,"player_x":1,)"
        R"("individual":-7,"harvest_value":500,"fur_texture":"","extended_species":51,"event":3,)"
        R"("base_texture":"tan","antlers_seed":4,"antlers_score_percentage":87,"ignored":[1]})");
    // Comparing text instead of values makes member order and number form count: the integer 87
    // must come out as 87.0.
    EXPECT_EQ(json::to_compact_json(validate_harvest_event(full, nullptr)),
              R"({"antlers_score_percentage":87.0,"antlers_seed":4,"base_texture":"tan","event":3,)"
              R"("extended_species":51,"fur_texture":"","harvest_value":500,"individual":-7,"player_x":1,)"
              R"("player_y":2,"player_z":-3,"scale":1.25,"trophy_integrity":80,"wound_time":12})");
    // Advisory members of the wrong type or range fall back to their defaults.
    const Value loose = json::parse(
        R"({"event":3,"extended_species":0,"individual":2147483647,"scale":"2","base_texture":"",)"
        R"("fur_texture":5,"antlers_seed":2147483648,"harvest_value":-1,"player_x":2147483648,)"
        R"("antlers_score_percentage":true,"trophy_integrity":1.5,"wound_time":null})");
    // Each fallback stands alone and does not refuse the event: the seed 2147483648, one past the
    // 32-bit range, becomes 0, and the text scale "2" becomes 1.0. The individual 2147483647 and
    // species 0 are kept, being the last values accepted at their ends.
    EXPECT_EQ(json::to_compact_json(validate_harvest_event(loose, nullptr)),
              R"({"antlers_score_percentage":0.0,"antlers_seed":0,"base_texture":"unknown","event":3,)"
              R"("extended_species":0,"fur_texture":"","harvest_value":0,"individual":2147483647,"player_x":0,)"
              R"("player_y":0,"player_z":0,"scale":1.0,"trophy_integrity":0,"wound_time":0})");

    ProgressionDiagnostics diagnostics;
    // The individual and the species identify the harvest, so they have no default: a missing,
    // mistyped or out-of-range value refuses the whole event. The individual must fit a signed
    // 32-bit integer, and the species must be a non-negative integer.
    const char* refused[] = {
        R"({"event":3,"extended_species":51,"individual":2147483648})",
        R"({"event":3,"extended_species":51,"individual":-2147483649})",
        R"({"event":3,"extended_species":-1,"individual":1})",
        R"({"event":3,"extended_species":51.0,"individual":1})",
        R"({"event":3,"individual":1})",
        R"({"event":3,"extended_species":51,"individual":true})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(validate_harvest_event(json::parse(text), &diagnostics), detail::BadRequest);
    }
    EXPECT_EQ(count_of(diagnostics, "heartbeat.harvest_event/event3"), std::size(refused));
}

TEST(HeartbeatEnvelope, MovementReadsPositionAndClock) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> clock;  // none: no movement
    };
    // The clock is time_of_day in minutes, reduced to one day and turned into seconds: 1500 mod
    // 1440 is 60, which gives 3600. The 21-digit value must be reduced without overflow, leaving
    // 640 minutes or 38400 seconds. A negative time gives 0 and does not wrap to the evening
    // before.
    const Case cases[] = {
        {R"({"xpos":1,"ypos":-2,"zpos":3,"time_of_day":1500})", 3600},
        {R"({"xpos":1,"ypos":-2,"zpos":3,"time_of_day":-5})", 0},
        {R"({"xpos":1,"ypos":-2,"zpos":3})", 0},
        {R"({"xpos":1,"ypos":-2,"zpos":3,"time_of_day":1439})", 86'340},
        {R"({"xpos":1,"ypos":-2,"zpos":3,"time_of_day":100000000000000000000})", 38400},
        {R"({"xpos":10.5,"ypos":-2,"zpos":3})", std::nullopt},
        {R"({"xpos":true,"ypos":-2,"zpos":3})", std::nullopt},
        {R"({"ypos":-2,"zpos":3})", std::nullopt},
        {R"({"xpos":1,"ypos":-2,"zpos":3,"xpos":1})", std::nullopt},
        {R"([1,2,3])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Reads the raw body by itself, and reports an unusable one as no movement where
        // heartbeat_events would throw.
        const auto movement = heartbeat_movement(c.body);
        // Must be an ASSERT: the checks below dereference both optionals, which is only valid when
        // they agree.
        ASSERT_EQ(movement.has_value(), c.clock.has_value());
        if (!movement) continue;
        EXPECT_EQ(movement->x, 1);
        EXPECT_EQ(movement->y, -2);
        EXPECT_EQ(movement->z, 3);
        EXPECT_EQ(movement->clock_seconds, *c.clock);
    }
}

TEST(HeartbeatEnvelope, TelemetryIsClassifiedAndRecordedForAnActiveSession) {
    ProgressionDiagnostics diagnostics;
    // Of six entries only the event 1 is to survive. The first event 7 has an unknown member and
    // the second a negative weight; the harvest, the bare string and the null event are left out
    // as well.
    const Value events = json::parse("[" + event7(5, 90000, R"(,"foo":1)") + "," + event1(5, 1) + "," +
                                     event7(6, -1) + R"(,{"event":3},"x",{"event":null}])");
    const auto telemetry = validated_harvest_telemetry(events, &diagnostics);
    ASSERT_EQ(telemetry.size(), 1u);  // only the event 1
    EXPECT_EQ(telemetry[0].event().at("event"), Value(1));
    // An unknown member and a bad value are counted under separate keys, so each of the two
    // dropped events shows up once.
    EXPECT_EQ(count_of(diagnostics, "telemetry.unclassified_event/event7"), 1);
    EXPECT_EQ(count_of(diagnostics, "telemetry.invalid_event/event7"), 1);

    IssuedSessions sessions{IssuedSessionsOptions{}};
    progression::HarvestTelemetryCache cache;
    // Not an issued session: nothing is recorded.
    EXPECT_FALSE(record_harvest_telemetry(sessions, cache, &diagnostics, session_id_of(SESSION), {}, telemetry));
    EXPECT_FALSE(cache.snapshot(SESSION, 5));

    // Nothing else changes before the same telemetry is offered again, so the registry alone
    // decides whether it is recorded.
    sessions.remember_issued_session(session_id_of(SESSION));
    EXPECT_TRUE(record_harvest_telemetry(sessions, cache, &diagnostics, session_id_of(SESSION), {}, telemetry));
    ASSERT_TRUE(cache.snapshot(SESSION, 5));
    EXPECT_EQ(cache.snapshot(SESSION, 5)->at("event1").as_array().size(), 1u);

    // Two differing observations of one animal quarantine it; the heartbeat goes on.
    const Value observed =
        json::parse("[" + event7(8, 90000) + "," + event7(8, 91000) + "," + event1(9, 2) + "]");
    // Validation judges each event by itself, so the weights 90000 and 91000 for animal 8 both
    // pass. The contradiction only appears when they are recorded.
    const auto observations = validated_harvest_telemetry(observed, &diagnostics);
    ASSERT_EQ(observations.size(), 3u);
    EXPECT_TRUE(record_harvest_telemetry(sessions, cache, &diagnostics, session_id_of(SESSION), {}, observations));
    // A quarantined animal throws, whereas an animal with no telemetry gives an empty snapshot, so
    // callers must handle the two differently.
    EXPECT_THROW(cache.snapshot(SESSION, 8), progression::TelemetryConflictError);
    EXPECT_TRUE(cache.snapshot(SESSION, 9));  // recorded after the conflict
    EXPECT_EQ(count_of(diagnostics, "telemetry.conflict/TelemetryConflictError"), 1);
}

}  // namespace
}  // namespace brackmoor::server::gameplay
