// Harvest records on real files: kill ids, replays, pending results per
// session, special identities, result validation, the stored domain's rules
// and the record cap with its eviction of records that can no longer replay.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/writer.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using gameplay_ids::HuntSessionFingerprint;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// Exercises harvest recording through GameplayState on temporary files, and through the pure
// functions normalize_harvest_domain and harvest_domain_with_record on values built in memory. A
// report goes in under a session id and an animal number, gets a kill id the first time and
// replays the stored result afterwards; consume_next_pending_harvest then hands the session's
// results out. The tests watch the document's revision, which shows whether a call committed, and
// reopen the file to compare what was written with what is in memory. Refusals are checked by
// their exact sentences. The cap tests seed 10000 records in one commit, so their session and
// pending choices decide which record may leave.
const std::string SESSION_A = "00112233445566778899aabbccddeeff01234567";
const std::string SESSION_B = "ffeeddccbbaa99887766554433221100ffeeddcc";
const std::string SESSION_C = "0123456789abcdef0123456789abcdef01234567";

// The fingerprint is dereferenced without a check, so pass a well-formed session id of 40 hex
// digits such as the three above. The text it returns is the first half of a record key, followed
// by a colon and the animal number.
std::string fingerprint_of(const std::string& session) { return HuntSessionFingerprint::of_session_id(session)->text(); }

// Builds a report as a caller sends it, without kill_id, since allocation adds that member. The
// individual has to equal the one passed beside it, or the report is refused.
Value result_for(std::int64_t individual, double score = 32.4) {
    Object r;
    r.insert_or_assign("individual", individual);
    r.insert_or_assign("trophy_shot", 1);
    r.insert_or_assign("score_text", "Gold 32.4");
    r.insert_or_assign("update", 6);
    r.insert_or_assign("score_type", "G");
    r.insert_or_assign("score", score);
    r.insert_or_assign("css", 57.5);
    return Value(std::move(r));
}

// Each commit raises the revision by one, so an unchanged value shows that a call wrote nothing.
std::int64_t revision_of(const GameplayState& s) { return s.document_snapshot().at("revision").as_int64(); }

// The reference points into the document passed in. Where that document is a temporary, copy the
// value within the same statement, as the callers that keep it do.
const Value& harvest_of(const Value& document) { return document.at("domains").at("harvest"); }

TEST(HarvestDomain, FirstReportAllocatesAndRepeatsReplay) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    const auto first = state.record_or_replay_harvest(SESSION_A, 5, result_for(5));
    EXPECT_TRUE(first.created);
    // The text comparison also pins the member order: kill_id is placed just before css, not at
    // the end.
    EXPECT_EQ(json::to_compact_json(first.result),
              R"({"individual":5,"trophy_shot":1,"score_text":"Gold 32.4","update":6,"score_type":"G","score":32.4,"kill_id":1,"css":57.5})");
    EXPECT_EQ(revision_of(state), 1);

    // The identical report, and one with another score, replay the first
    // stored result without a commit; the session id's upper-case form is
    // the same session.
    for (const auto& [session, score] : {std::pair{SESSION_A, 32.4}, std::pair{SESSION_A, 99.0},
                                         std::pair{std::string("00112233445566778899AABBCCDDEEFF01234567"), 1.0}}) {
        // The score is not part of the identity, so a report with 99.0 or 1.0 still gets back the
        // stored 32.4.
        const auto again = state.record_or_replay_harvest(session, 5, result_for(5, score));
        EXPECT_FALSE(again.created);
        EXPECT_EQ(again.result, first.result);
    }
    EXPECT_EQ(revision_of(state), 1);

    // One animal in two sessions: two records, two kill ids.
    const auto other = state.record_or_replay_harvest(SESSION_B, 5, result_for(5));
    EXPECT_TRUE(other.created);
    EXPECT_EQ(other.result.at("kill_id"), Value(2));
    // Lookups use session and animal together: animal 5 has a kill id in A and B but none in C,
    // and animal 6 has none in A.
    EXPECT_EQ(state.harvest_kill_id(SESSION_A, 5), 1);
    EXPECT_EQ(state.harvest_kill_id(SESSION_B, 5), 2);
    EXPECT_EQ(state.harvest_kill_id(SESSION_C, 5), std::nullopt);
    EXPECT_EQ(state.harvest_kill_id(SESSION_A, 6), std::nullopt);

    // The raw session id is never stored, only its fingerprint.
    const std::string text = read_all(dir / "a.json");
    EXPECT_EQ(text.find(SESSION_A), std::string::npos);
    EXPECT_NE(text.find(fingerprint_of(SESSION_A) + ":5"), std::string::npos);
    // A second state loaded from the same file must hold an equal document, which proves that the
    // commit reached the disk in a form the loader accepts.
    EXPECT_EQ(GameplayState(dir / "a.json", FINGERPRINT).document_snapshot(), state.document_snapshot());
}

TEST(HarvestDomain, PendingResultsComeOutPerSessionInKillIdOrder) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    EXPECT_EQ(state.consume_next_pending_harvest(SESSION_A), std::nullopt);  // no domain yet
    // The three reports take kill ids 1, 2 and 3 in call order. Animal 9 comes before animal 3 in
    // session A, so sorting by animal number instead of kill id would fail below.
    state.record_or_replay_harvest(SESSION_A, 9, result_for(9));
    state.record_or_replay_harvest(SESSION_B, 1, result_for(1));
    state.record_or_replay_harvest(SESSION_A, 3, result_for(3));

    auto next = state.consume_next_pending_harvest(SESSION_A);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("kill_id"), Value(1));
    next = state.consume_next_pending_harvest(SESSION_A);
    ASSERT_TRUE(next);
    // Kill id 2 belongs to session B, so session A goes from 1 straight to 3.
    EXPECT_EQ(next->at("kill_id"), Value(3));
    // Taken after the last delivery, because a delivery commits the cleared pending flag. The poll
    // that finds nothing must leave this number alone.
    const std::int64_t revision = revision_of(state);
    EXPECT_EQ(state.consume_next_pending_harvest(SESSION_A), std::nullopt);
    EXPECT_EQ(revision_of(state), revision);

    // The other session's result stays pending; a replay after consumption
    // does not make a record pending again.
    const Value records = harvest_of(state.document_snapshot()).at("records");
    EXPECT_EQ(records.at(fingerprint_of(SESSION_B) + ":1").at("pending"), Value(true));
    EXPECT_FALSE(state.record_or_replay_harvest(SESSION_A, 9, result_for(9)).created);
    EXPECT_EQ(harvest_of(state.document_snapshot()).at("records").at(fingerprint_of(SESSION_A) + ":9").at("pending"),
              Value(false));
    EXPECT_EQ(state.consume_next_pending_harvest(SESSION_A), std::nullopt);
    EXPECT_EQ(state.consume_next_pending_harvest(SESSION_B)->at("kill_id"), Value(2));
}

TEST(HarvestDomain, ConcurrentReportsAllocateOnceAndDeliverOnce) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    // Eight threads report the same animal and one other each, then all
    // poll the session's pending results.
    std::atomic<int> created{0};
    // Each thread writes its own slot here and in delivered, so these vectors need no lock; the
    // shared counter is atomic instead.
    std::vector<std::int64_t> kill_ids(8);
    std::vector<std::vector<std::int64_t>> delivered(8);
    {
        // The inner scope ends the jthreads, whose destructors join, so the assertions below read
        // finished results.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const auto shared = state.record_or_replay_harvest(SESSION_A, 5, result_for(5));
                if (shared.created) ++created;
                kill_ids[static_cast<std::size_t>(t)] = shared.result.at("kill_id").as_int64();
                // The numbers 100 to 107 differ per thread, giving eight new records beside the
                // shared animal 5, nine in all.
                state.record_or_replay_harvest(SESSION_A, 100 + t, result_for(100 + t));
                // A thread starts polling after its own reports are stored and stops when nothing
                // is pending. Whichever thread polls last therefore leaves the session drained,
                // even if others stopped early.
                while (auto next = state.consume_next_pending_harvest(SESSION_A)) {
                    delivered[static_cast<std::size_t>(t)].push_back(next->at("kill_id").as_int64());
                }
            });
        }
    }
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(std::set<std::int64_t>(kill_ids.begin(), kill_ids.end()).size(), 1U);
    // A multiset keeps repeats, so a result delivered to two threads would show up as an extra
    // entry; a plain set would hide it.
    std::multiset<std::int64_t> all;
    for (const auto& list : delivered) all.insert(list.begin(), list.end());
    EXPECT_EQ(all, (std::multiset<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(harvest_of(state.document_snapshot()).at("nextKillId"), Value(10));
    // Nine allocations and nine deliveries make 18 commits. The seven replays of animal 5 and the
    // empty polls add none.
    EXPECT_EQ(revision_of(state), 18);
}

TEST(HarvestDomain, ArgumentsAndResultsRefusedWithTheirSentences) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    // Returns the sentence of the HarvestDomainError that the report raises, so the cases below
    // compare text and not just the type.
    auto refusal = [&](const std::string& session, std::int64_t individual, const Value& result, bool special = false) {
        return message_of<HarvestDomainError>([&] { state.record_or_replay_harvest(session, individual, result, special); });
    };
    EXPECT_EQ(refusal(std::string(39, 'a'), 5, result_for(5)), "harvest session is invalid");
    // A fingerprint is not accepted in place of the session id it was made from.
    EXPECT_EQ(refusal(fingerprint_of(SESSION_A), 5, result_for(5)), "harvest session is invalid");
    EXPECT_EQ(refusal(SESSION_A, 0, result_for(0)), "harvest individual is invalid");
    // Animal numbers are held to the signed 32-bit range, here one past its top. The next case is
    // one below its bottom and stays refused even with the special flag set.
    EXPECT_EQ(refusal(SESSION_A, 2147483648, result_for(2147483648)), "harvest individual is invalid");
    EXPECT_EQ(refusal(SESSION_A, -2147483649, result_for(-2147483649), true), "harvest individual is invalid");
    EXPECT_EQ(refusal(SESSION_A, 5, result_for(6)), "harvest result individual does not match its key");
    // A valid key without a record gives nullopt, while an invalid animal number throws, so
    // callers can tell the two apart.
    EXPECT_EQ(state.harvest_kill_id(SESSION_A, 5), std::nullopt);
    EXPECT_EQ(message_of<HarvestDomainError>([&] { state.harvest_kill_id(SESSION_A, 0); }), "harvest individual is invalid");

    struct Case {
        const char* key;
        Value value;
        const char* message;
    };
    // Several cases sit just past a limit: 257 characters of score text, 65 of score type. Types
    // count too: 5.0, 6.0 and true do not pass as integers, and an integer 0 does not pass as css.
    // A score of -1.5 fails the range check, while -0.5 passes it and is then refused as a
    // disqualification. The no-break space literal is split because the following b would
    // otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"kill_id", Value(1), "harvest result has an unsupported shape"},
        {"individual", Value(true), "harvest individual is invalid"},
        {"individual", Value(5.0), "harvest individual is invalid"},
        {"trophy_shot", Value(2), "harvest trophy-shot flag is not binary"},
        {"trophy_shot", Value(false), "harvest trophy-shot flag is not binary"},
        {"score_text", Value(""), "harvest score text is invalid"},
        {"score_text", Value("   "), "harvest score text is invalid"},
        {"score_text", Value(std::string(257, 'x')), "harvest score text is invalid"},
        {"score_text", Value("a\nb"), "harvest score text is invalid"},
        {"score_text", Value("a\xC2\xA0" "b"), "harvest score text is invalid"},
        {"update", Value(6.0), "harvest result has an unsupported update type"},
        {"score_type", Value(std::string(65, 'G')), "harvest score type is invalid"},
        {"score_type", Value(1), "harvest score type is invalid"},
        {"score", Value(true), "harvest score is invalid"},
        {"score", Value(-1.5), "harvest score is invalid"},
        {"score", Value(1000000000.5), "harvest score is invalid"},
        {"css", Value(0), "harvest CSS is invalid"},
        {"css", Value(-0.5), "harvest CSS is invalid"},
        {"score", Value(-0.5), "harvest disqualification result is unsupported"},
    };
    for (const auto& c : cases) {
        // Starting from a fresh valid report means a single member differs, so the sentence can be
        // tied to it. The kill_id case adds an eighth member instead of replacing one.
        Value r = result_for(5);
        r.as_object().insert_or_assign(c.key, c.value);
        EXPECT_EQ(refusal(SESSION_A, 5, r), c.message) << c.key;
    }
    // A member too few gives the same shape error as a member too many.
    Value missing = result_for(5);
    missing.as_object().erase("css");
    EXPECT_EQ(refusal(SESSION_A, 5, missing), "harvest result has an unsupported shape");

    // The disqualification form, exactly; "Disqualified" without its space
    // and an integer css are refused.
    const Value disqualified =
        J(R"({"individual":-2147483648,"trophy_shot":0,"score_text":"Disqualified ","update":6,"score_type":"A","score":-1,"css":0.0})");
    // Without the special flag the animal number is refused first, however well the result is
    // formed.
    EXPECT_EQ(refusal(SESSION_A, -2147483648, disqualified), "harvest individual is invalid");
    for (const auto& [key, value] : {std::pair<const char*, Value>{"score_text", Value("Disqualified")},
                                     {"score_type", Value("B")}, {"trophy_shot", Value(1)}, {"score", Value(-1.0)}}) {
        Value r = disqualified;
        r.as_object().insert_or_assign(key, value);
        // With the flag set the number passes, so these near misses reach the form check. A score
        // of -1.0 fails there because the integer -1 is required.
        EXPECT_EQ(refusal(SESSION_A, -2147483648, r, true), "harvest disqualification result is unsupported") << key;
    }
    Value integer_css = disqualified;
    integer_css.at("css") = Value(0);
    EXPECT_EQ(refusal(SESSION_A, -2147483648, integer_css, true), "harvest CSS is invalid");
    // None of the refusals above committed, and the file does not exist until the first commit
    // writes it.
    EXPECT_EQ(revision_of(state), 0);
    EXPECT_FALSE(fs::exists(dir / "a.json"));

    const auto special = state.record_or_replay_harvest(SESSION_A, -2147483648, disqualified, true);
    EXPECT_TRUE(special.created);
    // The kill id is 1, so the refused reports used up no numbers. The lookup needs the special
    // flag as well; without it the same number is refused, as the next check shows.
    EXPECT_EQ(state.harvest_kill_id(SESSION_A, -2147483648, true), 1);
    EXPECT_EQ(message_of<HarvestDomainError>([&] { state.harvest_kill_id(SESSION_A, -2147483648); }),
              "harvest individual is invalid");
    EXPECT_EQ(GameplayState(dir / "a.json", FINGERPRINT).document_snapshot(), state.document_snapshot());
}

TEST(HarvestDomain, StoredDomainRules) {
    const std::string key = fingerprint_of(SESSION_A) + ":5";
    // Uses the lower edge of several fields at once: a null score type, an integer score of 0 and
    // a css of 0.0 are all valid in a stored record. Its kill id 4 needs a next kill id above it,
    // hence the 5 used below.
    const std::string record = R"({"result":{"individual":5,"trophy_shot":0,"score_text":"x","update":6,"score_type":null,"score":0,"kill_id":4,"css":0.0},"pending":false})";
    auto domain = [&](const std::string& next, const std::string& records) {
        return J(R"({"schemaVersion":1,"nextKillId":)" + next + R"(,"records":)" + records + "}");
    };
    EXPECT_NO_THROW(normalize_harvest_domain(domain("5", "{\"" + key + "\":" + record + "}")));
    // The empty domain starts numbering at 1, as zero is not a valid kill id.
    EXPECT_EQ(normalize_harvest_domain(domain("1", "{}")), empty_harvest_domain());
    // Record keys are case-sensitive, so the lower-cased fingerprint must be refused although it
    // spells the same digits.
    const std::string lower = ascii::to_lower(key);
    struct Case {
        Value value;
        const char* message;
    };
    // Each entry breaks one rule of the valid domain above. A key must be canonical, so :05 is
    // refused beside the stored :5, and its number must fit 32 bits and match the result inside.
    // 9223372036854775808 is one more than a signed 64-bit integer holds. Two sessions may share
    // animal 5 but not kill id 4, and a next kill id of 4 would hand out a number already used.
    const Case cases[] = {
        {J(R"({"schemaVersion":1,"nextKillId":1})"), "harvest state has an unsupported shape"},
        {J(R"({"schemaVersion":1.0,"nextKillId":1,"records":{}})"), "harvest state has an unsupported schema version"},
        {domain("0", "{}"), "harvest state has an invalid next kill ID"},
        {domain("9223372036854775808", "{}"), "harvest state has an invalid next kill ID"},
        {domain("1", "[]"), "harvest records have an unsupported shape"},
        {domain("5", "{\"" + lower + "\":" + record + "}"), "harvest record has an invalid idempotency key"},
        {domain("5", "{\"" + fingerprint_of(SESSION_A) + ":05\":" + record + "}"), "harvest record has an invalid idempotency key"},
        {domain("5", "{\"" + fingerprint_of(SESSION_A) + ":2147483648\":" + record + "}"), "harvest record has an invalid idempotency key"},
        {domain("5", "{\"" + fingerprint_of(SESSION_A) + ":6\":" + record + "}"), "harvest result individual does not match its key"},
        {domain("5", "{\"" + key + "\":{\"result\":{}}}"), "harvest record has an unsupported shape"},
        {domain("5", "{\"" + key + "\":" + std::string(record).replace(record.find("false"), 5, "0") + "}"), "harvest record has an invalid pending flag"},
        {domain("5", "{\"" + key + "\":" + std::string(record).replace(record.find("\"kill_id\":4"), 11, "\"kill_id\":0") + "}"), "harvest result has an invalid kill ID"},
        {domain("5", "{\"" + key + "\":" + record + ",\"" + fingerprint_of(SESSION_B) + ":5\":" + record + "}"), "harvest records contain a duplicate kill ID"},
        {domain("4", "{\"" + key + "\":" + record + "}"), "harvest next kill ID does not follow its records"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<HarvestDomainError>([&] { normalize_harvest_domain(c.value); }), c.message) << c.message;
    }
}

// A harvest domain of `count` delivered records, kill ids 1..count, whose
// sessions `session_of(kill id)` chooses; pending where `pending` says.
template <class SessionOf, class Pending>
Value full_domain(std::int64_t count, SessionOf session_of, Pending pending) {
    Object records;
    records.reserve(static_cast<std::size_t>(count));
    for (std::int64_t kill = 1; kill <= count; ++kill) {
        // The animal number equals the kill id, so a key ending in :3 is also the record of kill
        // 3, which the cap tests rely on.
        Value result = result_for(kill);
        Object stored;
        for (const auto& [key, value] : result.as_object()) {
            // Puts kill_id ahead of css, the order a recorded result has, so seeded records look
            // like allocated ones in order-sensitive comparisons.
            if (key == "css") stored.insert_or_assign("kill_id", kill);
            stored.insert_or_assign(key, value);
        }
        records.insert_or_assign(fingerprint_of(session_of(kill)) + ":" + std::to_string(kill),
                                 Value(Object{{"result", Value(std::move(stored))}, {"pending", pending(kill)}}));
    }
    // The next kill id is one above the highest record, which the stored domain requires; with
    // 10000 records it is 10001.
    return Value(Object{{"schemaVersion", 1}, {"nextKillId", count + 1}, {"records", Value(std::move(records))}});
}

TEST(HarvestDomain, AtTheCapTheOldestDeliveredRecordOfAnotherSessionGoes) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    // Kill 1: the caller's, delivered. Kill 2: another session's, pending.
    // Kill 3 onwards: other sessions', delivered.
    state.commit_domains({{"harvest", full_domain(
                                          10000, [](std::int64_t k) { return k == 1 ? SESSION_A : k == 2 ? SESSION_B : SESSION_C; },
                                          [](std::int64_t k) { return k == 2; })}});
    // The search goes up by kill id: 1 is kept because it is the caller's, 2 because it is still
    // pending, and 3 is the first that may go. One out and one in keeps the count at 10000.
    const auto added = state.record_or_replay_harvest(SESSION_A, 20000, result_for(20000));
    EXPECT_TRUE(added.created);
    EXPECT_EQ(added.result.at("kill_id"), Value(10001));
    // Copied out, because the state it is read from is a temporary that ends with this statement;
    // the records reference below points into this copy.
    const Value harvest = harvest_of(GameplayState(dir / "a.json", FINGERPRINT).document_snapshot());
    const auto& records = harvest.at("records").as_object();
    EXPECT_EQ(records.size(), 10000U);
    EXPECT_TRUE(records.contains(fingerprint_of(SESSION_A) + ":1"));
    EXPECT_TRUE(records.contains(fingerprint_of(SESSION_B) + ":2"));
    EXPECT_FALSE(records.contains(fingerprint_of(SESSION_C) + ":3"));
    EXPECT_TRUE(records.contains(fingerprint_of(SESSION_C) + ":4"));
    EXPECT_EQ(harvest.at("nextKillId"), Value(10002));
    // The evicted animal is new again; the next kill id still only rises.
    EXPECT_EQ(state.record_or_replay_harvest(SESSION_C, 3, result_for(3)).result.at("kill_id"), Value(10002));
}

// The record goes into the stored domain in place: a commit that fails
// takes back both it and the record it pushed out, where that stood, and a
// commit that lands leaves the domain exactly as the pure transition does.
TEST(HarvestDomain, AtTheCapAFailedCommitPutsEveryRecordBackInOrder) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // This temporary state is gone after the statement, so the states opened below start from the
    // file alone.
    GameplayState(path, FINGERPRINT)
        .commit_domains({{"harvest", full_domain(
                                         10000, [](std::int64_t k) { return k == 2 ? SESSION_B : SESSION_C; },
                                         [](std::int64_t k) { return k == 2; })}});
    const std::string before = read_all(path);
    // The new record's key and kill id are longer than the evicted one's.
    GameplayState tight(path, FINGERPRINT, before.size());
    const Value document = tight.document_snapshot();
    // The evicted record is the first in the domain. Putting it back at the end would keep the
    // content but change the order, which the answer form below would reveal.
    EXPECT_THROW(tight.record_or_replay_harvest(SESSION_A, 20000, result_for(20000)), GameplayStateTooLargeError);
    EXPECT_EQ(read_all(path), before);
    // Insertion order shows in the answer form: every member in its place.
    EXPECT_EQ(json::to_answer_json(tight.document_snapshot()), json::to_answer_json(document));

    // Computes the expected domain from the snapshot without touching the state. The null sessions
    // argument matches a document that was seeded with no huntSessions domain.
    const auto pure = harvest_domain_with_record(harvest_of(document), *HuntSessionFingerprint::of_session_id(SESSION_A),
                                                 20000, result_for(20000), false, nullptr);
    // Opened without the tight limit, so the same report now commits. The file still holds the
    // seeded domain, because the failed attempt wrote nothing.
    GameplayState wide(path, FINGERPRINT);
    EXPECT_TRUE(wide.record_or_replay_harvest(SESSION_A, 20000, result_for(20000)).created);
    EXPECT_EQ(json::to_answer_json(harvest_of(wide.document_snapshot())), json::to_answer_json(pure.domain));
    EXPECT_EQ(harvest_of(GameplayState(path, FINGERPRINT).document_snapshot()), pure.domain);
}

TEST(HarvestDomain, AtTheCapWithEveryRecordLiveTheHarvestIsRefused) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // Even kill ids are the caller's and delivered, odd ones are session B's and pending, so no
    // record meets both conditions for leaving.
    GameplayState state(path, FINGERPRINT);
    // The caller's own delivered records and other sessions' pending ones.
    state.commit_domains({{"harvest", full_domain(
                                          10000, [](std::int64_t k) { return k % 2 == 0 ? SESSION_A : SESSION_B; },
                                          [](std::int64_t k) { return k % 2 == 1; })}});
    const std::string before = read_all(path);
    const Value document = state.document_snapshot();
    EXPECT_EQ(message_of<HarvestDomainError>([&] { state.record_or_replay_harvest(SESSION_A, 20000, result_for(20000)); }),
              "harvest record capacity is exhausted");
    // A refusal for lack of room must change neither the file nor the document in memory.
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(state.document_snapshot(), document);
    // A replay still answers at the cap.
    EXPECT_EQ(state.record_or_replay_harvest(SESSION_B, 1, result_for(1, 3.0)).result.at("kill_id"), Value(1));

    // Once a session other than the caller's has a delivered record, it goes.
    ASSERT_TRUE(state.consume_next_pending_harvest(SESSION_B));
    EXPECT_TRUE(state.record_or_replay_harvest(SESSION_A, 20000, result_for(20000)).created);
    EXPECT_FALSE(harvest_of(state.document_snapshot()).at("records").as_object().contains(fingerprint_of(SESSION_B) + ":1"));
}

TEST(HarvestDomain, OpenHuntSessionsKeepTheirRecords) {
    // The pure transition reads the stored huntSessions domain: a session
    // with no end is still open and may still report, so its records stay.
    const Value domain = full_domain(
        10000, [](std::int64_t k) { return k <= 2 ? SESSION_B : SESSION_C; }, [](std::int64_t) { return false; });
    const auto caller = *HuntSessionFingerprint::of_session_id(SESSION_A);
    // Reports which of the first three kills is missing after the transition, or 0 if all three
    // remain. The transition returns a new domain and leaves its input alone, so the three calls
    // start from the same records.
    auto evicted_kill = [&](const Value* sessions) {
        // Animal 7 already has a record under session C, but the caller is session A, so this is a
        // new record that needs room and not a replay.
        const auto next = harvest_domain_with_record(domain, caller, 7, result_for(7), false, sessions);
        for (std::int64_t kill = 1; kill <= 3; ++kill) {
            const std::string key = fingerprint_of(kill <= 2 ? SESSION_B : SESSION_C) + ":" + std::to_string(kill);
            if (!next.domain.at("records").as_object().contains(key)) return kill;
        }
        return std::int64_t{0};
    };
    EXPECT_EQ(evicted_kill(nullptr), 1);
    // The session is listed under a lower-cased fingerprint and must still protect the records
    // keyed in the usual case. Kills 1 and 2 stay, so kill 3 goes; its session C is not listed at
    // all and gets no protection.
    const Value b_open = J(R"({"schemaVersion":1,"sessions":{")" + ascii::to_lower(fingerprint_of(SESSION_B)) +
                           R"(":{"startedAtUs":1,"endedAtUs":null,"reserveId":null,"multiplayer":false,"isHost":null}}})");
    EXPECT_EQ(evicted_kill(&b_open), 3);
    // With an end time set, session B no longer holds its records, and the choice falls back to
    // the oldest, kill 1, as when no sessions are given.
    const Value b_closed = J(R"({"schemaVersion":1,"sessions":{")" + fingerprint_of(SESSION_B) +
                             R"(":{"startedAtUs":1,"endedAtUs":2,"reserveId":null,"multiplayer":false,"isHost":null}}})");
    EXPECT_EQ(evicted_kill(&b_closed), 1);
}

}  // namespace
}  // namespace brackmoor::server::state
