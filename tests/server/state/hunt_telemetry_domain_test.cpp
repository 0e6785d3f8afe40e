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

TEST(HuntTelemetryDomain, PastItsBoundsTheLeastRecentlyChangedAnimalsGo) {
    // One animal past the animal bound.
    Value domain = empty_hunt_telemetry_domain();
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(MAX_HUNT_TELEMETRY_ANIMALS) + 1; ++i) {
        domain = hunt_telemetry_domain_with_evidence(domain, FINGERPRINT, {{i, evidence(i, {})}}).domain;
    }
    auto animals = individuals_of(domain);
    ASSERT_EQ(animals.size(), MAX_HUNT_TELEMETRY_ANIMALS);
    EXPECT_EQ(animals.front(), 2);

    // One shot past the shot bound: nine animals of 64 shots each.
    std::vector<std::int64_t> full;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(MAX_HUNT_TELEMETRY_SHOTS_PER_ANIMAL); ++id) full.push_back(id);
    domain = empty_hunt_telemetry_domain();
    for (std::int64_t i = 1; i <= 9; ++i) {
        domain = hunt_telemetry_domain_with_evidence(domain, FINGERPRINT, {{i, evidence(i, full)}}).domain;
    }
    animals = individuals_of(domain);
    EXPECT_EQ(animals, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(HuntTelemetryDomain, NormaliserRefusals) {
    const std::string fp(64, 'A');
    const auto with = [&](const std::string& record) {
        return R"({"schemaVersion":1,"animals":[)" + record + "]}";
    };
    const std::string good = R"({"sessionFingerprint":")" + fp +
                             R"(","individual":5,"event1":[{"event":1,"individual":5,"shot_id":2}],)"
                             R"("event7":null,"event22":null,"quarantined":false})";
    ASSERT_EQ(message_of<HuntTelemetryDomainError>([&] { normalize_hunt_telemetry_domain(J(with(good))); }), "<none>");
    struct Case {
        std::string input;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"({"schemaVersion":1})", "hunt telemetry state has an unsupported shape"},
        {R"({"schemaVersion":2,"animals":[]})", "hunt telemetry state has an unsupported schema version"},
        {with(R"({"individual":5})"), "hunt telemetry record is invalid"},
        {with(R"({"sessionFingerprint":"AB","individual":5,"event1":[],"event7":null,"event22":null,"quarantined":false})"),
         "hunt telemetry session is invalid"},
        {with(R"({"sessionFingerprint":")" + fp +
              R"(","individual":0,"event1":[],"event7":null,"event22":null,"quarantined":false})"),
         "hunt telemetry individual is invalid"},
        // A shot of another animal, and shots out of order.
        {with(R"({"sessionFingerprint":")" + fp +
              R"(","individual":5,"event1":[{"event":1,"individual":6,"shot_id":2}],"event7":null,"event22":null,"quarantined":false})"),
         "hunt telemetry event is invalid"},
        {with(R"({"sessionFingerprint":")" + fp +
              R"(","individual":5,"event1":[{"event":1,"individual":5,"shot_id":2},{"event":1,"individual":5,"shot_id":2}],"event7":null,"event22":null,"quarantined":false})"),
         "hunt telemetry shots are invalid"},
        {with(R"({"sessionFingerprint":")" + fp +
              R"(","individual":5,"event1":[],"event7":{"event":22,"individual":5},"event22":null,"quarantined":false})"),
         "hunt telemetry event is invalid"},
        {with(R"({"sessionFingerprint":")" + fp +
              R"(","individual":5,"event1":[],"event7":null,"event22":null,"quarantined":0})"),
         "hunt telemetry record is invalid"},
        {with(good + "," + good), "hunt telemetry records are not unique"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(message_of<HuntTelemetryDomainError>([&] { normalize_hunt_telemetry_domain(J(c.input)); }), c.message);
    }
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
