/*
 * Checks the projection that joins trophy details, harvest scores and taxidermy rows by kill id
 * and adds each trophy's lodge placement. Records go into a GameplayState, its snapshots become
 * the inputs, and the encoded pool is compared byte for byte with the same join done by a Python
 * script. The expected output is thus computed apart from the C++ code, so a change to the join or
 * its key set has to be made in both. Smaller tests cover the empty pool, a placement that moves
 * and input that must throw.
 */
#include "server/community/trophy_pool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/trophy_lodge_wire.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace community = brackmoor::server::community;
namespace state = brackmoor::server::state;
using brackmoor::json::Object;
using brackmoor::json::parse;
using brackmoor::json::Value;

const std::string FINGERPRINT(64, 'B');
// Species 40 has no entry, so kill 7, recorded with it below, drops out of the join.
const community::SpeciesDefines DEFINES{{12, "SPECIES_WAPITI"}, {3, "SPECIES_MOOSE"}};

// Seed and weight are derived from the kill id, so a row joined to the wrong kill changes the
// bytes: kill 2 gets seed 72 and weight 95002.
state::TrophyDetailRecord detail(std::int64_t kill, double scale = 1.3, std::int64_t species = 12) {
    state::TrophyDetailRecord r;
    r.kill_id = kill;
    r.antlers_score_percentage = 0.3;
    r.antlers_seed = 70 + kill;
    // The two escaped bytes are one non-ASCII character in UTF-8, so the byte comparison also
    // covers how such text is written.
    r.base_texture = "base_\xC3\xA4";
    r.fur_texture = "fur_b";
    r.gender = 1;
    r.reserve_id = 3;
    r.scale = scale;
    r.species = species;
    r.texture_id = 4;
    r.weight = 95000 + kill;
    return r;
}

// Passing std::nullopt as the type makes a harvest without a score type, which the pool writes as
// an empty string.
state::HarvestScore score(std::int64_t kill, double raw, std::optional<std::string_view> type = "gold") {
    return state::HarvestScore{kill, kill + 100, 12, raw, raw / 2, type, type ? "Gold" : "No score", 1700000000 + kill};
}

// The join and the lodge byte form, written independently in Python.
const char* const ORACLE = R"PY(
import json, sys
doc = json.load(open(sys.argv[1]))
defines = {int(k): v for k, v in doc["defines"].items()}
details = {r["killId"]: r for r in doc["trophyDetails"]["records"]}
scores = {r["killId"]: r for r in doc["harvestScores"]["records"]}
tax = {r["killId"]: r for r in doc["taxidermy"]["records"]}
placed = {}
for lodge in doc["lodges"] or []:
    for slot in lodge.get("animal_slots") or []:
        p = {"lodge_id": lodge["id"], "slot_id": slot["slot_id"]}
        if "pose_id" in slot:
            p["pose_id"] = slot["pose_id"]
        placed[slot["trophy_id"]] = p
pool = []
for kill in sorted(tax):
    d, s, t = details.get(kill), scores.get(kill), tax[kill]
    if d is None or s is None or d["species"] not in defines or not isinstance(t["timestamp"], str):
        continue
    e = {"antlers_score_percentage": d["antlersScorePercentage"], "antlers_seed": d["antlersSeed"],
         "base_texture": d["baseTexture"], "fur_texture": d["furTexture"], "gender": d["gender"],
         "holed": d["holed"], "is_skull": t.get("isSkull", False), "reserve_id": d["reserveId"],
         "scale": d["scale"], "score": s["rawScore"], "score_type": s["scoreType"] or "",
         "species": d["species"], "species_define": defines[d["species"]], "texture_id": d["textureId"],
         "timestamp": t["timestamp"], "weight": d["weight"], "id": kill, "hidden": False}
    e.update(placed.get(kill, {}))
    pool.append(e)
def ints(v):
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, dict):
        return {k: ints(x) for k, x in v.items()}
    if isinstance(v, list):
        return [ints(x) for x in v]
    return v
sys.stdout.write(json.dumps(ints(pool), sort_keys=True, separators=(",", ":")) + "\n")
print("KEYS " + " ".join(str(len(e)) for e in pool))
)PY";

// The member lodges is the bare lodge array, not the domain document around it, and may be null,
// which both sides read as no lodges.
struct PoolInputs {
    Value trophy_details;
    Value harvest_scores;
    Value taxidermy;
    Value lodges;
};

// Rows and placements are indexed first, then joined. The encoded text ends with a newline, which
// expected strings must include.
std::string encoded_pool(const PoolInputs& in) {
    const auto pool = community::project_trophy_pool(
        community::rows_by_kill_id(in.trophy_details), community::rows_by_kill_id(in.harvest_scores),
        community::rows_by_kill_id(in.taxidermy), DEFINES, community::placement_index(in.lodges));
    return state::encode_lodge_json(Value(pool));
}

std::vector<std::string> oracle(const PoolInputs& in) {
    Object defines;
    // JSON object keys are strings, so species ids are written as text and the script turns them
    // back with int().
    for (const auto& [id, define] : DEFINES) defines.insert_or_assign(std::to_string(id), define);
    const Value doc(Object{{"defines", Value(defines)},
                           {"trophyDetails", in.trophy_details},
                           {"harvestScores", in.harvest_scores},
                           {"taxidermy", in.taxidermy},
                           {"lodges", in.lodges}});
    return brackmoor::testing::run_python(ORACLE, brackmoor::json::to_compact_json(doc));
}

// Kills 1, 2, 3, 4 and 9 reach the pool. The others each miss one condition: 5 has no detail row,
// 6 no taxidermy row, 7 no define and 8 no timestamp.
TEST(TrophyPool, JoinOfTheLandedDomainsMatchesPython) {
    brackmoor::testing::TempDir dir;
    state::GameplayState s(dir / "state.json", FINGERPRINT);
    // 1 placed with a pose, 2 placed without one, 3 unplaced with scale 1.0,
    // 4 a No-score harvest, 5 taxidermised before trophy details existed,
    // 6 scored but never taxidermised, 7 a species without a define,
    // 8 a schema-1 taxidermy row without a time, 9 a skull.
    for (std::int64_t kill : {1, 2, 3, 4, 6, 7, 8, 9}) {
        ASSERT_TRUE(s.record_trophy_detail("td" + std::to_string(kill),
                                           detail(kill, kill == 3 ? 1.0 : 1.3, kill == 7 ? 40 : 12)));
    }
    // Kill 4 is absent from this list because it gets its own score of 0.0 without a type below.
    for (std::int64_t kill : {1, 2, 3, 5, 6, 7, 8, 9}) {
        ASSERT_TRUE(s.record_harvest_score("hs" + std::to_string(kill), score(kill, 150.25 + kill)));
    }
    ASSERT_TRUE(s.record_harvest_score("hs4", score(4, 0.0, std::nullopt)));
    // Kills 8 and 9 are added separately: 9 needs the skull flag and 8 a row without a time.
    for (std::int64_t kill : {1, 2, 3, 4, 5, 7}) {
        ASSERT_TRUE(s.record_taxidermy("tx" + std::to_string(kill), kill, "silver", "2026-07-26T12:00:00Z"));
    }
    ASSERT_TRUE(s.record_taxidermy("tx9", 9, "gold", "2026-07-27T08:30:00Z", true));
    // The lodge domain as stored: slot 2 holds no pose (read slots of the
    // first schema lose theirs).
    ASSERT_TRUE(s.create_lodge(Value(1900000001), Value("TROPHY_LODGE_CLASSY"), Value("Hall")));
    ASSERT_TRUE(s.replace_lodge_animal_slots(
        Value(1900000001), parse(R"([{"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":false},
                                     {"slot_id":5,"trophy_id":9,"pose_id":0,"is_skull":true}])")));
    Value lodges = s.trophy_lodges_snapshot();
    // This slot has no pose_id key, so the pool entry of kill 2 must leave the key out instead of
    // writing null.
    lodges.at("lodges").at(0).at("animal_slots").as_array().push_back(parse(R"({"slot_id":6,"trophy_id":2})"));
    s.commit_domains({{"trophyLodges", lodges}});
    // The first taxidermy schema had no time.
    Value taxidermy = s.taxidermy_snapshot();
    taxidermy.at("records").as_array().push_back(
        parse(R"({"operationId":"tx8","killId":8,"currency":"gold","price":10,"isSkull":false})"));
    // With the version set to 1, the row added without a timestamp reads back from the snapshot as
    // null, as asserted below, and the join skips it.
    taxidermy.at("schemaVersion") = Value(1);
    s.commit_domains({{"taxidermy", taxidermy}});

    // The snapshots are taken after both commits, so the C++ join and the script work on the same
    // final rows.
    const PoolInputs in{s.trophy_details_snapshot(), s.harvest_scores_snapshot(), s.taxidermy_snapshot(),
                        s.trophy_lodges_snapshot().at("lodges")};
    ASSERT_TRUE(community::rows_by_kill_id(in.taxidermy).at(8).at("timestamp").is_null());
    const std::string bytes = encoded_pool(in);
    const auto expected = oracle(in);
    // The first line is the pool, the second the key count of each entry: 18 common keys, plus
    // lodge_id and slot_id when placed makes 20, plus pose_id makes 21.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(bytes, expected[0] + "\n");
    // Placed with a pose, without one, unplaced, No score, the skull.
    EXPECT_EQ(expected[1], "KEYS 21 20 18 18 21");

    // Entries are sorted by kill id, so positions 0 to 4 hold kills 1, 2, 3, 4 and 9.
    const Value pool = parse(bytes);
    ASSERT_EQ(pool.as_array().size(), 5u);
    EXPECT_EQ(pool.at(2).at("scale"), Value(1));  // 1.0 on the wire is 1
    EXPECT_EQ(pool.at(3).at("score_type"), Value(""));
    EXPECT_EQ(pool.at(3).at("score"), Value(0));
    EXPECT_EQ(pool.at(4).at("is_skull"), Value(true));
    // An unplaced trophy has no placement keys at all, rather than null ones.
    EXPECT_FALSE(pool.at(2).as_object().contains("lodge_id"));
    // The harvest-score surface keeps its null.
    EXPECT_TRUE(community::rows_by_kill_id(in.harvest_scores).at(4).at("scoreType").is_null());

    // The lodge slots' trophy_details come from the same join.
    const auto index = community::trophy_details_index(community::rows_by_kill_id(in.trophy_details),
                                                       community::rows_by_kill_id(in.harvest_scores),
                                                       community::rows_by_kill_id(in.taxidermy), DEFINES);
    // This index is keyed by kill id, unlike the pool array, so at(1) is kill 1 and not the second
    // entry.
    ASSERT_EQ(index.size(), 5u);
    EXPECT_EQ(index.at(1).as_object().size(), state::TROPHY_DETAIL_KEYS.size());
    EXPECT_NO_THROW(state::normalize_trophy_details(index.at(1)));
}

TEST(TrophyPool, NoTaxidermyIsTheEmptyArray) {
    brackmoor::testing::TempDir dir;
    state::GameplayState s(dir / "state.json", FINGERPRINT);
    ASSERT_TRUE(s.record_trophy_detail("td1", detail(1)));
    ASSERT_TRUE(s.record_harvest_score("hs1", score(1, 10.0)));
    // The default Value stands for null lodges. Without a taxidermy row, the detail and score of
    // kill 1 are not enough to make an entry.
    const PoolInputs in{s.trophy_details_snapshot(), s.harvest_scores_snapshot(), s.taxidermy_snapshot(), Value()};
    EXPECT_EQ(encoded_pool(in), "[]\n");
}

TEST(TrophyPool, PlacementIndexAndMalformedDomains) {
    // A trophy met again later moves; a lodge without slots adds nothing.
    const auto index = community::placement_index(parse(R"([
        {"id": 10, "animal_slots": [{"slot_id": 1, "trophy_id": 5, "pose_id": 2}]},
        {"id": 11},
        {"id": 12, "animal_slots": null},
        {"id": 13, "animal_slots": [{"slot_id": 7, "trophy_id": 5}]}])"));
    ASSERT_EQ(index.size(), 1u);
    // The later lodge replaces the whole placement, so the pose_id 2 from lodge 10 does not linger
    // in the result.
    EXPECT_EQ(index.at(5), parse(R"({"lodge_id": 13, "slot_id": 7})"));
    EXPECT_TRUE(community::placement_index(Value()).empty());

    // In turn: an object where the lodge array belongs, a lodge that is no object, a slot without
    // trophy_id, and slots given as an object. Only null or absent slots are tolerated.
    for (const char* lodges : {R"({"id": 1})", R"([1])", R"([{"id": 1, "animal_slots": [{"slot_id": 1}]}])",
                               R"([{"id": 1, "animal_slots": {}}])"}) {
        EXPECT_THROW(community::placement_index(parse(lodges)), community::TrophyPoolError) << lodges;
    }
    // In turn: records as an object, a domain that is an array, a killId that is a string, and a
    // row with no killId.
    for (const char* domain : {R"({"records": {}})", R"([])", R"({"records": [{"killId": "1"}]})",
                               R"({"records": [{"kill": 1}]})"}) {
        EXPECT_THROW(community::rows_by_kill_id(parse(domain)), community::TrophyPoolError) << domain;
    }
    // A trophy detail row without one of its keys fails the whole join.
    community::RowsByKillId details{{1, parse(R"({"killId": 1, "species": 12})")}};
    // The score and taxidermy rows are complete and species 12 has a define, so no skip condition
    // applies and the throw comes from the detail row.
    community::RowsByKillId scores{{1, parse(R"({"killId": 1, "rawScore": 1.0, "scoreType": null})")}};
    community::RowsByKillId taxidermy{{1, parse(R"({"killId": 1, "isSkull": false, "timestamp": "x"})")}};
    EXPECT_THROW(community::trophy_details_index(details, scores, taxidermy, DEFINES), community::TrophyPoolError);
}

}  // namespace
