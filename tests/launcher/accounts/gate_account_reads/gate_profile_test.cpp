// The render gate's profile projections on gameplay documents the real
// GameplayState wrote, and the rank collection against the service's own
// rank rows on the demo catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "launcher/accounts/gate_profile.hpp"
#include "server/progression/hunterscore.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace gp = gate_profile;
namespace fs = std::filesystem;
using json::Value;

// The document's file name is this id plus ".json", in lower case. It has 32 hex digits, and the
// session ids below have 40.
const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
const std::string SESSION_A = "00112233445566778899aabbccddeeff01234567";
const std::string SESSION_B = "ffeeddccbbaa99887766554433221100ffeeddcc";
const std::string SESSION_C = "0123456789abcdef0123456789abcdef01234567";
// 2023-11-14T22:13:20Z in seconds. The state takes session times in microseconds, hence the factor
// of 1'000'000 in write_document, while score and unlock times stay in seconds.
constexpr std::int64_t T0 = 1'700'000'000;

// A harvest answer as it is before recording. It has no kill_id, which record_or_replay_harvest
// adds, and no species, which reaches the document through score().
Value result(std::int64_t individual, double score) {
    return json::Object{{"individual", individual}, {"trophy_shot", 1},   {"score_text", "Gold"},
                        {"update", 6},             {"score_type", "G"}, {"score", score},
                        {"css", 57.5}};
}

// Score -1 and a null score_type. write_document never calls score() for this harvest, so no
// species is stored for it and the history must show a null species_id.
Value disqualified(std::int64_t individual) {
    return json::Object{{"individual", individual}, {"trophy_shot", 0},       {"score_text", "Disqualified "},
                        {"update", 6},             {"score_type", nullptr}, {"score", -1},
                        {"css", 0.0}};
}

void score(server::state::GameplayState& state, std::int64_t kill, std::int64_t individual, std::int64_t species,
           double raw, std::int64_t at) {
    server::state::HarvestScore s;
    s.kill_id = kill;
    s.individual = individual;
    s.base_species_id = species;
    s.raw_score = raw;
    s.css = 57.5;
    s.score_type = "G";
    s.score_text = "Gold";
    s.at = at;
    // The key differs per kill, so each score is a separate event. ASSERT_TRUE in a helper leaves
    // just the helper: after a failure here write_document and its test still run on.
    ASSERT_TRUE(state.record_harvest_score("score:" + std::to_string(kill), s));
}

// Three hunts: A and B start at the same instant (ordered by their smallest
// kill), C later without harvests; B holds a disqualified harvest.
fs::path write_document(const testing::TempDir& dir) {
    const fs::path path = dir / (ACCOUNT + ".json");
    server::state::GameplayState state(path, server::state::account_state_subject_fingerprint(ACCOUNT));
    // B is started before A at the same microsecond, so insertion order would list B first. A must
    // still become hunt 1, because its smallest kill is 1 and B's is 2.
    EXPECT_TRUE(state.start_hunt_session(SESSION_B, T0 * 1'000'000, 4, true, true));
    EXPECT_TRUE(state.start_hunt_session(SESSION_A, T0 * 1'000'000, 3, false, std::nullopt));
    // Kill ids count up across sessions in the order of recording. The projections are checked
    // against kills 1, 2 and 3, so moving these three calls breaks the later expectations.
    EXPECT_EQ(state.record_or_replay_harvest(SESSION_A, 5, result(5, 32.4)).result.at("kill_id"), Value(1));
    EXPECT_EQ(state.record_or_replay_harvest(SESSION_B, 2, result(2, 10.0)).result.at("kill_id"), Value(2));
    EXPECT_EQ(state.record_or_replay_harvest(SESSION_B, 3, disqualified(3)).result.at("kill_id"), Value(3));
    score(state, 1, 5, 3, 32.4, T0 + 100);
    score(state, 2, 2, 7, 10.0, T0 + 200);
    const std::int64_t thresholds[] = {1};
    // One ethical harvest reaches the threshold of 1, so this both marks kill 1 as counted toward
    // progression and writes the unlock that the achievements check needs. Kill 2 is scored but
    // stays uncounted.
    EXPECT_TRUE(state.record_ethical_harvest_and_unlock("harvest:1", thresholds, 0, T0 + 100));
    // A alone is ended: 600 seconds after its start, which gives the duration of 600.0. B and C
    // stay open and so cover the case without an end time.
    EXPECT_TRUE(state.end_hunt_session(SESSION_A, (T0 + 600) * 1'000'000));
    EXPECT_TRUE(state.start_hunt_session(SESSION_C, (T0 + 5000) * 1'000'000, std::nullopt, false, std::nullopt));
    return path;
}

TEST(GateProfile, HistoryExpeditionAndDetailOnARealDocument) {
    testing::TempDir dir;
    write_document(dir);
    // The file on disk has the lower-case name, so loading by the upper-case id shows that the
    // case of the id does not matter. The cast to unsigned char is needed because std::toupper is
    // undefined for negative char values.
    std::string upper = ACCOUNT;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::optional<Value> document = gp::load_account_state(dir.path(), upper);
    ASSERT_TRUE(document);
    // The gameplay document stores species by number. The names, defines and textures expected
    // below come from this catalogue.
    const Value seed = devdata::demo_application_document();

    const Value history = gp::hunt_history(&*document, &seed);
    ASSERT_EQ(history.at("available"), Value(true));
    const auto& hunts = history.at("hunts").as_array();
    ASSERT_EQ(hunts.size(), 3u);
    // Comparing the whole object pins the set of keys as well as the values. The stored
    // microseconds come back as seconds, and the host flag that was never given is null, not
    // false.
    EXPECT_EQ(hunts[0], Value(json::Object{{"index", 1}, {"harvests", 1}, {"started_at", double(T0)},
                                           {"ended_at", double(T0 + 600)}, {"duration", 600.0}, {"reserve_id", 3},
                                           {"multiplayer", false}, {"is_host", nullptr}}));
    // The disqualified harvest still counts toward its hunt: kills 2 and 3 make two.
    EXPECT_EQ(hunts[1].at("harvests"), Value(2));
    EXPECT_EQ(hunts[1].at("is_host"), Value(true));
    EXPECT_EQ(hunts[1].at("ended_at"), Value());
    EXPECT_EQ(hunts[2].at("harvests"), Value(0));
    const auto& harvests = history.at("harvests").as_array();
    ASSERT_EQ(harvests.size(), 3u);
    // Species 3 was given to kill 1 by score() and is turned into its name through the catalogue.
    EXPECT_EQ(harvests[0].at("species"), Value("Marsh Stag"));
    EXPECT_EQ(harvests[0].at("counted_toward_progression"), Value(true));
    EXPECT_EQ(harvests[0].at("scored_at"), Value(T0 + 100));
    EXPECT_EQ(harvests[2].at("disqualified"), Value(true));
    EXPECT_EQ(harvests[2].at("species_id"), Value());
    EXPECT_EQ(harvests[2].at("hunt"), Value(2));
    EXPECT_EQ(history.at("totals").at("counted_toward_progression"), Value(1));
    EXPECT_EQ(history.at("not_recorded").at(0), Value("lodge"));
    // No fingerprint or account id travels.
    const std::string text = json::to_answer_json(history);
    EXPECT_EQ(text.find(ACCOUNT), std::string::npos);
    for (const std::string& session : {SESSION_A, SESSION_B, SESSION_C}) {
        // The fingerprint is first found in the source document. Without that check its absence
        // from the projection would prove nothing, since it might simply have been computed in
        // another form.
        const std::string fingerprint = server::state::gameplay_ids::HuntSessionFingerprint::of_session_id(session)->text();
        EXPECT_NE(json::to_answer_json(*document).find(fingerprint), std::string::npos);
        EXPECT_EQ(text.find(fingerprint), std::string::npos);
        EXPECT_EQ(text.find(session), std::string::npos);
    }

    const Value expedition = gp::public_user_expedition(&*document, &seed);
    // Hunt 3 started last but has no harvests, and the expedition shown is hunt 2.
    EXPECT_EQ(expedition.at("expedition").at("id"), Value(2));
    const auto& kills = expedition.at("kills").as_array();
    ASSERT_EQ(kills.size(), 2u);
    EXPECT_EQ(kills[0].at("id"), Value(2));  // the later confirmation first
    EXPECT_EQ(kills[1].at("kill").at("ethical"), Value(false));
    EXPECT_EQ(kills[1].at("kill").at("score"), Value());
    // Without a score the weight is the number 0, while the score itself is null.
    EXPECT_EQ(kills[1].at("weight"), Value(0));

    // Blanks around the kill id and a leading plus are accepted, so this asks for kill 1. Trailing
    // letters and a doubled underscore are refused below.
    const std::optional<Value> detail = gp::harvest_detail(&*document, " +1 ", &seed);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->at("base_texture"), Value("marsh_stag_tset1_DIF.dds"));
    EXPECT_EQ(detail->at("species_define"), Value("MARSH_STAG"));
    // T0 is 22:13:20, and the score was recorded 100 seconds later.
    EXPECT_EQ(detail->at("timestamp"), Value("2023-11-14T22:15:00Z"));
    // 32.4 loses its fraction.
    EXPECT_EQ(detail->at("weight"), Value(32));
    EXPECT_EQ(detail->at("expedition_id"), Value(1));
    // Pins the number of keys, so a field added to the detail has to be added here too.
    EXPECT_EQ(detail->as_object().size(), 19u);
    EXPECT_FALSE(gp::harvest_detail(&*document, "3", &seed));   // disqualified
    EXPECT_FALSE(gp::harvest_detail(&*document, "1x", &seed));  // not a number
    EXPECT_FALSE(gp::harvest_detail(&*document, "1__0", &seed));

    const Value achievements = gp::achievement_stats(&*document);
    ASSERT_TRUE(achievements.is_array());
    EXPECT_FALSE(achievements.as_array().empty());
    // Neither true nor 5 reaches the answer: the score falls back to 0 and the texts to empty
    // strings. The achievement count is compared with the function's own result, so its value is
    // not pinned here.
    EXPECT_EQ(gp::user_profile(&*document, Value(true), Value(5)),
              Value(json::Object{{"background", ""},
                                 {"earned_achievements", gp::earned_achievement_count(&*document)},
                                 {"hunterscore", 0},
                                 {"ribbon", ""}}));
    EXPECT_TRUE(gp::skill_list(&*document).is_object());
}

TEST(GateProfile, DegradedInputs) {
    // A null document and a document without domains both give an answer instead of an error, each
    // with its own reason.
    EXPECT_EQ(gp::hunt_history(nullptr).at("reason"), Value("no-state"));
    const Value no_domains = json::Object{{"x", 1}};
    EXPECT_EQ(gp::hunt_history(&no_domains).at("reason"), Value("no-domains"));
    const Value no_sessions = json::parse(
        R"({"domains": {"harvest": {"records": {"ab:1": {"result": {"kill_id": 4, "score": 2.5}, "pending": false}}}}})");
    // The record has no session beside it, yet a hunt is still built from it. Its start is null,
    // and the missing start time heads the not_recorded list.
    const Value history = gp::hunt_history(&no_sessions);
    EXPECT_EQ(history.at("not_recorded").at(0), Value("hunt start time"));
    EXPECT_EQ(history.at("hunts").at(0).at("started_at"), Value());
    // Without a document the answer keeps its full shape with empty members.
    EXPECT_EQ(gp::skill_list(nullptr), json::parse(R"({"spotting": [], "tracking": [], "weapon": {}})"));
    EXPECT_EQ(gp::public_user_expedition(nullptr).at("expedition"), Value());
    EXPECT_EQ(gp::achievement_stats(nullptr), Value(json::Array{}));
    // The service refuses these unlock rows; the fallback reads them.
    const Value odd = json::parse(
        R"({"domains": {"progression": {"unlocks": [{"id": 9, "threshold": 5.7, "at": 100.9, "value": 2, "category_id": 1},
                                                     {"id": 9, "threshold": true, "at": 1}]}}})");
    // Both rows have id 9 and become one entry. Threshold 5.7 turns into the key "5" and time
    // 100.9 into 100, while the boolean threshold adds no trigger. The value is 5, from the
    // threshold, not the row's own 2, and the absent group becomes 0.
    EXPECT_EQ(gp::achievement_stats(&odd),
              json::parse(R"([{"triggers": {"5": 100}, "category_id": 1, "group_id": 0, "value": 5, "id": 9}])"));

    const Value bare = gp::public_user_by_hostname("somebody", nullptr);
    EXPECT_EQ(bare, json::parse(R"({"hostname": "somebody", "stats": {}, "online": false, "id": 0, "handle": "somebody",
                                     "avatar": ""})"));
    // The username differs from the hostname asked for below in case alone, and the hunter's own
    // fields are still applied.
    const Value account = json::Object{{"id", 7}, {"username", "Hunter"}};
    const Value me = json::parse(R"({"avatar": "https://elsewhere.test/x.png", "hunterscore": true, "rank": 3,
                                      "membershipTitle": "Gold"})");
    const Value own = gp::public_user_by_hostname("hunter", &account, nullptr, &me);
    // An avatar on another host is replaced by the default route.
    EXPECT_EQ(own.at("avatar"), Value(server::state::default_avatar_route()));
    // A boolean is not taken as a score: the key is left out rather than set to 1.
    EXPECT_FALSE(own.find("hunterscore"));
    EXPECT_EQ(own.at("rank"), Value(3));
    EXPECT_EQ(own.at("membership"), Value("Gold"));
}

TEST(GateProfile, LoadAccountStateRefusals) {
    testing::TempDir dir;
    EXPECT_FALSE(gp::load_account_state(std::nullopt, ACCOUNT));
    // One digit short, so this is not an account id.
    EXPECT_FALSE(gp::load_account_state(dir.path(), ACCOUNT.substr(1)));
    EXPECT_FALSE(gp::load_account_state(dir.path() / "absent", ACCOUNT));
    const fs::path file = dir / (ACCOUNT + ".json");
    {
        // Two bytes of JSON plus padding make exactly MAX_STATE_BYTES. Trailing blanks keep the
        // document valid, so size is all that the next two loads test. The block closes the
        // stream, which flushes it before the file is read.
        std::ofstream out(file, std::ios::binary);
        out << "{}" << std::string(gp::MAX_STATE_BYTES - 2, ' ');
    }
    EXPECT_TRUE(gp::load_account_state(dir.path(), ACCOUNT));
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << ' ';
    }
    EXPECT_FALSE(gp::load_account_state(dir.path(), ACCOUNT));  // 8,388,609 bytes
    fs::remove(file);
    // The link's target is a valid document, so the refusal can come from the link alone. The old
    // file has to go first, since create_symlink fails on an existing name.
    const fs::path elsewhere = dir / "elsewhere.json";
    std::ofstream(elsewhere) << "{}";
    fs::create_symlink(elsewhere, file);
    EXPECT_FALSE(gp::load_account_state(dir.path(), ACCOUNT));  // a link is refused
    fs::remove(file);
    // Valid JSON, but the top level has to be an object.
    std::ofstream(file) << "[1]";
    EXPECT_FALSE(gp::load_account_state(dir.path(), ACCOUNT));
}

TEST(GateProfile, RankExpressionsAndServiceAgreement) {
    gp::DefineMaps defines;
    defines.weapon = {{"A", 1}, {"B", 2}};
    defines.animal = {{"DEER", 3}};
    const Value data = json::parse(R"({"weapon": {"1": {"10": {"ethical_kills": 2}, "11": {"ethical_kills": 3}},
                                                  "2": {"10": {"ethical_kills": 4.5}}},
                                       "animal": {"3": {"ethical_kills": true, "x": 7}}})");
    // A and B map to ids 1 and 2, and the star runs over the entries below each: 2 + 3 + 4.5 =
    // 9.5.
    EXPECT_EQ(gp::detail::eval_rank_expression(Value("weapon.[A, B].*.ethical_kills"), data, defines), 9.5);
    // Without the star the path looks for ethical_kills directly under weapon 1, which holds just
    // "10" and "11". A missing step counts as 0.
    EXPECT_EQ(gp::detail::eval_rank_expression(Value("weapon.A.ethical_kills"), data, defines), 0.0);
    EXPECT_EQ(gp::detail::eval_rank_expression(Value("lodge.A.x"), data, defines), 0.0);
    // The stored value is true, which is not counted as 1.
    EXPECT_EQ(gp::detail::eval_rank_expression(Value("animal.DEER.ethical_kills"), data, defines), 0.0);
    // A name listed twice is added twice: 7 + 7.
    EXPECT_EQ(gp::detail::eval_rank_expression(Value("animal.[DEER, DEER].x"), data, defines), 14.0);

    const Value seed = devdata::demo_application_document();
    const Value& ranks = seed.at("ranks");
    const gp::DefineMaps demo = gp::build_define_maps(&seed);
    // Without statistics the rank rows are all still there, each with value 0.
    const Value zeros = gp::derive_rank_values(ranks, demo);
    for (const Value& row : zeros.as_array()) EXPECT_EQ(row.at("value"), Value(0));
    EXPECT_EQ(zeros.as_array().size(), gp::rank_ids(ranks).size());

    json::Object animal, weapon, collectables;
    // One counter runs on through species, items and collectables, so the counts differ and a
    // value read under a wrong id would change a rank.
    std::int64_t n = 1;
    for (const Value& s : seed.at("species").as_array()) {
        animal.insert_or_assign(s.at("id").integer_text(), json::Object{{"ethical_kills", n++}});
    }
    for (const Value& i : seed.at("items").as_array()) {
        // Each item gets two entries, so a rank that sums over them has to read both.
        weapon.insert_or_assign(i.at("id").integer_text(),
                                json::Object{{"1", json::Object{{"ethical_kills", n}}}, {"2", json::Object{{"ethical_kills", 2}}}});
        ++n;
    }
    for (const Value& c : seed.at("collectables").as_array()) {
        collectables.insert_or_assign(c.at("id").integer_text(),
                                      json::Object{{"max", 1.0}, {"sum", 2.0}, {"max_id", 1}, {"collected", n++}});
    }
    const Value statistics = json::Object{
        {"data", json::Object{{"animal", std::move(animal)}, {"weapon", std::move(weapon)},
                              {"collectables", std::move(collectables)}, {"daily_missions", json::Object{}}}}};
    const auto catalogue = server::progression::HunterScoreCatalog::from_seed(seed);
    const Value derived = gp::derive_rank_values(ranks, demo, &statistics);
    // The service's own catalogue, built from the same seed, is the reference. The arrays are
    // compared whole, so the order of the rows has to agree too.
    EXPECT_EQ(derived, catalogue.rank_rows_json(statistics));
    // Two results made up of zeros would also be equal, so at least one rank must have picked up a
    // count.
    bool some_nonzero = false;
    for (const Value& row : derived.as_array()) some_nonzero = some_nonzero || row.at("value") != Value(0);
    EXPECT_TRUE(some_nonzero);
}

}  // namespace
}  // namespace brackmoor::launcher
