// Skill/list and connect skills from real skills domains, the level rule,
// and the built-in weapon family table with its load-time checks.
#include "shared/achievements_skills/skills_overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "read_model_fixture.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"
#include "server/state/skills_domain.hpp"

namespace brackmoor::server::progression {
namespace {

using brackmoor::testing::message_of;
using brackmoor::testing::J;
using json::Value;

// apply_skills_to_connect fills a body only when the weapon map is an empty object and both
// species lists are empty arrays, as here. The text is parsed on each call, so filling one body
// leaves the next untouched.
Value fresh_connect() { return J(R"({"skills":{"weapon":{},"spotting":[],"tracking":[]},"err":0})"); }

TEST(WeaponFamilyCatalog, LookupsAndTheTableShape) {
    EXPECT_EQ(variant_ids_for_weapon(609), (WeaponFamily{608, 609, 610, 978, 1157}));
    EXPECT_EQ(variant_ids_for_weapon(1015), (WeaponFamily{240, 384, 1015}));
    EXPECT_EQ(variant_ids_for_weapon(368), (WeaponFamily{85, 368}));
    // An id the table does not hold forms a family of one, so a newer weapon can be looked up
    // without an error.
    EXPECT_EQ(variant_ids_for_weapon(999), (WeaponFamily{999}));
    EXPECT_EQ(variant_ids_for_weapon(J("1015")), (WeaponFamily{240, 384, 1015}));
    // The Value overload takes JSON integers only: 1015.0 is refused although it equals a listed
    // id, and the 20-digit number because it does not fit in 64 bits.
    for (const char* bad : {"true", "1015.0", "\"1015\"", "null", "99999999999999999999"}) {
        EXPECT_EQ(message_of<WeaponIdTypeError>([&] { variant_ids_for_weapon(J(bad)); }), "weapon_id must be an int")
            << bad;
    }
    EXPECT_EQ(weapon_families().size(), WEAPON_FAMILY_COUNT);
    EXPECT_EQ(known_weapon_ids().size(), WEAPON_SKILL_ID_COUNT);
    std::map<std::size_t, int> sizes;
    std::size_t total = 0;
    for (const WeaponFamily& family : weapon_families()) {
        ++sizes[family.size()];
        total += family.size();
    }
    // Family size to number of families: 26*1 + 24*2 + 10*3 + 6*4 + 1*5 = 133 ids in 67 families.
    // An edit to the built-in table must change this map and the two count constants together.
    EXPECT_EQ(sizes, (std::map<std::size_t, int>{{1, 26}, {2, 24}, {3, 10}, {4, 6}, {5, 1}}));
    EXPECT_EQ(total, WEAPON_SKILL_ID_COUNT) << "the families partition the ids";
    EXPECT_EQ(variant_ids_for_weapon(CAPTURED_SHOTGUN_FAMILY[0]),
              WeaponFamily(std::begin(CAPTURED_SHOTGUN_FAMILY), std::end(CAPTURED_SHOTGUN_FAMILY)));
    EXPECT_EQ(variant_ids_for_weapon(CAPTURED_BOW_FAMILY[1]),
              WeaponFamily(std::begin(CAPTURED_BOW_FAMILY), std::end(CAPTURED_BOW_FAMILY)));
}

TEST(WeaponFamilyCatalog, AMalformedTableIsRefusedWithItsSentence) {
    struct Case {
        const char* table;
        const char* message;
    };
    // Ids must be strictly ascending, which is why [2,1] and [1,1] share a sentence. In the last
    // row each family is valid by itself and only the 2 held by both is at fault.
    const Case cases[] = {
        {"[[1],[]]", "weapon family table has an empty family"},
        {"[[2,1]]", "weapon family must be sorted and duplicate-free"},
        {"[[1,1]]", "weapon family must be sorted and duplicate-free"},
        {"[[1,true]]", "weapon family id must be an int"},
        {"[[1,2],[2,3]]", "weapon family table assigns an id to two families"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<WeaponFamilyCatalogError>([&] { detail::checked_weapon_families(J(c.table)); }), c.message);
    }
}

TEST(SkillsOverlay, AnAccountWithNoSkillMatchesTheOracleAndLevelsOne) {
    const Value empty = state::empty_skills_domain();
    std::string ids;
    // The list ends with a comma; the "if x" in the Python code drops the empty piece after it.
    for (const std::int64_t id : known_weapon_ids()) ids += std::to_string(id) + ",";
    // Python sorts the ids as numbers and writes compact JSON, so the text comparison below also
    // fixes the key order and the 1.0 spelling of each level.
    const auto expected = brackmoor::testing::run_python(
        "import json,sys\nids=[int(x) for x in open(sys.argv[1]).read().split(',') if x]\n"
        "print(json.dumps({'spotting':[1.0]*59,'tracking':[1.0]*59,'weapon':{str(i):1.0 for i in sorted(ids)}},"
        "separators=(',',':')))\n",
        ids);
    ASSERT_EQ(expected.size(), 1U);
    EXPECT_EQ(json::to_answer_json(project_skill_list_read(empty)), expected[0]);
    EXPECT_NE(project_skill_list_read(empty), SKILL_LIST_EMPTY_BODY);

    Value connect = fresh_connect();
    apply_skills_to_connect(connect, empty);
    const Value& skills = connect.at("skills");
    EXPECT_EQ(skills.at("weapon").as_object().size(), WEAPON_SKILL_ID_COUNT);
    for (const auto& [key, level] : skills.at("weapon").as_object()) EXPECT_EQ(level, Value(1)) << key;
    EXPECT_EQ(skills.at("spotting"), Value(json::Array(SKILL_SPECIES_SLOTS, Value(1))));
    EXPECT_EQ(skills.at("tracking"), Value(json::Array(SKILL_SPECIES_SLOTS, Value(1))));
}

TEST(SkillsOverlay, AccruedSkillsLevelsSlotsAndKeySpace) {
    Value d = state::empty_skills_domain();
    // Each call returns a new domain, so the result must be assigned back or the progress is lost.
    // A level is 1 plus the progress, so 0.027 reads as 1.027.
    d = state::skills_domain_with_spotting_progress(d, "spot-1", 8, 0.027).domain;
    d = state::skills_domain_with_spotting_progress(d, "spot-2", 3, 1.0).domain;
    d = state::skills_domain_with_tracking_progress(d, "track-1", 100, 5.0).domain;
    const std::vector<std::int64_t> newer = {5000};
    d = state::skills_domain_with_weapon_progress(d, "w-1", newer, 0.5).domain;
    // Progress goes to all three ids of the family, so 240 and 1015 both read 1 + 2.25 = 3.25
    // below.
    const std::vector<std::int64_t> family = variant_ids_for_weapon(1015);
    d = state::skills_domain_with_weapon_progress(d, "w-2", family, 2.25).domain;

    const std::vector<double> spotting = build_spotting_slots(d);
    ASSERT_EQ(spotting.size(), SKILL_SPECIES_SLOTS);
    EXPECT_EQ(spotting[8], 1.0 + 0.027);
    EXPECT_EQ(spotting[3], 2.0);
    EXPECT_EQ(build_tracking_slots(d), std::vector<double>(SKILL_SPECIES_SLOTS, 1.0)) << "species 100 has no slot";
    // The progress map keeps species 100 with its raw 5.0, without the base level of 1, while the
    // slot array ends at index 58 and drops it.
    EXPECT_EQ(build_tracking_skills(d), J(R"({"100":5.0})"));
    EXPECT_EQ(build_spotting_skills(state::empty_skills_domain()), J("{}"));
    const auto levels = build_connect_species_levels(d, "spotting");
    EXPECT_EQ(levels[8], 1);
    EXPECT_EQ(levels[3], 2);
    EXPECT_EQ(message_of<SkillsOverlayError>([&] { build_connect_species_levels(d, "Spotting"); }),
              "skills species branch is unsupported");

    // The caller's ids join the key space (negative ones are ignored); a
    // newer weapon outside both is still listed, in numeric order.
    const std::vector<std::int64_t> catalogue = {-4, 7000, 2};
    const Value weapon = build_weapon_skills(d, catalogue);
    // The three extra keys are 7000 and 2 from the catalogue and 5000 from the progress.
    EXPECT_EQ(weapon.as_object().size(), WEAPON_SKILL_ID_COUNT + 3);
    EXPECT_EQ(weapon.at("1015"), Value(3.25));
    EXPECT_EQ(weapon.at("240"), Value(3.25));
    EXPECT_EQ(weapon.at("5000"), Value(1.5));
    EXPECT_EQ(weapon.at("2"), Value(1.0));
    EXPECT_EQ(weapon.find("-4"), nullptr);
    // Starting below zero lets the first key pass. Comparing numbers rather than text catches an
    // order such as "1015" before "2".
    std::int64_t previous = -1;
    for (const auto& [key, value] : weapon.as_object()) {
        EXPECT_GT(std::stoll(key), previous);
        previous = std::stoll(key);
    }
    EXPECT_EQ(build_weapon_skills(d).as_object().size(), WEAPON_SKILL_ID_COUNT + 1);
    EXPECT_EQ(build_connect_weapon_levels(d, catalogue).at("1015"), Value(3));
    const Value body = project_skill_list_read(d, catalogue);
    EXPECT_EQ(body.at("weapon"), weapon);
    EXPECT_EQ(body.at("spotting").at(std::size_t{8}), Value(1.027));
}

TEST(SkillsOverlay, ConnectRefusesToOverwriteAndWritesNothingOnARefusal) {
    const Value d = state::empty_skills_domain();
    struct Case {
        const char* connect;
        const char* message;
    };
    const Case cases[] = {
        {R"({"skills":{"weapon":{"3":9,"1015":1},"spotting":[],"tracking":[]}})",
         "connect skills already contain a weapon key"},
        {R"({"skills":{"weapon":{},"spotting":[1],"tracking":[]}})", "connect skills already contain spotting slots"},
        {R"({"skills":{"weapon":{},"spotting":[],"tracking":{}}})", "connect skills tracking list is unavailable"},
        {R"({"skills":{"spotting":[],"tracking":[]}})", "connect skills weapon map is unavailable"},
        {R"({"skills":null})", "connect skills are unavailable"},
    };
    for (const Case& c : cases) {
        Value connect = J(c.connect);
        // The copy shows that all branches are checked before the first write: in the tracking
        // case the weapon map is acceptable, yet it must still be empty afterwards.
        const Value before = connect;
        EXPECT_EQ(message_of<SkillsOverlayError>([&] { apply_skills_to_connect(connect, d); }), c.message);
        EXPECT_EQ(connect, before) << c.message;
    }
    // The first call fills the weapon map, so a second call on the same body meets those keys and
    // is refused.
    Value connect = fresh_connect();
    apply_skills_to_connect(connect, d);
    EXPECT_EQ(message_of<SkillsOverlayError>([&] { apply_skills_to_connect(connect, d); }),
              "connect skills already contain a weapon key");
}

TEST(SkillsOverlay, ABadSnapshotCarriesTheDomainSentence) {
    const Value bad = J(R"({"schemaVersion":1,"weapon":{"01":0.5},"appliedOps":[]})");
    // The expected text is taken from the domain's own check, so the overlay has to pass it on
    // unchanged while raising its own exception type.
    const std::string message = message_of<state::SkillsDomainError>([&] { state::normalize_skills_domain(bad); });
    ASSERT_NE(message, "<none>");
    EXPECT_EQ(message_of<SkillsOverlayError>([&] { project_skill_list_read(bad); }), message);
    Value connect = fresh_connect();
    const Value before = connect;
    EXPECT_EQ(message_of<SkillsOverlayError>([&] { apply_skills_to_connect(connect, bad); }), message);
    EXPECT_EQ(connect, before);
}

}  // namespace
}  // namespace brackmoor::server::progression
