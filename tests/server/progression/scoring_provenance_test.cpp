/*
 * Checks the registry that binds each scorer family to a version and to a digest of its input
 * contract. Contract digests are recomputed in Python as an independent reference, and one changed
 * pin must alter exactly the families that depend on it. Provenance records are turned into JSON,
 * validated back and then damaged one field at a time. refusal() reduces each failure to its
 * message, which is compared word for word, so rewording a message in the registry breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/progression/scoring_provenance.hpp"

namespace {

namespace json = brackmoor::json;
using json::Value;
using brackmoor::testing::synthetic_pins;
using namespace brackmoor::server::progression;

// Returns "(none)" when the call succeeds, so a check that wrongly accepts its input shows up as a
// text mismatch. Only ScoringProvenanceError is caught; any other exception fails the test.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ScoringProvenanceError& e) {
        return e.what();
    }
    return "(none)";
}

class ScoringProvenance : public ::testing::Test {
protected:
    // GoogleTest creates the fixture anew for each test, so each one starts with its own registry
    // over the same synthetic pins.
    const ScoringProvenanceRegistry registry{synthetic_pins()};
};

TEST_F(ScoringProvenance, ContractDigestsAgainstPythonHashlib) {
    ASSERT_EQ(registry.descriptors().size(), 22U);
    std::string input;
    std::set<std::string> digests;
    for (const auto& d : registry.descriptors()) {
        // One contract per line, as the Python script reads the input line by line. The key order
        // written here does not affect the result, because the script sorts the keys before
        // hashing.
        input += json::to_compact_json(registry.input_contract(d.scorer_family)) + "\n";
        digests.insert(d.configuration_input_contract_sha256);
        EXPECT_TRUE(is_provenance_version(d.algorithm_version)) << d.algorithm_version;
    }
    // Had two families shared a contract digest, the set would hold fewer than 22 entries.
    EXPECT_EQ(digests.size(), 22U);
    // For each contract the script prints the uppercase digest, a space, the family name and the
    // number of evidence digests.
    const auto expected = brackmoor::testing::run_python(R"PY(
import sys, json, hashlib
for line in open(sys.argv[1], encoding='utf-8'):
    c = json.loads(line)
    print(hashlib.sha256(json.dumps(c, sort_keys=True, separators=(",", ":")).encode()).hexdigest().upper(),
          c['scorer_family'], len(c['evidence_artifact_sha256']))
)PY", input);
    // A fatal check, because the loop below indexes expected and would run past its end if the
    // script returned fewer lines.
    ASSERT_EQ(expected.size(), 22U);
    for (std::size_t i = 0; i < 22; ++i) {
        const auto& d = registry.descriptors()[i];
        // A SHA-256 digest in hex fills characters 0 to 63, the space is at 64, and the family
        // name starts at 65.
        EXPECT_EQ(expected[i].substr(0, 64), d.configuration_input_contract_sha256) << d.scorer_family;
        EXPECT_EQ(expected[i].substr(65, d.scorer_family.size()), d.scorer_family);
    }
    // Spot checks of the table.
    const Value& moose = registry.input_contract("moose_rack");
    // Constants are held as the hex text of their binary32 bits, so the comparison is exact and no
    // decimal rounding enters the digest.
    EXPECT_EQ(moose.at("binary32_constants").at("configured_magic_scale").as_string(), "3F19999A");
    // Array order counts in this comparison: the CSS policy digest comes before the configuration
    // digest.
    EXPECT_EQ(moose.at("evidence_artifact_sha256"),
              Value(json::Array{Value(synthetic_pins().css_scoring_policy_sha256),
                                Value(synthetic_pins().static_scoring_config_sha256)}));
    EXPECT_EQ(registry.input_contract("weight_pounds").at("binary32_constants").at("pounds_per_kilogram").as_string(),
              "400D1889");
    // The key is present with a null value instead of being left out, and so it is part of the
    // hashed contract.
    EXPECT_TRUE(registry.input_contract("pheasant_body_features")
                    .at("binary32_constants").at("tail_wire_measurement_divisor").is_null());
    EXPECT_EQ(registry.input_contract("turkey").at("source_fields").at(0).as_string(), "event7.gender");
    EXPECT_EQ(registry.scorer_algorithm_descriptor("vessaline_weight_percentile").algorithm_version,
              "event3-event7-vessaline-weight-percentile/v3");
}

TEST_F(ScoringProvenance, ANewRackScalePinChangesExactlyItsElevenFamilies) {
    ScoringPins pins = synthetic_pins();
    pins.runtime_rack_scale_evidence_sha256 = brackmoor::testing::digest_of("another rack");
    const ScoringProvenanceRegistry changed(pins);
    std::set<std::string> differing;
    for (std::size_t i = 0; i < 22; ++i) {
        // Entries are compared by position, which relies on both registries listing their families
        // in the same order.
        if (registry.descriptors()[i].configuration_input_contract_sha256 !=
            changed.descriptors()[i].configuration_input_contract_sha256) {
            differing.insert(registry.descriptors()[i].scorer_family);
        }
    }
    // Comparing whole sets tests both directions: each of the eleven must change, and no other
    // family may. moose_rack, whose evidence list above lacks the rack-scale pin, has to keep its
    // digest.
    EXPECT_EQ(differing, (std::set<std::string>{"configured_coyote_weight_pounds", "hog_male_tusks",
                                                "generic_deer_zero_abnormal_rack", "generic_deer_non_typical_rack",
                                                "generic_deer_normal_only_zero_abnormal_rack", "alpine_ibex_horns",
                                                "safari_deer_rack", "fallow_deer_rack", "bighorn_dall_rack",
                                                "bison_family_rack", "reindeer_rack"}));
}

TEST_F(ScoringProvenance, RecordsRoundTripAndRefusals) {
    const ScoreProjectionProvenance moose = registry.score_projection_provenance("moose_rack");
    const Value record = moose.as_record();
    // The first 60 characters cover the schema version and the start of the next key, which fixes
    // schema_version as the first field in the output.
    EXPECT_EQ(json::to_compact_json(record).substr(0, 60), R"({"schema_version":"brackmoor-veltane-score-provenance/v1","c)");
    EXPECT_TRUE(record.at("presentation_policy_version").is_null());
    EXPECT_TRUE(record.at("provenance_exact").as_bool());
    EXPECT_FALSE(record.at("historical_service_equivalent").as_bool());
    EXPECT_FALSE(record.at("score_authoritative").as_bool());
    EXPECT_FALSE(record.at("reward_eligible").as_bool());
    EXPECT_EQ(record.at("client_build_sha256").as_string(), synthetic_pins().supported_client_build_sha256);
    // The validator returns a provenance object, so equality here shows that nothing is lost on
    // the way through JSON.
    EXPECT_EQ(registry.validate_score_projection_provenance_record(record), moose);

    const auto confirm = registry.score_projection_provenance("moose_rack", std::string(CONFIRM_KILL_PRESENTATION_POLICY_VERSION));
    EXPECT_EQ(registry.validate_score_projection_provenance_record(confirm.as_record()), confirm);
    EXPECT_FALSE(confirm == moose);
    EXPECT_EQ(refusal([&] { registry.score_projection_provenance("moose_rack", std::string("confirm-kill/v2")); }),
              "presentation policy version is not supported");

    // Changes one field in a copy of the valid record and returns the refusal. insert_or_assign
    // also adds keys that do not exist yet, which is how the "extra" case gets its surplus key.
    const auto edited = [&](const char* key, Value value) {
        Value r = record;
        r.as_object().insert_or_assign(key, std::move(value));
        return refusal([&] { registry.validate_score_projection_provenance_record(r); });
    };
    const std::string invalid = "score provenance record is invalid";
    EXPECT_EQ(edited("extra", 1), invalid);
    EXPECT_EQ(edited("reward_eligible", true), invalid);
    // A number is not accepted in place of a boolean, neither 1 for true here nor 0 for false in
    // the next line.
    EXPECT_EQ(edited("provenance_exact", 1), invalid);
    EXPECT_EQ(edited("score_authoritative", 0), invalid);
    EXPECT_EQ(edited("schema_version", "brackmoor-veltane-score-provenance/v2"), invalid);
    // The same digest in lowercase must be refused, so digests are compared in their uppercase
    // form. The cast to unsigned char is needed because std::tolower is undefined for negative
    // values other than EOF.
    std::string lower = moose.configuration_input_contract_sha256();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(edited("configuration_input_contract_sha256", lower), invalid);
    // A genuine version, but that of another family: the fields must agree with each other and not
    // just be well formed.
    EXPECT_EQ(edited("algorithm_version", registry.scorer_algorithm_descriptor("reindeer_rack").algorithm_version), invalid);
    // A well-formed digest from the same set of pins, but not the one for the client build.
    EXPECT_EQ(edited("client_build_sha256", synthetic_pins().static_scoring_config_sha256), invalid);
    EXPECT_EQ(edited("presentation_policy_version", "confirm-kill/v2"), invalid);
    EXPECT_EQ(edited("presentation_policy_version", 1), invalid);
    EXPECT_EQ(edited("scorer_family", 3), invalid);
    Value missing = record;
    missing.as_object().erase("reward_eligible");
    EXPECT_EQ(refusal([&] { registry.validate_score_projection_provenance_record(missing); }), invalid);
    EXPECT_EQ(refusal([&] { registry.validate_score_projection_provenance_record(Value("record")); }), invalid);

    EXPECT_NO_THROW(registry.scorer_algorithm_descriptor("weight_grams"));
    EXPECT_EQ(refusal([&] { registry.scorer_algorithm_descriptor("elk_rack"); }), "scorer family is not versioned");
    // A value that is not a string is "invalid", while a string that names no known family is "not
    // versioned".
    EXPECT_EQ(refusal([&] { registry.scorer_algorithm_descriptor(Value(7)); }), "scorer family is invalid");
    EXPECT_EQ(refusal([&] { registry.score_projection_provenance("elk_rack"); }), "scorer family is not versioned");

    // Building from fields runs the same checks with their own sentences.
    const auto& d = registry.scorer_algorithm_descriptor("moose_rack");
    // Sixty-four zeros have the right length and digits, so the refusal comes from the mismatch
    // with the pinned client build.
    EXPECT_EQ(refusal([&] { registry.build(std::string(64, '0'), d.scorer_family, d.algorithm_version,
                                           d.configuration_input_contract_sha256, std::nullopt); }),
              "score provenance client build is not supported");
    EXPECT_EQ(refusal([&] { registry.build(synthetic_pins().supported_client_build_sha256, d.scorer_family,
                                           "event22-moose-rack/v2", d.configuration_input_contract_sha256, std::nullopt); }),
              "score provenance descriptor is inconsistent");
    // "x/v1" has the form of a version, yet it is not a supported policy.
    EXPECT_EQ(refusal([&] { registry.build(synthetic_pins().supported_client_build_sha256, d.scorer_family,
                                           d.algorithm_version, d.configuration_input_contract_sha256,
                                           std::string("x/v1")); }),
              "score provenance presentation policy is unsupported");
}

TEST_F(ScoringProvenance, SelfCheckOfThePins) {
    // Pointers to members let one loop damage each pin in turn. Each pin has its own message, so a
    // check wired to the wrong pin would be noticed.
    const std::vector<std::pair<std::string ScoringPins::*, const char*>> cases = {
        {&ScoringPins::supported_client_build_sha256, "supported scoring client digest is invalid"},
        {&ScoringPins::static_scoring_config_sha256, "static scoring configuration digest is invalid"},
        {&ScoringPins::static_animal_scoring_bounds_sha256, "static animal scoring bounds digest is invalid"},
        {&ScoringPins::css_scoring_policy_sha256, "CSS scoring policy digest is invalid"},
        {&ScoringPins::runtime_rack_scale_evidence_sha256, "runtime rack-scale evidence digest is invalid"},
        {&ScoringPins::generic_deer_selector_evidence_sha256, "generic deer selector evidence digest is invalid"},
        {&ScoringPins::animal_class_mapping_artifact_sha256, "animal class mapping digest is invalid"},
    };
    for (const auto& [member, message] : cases) {
        // The four bad values are an empty string, one digit too few, lowercase hex, and an
        // uppercase letter outside the hex range. A valid pin is therefore 64 characters of
        // uppercase hex.
        for (const std::string& bad : {std::string(), std::string(63, 'A'), std::string(64, 'a'), std::string(64, 'G')}) {
            ScoringPins pins = synthetic_pins();
            pins.*member = bad;
            EXPECT_EQ(refusal([&] { ScoringProvenanceRegistry r(pins); }), message);
        }
    }
    EXPECT_TRUE(is_provenance_version(CONFIRM_KILL_PRESENTATION_POLICY_VERSION));
    // In order: empty text, no name before the slash, an uppercase name, version zero, no number,
    // a letter after the number, a leading hyphen, and a space in the name.
    for (const char* bad : {"", "/v1", "A/v1", "x/v0", "x/v", "x/v1a", "-x/v1", "x y/v1"}) {
        EXPECT_FALSE(is_provenance_version(bad)) << bad;
    }
    // Accepted with two version-like parts, so an earlier "/v1" may belong to the name while the
    // last part gives the version.
    EXPECT_TRUE(is_provenance_version("a/v1/v22"));
    // The length limit applies to the name before the final "/v1": 129 characters are refused and
    // 128 are accepted.
    EXPECT_FALSE(is_provenance_version(std::string(129, 'a') + "/v1"));
    EXPECT_TRUE(is_provenance_version(std::string(128, 'a') + "/v1"));
}

}  // namespace
