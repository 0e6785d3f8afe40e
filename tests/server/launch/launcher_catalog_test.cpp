/*
 * Each load test writes a catalogue into a temporary directory, or takes a demo file, and runs it
 * through load_launcher_catalog. It then checks either the loaded values or the exact sentence
 * carried by LauncherCatalogError. Most refusal cases start from a demo document that loads and
 * change one thing, so the sentence shows which rule fired. The hunt-time helpers, the in-memory
 * constructor and the launch error codes are tested directly, without a file.
 */
#include "shared/launch_catalog/launcher_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "launch_test_support.hpp"

namespace brackmoor::server::launch_tests {
namespace {

using namespace brackmoor::server::launch;

using brackmoor::server::launch::testing::Demo;
using brackmoor::server::launch::testing::expect_error;
using brackmoor::server::launch::testing::write_bytes;

// The fixture has the same name as the class under test and hides it here, which is why the tests
// write launch::LauncherCatalog in full for the loaded type.
class LauncherCatalog : public ::testing::Test {
protected:
    // The file name is fixed, so a later write in the same test replaces the earlier catalogue,
    // and a path kept from before then names the new content.
    std::filesystem::path write(const std::string& bytes) { return write_bytes(dir_ / "catalog.json", bytes); }
    // Serialises first and then uses the byte overload, so edited documents are read from disk in
    // the same way as the hand-written byte cases.
    std::filesystem::path write(const json::Value& value) { return write(json::to_document_json(value)); }
    // The write happens inside the checked call, and the whole sentence is passed on for
    // comparison, so a refusal by a different rule does not count as a pass.
    void expect_refused(const json::Value& value, const std::string& sentence) {
        expect_error<LauncherCatalogError>([&] { load_launcher_catalog(write(value)); }, sentence);
    }
    // Returned by value: a test may change the result freely without touching the shared demo
    // artifact.
    json::Value v3() const { return Demo::get().artifact("launcher-catalog.v3.json"); }
    json::Value v1() const { return Demo::get().artifact("launcher-catalog.v1.json"); }

    brackmoor::testing::TempDir dir_;
};

TEST_F(LauncherCatalog, DemoCataloguesOfAllThreeSchemasLoad) {
    const launch::LauncherCatalog one = load_launcher_catalog(Demo::get().path("launcher-catalog.v1.json"));
    ASSERT_EQ(one.expeditions().size(), 1u);
    EXPECT_EQ(one.expeditions()[0].connect_variant, "base");
    EXPECT_FALSE(one.expeditions()[0].world_reserve_id.has_value());
    EXPECT_EQ(one.time_options(), (std::vector<CatalogOption>{{"time.dawn", "Dawn"}}));
    // The id time.dawn is not one of the hunt-time ids, so no start minute can be derived from it,
    // and the optional stays empty while the option itself is still offered.
    EXPECT_FALSE(one.fixed_selection().start_time().has_value());
    EXPECT_EQ(one.fixed_selection().end_time(), 0);

    const launch::LauncherCatalog two = load_launcher_catalog(Demo::get().path("launcher-catalog.v2.json"));
    EXPECT_FALSE(two.has_account_scoped_spawns());

    const launch::LauncherCatalog three = load_launcher_catalog(Demo::get().path("launcher-catalog.v3.json"));
    EXPECT_EQ(three.client_build(), "preserved-build-1");
    EXPECT_EQ(three.reserve(), (CatalogOption{"reserve.fenmoor", "Fenmoor Réserve"}));
    EXPECT_EQ(three.spawn().option_id, "spawn.fenmoor-lodge");
    // The demo's fixed time is 09:00, which opens the whole hunt-time table of 14 options instead
    // of just the one in the file. The next check gives the same time in minutes after midnight: 9
    // * 60 = 540.
    EXPECT_EQ(three.time_options().size(), 14u);
    EXPECT_EQ(three.fixed_selection().start_time(), 540);
    EXPECT_TRUE(three.has_account_scoped_spawns());
    // There are at least six expeditions (a later test edits index 5) but only four names here, so
    // the result must not be read as one entry per expedition.
    EXPECT_EQ(three.required_connect_variants(),
              (std::set<std::string>{"captured.fenmoor.east-hut", "community.crag.lodge-1200",
                                     "community.glen.lodge-1001", "community.hollow.lodge-1000"}));
    // Index 2 is the demo expedition that has a world-item binding. The mutation cases further
    // down rely on that position, so reordering the demo expeditions would break them.
    const CatalogExpedition& tent = three.expeditions()[2];
    ASSERT_TRUE(tent.world_item_spawn.has_value());
    EXPECT_EQ(tent.world_item_spawn->guid, 7001);
    EXPECT_EQ(tent.world_item_spawn->position, (CatalogVector{1523400, 12000, -828100}));
    EXPECT_FALSE(tent.world_item_spawn->spawn_position.has_value());
    // Comparing the serialised text pins the member order as well as the values. It also shows
    // that the empty spawn_position is left out of the payload and not written as null.
    EXPECT_EQ(json::to_answer_json(tent.world_item_spawn->payload()),
              "{\"guid\":7001,\"item_id\":135,\"define\":\"TENT\",\"position\":{\"x\":1523400,\"y\":12000,"
              "\"z\":-828100},\"direction\":{\"x\":0,\"y\":0,\"z\":1000}}");
    EXPECT_FALSE(three.expeditions()[0].world_item_spawn.has_value());
    EXPECT_EQ(three.selections().size(), three.expeditions().size());
}

// An empty file, an oversized file, a directory, a missing path, a symbolic link and a FIFO all
// give the same sentence, so the message does not tell which of them was met.
TEST_F(LauncherCatalog, UnreadableFilesAreUnavailable) {
    const std::string sentence = "launcher catalog is unavailable";
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(write(std::string())); }, sentence);
    // Padding to exactly the bound loads; one byte more does not.
    std::string padded = json::to_document_json(v1());
    // Trailing spaces are legal JSON whitespace, so the padding changes the size and not the
    // meaning. This needs the v1 document to be shorter than the bound, since resize would
    // otherwise cut it off.
    padded.resize(MAX_LAUNCHER_CATALOG_BYTES, ' ');
    EXPECT_NO_THROW(load_launcher_catalog(write(padded)));
    padded.push_back(' ');
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(write(padded)); }, sentence);
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(dir_.path()); }, sentence);
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(dir_ / "missing.json"); }, sentence);
    // The link's target is a catalogue that loads by itself, so the refusal below can only come
    // from the link.
    const auto target = write(json::to_document_json(v1()));
    std::filesystem::create_symlink(target, dir_ / "link.json");
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(dir_ / "link.json"); }, sentence);
    // An ordinary blocking open of a FIFO for reading waits until a writer appears, and none does
    // here. A loader that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    expect_error<LauncherCatalogError>([&] { load_launcher_catalog(dir_ / "fifo.json"); }, sentence);
}

TEST_F(LauncherCatalog, JsonFaultsHaveTheirOwnSentences) {
    // The order of checks shows in these cases. The first document also has an unknown schema, yet
    // the duplicate key is what gets reported. In the UTF-8 case, C3 opens a two-byte sequence and
    // 28 is no continuation byte. A root that is not an object is a shape fault, while an object
    // with an unknown or absent schema is a schema fault.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"schema":"a","schema":"b"})", "launcher catalog contains duplicate keys"},
        {R"({"x":{"a":1,"a":1}})", "launcher catalog contains duplicate keys"},
        {R"({"x":NaN})", "launcher catalog contains unsupported NaN"},
        {R"({"x":-Infinity})", "launcher catalog contains unsupported -Infinity"},
        {"\xEF\xBB\xBF{}", "launcher catalog is invalid JSON"},
        {"{\"x\":\"\xC3\x28\"}", "launcher catalog is invalid JSON"},
        {"{\"x\":1} x", "launcher catalog is invalid JSON"},
        {"[]", "launcher catalog has an unsupported shape"},
        {R"({"schema":"brackmoor-veltane-launcher-catalog/v4"})", "launcher catalog schema is unsupported"},
        {R"({"client_build":"x"})", "launcher catalog schema is unsupported"},
    };
    for (const auto& [bytes, sentence] : cases) {
        expect_error<LauncherCatalogError>([&] { load_launcher_catalog(write(bytes)); }, sentence);
    }
}

using Mutation = std::function<void(json::Value&)>;

// Returns a reference into doc, so assigning through it edits the document in place.
json::Value& expedition(json::Value& doc, std::size_t i) { return doc.at("expeditions").at(i); }

TEST_F(LauncherCatalog, EveryRuleOfTheFileHasItsSentence) {
    const json::Value bad_text = "bad value!";
    // The types are strict: 1.0 and true are refused as a world reserve id although they resemble
    // 1, and 2147483648 is one past the largest signed 32-bit value. Expedition 0 has no binding,
    // yet erasing its world_item_spawn member is refused, so v3 requires the member to be present.
    // The two mapping cases cover both directions: one reserve with two world ids, and two
    // reserves sharing one world id.
    const std::pair<Mutation, std::string> cases[] = {
        {[](json::Value& d) { d.as_object().insert_or_assign("extra", 1); },
         "launcher catalog has an unsupported shape"},
        {[&](json::Value& d) { d.at("client_build") = bad_text; }, "launcher catalog client build is invalid"},
        {[](json::Value& d) { d.at("client_build") = std::string(65, 'a'); },
         "launcher catalog client build is invalid"},
        {[](json::Value& d) { d.at("language") = "en_us"; }, "launcher catalog language is invalid"},
        {[](json::Value& d) { d.at("language") = "en_US\n"; }, "launcher catalog language is invalid"},
        {[](json::Value& d) { d.at("fixed_options").as_object().erase("loadout"); },
         "launcher catalog fixed options are invalid"},
        {[](json::Value& d) { d.at("expeditions") = json::Array{}; }, "launcher catalog expeditions are invalid"},
        {[](json::Value& d) {
             // These 129 copies are also duplicates of each other, so the sentence shows that the
             // length of the list is judged before its expeditions are compared.
             json::Array many(129, d.at("expeditions").at(0));
             d.at("expeditions") = std::move(many);
         },
         "launcher catalog expeditions are invalid"},
        {[](json::Value& d) { expedition(d, 0).as_object().erase("world_item_spawn"); },
         "launcher catalog expedition is invalid"},
        {[](json::Value& d) {
             // A missing name faults the reserve as a whole. The sentences for a single id or
             // name, as in the spawn cases below, are for members that are present but hold a bad
             // value.
             expedition(d, 0).at("reserve") = json::Object{{"id", "r"}};
         },
         "launcher catalog reserve is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("spawn").at("id") = "spawn one"; },
         "launcher catalog spawn ID is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("spawn").at("name") = " Lodge"; },
         "launcher catalog spawn name is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("connect_variant") = ""; },
         "launcher catalog connect variant is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("world_reserve_id") = 1.0; },
         "launcher catalog world reserve ID is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("world_reserve_id") = true; },
         "launcher catalog world reserve ID is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("world_reserve_id") = 0; },
         "launcher catalog world reserve ID is invalid"},
        {[](json::Value& d) { expedition(d, 1).at("spawn") = expedition(d, 0).at("spawn"); },
         "launcher catalog contains a duplicate expedition"},
        {[](json::Value& d) { expedition(d, 1).at("reserve").at("name") = "Fenmoor Reserve"; },
         "launcher catalog option names are inconsistent"},
        {[](json::Value& d) { expedition(d, 1).at("world_reserve_id") = 2; },
         "launcher catalog world reserve mapping is inconsistent"},
        {[](json::Value& d) { expedition(d, 3).at("world_reserve_id") = 1; },
         "launcher catalog world reserve mapping is inconsistent"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").as_object().erase("guid"); },
         "launcher catalog world-item spawn is invalid"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").at("guid") = 0; },
         "launcher catalog world-item GUID is invalid"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").at("item_id") = -1; },
         "launcher catalog world-item ID is invalid"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").at("define") = "TENT 1"; },
         "launcher catalog world-item definition is invalid"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").at("position").at("x") = 2147483648LL; },
         "launcher catalog world-item position is invalid"},
        {[](json::Value& d) { expedition(d, 2).at("world_item_spawn").at("direction").at("y") = 0.0; },
         "launcher catalog world-item direction is invalid"},
        {[](json::Value& d) { expedition(d, 0).at("world_item_spawn") = expedition(d, 2).at("world_item_spawn"); },
         "launcher catalog contains a duplicate world-item binding"},
        {[](json::Value& d) { d.at("fixed_options").at("time_option").at("id") = 900; },
         "launcher catalog time option ID is invalid"},
        {[](json::Value& d) { d.at("fixed_options").at("loadout").at("name") = ""; },
         "launcher catalog loadout name is invalid"},
    };
    for (const auto& [mutate, sentence] : cases) {
        // Each case needs a fresh copy. If changes piled up, an earlier fault would be reported in
        // place of the one being tested.
        json::Value doc = v3();
        mutate(doc);
        expect_refused(doc, sentence);
    }
    // A v2 expedition carrying a binding member is refused; a v1 member set too.
    json::Value v2 = v3();
    // Only the schema label changes, so the world_item_spawn members that v3 demands are what
    // makes the expeditions wrong under this schema.
    v2.at("schema") = std::string(MULTI_SCHEMA);
    expect_refused(v2, "launcher catalog expedition is invalid");
    json::Value one = v1();
    one.at("fixed_selection").as_object().erase("spawn");
    expect_refused(one, "launcher catalog fixed selection is invalid");
    one = v1();
    // The v1 root takes an exact set of members: a list that the later schemas require is an
    // unknown extra here.
    one.as_object().insert_or_assign("expeditions", json::Array{});
    expect_refused(one, "launcher catalog has an unsupported shape");
}

TEST_F(LauncherCatalog, AcceptedVariationsLoad) {
    json::Value doc = v3();
    // The same spawn id under two reserves, item id 0, a large world reserve id.
    expedition(doc, 3).at("spawn").at("id") = "spawn.fenmoor-lodge";
    // Zero is the lowest item id accepted; the refusal table uses -1. The GUID differs, since zero
    // is refused there.
    expedition(doc, 2).at("world_item_spawn").at("item_id") = 0;
    // This is the largest signed 32-bit value. It can be changed on one expedition alone only
    // because no other expedition shares this reserve; otherwise the mapping rule would refuse it.
    expedition(doc, 5).at("world_reserve_id") = 2147483647;
    const launch::LauncherCatalog catalog = load_launcher_catalog(write(doc));
    EXPECT_EQ(catalog.expeditions()[2].world_item_spawn->item_id, 0);
    EXPECT_EQ(catalog.expeditions()[5].world_reserve_id, 2147483647);
}

TEST_F(LauncherCatalog, DisplayNames) {
    // One character that takes four bytes in UTF-8 and two units in UTF-16, which lets the length
    // cases tell the ways of counting apart.
    const std::string four_byte = "\xF0\x9F\xA6\x8C";  // U+1F98C
    std::string longest;
    // The result is 128 characters in 512 bytes and is accepted, while 129 ASCII letters in only
    // 129 bytes are refused. The limit therefore counts code points, not bytes.
    for (int i = 0; i < 128; ++i) longest += four_byte;
    // Names must arrive in their final form, because the loader refuses what it might have
    // repaired: outer spaces, and an accent written as a separate combining mark. Characters that
    // do not show, such as the joiner and the tag character, are refused as well.
    const std::pair<std::string, bool> cases[] = {
        {"Lodge", true},
        {"Réserve", true},
        {longest, true},
        {longest + "a", false},
        {std::string(129, 'a'), false},
        {"Lodge ", false},
        {" Lodge", false},
        {"Lodge\xC2\xA0", false},    // no-break space
        {"Re\xCC\x81serve", false},  // decomposed accent
        {"Lodge\tEast", false},
        {"Lodge\xE2\x80\x8D"
         "East",
         false},                       // zero-width joiner
        {"Lodge\xEE\x80\x80", false},  // private use
        {"\xF3\xA0\x80\x81", false},   // tag character (Cf)
        {"", false},
    };
    for (const auto& [name, ok] : cases) {
        json::Value doc = v3();
        expedition(doc, 0).at("spawn").at("name") = name;
        if (ok) {
            // An accepted name has to come back unchanged, so trimming or normalising it on load
            // would fail here.
            EXPECT_EQ(load_launcher_catalog(write(doc)).expeditions()[0].spawn.name, name);
        } else {
            expect_refused(doc, "launcher catalog spawn name is invalid");
        }
    }
}

// The accepted start times are the whole hours from 300 to 1080 minutes, which makes (1080 - 300)
// / 60 + 1 = 14. The id joins the hour and minute digits: 300 is 05:00 and becomes time.0500.
TEST_F(LauncherCatalog, HuntTimes) {
    EXPECT_EQ(hunt_time_option(540), (CatalogOption{"time.0900", "09:00"}));
    EXPECT_EQ(hunt_time_option(300), (CatalogOption{"time.0500", "05:00"}));
    EXPECT_EQ(hunt_time_option(1080), (CatalogOption{"time.1800", "18:00"}));
    EXPECT_EQ(hunt_time_option(json::Value(600)), (CatalogOption{"time.1000", "10:00"}));
    // 570 lies in the range but is 09:30, not a whole hour; 240 and 1140 are whole hours just
    // outside either end.
    for (std::int64_t bad : {570, 240, 1140, 0, -60}) {
        expect_error<LauncherCatalogError>([&] { hunt_time_option(bad); }, "hunt start time is unsupported");
    }
    // The JSON overload wants a real integer, so 540.0 and the text "540" fail although they spell
    // an accepted time.
    for (const char* bad : {"true", "540.0", "\"540\"", "null"}) {
        expect_error<LauncherCatalogError>([&] { hunt_time_option(json::parse(bad)); },
                                           "hunt start time is unsupported");
    }
    EXPECT_EQ(hunt_time_minutes("time.0500"), 300);
    EXPECT_EQ(hunt_time_minutes("time.1800"), 1080);
    // The reverse lookup reports an unknown id with an empty optional, whereas hunt_time_option
    // throws for an unknown minute.
    EXPECT_FALSE(hunt_time_minutes("time.0930").has_value());
    EXPECT_FALSE(hunt_time_minutes("time.1900").has_value());
    // This lookup expects an option id as text, so the integer 540 gives nothing even though it is
    // an accepted minute count.
    EXPECT_FALSE(hunt_time_minutes_of_value(json::Value(540)).has_value());
    EXPECT_EQ(hunt_time_minutes_of_value(json::Value("time.0600")), 360);
    ASSERT_EQ(hunt_time_options().size(), 14u);
    // Ties the option table to ALLOWED_HUNT_START_TIMES entry by entry, so a change to one that
    // leaves the other behind, or a different order, fails.
    for (std::size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(hunt_time_options()[i], hunt_time_option(ALLOWED_HUNT_START_TIMES[i]));
    }
}

// Builds the catalogue in memory with everything but the time option held constant, so differences
// between the calls below come from that option alone.
launch::LauncherCatalog catalog_with_time(CatalogOption time) {
    CatalogExpedition e{{"r", "R"}, {"s", "S"}, "base", 1, std::nullopt};
    return launch::LauncherCatalog("b", "en_US", {e}, {"l", "L"}, std::move(time));
}

// Both parts of the option matter. With the id time.0900 and the name 09:00 all 14 times are
// offered, but with the name 9:00 only that one is, although its id still gives 540 as the start.
// The 14:00 option is well formed and still stands alone.
TEST_F(LauncherCatalog, HuntTimePolicy) {
    EXPECT_EQ(catalog_with_time({"time.0900", "09:00"}).time_options().size(), 14u);
    const launch::LauncherCatalog nine = catalog_with_time({"time.0900", "9:00"});
    EXPECT_EQ(nine.time_options(), (std::vector<CatalogOption>{{"time.0900", "9:00"}}));
    EXPECT_EQ(nine.fixed_selection().start_time(), 540);
    EXPECT_EQ(catalog_with_time({"time.1400", "14:00"}).time_options().size(), 1u);
    const launch::LauncherCatalog dawn = catalog_with_time({"time.dawn", "Dawn"});
    EXPECT_EQ(dawn.time_options().size(), 1u);
    EXPECT_FALSE(dawn.fixed_selection().start_time().has_value());
}

TEST_F(LauncherCatalog, UnsupportedLaunchErrorCodes) {
    for (const char* code : {"unsupported_client_build", "unsupported_language", "unsupported_selection"}) {
        EXPECT_EQ(UnsupportedLaunchRequestError(code).code(), code);
    }
    // The constructor itself refuses a code it does not know, with std::invalid_argument, so a
    // mistyped code cannot turn into an ordinary launch refusal.
    expect_error<std::invalid_argument>([] { UnsupportedLaunchRequestError("unsupported_reserve"); },
                                        "unsupported launch error code");
}

}  // namespace
}  // namespace brackmoor::server::launch_tests
