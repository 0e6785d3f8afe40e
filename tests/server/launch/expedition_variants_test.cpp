/*
 * Checks how a file of captured expedition projections is read, refused, laid over a connect
 * document and tied by digest to the bodies it came from. The builders below make one valid
 * artifact; a test changes a part of it, writes it through the fixture to a temporary file and
 * loads it as a store. That store then overlays a parsed document, or proves itself against raw
 * body bytes, a subject fingerprint and required variant IDs. Refusals are compared by error type
 * and exact sentence, so rewording one in the loader breaks these tests.
 */
#include "server/launch/expedition_variants.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/ascii.hpp"
#include "common/json_oracle.hpp"
#include "launch_test_support.hpp"

namespace brackmoor::server::launch {
namespace {

using launch::testing::Demo;
using launch::testing::expect_error;
using launch::testing::upper_sha;
using launch::testing::write_bytes;

json::Value population(json::Value groups = json::Array{}) {
    return json::Object{{"key", "pop-1"},
                        {"index", 1},
                        {"animal", "marsh_stag"},
                        {"groups", std::move(groups)},
                        {"reserve", 1},
                        {"active_end", nullptr},
                        {"endangered", false},
                        {"density_map", "dm"},
                        {"active_start", nullptr},
                        {"random_groups", nullptr},
                        {"spawn_license", 1}};
}

// All six expedition values differ from those in BASE_BODY (x is 12 against 1, lodge 101 against
// 100), so a value the overlay missed would show. x is an integer and y a fraction, which lets the
// byte tests check that both keep their number form.
json::Value projection() {
    return json::Object{
        {"expedition",
         json::Object{{"x", 12}, {"y", 12.25}, {"z", -3}, {"dir_x", 0.6}, {"dir_z", 0.8}, {"lodge", 101}}},
        {"populations", json::Array{population()}},
        {"species_ammo", json::Array{json::Object{{"ammo", json::Array{7}}, {"species_id", "3"}}}}};
}

// Digests are taken over exactly these bytes, so even a change of spacing makes a different base.
// start_time and end_time stand around the six overlaid members and tail follows the arrays, which
// shows whether an overlay moves or drops its neighbours.
const std::string BASE_BODY =
    R"({"err":0,"expedition":{"start_time":480,"x":1,"y":2,"z":3,"dir_x":1000,"dir_z":0,"lodge":100,"end_time":9},"populations":[],"species_ammo":[],"tail":true})";
const std::string SUBJECT = std::string(64, 'a');

// The base digest defaults to that of BASE_BODY and is passed explicitly where a test needs
// another base to get past the digest check. The source digest here is not computed from a body:
// loading has no source document to compare, so only validate_source_connect makes it matter.
json::Value artifact(json::Value variant_projection, std::string base_sha = upper_sha(BASE_BODY)) {
    return json::Object{{"schema", "brackmoor-veltane-expedition-variants/v1"},
                        {"subject_fingerprint", SUBJECT},
                        {"base_connect_sha256", std::move(base_sha)},
                        {"variants", json::Array{json::Object{{"id", "captured.one"},
                                                              {"source_connect_sha256", std::string(64, 'b')},
                                                              {"projection", std::move(variant_projection)}}}}};
}

// GoogleTest builds a new fixture object for each test, so the temporary directory and its
// variants.json are not shared between tests. Within one test, a later write replaces the earlier
// file.
class ExpeditionVariants : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) { return write_bytes(dir_ / "variants.json", bytes); }
    // Goes through a real file, so reading and parsing are covered along with the rule checks. A
    // store stays usable after the next load overwrites the file: the source-connect test reads
    // its first store again after loading a second artifact.
    ExpeditionVariantStore load(const json::Value& value) {
        return load_expedition_variants(write(json::to_document_json(value)));
    }
    void expect_refused(const json::Value& value, const std::string& sentence) {
        expect_error<ExpeditionVariantError>([&] { load(value); }, sentence);
    }
    brackmoor::testing::TempDir dir_;
};

TEST_F(ExpeditionVariants, DemoArtifactLoadsWithLowerCaseDigests) {
    const ExpeditionVariantStore store = load_expedition_variants(Demo::get().path("expedition-variants.json"));
    EXPECT_EQ(store.variant_ids(), (std::set<std::string>{"captured.fenmoor.east-hut"}));
    // The demo writes the subject in lower case; the store keeps upper case.
    EXPECT_EQ(store.subject_fingerprint(), Demo::get().corpus.subject_fingerprint);
    EXPECT_NO_THROW(store.validate_binding(ascii::to_lower(Demo::get().corpus.subject_fingerprint),
                                           Demo::get().connect_body, store.variant_ids()));
}

TEST_F(ExpeditionVariants, CanonicalProjectionBytesMatchPython) {
    json::Value p = projection();
    p.at("populations").at(0).at("key") = "Réserve \xF0\x9F\xA6\x8C \"q\" \\ \x01";
    const ExpeditionVariantStore store = load(artifact(p));
    const std::string bytes = *store.projection_bytes("captured.one");
    // Python gets the document before canonicalisation, not the store's bytes, so both sides sort
    // and format on their own. Sorted keys, separators without spaces, unescaped non-ASCII text
    // and a closing newline make up the form the store has to match byte for byte.
    const std::vector<std::string> oracle = brackmoor::testing::run_python(
        "import json,sys\n"
        "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "sys.stdout.buffer.write(json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode()+b'\\n')"
        "\n",
        json::to_document_json(p));
    ASSERT_EQ(oracle.size(), 1u);
    EXPECT_EQ(bytes, oracle[0]);
    // Integer 12 must not become 12.0. The comma belongs to the search because y follows x in
    // sorted order, and without it the text 12.0 would match too.
    EXPECT_NE(bytes.find("\"x\":12,"), std::string::npos);
    EXPECT_NE(bytes.find("\"y\":12.25"), std::string::npos);
}

TEST_F(ExpeditionVariants, LoadingRefusesEachRuleWithItsSentence) {
    using M = std::function<void(json::Value&)>;
    // The explicit reference return type matters: with a deduced type the lambda would return a
    // copy, and the mutations would leave the artifact as it was.
    auto proj = [](json::Value& a) -> json::Value& { return a.at("variants").at(0).at("projection"); };
    // Wraps the number 1 in the given count of arrays, so nest(2) is [[1]] and nest(0) is plain 1.
    auto nest = [](int depth) {
        json::Value v = 1;
        for (int i = 0; i < depth; ++i) v = json::Array{std::move(v)};
        return v;
    };
    // Values sit just beyond a rule where there is a limit: 63 digest characters for 64, 20,001
    // entries for 20,000, 513 key bytes for 512. A digest of 64 g letters has the right length but
    // is not hexadecimal, and true is refused as a coordinate although it could pass for 1. The ID
    // base is refused here, while apply takes that name to mean the unchanged document.
    const std::pair<M, std::string> cases[] = {
        {[](json::Value& a) { a.as_object().erase("schema"); }, "expedition variant artifact has an unsupported shape"},
        {[](json::Value& a) { a.at("schema") = "brackmoor-veltane-expedition-variants/v2"; },
         "expedition variant artifact schema is unsupported"},
        {[](json::Value& a) { a.at("subject_fingerprint") = std::string(63, 'a'); },
         "expedition variant subject fingerprint is invalid"},
        {[](json::Value& a) { a.at("base_connect_sha256") = std::string(64, 'g'); },
         "expedition variant base connect digest is invalid"},
        {[](json::Value& a) { a.at("variants") = json::Array{}; }, "expedition variants are invalid"},
        {[](json::Value& a) { a.at("variants").at(0).as_object().erase("source_connect_sha256"); },
         "expedition variant is invalid"},
        {[](json::Value& a) { a.at("variants").at(0).at("id") = "base"; }, "expedition variant ID is invalid"},
        {[](json::Value& a) { a.at("variants").at(0).at("id") = "with space"; }, "expedition variant ID is invalid"},
        {[](json::Value& a) {
             // The second entry is valid by itself, so only the repeated ID can cause the refusal;
             // it shares its sentence with a malformed ID.
             json::Value copy = a.at("variants").at(0);
             a.at("variants").as_array().push_back(copy);
         },
         "expedition variant ID is invalid"},
        {[](json::Value& a) { a.at("variants").at(0).at("source_connect_sha256") = 1; },
         "expedition variant source connect digest is invalid"},
        {[&](json::Value& a) { proj(a).as_object().insert_or_assign("extra", 1); }, "expedition projection is invalid"},
        {[&](json::Value& a) { proj(a).at("expedition").as_object().erase("lodge"); },
         "expedition spatial projection is invalid"},
        {[&](json::Value& a) { proj(a).at("expedition").at("x") = 1000000000.5; },
         "expedition spatial value is invalid"},
        {[&](json::Value& a) { proj(a).at("expedition").at("x") = -1000000001; },
         "expedition spatial value is invalid"},
        {[&](json::Value& a) { proj(a).at("expedition").at("x") = true; }, "expedition spatial value is invalid"},
        {[&](json::Value& a) { proj(a).at("populations") = json::Array{}; }, "expedition populations are invalid"},
        {[&](json::Value& a) { proj(a).at("populations").at(0).as_object().erase("key"); },
         "expedition population is invalid"},
        {[&](json::Value& a) { proj(a).at("species_ammo").at(0).as_object().erase("ammo"); },
         "expedition species ammunition is invalid"},
        {[&](json::Value& a) { proj(a).at("populations").at(0).at("groups") = nest(10); },
         "expedition projection is too complex"},
        {[&](json::Value& a) { proj(a).at("populations").at(0).at("groups") = json::Array(20'001, json::Value(0)); },
         "expedition projection collection is too large"},
        {[&](json::Value& a) { proj(a).at("populations").at(0).at("key") = std::string(16'385, 'k'); },
         "expedition projection string is too large"},
        {[&](json::Value& a) {
             proj(a).at("populations").at(0).at("groups") = json::Object{{std::string(513, 'n'), 1}};
         },
         "expedition projection key is invalid"},
    };
    for (const auto& [mutate, sentence] : cases) {
        json::Value a = artifact(projection());
        mutate(a);
        expect_refused(a, sentence);
    }
    // At the limits: depth 12, 20,000 entries, 16,384 bytes, 512-byte keys.
    json::Value a = artifact(projection());
    // Counting the projection as level 0, groups is at level 3, so nest(9) puts its number at
    // level 12 and the refused nest(10) would put it at 13.
    proj(a).at("populations").at(0).at("groups") = nest(9);
    proj(a).at("populations").at(0).at("key") = std::string(16'384, 'k');
    // An object passes where the sample row has a string, so loading does not hold animal to a
    // type. The parentheses in json::Array(20'000, ...) ask for that many zeros; braces would list
    // two elements.
    proj(a).at("populations").at(0).at("animal") =
        json::Object{{std::string(512, 'n'), json::Array(20'000, json::Value(0))}};
    EXPECT_NO_THROW(load(a));
}

TEST_F(ExpeditionVariants, FileAndJsonFaults) {
    // An empty file is reported like one that cannot be read, not as invalid JSON; the directory
    // passed next gets the same sentence.
    expect_error<ExpeditionVariantError>([&] { load_expedition_variants(write("")); },
                                         "expedition variant artifact is unavailable");
    expect_error<ExpeditionVariantError>([&] { load_expedition_variants(dir_.path()); },
                                         "expedition variant artifact is unavailable");
    // This object also has the wrong shape, yet the repeated key is what gets reported: faults in
    // the JSON text come before the shape rules.
    expect_error<ExpeditionVariantError>([&] { load_expedition_variants(write(R"({"a":1,"a":2})")); },
                                         "expedition variant artifact contains duplicate keys");
    expect_error<ExpeditionVariantError>([&] { load_expedition_variants(write(R"({"a":Infinity})")); },
                                         "expedition variant artifact contains unsupported Infinity");
    expect_error<ExpeditionVariantError>([&] { load_expedition_variants(write("{")); },
                                         "expedition variant artifact is invalid JSON");
}

TEST_F(ExpeditionVariants, ApplyOverlaysTheSixMembersAndTheTwoArrays) {
    const ExpeditionVariantStore store = load(artifact(projection()));
    json::Value doc = json::parse(BASE_BODY);
    const json::Value original = doc;
    store.apply("base", doc);
    EXPECT_EQ(doc, original);
    store.apply("captured.one", doc);
    // The text keeps member order, so this shows values replaced in place: x goes from 1 to 12
    // right after start_time, and end_time stays behind lodge. The population members come out
    // sorted, as in the store's canonical form.
    EXPECT_EQ(
        json::to_answer_json(doc),
        R"({"err":0,"expedition":{"start_time":480,"x":12,"y":12.25,"z":-3,"dir_x":0.6,"dir_z":0.8,"lodge":101,"end_time":9},)"
        R"("populations":[{"active_end":null,"active_start":null,"animal":"marsh_stag","density_map":"dm","endangered":false,"groups":[],"index":1,"key":"pop-1","random_groups":null,"reserve":1,"spawn_license":1}],)"
        R"("species_ammo":[{"ammo":[7],"species_id":"3"}],"tail":true})");
    // Missing arrays are added at the end, species_ammo last. The six expedition members get no
    // such treatment: the next document lacks lodge and is refused.
    json::Value bare = json::parse(R"({"expedition":{"x":1,"y":2,"z":3,"dir_x":1,"dir_z":0,"lodge":1}})");
    store.apply("captured.one", bare);
    EXPECT_EQ(bare.as_object().members().back().first, "species_ammo");

    json::Value no_lodge = json::parse(R"({"expedition":{"x":1,"y":2,"z":3,"dir_x":1,"dir_z":0}})");
    expect_error<ExpeditionVariantError>([&] { store.apply("captured.one", no_lodge); },
                                         "base connect expedition is incompatible");
    json::Value no_expedition = json::parse(R"({"expedition":[]})");
    expect_error<ExpeditionVariantError>([&] { store.apply("captured.one", no_expedition); },
                                         "base connect expedition is unavailable");
    expect_error<ExpeditionVariantError>([&] { store.apply("captured.two", doc); },
                                         "expedition variant is unavailable");
}

TEST_F(ExpeditionVariants, BindingProvesTheStoreAgainstTheCorpus) {
    const ExpeditionVariantStore store = load(artifact(projection()));
    const std::set<std::string> required = {"captured.one"};
    EXPECT_NO_THROW(store.validate_binding(ascii::to_upper(SUBJECT), BASE_BODY, required));
    expect_error<ExpeditionVariantError>([&] { store.validate_binding(std::string(64, 'b'), BASE_BODY, required); },
                                         "expedition variants do not match the selected account source");
    // The added space leaves the JSON value the same but changes the digest, so the store is bound
    // to bytes, not to meaning.
    expect_error<ExpeditionVariantError>([&] { store.validate_binding(SUBJECT, BASE_BODY + " ", required); },
                                         "expedition variants do not match the base connect contract");
    expect_error<ExpeditionVariantError>([&] { store.validate_binding(SUBJECT, BASE_BODY, {"captured.two"}); },
                                         "launcher catalog references an unavailable expedition variant");
    // The digest is computed for [] so that the digest check passes and the refusal comes from the
    // body not being an object.
    const ExpeditionVariantStore array_base = load(artifact(projection(), upper_sha("[]")));
    expect_error<ExpeditionVariantError>([&] { array_base.validate_binding(SUBJECT, "[]", required); },
                                         "base connect contract is invalid");
    const std::string lodgeless = R"({"expedition":{"x":1,"y":2,"z":3,"dir_x":1,"dir_z":0}})";
    const ExpeditionVariantStore lodgeless_base = load(artifact(projection(), upper_sha(lodgeless)));
    expect_error<ExpeditionVariantError>([&] { lodgeless_base.validate_binding(SUBJECT, lodgeless, required); },
                                         "base connect expedition is incompatible");
    // With no required IDs the same base passes: its expedition is tested against required
    // variants, not against everything in the store.
    EXPECT_NO_THROW(lodgeless_base.validate_binding(SUBJECT, lodgeless, {}));
}

TEST_F(ExpeditionVariants, SourceConnectProofsAndProjectionOfADocument) {
    json::Value source = json::parse(BASE_BODY);
    json::Value p = projection();
    overlay_connect_projection(p, source);
    const std::string source_body = json::to_answer_json(source);
    json::Value a = artifact(p);
    a.at("variants").at(0).at("source_connect_sha256") = ascii::to_lower(upper_sha(source_body));
    const ExpeditionVariantStore store = load(a);
    EXPECT_NO_THROW(store.validate_source_connect("captured.one", source_body));
    expect_error<ExpeditionVariantError>([&] { store.validate_source_connect("captured.two", source_body); },
                                         "expedition variant source is unavailable");
    expect_error<ExpeditionVariantError>([&] { store.validate_source_connect("captured.one", source_body + " "); },
                                         "expedition variant does not match its source connect contract");
    // An integer where the projection holds a fraction of equal value differs.
    json::Value p2 = p;
    // The projection in a2 keeps the integer 12 while the source body carries 12.0. The digest is
    // taken from that very body and matches, so only the comparison of the extracted projection
    // can refuse.
    p2.at("expedition").at("x") = 12.0;
    json::Value source2 = json::parse(BASE_BODY);
    overlay_connect_projection(p2, source2);
    const std::string source2_body = json::to_answer_json(source2);
    json::Value a2 = artifact(p);
    a2.at("variants").at(0).at("source_connect_sha256") = upper_sha(source2_body);
    expect_error<ExpeditionVariantError>([&] { load(a2).validate_source_connect("captured.one", source2_body); },
                                         "expedition variant source projection is inconsistent");

    expect_error<ExpeditionVariantError>([] { projection_from_connect_payload(json::Array{}); },
                                         "captured connect response is invalid");
    expect_error<ExpeditionVariantError>(
        [] { projection_from_connect_payload(json::parse(R"({"expedition":{"x":1}})")); },
        "captured connect expedition is invalid");
    expect_error<ExpeditionVariantError>([] { projection_from_connect_payload(json::parse(BASE_BODY)); },
                                         "expedition populations are invalid");
    // The way back: extracting from the overlaid source gives the same canonical bytes the store
    // built from the artifact.
    EXPECT_EQ(json::to_digest_json(projection_from_connect_payload(source)), *store.projection_bytes("captured.one"));
    EXPECT_TRUE(hmac_compare("abcdef", "ABCDEF"));
    EXPECT_FALSE(hmac_compare("abcdef", "ABCDEE"));
    EXPECT_FALSE(hmac_compare("abcdef", "ABCDEF0"));
}

}  // namespace
}  // namespace brackmoor::server::launch
