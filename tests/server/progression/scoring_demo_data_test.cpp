/*
 * Loads the generated demo scoring files through the server's own loaders and checks them in two
 * ways: against the digests listed in pins.json, and row against row across the two files. Both
 * tests share the one corpus that DemoScoringFiles creates on first use. The first test passes the
 * pins to the loaders, and the second loads the same files without them to look at content alone.
 */
#include <gtest/gtest.h>

#include "server/progression/direct_raw_score.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"

namespace {

using brackmoor::testing::DemoScoringFiles;
using namespace brackmoor::server::progression;

TEST(ScoringDemoData, FilesLoadUnderThePinsOfThePinsFile) {
    const DemoScoringFiles& demo = DemoScoringFiles::get();
    const ScoringPins pins = demo.pins();
    const StaticScoringConfig config = load_static_scoring_config(demo.config_path(), pins);
    const StaticAnimalScoringBounds bounds = load_static_animal_scoring_bounds(demo.bounds_path(), pins);
    EXPECT_EQ(config.artifact_sha256(), pins.static_scoring_config_sha256);
    EXPECT_EQ(bounds.artifact_sha256(), pins.static_animal_scoring_bounds_sha256);
    // The seven pins pass the registry's self-check.
    const ScoringProvenanceRegistry registry(pins);
    EXPECT_EQ(registry.descriptors().size(), 22U);
    for (const char* key : {"css-scoring-policy", "animal-class-mapping", "supported-client-build",
                            "runtime-rack-scale-evidence", "generic-deer-selector-evidence"}) {
        EXPECT_TRUE(demo.pins_document().find(key) != nullptr) << key;
    }
}

TEST(ScoringDemoData, RowsAreCoherent) {
    const DemoScoringFiles& demo = DemoScoringFiles::get();
    const StaticScoringConfig config = load_static_scoring_config(demo.config_path());
    const StaticAnimalScoringBounds bounds = load_static_animal_scoring_bounds(demo.bounds_path());
    std::vector<std::int64_t> ids;
    for (const auto& [id, rule] : config.species_by_id()) ids.push_back(id);
    std::vector<std::int64_t> expected;
    // Base ids 0 to 58 give 59 rows, and the three extended ids bring the list to 62. The
    // comparison is ordered, so species_by_id must iterate in ascending order.
    for (int id = 0; id <= 58; ++id) expected.push_back(id);
    expected.insert(expected.end(), {100, 101, 106});
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(config.base_species_by_extended(), (std::map<std::int64_t, std::int64_t>{{100, 0}, {101, 1}, {106, 6}}));
    for (const auto& [extended, base] : config.base_species_by_extended()) {
        EXPECT_EQ(config.rule(extended).species, config.rule(base).species);
    }
    // Extended ids have no entry of their own here: 59 is the count of base ids.
    EXPECT_EQ(config.permitted_ammo_by_base_species().size(), 59U);
    ASSERT_EQ(bounds.bounds_by_base_species_id().size(), 59U);
    for (const auto& [base, row] : bounds.bounds_by_base_species_id()) {
        // Both sides are reduced to "is class 4", so the rows have to agree on that class and
        // nothing finer.
        EXPECT_EQ(row.runtime_animal_class == 4, projected_runtime_animal_class(base) == 4) << base;
        EXPECT_NE(config.rule(base).max_score, config.rule(base).min_score);
    }
}

}  // namespace
