// Every record-keeping domain through a real document file: the bytes
// against python3's json module, snapshots after reopening, binary64 bits,
// the schema-1 taxidermy upgrade, the cross-domain rules and refused
// commits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/json/writer.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/hunt_session_domain.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using brackmoor::testing::write_all;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// Commits values of the record-keeping domains to a document and checks what comes back. The
// domain functions build plain values and store nothing; commit_domains checks and writes them.
// The map from every_domain serves both as input and as the expected result, python_dump gives the
// expected bytes, and bits compares doubles by their representation. The tests on refused commits
// take the file's bytes first and compare them afterwards, together with what the state object
// reports.
std::uint64_t bits(const Value& v) { return std::bit_cast<std::uint64_t>(v.as_double()); }

// One value of every record-keeping domain, with awkward numbers and text.
std::map<std::string, Value> every_domain() {
    // The keys are the names under "domains" in the document, so the tests can use this map to
    // look up the expected values.
    std::map<std::string, Value> d;
    d.emplace("settings", settings_domain_with_license(empty_settings_domain(), true));
    d.emplace("profile", J(R"({"schemaVersion":1,"appearance":)" +
                           json::to_answer_json(resolve_avatar_appearance(Value(1000024))) + "}"));
    // -0.1 has no exact binary form, so the written text must carry enough digits to parse back to
    // the same bits.
    d.emplace("adminWallet", J(R"({"schemaVersion":1,"emAdjustment":-0.1})"));
    // These three fields identify an operation. The round-trip test builds them again to look the
    // record up, so the letters and the kind must match there.
    const Value identity = J(R"({"operationId":")" + std::string(64, 'A') + R"(","requestSha256":")" + std::string(64, 'B') +
                             R"(","kind":"em_adjust"})");
    // 0.30000000000000004 takes 17 digits to be told apart from 0.3, and Python writes 1e15 in
    // full as 1000000000000000.0 where a shorter exponent form would also be valid JSON.
    d.emplace("adminOperations",
              admin_operation_domain_with_result(empty_admin_operation_domain(), identity, 1, true, 0.30000000000000004, 1e15).domain);
    // Left empty because a dog must refer to a purchased GUID and this map holds no purchases; a
    // filled value would make the whole commit fail.
    d.emplace("dogs", empty_dogs_domain());
    // The first session is started with lower-case 'c' and ended with upper-case 'C'. The second
    // stays open and has absent optional values, so both shapes reach the file.
    auto sessions = hunt_sessions_domain_with_start(empty_hunt_sessions_domain(), std::string(64, 'c'), 1700000000123456, 4, true, true);
    sessions = hunt_sessions_domain_with_end(sessions.domain, std::string(64, 'C'), 1700000100000000);
    sessions = hunt_sessions_domain_with_start(sessions.domain, std::string(64, 'd'), 1700000200000000, std::nullopt, false, std::nullopt);
    d.emplace("huntSessions", sessions.domain);
    // Python prints 1e-05 with a two-digit exponent. The integer 5 goes into a floating-point
    // field and must come back as 5.0.
    HuntDetailRecord detail{9, 1700000000, 1e-05, 123456789.123, 5, {{12345, 7, 3, 44}}};
    d.emplace("huntDetails", hunt_detail_domain_with_record(empty_hunt_detail_domain(), "hunt-detail:9", detail).domain);
    // The operation id mixes a quote that needs escaping with text outside ASCII that must stay
    // raw UTF-8. The numbers include the largest signed 32-bit and 64-bit values.
    d.emplace("leaderboardRanges",
              leaderboard_range_domain_with_record(empty_leaderboard_range_domain(), "leaderboard-range:9 \"Élan\" 日本", 9, 2147483647,
                                                   9223372036854775807, 1700000000)
                  .domain);
    // The count has to be 0: without grants in the document, a higher one is refused at commit.
    d.emplace("purchaseDeliveries", purchase_delivery_domain_with_mark(empty_purchase_delivery_domain(), std::string(64, 'E'), 0).domain);
    d.emplace("taxidermy", taxidermy_domain_with_record(empty_taxidermy_domain(), "taxidermy:9", 9, "silver", "2024-02-29T12:00:00Z", true).domain);
    // 1.3 and 1e16 end up at float precision, as the bit checks below show. 2147483648 is one past
    // the signed 32-bit range, and the string needs both backslash and quote escapes.
    TrophyDetailRecord trophy{9, 1.3, 2147483648, "Élan\u00e9 \\ \"q\"", "", 1, 0, 3, 1e16, 12, 4, std::int64_t{1} << 62};
    d.emplace("trophyDetails", trophy_detail_domain_with_record(empty_trophy_detail_domain(), "trophy-detail:9", trophy).domain);
    return d;
}

// Python parses the file under test and writes it out again with two-space indent, sorted keys,
// raw UTF-8 and a final newline. Equal bytes therefore mean that layout, key order and number
// format all agree with Python's.
std::string python_dump(const fs::path& file, const fs::path& out) {
    const std::string command =
        "python3 -c 'import json,sys; d=json.load(sys.stdin); "
        "sys.stdout.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False)+\"\\n\")' < '" +
        file.string() + "' > '" + out.string() + "'";
    // The marker is not valid JSON, so a missing or failing python3 shows up as a mismatch in the
    // caller instead of passing unnoticed.
    if (std::system(command.c_str()) != 0) return "<python failed>";
    return read_all(out);
}

TEST(RecordDomainsOnDisk, EveryDomainRoundTripsByteExact) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    const auto domains = every_domain();
    {
        // This object ends before the file is read, so the snapshots checked below come from
        // parsing the file and not from its memory.
        GameplayState state(path, FINGERPRINT);
        state.commit_domains(domains);
    }
    EXPECT_EQ(read_all(path), python_dump(path, dir / "python.json"));

    GameplayState reopened(path, FINGERPRINT);
    // All domains went in with one commit, so a new document moves from revision 0 to 1, not one
    // step per domain.
    EXPECT_EQ(reopened.document_snapshot().at("revision").as_int64(), 1);
    EXPECT_EQ(reopened.settings_snapshot(), domains.at("settings"));
    EXPECT_EQ(reopened.profile_snapshot(), domains.at("profile"));
    EXPECT_EQ(reopened.admin_wallet_snapshot(), domains.at("adminWallet"));
    EXPECT_EQ(reopened.dogs_snapshot(), domains.at("dogs"));
    EXPECT_EQ(reopened.hunt_sessions_snapshot(), domains.at("huntSessions"));
    EXPECT_EQ(reopened.hunt_details_snapshot(), domains.at("huntDetails"));
    EXPECT_EQ(reopened.leaderboard_ranges_snapshot(), domains.at("leaderboardRanges"));
    EXPECT_EQ(reopened.purchase_delivery_snapshot(), domains.at("purchaseDeliveries"));
    EXPECT_EQ(reopened.taxidermy_snapshot(), domains.at("taxidermy"));
    EXPECT_EQ(reopened.trophy_details_snapshot(), domains.at("trophyDetails"));
    const Value identity = domains.at("adminOperations").at("operations").at(0);
    // The lookup has three outcomes: the full identity finds the record, an unknown operationId
    // gives null, and a known operationId with another kind throws, because the stored evidence
    // contradicts the request.
    EXPECT_EQ(reopened.admin_operation_snapshot(J(R"({"operationId":")" + std::string(64, 'A') + R"(","requestSha256":")" +
                                                  std::string(64, 'B') + R"(","kind":"em_adjust"})")),
              identity);
    EXPECT_TRUE(reopened.admin_operation_snapshot(J(R"({"operationId":")" + std::string(64, 'C') + R"(","requestSha256":")" +
                                                    std::string(64, 'B') + R"(","kind":"em_adjust"})"))
                    .is_null());
    EXPECT_THROW(reopened.admin_operation_snapshot(J(R"({"operationId":")" + std::string(64, 'A') + R"(","requestSha256":")" +
                                                     std::string(64, 'B') + R"(","kind":"em_set"})")),
                 AdminOperationEvidenceConflictError);

    // Binary64 values keep their bits.
    const Value stored = reopened.document_snapshot().at("domains");
    EXPECT_EQ(bits(stored.at("adminWallet").at("emAdjustment")), bits(Value(-0.1)));
    EXPECT_EQ(bits(stored.at("adminOperations").at("operations").at(0).at("beforeEm")), bits(Value(0.30000000000000004)));
    EXPECT_EQ(bits(stored.at("huntDetails").at("records").at(0).at("harvestValue")), bits(Value(1e-05)));
    // The record was built with the integer 5; as_double and the bit pattern confirm the value
    // 5.0.
    EXPECT_EQ(bits(stored.at("huntDetails").at("records").at(0).at("woundTime")), bits(Value(5.0)));
    // The nearest float to 1e16 is 10000000272564224, so comparing with the plain double 1e16
    // would fail here.
    EXPECT_EQ(bits(stored.at("trophyDetails").at("records").at(0).at("scale")), bits(Value(static_cast<double>(1e16F))));
    // This is 1.3 rounded to float and widened back to double.
    EXPECT_EQ(bits(stored.at("trophyDetails").at("records").at(0).at("antlersScorePercentage")), bits(Value(1.2999999523162842)));

    // Absent domains read as their empty shapes.
    GameplayState fresh(dir / "b.json", FINGERPRINT);
    EXPECT_EQ(fresh.settings_snapshot(), empty_settings_domain());
    EXPECT_EQ(fresh.profile_snapshot(), empty_profile_domain());
    EXPECT_EQ(fresh.taxidermy_snapshot(), empty_taxidermy_domain());
    EXPECT_EQ(fresh.purchase_delivery_snapshot(), empty_purchase_delivery_domain());
    EXPECT_TRUE(fresh.admin_operation_snapshot(J(R"({"operationId":")" + std::string(64, 'A') + R"(","requestSha256":")" +
                                                 std::string(64, 'B') + R"(","kind":"em_adjust"})"))
                    .is_null());
}

TEST(RecordDomainsOnDisk, SchemaOneTaxidermyStaysOnDiskUntilTheNextCommit) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // Written by hand, since the old shape is needed: taxidermy schema 1, whose record has no
    // timestamp. Revision 4 is the base for the count below.
    const std::string text =
        R"({"schemaVersion":2,"subjectFingerprint":")" + FINGERPRINT +
        R"(","revision":4,"domains":{"inventory":{"schemaVersion":2,"mapping":[],"clonedItems":[]},)"
        R"("taxidermy":{"schemaVersion":1,"records":[{"operationId":"taxidermy:1","killId":1,"currency":"gold","price":10,"isSkull":false}]}}})";
    write_all(path, text);
    {
        GameplayState state(path, FINGERPRINT);
        // The upgrade happens in memory on loading: the schema becomes 2 and the missing timestamp
        // becomes null.
        EXPECT_EQ(state.taxidermy_snapshot(), J(R"({"schemaVersion":2,"records":[{"operationId":"taxidermy:1","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":null}]})"));
        // Neither loading nor taking ownership may write, so the file must still hold the
        // hand-written text, byte for byte.
        state.acquire_ownership();
        EXPECT_EQ(read_all(path), text);
        // The commit names only settings, yet it writes the whole document, and that carries the
        // upgraded taxidermy to disk as revision 5.
        state.commit_domains({{"settings", settings_domain_with_license(empty_settings_domain(), true)}});
    }
    const Value written = J(read_all(path));
    EXPECT_EQ(written.at("revision").as_int64(), 5);
    EXPECT_EQ(written.at("domains").at("taxidermy").at("schemaVersion").as_int64(), 2);
    EXPECT_TRUE(written.at("domains").at("taxidermy").at("records").at(0).at("timestamp").is_null());
}

TEST(RecordDomainsOnDisk, CrossDomainRulesBiteUntilThePurchaseLedgerLands) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState state(path, FINGERPRINT);
    const std::string session(64, 'E');
    // A session marked at connect with nothing delivered is fine.
    state.commit_domains({{"purchaseDeliveries", purchase_delivery_domain_with_mark(empty_purchase_delivery_domain(), session, 0).domain},
                          {"dogs", empty_dogs_domain()}});
    const std::string before = read_all(path);
    const Value snapshot = state.document_snapshot();

    // The domain function accepts GUID 7 because it sees dogs alone. Only the commit can compare
    // it with the purchases, and there are none.
    const Value dog = dogs_domain_with_report(empty_dogs_domain(), 7,
                                              J(R"({"dog_name":"Rex","experience":1,"stamina":1,"stamina_time_stamp":1,"v":1})"))
                          .domain;
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.commit_domains({{"dogs", dog}}); }),
              "dogs state references an unavailable purchase GUID");
    // The mark claims one delivered grant while the document holds zero, so 1 exceeds 0 and the
    // commit is refused.
    const Value delivered = purchase_delivery_domain_with_mark(state.purchase_delivery_snapshot(), session, 1).domain;
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.commit_domains({{"purchaseDeliveries", delivered}}); }),
              "purchase delivery state exceeds durable grants");
    // And a domain that fails its own normaliser: file and memory stay as
    // they were.
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { state.commit_domains({{"taxidermy", J(R"({"schemaVersion":3,"records":[]})")}}); }),
              "taxidermy state has an unsupported schema version");
    // One comparison covers the three refusals above; a partial write or a changed revision from
    // any of them would show here.
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(state.document_snapshot(), snapshot);

    // A stored document breaking a rule fails as a whole.
    Value bad = snapshot;
    // Editing the JSON goes around commit_domains, so the rule has to be enforced again when the
    // file is opened.
    bad.at("domains").as_object().insert_or_assign("dogs", dog);
    write_all(dir / "b.json", json::to_document_json(bad));
    EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState other(dir / "b.json", FINGERPRINT); }),
              "dogs state references an unavailable purchase GUID");
    // Starts from the clean snapshot, not from bad, so the error can only come from the hunt
    // sessions.
    Value broken = snapshot;
    // The key "AB" is far too short for a fingerprint; the session keys used above have 64 digits.
    broken.at("domains").as_object().insert_or_assign("huntSessions", J(R"({"schemaVersion":1,"sessions":{"AB":{}}})"));
    write_all(dir / "c.json", json::to_document_json(broken));
    EXPECT_EQ(message_of<HuntSessionDomainError>([&] { GameplayState other(dir / "c.json", FINGERPRINT); }),
              "hunt-session fingerprint is invalid");
}

TEST(RecordDomainsOnDisk, FullDocumentRefusesTheCommitAndKeepsBoth) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // The third argument caps the document at 4096 bytes.
    GameplayState state(path, FINGERPRINT, 4096);
    // A small commit that fits provides a file to compare with after the refusal.
    state.commit_domains({{"settings", empty_settings_domain()}});
    const std::string before = read_all(path);
    Value details = empty_hunt_detail_domain();
    // Forty records pass the cap once they average 103 bytes, as 40 times 103 is 4120, and the
    // keys and operation id of one record already take more than that.
    for (int kill = 1; kill <= 40; ++kill) {
        details = hunt_detail_domain_with_record(details, "hunt-detail:" + std::to_string(kill),
                                                 HuntDetailRecord{kill, 1, 1, 1, 1, {}})
                      .domain;
    }
    EXPECT_THROW(state.commit_domains({{"huntDetails", details}}), GameplayStateTooLargeError);
    EXPECT_EQ(read_all(path), before);
    // The refused value must not linger in memory either: the domain still reads as if it had
    // never been set.
    EXPECT_EQ(state.hunt_details_snapshot(), empty_hunt_detail_domain());
    std::size_t temporaries = 0;
    // Counts by extension, so the document itself is left out and only an abandoned temporary file
    // would raise the number.
    for (const auto& e : fs::directory_iterator(dir.path())) temporaries += e.path().extension() == ".tmp" ? 1 : 0;
    EXPECT_EQ(temporaries, 0U);
}

}  // namespace
}  // namespace brackmoor::server::state
