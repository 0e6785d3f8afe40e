/*
 * Checks when a harvest's projected css may be paid out as EM, and how paid rewards are added to
 * the wallets sent to the client. A Shape describes a projection, stored() builds the harvest
 * result that agrees with it, and authorize() hands both to the policy. The refusal cases start
 * from that agreeing pair and spoil one thing at a time, so an empty answer points to a single
 * gate. The remaining tests pin the policy's version and fixed members, then apply a reward ledger
 * to connect and Me/me payloads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/harvest_reward_overlay.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/state/harvest_reward_domain.hpp"

namespace {

namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
using json::Value;
using namespace brackmoor::server::progression;
using Projection = brackmoor::server::progression::CommunityScoreProjection;

class VessalineRewardPolicy : public ::testing::Test {
protected:
    // Must be declared before policy, which takes the registry in its initialiser; members are
    // initialised in declaration order.
    std::shared_ptr<const ScoringProvenanceRegistry> registry =
        std::make_shared<ScoringProvenanceRegistry>(brackmoor::testing::synthetic_pins());
    VessalineHarvestRewardPolicy policy{VESSALINE_HARVEST_REWARD_POLICY_VERSION, registry};

    // The defaults describe a projection that the policy pays, with css 57.5 under a maximum of
    // 150. A test changes just the member it is about. An empty provenance means the one the
    // registry gives for the family.
    struct Shape {
        double raw = 126.33860015869141;
        double css = 57.5;
        double maximum = 150.0;
        ScorerFamily family = LifecycleRawScoreFamily::MOOSE_RACK;
        std::optional<ScoreProjectionProvenance> provenance;
    };
    // The argument of value_or is evaluated even when a provenance is set, so the family has to be
    // known to the registry in either case.
    Projection projection(const Shape& s) const {
        return Projection(5, 8, 8, s.family, {"event22.quantized_rack"}, "Local score: 126.3386", 0, std::nullopt,
                          s.raw, s.css, s.maximum,
                          s.provenance.value_or(registry->score_projection_provenance(scorer_family_value(s.family))));
    }
    // Mirrors the projection's individual, score text, raw score and css, the last two as they
    // are, so the policy's exact comparisons hold until a test edits a member.
    static Value stored(const Projection& p) {
        return Value(json::Object{{"individual", p.individual()},
                                  {"trophy_shot", 1},
                                  {"score_text", p.score_text()},
                                  {"update", 6},
                                  {"score_type", nullptr},
                                  {"score", p.raw_score()},
                                  {"kill_id", 41},
                                  {"css", p.css()}});
    }
    // The defaults are verified credit and species 8, the values under which a matching pair is
    // paid.
    std::optional<double> authorize(const Projection& p, const Value& result, bool verified = true,
                                    const Value& ext = Value(8)) const {
        return policy.authorized_css(&p, verified, ext, result);
    }
};

TEST_F(VessalineRewardPolicy, PaysTheProjectedCssOnlyThroughEveryGate) {
    // CSS -> authorised CSS and the EM the ledger pays for it.
    for (const auto& [css, em] : std::vector<std::pair<double, std::int64_t>>{{0.5, 1}, {57.5, 58}, {32.4, 32}, {150.0, 150}}) {
        Shape s;
        s.css = css;
        const auto p = projection(s);
        // An assertion that stops the test, because the next line dereferences the same optional.
        ASSERT_EQ(authorize(p, stored(p)), css) << css;
        // Halves go up: 0.5 pays 1 and 57.5 pays 58, while 32.4 falls to 32.
        EXPECT_EQ(state::round_half_up_em(*authorize(p, stored(p))), em);
    }

    // Runs the change twice. The first run sees a null result and shapes the projection, the
    // credit flag and the species; the second runs once the stored result exists and edits that.
    // This is why changes to the result first test is_object(), and why a change must give the
    // same outcome when repeated.
    const auto refused = [&](const char* name, const std::function<void(Shape&, Value&, bool&, Value&)>& change) {
        Shape s;
        Value ext(8);
        bool verified = true;
        Value result;
        change(s, result, verified, ext);
        const auto p = projection(s);
        if (result.is_null()) result = stored(p);
        change(s, result, verified, ext);  // edits of the stored result apply now
        EXPECT_FALSE(authorize(p, result, verified, ext).has_value()) << name;
    };
    // 0.4 rounds to 0 EM, so there is nothing to pay, whereas 0.5 above is authorised.
    refused("css pays nothing", [](Shape& s, Value&, bool&, Value&) { s.css = 0.4; });
    refused("css 0", [](Shape& s, Value&, bool&, Value&) { s.css = 0.0; });
    // A css of 150 is paid above under a maximum of 150, so it is the maximum of 180 that causes
    // this refusal.
    refused("maximum above the ceiling", [](Shape& s, Value&, bool&, Value&) { s.css = 150.0, s.maximum = 180.0; });
    refused("css above its maximum", [](Shape& s, Value&, bool&, Value&) { s.css = 100.5, s.maximum = 100.0; });
    refused("non-finite css", [](Shape& s, Value&, bool&, Value&) { s.css = std::nan(""); });
    refused("unverified credit", [](Shape&, Value&, bool& v, Value&) { v = false; });
    // Species must be an integer by type as well as by value: true is refused here, and 8.0
    // further down although it equals 8.
    refused("boolean species", [](Shape&, Value&, bool&, Value& e) { e = true; });
    refused("negative species", [](Shape&, Value&, bool&, Value& e) { e = -8; });
    refused("another species", [](Shape&, Value&, bool&, Value& e) { e = 100; });
    refused("species as double", [](Shape&, Value&, bool&, Value& e) { e = 8.0; });
    // The projection has css 12.0 and the result holds the integer 12. Equal value is not enough
    // for css, unlike the raw score, for which an integer is accepted below.
    refused("stored css is an integer", [](Shape& s, Value& r, bool&, Value&) {
        s.css = 12.0;
        if (r.is_object()) r.as_object().insert_or_assign("css", 12);
    });
    // nextafter gives the very next double above the raw score, so the comparison must be exact,
    // with no tolerance.
    refused("stored score one ulp off", [](Shape& s, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().insert_or_assign("score", std::nextafter(s.raw, 1e9));
    });
    refused("stored css differs", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().insert_or_assign("css", 57.4);
    });
    refused("No score stored", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) {
            r.as_object().insert_or_assign("score", 0);
            r.as_object().insert_or_assign("css", 0.0);
        }
    });
    refused("another individual", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().insert_or_assign("individual", 6);
    });
    // stored() writes the integer 1; the boolean true does not stand in for it.
    refused("trophy shot", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().insert_or_assign("trophy_shot", true);
    });
    refused("update", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().insert_or_assign("update", 7);
    });
    refused("no score", [](Shape&, Value& r, bool&, Value&) {
        if (r.is_object()) r.as_object().erase("score");
    });
    // The family stays MOOSE_RACK while the provenance belongs to weight_pounds. Each is known to
    // the registry, but they do not belong together.
    refused("family differs from its provenance", [&](Shape& s, Value&, bool&, Value&) {
        s.provenance = registry->score_projection_provenance("weight_pounds");
    });
    // A second registry, differing in the client build digest alone, issues a provenance for the
    // right family. The policy holds the first registry and must not accept it.
    refused("another client build", [&](Shape& s, Value&, bool&, Value&) {
        auto pins = brackmoor::testing::synthetic_pins();
        pins.supported_client_build_sha256 = brackmoor::testing::digest_of("another build");
        s.provenance = ScoringProvenanceRegistry(pins).score_projection_provenance("moose_rack");
    });

    const Shape s;
    const auto p = projection(s);
    // A missing projection and a result that is not an object give an empty answer, not an
    // exception.
    EXPECT_FALSE(policy.authorized_css(nullptr, true, Value(8), stored(p)).has_value());
    EXPECT_FALSE(authorize(p, Value("result")).has_value());
    // An integral raw score may be stored as an integer.
    Shape whole;
    whole.raw = 120.0;
    const auto w = projection(whole);
    Value integral = stored(w);
    integral.as_object().insert_or_assign("score", 120);
    EXPECT_EQ(authorize(w, integral), 57.5);
    // Both operator families pay.
    for (ScorerFamily family : {ScorerFamily(VessalineScoreFamily::WEIGHT_PERCENTILE),
                                ScorerFamily(VessalineScoreFamily::TROPHY_MEASUREMENT_PERCENTILE)}) {
        // Only the family changes here; the provenance follows from it through the registry.
        Shape v;
        v.family = family;
        const auto vp = projection(v);
        EXPECT_EQ(authorize(vp, stored(vp)), 57.5);
    }
}

TEST_F(VessalineRewardPolicy, VersionAndFixedMembers) {
    EXPECT_EQ(policy.policy_version(), "verified-bounded-projected-css-to-em/v4");
    EXPECT_STREQ(policy.schema_version(), "brackmoor-veltane-vessaline-harvest-reward-policy/v1");
    EXPECT_STREQ(policy.currency(), "em");
    EXPECT_STREQ(policy.amount_source(), "bounded_community_projection.css");
    EXPECT_STREQ(policy.rounding(), "round_half_up");
    EXPECT_TRUE(policy.requires_permitted_ammunition_verification());
    EXPECT_FALSE(policy.historical_service_equivalent());
    // Catches the policy's own error type alone, so another exception would fail the test.
    const auto message = [&](const Value& version) {
        try {
            load_vessaline_harvest_reward_policy(version, registry);
            return std::string("(loaded)");
        } catch (const VessalineHarvestRewardPolicyError& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(message(Value(VESSALINE_HARVEST_REWARD_POLICY_VERSION)), "(loaded)");
    // The neighbouring versions, the empty string and a trailing space are refused: the match is
    // exact, without trimming.
    for (const char* other : {"verified-bounded-projected-css-to-em/v3", "verified-bounded-projected-css-to-em/v5",
                              "", "verified-bounded-projected-css-to-em/v4 "}) {
        EXPECT_EQ(message(Value(other)), "vessaline harvest reward policy version is unsupported") << other;
    }
    // A value that is not a string is "invalid", while a string naming another version is
    // "unsupported".
    EXPECT_EQ(message(Value(4)), "vessaline harvest reward policy version is invalid");
    EXPECT_EQ(message(Value()), "vessaline harvest reward policy version is invalid");
    // Ties two lists together: a family added to the registry must also be approved for rewards,
    // or this loop fails.
    for (const auto& registry_family : registry->descriptors()) {
        EXPECT_TRUE(is_reward_approved_scorer_family(registry_family.scorer_family)) << registry_family.scorer_family;
    }
    EXPECT_FALSE(is_reward_approved_scorer_family("antler_percentage"));
}

TEST_F(VessalineRewardPolicy, RewardsJoinAnAlreadyProjectedWallet) {
    const Value ledger = json::parse(
        R"({"schemaVersion":2,"records":[{"operationId":"harvest-reward:1","killId":1,"emAwarded":58},)"
        R"({"operationId":"harvest-reward:2","killId":2,"emAwarded":32}]})");
    Value connect = json::parse(R"({"err":0,"wallet":{"gm":7.5,"em":1000.25}})");
    // The ledger pays 58 + 32 = 90, so em goes from 1000.25 to 1090.25. The gm amount is set to
    // 0.0, not carried over.
    apply_rewards_to_connect(connect, ledger);
    EXPECT_EQ(json::to_compact_json(connect), R"({"err":0,"wallet":{"gm":0.0,"em":1090.25}})");
    Value me = json::parse(R"({"ems":999,"gms":3})");
    // The same 90 on an integer balance: 999 becomes 1089.0, written as a double.
    apply_rewards_to_me(me, ledger);
    EXPECT_EQ(json::to_compact_json(me), R"({"ems":1089.0,"gms":0.0})");

    const auto message = [](const char* body, bool is_connect, const Value& snapshot) {
        Value payload = json::parse(body);
        const Value before = payload;
        try {
            if (is_connect) apply_rewards_to_connect(payload, snapshot);
            else apply_rewards_to_me(payload, snapshot);
            return std::string("(applied)");
        } catch (const HarvestRewardOverlayError& e) {
            // A refusal must come before the first write, so the payload is compared with its copy
            // here.
            EXPECT_EQ(payload, before);
            return std::string(e.what());
        }
    };
    const Value bad_ledger = json::parse(R"({"schemaVersion":9,"records":[]})");
    struct Case {
        const char* body;
        bool connect;
        // Points at one of the ledgers above, which must outlive the cases.
        const Value* snapshot;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({})", true, &ledger, "connect wallet is unavailable"},
        {R"({"wallet":[]})", true, &ledger, "connect wallet is unavailable"},
        {R"({"wallet":{"em":1.0}})", true, &ledger, "connect wallet gm is unavailable"},
        {R"({"wallet":{"gm":true,"em":1.0}})", true, &ledger, "connect wallet gm is unavailable"},
        {R"({"wallet":{"gm":0.0,"em":"1"}})", true, &ledger, "connect wallet em is unavailable"},
        {R"({"wallet":{"gm":0.0}})", true, &bad_ledger, "connect wallet em is unavailable"},  // shape first
        {R"({"ems":1.0})", false, &ledger, "Me/me gms are unavailable"},
        {R"({"gms":0.0,"ems":false})", false, &ledger, "Me/me ems are unavailable"},
        {R"([])", false, &ledger, "Me/me gms are unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(c.body, c.connect, *c.snapshot), c.expected) << c.body;
    // With a sound wallet the bad ledger is reached and refused. The text is not pinned, but the
    // error must still be a HarvestRewardOverlayError, as message() catches no other type.
    EXPECT_NE(message(R"({"wallet":{"gm":0.0,"em":1.0}})", true, bad_ledger), "(applied)");
    // The empty ledger leaves em as it was and still zeroes gm.
    Value empty = json::parse(R"({"wallet":{"gm":2.0,"em":1000.0}})");
    apply_rewards_to_connect(empty, state::empty_harvest_reward_domain());
    EXPECT_EQ(json::to_compact_json(empty), R"({"wallet":{"gm":0.0,"em":1000.0}})");
}

}  // namespace
