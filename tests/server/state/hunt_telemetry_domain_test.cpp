// The kept hunt telemetry: the animal evidence a later harvest is scored
// from, kept in the document across restarts, bounded, and gone with its
// harvest or its hunt session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/gameplay_state_batch.hpp"
#include "server/state/hunt_telemetry_domain.hpp"
#include "server/compat_log_capture.hpp"
#include "server/log/document_refusals.hpp"
#include "state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

using brackmoor::testing::TempDir;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

const std::string SESSION = "0123456789abcdef0123456789abcdef01234567";
const std::string OTHER_SESSION = "fedcba9876543210fedcba9876543210fedcba98";

Value shot(std::int64_t individual, std::int64_t id) {
    return Value(Object{{"event", 1}, {"individual", individual}, {"shot_id", id}, {"ammunition_id", 10}});
}

Value evidence(std::int64_t individual, std::vector<std::int64_t> shots, bool quarantined = false) {
    Array list;
    for (std::int64_t id : shots) list.push_back(shot(individual, id));
    return Value(Object{{"event1", Value(std::move(list))},
                        {"event7", Value(Object{{"event", 7}, {"individual", individual}, {"species", 3}})},
                        {"event22", Value()},
                        {"quarantined", quarantined}});
}

std::vector<std::int64_t> individuals_of(const Value& domain) {
    std::vector<std::int64_t> out;
    for (const Value& record : domain.at("animals").as_array()) out.push_back(record.at("individual").as_int64());
    return out;
}

TEST(HuntTelemetryDomain, KeepsEvidenceNewestLastAndAnIdenticalRecordInPlace) {
    const std::string lower(64, 'b');
    auto kept = hunt_telemetry_domain_with_evidence(empty_hunt_telemetry_domain(), lower,
                                                    {{5, evidence(5, {1, 2})}, {6, evidence(6, {3})}});
    ASSERT_TRUE(kept.changed);
    EXPECT_EQ(kept.domain.at("animals").as_array()[0].at("sessionFingerprint"), Value(std::string(64, 'B')));
    EXPECT_EQ(individuals_of(kept.domain), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(normalize_hunt_telemetry_domain(kept.domain), kept.domain);

    // The same evidence changes nothing and keeps its place; new evidence
    // moves the animal last.
    EXPECT_FALSE(hunt_telemetry_domain_with_evidence(kept.domain, lower, {{5, evidence(5, {1, 2})}}).changed);
    const auto grown = hunt_telemetry_domain_with_evidence(kept.domain, lower, {{5, evidence(5, {1, 2, 4})}});
    ASSERT_TRUE(grown.changed);
    EXPECT_EQ(individuals_of(grown.domain), (std::vector<std::int64_t>{6, 5}));

    const auto other = hunt_telemetry_domain_with_evidence(grown.domain, std::string(64, 'C'), {{5, evidence(5, {})}});
    EXPECT_EQ(individuals_of(other.domain), (std::vector<std::int64_t>{6, 5, 5}));
    const auto one = hunt_telemetry_domain_without_animal(other.domain, lower, 5);
    EXPECT_TRUE(one.changed);
    EXPECT_EQ(individuals_of(one.domain), (std::vector<std::int64_t>{6, 5}));
    const auto session = hunt_telemetry_domain_without_session(one.domain, lower);
    EXPECT_EQ(individuals_of(session.domain), (std::vector<std::int64_t>{5}));
    EXPECT_FALSE(hunt_telemetry_domain_without_session(session.domain, lower).changed);
}

// A domain of `per_session` animals (no shots) in each of the sessions
// named by fingerprints of one repeated hex digit, oldest first.
Value domain_of_sessions(const std::vector<char>& sessions, std::int64_t per_session) {
    Array animals;
    for (const char digit : sessions) {
        for (std::int64_t i = 1; i <= per_session; ++i) {
            Value record = evidence(i, {});
            record.as_object().insert_or_assign("sessionFingerprint", Value(std::string(64, digit)));
            record.as_object().insert_or_assign("individual", Value(i));
            animals.push_back(std::move(record));
        }
    }
    return Value(Object{{"schemaVersion", 1}, {"animals", Value(std::move(animals))}});
}

// The document keeps what the telemetry cache can hold: 512 animals of one
// hunt of 64 shots each, so no harvest the cache could score loses its
// evidence across a restart. Past the bounds, other sessions go first.
TEST(HuntTelemetryDomain, KeepsWhatTheCacheHoldsAndPastItOtherSessionsGoFirst) {
    std::vector<std::int64_t> full;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(MAX_HUNT_TELEMETRY_SHOTS_PER_ANIMAL); ++id) full.push_back(id);
    std::vector<KeptAnimalTelemetry> hunt;
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION); ++i) {
        hunt.push_back({i, evidence(i, i <= 65 ? full : std::vector<std::int64_t>{1})});
    }
    auto kept = hunt_telemetry_domain_with_evidence(empty_hunt_telemetry_domain(), FINGERPRINT, hunt);
    ASSERT_EQ(kept.domain.at("animals").as_array().size(), MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION);
    EXPECT_EQ(individuals_of(kept.domain).front(), 1);
    // One past the session's bound (a cache built with wider bounds): its own oldest goes.
    kept = hunt_telemetry_domain_with_evidence(kept.domain, FINGERPRINT, {{513, evidence(513, {})}});
    EXPECT_EQ(kept.domain.at("animals").as_array().size(), MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION);
    EXPECT_EQ(individuals_of(kept.domain).front(), 2);

    // The totals: an old session's one animal, then three full sessions and
    // a fourth one animal short. One more animal of the fourth takes the
    // old session's place, not an animal of a session in progress.
    Value domain = domain_of_sessions({'1'}, 1);
    const Value rest = domain_of_sessions({'2', '3', '4'}, 512);
    for (const Value& r : rest.at("animals").as_array()) domain.at("animals").as_array().push_back(r);
    const Value fourth = domain_of_sessions({'5'}, 511);
    for (const Value& r : fourth.at("animals").as_array()) domain.at("animals").as_array().push_back(r);
    ASSERT_EQ(domain.at("animals").as_array().size(), MAX_HUNT_TELEMETRY_ANIMALS);
    ASSERT_EQ(normalize_hunt_telemetry_domain(domain), domain);
    const auto grown = hunt_telemetry_domain_with_evidence(domain, std::string(64, '5'), {{512, evidence(512, {})}});
    const Array& animals = grown.domain.at("animals").as_array();
    ASSERT_EQ(animals.size(), MAX_HUNT_TELEMETRY_ANIMALS);
    EXPECT_EQ(animals.front().at("sessionFingerprint"), Value(std::string(64, '2')));
    EXPECT_EQ(animals.back().at("individual"), Value(512));
}

// Kept records are evidence the service derives: on reading, one that fails
// its checks is dropped with its sentence and the rest of the domain reads.
TEST(HuntTelemetryDomain, ARecordThatFailsItsChecksIsDroppedAndTheRestReads) {
    const std::string fp(64, 'A');
    const auto with = [&](const std::string& record) {
        return R"({"schemaVersion":1,"animals":[)" + record + "]}";
    };
    const std::string good = R"({"sessionFingerprint":")" + fp +
                             R"(","individual":5,"event1":[{"event":1,"individual":5,"shot_id":2}],)"
                             R"("event7":null,"event22":null,"quarantined":false})";
    const Value good_domain = normalize_hunt_telemetry_domain(J(with(good)));
    ASSERT_EQ(good_domain.at("animals").as_array().size(), 1u);
    struct Case {
        std::string record;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"({"individual":6})", "hunt telemetry record is invalid"},
        {R"({"sessionFingerprint":"AB","individual":6,"event1":[],"event7":null,"event22":null,"quarantined":false})",
         "hunt telemetry session is invalid"},
        {R"({"sessionFingerprint":")" + fp +
             R"(","individual":0,"event1":[],"event7":null,"event22":null,"quarantined":false})",
         "hunt telemetry individual is invalid"},
        // A shot of another animal, and shots out of order.
        {R"({"sessionFingerprint":")" + fp +
             R"(","individual":6,"event1":[{"event":1,"individual":7,"shot_id":2}],"event7":null,"event22":null,"quarantined":false})",
         "hunt telemetry event is invalid"},
        {R"({"sessionFingerprint":")" + fp +
             R"(","individual":6,"event1":[{"event":1,"individual":6,"shot_id":2},{"event":1,"individual":6,"shot_id":2}],"event7":null,"event22":null,"quarantined":false})",
         "hunt telemetry shots are invalid"},
        {R"({"sessionFingerprint":")" + fp +
             R"(","individual":6,"event1":[],"event7":{"event":22,"individual":6},"event22":null,"quarantined":false})",
         "hunt telemetry event is invalid"},
        {R"({"sessionFingerprint":")" + fp +
             R"(","individual":6,"event1":[],"event7":null,"event22":null,"quarantined":0})",
         "hunt telemetry record is invalid"},
        {good, "hunt telemetry records are not unique"},
    };
    const brackmoor::server::testing::CompatLogCapture log;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.record);
        // Before and after the good record: it reads either way, and the
        // reason is said once with the account.
        EXPECT_EQ(normalize_hunt_telemetry_domain(J(with(good + "," + c.record))), good_domain);
        if (c.record != good) {
            EXPECT_EQ(normalize_hunt_telemetry_domain(J(with(c.record + "," + good))), good_domain);
        }
        EXPECT_EQ(log::note_document_read_dropped_records("0123456789abcdef0123456789abcdef"), 1u);
        ASSERT_EQ(log.lines().size(), i + 1);
        EXPECT_EQ(log.lines().back(), std::string("gameplay state of account 0123456789abcdef0123456789abcdef was read "
                                                  "without a record it kept: ") + c.message);
    }
    // A domain of another shape or version reads as the empty one.
    for (const char* domain : {R"({"schemaVersion":1})", R"({"schemaVersion":2,"animals":[]})",
                               R"({"schemaVersion":1,"animals":{}})"}) {
        EXPECT_EQ(normalize_hunt_telemetry_domain(J(domain)), empty_hunt_telemetry_domain()) << domain;
    }
    log::forget_dropped_records();
}

// The writers of the state: kept across a reopen, not for an animal whose
// harvest is stored, forgotten with the harvest and with the hunt's end; a
// document written before the domain existed opens as it did.
TEST(HuntTelemetryDomain, KeptAcrossAReopenUntilItsHarvestOrItsHuntEnds) {
    TempDir dir;
    const auto path = dir.path() / "state.json";
    {
        GameplayState state(path, FINGERPRINT);
        state.acquire_ownership();
        EXPECT_TRUE(state.kept_hunt_telemetry(SESSION).empty());
        const Value harvested = J(R"({"individual":7,"trophy_shot":1,"score_text":"No score","update":6,)"
                                  R"("score_type":null,"score":0,"css":0.0})");
        state.record_or_replay_harvest(SESSION, 7, harvested);
        EXPECT_TRUE(state.keep_hunt_telemetry(SESSION, {{5, evidence(5, {1})}, {7, evidence(7, {2})}}));
        EXPECT_TRUE(state.keep_hunt_telemetry(OTHER_SESSION, {{5, evidence(5, {3})}}));
    }
    GameplayState state(path, FINGERPRINT);
    state.acquire_ownership();
    const auto kept = state.kept_hunt_telemetry(SESSION);
    ASSERT_EQ(kept.size(), 1u);  // the harvested animal is not kept
    EXPECT_EQ(kept[0].individual, 5);
    EXPECT_EQ(kept[0].evidence, evidence(5, {1}));
    EXPECT_TRUE(state.kept_hunt_telemetry(SESSION, [](std::int64_t) { return false; }).empty());

    EXPECT_TRUE(state.forget_hunt_telemetry(SESSION, 5));
    EXPECT_FALSE(state.forget_hunt_telemetry(SESSION, 5));
    EXPECT_TRUE(state.keep_hunt_telemetry(SESSION, {{6, evidence(6, {1})}}));
    // The hunt's end forgets its animals in the same commit, not another's.
    state.start_hunt_session(SESSION, 1000, 3, false, std::nullopt);
    const auto revision = state.revision();
    EXPECT_TRUE(state.end_hunt_session(SESSION, 2000));
    EXPECT_EQ(state.revision(), revision + 1);
    EXPECT_TRUE(state.kept_hunt_telemetry(SESSION).empty());
    EXPECT_EQ(state.kept_hunt_telemetry(OTHER_SESSION).size(), 1u);
    EXPECT_NE(json::to_compact_json(state.hunt_sessions_snapshot()).find(R"("endedAtUs":2000)"), std::string::npos);
}

}  // namespace
}  // namespace brackmoor::server::state
