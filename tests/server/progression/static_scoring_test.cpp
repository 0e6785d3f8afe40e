/*
 * Checks that the scoring configuration and animal bounds loaders refuse a malformed document with
 * the right sentence, and that a loaded configuration gives exact scores, rewards and ammunition
 * answers. Most refusal cases parse the valid demo text, break one thing, write the result to a
 * temporary directory and compare the loader's message. Faults that a parsed document cannot hold,
 * such as duplicate keys or NaN, are made in the raw text instead. Scores are compared both with
 * fixed numbers and with Python's decimal module. The demo files are shared and only read; what a
 * test changes goes into its own directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include "common/numbers.hpp"
#include "common/json_oracle.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/progression/static_scoring.hpp"

namespace {

namespace json = brackmoor::json;
namespace numbers = brackmoor::numbers;
using brackmoor::testing::DemoScoringFiles;
using brackmoor::testing::TempDir;
using brackmoor::testing::write_file;
using json::Value;
using namespace brackmoor::server::progression;

using Edit = std::function<void(Value&)>;

// Turns a load into a string so that a table of cases can compare it. Only ScoringConfigError and
// what derives from it is caught; another exception type escapes and fails the test. The
// parentheses keep the success value from being mistaken for a loader sentence.
std::string message_of(const std::function<void()>& load) {
    try {
        load();
    } catch (const ScoringConfigError& error) {
        return error.what();
    }
    return "(loaded)";
}

// Returns a reference into the document, so an edit through it changes what is later written to
// disk. A wrong index throws instead of adding a row.
Value& row(Value& doc, const char* list, std::size_t index) { return doc.at(list).as_array().at(index); }
// Replaces the key if it is there and adds it if not, so the same helper serves both for wrong
// values and for keys the shape check must refuse.
void set(Value& object, const char* key, Value value) { object.as_object().insert_or_assign(key, std::move(value)); }

// Pairs one change to a valid document with the exact sentence it must cause. The edit works in
// place on the document it is given, so each case needs a freshly parsed one.
struct EditCase {
    const char* expected;
    Edit edit;
};

// Gives each test its own directory, which is why tests can reuse file names. GoogleTest builds a
// new fixture object per test, while the demo files come from one shared object held by const
// reference.
class StaticScoring : public ::testing::Test {
protected:
    TempDir dir;
    const DemoScoringFiles& demo = DemoScoringFiles::get();

    // Parses the demo text anew on each call, so no edit carries over to the next case, and
    // overwrites the same config.json. The document is serialized again before loading, so an edit
    // can only express what a parsed value can hold.
    std::string load_config_edit(const Edit& edit) {
        Value doc = json::parse(demo.config_text());
        edit(doc);
        write_file(dir / "config.json", json::to_document_json(doc));
        return message_of([&] { load_static_scoring_config(dir / "config.json"); });
    }
    // Same path as load_config_edit, but from the bounds text and through the bounds loader, so an
    // edit must address the bounds document's keys.
    std::string load_bounds_edit(const Edit& edit) {
        Value doc = json::parse(demo.bounds_text());
        edit(doc);
        write_file(dir / "bounds.json", json::to_document_json(doc));
        return message_of([&] { load_static_animal_scoring_bounds(dir / "bounds.json"); });
    }
};

TEST_F(StaticScoring, EachConfigurationCheckHasItsMessage) {
    // Where an edit breaks several rules, the expected sentence shows which check comes first. "
    // demo.arc" fails as text, before the path check that refuses "x/demo.tab", "." and a trailing
    // slash. A max_score of "300" or 1e13 is not an acceptable number, while 1 is one and fails
    // only against its row's interval. In the summary a count written as 59.0 gets the same
    // refusal as the wrong count 61. Moving a check in the loader can therefore change which
    // sentence a case gets.
    const std::vector<EditCase> cases = {
        {"static scoring configuration has an unsupported shape", [](Value& d) { set(d, "extra", 1); }},
        {"static scoring configuration has an unsupported schema",
         [](Value& d) { set(d, "schema", "brackmoor-veltane-static-scoring-config/v2"); }},
        {"static scoring provenance has an unsupported shape",
         [](Value& d) { d.at("provenance").as_object().erase("resource_flags"); }},
        {"archive is invalid", [](Value& d) { set(d.at("provenance"), "archive", " demo.arc"); }},
        {"static scoring provenance contains a path", [](Value& d) { set(d.at("provenance"), "catalogue", "x/demo.tab"); }},
        {"static scoring provenance contains a path", [](Value& d) { set(d.at("provenance"), "archive", "."); }},
        {"static scoring provenance contains a path", [](Value& d) { set(d.at("provenance"), "ethical_ammo_source", "ammo.json/"); }},
        {"resource_offset is invalid", [](Value& d) { set(d.at("provenance"), "resource_offset", -1); }},
        {"static scoring resource hash is invalid", [](Value& d) { set(d.at("provenance"), "resource_hash", "0x5C0A1E07"); }},
        {"static scoring provenance digest is invalid",
         [](Value& d) { set(d.at("provenance"), "ethical_ammo_sha256", std::string(64, 'A')); }},
        {"static scoring species rows have an invalid shape", [](Value& d) { set(d, "species", json::Array{}); }},
        {"static scoring species row has an unsupported shape", [](Value& d) { set(row(d, "species", 3), "note", "x"); }},
        {"species ID is invalid", [](Value& d) { set(row(d, "species", 3), "id", true); }},
        {"species define is invalid", [](Value& d) { set(row(d, "species", 3), "define", ""); }},
        {"species family is invalid", [](Value& d) { set(row(d, "species", 3), "species", "demo\x01"); }},
        {"scorer family is invalid", [](Value& d) { set(row(d, "species", 3), "scorer", 7); }},
        {"static scoring configuration is invalid", [](Value& d) { set(row(d, "species", 3), "max_score", "300"); }},
        {"static scoring configuration is invalid", [](Value& d) { set(row(d, "species", 3), "max_score", 1e13); }},
        {"static scoring configuration is invalid", [](Value& d) { set(row(d, "species", 5), "scale_factor", false); }},
        {"static scoring interval or multiplier is invalid", [](Value& d) { set(row(d, "species", 3), "max_score", 1); }},
        {"static scoring interval or multiplier is invalid",
         [](Value& d) { set(row(d, "species", 3), "css_multiplier", -0.5); }},
        {"static scoring species IDs are not unique", [](Value& d) { set(row(d, "species", 4), "id", 3); }},
        {"ethical-ammunition rows have an invalid shape", [](Value& d) { set(d, "ethical_ammo_by_base_species", json::Object{}); }},
        {"ethical-ammunition row has an unsupported shape",
         [](Value& d) { row(d, "ethical_ammo_by_base_species", 2).as_object().erase("permitted_ammo_item_ids"); }},
        {"base species ID is invalid", [](Value& d) { set(row(d, "ethical_ammo_by_base_species", 2), "base_species_id", -1); }},
        {"ethical-ammunition item list has an invalid shape",
         [](Value& d) {
             // The 4097 ids are distinct and non-negative, so neither the id check nor the
             // duplicate check explains the refusal: only the length of the list is left.
             json::Array items;
             for (int i = 0; i < 4097; ++i) items.emplace_back(i);
             set(row(d, "ethical_ammo_by_base_species", 2), "permitted_ammo_item_ids", std::move(items));
         }},
        {"ammunition item ID is invalid",
         [](Value& d) { set(row(d, "ethical_ammo_by_base_species", 2), "permitted_ammo_item_ids", json::Array{Value(1.5)}); }},
        {"ethical-ammunition item IDs are not unique",
         [](Value& d) { set(row(d, "ethical_ammo_by_base_species", 2), "permitted_ammo_item_ids", json::Array{Value(4), Value(4)}); }},
        {"ethical-ammunition base species IDs are not unique",
         [](Value& d) { set(row(d, "ethical_ammo_by_base_species", 3), "base_species_id", 2); }},
        {"ethical-ammunition base species IDs are not contiguous",
         [](Value& d) {
             // Must be a reference: with plain auto the erase would work on a copy and the
             // document would load unchanged.
             auto& rows = d.at("ethical_ammo_by_base_species").as_array();
             // The remaining ids are still unique, so the duplicate check passes and the gap is
             // found. The row count no longer fits the summary either, so the contiguity check has
             // to run before the summary comparison.
             rows.erase(rows.begin() + 2);  // 0, 1, 3, ...
         }},
        {"extended-species links have an invalid shape", [](Value& d) { set(d, "extended_species_base_links", "none"); }},
        {"extended-species link has an unsupported shape",
         [](Value& d) { row(d, "extended_species_base_links", 0).as_object().erase("base_species_id"); }},
        {"extended species ID is invalid",
         [](Value& d) { set(row(d, "extended_species_base_links", 0), "extended_species_id", "100"); }},
        {"extended-species link references an unknown species",
         [](Value& d) { set(row(d, "extended_species_base_links", 0), "extended_species_id", 200); }},
        {"extended-species link references an unknown species",
         [](Value& d) {
             // A base with a species row but no ethical row.
             set(row(d, "extended_species_base_links", 0), "base_species_id", 101);
         }},
        {"extended-species link is invalid or duplicated",
         [](Value& d) { set(row(d, "extended_species_base_links", 1), "extended_species_id", 100); }},
        {"extended-species link is invalid or duplicated",
         [](Value& d) {
             set(row(d, "extended_species_base_links", 0), "extended_species_id", 5);
             set(row(d, "extended_species_base_links", 0), "base_species_id", 5);
         }},
        {"extended-species link crosses species families",
         [](Value& d) { set(row(d, "extended_species_base_links", 0), "base_species_id", 2); }},
        {"static scoring summary has an unsupported shape", [](Value& d) { d.at("summary").as_object().erase("scorer_family_count"); }},
        {"static scoring family counts do not match its rows",
         [](Value& d) { set(d.at("summary").at("scorer_family_counts"), "CoyoteScore", 2); }},
        {"static scoring summary does not match its rows", [](Value& d) { set(d.at("summary"), "species_config_count", 61); }},
        {"static scoring summary does not match its rows", [](Value& d) { set(d.at("summary"), "ethical_base_species_count", 59.0); }},
    };
    for (const auto& c : cases) EXPECT_EQ(load_config_edit(c.edit), c.expected);
    // The control case: an edit that does nothing must load. It proves that parsing and writing
    // the demo again causes no refusal by itself, so each refusal above comes from its edit.
    EXPECT_EQ(load_config_edit([](Value&) {}), "(loaded)");
}

TEST_F(StaticScoring, EachAnimalBoundsCheckHasItsMessage) {
    // The explicit Value& return type matters. Without it the lambda would return a copy of the
    // row, the edits would change that copy, and the cases using it would report "(loaded)".
    const auto animal = [](Value& d) -> Value& { return row(d, "animals", 4); };
    // Several values are well formed and fail only against another part of the document:
    // demo_animals_c.arc is a proper archive name without a catalogue entry, and
    // demo_animals_a.arc does not belong to the index catalogue. The runtime classes 0 and 256 lie
    // just outside the two ends of the accepted range. An id of 4.0 is refused because ids must be
    // integers, not merely whole numbers.
    const std::vector<EditCase> cases = {
        {"static animal bounds have an unsupported shape", [](Value& d) { d.as_object().erase("summary"); }},
        {"static animal bounds have an unsupported schema", [](Value& d) { set(d, "schema", 1); }},
        {"static animal bounds provenance has an unsupported shape", [](Value& d) { set(d.at("provenance"), "x", 1); }},
        {"static animal bounds catalogues have an invalid shape", [](Value& d) { set(d.at("provenance"), "catalogues", json::Object{}); }},
        {"catalogue name is invalid", [](Value& d) { set(d.at("provenance").at("catalogues"), "-demo.tab", 1); }},
        {"catalogue header is invalid", [](Value& d) { set(d.at("provenance").at("catalogues"), "demo_animals_a.tab", -2); }},
        {"catalogue entry count is invalid", [](Value& d) { set(d.at("provenance"), "catalogue_entry_count", 0); }},
        {"animal index archive is invalid", [](Value& d) { set(d.at("provenance"), "animal_index_archive", "demo_animal_index.tab"); }},
        {"animal index catalogue is invalid", [](Value& d) { set(d.at("provenance"), "animal_index_catalogue", "demo index.tab"); }},
        {"animal index provenance is inconsistent", [](Value& d) { set(d.at("provenance"), "animal_index_archive", "demo_animals_a.arc"); }},
        {"animal index resource hash is invalid", [](Value& d) { set(d.at("provenance"), "animal_index_resource_hash", "0x0badf00"); }},
        {"animal index resource digest is invalid", [](Value& d) { set(d.at("provenance"), "animal_index_resource_sha256", "00"); }},
        {"static animal bounds rows have an invalid shape", [](Value& d) { set(d, "animals", json::Array{}); }},
        {"static animal bounds row has an unsupported shape", [animal](Value& d) { animal(d).as_object().erase("max_health"); }},
        {"base species ID is invalid", [animal](Value& d) { set(animal(d), "base_species_id", 4.0); }},
        {"animal type is invalid", [animal](Value& d) { set(animal(d), "animal_type", "deer "); }},
        {"animal resource archive is invalid", [animal](Value& d) { set(animal(d), "resource_archive", "demo_animals_a.tab"); }},
        {"animal resource archive has no catalogue provenance", [animal](Value& d) { set(animal(d), "resource_archive", "demo_animals_c.arc"); }},
        {"animal resource hash is invalid", [animal](Value& d) { set(animal(d), "resource_hash", "5c0a1e07"); }},
        {"animal resource digest is invalid", [animal](Value& d) { set(animal(d), "resource_sha256", Value()); }},
        {"animal resource resolution is unsupported", [animal](Value& d) { set(animal(d), "resolution", "name"); }},
        {"animal class token is invalid", [animal](Value& d) { set(animal(d), "animal_class_token", ""); }},
        {"runtime animal class is invalid", [animal](Value& d) { set(animal(d), "runtime_animal_class", 256); }},
        {"runtime animal class is invalid", [animal](Value& d) { set(animal(d), "runtime_animal_class", 0); }},
        {"static animal bounds contain a negative value", [animal](Value& d) { set(animal(d), "critical_death_health_threshold", -0.5); }},
        {"maximum health must be positive", [animal](Value& d) { set(animal(d), "max_health", 0); }},
        {"maximum wound time must be positive", [animal](Value& d) { set(animal(d), "max_wound_time_seconds", 0.0); }},
        {"static animal weight interval is invalid", [animal](Value& d) { set(animal(d), "min_weight_female_kg", 1000); }},
        {"static animal visual-scale interval is invalid", [animal](Value& d) { set(animal(d), "min_visual_scale", 0); }},
        {"static animal visual-scale interval is invalid", [animal](Value& d) { set(animal(d), "max_visual_scale", 0.5); }},
        {"static animal bounds are invalid", [animal](Value& d) { set(animal(d), "max_health", "100"); }},
        {"static animal bounds IDs are not unique", [animal](Value& d) { set(animal(d), "base_species_id", 3); }},
        {"static animal bounds IDs are not contiguous", [](Value& d) { d.at("animals").as_array().pop_back(); d.at("animals").as_array().erase(d.at("animals").as_array().begin()); }},
        {"static animal bounds summary has an unsupported shape", [](Value& d) { set(d, "summary", json::Object{}); }},
        {"static animal bounds summary does not match its rows", [](Value& d) { set(d.at("summary"), "base_animal_type_count", 58); }},
        {"static animal resolution summary is unsupported", [](Value& d) { set(d.at("summary").at("resolution_counts"), "other", 1); }},
        {"static animal resolution count is invalid", [](Value& d) { set(d.at("summary").at("resolution_counts"), "canonical_name", 0); }},
        {"static animal resolution counts do not match its rows", [](Value& d) { d.at("summary").at("resolution_counts").as_object().erase("virtual_path_hash"); }},
    };
    for (const auto& c : cases) EXPECT_EQ(load_bounds_edit(c.edit), c.expected);
    EXPECT_EQ(load_bounds_edit([](Value&) {}), "(loaded)");
}

TEST_F(StaticScoring, UnreadableFilesAreUnavailable) {
    // Runs both loaders on one path, so each kind of unreadable file is checked for both. The
    // content may belong to the other loader, which does not matter here: the file has to be
    // refused before its content is judged.
    const auto both = [&](const std::filesystem::path& p) {
        return std::make_pair(message_of([&] { load_static_scoring_config(p); }),
                              message_of([&] { load_static_animal_scoring_bounds(p); }));
    };
    const std::pair<std::string, std::string> unavailable{"static scoring configuration is unavailable",
                                                          "static animal bounds are unavailable"};
    // An empty file counts as unavailable, not as invalid JSON.
    write_file(dir / "empty.json", "");
    EXPECT_EQ(both(dir / "empty.json"), unavailable);
    std::string big = demo.config_text();
    // JSON allows trailing blanks, so padding with spaces leaves the document valid and makes the
    // size, one byte over the limit, its only fault.
    big.resize(STATIC_SCORING_MAX_BYTES + 1, ' ');
    write_file(dir / "big.json", big);
    EXPECT_EQ(both(dir / "big.json"), unavailable);
    big.resize(STATIC_SCORING_MAX_BYTES);  // at the bound it is read (and is the valid demo file)
    write_file(dir / "at-bound.json", big);
    EXPECT_NO_THROW(load_static_scoring_config(dir / "at-bound.json"));
    // The link leads to the valid demo configuration, so a loader that followed it would succeed.
    // The refusal is about the link itself.
    std::filesystem::create_symlink(demo.config_path(), dir / "link.json");
    EXPECT_EQ(both(dir / "link.json"), unavailable);
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_EQ(both(dir / "folder.json"), unavailable);
    EXPECT_EQ(both(dir / "missing.json"), unavailable);
    const std::string fifo = (dir / "fifo.json").string();
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test; the loaders must refuse it without waiting. The assertion stops the test if the pipe
    // could not be made, since a missing path gives the same message and would hide the failure.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(both(fifo), unavailable);
}

TEST_F(StaticScoring, PinIsCheckedBeforeParsing) {
    const auto pins = demo.pins();
    std::string lower = pins.static_scoring_config_sha256;
    // Lowercase hex names the same digest, yet a pin must be written in uppercase: it is refused
    // as an invalid digest rather than compared and reported as a mismatch. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(message_of([&] { load_static_scoring_config(demo.config_path(), lower); }),
              "static scoring configuration expected digest is invalid");
    // All three characters are hex digits, so only the length is wrong.
    EXPECT_EQ(message_of([&] { load_static_animal_scoring_bounds(demo.bounds_path(), std::string("ABC")); }),
              "static animal bounds expected digest is invalid");

    // One changed byte that also breaks the JSON: the pin fails first.
    std::string text = demo.config_text();
    text[0] = 'X';
    write_file(dir / "changed.json", text);
    EXPECT_EQ(message_of([&] { load_static_scoring_config(dir / "changed.json", pins); }),
              "static scoring configuration hash does not match the pin");
    // The same file without a pin gets as far as the parser. Together with the call above, this
    // shows that the hash decides before a byte is parsed.
    EXPECT_EQ(message_of([&] { load_static_scoring_config(dir / "changed.json"); }),
              "static scoring configuration is invalid JSON");
    std::string bounds = demo.bounds_text();
    // Overwriting one byte keeps the length, so the size cannot give the change away. The sentence
    // has to be about the hash, whatever the parser would make of the text.
    bounds[bounds.size() - 2] = ' ';
    write_file(dir / "changed-bounds.json", bounds);
    EXPECT_EQ(message_of([&] { load_static_animal_scoring_bounds(dir / "changed-bounds.json", pins); }),
              "static animal bounds hash does not match the pin");

    // Without a pin the measured digest is still recorded.
    EXPECT_EQ(load_static_scoring_config(demo.config_path()).artifact_sha256(), pins.static_scoring_config_sha256);
}

TEST_F(StaticScoring, JsonFaultsAndExactNumbers) {
    const std::string base = demo.config_text();
    // Edits the text instead of a parsed value, because NaN, repeated keys and stray commas would
    // not survive parsing and writing. Only the first match is replaced. If the searched text is
    // absent, the check reports it and the replace then throws std::out_of_range, so a change in
    // the demo's number format shows up here.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_file(dir / "c.json", text);
        return message_of([&] { load_static_scoring_config(dir / "c.json"); });
    };
    // NaN and Infinity are not JSON, so the message names the token. 1e400 is correct JSON syntax
    // and reaches the configuration's number check, which refuses it with the general sentence.
    EXPECT_EQ(with("\"max_score\": 120.5", "\"max_score\": NaN"), "unsupported JSON number: NaN");
    EXPECT_EQ(with("\"max_score\": 120.5", "\"max_score\": -Infinity"), "unsupported JSON number: -Infinity");
    EXPECT_EQ(with("\"max_score\": 120.5", "\"max_score\": 1e400"), "static scoring configuration is invalid");
    EXPECT_EQ(with("\"max_score\": 120.5", "\"max_score\": 120.5, \"max_score\": 1"),
              "static scoring configuration has duplicate JSON keys");
    EXPECT_EQ(with("\"max_score\": 120.5", "\"max_score\": 120.5,"), "static scoring configuration is invalid JSON");
    EXPECT_EQ(with("\"min_score\": 10.0", "\"min_score\": true"), "static scoring configuration is invalid");

    // 1.0 stays the exact decimal 1.0; a 40-digit multiplier is kept whole.
    std::string text = base;
    // The 17 is the length of the searched text: 11 for the quoted key, 2 for the colon and blank,
    // 4 for 10.0. The 21 below and the 19 for max_health are found the same way, and each must
    // change with its search text.
    text.replace(text.find("\"min_score\": 10.0"), 17, "\"min_score\": 1.0");
    // A double carries about 17 significant digits and would read this as plain 1, so getting the
    // same text back shows that the value never passed through one.
    const std::string forty = "1.000000000000000000000000000000000000001";
    text.replace(text.find("\"css_multiplier\": 1.5"), 21, "\"css_multiplier\": " + forty);
    write_file(dir / "exact.json", text);
    const StaticScoringConfig config = load_static_scoring_config(dir / "exact.json");
    // Compared as text because 1.0 and 1 are equal as numbers; only the text shows that the
    // written scale was kept.
    EXPECT_EQ(config.rule(0).min_score.to_string(), "1.0");
    EXPECT_EQ(config.rule(0).css_multiplier.to_string(), forty);
    EXPECT_EQ(config.rule(0).max_score.to_string(), "120.5");

    std::string bounds = demo.bounds_text();
    // Both values are equal, and the repeated key is still refused. The bounds loader gives the
    // same sentence here as the configuration loader.
    bounds.replace(bounds.find("\"max_health\": 100.0"), 19, "\"max_health\": 100.0, \"max_health\": 100.0");
    write_file(dir / "dup-bounds.json", bounds);
    EXPECT_EQ(message_of([&] { load_static_animal_scoring_bounds(dir / "dup-bounds.json"); }),
              "static scoring configuration has duplicate JSON keys");
}

// A configuration with the rows the CSS cases need.
StaticScoringConfig css_config(const TempDir& dir, const DemoScoringFiles& demo) {
    Value doc = json::parse(demo.config_text());
    // Changes only the three numbers the formula uses, so the rest of the row stays valid and the
    // loader accepts the result. It takes a row index, and the cases below use the same number as
    // species id.
    const auto rule = [&](std::size_t index, Value min, Value max, Value mult) {
        Value& r = row(doc, "species", index);
        set(r, "min_score", std::move(min));
        set(r, "max_score", std::move(max));
        set(r, "css_multiplier", std::move(mult));
    };
    rule(0, Value(100), Value(300), Value(1.5));
    rule(1, Value(0), Value(100), Value(1));
    // An interval this narrow with a large multiplier makes a score too big to round, which the
    // "CSS is unavailable" case below relies on.
    rule(2, Value(0), Value(1e-12), Value(1000));
    // Equal ends, even written as 5 and 5.0, pass the loader. Dividing by max - min would then
    // divide by zero, so scoring has to raise NoScoringRangeError instead.
    rule(3, Value(5), Value(5.0), Value(1));
    write_file(dir / "css.json", json::to_document_json(doc));
    return load_static_scoring_config(dir / "css.json");
}

TEST_F(StaticScoring, CssAgainstPythonDecimal) {
    const StaticScoringConfig config = css_config(dir, demo);
    struct Row {
        std::int64_t species;
        const char* min;
        const char* max;
        const char* mult;
        double raw;
        double css;
    };
    // The score is (raw - min) / (max - min) * 100 * mult, rounded to one decimal: for 200 it is
    // 100 / 200 * 100 * 1.5 = 75. It is not clamped, so 50 gives -37.5. Halves move away from
    // zero, so 0.25 becomes 0.3 and -0.25 becomes -0.3. The texts for min, max and mult are sent
    // to Python only and must repeat the values set in css_config.
    const std::vector<Row> rows = {
        {0, "100", "300", "1.5", 200, 75.0},   {0, "100", "300", "1.5", 100, 0.0},
        {0, "100", "300", "1.5", 50, -37.5},   {0, "100", "300", "1.5", 300, 150.0},
        {0, "100", "300", "1.5", 200.03, 75.0}, {1, "0", "100", "1", 0.25, 0.3},
        {1, "0", "100", "1", -0.25, -0.3},
    };
    std::string input;
    // The raw score is sent as its shortest round-trip text, the same reading calculate_css gives
    // a double. Sending the exact binary value could move a case across a rounding edge.
    for (const auto& r : rows) input += std::string(r.min) + " " + r.max + " " + r.mult + " " + numbers::python_repr(r.raw) + "\n";
    const auto expected = brackmoor::testing::run_python(R"PY(
import sys
from decimal import Decimal, ROUND_HALF_UP
for line in open(sys.argv[1]):
    mn, mx, mult, raw = [Decimal(x) for x in line.split()]
    print(repr(float((((raw - mn) / (mx - mn)) * 100 * mult).quantize(Decimal('0.1'), rounding=ROUND_HALF_UP))))
)PY", input);
    ASSERT_EQ(expected.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double css = config.calculate_css(rows[i].species, rows[i].raw);
        // Comparing the printed forms also tells -0.0 from 0.0, which an equality of doubles does
        // not.
        EXPECT_EQ(numbers::python_repr(css), expected[i]) << i;
        EXPECT_EQ(css, rows[i].css) << i;
    }
    // Integers are exact; 75.0225 rounds to 75.0.
    EXPECT_EQ(config.calculate_css(0, Value(200)), 75.0);
    EXPECT_EQ(config.calculate_css(0, Decimal28::from_json_number_text("200.03")), 75.0);

    // A widened binary32 0.1 is read through its shortest text.
    const double widened = static_cast<double>(0.1F);
    EXPECT_EQ(Decimal28::from_double(widened).to_string(), "0.10000000149011612");
    EXPECT_EQ(config.calculate_css(1, widened), 0.1);
    EXPECT_EQ(config.calculate_css(1, 0.05), 0.1);  // half up
    // Just below the half, the score must fall to 0.0. Rounding in two steps, first to a few
    // digits and then to one decimal, would turn it into 0.05 and then 0.1.
    EXPECT_EQ(config.calculate_css(1, 0.049999999999), 0.0);

    // 1e12 / 1e-12 * 100 * 1000 is 1e29. With one decimal it needs 31 digits, more than the 28 of
    // Python's default decimal context, so no rounded score can be given. The raw score itself is
    // still within the accepted range.
    EXPECT_STREQ(message_of([&] { config.calculate_css(2, 1e12); }).c_str(), "CSS is unavailable");
    // Unusable raw scores must raise std::invalid_argument with a fixed sentence.
    // ScoringConfigError is caught first and returned as its name, so a configuration error cannot
    // pass for an input error even if it shares that base class.
    const auto value_error = [&](auto&& call) {
        try {
            call();
        } catch (const ScoringConfigError&) {
            return std::string("ScoringConfigError");
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(none)");
    };
    EXPECT_EQ(value_error([&] { config.calculate_css(0, std::nan("")); }), "raw score must be finite");
    EXPECT_EQ(value_error([&] { config.calculate_css(0, INFINITY); }), "raw score must be finite");
    // A finite double can still get the "finite" sentence: 1e13 is beyond the accepted size, while
    // 1e12 on the next line is taken.
    EXPECT_EQ(value_error([&] { config.calculate_css(0, 1e13); }), "raw score must be finite");
    EXPECT_EQ(value_error([&] { config.calculate_css(0, 1e12); }), "(none)");
    EXPECT_EQ(value_error([&] { config.calculate_css(0, Value(true)); }), "raw score must be numeric");
    EXPECT_EQ(value_error([&] { config.calculate_css(0, Value("200")); }), "raw score must be numeric");
    EXPECT_THROW(config.calculate_css(3, 5.0), NoScoringRangeError);
    // The lambda returns an empty string if nothing is thrown, so a missing exception fails the
    // comparison. The text must name the species.
    EXPECT_STREQ([&] {
        try {
            config.calculate_css(3, 5.0);
        } catch (const NoScoringRangeError& e) {
            return std::string(e.what());
        }
        return std::string();
    }().c_str(), "species 3 has no scoring interval");
    // A valid id without a row is an unknown species; a negative number is not a valid id at all
    // and raises the configuration error.
    EXPECT_THROW(config.calculate_css(99, 1.0), UnknownSpeciesError);
    EXPECT_THROW(config.calculate_css(-1, 1.0), ScoringConfigError);
}

TEST_F(StaticScoring, EmReward) {
    // Halves round up, so 12.5 gives 13 where rounding to the nearest even number would give 12.
    EXPECT_EQ(calculate_em_reward(12.5), 13);
    EXPECT_EQ(calculate_em_reward(12.49), 12);
    EXPECT_EQ(calculate_em_reward(0.0), 0);
    EXPECT_EQ(calculate_em_reward(Value(7)), 7);
    EXPECT_EQ(calculate_em_reward(2.675), 3);  // the double's shortest text, not its binary value
    try {
        calculate_em_reward(-0.1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CSS cannot be negative when calculating a reward");
    }
    // true is refused and not counted as 1, as with raw scores.
    EXPECT_THROW(calculate_em_reward(Value(true)), std::invalid_argument);
    EXPECT_THROW(calculate_em_reward(std::nan("")), std::invalid_argument);
}

TEST_F(StaticScoring, LookupsOfTheDemoConfiguration) {
    const StaticScoringConfig config = load_static_scoring_config(demo.config_path(), demo.pins());
    // A linked species resolves to its base, 100 to 0 and 106 to 6, and an id without a link
    // resolves to itself.
    EXPECT_EQ(config.base_species_id(100), 0);
    EXPECT_EQ(config.base_species_id(106), 6);
    EXPECT_EQ(config.base_species_id(7), 7);
    EXPECT_EQ(config.base_species_id(400), 400);  // no link and no row: the id itself
    // A result from base_species_id does not prove that the species exists: 400 passes there and
    // fails here. The exception carries the id, so a caller need not parse the message.
    EXPECT_THROW(config.rule(400), UnknownSpeciesError);
    try {
        config.rule(400);
    } catch (const UnknownSpeciesError& e) {
        EXPECT_EQ(e.species_id(), 400);
    }
    EXPECT_THROW(config.base_species_id(-1), ScoringConfigError);
    // This is 2^31, one more than the largest 32-bit signed integer. With -1 refused as well, ids
    // stay within 0 to 2147483647.
    EXPECT_THROW(config.base_species_id(2147483648LL), ScoringConfigError);
    // A non-typical species checks its base species' list.
    EXPECT_TRUE(config.is_permitted_ammo(101, 7010));
    EXPECT_FALSE(config.is_permitted_ammo(101, 7100));
    EXPECT_TRUE(config.is_permitted_ammo(1, 7999));
    // An unknown species throws instead of answering false, so "not permitted" cannot be confused
    // with "no such species". A negative item id likewise throws rather than counting as an item
    // not in the list.
    EXPECT_THROW(config.is_permitted_ammo(400, 7999), UnknownSpeciesError);
    try {
        config.is_permitted_ammo(1, -5);
        FAIL();
    } catch (const ScoringConfigError& e) {
        EXPECT_STREQ(e.what(), "ammunition item ID is invalid");
    }
    EXPECT_EQ(config.species_defines().size(), 62U);
    EXPECT_EQ(config.species_defines().at(106), "DEMO_SPECIES_106");
    // Loading with pins does not record the policy digest. with_css_policy returns a configuration
    // that carries it, and the const original stays without one.
    EXPECT_FALSE(config.css_policy_sha256().has_value());
    EXPECT_EQ(config.with_css_policy(demo.pins().css_scoring_policy_sha256).css_policy_sha256(),
              demo.pins().css_scoring_policy_sha256);
    // The scale factor is optional per row: row 5 has one and row 6 does not, so callers must test
    // for it before use.
    EXPECT_TRUE(config.rule(5).scale_factor.has_value());
    EXPECT_FALSE(config.rule(6).scale_factor.has_value());
}

}  // namespace
