/*
 * Checks the feed messages for an unpermitted hit and a skill level-up, and the catalogue that
 * turns numeric ids into the names they quote. skill_display_name joins a species name and a
 * branch into the skill name that the level-up builder then takes. Destinations come from a host
 * table, with the defaults used when the builders get none. Bad input is refused by exception, and
 * refusal turns each one into text for comparison.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/feed_messages.hpp"
#include "server/progression/feed_name_catalog.hpp"

namespace {

namespace json = brackmoor::json;
using json::Value;
using namespace brackmoor::server::progression;

// "(built)" is returned inside the try, so it can only mean that the call finished. It differs
// from the expected refusals, so a builder that wrongly accepts its input shows up as a mismatch.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
        return "(built)";
    } catch (const FeedMessageError& e) {
        return e.what();
    } catch (const FeedNameCatalogError& e) {
        return e.what();
    }
}

TEST(FeedMessages, LinesQuoteTheirNamesVerbatim) {
    const auto& hosts = brackmoor::FirstPartyHosts::defaults();
    const Value hit = build_unpermitted_ammunition_message(Value("12 GA Buckshot Shells"), Value("Snow Goose"));
    // Compares the whole serialized text, so key order and number format count as well as the
    // values. The colour 4294967040 does not fit a signed 32-bit integer.
    EXPECT_EQ(json::to_answer_json(hit),
              R"({"update":3,"text":"Unpermitted hit! 12 GA Buckshot Shells is not permitted for Snow Goose. )"
              R"(Check your inbox for more information.","colour":4294967040,"destination":"https://)" +
                  hosts.host(brackmoor::HostRole::avatar) + R"(/doc_64.jpg","timer":-1,"type":100})");

    // Outer whitespace is dropped and the inner run of space, tab and space becomes one space; the
    // branch gets a capital letter.
    const std::string skill = skill_display_name(Value("  Grey \t Wolf  "), Value("tracking"));
    EXPECT_EQ(skill, "Grey Wolf Tracking");
    // A no-break space counts as whitespace too and comes out as a plain space.
    EXPECT_EQ(skill_display_name(Value("Grey\u00A0Wolf"), Value("spotting")), "Grey Wolf Spotting");
    const Value up = build_skill_level_up_message(Value(skill), Value(2));
    EXPECT_EQ(up.at("text").as_string(), "Grey Wolf Tracking skill level up!\nYou've reached Level 2");
    EXPECT_EQ(up.at("destination").as_string(),
              "https://" + hosts.host(brackmoor::HostRole::static_content) + "/static/img/huntericon.png");
    EXPECT_EQ(up.at("timer").as_int64(), 1000);
    // The ten characters are the opening brace, the quoted key and its colon, which pins update as
    // the first key written.
    EXPECT_EQ(json::to_answer_json(up).substr(0, 10), R"({"update":)");

    // An operator's host table moves both destinations.
    const brackmoor::FirstPartyHosts other("vale.example", "vale-beta.example",
                                           {"api.vale.example", "game.vale.example", "engine.vale.example",
                                            "avatar.vale.example", "static.vale.example", "photo.vale.example",
                                            "www.vale.example", "news.vale.example", "signup.vale.example"});
    // Each destination follows its own role: one takes the avatar host, the other the static
    // content host.
    EXPECT_EQ(message_destination(other), "https://avatar.vale.example/doc_64.jpg");
    EXPECT_EQ(message_destination_hunter_icon(other), "https://static.vale.example/static/img/huntericon.png");

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // Level 2 is built above while level 1 is refused, and 2.0 and true are refused although they
    // resemble numbers. A value that is not text, such as null or 51, makes a name unavailable,
    // whereas text of nothing but whitespace makes it empty.
    const std::vector<Case> cases = {
        {"level 1", [] { build_skill_level_up_message(Value("Wolf Tracking"), Value(1)); },
         "skill level is not a reachable level"},
        {"level 2.0", [] { build_skill_level_up_message(Value("Wolf Tracking"), Value(2.0)); },
         "skill level is not a reachable level"},
        {"level true", [] { build_skill_level_up_message(Value("Wolf Tracking"), Value(true)); },
         "skill level is not a reachable level"},
        {"branch weapon", [] { skill_display_name(Value("Wolf"), Value("weapon")); },
         "skill branch has no captured wording"},
        {"branch not text", [] { skill_display_name(Value("Wolf"), Value(1)); }, "skill branch has no captured wording"},
        {"ammunition missing", [] { build_unpermitted_ammunition_message(Value(), Value("Goose")); },
         "ammunition name is unavailable"},
        {"ammunition blank", [] { build_unpermitted_ammunition_message(Value(" \t"), Value("Goose")); },
         "ammunition name is empty"},
        {"species missing", [] { build_unpermitted_ammunition_message(Value("Shells"), Value(51)); },
         "species name is unavailable"},
        {"skill blank", [] { build_skill_level_up_message(Value(""), Value(3)); }, "skill name is empty"},
        {"species blank", [] { skill_display_name(Value("  "), Value("tracking")); }, "species name is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.expected) << c.name;
}

TEST(FeedMessages, NameCatalogueFromTheSeed) {
    // Mixes usable rows with ones the catalogue must pass over: a boolean id, a blank name, a
    // float id, a bare string, a row without a name and an item whose name is a number. One id is
    // too large for 64 bits.
    const Value seed = json::parse(R"({
      "species":[{"id":51,"name":"Snow  Goose "},{"id":true,"name":"Bool"},{"id":52,"name":"   "},
                 {"id":51.0,"name":"Float"},{"id":3,"name":"Marsh Stag"},{"id":3,"name":"Fen Stag"},
                 {"id":99999999999999999999,"name":"Far"},"row",{"id":4}],
      "items":[{"id":69,"name":"12 GA Buckshot Shells"},{"id":70,"name":7}]})");
    const auto catalog = FeedNameCatalog::from_seed(seed);
    EXPECT_EQ(catalog.species_name(Value(51)), "Snow Goose");
    EXPECT_EQ(catalog.species_name(Value(3)), "Fen Stag");  // the later row wins
    EXPECT_EQ(catalog.species_name(Value(52)), std::nullopt);
    EXPECT_EQ(catalog.species_name(Value(true)), std::nullopt);
    // If the id true had been read as 1, this lookup would find Bool.
    EXPECT_EQ(catalog.species_name(Value(1)), std::nullopt);
    // Float ids match nothing on lookup either, and the row with id 51.0 did not replace the name
    // stored under 51.
    EXPECT_EQ(catalog.species_name(Value(51.0)), std::nullopt);
    // The id is built from its digits because no 64-bit integer can hold it.
    EXPECT_EQ(catalog.species_name(Value::integer_from_text("99999999999999999999")), "Far");
    EXPECT_EQ(catalog.item_name(Value(69)), "12 GA Buckshot Shells");
    EXPECT_EQ(catalog.item_name(Value(70)), std::nullopt);
    // The three are 51, 3 and the oversized id; the two rows for 3 count once.
    EXPECT_EQ(catalog.species_count(), 3U);
    EXPECT_EQ(catalog.item_count(), 1U);

    const FeedNameCatalog direct({{51, "Snow Goose"}}, {{69, "Shells"}});
    EXPECT_EQ(direct.item_name(Value(69)), "Shells");

    EXPECT_EQ(refusal([] { FeedNameCatalog::from_seed(Value(json::Array{})); }), "catalogue seed is not an object");
    // The species row is usable, but the blank item name is dropped and leaves no items. Both
    // sides need at least one name after filtering.
    EXPECT_EQ(refusal([] {
                  FeedNameCatalog::from_seed(
                      json::parse(R"({"species":[{"id":1,"name":"Wolf"}],"items":[{"id":2,"name":"  "}]})"));
              }),
              "catalogue seed carries no species or item names");
    EXPECT_EQ(refusal([] { FeedNameCatalog::from_seed(json::parse(R"({"items":[{"id":2,"name":"Shells"}]})")); }),
              "catalogue seed carries no species or item names");
}

}  // namespace
