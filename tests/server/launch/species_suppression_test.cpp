/*
 * These tests feed JSON text to the two suppression functions, one for the connect document and
 * one for the application document, and compare what is left after the edit in place. Species 31
 * and 50 are the suppressed identities: entries for them are blanked in lists indexed by species
 * and removed from the lists of species records. The rest of each test covers malformed documents,
 * which must raise SpeciesSuppressionError with the sentence of the section at fault.
 */
#include "server/launch/species_suppression.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launch_test_support.hpp"

namespace brackmoor::server::launch {
namespace {

using launch::testing::expect_error;

TEST(SpeciesSuppression, SuppressedIdentities) {
    EXPECT_TRUE(is_suppressed_species_id(json::Value(31)));
    EXPECT_TRUE(is_suppressed_species_id(json::Value(50)));
    // Only integers count as an identity: 31.0 and the text "31" are not matched, and neither are
    // the neighbours 49 and 51.
    for (const char* other : {"31.0", "true", "\"31\"", "49", "null", "51"}) {
        EXPECT_FALSE(is_suppressed_species_id(json::parse(other))) << other;
    }
}

// Builds a list in which entry i holds just i, so ethical(3) gives [[0],[1],[2]]. An entry that
// moved to another index would show at once.
std::string ethical(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",[" : "[") + std::to_string(i) + "]";
    return out + "]";
}

TEST(SpeciesSuppression, ConnectDocument) {
    // The licence list has 33 entries, enough to reach index 31 but not 50, while the ethical list
    // with 60 covers both.
    json::Value doc =
        json::parse(R"({"ethical":)" + ethical(60) +
                    R"(,"spawn_licenses":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],)"
                    R"("species":[{"variant_id":50,"n":"w"},{"variant_id":3},{"variant_id":31},{"variant_id":101}],)"
                    R"("populations":[{"reserve":9,"index":810,"animal":"bear","spawn_license":1},)"
                    R"({"reserve":9,"index":811,"animal":"stag","spawn_license":0},)"
                    R"({"reserve":11,"index":1010,"animal":"Werewolf","spawn_license":1}],)"
                    R"("species_ammo":[{"ammo":[1],"species_id":"50"},{"ammo":[],"species_id":"31"}],)"
                    R"("locations_descr":[{"id":1001,"description":"Lodge<br/><b>Rare Prey</b><br/>Werewolf"},)"
                    R"({"id":900,"description":"Werewolf den"}],"other":1})");
    apply_connect_species_suppression(doc);
    // These two lists are indexed by species id, so a suppressed entry is emptied or set to 0 and
    // the length stays. Removing entry 31 would move species 32 into its place.
    EXPECT_EQ(doc.at("ethical").as_array().size(), 60u);
    EXPECT_EQ(doc.at("ethical").at(31), json::Value(json::Array{}));
    EXPECT_EQ(doc.at("ethical").at(50), json::Value(json::Array{}));
    EXPECT_EQ(doc.at("ethical").at(49), json::parse("[49]"));
    EXPECT_EQ(doc.at("spawn_licenses").as_array().size(), 33u);
    EXPECT_EQ(doc.at("spawn_licenses").at(31), json::Value(0));
    EXPECT_EQ(doc.at("spawn_licenses").at(32), json::Value(1));
    // The records here carry their own id, so they can be removed outright; the remaining ones
    // keep their order.
    EXPECT_EQ(json::to_answer_json(doc.at("species")), R"([{"variant_id":3},{"variant_id":101}])");
    // The bear row is dropped along with the Werewolf row, so removal does not depend on the
    // animal's name alone.
    EXPECT_EQ(json::to_answer_json(doc.at("populations")),
              R"([{"reserve":9,"index":811,"animal":"stag","spawn_license":0}])");
    // Row "50" goes while row "31", whose ammo list is empty, stays. This section therefore does
    // not simply drop both suppressed ids.
    EXPECT_EQ(json::to_answer_json(doc.at("species_ammo")), R"([{"ammo":[],"species_id":"31"}])");
    // The Rare Prey tail is cut from the first <br/> onward, leaving "Lodge". Location 900 keeps
    // its text although it names the werewolf, so the edit depends on the location id.
    EXPECT_EQ(doc.at("locations_descr").at(0).at("description"), json::Value("Lodge"));
    EXPECT_EQ(doc.at("locations_descr").at(1).at("description"), json::Value("Werewolf den"));

    // Every section is optional. A document without them passes unchanged, and no empty sections
    // are added.
    json::Value absent = json::parse(R"({"err":0})");
    apply_connect_species_suppression(absent);
    EXPECT_EQ(absent, json::parse(R"({"err":0})"));
}

TEST(SpeciesSuppression, ConnectFaultsFailTheWholeAnswer) {
    // A member that is present must be well formed: a null section is refused here, though an
    // absent one is accepted. The ethical list must reach index 50, so 50 entries (0 to 49) are
    // too few. Population rows are unique by reserve and index together, whatever the animal. A
    // suppressed name that would survive the edit, in either letter case, fails the document, as
    // in "A werewolf roams", where the words stand before the part that is cut.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "connect species projection is invalid"},
        {R"({"ethical":)" + ethical(50) + "}", "connect ethical projection is invalid"},
        {R"({"ethical":null})", "connect ethical projection is invalid"},
        {R"({"ethical":[[-1]]})", "connect ethical projection is invalid"},
        {R"({"spawn_licenses":[0,2]})", "connect spawn-license projection is invalid"},
        {R"({"spawn_licenses":[true]})", "connect spawn-license projection is invalid"},
        {R"({"species":[{"variant_id":"3"}]})", "species identity is invalid"},
        {R"({"species":[{"variant_id":2147483648}]})", "species identity is invalid"},
        {R"({"species":[{"variant_id":3},{"variant_id":3}]})", "connect species projection is invalid"},
        {R"({"populations":null})", "connect population projection is invalid"},
        {R"({"populations":[{"reserve":9,"index":811,"animal":"Werewolf","spawn_license":1}]})",
         "connect population projection is invalid"},
        {R"({"populations":[{"reserve":2,"index":1,"animal":"SASQUATCH","spawn_license":1}]})",
         "connect population projection is invalid"},
        {R"({"populations":[{"reserve":2,"index":1,"animal":"","spawn_license":1}]})",
         "connect population projection is invalid"},
        {R"({"populations":[{"reserve":2,"index":-1,"animal":"a","spawn_license":1}]})",
         "connect population projection is invalid"},
        {R"({"populations":[{"reserve":2,"index":1,"animal":"a","spawn_license":1},{"reserve":2,"index":1,"animal":"b","spawn_license":1}]})",
         "connect population projection is invalid"},
        {R"({"species_ammo":[{"ammo":[],"species_id":"5","x":1}]})",
         "connect species-ammunition projection is invalid"},
        {R"({"species_ammo":[{"ammo":[],"species_id":"a\tb"}]})", "connect species-ammunition projection is invalid"},
        {R"({"species_ammo":[{"ammo":[],"species_id":"5"},{"ammo":[],"species_id":"5"}]})",
         "connect species-ammunition projection is invalid"},
        {R"({"locations_descr":[{"id":1000,"description":"A werewolf roams<br/><b>Rare Prey</b><br/>Werewolf"}]})",
         "connect location projection is invalid"},
        {R"({"locations_descr":[{"id":1000,"description":"Lodge"},{"id":1000,"description":"Lodge"}]})",
         "connect location projection is invalid"},
        {R"({"locations_descr":[{"id":1001,"description":"The SASQUATCH trail"}]})",
         "connect location projection is invalid"},
        {R"({"locations_descr":[{"id":1001,"description":null}]})", "connect location projection is invalid"},
    };
    for (const auto& [text, sentence] : cases) {
        json::Value doc = json::parse(text);
        expect_error<SpeciesSuppressionError>([&] { apply_connect_species_suppression(doc); }, sentence);
    }
    // All values are valid zeros, so only the length, one above the accepted 100'000, can be the
    // reason for the refusal.
    json::Value long_list = json::Object{{"spawn_licenses", json::Array(100'001, json::Value(0))}};
    expect_error<SpeciesSuppressionError>([&] { apply_connect_species_suppression(long_list); },
                                          "connect spawn-license projection is invalid");
    // The list is filled with ones, so the 0 found at index 50 must come from the suppression.
    json::Value longest = json::Object{{"spawn_licenses", json::Array(100'000, json::Value(1))}};
    apply_connect_species_suppression(longest);
    EXPECT_EQ(longest.at("spawn_licenses").at(50), json::Value(0));
}

TEST(SpeciesSuppression, ApplicationDocument) {
    // Records are keyed by id here, not variant_id, and reserves carry plain lists of species ids.
    // The items entry with id 31 is there to show that the number has no effect outside the
    // species sections.
    json::Value doc = json::parse(
        R"({"species":[{"id":31,"ethicalAmmo":[1]},{"id":7,"ethicalAmmo":null},{"id":50},{"id":3,"ethicalAmmo":[]}],)"
        R"("reserves":[{"id":9,"species":[7,50,3]},{"id":1,"species":[]}],)"
        R"("locations":[{"id":1000,"description":"Lodge<br/><b>Rare Prey</b><br/>Werewolf"},{"id":900,"description":"Werewolf"}],)"
        R"("items":[{"id":31}]})");
    apply_application_species_suppression(doc);
    // Comparing the whole text also proves that member order, the null ethicalAmmo and the empty
    // species list of reserve 1 come through untouched.
    EXPECT_EQ(json::to_answer_json(doc),
              R"({"species":[{"id":7,"ethicalAmmo":null},{"id":3,"ethicalAmmo":[]}],)"
              R"("reserves":[{"id":9,"species":[7,3]},{"id":1,"species":[]}],)"
              R"("locations":[{"id":1000,"description":"Lodge"},{"id":900,"description":"Werewolf"}],)"
              R"("items":[{"id":31}]})");
    // A null species member is left alone, while the case table below shows an object in its place
    // being refused.
    json::Value bare = json::parse(R"({"species":null,"other":[1]})");
    apply_application_species_suppression(bare);
    EXPECT_EQ(bare, json::parse(R"({"species":null,"other":[1]})"));

    // Species 50 was removed quietly from reserve 9 above, but 31 in the reserve here fails the
    // document. The location cases differ too: a werewolf in the text of location 1000 outside the
    // removable tail is an error, and the id must be a number.
    const std::pair<std::string, std::string> cases[] = {
        {"1", "application species projection is invalid"},
        {R"({"species":{}})", "application species projection is invalid"},
        {R"({"species":[{"id":true}]})", "species identity is invalid"},
        {R"({"species":[{"id":4},{"id":4}]})", "application species projection is invalid"},
        {R"({"species":[{"id":4,"ethicalAmmo":[1.5]}]})", "application species projection is invalid"},
        {R"({"reserves":[{"id":1,"species":[3,31]}]})", "application reserve projection is invalid"},
        {R"({"reserves":[{"id":0,"species":[]}]})", "application reserve projection is invalid"},
        {R"({"reserves":[{"id":1,"species":[3,3]}]})", "application reserve projection is invalid"},
        {R"({"reserves":[{"id":1,"species":[]},{"id":1,"species":[]}]})", "application reserve projection is invalid"},
        {R"({"locations":[{"id":1000,"description":"Werewolf lodge"}]})", "application location projection is invalid"},
        {R"({"locations":[{"id":"1000"}]})", "application location projection is invalid"},
    };
    for (const auto& [text, sentence] : cases) {
        // Each case parses its own document, since the call edits its argument.
        json::Value d = json::parse(text);
        expect_error<SpeciesSuppressionError>([&] { apply_application_species_suppression(d); }, sentence);
    }
}

}  // namespace
}  // namespace brackmoor::server::launch
