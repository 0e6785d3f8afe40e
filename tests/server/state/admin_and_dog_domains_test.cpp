// The administrator wallet and evidence domains, and the dogs domain.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/dog_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// ---- Administrator wallet ---------------------------------------------------

TEST(AdminWalletDomain, AdjustmentIsABoundedBinary64) {
    EXPECT_EQ(empty_admin_wallet_domain(), J(R"({"schemaVersion":1,"emAdjustment":0.0})"));
    const struct {
        // The input is kept as JSON text so that the parser sees each spelling as written. An
        // integer such as 5 and a double such as -1e15 take different forms there, yet both must
        // come out as a double.
        const char* input;
        double stored;
    } accepted[] = {{"5", 5.0}, {"1000000000000000", 1e15}, {"-1e15", -1e15}, {"0.1", 0.1}, {"-0.0", -0.0}};
    // The limit of 1e15 is itself accepted, in either direction; the refusals below start just
    // past it.
    for (const auto& c : accepted) {
        const Value normal = normalize_admin_wallet_domain(J(std::string(R"({"schemaVersion":1,"emAdjustment":)") + c.input + "}"));
        // The integer inputs must change type here, not just value. ASSERT ends the test before
        // as_double is called on a value of another type.
        ASSERT_TRUE(normal.at("emAdjustment").is_double()) << c.input;
        EXPECT_EQ(normal.at("emAdjustment").as_double(), c.stored) << c.input;
    }
    // The messages also fix the order of checks. The entry with version 2 and a boolean adjustment
    // has two faults and must report the version. Near 1e15 doubles lie 0.125 apart, so
    // -1000000000000000.2 parses as -1000000000000000.25 and still lies past the limit. The
    // 30-digit integer does not fit in 64 bits and must still end as an invalid adjustment.
    const Refusal cases[] = {
        {R"({"schemaVersion":1})", "administrator wallet state has an unsupported shape"},
        {R"({"schemaVersion":1,"emAdjustment":0,"x":0})", "administrator wallet state has an unsupported shape"},
        {R"({"schemaVersion":2,"emAdjustment":true})", "administrator wallet state has an unsupported schema version"},
        {R"({"schemaVersion":1,"emAdjustment":true})", "administrator wallet adjustment is invalid"},
        {R"({"schemaVersion":1,"emAdjustment":1000000000000001})", "administrator wallet adjustment is invalid"},
        {R"({"schemaVersion":1,"emAdjustment":-1000000000000000.2})", "administrator wallet adjustment is invalid"},
        {R"({"schemaVersion":1,"emAdjustment":123456789012345678901234567890})", "administrator wallet adjustment is invalid"},
        {R"({"schemaVersion":1,"emAdjustment":"5"})", "administrator wallet adjustment is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<AdminWalletDomainError>([&] { normalize_admin_wallet_domain(J(c.input)); }), c.message) << c.input;
    }
}

// ---- Administrator operations -----------------------------------------------

std::string hex64(char c) { return std::string(64, c); }

// Builds the three-key identity that both recording and lookup take. The values are not checked
// here, so tests can also use it for identities that clash with a stored one.
Value identity(const std::string& id, const std::string& digest, const char* kind) {
    return Value(Object{{"operationId", id}, {"requestSha256", digest}, {"kind", kind}});
}

// Pads the decimal number with zeros on the left to 64 characters, so 17 becomes 62 zeros followed
// by "17". Decimal digits are also hex digits, so the result passes as an operation id. It expects
// i to be non-negative, since a minus sign would end up in the middle of the id.
std::string numbered_id(int i) {
    std::string id = std::to_string(i);
    return std::string(64 - id.size(), '0') + id;
}

TEST(AdminOperationDomain, RecordsReplayWhateverTheArguments) {
    const Value set = identity(hex64('A'), hex64('B'), "em_set");
    // The amounts go in as the integers 100 and 250 and must come back in the record as the
    // doubles 100.0 and 250.0.
    auto first = admin_operation_domain_with_result(empty_admin_operation_domain(), set, 7, true, 100, 250);
    EXPECT_TRUE(first.appended);
    EXPECT_EQ(first.record, J(R"({"operationId":")" + hex64('A') + R"(","requestSha256":")" + hex64('B') +
                              R"(","kind":"em_set","revision":7,"changed":true,"beforeEm":100.0,"afterEm":250.0})"));
    EXPECT_TRUE(first.record.at("afterEm").is_double());
    EXPECT_EQ(first.domain.at("operations").as_array().size(), 1U);

    // A replay returns the stored record and the domain as it was.
    auto replay = admin_operation_domain_with_result(first.domain, set, 9, false, Value(), Value());
    // The second call passes revision 9, changed false and null amounts. None of them may reach
    // the record, which keeps revision 7 and the amounts 100 and 250.
    EXPECT_FALSE(replay.appended);
    EXPECT_EQ(replay.record, first.record);
    EXPECT_EQ(replay.domain, first.domain);
    // The lookup finds by operation id what recording stored. An id that was never recorded gives
    // an empty optional and not an error, even though its digest matches that of the stored
    // record.
    EXPECT_EQ(*admin_operation_result(first.domain, set), first.record);
    EXPECT_FALSE(admin_operation_result(first.domain, identity(hex64('C'), hex64('B'), "em_set")).has_value());

    // The same id with another digest or kind is a conflict, which a handler
    // of bad input does not catch.
    for (const Value& other : {identity(hex64('A'), hex64('C'), "em_set"), identity(hex64('A'), hex64('B'), "em_adjust")}) {
        // Looking up a clashing identity throws as well. An empty result would tell the caller
        // that the id is still free.
        EXPECT_THROW(admin_operation_result(first.domain, other), AdminOperationEvidenceConflictError);
        bool absorbed = false;
        // The inner catch plays the part of a handler for bad input. If the conflict error were
        // derived from InvalidValueError, that catch would take it and set absorbed, and the outer
        // catch would never see it.
        try {
            try {
                admin_operation_domain_with_result(first.domain, other, 9, true, 1, 2);
            } catch (const InvalidValueError&) {
                absorbed = true;
            }
        } catch (const AdminOperationEvidenceConflictError& e) {
            EXPECT_STREQ(e.what(), "administrator operation identity conflicts with durable state");
        }
        EXPECT_FALSE(absorbed);
    }

    // An entitlement grant carries no wallet amounts, so both are null. It is appended even though
    // changed is false: an operation that altered nothing still leaves evidence.
    auto grant = admin_operation_domain_with_result(first.domain, identity(hex64('C'), hex64('D'), "entitlement_grant"), 8,
                                                    false, Value(), Value());
    EXPECT_TRUE(grant.appended);
    // The new record goes after the existing one, so index 1 is the grant and index 0 stays the
    // em_set record.
    EXPECT_EQ(grant.domain.at("operations").at(1).at("operationId").as_string(), hex64('C'));
}

TEST(AdminOperationDomain, RefusalsOfIdentitiesRecordsAndDomains) {
    const std::string a = hex64('A');
    // Has the right length but ends in a lowercase letter. Ids must be uppercase hex, so one
    // operation cannot be stored under two spellings.
    const std::string lower = std::string(63, 'A') + "a";
    // Each entry breaks one thing: a missing digest, a lowercase letter, a digest of 63
    // characters, and a kind that is not known.
    const Refusal identities[] = {
        {R"({"operationId":")" + a + R"(","kind":"em_set"})", "administrator operation identity has an unsupported shape"},
        {R"({"operationId":")" + lower + R"(","requestSha256":")" + a + R"(","kind":"em_set"})", "administrator operation identity is invalid"},
        {R"({"operationId":")" + a + R"(","requestSha256":")" + a.substr(1) + R"(","kind":"em_set"})", "administrator operation identity is invalid"},
        {R"({"operationId":")" + a + R"(","requestSha256":")" + a + R"(","kind":"em_grant"})", "administrator operation identity is invalid"},
    };
    for (const auto& c : identities) {
        EXPECT_EQ(message_of<AdminOperationDomainError>([&] { normalize_admin_operation_identity(J(c.input)); }), c.message) << c.input;
    }

    // Supplies a valid id and digest and closes the JSON, so each case below spells out only the
    // fields from kind onwards.
    auto record = [&](const std::string& rest) {
        return R"({"schemaVersion":1,"operations":[{"operationId":")" + a + R"(","requestSha256":")" + a + "\"," + rest + "}]}";
    };
    // The identity is checked before the result: the entry with kind "x" also has revision 0, but
    // reports the identity. Revisions start at 1, and changed must be a real boolean, not 1.
    // Wallet kinds need both amounts, while a grant needs both to be null, so a beforeEm of 0 does
    // not count as absent. The version must be an integer, which is why 1.0 is refused.
    const Refusal domains[] = {
        {R"({"schemaVersion":1})", "administrator operation state has an unsupported shape"},
        {R"({"schemaVersion":1.0,"operations":[]})", "administrator operation state has an unsupported schema version"},
        {R"({"schemaVersion":1,"operations":{}})", "administrator operation evidence capacity is invalid"},
        {record(R"("kind":"em_set","revision":1,"changed":true,"beforeEm":1)"), "administrator operation record has an unsupported shape"},
        {record(R"("kind":"x","revision":0,"changed":true,"beforeEm":1,"afterEm":2)"), "administrator operation identity is invalid"},
        {record(R"("kind":"em_set","revision":0,"changed":true,"beforeEm":1,"afterEm":2)"), "administrator operation result is invalid"},
        {record(R"("kind":"em_set","revision":1,"changed":1,"beforeEm":1,"afterEm":2)"), "administrator operation result is invalid"},
        {record(R"("kind":"em_set","revision":1,"changed":true,"beforeEm":true,"afterEm":2)"), "administrator operation EM result is invalid"},
        {record(R"("kind":"em_set","revision":1,"changed":true,"beforeEm":1,"afterEm":1e16)"), "administrator operation EM result is invalid"},
        {record(R"("kind":"em_set","revision":1,"changed":true,"beforeEm":1,"afterEm":null)"), "administrator wallet result is invalid"},
        {record(R"("kind":"entitlement_grant","revision":1,"changed":true,"beforeEm":0,"afterEm":null)"), "administrator entitlement result is invalid"},
    };
    for (const auto& c : domains) {
        EXPECT_EQ(message_of<AdminOperationDomainError>([&] { normalize_admin_operation_domain(J(c.input)); }), c.message) << c.input;
    }
    // This record is valid alone, with equal amounts and changed false, so the repeated id is the
    // only reason left for the refusal.
    Value twice = J(record(R"("kind":"em_adjust","revision":1,"changed":false,"beforeEm":1,"afterEm":1)"));
    twice.at("operations").as_array().push_back(twice.at("operations").at(0));
    EXPECT_EQ(message_of<AdminOperationDomainError>([&] { normalize_admin_operation_domain(twice); }),
              "administrator operation state contains a duplicate identity");

    // Arguments that do not fit the kind are refused when recording.
    EXPECT_EQ(message_of<AdminOperationDomainError>([&] {
                  // The same string serves as id and digest, as the two need not differ. An
                  // em_adjust with a before amount but a null after amount is refused, just as it
                  // is when read from a stored domain.
                  admin_operation_domain_with_result(empty_admin_operation_domain(), identity(a, a, "em_adjust"), 1, true, 1, Value());
              }),
              "administrator wallet result is invalid");
    EXPECT_EQ(message_of<AdminOperationDomainError>([&] {
                  admin_operation_domain_with_result(empty_admin_operation_domain(), identity(a, a, "em_adjust"), 0, true, 1, 2);
              }),
              "administrator operation result is invalid");
}

// The domain holds at most 4096 records. A known identity must be looked up before the capacity is
// checked, or a full domain could no longer answer a retry of an operation it has already
// recorded.
TEST(AdminOperationDomain, FullEvidenceRefusesNewIdentitiesAndStillReplays) {
    Array operations;
    // Counting starts at 1 because revision 0 is invalid. Each id is distinct, so the duplicate
    // check stays quiet, and the revision equals i, so a record can be recognised later.
    for (int i = 1; i <= 4096; ++i) {
        operations.push_back(Value(Object{{"operationId", numbered_id(i)}, {"requestSha256", hex64('F')}, {"kind", "em_adjust"},
                                          {"revision", i}, {"changed", true}, {"beforeEm", 0.0}, {"afterEm", 1.0}}));
    }
    const Value full(Object{{"schemaVersion", 1}, {"operations", Value(operations)}});
    const Value recorded = identity(numbered_id(17), hex64('F'), "em_adjust");
    auto replay = admin_operation_domain_with_result(full, recorded, 5000, false, 3, 4);
    EXPECT_FALSE(replay.appended);
    // Record 17 was built with revision 17. Seeing 5000 here would mean the replay had taken the
    // new arguments.
    EXPECT_EQ(replay.record.at("revision").as_int64(), 17);
    EXPECT_EQ(message_of<AdminOperationDomainError>([&] {
                  admin_operation_domain_with_result(full, identity(numbered_id(4097), hex64('F'), "em_adjust"), 5000, true, 1, 2);
              }),
              "administrator operation evidence capacity is exhausted");
    // A 4097th record put in by hand is refused when the domain is normalized. The message says
    // the capacity is invalid, whereas appending to a full domain says it is exhausted. The id is
    // new, so this is not the duplicate refusal.
    Value over = full;
    over.at("operations").as_array().push_back(
        Value(Object{{"operationId", numbered_id(4097)}, {"requestSha256", hex64('F')}, {"kind", "em_adjust"},
                     {"revision", 1}, {"changed", true}, {"beforeEm", 0.0}, {"afterEm", 1.0}}));
    EXPECT_EQ(message_of<AdminOperationDomainError>([&] { normalize_admin_operation_domain(over); }),
              "administrator operation evidence capacity is invalid");
}

// ---- Dogs -------------------------------------------------------------------

std::string event(const std::string& item, const std::string& metadata, const std::string& discriminator = "23") {
    return R"({"event":)" + discriminator + R"(,"item":)" + item + R"(,"metadata":)" + metadata + "}";
}

// Takes raw JSON fragments too. It leaves out the key v, because an incoming event must not carry
// it; validation adds it.
std::string metadata(const std::string& name, const std::string& experience = "10", const std::string& stamina = "12",
                     const std::string& stamp = "100") {
    return R"({"dog_name":)" + name + R"(,"experience":)" + experience + R"(,"stamina":)" + stamina +
           R"(,"stamina_time_stamp":)" + stamp + "}";
}

TEST(DogsDomain, HeartbeatReportGrammar) {
    // 2147483647 is the largest GUID accepted. The integers 10 and 12 become doubles, the
    // timestamp stays an integer, and v is added with the value 1.
    const DogHeartbeatReport report = validate_dog_heartbeat_event(J(event(R"("2147483647")", metadata(R"("Rex the Good")"))));
    EXPECT_EQ(report.guid(), 2147483647);
    EXPECT_EQ(report.metadata(), J(R"({"dog_name":"Rex the Good","experience":10.0,"stamina":12.0,"stamina_time_stamp":100,"v":1})"));
    EXPECT_TRUE(report.metadata().at("stamina").is_double());
    EXPECT_EQ(validate_dog_heartbeat_event(J(event(R"("1")", metadata(R"("R")", "0.1", "2147483647")))).metadata().at("experience").as_double(), 0.1);

    const std::string name64(64, 'n');
    const std::string name65(65, 'n');
    std::string wide64;
    for (int i = 0; i < 64; ++i) wide64 += "\xC3\xA9";  // 64 characters, 128 bytes
    // Both names have 64 characters, but the second takes 128 bytes. Accepting both shows that the
    // limit counts characters, not bytes.
    EXPECT_EQ(validate_dog_heartbeat_event(J(event(R"("5")", metadata('"' + name64 + '"')))).metadata().at("dog_name").as_string(), name64);
    EXPECT_EQ(validate_dog_heartbeat_event(J(event(R"("5")", metadata('"' + wide64 + '"')))).metadata().at("dog_name").as_string(), wide64);
    EXPECT_NO_THROW(validate_dog_heartbeat_event(J(event(R"("5")", metadata(R"("a\u00a0b")")))));  // inner space

    // The GUID is checked before the metadata, so an empty metadata object is enough for those
    // cases. A GUID must be a string without spaces or leading zeros, from 1 to 2147483647. Names
    // may not begin or end with a space, Unicode spaces such as U+00A0 and U+3000 included, nor
    // hold control characters. The call insert(1, ...) adds an extra key right after the opening
    // brace.
    const Refusal cases[] = {
        {R"({"event":23,"item":"5"})", "dog heartbeat event has an unsupported shape"},
        {event(R"("5")", metadata(R"("R")")).insert(1, R"("x":1,)"), "dog heartbeat event has an unsupported shape"},
        {event(R"("5")", metadata(R"("R")"), "24"), "dog heartbeat discriminator is invalid"},
        {event(R"("5")", metadata(R"("R")"), "23.0"), "dog heartbeat discriminator is invalid"},
        {event(R"("0")", "{}"), "dog report GUID is invalid"},
        {event(R"("012")", "{}"), "dog report GUID is invalid"},
        {event(R"("2147483648")", "{}"), "dog report GUID is invalid"},
        {event("5", "{}"), "dog report GUID is invalid"},
        {event(R"(" 5")", "{}"), "dog report GUID is invalid"},
        {event(R"("5")", R"({"dog_name":"R","experience":1,"stamina":1,"stamina_time_stamp":1,"v":1})"), "dog heartbeat metadata has an unsupported shape"},
        {event(R"("5")", R"({"dog_name":"R","experience":1,"stamina":1})"), "dog heartbeat metadata has an unsupported shape"},
        {event(R"("5")", metadata('"' + name65 + '"')), "dog name is invalid"},
        {event(R"("5")", metadata(R"("")")), "dog name is invalid"},
        {event(R"("5")", metadata(R"(" Rex")")), "dog name is invalid"},
        {event(R"("5")", metadata(R"("Rex\u00a0")")), "dog name is invalid"},
        {event(R"("5")", metadata(R"("Rex\u3000")")), "dog name is invalid"},
        {event(R"("5")", metadata(R"("R\tex")")), "dog name is invalid"},
        {event(R"("5")", metadata(R"("R\u007fex")")), "dog name is invalid"},
        {event(R"("5")", metadata("5")), "dog name is invalid"},
        {event(R"("5")", metadata(R"("R")", "true")), "dog experience is invalid"},
        {event(R"("5")", metadata(R"("R")", "-0.5")), "dog experience is invalid"},
        {event(R"("5")", metadata(R"("R")", "1", "2147483647.5")), "dog stamina is invalid"},
        {event(R"("5")", metadata(R"("R")", "1", "\"1\"")), "dog stamina is invalid"},
        {event(R"("5")", metadata(R"("R")", "1", "1", "1.0")), "dog heartbeat timestamp is invalid"},
        {event(R"("5")", metadata(R"("R")", "1", "1", "2147483648")), "dog heartbeat timestamp is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<DogDomainError>([&] { validate_dog_heartbeat_event(J(c.input)); }), c.message) << c.input;
    }
    // The constructor applies the same rules itself, so a report cannot be built around the
    // validator with GUID 0 or with metadata that lacks its version.
    EXPECT_THROW(DogHeartbeatReport(0, report.metadata()), DogDomainError);
    EXPECT_THROW(DogHeartbeatReport(5, J(metadata(R"("R")"))), DogDomainError);  // no `v`

    // This test is much looser than validation: an object with a dog_name key passes even if the
    // value is a number and the other keys are missing. An array that holds the same word does
    // not.
    EXPECT_TRUE(is_dog_metadata_shape(J(R"({"dog_name":7})")));
    EXPECT_FALSE(is_dog_metadata_shape(J(R"({"name":"R"})")));
    EXPECT_FALSE(is_dog_metadata_shape(J(R"(["dog_name"])")));
    EXPECT_EQ(parse_dog_guid(Value("42")), 42);
}

TEST(DogsDomain, ReportsOrderedByTheirTimestamp) {
    const Value stored = J(R"({"dog_name":"Rex","experience":1.0,"stamina":2.0,"stamina_time_stamp":100,"v":1})");
    auto first = dogs_domain_with_report(empty_dogs_domain(), 9, stored);
    EXPECT_TRUE(first.changed);
    auto second = dogs_domain_with_report(first.domain, 3, stored);
    // GUID 9 was stored first and 3 second, yet 3 comes first, so the order does not depend on
    // when the reports arrived.
    EXPECT_TRUE(second.changed);
    // Ascending numeric key order.
    EXPECT_EQ(second.domain.at("items").as_object().members()[0].first, "3");

    // Only the name differs and the timestamp is still 100. A report must be strictly newer to
    // replace the stored one, so the first to arrive wins a tie.
    Value renamed = stored;
    renamed.at("dog_name") = Value("Max");
    auto same_time = dogs_domain_with_report(second.domain, 9, renamed);
    EXPECT_FALSE(same_time.changed);
    EXPECT_EQ(same_time.domain, second.domain);
    Value older = renamed;
    older.at("stamina_time_stamp") = Value(99);
    EXPECT_FALSE(dogs_domain_with_report(second.domain, 9, older).changed);
    // One second of difference in the stamp is enough: 101 beats 100. The new metadata replaces
    // the old as a whole, so stamina may fall to 0, and its integers are stored as doubles.
    Value newer = J(R"({"dog_name":"Max","experience":5,"stamina":0,"stamina_time_stamp":101,"v":1})");
    auto replaced = dogs_domain_with_report(second.domain, 9, newer);
    EXPECT_TRUE(replaced.changed);
    EXPECT_EQ(replaced.domain.at("items").at("9"), J(R"({"dog_name":"Max","experience":5.0,"stamina":0.0,"stamina_time_stamp":101,"v":1})"));
    // The map is keyed by the GUID as a number, while the domain itself uses the string "9" as its
    // key.
    EXPECT_EQ(dogs_metadata_by_guid(replaced.domain).at(9).at("dog_name").as_string(), "Max");

    EXPECT_EQ(message_of<DogDomainError>([&] { dogs_domain_with_report(second.domain, 2147483648LL, stored); }),
              "dog report GUID is invalid");
    // Metadata handed in directly is checked again before it is stored, so a version other than 1
    // is refused even for a dog that is already known.
    Value versioned = stored;
    versioned.at("v") = Value(2);
    EXPECT_EQ(message_of<DogDomainError>([&] { dogs_domain_with_report(second.domain, 9, versioned); }),
              "stored dog metadata version is invalid");

    // The key "07" is refused for its leading zero before its empty metadata is looked at.
    // Otherwise "7" and "07" could both stand for the same dog. Stored metadata is checked as
    // strictly as a report, down to a negative timestamp.
    const Refusal domains[] = {
        {R"({"items":{}})", "dogs state has an unsupported shape"},
        {R"({"schemaVersion":2,"items":{}})", "dogs state has an unsupported schema version"},
        {R"({"schemaVersion":1,"items":[]})", "dogs state has an unsupported item collection"},
        {R"({"schemaVersion":1,"items":{"07":{}}})", "dog report GUID is invalid"},
        {R"({"schemaVersion":1,"items":{"7":{"dog_name":"R"}}})", "stored dog metadata has an unsupported shape"},
        {R"({"schemaVersion":1,"items":{"7":{"dog_name":"R","experience":1,"stamina":1,"stamina_time_stamp":-1,"v":1}}})", "stored dog timestamp is invalid"},
    };
    for (const auto& c : domains) {
        EXPECT_EQ(message_of<DogDomainError>([&] { normalize_dogs_domain(J(c.input)); }), c.message) << c.input;
    }
}

}  // namespace
}  // namespace brackmoor::server::state
