// The leaderboard ranges, purchase deliveries, taxidermy and trophy details
// domains.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;
// Drives four stored-document domains through their free functions and checks both the documents
// they return and the exact text of their refusals. A test starts from an empty domain or a JSON
// literal, adds a row or mark, then feeds the returned domain into the next call, so earlier
// values stay available for comparison. Replays are told apart from new rows by the changed flag.
// The normalise functions are given hand-written stored documents, mostly with one defect apiece,
// to pin which message that defect produces. No state passes from one test to another.
constexpr auto trophy = testing::trophy_detail;

// ---- Leaderboard ranges -----------------------------------------------------

std::string range_row(const std::string& op, const std::string& rest = R"("killId":1,"baseSpeciesId":2,"distanceCm":3,"at":4)") {
    // The operation id is spliced in as raw JSON, so callers supply their own quotes: R"("a")"
    // gives a string and 7 gives a number. The comma before the remaining fields is added here, so
    // rest must start with a field and not a comma.
    return R"({"schemaVersion":1,"records":[{"operationId":)" + op + "," + rest + "}]}";
}

TEST(LeaderboardRangeDomain, OperationIdsAndFields) {
    // Each call starts again from the empty domain with the same numbers, so no id can conflict
    // with an earlier one and the operation id alone decides the outcome.
    const auto with = [](const std::string& op) {
        return leaderboard_range_domain_with_record(empty_leaderboard_range_domain(), op, 1, 2, 3, 4);
    };
    EXPECT_TRUE(with("leaderboard-range:1").changed);
    EXPECT_TRUE(with("a b").changed);
    EXPECT_TRUE(with("Élan 日本").changed);
    EXPECT_TRUE(with(std::string(128, 'x')).changed);
    // Each é takes two bytes in UTF-8, so this is 128 characters but 256 bytes. Its acceptance
    // shows that the length limit counts characters; adding one more x below makes 129 and is
    // refused.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(with(wide).changed);
    // Refused here are a tab, a no-break space, a zero-width space, an invisible direction mark,
    // the empty string, two ids of 129 characters and a byte that is not UTF-8, though the plain
    // space in "a b" passed above. The literals are split before "b" because b is a hex digit and
    // would otherwise be read as part of the escape.
    for (const std::string& bad : {std::string("a\tb"), std::string("a\xC2\xA0" "b"), std::string("a\xE2\x80\x8B" "b"),
                                   std::string(""), std::string(129, 'x'), wide + "x", std::string("a\xE2\x80\x8F"),
                                   std::string("a\xFF")}) {
        EXPECT_EQ(message_of<LeaderboardRangeDomainError>([&] { with(bad); }), "leaderboard range operation is invalid") << bad;
    }
    // The kill id row also has a negative species id, which pins that the kill id is checked
    // first. Type matters as well as value: 1.0 is no schema version, 3.0 is no distance and true
    // is no timestamp.
    const Refusal cases[] = {
        {R"({"schemaVersion":1})", "leaderboard range domain is invalid"},
        {R"({"schemaVersion":1.0,"records":[]})", "leaderboard range schema is invalid"},
        {R"({"schemaVersion":1,"records":{}})", "leaderboard range records are invalid"},
        {range_row(R"("a")", R"("killId":1,"baseSpeciesId":2,"distanceCm":3)"), "leaderboard range record is invalid"},
        {range_row("7"), "leaderboard range operation is invalid"},
        {range_row(R"("a")", R"("killId":0,"baseSpeciesId":-1,"distanceCm":3,"at":4)"), "leaderboard range kill id is invalid"},
        {range_row(R"("a")", R"("killId":1,"baseSpeciesId":2147483648,"distanceCm":3,"at":4)"), "leaderboard range species id is invalid"},
        {range_row(R"("a")", R"("killId":1,"baseSpeciesId":2,"distanceCm":3.0,"at":4)"), "leaderboard range distance is invalid"},
        {range_row(R"("a")", R"("killId":1,"baseSpeciesId":2,"distanceCm":3,"at":true)"), "leaderboard range timestamp is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<LeaderboardRangeDomainError>([&] { normalize_leaderboard_range_domain(J(c.input)); }), c.message) << c.input;
    }
    // 2147483647 is the largest signed 32-bit value and still passes as a species id; the table
    // above refuses 2147483648, so the pair fixes the bound from both sides.
    EXPECT_NO_THROW(normalize_leaderboard_range_domain(J(range_row(R"("a")", R"("killId":1,"baseSpeciesId":2147483647,"distanceCm":3,"at":4)"))));
    // The first pair repeats the operation id under different kills, the second repeats the kill
    // under different operation ids. Either is enough for refusal, and both give the same message.
    for (const char* twice : {R"([{"operationId":"a","killId":1,"baseSpeciesId":2,"distanceCm":3,"at":4},{"operationId":"a","killId":2,"baseSpeciesId":2,"distanceCm":3,"at":4}])",
                              R"([{"operationId":"a","killId":1,"baseSpeciesId":2,"distanceCm":3,"at":4},{"operationId":"b","killId":1,"baseSpeciesId":2,"distanceCm":3,"at":4}])"}) {
        EXPECT_EQ(message_of<LeaderboardRangeDomainError>([&] {
                      normalize_leaderboard_range_domain(J(std::string(R"({"schemaVersion":1,"records":)") + twice + "}"));
                  }),
                  "leaderboard range record is duplicated");
    }
}

TEST(LeaderboardRangeDomain, OneRowPerKill) {
    auto first = leaderboard_range_domain_with_record(empty_leaderboard_range_domain(), "leaderboard-range:9", 9, 5, 12345, 1700000000);
    EXPECT_EQ(first.domain.at("records").at(0), J(R"({"operationId":"leaderboard-range:9","killId":9,"baseSpeciesId":5,"distanceCm":12345,"at":1700000000})"));
    // Repeating the call with identical arguments must succeed without adding a row, so a caller
    // can retry after losing the first answer.
    auto replay = leaderboard_range_domain_with_record(first.domain, "leaderboard-range:9", 9, 5, 12345, 1700000000);
    EXPECT_FALSE(replay.changed);
    EXPECT_EQ(replay.domain, first.domain);
    // The distance differs by a single centimetre. Reusing an operation id is a replay only when
    // the rest of the row matches too; otherwise it is a conflict.
    EXPECT_EQ(message_of<LeaderboardRangeDomainError>(
                  [&] { leaderboard_range_domain_with_record(first.domain, "leaderboard-range:9", 9, 5, 12346, 1700000000); }),
              "leaderboard range operation conflicts");
    // The same kill and figures under a new operation id are refused as well, which is what holds
    // the domain to one row per kill.
    EXPECT_EQ(message_of<LeaderboardRangeDomainError>(
                  [&] { leaderboard_range_domain_with_record(first.domain, "other:9", 9, 5, 12345, 1700000000); }),
              "leaderboard range kill conflicts");
    // Both ids are new here, so neither conflict rule can apply and the negative distance is the
    // only cause of refusal.
    EXPECT_EQ(message_of<LeaderboardRangeDomainError>(
                  [&] { leaderboard_range_domain_with_record(first.domain, "leaderboard-range:10", 10, 5, -1, 1700000000); }),
              "leaderboard range distance is invalid");
}

// ---- Purchase deliveries ----------------------------------------------------

std::string session_key(int i) {
    // Pads the decimal digits on the left with capital D to 64 characters: 1 becomes 63 Ds and
    // "1", 412 becomes 61 Ds and "412". Distinct numbers from zero up therefore give distinct keys
    // of the accepted length.
    std::string digits = std::to_string(i);
    return std::string(64 - digits.size(), 'D') + digits;
}

TEST(PurchaseDeliveryDomain, MarksOnlyRise) {
    const std::string s = session_key(1);
    // An unregistered session has no count at all, which differs from the count of 0 it has once
    // registered with a mark of 0.
    EXPECT_FALSE(purchase_delivery_count(empty_purchase_delivery_domain(), s).has_value());
    auto registered = purchase_delivery_domain_with_mark(empty_purchase_delivery_domain(), s, 0);
    EXPECT_TRUE(registered.changed);
    // Registration gives the session the current nextSeq, here 0, and moves nextSeq on to 1, so a
    // lower seq means an earlier registration.
    EXPECT_EQ(registered.domain, J(R"({"schemaVersion":1,"nextSeq":1,"sessions":{")" + s + R"(":{"deliveredCount":0,"seq":0}}})"));
    EXPECT_EQ(purchase_delivery_count(registered.domain, s), 0);

    auto five = purchase_delivery_domain_with_mark(registered.domain, s, 5);
    EXPECT_TRUE(five.changed);
    // A mark below or equal to the stored one is accepted without change rather than refused, so
    // late or repeated reports cannot lower the count.
    EXPECT_FALSE(purchase_delivery_domain_with_mark(five.domain, s, 3).changed);
    EXPECT_FALSE(purchase_delivery_domain_with_mark(five.domain, s, 5).changed);
    auto six = purchase_delivery_domain_with_mark(five.domain, s, 6);
    EXPECT_TRUE(six.changed);
    // Raising the mark from 5 to 6 keeps the session's seq at 0 and leaves nextSeq at 1. Only
    // registration uses up a sequence number, so activity does not make a session younger for
    // eviction.
    EXPECT_EQ(six.domain.at("sessions").at(s), J(R"({"deliveredCount":6,"seq":0})"));
    EXPECT_EQ(six.domain.at("nextSeq").as_int64(), 1);

    // 20000 is the highest count allowed and 20001 is refused. Both calls start from the same
    // six.domain, because each call returns its result and leaves its input as it was.
    EXPECT_TRUE(purchase_delivery_domain_with_mark(six.domain, s, 20000).changed);
    EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] { purchase_delivery_domain_with_mark(six.domain, s, 20001); }),
              "purchase delivery count is out of range");
    // The same key as session 1 except that its letters are lower case. Keys are not folded to
    // upper case: both the update and the lookup refuse it, and the lookup throws instead of
    // answering that there is no count.
    const std::string lower = std::string(63, 'd') + "1";
    EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] { purchase_delivery_domain_with_mark(six.domain, lower, 7); }),
              "purchase delivery session is invalid");
    EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] { purchase_delivery_count(six.domain, lower); }),
              "purchase delivery session is invalid");

    // 9007199254740991 is 2^53 - 1, the largest nextSeq a stored document may hold. The document
    // itself is valid, but registering a session would have to move nextSeq past that bound, so
    // the new session is refused.
    const Value exhausted = J(R"({"schemaVersion":1,"nextSeq":9007199254740991,"sessions":{}})");
    EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] { purchase_delivery_domain_with_mark(exhausted, s, 0); }),
              "purchase delivery sequence is exhausted");
}

TEST(PurchaseDeliveryDomain, TheOldestSessionGivesWayAtCapacity) {
    Object sessions;
    // Registered out of key order: the lowest seq is not the first key.
    for (int i = 0; i < 512; ++i) {
        // For i from 0 to 511 the formula gives each value from 3 to 514 once: 0 gets 103, 411
        // gets 514 and 412 wraps round to 3. The seqs are thus unique and all below the nextSeq of
        // 600, as the normaliser requires.
        sessions.insert_or_assign(session_key(i), Value(Object{{"deliveredCount", i % 7}, {"seq", (i + 100) % 512 + 3}}));
    }
    const Value full(Object{{"schemaVersion", 1}, {"nextSeq", 600}, {"sessions", Value(sessions)}});
    const int lowest = 412;  // (412 + 100) % 512 + 3 == 3
    // Checks the fixture before relying on it. If the seq formula or the session count changes,
    // this fails here instead of leaving the eviction checks aimed at the wrong session.
    ASSERT_EQ(full.at("sessions").at(session_key(lowest)).at("seq").as_int64(), 3);
    ASSERT_EQ(purchase_delivery_count(full, session_key(lowest)), lowest % 7);

    // The domain already holds 512 sessions, so registering one more has to drop one to stay at
    // that size. The session with the lowest seq goes, whatever its key or count.
    auto next = purchase_delivery_domain_with_mark(full, session_key(999), 2);
    EXPECT_TRUE(next.changed);
    EXPECT_EQ(next.domain.at("sessions").as_object().size(), 512U);
    EXPECT_FALSE(purchase_delivery_count(next.domain, session_key(lowest)).has_value());
    // Session 413 has seq 4, the next oldest, and must survive with its count of 413 % 7 = 0. This
    // shows that one session is dropped and no more.
    EXPECT_EQ(purchase_delivery_count(next.domain, session_key(lowest + 1)), (lowest + 1) % 7);
    EXPECT_EQ(next.domain.at("sessions").at(session_key(999)), J(R"({"deliveredCount":2,"seq":600})"));
    EXPECT_EQ(next.domain.at("nextSeq").as_int64(), 601);
    // Raising a registered session's mark evicts nothing.
    auto raised = purchase_delivery_domain_with_mark(full, session_key(lowest), 100);
    EXPECT_EQ(raised.domain.at("sessions").as_object().size(), 512U);
    EXPECT_EQ(purchase_delivery_count(raised.domain, session_key(lowest)), 100);
}

TEST(PurchaseDeliveryDomain, NormaliserRefusalsInOrder) {
    const std::string k = session_key(1);
    // Both arguments are raw JSON text, so a case can pass a number out of range or an array where
    // an object belongs.
    auto doc = [&](const std::string& next, const std::string& entries) {
        return R"({"schemaVersion":1,"nextSeq":)" + next + R"(,"sessions":)" + entries + "}";
    };
    // A stored seq must be below nextSeq, so seq 1 with nextSeq 1 is refused; the later cases use
    // 5 to get past that check. A count of true is reported as out of range, since a boolean is
    // not taken as the number 1.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"sessions":{}})", "purchase delivery state has an unsupported shape"},
        {R"({"schemaVersion":2,"nextSeq":0,"sessions":{}})", "purchase delivery state has an unsupported schema version"},
        {doc("9007199254740992", "{}"), "purchase delivery sequence is out of range"},
        {doc("-1", "{}"), "purchase delivery sequence is out of range"},
        {doc("1", "[]"), "purchase delivery state has an unsupported session collection"},
        {doc("1", R"({")" + std::string(63, 'd') + R"(1":{"deliveredCount":0,"seq":0}})"), "purchase delivery session is invalid"},
        {doc("1", R"({")" + k + R"(":{"deliveredCount":0}})"), "purchase delivery session has an unsupported shape"},
        {doc("1", R"({")" + k + R"(":{"deliveredCount":0,"seq":1}})"), "purchase delivery session sequence is invalid"},
        {doc("5", R"({")" + k + R"(":{"deliveredCount":0,"seq":1},")" + session_key(2) + R"(":{"deliveredCount":0,"seq":1}})"),
         "purchase delivery state contains a duplicate sequence"},
        {doc("5", R"({")" + k + R"(":{"deliveredCount":20001,"seq":1}})"), "purchase delivery count is out of range"},
        {doc("5", R"({")" + k + R"(":{"deliveredCount":true,"seq":1}})"), "purchase delivery count is out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] { normalize_purchase_delivery_domain(J(c.input)); }), c.message) << c.input;
    }
    // All 513 sessions are valid by themselves, with distinct seqs below 600, so only their number
    // is at fault. Too many sessions gives the same message as a collection of the wrong type.
    Object over;
    for (int i = 0; i < 513; ++i) over.insert_or_assign(session_key(i), Value(Object{{"deliveredCount", 0}, {"seq", i}}));
    EXPECT_EQ(message_of<PurchaseDeliveryDomainError>([&] {
                  normalize_purchase_delivery_domain(Value(Object{{"schemaVersion", 1}, {"nextSeq", 600}, {"sessions", Value(over)}}));
              }),
              "purchase delivery state has an unsupported session collection");
}

// ---- Taxidermy --------------------------------------------------------------

TEST(TaxidermyDomain, PricesDebitsAndReplays) {
    // Gold and silver are the currencies a record may name, and both are paid from the wallet
    // currency "em". The two vocabularies are separate, which is why "em" is refused below when
    // given as a record currency.
    EXPECT_EQ(taxidermy_price("gold"), 10);
    EXPECT_EQ(taxidermy_price("silver"), 2000);
    EXPECT_EQ(taxidermy_wallet_currency("gold"), "em");
    EXPECT_EQ(taxidermy_wallet_currency("silver"), "em");
    for (const char* bad : {"GOLD", "", "em"}) {
        EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_price(bad); }), "taxidermy currency is invalid");
        EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_wallet_currency(bad); }), "taxidermy currency is invalid");
    }
    const auto none = taxidermy_debits(empty_taxidermy_domain());
    // Both wallet keys are present even with no records, so callers can read "em" and "gm" without
    // first testing whether they exist.
    EXPECT_EQ(none, (std::map<std::string, double>{{"em", 0.0}, {"gm", 0.0}}));

    auto gold = taxidermy_domain_with_record(empty_taxidermy_domain(), "taxidermy:1", 1, "gold", "2024-02-29T12:00:00Z");
    EXPECT_TRUE(gold.changed);
    EXPECT_EQ(gold.domain.at("records").at(0), J(R"({"operationId":"taxidermy:1","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":"2024-02-29T12:00:00Z"})"));
    auto both = taxidermy_domain_with_record(gold.domain, "taxidermy:2", 2, "silver", "2024-03-01T00:00:00Z", true);
    // The gold row costs 10 and the silver row 2000. Both are charged to "em", which gives 2010
    // and leaves "gm" at zero.
    EXPECT_EQ(taxidermy_debits(both.domain), (std::map<std::string, double>{{"em", 2010.0}, {"gm", 0.0}}));
    EXPECT_EQ(taxidermized_kill_ids(both.domain), (std::set<std::int64_t>{1, 2}));

    // A retried request with another time is a replay.
    auto replay = taxidermy_domain_with_record(both.domain, "taxidermy:1", 1, "gold", "2025-01-01T00:00:00Z");
    // The stored row keeps its first timestamp, as the comparison of whole domains on the next
    // line proves. Only the time may differ in a replay: a changed currency or skull flag is
    // refused below.
    EXPECT_FALSE(replay.changed);
    EXPECT_EQ(replay.domain, both.domain);
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy:1", 1, "silver", "2025-01-01T00:00:00Z"); }),
              "taxidermy operation id cannot be reused with a new record");
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy:1", 1, "gold", "2025-01-01T00:00:00Z", true); }),
              "taxidermy operation id cannot be reused with a new record");
    // The operation id is new but kill 1 already has a row, so a retry under a fresh id cannot
    // charge for the same kill twice.
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "retry:1", 1, "gold", "2025-01-01T00:00:00Z"); }),
              "taxidermy kill id cannot be taxidermized twice");
    // Arguments are checked before any comparison.
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy:1", 1, "gold", std::nullopt); }),
              "taxidermy timestamp is not ISO-8601 UTC");
    // This operation id is already stored with gold, yet the message is about the currency and not
    // about reuse, because the invalid argument is found first.
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy:1", 1, "bronze", "2025-01-01T00:00:00Z"); }),
              "taxidermy currency is invalid");
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy 3", 3, "gold", "2025-01-01T00:00:00Z"); }),
              "taxidermy operation id is invalid");
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(both.domain, "taxidermy:0", 0, "gold", "2025-01-01T00:00:00Z"); }),
              "taxidermy kill id is invalid");
}

TEST(TaxidermyDomain, TimestampsAreRealUtcInstants) {
    // Covers the first and last accepted years and two leap days. 2000 is a leap year because it
    // divides by 400.
    for (const char* ok : {"2024-02-29T12:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2000-02-29T00:00:00Z"}) {
        EXPECT_TRUE(taxidermy_domain_with_record(empty_taxidermy_domain(), "t:1", 1, "gold", ok).changed) << ok;
    }
    // 1900 divides by 100 but not by 400, so it has no 29 February. Second 60 and hour 24 are
    // refused, as are offsets, a lower-case z and a trailing newline. "+024" has the right length,
    // so checking the length or parsing a signed number would not be enough to catch it.
    for (const char* bad : {"2023-02-29T12:00:00Z", "1900-02-29T12:00:00Z", "2024-01-01T12:00:60Z", "2024-04-31T12:00:00Z",
                            "2024-13-01T12:00:00Z", "0000-01-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T12:60:00Z",
                            "2024-01-01 12:00:00Z", "2024-01-01T12:00:00", "2024-01-01T12:00:00z", "2024-01-01T12:00:00+00:00",
                            "2024-1-01T12:00:00Z", "+024-01-01T12:00:00Z", "2024-01-01T12:00:00Z\n", ""}) {
        EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(empty_taxidermy_domain(), "t:1", 1, "gold", bad); }),
                  "taxidermy timestamp is not ISO-8601 UTC")
            << bad;
    }
}

TEST(TaxidermyDomain, SchemaOneReadsAsSchemaTwo) {
    // In schema 1 the timestamp may be missing or present, and these two rows cover both. Reading
    // the document as schema 2 writes null where it was missing and keeps the time where there was
    // one.
    const Value legacy = J(R"({"schemaVersion":1,"records":[{"operationId":"taxidermy:1","killId":1,"currency":"gold","price":10,"isSkull":false},
        {"operationId":"taxidermy:2","killId":2,"currency":"silver","price":2000,"isSkull":true,"timestamp":"2020-01-01T00:00:00Z"}]})");
    const Value normal = normalize_taxidermy_domain(legacy);
    EXPECT_EQ(normal, J(R"({"schemaVersion":2,"records":[{"operationId":"taxidermy:1","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":null},
        {"operationId":"taxidermy:2","killId":2,"currency":"silver","price":2000,"isSkull":true,"timestamp":"2020-01-01T00:00:00Z"}]})"));
    EXPECT_EQ(legacy.at("schemaVersion").as_int64(), 1);  // the input stays as it was
    // Normalising a result again must give the same document, so it does no harm to run it on data
    // that is already current.
    EXPECT_EQ(normalize_taxidermy_domain(normal), normal);
    // A migrated row keeps its null time and replays.
    EXPECT_FALSE(taxidermy_domain_with_record(legacy, "taxidermy:1", 1, "gold", "2024-01-01T00:00:00Z").changed);

    auto doc = [](const std::string& version, const std::string& row) {
        return R"({"schemaVersion":)" + version + R"(,"records":[)" + row + "]}";
    };
    // Has neither braces nor a timestamp, so cases can complete it either way. Some close the row
    // and open a second one in the same string, which is how a single row argument yields two
    // records.
    const std::string ok = R"("operationId":"t:1","killId":1,"currency":"gold","price":10,"isSkull":false)";
    // 2001 is the price of nothing and is called invalid; 10 is a real price but belongs to gold,
    // so with silver it is a mismatch. The kill id 9223372036854775808 is 2^63, one past the
    // signed 64-bit range.
    const Refusal cases[] = {
        {R"({"schemaVersion":2})", "taxidermy state has an unsupported shape"},
        {R"({"schemaVersion":3,"records":[]})", "taxidermy state has an unsupported schema version"},
        {R"({"schemaVersion":2.0,"records":[]})", "taxidermy state has an unsupported schema version"},
        {R"({"schemaVersion":2,"records":{}})", "taxidermy state has an unsupported record collection"},
        {doc("1", R"({"operationId":"t:1","killId":1,"currency":"gold","price":10})"), "legacy taxidermy record has an unsupported shape"},
        {doc("1", "{" + ok + R"(,"timestamp":null},{"operationId":"t:1"})"), "legacy taxidermy record has an unsupported shape"},
        {doc("2", "{" + ok + "}"), "taxidermy record has an unsupported shape"},
        {doc("2", R"({"operationId":"t:1","killId":1,"currency":"em","price":10,"isSkull":false,"timestamp":null})"), "taxidermy currency is invalid"},
        {doc("2", R"({"operationId":"t:1","killId":1,"currency":"silver","price":2001,"isSkull":false,"timestamp":null})"), "taxidermy price is invalid"},
        {doc("2", R"({"operationId":"t:1","killId":1,"currency":"silver","price":10,"isSkull":false,"timestamp":null})"), "taxidermy price does not match its currency"},
        {doc("2", R"({"operationId":"t:1","killId":1,"currency":"gold","price":10,"isSkull":0,"timestamp":null})"), "taxidermy skull flag is invalid"},
        {doc("2", R"({"operationId":"t:1","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":"2023-02-29T12:00:00Z"})"), "taxidermy timestamp is not ISO-8601 UTC"},
        {doc("2", R"({"operationId":"t 1","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":null})"), "taxidermy operation id is invalid"},
        {doc("2", R"({"operationId":"t:1","killId":9223372036854775808,"currency":"gold","price":10,"isSkull":false,"timestamp":null})"), "taxidermy kill id is invalid"},
        {doc("2", "{" + ok + R"(,"timestamp":null},{"operationId":"t:1","killId":2,"currency":"gold","price":10,"isSkull":false,"timestamp":null})"),
         "taxidermy state contains a duplicate operation id"},
        {doc("2", "{" + ok + R"(,"timestamp":null},{"operationId":"t:2","killId":1,"currency":"gold","price":10,"isSkull":false,"timestamp":null})"),
         "taxidermy state contains a duplicate kill id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<TaxidermyDomainError>([&] { normalize_taxidermy_domain(J(c.input)); }), c.message) << c.input;
    }
}

TEST(TaxidermyDomain, TheLastRowIsTheTwoHundredThousandth) {
    Array rows;
    rows.reserve(TAXIDERMY_MAX_RECORDS);
    // The rows are built directly instead of through taxidermy_domain_with_record, which requires
    // a timestamp. Stored rows may hold null there, and counting from 1 keeps each operation id
    // and kill id unique.
    for (std::size_t i = 1; i <= TAXIDERMY_MAX_RECORDS; ++i) {
        rows.push_back(Value(Object{{"operationId", "t:" + std::to_string(i)}, {"killId", static_cast<std::int64_t>(i)},
                                    {"currency", "gold"}, {"price", 10}, {"isSkull", false}, {"timestamp", Value()}}));
    }
    const Value full(Object{{"schemaVersion", 2}, {"records", Value(std::move(rows))}});
    // 200,000 rows at 10 each come to 2,000,000, which also confirms that the fixture is exactly
    // full.
    EXPECT_EQ(taxidermy_debits(full).at("em"), 2000000.0);
    EXPECT_EQ(message_of<TaxidermyDomainError>([&] { taxidermy_domain_with_record(full, "t:200001", 200001, "gold", "2024-01-01T00:00:00Z"); }),
              "taxidermy record capacity is exhausted");
    // A replay adds no row, so it must still succeed when the domain is full; the capacity limit
    // applies only to a new record.
    EXPECT_FALSE(taxidermy_domain_with_record(full, "t:5", 5, "gold", "2024-01-01T00:00:00Z").changed);
}

// ---- Trophy details ---------------------------------------------------------

TEST(TrophyDetailDomain, RowsAreNarrowedAndBounded) {
    auto first = trophy_detail_domain_with_record(empty_trophy_detail_domain(), "trophy-detail:1", trophy(1));
    EXPECT_TRUE(first.changed);
    const Value& row = first.domain.at("records").at(0);
    // python3's struct gives the binary32 value of 1.3.
    const auto python = brackmoor::testing::run_python(
        "import struct\nprint(repr(struct.unpack('<f', struct.pack('<f', 1.3))[0]))\n", "");
    ASSERT_EQ(python.size(), 1U);
    EXPECT_EQ(python[0], "1.2999999523162842");
    // The stored scale is compared as text with Python's result, so it must be the 32-bit float
    // nearest to 1.3, widened back to a double, and not 1.3 itself.
    EXPECT_EQ(numbers::python_repr(row.at("scale").as_double()), python[0]);
    // 0.875 is 7/8, which a 32-bit float holds exactly, so narrowing leaves it unchanged.
    EXPECT_EQ(row.at("antlersScorePercentage").as_double(), 0.875);
    EXPECT_EQ(trophy_details_by_kill_id(first.domain).at(1), row);

    // An identical replay changes nothing (the narrowed value compares
    // equal to the narrowing of the same argument).
    EXPECT_FALSE(trophy_detail_domain_with_record(first.domain, "trophy-detail:1", trophy(1)).changed);
    // One unit of weight is enough to make the record differ, so the same operation id now means a
    // conflict instead of a replay.
    TrophyDetailRecord heavier = trophy(1);
    heavier.weight += 1;
    EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { trophy_detail_domain_with_record(first.domain, "trophy-detail:1", heavier); }),
              "trophy detail operation id cannot be reused with a new record");
    EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { trophy_detail_domain_with_record(first.domain, "again:1", trophy(1)); }),
              "trophy detail kill id already has a record");

    // Each call edits a new copy of trophy 2 and adds it to an empty domain, so edits do not build
    // up and a refusal can only come from the edited field.
    const auto edited = [](auto edit) {
        TrophyDetailRecord r = trophy(2);
        edit(r);
        return trophy_detail_domain_with_record(empty_trophy_detail_domain(), "trophy-detail:2", r);
    };
    std::string two_byte;
    for (int i = 0; i < 128; ++i) two_byte += "\xC3\xA9";
    EXPECT_TRUE(edited([](auto& r) { r.antlers_seed = 2147483648; }).changed);
    // The upper limit for weight is 2^62, inclusive; the table below refuses 2^62 + 1. The seed is
    // handled the same way, with 2147483648 accepted and 2147483649 refused.
    EXPECT_TRUE(edited([](auto& r) { r.weight = std::int64_t{1} << 62; }).changed);
    EXPECT_TRUE(edited([](auto& r) { r.base_texture = ""; }).changed);
    EXPECT_TRUE(edited([&](auto& r) { r.fur_texture = two_byte; }).changed);
    // This is the largest finite 32-bit float. The slightly larger 3.4028235677973366e38 in the
    // table lies halfway to the next step and would round to infinity, so it is refused although
    // it is an ordinary finite double.
    EXPECT_TRUE(edited([](auto& r) { r.scale = 3.4028234663852886e38; }).changed);
    // The edits are plain function pointers, so these lambdas cannot capture anything. The case
    // that needs two_byte has to capture it and is therefore checked separately after the loop.
    const struct {
        void (*edit)(TrophyDetailRecord&);
        const char* message;
    } refusals[] = {
        {[](auto& r) { r.antlers_score_percentage = 1e39; }, "trophy detail antlers score percentage is invalid"},
        {[](auto& r) { r.antlers_seed = 2147483649; }, "trophy detail antlers seed is invalid"},
        {[](auto& r) { r.base_texture = std::string(129, 'x'); }, "trophy detail base texture is invalid"},
        {[](auto& r) { r.fur_texture = "\xFF"; }, "trophy detail fur texture is invalid"},
        {[](auto& r) { r.gender = 2; }, "trophy detail gender is invalid"},
        {[](auto& r) { r.holed = -1; }, "trophy detail holed is invalid"},
        {[](auto& r) { r.reserve_id = 2147483649; }, "trophy detail reserve id is invalid"},
        {[](auto& r) { r.scale = 1e39; }, "trophy detail scale is invalid"},
        {[](auto& r) { r.scale = 3.4028235677973366e38; }, "trophy detail scale is invalid"},
        {[](auto& r) { r.species = -1; }, "trophy detail species is invalid"},
        {[](auto& r) { r.texture_id = 2147483649; }, "trophy detail texture id is invalid"},
        {[](auto& r) { r.weight = (std::int64_t{1} << 62) + 1; }, "trophy detail weight is invalid"},
        {[](auto& r) { r.kill_id = 0; }, "trophy detail kill id is invalid"},
    };
    for (const auto& c : refusals) EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { edited(c.edit); }), c.message);
    EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { edited([&](auto& r) { r.fur_texture = two_byte + "\xC3\xA9"; }); }),
              "trophy detail fur texture is invalid");
    EXPECT_EQ(message_of<TrophyDetailDomainError>(
                  [&] { trophy_detail_domain_with_record(empty_trophy_detail_domain(), "trophy detail", trophy(2)); }),
              "trophy detail operation id is invalid");
}

TEST(TrophyDetailDomain, StoredRowsAreCheckedAndNarrowed) {
    // Holds every field of a row except the two floating-point ones, which each case supplies
    // through doc. Empty textures and zeros are valid here, so they cannot cause a refusal of
    // their own.
    const std::string base = R"("operationId":"t:1","killId":1,"antlersSeed":1,"baseTexture":"","furTexture":"","gender":0,"holed":0,"reserveId":0,"species":0,"textureId":0,"weight":0)";
    auto doc = [&](const std::string& numbers) { return R"({"schemaVersion":1,"records":[{)" + base + "," + numbers + "}]}"; };
    const Value narrowed = normalize_trophy_detail_domain(J(doc(R"("antlersScorePercentage":7,"scale":0.1)")));
    // The document gives the integer 7, but the normalised row must hold a double, so that stored
    // and newly added rows have the same type and compare equal.
    EXPECT_TRUE(narrowed.at("records").at(0).at("antlersScorePercentage").is_double());
    EXPECT_EQ(narrowed.at("records").at(0).at("scale").as_double(), static_cast<double>(0.1F));
    // A value beyond 64 bits still narrows; one beyond binary32 does not.
    EXPECT_EQ(normalize_trophy_detail_domain(J(doc(R"("antlersScorePercentage":100000000000000000000,"scale":1)"))).at("records").at(0).at("antlersScorePercentage").as_double(),
              static_cast<double>(1e20F));
    // The integer of 1 followed by 39 zeros exceeds the 32-bit float maximum of about 3.4e38. The
    // gender case finds its offset in doc(""), which works because the numbers come after the base
    // fields; the 10 characters replaced are exactly "gender":0 with its quotes.
    const Refusal cases[] = {
        {R"({"records":[]})", "trophy detail state has an unsupported shape"},
        {R"({"schemaVersion":2,"records":[]})", "trophy detail state has an unsupported schema version"},
        {R"({"schemaVersion":1,"records":{}})", "trophy detail state has an unsupported record collection"},
        {R"({"schemaVersion":1,"records":[{)" + base + "}]}", "trophy detail record has an unsupported shape"},
        {doc(R"("antlersScorePercentage":true,"scale":1)"), "trophy detail antlers score percentage is invalid"},
        {doc(R"("antlersScorePercentage":1,"scale":"1")"), "trophy detail scale is invalid"},
        {doc(R"("antlersScorePercentage":1000000000000000000000000000000000000000,"scale":1)"), "trophy detail antlers score percentage is invalid"},
        {doc(R"("antlersScorePercentage":1,"scale":1)").replace(doc("").find("\"gender\":0"), 10, "\"gender\":true"), "trophy detail gender is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { normalize_trophy_detail_domain(J(c.input)); }), c.message) << c.input;
    }
    Value twice = J(doc(R"("antlersScorePercentage":1,"scale":1)"));
    Value copy = twice.at("records").at(0);
    // Changing only the kill id leaves the operation id as the sole duplicate. The two assignments
    // further down turn this round, so each check breaks one uniqueness rule at a time.
    copy.at("killId") = Value(2);
    twice.at("records").as_array().push_back(copy);
    EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { normalize_trophy_detail_domain(twice); }),
              "trophy detail state contains a duplicate operation id");
    twice.at("records").at(1).at("operationId") = Value("t:2");
    twice.at("records").at(1).at("killId") = Value(1);
    EXPECT_EQ(message_of<TrophyDetailDomainError>([&] { normalize_trophy_detail_domain(twice); }),
              "trophy detail state contains a duplicate kill id");
}

}  // namespace
}  // namespace brackmoor::server::state
