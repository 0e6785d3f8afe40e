// The per-find and per-kill record domains: collectables (bounded records,
// lifetime aggregates), harvest scores (binary32 rows) and harvest rewards
// (EM per kill, version-1 ledgers read as version 2).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "common/json/writer.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// A fingerprint is 64 hexadecimal characters and is held in upper case, so expected records can be
// compared with this constant directly.
const std::string SESSION(64, 'A');
const std::string OTHER_SESSION(64, 'B');

// Builds a valid ordinary find. species_id and double_antler stay unset, because only the category
// ANTLER may carry them; the tests then change single fields of the result.
CollectablePickup feather(std::int64_t spawn, double measurement, const std::string& session = SESSION) {
    return {.session_fingerprint = session,
            .collectable_id = spawn,
            .type_id = 4,
            .category = "FEATHER",
            .measurement = measurement,
            .display = "Feather",
            .collected_at = 100};
}

// The operation id joins session and spawn, so the same spawn in two sessions gives two different
// ids. Calls that test a reused identity pass a mismatched id on purpose.
std::string pickup_op(std::int64_t spawn, const std::string& session = SESSION) {
    return "collectable:" + session + ":" + std::to_string(spawn);
}

// ---- collectables -----------------------------------------------------------

TEST(CollectablesDomain, RecordsReplayAndAggregate) {
    Value d = empty_collectables_domain();
    auto first = collectables_domain_with_record(d, pickup_op(1), feather(1, 1.5));
    EXPECT_TRUE(first.created);
    // The compact text pins the key order and the explicit nulls for an ordinary find.
    EXPECT_EQ(json::to_compact_json(first.record),
              R"({"operationId":"collectable:)" + SESSION + R"(:1","recordId":1,"sessionFingerprint":")" + SESSION +
                  R"(","collectableId":1,"typeId":4,"category":"FEATHER","measurement":1.5,"display":"Feather","collectedAt":100,"speciesId":null,"doubleAntler":null})");
    // The function leaves its argument alone and returns the new domain, so the state moves
    // forward only through this assignment. A result that is not assigned has no effect on later
    // steps.
    d = first.domain;
    d = collectables_domain_with_record(d, pickup_op(2), feather(2, 2.25)).domain;
    d = collectables_domain_with_record(d, pickup_op(3), feather(3, 2.25)).domain;
    // The sum is 1.5 + 2.25 + 2.25 = 6.0. Records 2 and 3 share the maximum, and max_id stays at
    // 2: an equal measurement does not displace the earlier holder.
    EXPECT_EQ(collectable_statistics(d), J(R"({"4":{"collected":3,"max":2.25,"sum":6.0,"max_id":2}})"));

    // A replay with a later time answers the stored record.
    CollectablePickup later = feather(1, 1.5);
    later.collected_at = 999;
    const auto replay = collectables_domain_with_record(d, pickup_op(1), later);
    EXPECT_FALSE(replay.created);
    EXPECT_EQ(replay.record, first.record);
    // A replay uses up no record id and does not count twice in the statistics; the domain comes
    // back equal.
    EXPECT_EQ(replay.domain, d);
    // The same spawn under another operation id, or other evidence, is refused;
    // the same spawn of another session is a new find.
    EXPECT_EQ(message_of<CollectablesDomainError>([&] { collectables_domain_with_record(d, "collectable:other", feather(1, 1.5)); }),
              "collectable pickup identity was reused");
    EXPECT_EQ(message_of<CollectablesDomainError>([&] { collectables_domain_with_record(d, pickup_op(1), feather(1, 1.75)); }),
              "collectable pickup identity was reused");
    // Spawn ids are unique only within a session, so the fingerprint is part of the identity.
    EXPECT_TRUE(collectables_domain_with_record(d, pickup_op(1, OTHER_SESSION), feather(1, 1.5, OTHER_SESSION)).created);
    // A lower-case fingerprint is stored upper-case and names the same pickup.
    const std::string lower(64, 'a');
    EXPECT_FALSE(collectables_domain_with_record(d, pickup_op(1), feather(1, 1.5, lower)).created);
}

TEST(CollectablesDomain, PickupArgumentsRefusedInOrder) {
    const Value d = empty_collectables_domain();
    struct Case {
        std::function<void(CollectablePickup&)> change;
        const char* message;
    };
    // The antler rows show that species and pair flag go together: a species without the flag is
    // refused, and so is a flag without a species. An ordinary find may have no species. The
    // category with 34 characters is too long, and the display rows hold bytes that are not valid
    // UTF-8.
    const Case cases[] = {
        {[](CollectablePickup& p) { p.session_fingerprint = "ab"; }, "collectable session fingerprint is invalid"},
        {[](CollectablePickup& p) { p.category = "feather"; }, "collectable category is invalid"},
        {[](CollectablePickup& p) { p.category = "A234567890123456789012345678901234"; }, "collectable category is invalid"},
        {[](CollectablePickup& p) { p.display = ""; }, "collectable display text is invalid"},
        {[](CollectablePickup& p) { p.display = "Feather \xFF"; }, "collectable display text is invalid"},
        {[](CollectablePickup& p) { p.display = "\xC0\xAF"; }, "collectable display text is invalid"},      // overlong
        {[](CollectablePickup& p) { p.display = "\xED\xA0\x80"; }, "collectable display text is invalid"},  // a surrogate
        {[](CollectablePickup& p) { p.display = "Feather \xE2\x82"; }, "collectable display text is invalid"},  // cut short
        {[](CollectablePickup& p) { p.species_id = 3; }, "ordinary collectable has antler metadata"},
        {[](CollectablePickup& p) { p.category = "ANTLER"; p.species_id = 3; }, "collectable antler type is invalid"},
        {[](CollectablePickup& p) { p.category = "ANTLER"; p.double_antler = true; }, "collectable species id is invalid"},
        {[](CollectablePickup& p) { p.collectable_id = -1; }, "collectable spawn id is invalid"},
        {[](CollectablePickup& p) { p.type_id = 2147483648; }, "collectable type id is invalid"},
        {[](CollectablePickup& p) { p.measurement = 1000000000.5; }, "collectable measurement is invalid"},
        {[](CollectablePickup& p) { p.measurement = std::numeric_limits<double>::quiet_NaN(); }, "collectable measurement is invalid"},
        {[](CollectablePickup& p) { p.collected_at = -1; }, "collectable timestamp is invalid"},
    };
    for (const auto& c : cases) {
        // A new pickup for each row keeps one change from leaking into the next, so the message
        // can only come from the change in that row.
        CollectablePickup p = feather(1, 1.0);
        c.change(p);
        EXPECT_EQ(message_of<CollectablesDomainError>([&] { collectables_domain_with_record(d, pickup_op(1), p); }), c.message)
            << c.message;
    }
    // The id contains a space, while the pickup itself is valid.
    EXPECT_EQ(message_of<CollectablesDomainError>([&] { collectables_domain_with_record(d, "bad id", feather(1, 1.0)); }),
              "collectable operation id is invalid");
    // Display: 256 bytes pass, 129 two-byte characters (258 bytes) do not.
    CollectablePickup wide = feather(1, 1.0);
    const std::string ascii(256, 'x');
    wide.display = ascii;
    EXPECT_NO_THROW(collectables_domain_with_record(d, pickup_op(1), wide));
    std::string two_byte;
    // C3 A9 is a valid two-byte character, so the refusal below comes from the length alone and
    // not from the encoding.
    for (int i = 0; i < 129; ++i) two_byte += "\xC3\xA9";
    wide.display = two_byte;
    EXPECT_EQ(message_of<CollectablesDomainError>([&] { collectables_domain_with_record(d, pickup_op(1), wide); }),
              "collectable display text is invalid");
    // The document refuses such a pickup with the same sentence and keeps
    // its file as it was.
    {
        brackmoor::testing::TempDir dir;
        // The directory is declared before the state and is therefore destroyed after it, so the
        // file's folder lasts as long as the object that uses it.
        GameplayState state(dir / "state.json", testing::FINGERPRINT);
        // The first record must succeed, or the comparison below would have no stored document
        // with a record to hold on to.
        ASSERT_TRUE(state.record_collectable(pickup_op(1), feather(1, 1.0)).second);
        const std::string before = brackmoor::testing::read_all(state.path());
        CollectablePickup bad = feather(2, 1.0);
        bad.display = "Feather \xFF";
        EXPECT_EQ(message_of<CollectablesDomainError>([&] { state.record_collectable(pickup_op(2), bad); }),
                  "collectable display text is invalid");
        // The file is compared byte for byte, then the snapshot in memory: a refused pickup must
        // leave no trace in either.
        EXPECT_EQ(brackmoor::testing::read_all(state.path()), before);
        EXPECT_EQ(state.collectables_snapshot().at("records").as_array().size(), 1u);
    }
    // A shed carries its species and pair flag.
    CollectablePickup shed = feather(1, 1.0);
    shed.category = "ANTLER";
    shed.species_id = 12;
    // False is a real answer for the pair flag, different from leaving it unset. It must come back
    // as a boolean and not as null.
    shed.double_antler = false;
    EXPECT_EQ(collectables_domain_with_record(d, pickup_op(1), shed).record.at("doubleAntler"), Value(false));
}

// The record list is bounded at 4096, but statistics and record ids are not cut back with it. The
// test fills the list to the limit by hand, adds one more pickup and checks what was dropped and
// what went on counting.
TEST(CollectablesDomain, TheOldestRecordGoesWhileCountsGoOn) {
    Value d = empty_collectables_domain();
    Array records;
    for (int i = 1; i <= 4096; ++i) {
        // Each record is made in an empty domain and so gets record id 1. The next line gives it
        // its real place; without that, the ids would repeat and normalisation would refuse the
        // list.
        records.push_back(collectables_domain_with_record(empty_collectables_domain(), pickup_op(i), feather(i, 1.0)).record);
        records.back().at("recordId") = Value(i);
    }
    d.at("records") = Value(std::move(records));
    // The next id must lie above the highest one in the list, here 4096.
    d.at("nextRecordId") = Value(4097);
    d.as_object().erase("statistics");  // rebuilt on reading
    d = normalize_collectables_domain(d);
    // The empty domain held no finds, so this count can only come from the rebuild over the 4096
    // records.
    EXPECT_EQ(collectable_statistics(d).at("4").at("collected"), Value(4096));

    // Record 4097 pushes out record 1. The list then runs from 2 to 4097 and still has 4096
    // entries.
    const auto next = collectables_domain_with_record(d, pickup_op(5000), feather(5000, 3.0));
    const Array& kept = next.domain.at("records").as_array();
    ASSERT_EQ(kept.size(), 4096U);
    EXPECT_EQ(kept.front().at("recordId"), Value(2));
    EXPECT_EQ(kept.back().at("recordId"), Value(4097));
    EXPECT_EQ(next.domain.at("nextRecordId"), Value(4098));
    // The lifetime figures include the dropped record: 4096 x 1.0 + 3.0 = 4099.0 over 4097 finds.
    // Rebuilding them from the kept list would give one find less, which is why the statistics are
    // stored and not derived on each read.
    EXPECT_EQ(collectable_statistics(next.domain), J(R"({"4":{"collected":4097,"max":3.0,"sum":4099.0,"max_id":4097}})"));
    // The dropped pickup is no longer known: it would count again.
    EXPECT_TRUE(collectables_domain_with_record(next.domain, pickup_op(1), feather(1, 1.0)).created);
}

// Refusals of a stored document, from its outer shape through the records to the statistics. The
// cases are assembled from text, so that each part can be damaged separately.
TEST(CollectablesDomain, NormalisationRefusesInOrder) {
    // A valid record with id 1, made by the writer itself, so the cases that embed it fail for the
    // reason given and not for the record's shape.
    const std::string record = json::to_compact_json(
        collectables_domain_with_record(empty_collectables_domain(), pickup_op(1), feather(1, 2.0)).record);
    // Builds the document text. Without a third argument the statistics key is left out, which is
    // a valid document.
    auto domain = [&](const std::string& next, const std::string& records, const std::string& statistics = "") {
        return R"({"schemaVersion":1,"nextRecordId":)" + next + R"(,"records":)" + records +
               (statistics.empty() ? "" : R"(,"statistics":)" + statistics) + "}";
    };
    // The next id limits the others: record 1 with next id 1 is out of sequence, and max_id 2 with
    // next id 2 points to a record not yet issued. A maximum of 3.0 cannot exceed a sum of 2.0.
    // The key "04" is refused because a type id has one spelling, and insert(1, ...) puts an extra
    // key just after the opening brace.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"records":[]})", "collectable state has an unsupported shape"},
        {domain("1", "[]", "{}").insert(1, R"("x":1,)"), "collectable state has an unsupported shape"},
        {R"({"schemaVersion":2,"nextRecordId":1,"records":[]})", "collectable state has an unsupported schema version"},
        {R"({"schemaVersion":true,"nextRecordId":1,"records":[]})", "collectable state has an unsupported schema version"},
        {domain("1", "{}"), "collectable record capacity is invalid"},
        {domain("3", "[" + record + "," + record + "]"), "collectable record identity is duplicated"},
        {domain("1", "[" + record + "]"), "collectable record sequence is invalid"},
        {domain("0", "[]"), "collectable next record id is invalid"},
        {domain("2", "[" + record + "]", R"([])"), "collectable statistics are invalid"},
        {domain("2", "[]", R"({"04":{"collected":1,"max":1.0,"sum":1.0,"max_id":1}})"), "collectable statistics row is invalid"},
        {domain("2", "[]", R"({"4":{"collected":1,"max":1.0,"sum":1.0}})"), "collectable statistics row is invalid"},
        {domain("2", "[]", R"({"2147483648":{"collected":1,"max":1.0,"sum":1.0,"max_id":1}})"), "collectable statistics type id is invalid"},
        {domain("2", "[]", R"({"4":{"collected":0,"max":1.0,"sum":1.0,"max_id":1}})"), "collectable count is invalid"},
        {domain("2", "[]", R"({"4":{"collected":1,"max":1.0,"sum":2e18,"max_id":1}})"), "collectable measurement total is invalid"},
        {domain("2", "[]", R"({"4":{"collected":1,"max":1.0,"sum":1.0,"max_id":2}})"), "collectable statistics row is invalid"},
        {domain("2", "[]", R"({"4":{"collected":2,"max":3.0,"sum":2.0,"max_id":1}})"), "collectable statistics row is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<CollectablesDomainError>([&] { normalize_collectables_domain(J(c.input)); }), c.message) << c.input;
    }
    // Schema 1.0 reads and is held as 1; missing statistics are rebuilt.
    const Value read = normalize_collectables_domain(J(R"({"schemaVersion":1.0,"nextRecordId":2,"records":[)" + record + "]}"));
    // The version is rewritten as an integer on reading. The reward ledger at the end is stricter
    // and refuses 2.0.
    EXPECT_EQ(read.at("schemaVersion"), Value(1));
    EXPECT_EQ(read.at("statistics"), J(R"({"4":{"collected":1,"max":2.0,"sum":2.0,"max_id":1}})"));
}

// ---- harvest scores ---------------------------------------------------------

HarvestScore score_of(std::int64_t kill, double raw) {
    // Kill id and raw score vary and the rest is fixed, so two calls with the same arguments give
    // the identical row that a replay needs.
    return {.kill_id = kill, .individual = 7, .base_species_id = 3, .raw_score = raw, .css = 57.5,
            .score_type = "G", .score_text = "Gold", .at = 1000};
}

std::string score_op(std::int64_t kill) { return "harvest-score:" + std::to_string(kill); }

// A score row is keyed twice, by operation id and by kill id. An identical row is a replay and
// changes nothing; any difference under a used key is refused, with a message that names the key.
TEST(HarvestScoreDomain, RowsAreWrittenOnceAndReplayExactly) {
    Value d = empty_harvest_score_domain();
    // A kill without a score is stored too. The missing type becomes null, and the raw score given
    // as 0 is written as 0.0.
    HarvestScore no_score{.kill_id = 1, .individual = 7, .base_species_id = 3, .raw_score = 0, .css = 0.0,
                          .score_type = std::nullopt, .score_text = "No score", .at = 1000};
    d = harvest_score_domain_with_record(d, score_op(1), no_score).domain;
    EXPECT_EQ(json::to_compact_json(d.at("records").at(0)),
              R"({"operationId":"harvest-score:1","killId":1,"individual":7,"baseSpeciesId":3,"rawScore":0.0,"css":0.0,"scoreType":null,"scoreText":"No score","at":1000})");
    d = harvest_score_domain_with_record(d, score_op(2), score_of(2, 32.4)).domain;
    // 32.4 has no exact binary form and rows hold it in single precision, so a replay only matches
    // if the stored and the offered value are compared in the same precision.
    EXPECT_FALSE(harvest_score_domain_with_record(d, score_op(2), score_of(2, 32.4)).changed);
    HarvestScore later = score_of(2, 32.4);
    // Unlike a collectable pickup, a score counts its time as part of the row: the same score at
    // 1001 instead of 1000 is a conflict, not a replay.
    later.at = 1001;
    EXPECT_EQ(message_of<HarvestScoreDomainError>([&] { harvest_score_domain_with_record(d, score_op(2), later); }),
              "harvest score operation id cannot be reused with new fields");
    // The operation id is new here, but kill 2 already has a row.
    EXPECT_EQ(message_of<HarvestScoreDomainError>([&] { harvest_score_domain_with_record(d, "harvest-score:other", score_of(2, 32.4)); }),
              "harvest score kill id cannot be reused with new fields");

    struct Case {
        std::function<void(HarvestScore&)> change;
        const char* message;
    };
    // 1e39 is beyond the range of binary32, about 3.4e38. 2e12 would fit and is still refused, so
    // a narrower limit applies as well. An empty type differs from no type: only the latter is
    // allowed. The literal with the no-break space is split in two because "\xA0b" would be read
    // as one longer escape.
    const Case cases[] = {
        {[](HarvestScore& s) { s.kill_id = 0; }, "harvest score kill id is invalid"},
        {[](HarvestScore& s) { s.individual = 0; }, "harvest score individual is invalid"},
        {[](HarvestScore& s) { s.base_species_id = -1; }, "harvest score base species id is invalid"},
        {[](HarvestScore& s) { s.raw_score = -1; }, "harvest score raw score is invalid"},
        {[](HarvestScore& s) { s.raw_score = -0.5; }, "harvest score raw score is invalid"},
        {[](HarvestScore& s) { s.raw_score = 1e39; }, "harvest score raw score is invalid"},
        {[](HarvestScore& s) { s.raw_score = 2e12; }, "harvest score raw score is invalid"},
        {[](HarvestScore& s) { s.css = std::numeric_limits<double>::infinity(); }, "harvest score css is invalid"},
        {[](HarvestScore& s) { s.score_type = "123456789"; }, "harvest score type is invalid"},
        {[](HarvestScore& s) { s.score_type = ""; }, "harvest score type is invalid"},
        {[](HarvestScore& s) { s.score_text = ""; }, "harvest score text is invalid"},
        {[](HarvestScore& s) { s.score_text = "a\nb"; }, "harvest score text is invalid"},
        {[](HarvestScore& s) { s.score_text = "a\xC2\xA0" "b"; }, "harvest score text is invalid"},
        {[](HarvestScore& s) { s.at = -1; }, "harvest score timestamp is invalid"},
    };
    for (const auto& c : cases) {
        // Kill 9 is not in the domain, so a reused identity cannot hide the message under test.
        HarvestScore s = score_of(9, 1.0);
        c.change(s);
        EXPECT_EQ(message_of<HarvestScoreDomainError>([&] { harvest_score_domain_with_record(d, score_op(9), s); }), c.message)
            << c.message;
    }
}

TEST(HarvestScoreDomain, NormalisationAndCapacity) {
    // A valid row whose css is an integer. It appears twice in the duplicate case and once in the
    // reading check below.
    const std::string row = R"({"operationId":"harvest-score:1","killId":1,"individual":7,"baseSpeciesId":3,"rawScore":32.4,"css":1,"scoreType":null,"scoreText":"x","at":1})";
    const Refusal cases[] = {
        {R"({"schemaVersion":1})", "harvest score state has an unsupported shape"},
        {R"({"schemaVersion":2,"records":[]})", "harvest score state has an unsupported schema version"},
        {R"({"schemaVersion":1,"records":{}})", "harvest score state has an unsupported record collection"},
        {R"({"schemaVersion":1,"records":[{}]})", "harvest score record has an unsupported shape"},
        {R"({"schemaVersion":1,"records":[)" + row + "," + row + "]}", "harvest score state contains a duplicate operation id"},
        {R"({"schemaVersion":1,"records":[{"operationId":"harvest-score:1","killId":1,"individual":7,"baseSpeciesId":3,"rawScore":true,"css":1,"scoreType":null,"scoreText":"x","at":1}]})", "harvest score raw score is invalid"},
    };
    // Where the row is repeated, both the operation id and the kill id are duplicates; the
    // operation id is the one reported.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HarvestScoreDomainError>([&] { normalize_harvest_score_domain(J(c.input)); }), c.message) << c.input;
    }
    // Read values are narrowed; an integer css becomes a binary32 double.
    const Value read = normalize_harvest_score_domain(J(R"({"schemaVersion":1,"records":[)" + row + "]}"));
    // This is the binary32 number nearest to 32.4, written out as a double. Comparing with 32.4
    // itself would fail.
    EXPECT_EQ(read.at("records").at(0).at("rawScore"), Value(32.400001525878906));
    EXPECT_EQ(read.at("records").at(0).at("css"), Value(1.0));

    // 200,000 rows: the next is refused, a replay still answers false.
    Value full = empty_harvest_score_domain();
    // The template comes from the writer and so is already in stored form. The loop replaces only
    // the two keys that must be unique.
    const Value template_row = harvest_score_domain_with_record(full, score_op(1), score_of(1, 5.0)).domain.at("records").at(0);
    // A reference into the domain, so the rows are filled in place. It is valid only as long as
    // the array in the full domain is not replaced.
    Array& rows = full.at("records").as_array();
    rows.reserve(200000);
    for (std::int64_t kill = 1; kill <= 200000; ++kill) {
        Value r = template_row;
        r.at("operationId") = Value(score_op(kill));
        r.at("killId") = Value(kill);
        rows.push_back(std::move(r));
    }
    EXPECT_EQ(message_of<HarvestScoreDomainError>([&] { harvest_score_domain_with_record(full, score_op(200001), score_of(200001, 5.0)); }),
              "harvest score record capacity is exhausted");
    // The replay is looked up before the capacity is checked. Otherwise a client repeating its
    // last request to a full ledger would get an error for a row that is already stored.
    EXPECT_FALSE(harvest_score_domain_with_record(full, score_op(200000), score_of(200000, 5.0)).changed);
}

// ---- harvest rewards --------------------------------------------------------

std::string reward_op(std::int64_t kill) { return "harvest-reward:" + std::to_string(kill); }

// A css is turned into a whole amount, and the ledger keeps that amount and not the css. Operation
// id and kill id must each be new, or the call must repeat a stored row exactly.
TEST(HarvestRewardDomain, EachKillIsPaidOnce) {
    Value d = empty_harvest_reward_domain();
    auto paid = harvest_reward_domain_with_reward(d, reward_op(1), 1, 32.2);
    EXPECT_TRUE(paid.changed);
    d = paid.domain;
    EXPECT_EQ(json::to_compact_json(d), R"({"schemaVersion":2,"records":[{"operationId":"harvest-reward:1","killId":1,"emAwarded":32}]})");
    // 32.2 and 32.4 both come to 32, so either counts as a replay of this payment. 57.5 gives a
    // different amount and is refused.
    EXPECT_FALSE(harvest_reward_domain_with_reward(d, reward_op(1), 1, 32.2).changed);
    EXPECT_FALSE(harvest_reward_domain_with_reward(d, reward_op(1), 1, 32.4).changed);  // the same amount
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, reward_op(1), 1, 57.5); }),
              "harvest reward operation id cannot be reused with a new amount");
    // The amount is the same as before, but a second operation id for kill 1 is refused all the
    // same: the kill can be paid under one operation only.
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, reward_op(9), 1, 32.2); }),
              "harvest reward kill id cannot be reused with a new amount");
    // An amount of zero is still recorded, so the kill counts as settled and cannot be paid later
    // under other terms.
    EXPECT_EQ(harvest_reward_domain_with_reward(d, reward_op(2), 2, 0.4).domain.at("records").at(1).at("emAwarded"), Value(0));
    // 1e39 is a finite double but too large for binary32, so it is refused like infinity.
    // Not-a-number needs a check of its own kind, since it compares false with any limit.
    for (const double css : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e39}) {
        EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, reward_op(3), 3, css); }),
                  "harvest reward css is invalid");
    }
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, "bad op", 3, 1.0); }),
              "harvest reward operation id is invalid");
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, reward_op(3), 0, 1.0); }),
              "harvest reward kill id is invalid");
    // The amount is computed before the candidate is checked.
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(d, "bad op", 0, -1.0); }),
              "harvest reward css is invalid");
}

// Version 1 and version 2 differ in the name of the amount field. Reading renames it, keeps the
// number and raises the version, so the rest of the code deals with one form.
TEST(HarvestRewardDomain, VersionOneReadsAsVersionTwo) {
    EXPECT_EQ(normalize_harvest_reward_domain(J(R"({"schemaVersion":1,"records":[{"operationId":"harvest-reward:1","killId":1,"gmAwarded":54}]})")),
              J(R"({"schemaVersion":2,"records":[{"operationId":"harvest-reward:1","killId":1,"emAwarded":54}]})"));
    // The field name must match the declared version; the first two rows swap them and are
    // refused. A version 1 amount that is too large is reported under the name of the new field.
    // In the last row the operation ids differ, and the shared kill id alone makes the duplicate.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"records":[{"operationId":"a","killId":1,"emAwarded":54}]})", "harvest reward record has an unsupported shape"},
        {R"({"schemaVersion":2,"records":[{"operationId":"a","killId":1,"gmAwarded":54}]})", "harvest reward record has an unsupported shape"},
        {R"({"schemaVersion":3,"records":[]})", "harvest reward state has an unsupported schema version"},
        {R"({"schemaVersion":2.0,"records":[]})", "harvest reward state has an unsupported schema version"},
        {R"({"schemaVersion":2})", "harvest reward state has an unsupported shape"},
        {R"({"schemaVersion":2,"records":{}})", "harvest reward state has an unsupported record collection"},
        {R"({"schemaVersion":1,"records":[{"operationId":"a","killId":1,"gmAwarded":2147483648}]})", "harvest reward em awarded is invalid"},
        {R"({"schemaVersion":2,"records":[{"operationId":"a","killId":1,"emAwarded":1},{"operationId":"b","killId":1,"emAwarded":1}]})", "harvest reward state contains a duplicate kill id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { normalize_harvest_reward_domain(J(c.input)); }), c.message) << c.input;
    }

    Value full = empty_harvest_reward_domain();
    Array& rows = full.at("records").as_array();
    rows.reserve(200000);
    for (std::int64_t kill = 1; kill <= 200000; ++kill) {
        // The three keys are exactly the shape of a version 2 record, and both ids change with the
        // kill so that no row counts as a duplicate.
        rows.push_back(Value(Object{{"operationId", reward_op(kill)}, {"killId", kill}, {"emAwarded", 5}}));
    }
    EXPECT_EQ(message_of<HarvestRewardDomainError>([&] { harvest_reward_domain_with_reward(full, reward_op(200001), 200001, 5.0); }),
              "harvest reward record capacity is exhausted");
    // A css of 5.0 comes to the stored amount 5, so this is a true replay, answered although the
    // ledger is full.
    EXPECT_FALSE(harvest_reward_domain_with_reward(full, reward_op(200000), 200000, 5.0).changed);
}

}  // namespace
}  // namespace brackmoor::server::state
