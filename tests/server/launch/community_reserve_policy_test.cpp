/*
 * Tests two linked files: evidence of the direction in which static lodges face, and a policy that
 * defines community variants of reserves. Both load under an exact SHA-256 pin, the evidence
 * first, since the policy is checked against it while loading. validate_binding then ties the
 * store to the captured connect and application bodies and to the launcher catalog, and apply
 * writes one variant into a connect document. The fixture recomputes the digests that link changed
 * documents, so that a refusal comes from the changed content.
 */
#include "server/launch/community_reserve_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/ascii.hpp"
#include "launch_test_support.hpp"

namespace brackmoor::server::launch {
namespace {

using launch::testing::Demo;
using launch::testing::expect_error;
using launch::testing::upper_sha;
using launch::testing::write_bytes;

// Maps variant IDs to world reserve IDs. validate_binding compares this with the policy and
// refuses unknown variants, missing entries and changed reserve numbers, as BindingToTheCorpus
// shows.
const std::map<std::string, std::int64_t> CATALOG = {
    {"community.hollow.lodge-1000", 9}, {"community.glen.lodge-1001", 11}, {"community.crag.lodge-1200", 12}};

// The variant IDs the launcher needs, passed beside the ID-to-reserve map. Here they are just the
// keys of that map; BindingToTheCorpus makes the two disagree.
std::set<std::string> required() {
    std::set<std::string> out;
    for (const auto& [id, world] : CATALOG) out.insert(id);
    return out;
}

// The demo evidence, policy and captured bodies, changed by a test, then
// re-pinned and re-bound to each other's digests.
struct Composition {
    // The initialisers run for each new Composition, so a test starts from the demo data again and
    // its changes do not reach the next one.
    json::Value evidence = Demo::get().artifact("lodge-direction-evidence.json");
    json::Value policy = Demo::get().artifact("community-reserve-policy.json");
    json::Value base = json::parse(Demo::get().connect_body);
    json::Value application = json::parse(Demo::get().application_body);
};

class CommunityReservePolicy : public ::testing::Test {
protected:
    // The pin is taken from the bytes just written, so the content rules are reached instead of
    // the pin refusal. Digest fields inside the document are left as they are.
    LodgeDirectionEvidence load_evidence(const json::Value& value) {
        const std::string bytes = json::to_document_json(value);
        return load_lodge_direction_evidence(write_bytes(dir_ / "evidence.json", bytes), upper_sha(bytes));
    }
    // The policy is checked against the given evidence while it loads, so a mismatch between the
    // two is reported here and not first by validate_binding.
    CommunityReservePolicyStore load_policy(const json::Value& value, const LodgeDirectionEvidence& evidence) {
        const std::string bytes = json::to_document_json(value);
        return load_community_reserve_test_policy(write_bytes(dir_ / "policy.json", bytes), upper_sha(bytes), evidence);
    }
    void expect_policy_refused(const json::Value& value, const std::string& sentence) {
        // Loaded outside expect_error and from the unchanged demo, so a problem with the evidence
        // shows up as an unexpected exception and is not taken for the policy's refusal.
        const LodgeDirectionEvidence evidence = load_evidence(Composition().evidence);
        expect_error<CommunityReservePolicyError>([&] { load_policy(value, evidence); }, sentence);
    }
    // Re-binds the digests, loads both files and validates the binding.
    void bind(Composition c, const std::map<std::string, std::int64_t>& catalog = CATALOG) {
        // The order matters: the bodies are serialised first, because their digests go into the
        // evidence and the policy, and these two are then serialised and pinned while loading. A
        // body changed after this point would be refused for its digest, before its content is
        // judged.
        const std::string base = json::to_answer_json(c.base);
        const std::string application = json::to_answer_json(c.application);
        // The application digest is written into both files, the connect digest into the policy
        // alone.
        c.evidence.at("application_sha256") = upper_sha(application);
        c.policy.at("application_sha256") = upper_sha(application);
        c.policy.at("base_connect_sha256") = upper_sha(base);
        const CommunityReservePolicyStore store = load_policy(c.policy, load_evidence(c.evidence));
        // The names come from the same catalog, so bind cannot make the two disagree. Tests of
        // that case call validate_binding directly.
        std::set<std::string> names;
        for (const auto& [id, world] : catalog) names.insert(id);
        store.validate_binding(Demo::get().corpus.subject_fingerprint, base, application, names, catalog);
    }
    void expect_binding_refused(const Composition& c, const std::string& sentence) {
        // Loading and validate_binding throw the same error type, so it is the sentence that tells
        // which step refused.
        expect_error<CommunityReservePolicyError>([&] { bind(c); }, sentence);
    }

    brackmoor::testing::TempDir dir_;
};

// i is a position counted from 0. The reference points into the given document, so an assignment
// through it changes that document.
json::Value& variant(json::Value& policy, std::size_t i) { return policy.at("variants").at(i); }
// Reaches the part of a variant's projection that holds the lodge and its direction, the values
// later compared with the evidence and written by apply.
json::Value& spatial(json::Value& policy, std::size_t i) {
    return variant(policy, i).at("projection").at("expedition");
}

TEST_F(CommunityReservePolicy, DemoFilesLoadAndBind) {
    const LodgeDirectionEvidence evidence = load_lodge_direction_evidence(
        Demo::get().path("lodge-direction-evidence.json"), Demo::get().pin("lodge-direction-evidence.json"));
    // Four directions and two exclusions account for the six lodges. The policy in turn covers the
    // four with its three variants and the base lodge.
    EXPECT_EQ(evidence.static_lodge_count(), 6);
    EXPECT_EQ(evidence.location_ids().size(), 4u);
    EXPECT_EQ(evidence.direction(1000), (LodgeFacing{700, 700}));
    // An ID without a direction yields an empty optional, not an exception.
    EXPECT_FALSE(evidence.direction(101).has_value());
    const CommunityReservePolicyStore store = load_community_reserve_test_policy(
        Demo::get().path("community-reserve-policy.json"), Demo::get().pin("community-reserve-policy.json"), evidence);
    EXPECT_EQ(store.variant_ids(), required());
    EXPECT_EQ(store.world_reserve_id("community.glen.lodge-1001"), 11);
    EXPECT_EQ(store.exclusions().size(), 2u);
    EXPECT_EQ(store.to_string(),
              "CommunityReservePolicyStore(policy_id=demo-community-reserves.v1, variants=3, "
              "label=community-test-only)");
    // The subject fingerprint is accepted in lower case, unlike the file pins, which
    // PinsAreUpperCaseAndExact shows to be refused in that form.
    EXPECT_NO_THROW(store.validate_binding(ascii::to_lower(Demo::get().corpus.subject_fingerprint),
                                           Demo::get().connect_body, Demo::get().application_body, required(),
                                           CATALOG));
    expect_error<CommunityReservePolicyError>([&] { store.world_reserve_id("community.none"); },
                                              "community reserve test variant is unavailable");
}

TEST_F(CommunityReservePolicy, PinsAreUpperCaseAndExact) {
    const auto evidence_path = Demo::get().path("lodge-direction-evidence.json");
    const std::string evidence_pin = Demo::get().pin("lodge-direction-evidence.json");
    // The digest is the right one in the other letter case, and it is refused as malformed rather
    // than as a mismatch.
    expect_error<CommunityReservePolicyError>(
        [&] { load_lodge_direction_evidence(evidence_path, ascii::to_lower(evidence_pin)); },
        "lodge direction evidence activation pin is invalid");
    std::string wrong = evidence_pin;
    // Another upper-case hexadecimal digit keeps the pin well formed, so the refusal has to come
    // from comparing it with the file.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    expect_error<CommunityReservePolicyError>([&] { load_lodge_direction_evidence(evidence_path, wrong); },
                                              "lodge direction evidence activation is not authorized");
    expect_error<CommunityReservePolicyError>([&] { load_lodge_direction_evidence(dir_.path(), evidence_pin); },
                                              "community reserve artifact is unavailable");
    const LodgeDirectionEvidence evidence = load_lodge_direction_evidence(evidence_path, evidence_pin);
    const auto policy_path = Demo::get().path("community-reserve-policy.json");
    const std::string policy_pin = Demo::get().pin("community-reserve-policy.json");
    expect_error<CommunityReservePolicyError>(
        [&] { load_community_reserve_test_policy(policy_path, ascii::to_lower(policy_pin), evidence); },
        "community reserve policy activation pin is invalid");
    // The evidence pin is well formed but belongs to the other file, so a pin for one artifact
    // does not activate the other.
    expect_error<CommunityReservePolicyError>(
        [&] { load_community_reserve_test_policy(policy_path, evidence_pin, evidence); },
        "community reserve policy activation is not authorized");
}

TEST_F(CommunityReservePolicy, EvidenceRules) {
    using M = std::function<void(json::Value&)>;
    // A facing of 690, 690 is refused because the vector is too short: its length is about 976,
    // while 700, 700 with about 990 loads. A static_lodge_count of 129 fails as an integer out of
    // range, whereas 7 is in range and fails because four directions and two exclusions make 6.
    const std::pair<M, std::string> cases[] = {
        {[](json::Value& e) { e.at("algorithm") = "other"; }, "lodge direction evidence has an unsupported shape"},
        {[](json::Value& e) { e.as_object().erase("directions"); },
         "lodge direction evidence has an unsupported shape"},
        {[](json::Value& e) { e.at("application_sha256") = "00"; }, "community reserve policy digest is invalid"},
        {[](json::Value& e) { e.at("static_lodge_count") = 129; }, "community reserve integer is invalid"},
        {[](json::Value& e) {
             e.at("directions").at(0).at("dir_x") = 690;
             e.at("directions").at(0).at("dir_z") = 690;
         },
         "lodge direction evidence is invalid"},
        {[](json::Value& e) {
             // A location may appear only once among the directions, and an entry further down
             // shows that it may not be in the directions and the exclusions together.
             e.at("directions").at(1).at("location_id") = e.at("directions").at(0).at("location_id");
         },
         "lodge direction evidence is invalid"},
        {[](json::Value& e) { e.at("excluded_lodge_directions").at(0).at("reason") = "unknown"; },
         "lodge direction evidence is invalid"},
        {[](json::Value& e) {
             e.at("excluded_lodge_directions").at(0).at("location_id") = e.at("directions").at(0).at("location_id");
         },
         "lodge direction evidence is invalid"},
        {[](json::Value& e) { e.at("static_lodge_count") = 7; }, "lodge direction evidence accounting is invalid"},
        {[](json::Value& e) {
             // The extra row also makes the total wrong, 5 plus 2 against 6, but the expected
             // sentence is the one for a malformed row, so rows are judged before the count.
             e.at("directions").as_array().push_back(json::Object{{"location_id", 5}, {"x", 1}});
         },
         "lodge direction evidence is invalid"},
    };
    for (const auto& [mutate, sentence] : cases) {
        json::Value e = Composition().evidence;
        mutate(e);
        expect_error<CommunityReservePolicyError>([&] { load_evidence(e); }, sentence);
    }
}

TEST_F(CommunityReservePolicy, PolicyRules) {
    using M = std::function<void(json::Value&)>;
    // The explicit reference return type is needed: without it the lambda would return a copy, and
    // the changes made through it would be lost.
    auto own_population = [](json::Value& p) -> json::Value& {
        return variant(p, 0).at("projection").at("populations").at(0);
    };
    // Several of these rules are strict about form: decisions may not gain a member, and policy_id
    // may not hold a capital or end in a hyphen. The ID base is refused for a variant because
    // apply takes that name to mean the unchanged base connect. For the direction, 1021 is out of
    // range and 700.0 has the wrong number type.
    const std::pair<M, std::string> cases[] = {
        {[](json::Value& p) { p.as_object().erase("animal_types_sha256"); },
         "community reserve policy has an unsupported shape"},
        {[](json::Value& p) { p.at("classification") = "official"; },
         "community reserve policy classification is invalid"},
        {[](json::Value& p) { p.at("decisions").at("lodge_facing") = "guess"; },
         "community reserve policy classification is invalid"},
        {[](json::Value& p) { p.at("decisions").as_object().insert_or_assign("sixth", "x"); },
         "community reserve policy classification is invalid"},
        {[](json::Value& p) { p.at("policy_id") = "Demo"; }, "community reserve policy ID is invalid"},
        {[](json::Value& p) { p.at("policy_id") = "demo-"; }, "community reserve policy ID is invalid"},
        {[](json::Value& p) { p.at("population_settings_sha256") = true; },
         "community reserve policy digest is invalid"},
        {[](json::Value& p) { p.at("static_lodge_count") = 0; }, "community reserve integer is invalid"},
        {[](json::Value& p) { p.at("excluded_lodge_directions") = json::Object{}; },
         "community reserve lodge direction exclusions are invalid"},
        {[](json::Value& p) { p.at("excluded_lodge_directions").at(1).at("reason") = "tilted"; },
         "community reserve lodge direction exclusion is invalid"},
        {[](json::Value& p) { p.at("variants") = json::Array{}; }, "community reserve policy variants are invalid"},
        {[](json::Value& p) { variant(p, 0).as_object().erase("location_id"); },
         "community reserve policy variant is invalid"},
        {[](json::Value& p) { variant(p, 0).at("world_reserve_id") = 0; }, "community reserve integer is invalid"},
        {[](json::Value& p) { variant(p, 0).at("id") = "base"; },
         "community reserve policy variant identity is invalid"},
        {[](json::Value& p) { variant(p, 1).at("location_id") = variant(p, 0).at("location_id"); },
         "community reserve policy variant identity is invalid"},
        {[](json::Value& p) { spatial(p, 0).as_object().erase("lodge"); }, "community reserve projection is invalid"},
        {[](json::Value& p) {
             // At a length of about 976 the vector is too short for a facing. The sentence differs
             // from the one for a valid facing that disagrees with the evidence, so the facing is
             // also judged by itself.
             spatial(p, 0).at("dir_x") = 690;
             spatial(p, 0).at("dir_z") = 690;
         },
         "community reserve lodge facing does not match its declared policy"},
        {[](json::Value& p) { spatial(p, 0).at("dir_x") = 1021; }, "community reserve integer is invalid"},
        {[](json::Value& p) { spatial(p, 0).at("dir_x") = 700.0; }, "community reserve integer is invalid"},
        {[&](json::Value& p) { own_population(p).at("active_end") = 1; },
         "community reserve population activity is invalid"},
        {[&](json::Value& p) { own_population(p).at("endangered") = true; },
         "community reserve population flag is invalid"},
        {[&](json::Value& p) { own_population(p).at("key") = "community-test-v1-" + std::string(42, 'A'); },
         "community reserve population key is invalid"},
        {[&](json::Value& p) { own_population(p).at("reserve") = 3; },
         "community reserve population binding is invalid"},
        {[](json::Value& p) { variant(p, 0).at("projection").at("species_ammo").as_array().pop_back(); },
         "community reserve species and population counts differ"},
        {[](json::Value& p) { variant(p, 0).at("projection").at("species_ammo").at(0).at("species_id") = "07"; },
         "community reserve species ammunition is invalid"},
        {[](json::Value& p) { p.at("static_lodge_count") = 5; },
         "community reserve static lodge accounting is invalid"},
        {[](json::Value& p) {
             // The numbers still add up, with three variants, the base lodge and two exclusions
             // making 6, but one lodge is now both a variant and an exclusion. The entry above,
             // with a count of 5, fails on the sum instead.
             p.at("excluded_lodge_directions").at(0).at("location_id") = variant(p, 0).at("location_id");
         },
         "community reserve static lodge accounting is invalid"},
    };
    for (const auto& [mutate, sentence] : cases) {
        json::Value p = Composition().policy;
        mutate(p);
        expect_policy_refused(p, sentence);
    }
    // A community key of 43 characters and companions with captured keys pass.
    json::Value p = Composition().policy;
    // This also shows that an underscore is allowed after the fixed prefix. The table above has
    // the refused neighbour, a suffix of 42 characters.
    own_population(p).at("key") = "community-test-v1-" + std::string(43, '_');
    EXPECT_NO_THROW(load_policy(p, load_evidence(Composition().evidence)));
}

TEST_F(CommunityReservePolicy, PolicyMustMatchTheEvidence) {
    // Evidence holding a further lodge beside the base lodge.
    Composition c;
    // The vector 0, 1000 is a valid facing, and the count goes up to 7 for five directions and two
    // exclusions, so the evidence loads by itself. What fails is the comparison with the policy,
    // which does not know lodge 4242.
    c.evidence.at("directions")
        .as_array()
        .push_back(json::Object{{"location_id", 4242}, {"dir_x", 0}, {"dir_z", 1000}});
    c.evidence.at("static_lodge_count") = 7;
    const LodgeDirectionEvidence wider = load_evidence(c.evidence);
    expect_error<CommunityReservePolicyError>([&] { load_policy(c.policy, wider); },
                                              "community reserve policy does not match lodge direction evidence");
    Composition d;
    // The digest is well formed, so the evidence loads, but the policy was made for other lodge
    // locations and is refused.
    d.evidence.at("lodge_locations_sha256") = std::string(64, 'F');
    const LodgeDirectionEvidence other_source = load_evidence(d.evidence);
    expect_error<CommunityReservePolicyError>([&] { load_policy(d.policy, other_source); },
                                              "community reserve policy does not match lodge direction evidence");
    Composition e;
    // This reason is a permitted one, unlike the word unknown in EvidenceRules. Each file is
    // therefore valid alone, and they disagree only about why a lodge is left out.
    e.evidence.at("excluded_lodge_directions").at(0).at("reason") = "nonzero_vertical_direction";
    const LodgeDirectionEvidence other_reason = load_evidence(e.evidence);
    expect_error<CommunityReservePolicyError>([&] { load_policy(e.policy, other_reason); },
                                              "community reserve policy does not match lodge direction evidence");
    Composition f;
    for (json::Value& direction : f.evidence.at("directions").as_array()) {
        // Turns lodge 1000 from 700, 700 to 707, 700, whose length of about 995 is still accepted.
        // The IDs and exclusions agree with the policy, so the check gets as far as the facing and
        // gives the sentence for that.
        if (direction.at("location_id") == json::Value(1000)) direction.at("dir_x") = 707;
    }
    const LodgeDirectionEvidence turned = load_evidence(f.evidence);
    expect_error<CommunityReservePolicyError>(
        [&] { load_policy(f.policy, turned); },
        "community reserve lodge facing does not match installed static evidence");
}

TEST_F(CommunityReservePolicy, BindingToTheCorpus) {
    EXPECT_NO_THROW(bind(Composition()));
    // This store keeps the digests as they stand in the demo files, while bind would recompute
    // them, so the altered bodies below are caught.
    const LodgeDirectionEvidence evidence = load_evidence(Composition().evidence);
    const CommunityReservePolicyStore store = load_policy(Composition().policy, evidence);
    const std::string& base = Demo::get().connect_body;
    const std::string& application = Demo::get().application_body;
    const std::string& subject = Demo::get().corpus.subject_fingerprint;
    expect_error<CommunityReservePolicyError>(
        [&] { store.validate_binding(std::string(64, '0'), base, application, required(), CATALOG); },
        "community reserve policy does not match the account source");
    // A trailing line break leaves the JSON value the same, so the refusal shows that the exact
    // bytes count and not the parsed content. The application body is treated alike below.
    expect_error<CommunityReservePolicyError>(
        [&] { store.validate_binding(subject, base + "\n", application, required(), CATALOG); },
        "community reserve policy does not match the base connect contract");
    expect_error<CommunityReservePolicyError>(
        [&] { store.validate_binding(subject, base, application + "\n", required(), CATALOG); },
        "community reserve policy does not match the application contract");
    expect_error<CommunityReservePolicyError>(
        [&] {
            // The set and the map both name the unknown variant, so they agree with each other and
            // only the policy can object.
            store.validate_binding(subject, base, application, {"community.none"}, {{"community.none", 1}});
        },
        "launcher catalog references an unavailable community reserve variant");
    // All three names are still required, but the map no longer gives a reserve for one of them.
    auto fewer = CATALOG;
    fewer.erase("community.crag.lodge-1200");
    expect_error<CommunityReservePolicyError>(
        [&] { store.validate_binding(subject, base, application, required(), fewer); },
        "community reserve catalog binding is incomplete");
    // Reserve 11 is in use by another variant, so the number is a valid one, but the policy puts
    // this lodge in 12.
    auto moved = CATALOG;
    moved["community.crag.lodge-1200"] = 11;
    expect_error<CommunityReservePolicyError>(
        [&] { store.validate_binding(subject, base, application, required(), moved); },
        "community reserve catalog binding is inconsistent");
}

TEST_F(CommunityReservePolicy, BindingChecksOfTheCapturedBodies) {
    using M = std::function<void(Composition&)>;
    // Returns a reference into the application, so that changes reach the composition. An unknown
    // ID throws a different error type, so a wrong ID in the table is not taken for an expected
    // refusal.
    auto lodge = [](Composition& c, std::int64_t id) -> json::Value& {
        for (json::Value& row : c.application.at("locations").as_array()) {
            if (row.at("id") == json::Value(id)) return row;
        }
        throw std::runtime_error("no such lodge");
    };
    // bind recomputes the digests after each change, so these bodies pass the byte checks and are
    // refused for their content. Lodge 1200 shows two stages: in reserve 5, which the application
    // lacks, it is an invalid lodge, while in reserve 11, which exists, it fails because the
    // policy expects it in 12. A JSON true is not taken as a coordinate.
    const std::pair<M, std::string> cases[] = {
        {[](Composition& c) { c.application.as_object().erase("species"); }, "application contract is invalid"},
        {[](Composition& c) { c.application.at("species").at(0).at("ethicalAmmo") = json::Array{-1}; },
         "application species are invalid"},
        {[](Composition& c) {
             c.application.at("reserves").at(0).at("species") = json::Array{3, 99};
         },
         "application reserves are invalid"},
        {[&](Composition& c) { lodge(c, 1200).at("pos").at("x") = true; }, "community reserve coordinate is invalid"},
        {[&](Composition& c) { lodge(c, 1200).at("reserve") = 5; }, "application lodges are invalid"},
        {[](Composition& c) { c.base.as_object().erase("populations"); }, "base connect contract is invalid"},
        {[](Composition& c) {
             // Companion populations are the rows with reserve -1. Without them the base has
             // nothing to compare the policy's companions with.
             json::Array kept;
             for (json::Value& p : c.base.at("populations").as_array()) {
                 if (p.at("reserve") != json::Value(-1)) kept.push_back(p);
             }
             c.base.at("populations") = std::move(kept);
         },
         "base companion populations are unavailable"},
        {[](Composition& c) { c.base.at("expedition").at("x") = 1520.25; },
         "base connect does not match one application lodge"},
        {[](Composition& c) {
             // 800, 600 has length 1000 and is a valid facing, so what fails is the comparison
             // with the direction that the evidence holds for the base lodge.
             c.base.at("expedition").at("dir_x") = 800;
             c.base.at("expedition").at("dir_z") = 600;
         },
         "base connect lodge facing does not match installed static evidence"},
        {[](Composition& c) {
             // Lodge 102 is well formed, but the evidence has neither a direction nor an exclusion
             // for it, so the two no longer cover the same lodges.
             c.application.at("locations")
                 .as_array()
                 .push_back(json::Object{{"id", 102},
                                         {"type", "LODGE"},
                                         {"reserve", 1},
                                         {"pos", json::Object{{"x", 1}, {"y", 2}, {"z", 3}}}});
         },
         "community reserve static lodge coverage is inconsistent"},
        {[](Composition& c) {
             // No lodge belongs to the added reserve 5, so no direction covers it, and a reserve
             // left without one is refused.
             c.application.at("reserves")
                 .as_array()
                 .push_back(json::Object{{"id", 5}, {"name", "Unused"}, {"species", json::Array{3}}});
         },
         "community reserve direction exclusions leave a reserve uncovered"},
        {[&](Composition& c) { lodge(c, 1200).at("reserve") = 11; },
         "community reserve location is absent from the application contract"},
        {[&](Composition& c) { lodge(c, 1200).at("pos").at("z") = -2290.5; },
         "community reserve lodge projection is inconsistent"},
        {[](Composition& c) {
             // Only the application changes, so its ethicalAmmo list no longer agrees with the
             // species_ammo in the policy's projection.
             c.application.at("species").at(4).at("ethicalAmmo") = json::Array{2102, 2103};
         },
         "community reserve species ammunition is inconsistent"},
        {[](Composition& c) {
             // The companions in the policy have to agree with those of the base connect, so a
             // changed field breaks the match although the rows are still there.
             for (json::Value& p : c.base.at("populations").as_array()) {
                 if (p.at("reserve") == json::Value(-1)) p.at("spawn_license") = 0;
             }
         },
         "community reserve companion populations are inconsistent"},
    };
    for (const auto& [mutate, sentence] : cases) {
        Composition c;
        mutate(c);
        expect_binding_refused(c, sentence);
    }
    // Numbers compare by value and members in any order: the base lodge's y
    // is captured as 12.0 where the Application lists 12.
    Composition c;
    // Guards the test itself: if the demo held an integer here, the comparison of 12.0 with 12
    // would no longer be exercised.
    EXPECT_TRUE(c.base.at("expedition").at("y").is_double());
    // Reversing the list shows that lodges are found by their content and not by their position.
    std::reverse(c.application.at("locations").as_array().begin(), c.application.at("locations").as_array().end());
    EXPECT_NO_THROW(bind(c));
}

TEST_F(CommunityReservePolicy, ApplyWritesTheVariant) {
    const CommunityReservePolicyStore store = load_policy(Composition().policy, load_evidence(Composition().evidence));
    json::Value doc = json::parse(Demo::get().connect_body);
    // apply changes doc in place, so a copy is needed to compare with.
    const json::Value original = doc;
    // The name base is accepted although it is not in the policy's variants, and it leaves the
    // document as it is.
    store.apply("base", doc);
    EXPECT_EQ(doc, original);
    store.apply("community.glen.lodge-1001", doc);
    EXPECT_EQ(doc.at("expedition").at("lodge"), json::Value(1001));
    EXPECT_EQ(doc.at("expedition").at("dir_x"), json::Value(-1000));
    // start_time keeps its captured value, so apply changes members of the expedition instead of
    // replacing the whole object.
    EXPECT_EQ(doc.at("expedition").at("start_time"), original.at("expedition").at("start_time"));
    expect_error<CommunityReservePolicyError>([&] { store.apply("community.none", doc); },
                                              "community reserve test variant is unavailable");
    // apply expects a dir_z that is already there, so a base without it is refused rather than
    // completed.
    doc.at("expedition").as_object().erase("dir_z");
    expect_error<CommunityReservePolicyError>([&] { store.apply("community.glen.lodge-1001", doc); },
                                              "base connect expedition is incompatible");
}

}  // namespace
}  // namespace brackmoor::server::launch
