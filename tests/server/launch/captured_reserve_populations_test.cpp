/*
 * Exercises the loading of captured populations for twelve reserves: the file must match a SHA-256
 * pin, its JSON must keep a set of rules, and a broken rule is reported with a fixed sentence. The
 * fixture loads altered copies of a demo artifact, pinned afresh so that the content checks behind
 * the pin are reached. A loaded store is then asked for digests, checked against a launcher
 * binding and applied to a connect document. The digest over all sources is compared with one
 * computed by Python, which settles its exact byte layout.
 */
#include "server/launch/captured_reserve_populations.hpp"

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

constexpr const char* NAME = "captured-reserve-populations.json";

class CapturedReservePopulations : public ::testing::Test {
protected:
    // Returned by value, so a test can change its document without altering the shared demo.
    json::Value demo() const { return Demo::get().artifact(NAME); }
    // The pin is computed from the very bytes that are written, so a refusal is about the content
    // and not about a mismatched hash.
    CapturedReservePopulationStore load(const json::Value& value) {
        const std::string bytes = json::to_document_json(value);
        return load_captured_reserve_populations(write_bytes(dir_ / "populations.json", bytes), upper_sha(bytes));
    }
    void expect_refused(const json::Value& value, const std::string& sentence) {
        expect_error<CapturedReservePopulationError>([&] { load(value); }, sentence);
    }
    brackmoor::testing::TempDir dir_;
};

// n is the reserve ID, counted from 1. It works as a position because the artifact must list the
// reserves in ID order; passing 0 would wrap the unsigned index.
json::Value& reserve(json::Value& doc, std::size_t n) { return doc.at("reserves").at(n - 1); }
json::Value& first_population(json::Value& doc) { return reserve(doc, 1).at("populations").at(0); }

TEST_F(CapturedReservePopulations, DemoArtifactLoadsWithItsPinInEitherCase) {
    const std::string pin = Demo::get().pin(NAME);
    const CapturedReservePopulationStore store = load_captured_reserve_populations(Demo::get().path(NAME), pin);
    EXPECT_EQ(store.artifact_sha256(), pin);
    EXPECT_EQ(store.reserve_ids().size(), 12u);
    EXPECT_EQ(*store.reserve_ids().begin(), 1);
    EXPECT_EQ(store.source_connect_digest(1), upper_sha(Demo::get().connect_body));
    // Letter case does not matter for these digests: the lower-case pin loads the same file, and
    // the lower-case source digests below give the same set digest as the store reports.
    EXPECT_NO_THROW(load_captured_reserve_populations(Demo::get().path(NAME), ascii::to_lower(pin)));
    std::map<std::int64_t, std::string> sources;
    for (std::int64_t id = 1; id <= 12; ++id) sources.emplace(id, ascii::to_lower(store.source_connect_digest(id)));
    EXPECT_EQ(source_set_digest(sources), store.source_set_sha256());
}

TEST_F(CapturedReservePopulations, PinsAndFiles) {
    const std::filesystem::path path = Demo::get().path(NAME);
    std::string wrong = Demo::get().pin(NAME);
    // Puts another hexadecimal digit in this place, so the pin stays well formed and the failure
    // is a mismatch. The loop below covers malformed pins, which get a different sentence.
    wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
    expect_error<CapturedReservePopulationError>([&] { load_captured_reserve_populations(path, wrong); },
                                                 "captured reserve population artifact failed its SHA-256 pin");
    for (const std::string& bad : {std::string(63, 'A'), std::string(64, 'G'), std::string()}) {
        expect_error<CapturedReservePopulationError>([&] { load_captured_reserve_populations(path, bad); },
                                                     "captured reserve population artifact digest is invalid");
    }
    // The path is a directory and the pin is correct, so the refusal is about reading the file.
    expect_error<CapturedReservePopulationError>(
        [&] { load_captured_reserve_populations(dir_.path(), Demo::get().pin(NAME)); },
        "captured reserve population artifact is unavailable");
    // One byte changed in the file.
    std::string bytes = launch::testing::read_guarded_bytes(path);
    // XOR with 1 flips the lowest bit of the middle byte, turning the character 0 into 1 for
    // example, and keeps the length. The pin error is expected even if this breaks the JSON, so
    // the hash has to be checked before parsing errors are reported.
    bytes[bytes.size() / 2] ^= 1;
    expect_error<CapturedReservePopulationError>(
        [&] { load_captured_reserve_populations(write_bytes(dir_ / "x.json", bytes), Demo::get().pin(NAME)); },
        "captured reserve population artifact failed its SHA-256 pin");
    // Each text is hashed for its own pin, so these inputs get as far as the JSON parser. The
    // duplicate key is refused although both values are equal.
    const std::pair<std::string, std::string> json_cases[] = {
        {R"({"a":1,"a":1})", "captured reserve population JSON contains a duplicate key"},
        {R"({"a":NaN})", "captured reserve population JSON contains a non-finite number"},
        {"{", "captured reserve population artifact is invalid JSON"},
    };
    for (const auto& [text, sentence] : json_cases) {
        expect_error<CapturedReservePopulationError>(
            [&] { load_captured_reserve_populations(write_bytes(dir_ / "j.json", text), upper_sha(text)); }, sentence);
    }
}

TEST_F(CapturedReservePopulations, EachRuleHasItsSentence) {
    using M = std::function<void(json::Value&)>;
    // Each entry breaks a valid document in one respect and names the sentence it must yield. The
    // number type matters as well as the value: 3.0 is refused where 3 is valid. spawn_license is
    // set to one above 2147483647, the largest signed 32-bit value.
    const std::pair<M, std::string> cases[] = {
        {[](json::Value& d) { d.as_object().insert_or_assign("x", 1); },
         "captured reserve population artifact has an unsupported shape"},
        {[](json::Value& d) { d.at("schema") = "v0"; }, "captured reserve population artifact schema is unsupported"},
        {[](json::Value& d) { d.at("source_set_sha256") = "abc"; },
         "captured reserve population source-set digest is invalid"},
        {[](json::Value& d) { d.at("reserves").as_array().pop_back(); },
         "captured reserve population set is incomplete"},
        {[](json::Value& d) { std::swap(reserve(d, 1), reserve(d, 2)); },
         "captured reserve population IDs are invalid"},
        {[](json::Value& d) { reserve(d, 3).at("world_reserve_id") = 13; },
         "captured reserve population integer is invalid"},
        {[](json::Value& d) { reserve(d, 3).at("world_reserve_id") = 3.0; },
         "captured reserve population integer is invalid"},
        {[](json::Value& d) { reserve(d, 3).as_object().erase("species_ammo"); },
         "captured reserve population entry is invalid"},
        {[](json::Value& d) { reserve(d, 3).at("source_connect_sha256") = 7; },
         "captured reserve population source connect digest is invalid"},
        {[](json::Value& d) { reserve(d, 4).at("populations").as_array().resize(1); },
         "captured reserve populations are invalid"},
        {[](json::Value& d) { first_population(d).as_object().erase("groups"); },
         "captured reserve population is invalid"},
        {[](json::Value& d) { first_population(d).at("active_start") = 0; },
         "captured reserve population activity is invalid"},
        {[](json::Value& d) { first_population(d).at("animal") = "Marsh Stag"; },
         "captured reserve population name is invalid"},
        {[](json::Value& d) { first_population(d).at("key") = ""; }, "captured reserve population key is invalid"},
        {[](json::Value& d) { first_population(d).at("key") = std::string(4097, 'k'); },
         "captured reserve population key is invalid"},
        {[](json::Value& d) { first_population(d).at("endangered") = nullptr; },
         "captured reserve population flag is invalid"},
        {[](json::Value& d) { first_population(d).at("spawn_license") = 2147483648LL; },
         "captured reserve population integer is invalid"},
        {[](json::Value& d) { first_population(d).at("groups") = json::Object{}; },
         "captured reserve population groups are invalid"},
        {[](json::Value& d) { first_population(d).at("groups").at(0).as_object().erase("radius"); },
         "captured reserve population group is invalid"},
        {[](json::Value& d) { first_population(d).at("groups").at(0).at("radius") = 1.5; },
         "captured reserve population integer is invalid"},
        {[](json::Value& d) { first_population(d).at("random_groups") = json::Object{}; },
         "captured reserve random population group is invalid"},
        {[](json::Value& d) { first_population(d).at("index") = reserve(d, 1).at("populations").at(1).at("index"); },
         "captured reserve population identity is duplicated"},
        {[](json::Value& d) { first_population(d).at("reserve") = 2; },
         "captured reserve population binding is invalid"},
        {[](json::Value& d) {
             // A reserve needs both populations of its own and companions marked -1. Writing 1
             // throughout removes the companions, and writing -1 throughout in the next entry
             // removes its own, so both count as incomplete. A single 2 under reserve 1 is a
             // different error, a bad binding.
             for (json::Value& p : reserve(d, 1).at("populations").as_array()) p.at("reserve") = 1;
         },
         "captured reserve population set is incomplete"},
        {[](json::Value& d) {
             for (json::Value& p : reserve(d, 1).at("populations").as_array()) p.at("reserve") = -1;
         },
         "captured reserve population set is incomplete"},
        {[](json::Value& d) { reserve(d, 1).at("species_ammo") = json::Array{}; },
         "captured reserve species ammunition is invalid"},
        {[](json::Value& d) { reserve(d, 1).at("species_ammo").at(0).at("ammo") = json::Array{-1}; },
         "captured reserve population integer is invalid"},
        {[](json::Value& d) { reserve(d, 2).at("source_connect_sha256") = std::string(64, 'c'); },
         "captured reserve source-set digest is inconsistent"},
    };
    // Each pass starts from a fresh copy, as an earlier change left in place could trigger its own
    // sentence first. In the final entry 64 letters c are a well-formed digest, but
    // source_set_sha256 was not recomputed, so the two no longer agree.
    for (const auto& [mutate, sentence] : cases) {
        json::Value doc = demo();
        mutate(doc);
        expect_refused(doc, sentence);
    }
    // Species IDs are strings that must be plain decimal numbers without a leading zero, sign,
    // blank or fraction, so 07 is not taken as another spelling of 7.
    for (const char* id : {"07", "-7", "", " 7", "7.0"}) {
        json::Value doc = demo();
        reserve(doc, 1).at("species_ammo").at(0).at("species_id") = id;
        expect_refused(doc, "captured reserve species ammunition is invalid");
    }
    // The accepted side of the same rules: a lone 0 does not count as a leading zero, and a group
    // radius may be null, although a missing radius or 1.5 is refused.
    json::Value doc = demo();
    reserve(doc, 1).at("species_ammo").at(0).at("species_id") = "0";
    reserve(doc, 1).at("species_ammo").at(1).at("species_id") = "7000";
    first_population(doc).at("groups").at(0).at("radius") = nullptr;
    EXPECT_NO_THROW(load(doc));
}

TEST_F(CapturedReservePopulations, SourceSetDigestMatchesPythonHashlib) {
    std::map<std::int64_t, std::string> sources;
    for (std::int64_t id = 1; id <= 12; ++id) sources.emplace(id, upper_sha("source " + std::to_string(id)));
    std::string input;
    // The map iterates by ascending numeric ID, so Python gets the rows from 1 to 12 in order.
    // With sorted keys and no blanks, a row is hashed in the form
    // {"source_connect_sha256":"...","world_reserve_id":1}, as an element of one JSON array.
    for (const auto& [id, digest] : sources) input += std::to_string(id) + " " + digest + "\n";
    const std::vector<std::string> oracle = brackmoor::testing::run_python(
        "import hashlib,json,sys\n"
        "rows=[{'world_reserve_id':int(l.split()[0]),'source_connect_sha256':l.split()[1]} for l in "
        "open(sys.argv[1])]\n"
        "b=json.dumps(rows,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode()\n"
        "print(hashlib.sha256(b).hexdigest().upper())\n",
        input);
    // The script prints a single line. ASSERT ends the test on any other count, since oracle[0]
    // would be read out of bounds if there were no output.
    ASSERT_EQ(oracle.size(), 1u);
    EXPECT_EQ(source_set_digest(sources), oracle[0]);
    sources.erase(12);
    expect_error<CapturedReservePopulationError>([&] { source_set_digest(sources); },
                                                 "captured reserve source set is incomplete");
    // There are twelve entries again, but 13 takes the place of 12, so the right count is not
    // enough: the IDs must be exactly 1 to 12.
    sources.emplace(13, std::string(64, 'a'));
    expect_error<CapturedReservePopulationError>([&] { source_set_digest(sources); },
                                                 "captured reserve source set is incomplete");
    // With the IDs complete again, the digest text is what fails: xyz is not 64 hexadecimal
    // digits.
    sources.erase(13);
    sources.emplace(12, "xyz");
    expect_error<CapturedReservePopulationError>([&] { source_set_digest(sources); },
                                                 "captured reserve population source connect digest is invalid");
}

TEST_F(CapturedReservePopulations, BindingAndApply) {
    const CapturedReservePopulationStore store = load(demo());
    // A binding may name a subset of the captured reserves, here the lowest and the highest ID,
    // but it may not be empty or name one that was not captured.
    EXPECT_NO_THROW(store.validate_binding({1, 12}));
    expect_error<CapturedReservePopulationError>([&] { store.validate_binding({}); },
                                                 "captured reserve launcher binding is invalid");
    expect_error<CapturedReservePopulationError>(
        [&] {
            store.validate_binding({1, 13});
        },
        "launcher catalog references an uncaptured reserve population");
    expect_error<CapturedReservePopulationError>([&] { store.source_connect_digest(0); },
                                                 "captured reserve source is unavailable");

    // The document already holds a population, and apply replaces the whole array rather than
    // adding to it. The members a and z surround the two arrays to make a change of order visible.
    json::Value doc = json::parse(R"({"a":1,"populations":[{"written":"by a variant"}],"species_ammo":[],"z":2})");
    store.apply(9, doc);
    // Parsing the stored projection gives the expected arrays without going through apply, which
    // is the code under test here.
    const json::Value snapshot = json::parse(*store.projection_bytes(9));
    EXPECT_EQ(doc.at("populations"), snapshot.at("populations"));
    EXPECT_EQ(doc.at("species_ammo"), snapshot.at("species_ammo"));
    // Index 1 is still populations, right after a, so apply overwrites the member in place and
    // keeps the member order.
    EXPECT_EQ(doc.as_object().members()[1].first, "populations");
    expect_error<CapturedReservePopulationError>([&] { store.apply(13, doc); },
                                                 "captured reserve population is unavailable");
    // Both members exist, but null is not an array, and apply accepts only a base with arrays in
    // both places.
    json::Value no_arrays = json::parse(R"({"populations":null,"species_ammo":[]})");
    expect_error<CapturedReservePopulationError>([&] { store.apply(1, no_arrays); },
                                                 "base connect population projection is incompatible");
}

}  // namespace
}  // namespace brackmoor::server::launch
