// Statistics/total and connect's inner aggregate from real domain values:
// the exact empty body, numeric key order, totals kept out of connect, and
// refusals that carry the domain's sentence and write nothing.
#include "server/progression/statistics_overlay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.hpp"
#include "read_model_fixture.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/statistics_domain.hpp"

namespace brackmoor::server::progression {
namespace {

using brackmoor::testing::message_of;
using brackmoor::testing::J;
using json::Value;

// The tests compare this as text, so the order of the members counts along with their values.
const std::string EMPTY_BODY =
    R"({"data":{"animal":{},"collectables":{},"daily_missions":{},"weapon":{}},"distance":0,"duration":0})";

// The inner user_stats sits inside an outer member of the same name, beside scores and a
// first_time flag. Collectable 7 is a marker: it survives when no collectables state is passed and
// disappears when one replaces the member.
Value fresh_connect() {
    return J(R"({"err":0,"user_stats":{"achievement_stats":[],"bust_through_score":0,"first_time":true,)"
             R"("lane_bandit_score":0,"user_stats":{"animal":{},"collectables":{"7":{"kept":1}},"daily_missions":{},)"
             R"("distance":0,"duration":0,"weapon":{}}}})");
}

// A single pickup of type 12 measuring 2.5. The rendered row is keyed by the type, not by
// collectable id 5, and with one find the measurement is both the max and the sum.
Value collectables_with_one_find() {
    static const std::string fingerprint(64, 'B');
    state::CollectablePickup pickup;
    pickup.session_fingerprint = fingerprint;
    pickup.collectable_id = 5;
    pickup.type_id = 12;
    pickup.category = "FEATHER";
    pickup.measurement = 2.5;
    pickup.display = "Feather";
    pickup.collected_at = 1700000000;
    return state::collectables_domain_with_record(state::empty_collectables_domain(), "pickup-1", pickup).domain;
}

// Species 9 and 10, weapon 300 with ammunition 98 and 120, and totals.
Value counted_domain() {
    // Each step feeds on the domain returned by the one before and carries its own operation id.
    // Species 10 goes in before 9 and ammunition 120 before 98, so insertion order cannot pass for
    // numeric order.
    Value d = state::empty_statistics_domain();
    d = state::statistics_domain_with_harvest_kill(d, "k1", 10).domain;
    d = state::statistics_domain_with_spot(d, "s1", 9).domain;
    d = state::statistics_domain_with_weapon_harvest(d, "w1", 300, 120, 4500).domain;
    d = state::statistics_domain_with_weapon_miss(d, "w2", 300, 98).domain;
    // The first sample only gives a position and a time to measure from. The second lies 3 and 4
    // away on two axes and 60 later, so the totals become sqrt(9 + 16) = 5 and 160 - 100 = 60.
    d = state::statistics_domain_with_movement(d, "session-a", 0, 0, 0, 100).domain;
    d = state::statistics_domain_with_movement(d, "session-a", 3, 4, 0, 160).domain;
    return d;
}

TEST(StatisticsOverlay, AnAccountWithNothingRecordedRendersTheEmptyBodyExactly) {
    const Value empty = state::empty_statistics_domain();
    EXPECT_EQ(json::to_answer_json(STATISTICS_EMPTY_BODY), EMPTY_BODY);
    EXPECT_EQ(json::to_answer_json(project_statistics_total_read(empty)), EMPTY_BODY);
    const Value collectables = state::empty_collectables_domain();
    // An empty collectables state must render the same as passing none at all.
    EXPECT_EQ(json::to_answer_json(project_statistics_total_read(empty, &collectables)), EMPTY_BODY);
    // A domain from before weapon counters and totals existed.
    EXPECT_EQ(build_weapon_stats(empty), Value(json::Object{}));
    EXPECT_EQ(build_total_aggregates(empty), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(StatisticsOverlay, KeysSortNumericallyAndTotalsStayOutOfConnect) {
    const Value domain = counted_domain();
    const Value collectables = collectables_with_one_find();
    const Value body = project_statistics_total_read(domain, &collectables);
    // Sorted as text, "10" would come before "9" and "120" before "98"; the expected body has them
    // by number.
    EXPECT_EQ(
        json::to_answer_json(body),
        R"({"data":{"animal":{"9":{"kills":0,"ethical_kills":0,"spots":1,"tracks":0},)"
        R"("10":{"kills":1,"ethical_kills":1,"spots":0,"tracks":0}},)"
        R"("collectables":{"12":{"collected":1,"max":2.5,"sum":2.5,"max_id":1}},"daily_missions":{},)"
        R"("weapon":{"300":{"98":{"kills":0,"ethical_kills":0,"hits":0,"misses":1,"distance":0},)"
        R"("120":{"kills":1,"ethical_kills":1,"hits":1,"misses":0,"distance":4500}}}},"distance":5,"duration":60})");
    EXPECT_EQ(build_total_aggregates(domain), (std::pair<std::int64_t, std::int64_t>{5, 60}));

    Value connect = fresh_connect();
    // Without a collectables argument the overlay replaces animal and weapon alone. The domain's
    // totals of 5 and 60 must not reach connect, whose distance and duration stay 0.
    apply_statistics_to_connect(connect, domain);
    const Value& inner = connect.at("user_stats").at("user_stats");
    EXPECT_EQ(inner.at("animal"), body.at("data").at("animal"));
    EXPECT_EQ(inner.at("weapon"), body.at("data").at("weapon"));
    EXPECT_EQ(inner.at("collectables"), J(R"({"7":{"kept":1}})")) << "no collectables state: left as it was";
    EXPECT_EQ(inner.at("distance"), Value(0));
    EXPECT_EQ(inner.at("duration"), Value(0));
    EXPECT_EQ(connect.at("user_stats").at("first_time"), Value(true));

    // Applying again over the earlier result is allowed. The collectables member is now replaced
    // as a whole, not merged, so marker 7 is gone and type 12 stands in its place.
    apply_statistics_to_connect(connect, domain, &collectables);
    EXPECT_EQ(connect.at("user_stats").at("user_stats").at("collectables"), body.at("data").at("collectables"));
    // Members keep their places.
    std::string order;
    for (const auto& [key, v] : connect.at("user_stats").at("user_stats").as_object()) order += key + ",";
    EXPECT_EQ(order, "animal,collectables,daily_missions,distance,duration,weapon,");
}

TEST(StatisticsOverlay, ABadSnapshotFailsBothProjectionsWithTheDomainSentence) {
    struct Case {
        const char* snapshot;
        const char* message;
    };
    // Each snapshot breaks one rule: a species key with a leading zero, a repeated operation id,
    // an extra member in a row, and a missing appliedOps.
    const Case cases[] = {
        {R"({"schemaVersion":1,"animal":{"09":{"kills":1,"ethical_kills":1,"spots":0,"tracks":0}},"appliedOps":[]})",
         "statistics species key is invalid"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":["a","a"]})",
         "statistics state contains a duplicate operation id"},
        {R"({"schemaVersion":1,"animal":{"1":{"kills":1,"ethical_kills":1,"spots":0,"tracks":0,"extra":0}},"appliedOps":[]})",
         "statistics animal row has an unsupported shape"},
        {R"({"schemaVersion":1,"animal":{}})", "statistics state has an unsupported shape"},
    };
    for (const Case& c : cases) {
        const Value snapshot = J(c.snapshot);
        EXPECT_EQ(message_of<StatisticsOverlayError>([&] { project_statistics_total_read(snapshot); }), c.message);
        Value connect = fresh_connect();
        // A full copy taken before the call, so that a half-applied overlay would show up as a
        // difference.
        const Value before = connect;
        EXPECT_EQ(message_of<StatisticsOverlayError>([&] { apply_statistics_to_connect(connect, snapshot); }), c.message);
        EXPECT_EQ(connect, before);
    }
}

TEST(StatisticsOverlay, ConnectWithoutTheInnerAggregateIsRefusedUntouched) {
    const Value domain = counted_domain();
    // Statistics placed directly in the outer user_stats do not count as the inner aggregate, even
    // though the member names match.
    Value outer_only = J(R"({"user_stats":{"animal":{},"weapon":{},"distance":0}})");
    const Value before = outer_only;
    EXPECT_EQ(message_of<StatisticsOverlayError>([&] { apply_statistics_to_connect(outer_only, domain); }),
              "connect aggregate statistics are unavailable");
    EXPECT_EQ(outer_only, before);
    // Here the outer user_stats is itself an array, which is reported with a different sentence
    // from a missing inner aggregate.
    Value none = J(R"({"user_stats":[]})");
    EXPECT_EQ(message_of<StatisticsOverlayError>([&] { apply_statistics_to_connect(none, domain); }),
              "connect user_stats are unavailable");
}

TEST(StatisticsOverlay, ABadCollectablesStateRaisesItsOwnDomainError) {
    const Value bad = J(R"({"schemaVersion":2})");
    Value connect = fresh_connect();
    const Value before = connect;
    // The statistics are valid in both calls, so the error comes from the collectables alone and
    // keeps its own type instead of becoming a StatisticsOverlayError. In the second call there
    // are animal and weapon rows to write, yet connect must stay unchanged.
    EXPECT_THROW(project_statistics_total_read(state::empty_statistics_domain(), &bad), state::CollectablesDomainError);
    EXPECT_THROW(apply_statistics_to_connect(connect, counted_domain(), &bad), state::CollectablesDomainError);
    EXPECT_EQ(connect, before);
}

}  // namespace
}  // namespace brackmoor::server::progression
