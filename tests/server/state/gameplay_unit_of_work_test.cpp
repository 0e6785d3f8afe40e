// The gameplay unit-of-work contract and its in-memory adapter: JSON
// normalisation and type-exact equality, digests against python3, records,
// revision and idempotency rules, audit and ledger capacities, the fault
// boundaries, planner isolation and per-account serialisation.
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "state_test_support.hpp"
#include "unit_of_work_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::ACCOUNT;
using testing::J;
using testing::message_of;
using testing::OTHER_ACCOUNT;

Value nested(std::size_t depth) {
    Value v(1);
    for (std::size_t i = 0; i < depth; ++i) v = Value(Array{std::move(v)});
    return v;
}

// The plan checks itself when it is built, so a value that is too deep or too large throws here,
// before a repository is involved. The record tests rely on that. The default is one fact because
// a plan with none is refused.
GameplayPlan plan_of(GameplayDomain domain, Value value, Value outcome = Value(), std::size_t facts = 1) {
    GameplayDomainMap changes;
    changes.emplace(domain, std::move(value));
    return GameplayPlan(changes, std::move(outcome), std::vector<GameplayAuditFact>(facts, GameplayAuditFact("test.write")));
}

// The lambda keeps its own copies and builds the plan anew on each call, so the planner can
// outlive the arguments and run more than once.
GameplayPlanner writes(GameplayDomain domain, Value value, Value outcome = Value()) {
    return [=](const GameplaySnapshot&) { return plan_of(domain, value, outcome); };
}

// With the scope fixed, the material decides the operation id and the request decides the request
// digest.
GameplayOperationIdentity identity(const std::string& material, const Value& request) {
    return build_operation_identity("test.scope", material, request);
}

// Equality is exact in type: true, 1 and 1.0 all differ. The order of object keys does not matter,
// while the order of array elements does.
TEST(GameplayUnitOfWork, JsonValuesEqual) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    };
    const Case cases[] = {
        {"true", "1", false},
        {"1", "1.0", false},
        {"true", "1.0", false},
        {"[1]", "[1.0]", false},
        {"null", "false", false},
        {R"({"a":1,"b":[2,{"c":null}]})", R"({"b":[2,{"c":null}],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":1})", false},
        {"[1,2]", "[2,1]", false},
        {R"("1")", "1", false},
        {"0.5", "0.5", true},
    };
    for (const auto& c : cases) {
        // Both directions are checked, because a comparison that walks only the left object would
        // call {"a":1} equal to {"a":1,"b":1} and find the difference only the other way round.
        EXPECT_EQ(json_values_equal(J(c.left), J(c.right)), c.equal) << c.left << " vs " << c.right;
        EXPECT_EQ(json_values_equal(J(c.right), J(c.left)), c.equal) << c.right << " vs " << c.left;
    }
}

TEST(GameplayUnitOfWork, Normalisation) {
    const Value zero = detail::normalize_json(J(R"({"x":[-0.0]})"), "gameplay outcome");
    // The bits are compared because -0.0 == 0.0 holds for doubles. Only positive zero has all bits
    // clear.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(zero.at("x").at(0).as_double()), 0u);
    // Normalisation keeps the members in their given order, so "b" stays first. Sorting belongs to
    // the digest's encoding.
    EXPECT_EQ(detail::normalize_json(J(R"({"b":1,"a":2})"), "gameplay outcome").as_object().members().front().first, "b");

    // A container counts as a value too. 99,999 zeros and their array make 100,000, which passes,
    // and one more zero goes over.
    Array at_limit(GAMEPLAY_JSON_MAX_VALUES - 1, Value(0));  // and the array itself
    Array past_limit(GAMEPLAY_JSON_MAX_VALUES, Value(0));
    struct Case {
        const char* name;
        Value value;
        const char* message;  // nullptr: accepted
    };
    // The explicit length 3 keeps the NUL and the b. Built from the bare literal, the string would
    // end after the a.
    const std::string nul_text("a\0b", 3);
    // The cases stand in pairs on both sides of a limit. Integers must fit in 64 signed bits, so
    // -2^63 passes while 2^63 does not. A string is measured as encoded: its two quotes count, so
    // MAX - 2 characters fill the limit exactly and MAX - 1 exceed it by one byte.
    const Case cases[] = {
        {"NaN", Value(std::numeric_limits<double>::quiet_NaN()), "gameplay request is invalid"},
        {"infinity", Value(Array{Value(-std::numeric_limits<double>::infinity())}), "gameplay request is invalid"},
        {"2^63", J("9223372036854775808"), "gameplay request is invalid"},
        {"-2^63 - 1", J("-9223372036854775809"), "gameplay request is invalid"},
        {"-2^63", J("-9223372036854775808"), nullptr},
        {"NUL in text", Value(nul_text), "gameplay request is invalid"},
        {"NUL in key", Value(Object{{nul_text, Value(1)}}), "gameplay request is invalid"},
        {"bytes that are not UTF-8", Value(std::string("\xff")), "gameplay request is invalid"},
        {"depth 32", nested(32), nullptr},
        {"depth 33", nested(33), "gameplay request is too large"},
        {"100,000 values", Value(at_limit), nullptr},
        {"100,001 values", Value(past_limit), "gameplay request is too large"},
        {"8 MiB encoded", Value(std::string(GAMEPLAY_JSON_MAX_BYTES - 2, 'x')), nullptr},
        {"8 MiB and one byte", Value(std::string(GAMEPLAY_JSON_MAX_BYTES - 1, 'x')), "gameplay request is too large"},
    };
    for (const auto& c : cases) {
        // The digest function normalises its input first, so its errors carry the label "gameplay
        // request". A null message in the table means the value has to be accepted.
        const std::string got = message_of<GameplayValidationError>([&] { canonical_request_sha256(c.value); });
        EXPECT_EQ(got, c.message ? c.message : "<none>") << c.name;
    }
    // The label names the place; a validation error is the state's kind.
    EXPECT_EQ(message_of<InvalidValueError>([&] {
                  // The object adds a level of its own: 32 arrays inside it reach depth 33, one
                  // too many.
                  GameplayAuditFact("a", Value(Object{{"x", nested(32)}}));
              }),
              "gameplay audit data is too large");
    EXPECT_EQ(message_of<GameplayUnitOfWorkError>(
                  [&] { detail::normalize_json(Value(std::numeric_limits<double>::infinity()), "gameplay outcome"); }),
              "gameplay outcome is invalid");
}

// Compares the digests with ones that Python computes from the same text, so that key order,
// number format and text encoding have to agree byte for byte.
TEST(GameplayUnitOfWork, DigestsEqualPython) {
    // Each entry must stay on one line, because the script reads its input line by line. The
    // entries cover exponents, a large integer, escapes, text beyond ASCII, and keys whose sorted
    // order is "", "E", "e", "é".
    const std::vector<std::string> values = {
        R"({"b":[1.0,1e-05,0.5],"a":"Grüße 🦌","c":{"z":null,"y":true}})",
        R"(["\u2028 line", "tab\t", "quote\"", 12345678901234567, 1e+16, 0.1, -3])",
        R"("é")",
        R"({"é":1,"e":2,"E":3,"":{}})",
    };
    std::string input;
    for (const auto& v : values) input += v + "\n";
    // Prints two lines for each input: the request digest and then the operation id. They start
    // from different prefixes, so the same bytes cannot stand for both. The NUL after the scope
    // keeps scope and material from running into each other.
    const std::string script = R"PY(
import hashlib, json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    v = json.loads(line)
    canon = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
    print(hashlib.sha256(b'brackmoor-veltane-gameplay-request-v1\0' + canon).hexdigest().upper())
    material = line.rstrip('\n').encode('utf-8')
    print(hashlib.sha256(b'brackmoor-veltane-gameplay-operation-id-v1\0test.scope:1\0' + material).hexdigest().upper())
)PY";
    const auto lines = brackmoor::testing::run_python(script, input);
    ASSERT_EQ(lines.size(), values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value v = J(values[i]);
        EXPECT_EQ(canonical_request_sha256(v), lines[2 * i]) << values[i];
        // The material is the raw line, not its canonical form. Two spellings of the same JSON
        // would therefore share a request digest but not an operation id.
        const auto id = build_operation_identity("test.scope:1", values[i], v);
        EXPECT_EQ(id.operation_id(), lines[2 * i + 1]) << values[i];
        EXPECT_EQ(id.request_sha256(), lines[2 * i]);
        EXPECT_EQ(id.scope(), "test.scope:1");
    }
    // -0.0 is normalised to 0.0 before it is encoded.
    EXPECT_EQ(canonical_request_sha256(J("[-0.0]")), canonical_request_sha256(J("[0.0]")));
    // The integer 0 and the float 0.0 are encoded differently, so the digest keeps the same type
    // distinction as the equality test.
    EXPECT_NE(canonical_request_sha256(J("[0]")), canonical_request_sha256(J("[0.0]")));

    // A scope that starts with a capital is refused. The length limits are 64 characters for a
    // scope and 1 to 4,096 for material, and the last check accepts both maximums together.
    EXPECT_EQ(message_of<GameplayValidationError>([] { build_operation_identity("Test", "m", Value()); }),
              "gameplay operation scope is invalid");
    EXPECT_EQ(message_of<GameplayValidationError>([] { build_operation_identity("t", "", Value()); }),
              "gameplay operation material is invalid");
    EXPECT_EQ(message_of<GameplayValidationError>([] { build_operation_identity("t", std::string(4097, 'm'), Value()); }),
              "gameplay operation material is invalid");
    EXPECT_EQ(message_of<GameplayValidationError>([] { build_operation_identity(std::string(65, 'a'), "m", Value()); }),
              "gameplay operation scope is invalid");
    EXPECT_NO_THROW(build_operation_identity(std::string(64, 'a'), std::string(4096, 'm'), Value()));
}

// Each record refuses bad input in its constructor, so later code never receives a half-valid one.
// All of these errors must be caught as GameplayValidationError.
TEST(GameplayUnitOfWork, RecordsAreValidatedWhenBuilt) {
    // A well-formed digest: 64 upper-case hex digits. It fills the arguments that a case does not
    // test, so that only the intended fault can raise the error.
    const std::string hex(64, 'A');
    struct Case {
        const char* name;
        // The constructor call is wrapped so that it runs, and throws, inside message_of and not
        // while the table is being built.
        std::function<void()> build;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"scope", [&] { GameplayOperationIdentity("9a", hex, hex); }, "gameplay operation scope is invalid"},
        {"lower-case digest", [&] { GameplayOperationIdentity("a", std::string(64, 'a'), hex); },
         "gameplay operation digest is invalid"},
        {"short digest", [&] { GameplayOperationIdentity("a", hex, hex.substr(1)); }, "gameplay operation digest is invalid"},
        {"revision -1", [] { GameplayCommand(-1); }, "expected gameplay revision is invalid"},
        {"revision 2^63-1", [] { GameplayCommand(INT64_MAX); }, "expected gameplay revision is invalid"},
        {"action", [] { GameplayAuditFact("Audit"); }, "gameplay audit action is invalid"},
        {"action of 97", [] { GameplayAuditFact(std::string(97, 'a')); }, "gameplay audit action is invalid"},
        {"data", [] { GameplayAuditFact("a", Value(Array{})); }, "gameplay audit data is invalid"},
        {"no facts", [] { GameplayPlan({}, Value(1), {}); }, "gameplay audit facts are invalid"},
        {"33 facts", [] { GameplayPlan({}, Value(1), std::vector<GameplayAuditFact>(33, GameplayAuditFact("a"))); },
         "gameplay audit facts are invalid"},
        {"no effect", [] { GameplayPlan({}, Value(), {GameplayAuditFact("a")}); }, "gameplay plan has no durable effect"},
        {"plan domain",
         [] {
             GameplayDomainMap changes;
             // The cast makes an enum value that names no domain. The type system lets it through,
             // so the plan has to check it at run time.
             changes.emplace(static_cast<GameplayDomain>(99), Value(1));
             GameplayPlan(changes, Value(), {GameplayAuditFact("a")});
         },
         "gameplay plan domain is invalid"},
        {"domain value at depth 33 of the plan", [] { plan_of(GameplayDomain::WALLET, nested(31)); },
         "gameplay plan is too large"},
        {"snapshot revision", [] { GameplaySnapshot(-1, {}); }, "gameplay revision is invalid"},
        {"snapshot value",
         [] {
             GameplayDomainMap domains;
             // Snapshots check their values as plans do, so a NaN cannot enter by way of stored
             // state.
             domains.emplace(GameplayDomain::DOGS, Value(std::nan("")));
             GameplaySnapshot(0, domains);
         },
         "gameplay domains is invalid"},
        {"commit revision 0", [] { GameplayCommit(0, false, {}, Value()); }, "committed gameplay revision is invalid"},
        {"commit domains",
         [] {
             // Naming a domain twice is refused: the list of changed domains must hold each one
             // once.
             GameplayCommit(1, false, {GameplayDomain::DOGS, GameplayDomain::DOGS}, Value());
         },
         "changed gameplay domains are invalid"},
        {"rejection code", [] { GameplayCommandRejectedError("Bad code"); }, "gameplay command rejection code is invalid"},
        {"domain", [] { GameplaySnapshot(0, {}).has_domain(static_cast<GameplayDomain>(16)); }, "gameplay domain is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of<GameplayValidationError>(c.build), c.message) << c.name;

    // The largest accepted revision. A commit publishes the expected revision plus one, which
    // still fits in 64 bits here but would overflow from INT64_MAX.
    EXPECT_NO_THROW(GameplayCommand(INT64_MAX - 1));
    // The plan puts two levels of its own around a domain value. 30 arrays make depth 32 and pass,
    // while the 31 in the table make 33 and fail.
    EXPECT_NO_THROW(plan_of(GameplayDomain::WALLET, nested(30)));
    // 32 facts are the most a plan takes; the table shows 0 and 33 refused.
    EXPECT_NO_THROW(GameplayPlan({}, Value(1), std::vector<GameplayAuditFact>(32, GameplayAuditFact("a"))));
    // The message is the same for each rejection, so a caller has to read code() to learn the
    // reason.
    const GameplayCommandRejectedError rejected("mission_not_available");
    EXPECT_EQ(rejected.code(), "mission_not_available");
    EXPECT_STREQ(rejected.what(), "gameplay command was rejected");

    // Absent and stored null both read as null; has_domain tells them apart.
    GameplayDomainMap domains;
    // PROFILE is stored as null and WALLET is not stored at all. Both read as null below, so code
    // that needs to know the difference must call has_domain.
    domains.emplace(GameplayDomain::PROFILE, Value());
    domains.emplace(GameplayDomain::INVENTORY, J("[1]"));
    const GameplaySnapshot snapshot(3, domains);
    EXPECT_TRUE(snapshot.domain(GameplayDomain::PROFILE).is_null());
    EXPECT_TRUE(snapshot.has_domain(GameplayDomain::PROFILE));
    EXPECT_TRUE(snapshot.domain(GameplayDomain::WALLET).is_null());
    EXPECT_FALSE(snapshot.has_domain(GameplayDomain::WALLET));
    const auto names = snapshot.domain_names();
    // PROFILE was inserted first but INVENTORY comes out first, so the names do not follow the
    // order of insertion.
    EXPECT_EQ((std::vector<GameplayDomain>(names.begin(), names.end())),
              (std::vector<GameplayDomain>{GameplayDomain::INVENTORY, GameplayDomain::PROFILE}));
    EXPECT_EQ(gameplay_domain_text(GameplayDomain::TROPHY_LODGE), "trophy_lodge");
    EXPECT_EQ(gameplay_domain_from_text("item_units"), GameplayDomain::ITEM_UNITS);
}

TEST(GameplayUnitOfWork, AccountsAndCapacities) {
    InMemoryGameplayUnitOfWorkRepository repository;
    // Reading an unknown account throws and does not create it. Otherwise the provisioning below
    // would fail because the account existed.
    EXPECT_EQ(message_of<GameplayAccountNotFoundError>([&] { repository.snapshot(ACCOUNT); }),
              "account gameplay state is unavailable");
    // An identifier in upper case fails validation and is not reported as a missing account, so a
    // malformed id can be told from an unknown one.
    EXPECT_EQ(message_of<GameplayValidationError>([&] { repository.snapshot("0123456789ABCDEF0123456789ABCDEF"); }),
              "account identifier is invalid");
    GameplayDomainMap initial;
    initial.emplace(GameplayDomain::MISSIONS, J(R"({"a":[1]})"));
    // Starting domains do not count as a commit: the account begins at revision 0 with its
    // missions already readable.
    repository.provision_account(ACCOUNT, initial);
    EXPECT_EQ(message_of<GameplayAccountExistsError>([&] { repository.provision_account(ACCOUNT); }),
              "account gameplay state already exists");
    const auto snapshot = repository.snapshot(ACCOUNT);
    EXPECT_EQ(snapshot.revision(), 0);
    EXPECT_EQ(snapshot.domain(GameplayDomain::MISSIONS), J(R"({"a":[1]})"));
    // An empty planner is the caller's mistake, so it gives a validation error and not the
    // planning error that a throwing planner gives.
    EXPECT_EQ(message_of<GameplayValidationError>([&] { repository.execute(ACCOUNT, GameplayCommand(0), nullptr); }),
              "gameplay planner is invalid");

    // Zero and 1,000,001 are refused for both capacities. The second call passes a valid 1 for the
    // ledger so that the audit capacity is the one at fault.
    for (std::int64_t bad : {0LL, 1000001LL}) {
        EXPECT_EQ(message_of<GameplayValidationError>([&] { InMemoryGameplayUnitOfWorkRepository r(bad); }),
                  "gameplay operation capacity is invalid");
        EXPECT_EQ(message_of<GameplayValidationError>([&] { InMemoryGameplayUnitOfWorkRepository r(1, bad); }),
                  "gameplay audit capacity is invalid");
    }
}

// Follows one account through a commit, a replay, conflicts and both capacity limits. The order
// matters, because each step counts on the revision and the number of records that the earlier
// ones left.
TEST(GameplayUnitOfWork, RevisionsReplaysAndLedger) {
    // One ledger record and three audit entries, small enough for the test to reach both limits by
    // hand.
    InMemoryGameplayUnitOfWorkRepository repository(1, 3);
    repository.provision_account(ACCOUNT);
    const Value request = J(R"({"slot":4})");
    const auto first = identity("delivery-1", request);

    const auto commit =
        repository.execute(ACCOUNT, GameplayCommand(0, first), writes(GameplayDomain::WALLET, Value(5), Value("ok")));
    EXPECT_EQ(commit.revision(), 1);
    EXPECT_FALSE(commit.replayed());
    EXPECT_EQ(commit.changed_domains(), std::vector<GameplayDomain>{GameplayDomain::WALLET});

    // Replay at a stale revision: the recorded result, nothing changes.
    bool planned = false;
    // The ledger is already full at this point, yet the replay succeeds, since it adds no record.
    // The planner would write 6, and the wallet is still 5 further down.
    const auto replay = repository.execute(ACCOUNT, GameplayCommand(0, first), [&](const GameplaySnapshot&) {
        planned = true;
        return plan_of(GameplayDomain::WALLET, Value(6));
    });
    EXPECT_FALSE(planned);
    EXPECT_TRUE(replay.replayed());
    EXPECT_EQ(replay.revision(), 1);
    EXPECT_EQ(replay.outcome_snapshot(), Value("ok"));
    EXPECT_EQ(replay.changed_domains(), commit.changed_domains());
    EXPECT_EQ(message_of<GameplayOperationConflictError>([&] {
                  // Revision 1 is current, so the refusal comes from the changed request under the
                  // same operation id and not from a stale revision.
                  repository.execute(ACCOUNT, GameplayCommand(1, identity("delivery-1", J(R"({"slot":5})"))),
                                     writes(GameplayDomain::WALLET, Value(6)));
              }),
              "gameplay operation identity conflicts with prior input");
    EXPECT_EQ(message_of<GameplayRevisionConflictError>(
                  [&] { repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(6))); }),
              "gameplay revision is stale");

    // A ledger of 1: a new identity is refused and publishes nothing; a
    // command without one still succeeds.
    EXPECT_EQ(message_of<GameplayCapacityError>([&] {
                  // The revision is right and the identity is new, so only the full ledger stands
                  // in the way. The planned 7 must not reach the wallet.
                  repository.execute(ACCOUNT, GameplayCommand(1, identity("delivery-2", request)),
                                     writes(GameplayDomain::WALLET, Value(7)));
              }),
              "gameplay operation capacity is exhausted");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
    EXPECT_EQ(repository.operation_count(ACCOUNT), 1u);

    // An outcome-only plan publishes revision + 1 with no domains.
    const auto outcome_only = repository.execute(ACCOUNT, GameplayCommand(1), [](const GameplaySnapshot&) {
        // A plan without changes needs an outcome that is not null; without either it would be
        // refused for having no durable effect.
        return GameplayPlan({}, J(R"({"n":1})"), {GameplayAuditFact("test.note", J(R"({"k":"v"})"))});
    });
    EXPECT_EQ(outcome_only.revision(), 2);
    EXPECT_TRUE(outcome_only.changed_domains().empty());
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::WALLET), Value(5));

    // Audit capacity 3: two entries so far, two more would be four.
    EXPECT_EQ(message_of<GameplayCapacityError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(2), [](const GameplaySnapshot&) {
                      // The log has room for one of the two facts, but the plan is refused whole
                      // and not recorded in part.
                      return GameplayPlan({}, Value(1), {GameplayAuditFact("a"), GameplayAuditFact("b")});
                  });
              }),
              "gameplay audit capacity is exhausted");
    const auto audits = repository.audit_entries(ACCOUNT);
    // The size must hold before the entries are indexed. It also shows that the replay and the
    // refused commands left no audit entry.
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0].revision, 1);
    EXPECT_EQ(audits[1].revision, 2);
    // Each entry carries the revision its commit published, and the fact comes back with its data
    // unchanged.
    EXPECT_EQ(audits[1].fact, GameplayAuditFact("test.note", J(R"({"k":"v"})")));
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 2);
}

TEST(GameplayUnitOfWork, RejectionsAndPlannerFailuresChangeNothing) {
    InMemoryGameplayUnitOfWorkRepository repository;
    repository.provision_account(ACCOUNT);
    try {
        // A rejection is the one planner exception in this test that reaches the caller as it is,
        // with its code, so that a refused command can be told from a failing planner.
        repository.execute(ACCOUNT, GameplayCommand(0), [](const GameplaySnapshot&) -> GameplayPlan {
            throw GameplayCommandRejectedError("mission_not_available");
        });
        ADD_FAILURE() << "no rejection";
    } catch (const GameplayCommandRejectedError& e) {
        EXPECT_EQ(e.code(), "mission_not_available");
    }
    EXPECT_EQ(message_of<GameplayPlanningError>([&] {
                  // The plan has neither a change nor an outcome, so its constructor throws a
                  // validation error inside the planner. The caller sees a planner failure
                  // instead.
                  repository.execute(ACCOUNT, GameplayCommand(0),
                                     [](const GameplaySnapshot&) { return GameplayPlan({}, Value(), {GameplayAuditFact("a")}); });
              }),
              "gameplay planner failed");
    // Planners see copies: changing one changes nothing committed.
    repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::DOGS, J("[1]")));
    auto snapshot = repository.snapshot(ACCOUNT);
    auto copy = snapshot.domains_snapshot();
    // domains_snapshot hands out a map of its own. Appending to it must alter neither the
    // snapshot's source nor what the next reader gets.
    copy.at(GameplayDomain::DOGS).as_array().emplace_back(2);
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::DOGS), J("[1]"));
    // One revision and one audit entry after three commands: the rejected and the failed one left
    // nothing, and the third could still expect revision 0.
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
    EXPECT_EQ(repository.audit_entries(ACCOUNT).size(), 1u);
}

TEST(GameplayUnitOfWork, StagedDomainsAreBoundedTogether) {
    // Each value is within the limits; the account's domains together are not.
    InMemoryGameplayUnitOfWorkRepository repository;
    GameplayDomainMap initial;
    // This counts 60,001 values with its array, under the limit of 100,000 on its own.
    initial.emplace(GameplayDomain::WALLET, Value(Array(60000, Value(1))));
    repository.provision_account(ACCOUNT, initial);
    EXPECT_EQ(message_of<GameplayValidationError>([&] {
                  // Another 50,001 values, also fine alone. Together the two domains pass 110,000,
                  // so the check has to cover the staged whole and not just the new plan.
                  repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::DOGS, Value(Array(50000, Value(2)))));
              }),
              "gameplay domains is too large");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 0);
    EXPECT_FALSE(repository.snapshot(ACCOUNT).has_domain(GameplayDomain::DOGS));
    EXPECT_TRUE(repository.audit_entries(ACCOUNT).empty());
    // Replacing the large domain instead is fine.
    repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(Array(50000, Value(2)))));
    // The new value takes the place of the old one in the count, so 50,001 values remain and the
    // commit goes through.
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
}

// The inventory and world-item domains count against their own bounds,
// each alone, in plans and snapshots: far past the shared count, one past
// their own is refused.
TEST(GameplayUnitOfWork, DocumentDomainsCountAgainstTheirOwnBounds) {
    struct Case {
        GameplayDomain domain;
        std::size_t bound;
    };
    const Case cases[] = {{GameplayDomain::WORLD_ITEMS, GAMEPLAY_WORLD_ITEMS_MAX_VALUES},
                          {GameplayDomain::INVENTORY, GAMEPLAY_INVENTORY_MAX_VALUES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(gameplay_domain_text(c.domain));
        // The elements and the array come to exactly the domain's own bound.
        const Value at_bound(Array(c.bound - 1, Value(0)));  // and the array itself
        EXPECT_EQ(plan_of(c.domain, at_bound).changes().at(c.domain), at_bound);
        GameplayDomainMap domains;
        domains.emplace(c.domain, at_bound);
        // These elements, their array and the map add up to exactly the shared limit. The snapshot
        // is accepted only if the large domain beside them is left out of that count.
        domains.emplace(GameplayDomain::WALLET, Value(Array(GAMEPLAY_JSON_MAX_VALUES - 2, Value(1))));  // and the map
        EXPECT_EQ(GameplaySnapshot(0, domains).domain(c.domain), at_bound);
        const Value past(Array(c.bound, Value(0)));
        EXPECT_EQ(message_of<GameplayValidationError>([&] { plan_of(c.domain, past); }), "gameplay plan is too large");
        // emplace would keep the value already stored under this key, so the larger one has to
        // replace it this way.
        domains.insert_or_assign(c.domain, past);
        EXPECT_EQ(message_of<GameplayValidationError>([&] { GameplaySnapshot(0, domains); }), "gameplay domains is too large");
    }
}

// First records which boundaries a normal commit passes, then fails at each of them in turn with a
// new repository.
TEST(GameplayUnitOfWork, FaultAtEveryBoundary) {
    std::vector<GameplayCommitBoundary> seen;
    {
        InMemoryGameplayUnitOfWorkRepository repository(10, 10, [&](GameplayCommitBoundary b) { seen.push_back(b); });
        repository.provision_account(ACCOUNT);
        repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(1)));
    }
    // The hook must see each listed boundary once and in the listed order. Without that, the
    // faults below would not fall where their names say.
    EXPECT_EQ(seen,
              std::vector<GameplayCommitBoundary>(std::begin(GAMEPLAY_COMMIT_BOUNDARIES), std::end(GAMEPLAY_COMMIT_BOUNDARIES)));

    for (GameplayCommitBoundary boundary : GAMEPLAY_COMMIT_BOUNDARIES) {
        const std::string name(gameplay_commit_boundary_text(boundary));
        InMemoryGameplayUnitOfWorkRepository repository(10, 10, [&](GameplayCommitBoundary b) {
            if (b == boundary) throw std::runtime_error("injected");
        });
        repository.provision_account(ACCOUNT);
        const GameplayCommand command(0, identity("op", Value(1)));
        // At these boundaries nothing is published yet, so the caller may take the error to mean
        // that the revision, the domains, the ledger and the audit log are unchanged.
        if (boundary != GameplayCommitBoundary::AFTER_PUBLISH) {
            EXPECT_EQ(message_of<GameplayStorageUnavailableError>(
                          [&] { repository.execute(ACCOUNT, command, writes(GameplayDomain::WALLET, Value(1))); }),
                      "gameplay storage is unavailable")
                << name;
            EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 0) << name;
            EXPECT_FALSE(repository.snapshot(ACCOUNT).has_domain(GameplayDomain::WALLET)) << name;
            EXPECT_EQ(repository.operation_count(ACCOUNT), 0u) << name;
            EXPECT_TRUE(repository.audit_entries(ACCOUNT).empty()) << name;
        } else {
            // The commit already stands when the hook throws, so the error cannot say that it
            // failed. With an identity the ledger has a record of it, which is what lets a
            // repeated command be answered as a replay.
            EXPECT_EQ(message_of<GameplayCommitAmbiguousError>(
                          [&] { repository.execute(ACCOUNT, command, writes(GameplayDomain::WALLET, Value(1))); }),
                      "gameplay commit result is ambiguous");
            EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
            EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::WALLET), Value(1));
            EXPECT_EQ(repository.operation_count(ACCOUNT), 1u);
            EXPECT_EQ(repository.audit_entries(ACCOUNT).size(), 1u);
        }
    }
    EXPECT_EQ(gameplay_commit_boundary_text(GameplayCommitBoundary::AFTER_DOMAINS_STAGED), "after_domains_staged");
}

TEST(GameplayUnitOfWork, PlannerRepositoryAccessFailsEvenWhenSwallowed) {
    InMemoryGameplayUnitOfWorkRepository repository;
    repository.provision_account(ACCOUNT);
    repository.provision_account(OTHER_ACCOUNT);
    std::string inner;
    EXPECT_EQ(message_of<GameplayPlanningError>([&] {
                  // The planner hides the refusal and returns a plan that would be valid, but the
                  // forbidden access alone makes the command fail.
                  repository.execute(ACCOUNT, GameplayCommand(0), [&](const GameplaySnapshot&) {
                      try {
                          repository.snapshot(OTHER_ACCOUNT);
                      } catch (const GameplayPlanningError& e) {
                          inner = e.what();
                      }
                      return plan_of(GameplayDomain::WALLET, Value(1));
                  });
              }),
              "gameplay planner failed");
    EXPECT_EQ(inner, "gameplay planner repository access is invalid");
    // A rejection after a swallowed access is a planner failure too.
    EXPECT_EQ(message_of<GameplayPlanningError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(0), [&](const GameplaySnapshot&) -> GameplayPlan {
                      try {
                          // The nested command names the very account being planned. It has to be
                          // refused at once and not wait for the command it runs in.
                          repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(2)));
                      } catch (...) {
                      }
                      // A rejection would normally reach the caller with its code. After a
                      // forbidden access it is overridden, and the planner failure is reported
                      // instead.
                      throw GameplayCommandRejectedError("refused");
                  });
              }),
              "gameplay planner failed");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 0);
    EXPECT_TRUE(repository.audit_entries(ACCOUNT).empty());
    // Another adapter is not this planner's repository.
    InMemoryGameplayUnitOfWorkRepository other;
    other.provision_account(ACCOUNT);
    // The ban belongs to one repository object, not to the thread, so a planner may read from a
    // different repository.
    repository.execute(ACCOUNT, GameplayCommand(0), [&](const GameplaySnapshot&) {
        return plan_of(GameplayDomain::WALLET, Value(other.snapshot(ACCOUNT).revision()));
    });
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
}

// Checks both halves of the locking rule: planners for one account run one at a time, while
// planners for different accounts can run together.
TEST(GameplayUnitOfWork, OneAccountSerialisesTwoAccountsOverlap) {
    InMemoryGameplayUnitOfWorkRepository repository;
    repository.provision_account(ACCOUNT);
    repository.provision_account(OTHER_ACCOUNT);

    constexpr int THREADS = 8;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    // Another thread may commit between this read and the execute below. The
                    // revision conflict then sends the loop round to read again, and a thread
                    // leaves only after its own commit.
                    const auto snapshot = repository.snapshot(ACCOUNT);
                    try {
                        repository.execute(ACCOUNT, GameplayCommand(snapshot.revision()), [&](const GameplaySnapshot& s) {
                            // The old count is 0 unless another planner is inside at the same
                            // moment.
                            if (inside.fetch_add(1) != 0) overlapped = true;
                            std::this_thread::yield();
                            // Each value is one more than the revision the planner saw, so a lost
                            // update would leave the final value or the revision short of 8.
                            GameplayPlan plan = plan_of(GameplayDomain::STATISTICS, Value(s.revision() + 1));
                            inside.fetch_sub(1);
                            return plan;
                        });
                        return;
                    } catch (const GameplayRevisionConflictError&) {
                    }
                }
            });
        }
    }
    // The threads are joined when their vector goes out of scope, so nothing is running any more.
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), THREADS);
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::STATISTICS), Value(THREADS));

    // Each planner waits inside for the other account's planner: the two
    // accounts' commands must be in their planners at once.
    std::latch both(2);
    std::atomic<int> met{0};
    // Each account has a single thread here, so the revision it reads stays current and no retry
    // is needed.
    const auto meet = [&](const std::string& account) {
        repository.execute(account, GameplayCommand(repository.snapshot(account).revision()), [&](const GameplaySnapshot&) {
            // Each planner reports its arrival and then waits for the other's. The latch opens
            // only when both have arrived.
            both.count_down();
            // Bounded so a serialising adapter fails instead of hanging.
            for (int i = 0; i < 60000 && !both.try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Looks once more, because the loop may have ended by running out of rounds. If the
            // accounts were serialised, the first planner would give up without counting and the
            // second alone would count, leaving 1 and not 2.
            if (both.try_wait()) ++met;
            return plan_of(GameplayDomain::SKILLS, Value(1));
        });
    };
    {
        std::jthread a(meet, ACCOUNT);
        std::jthread b(meet, OTHER_ACCOUNT);
    }
    EXPECT_EQ(met.load(), 2);
}

// Scans the program's sources for the class name, so that the in-memory repository is not used
// outside the state folder. It is a plain text search: a mention in a comment counts too. The
// tests folder is not scanned.
TEST(GameplayUnitOfWork, NothingOutsideTheStateNamesTheInMemoryAdapter) {
    namespace fs = std::filesystem;
    const fs::path root(BRACKMOOR_SOURCE_DIR);
    const fs::path state = root / "src" / "server" / "state";
    std::vector<std::string> offenders;
    for (const fs::path& top : {root / "apps", root / "src"}) {
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (!entry.is_regular_file()) continue;
            const auto relative = entry.path().lexically_relative(state);
            // A path outside the state folder starts with "..": src/server/net/a.cpp becomes
            // ../net/a.cpp and is searched. A file inside it becomes something like
            // unit_of_work/a.hpp and is skipped.
            if (!relative.empty() && *relative.begin() != "..") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("InMemoryGameplayUnitOfWorkRepository") != std::string::npos) {
                offenders.push_back(entry.path().string());
            }
        }
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(offenders.empty()) << offenders.front();
}

}  // namespace
}  // namespace brackmoor::server::state
