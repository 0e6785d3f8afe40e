// The inventory mapping unit of work over the in-memory adapter and over a
// scripted repository: refusals before storage, projection, retries on
// conflicts, reconciliation of an ambiguous commit and commit checks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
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
using testing::ScriptedRepository;

// Both pointers lead to the same in-memory store. The unit of work is given the scripted wrapper,
// so its calls can be counted, failed or altered, while the tests read revisions, domains and
// audits directly through inner to see what was really committed.
struct Fixture {
    explicit Fixture(InMemoryGameplayUnitOfWorkRepository::FaultHook hook = {})
        : inner(std::make_shared<InMemoryGameplayUnitOfWorkRepository>(GAMEPLAY_DEFAULT_MAX_OPERATIONS,
                                                                       GAMEPLAY_DEFAULT_MAX_AUDIT_ENTRIES, std::move(hook))),
          repository(std::make_shared<ScriptedRepository>(inner)) {
        // The account has to exist before a mapping can be read or replaced; StorageFailures shows
        // an account without this step ending in a storage error.
        inner->provision_account(ACCOUNT);
    }
    // Keep inner declared before repository: members are initialized in declaration order, and the
    // initializer of repository reads inner.
    std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> inner;
    std::shared_ptr<ScriptedRepository> repository;
};

// The value a caller passes to project as the document's own. Its one entry differs from both
// entries of MAPPING, so a test can tell which of the two came back.
const Value LEGACY = J(R"({"schemaVersion":2,"mapping":[{"item_guid":5,"slot_id":1}],"clonedItems":[]})");
// The second entry sits on both upper limits, GUID 2147483647 and slot 65535. Each is one below a
// value the refusal cases use, so together they pin the exact edge.
const Value MAPPING = J(R"([{"item_guid":7,"slot_id":3},{"item_guid":2147483647,"slot_id":65535}])");
const Value NO_CLONES = J("[]");

TEST(InventoryMappingUnitOfWork, RefusalsComeBeforeStorage) {
    Array many;
    // The GUIDs run from 1 to 20001 without a repeat and within range, so neither the duplicate
    // rule nor the GUID range can be what refuses this list.
    for (int i = 1; i <= 20001; ++i) many.emplace_back(Object{{"item_guid", Value(i)}, {"slot_id", Value(0)}});
    struct Case {
        const char* name;
        Value mapping;
        Value cloned;
    };
    // Number types are strict: a boolean slot and a GUID of 1.0 are refused, not converted.
    // Entries take exactly the two known keys, and the cloned list must be empty even when its
    // entry is well formed.
    const std::vector<Case> cases = {
        {"20,001 entries", Value(many), NO_CLONES},
        {"repeated GUID", J(R"([{"item_guid":3,"slot_id":1},{"item_guid":3,"slot_id":2}])"), NO_CLONES},
        {"GUID 0", J(R"([{"item_guid":0,"slot_id":1}])"), NO_CLONES},
        {"GUID 2147483648", J(R"([{"item_guid":2147483648,"slot_id":1}])"), NO_CLONES},
        {"slot 65536", J(R"([{"item_guid":1,"slot_id":65536}])"), NO_CLONES},
        {"boolean slot", J(R"([{"item_guid":1,"slot_id":true}])"), NO_CLONES},
        {"float GUID", J(R"([{"item_guid":1.0,"slot_id":1}])"), NO_CLONES},
        {"extra key", J(R"([{"item_guid":1,"slot_id":1,"count":1}])"), NO_CLONES},
        {"cloned items", J("[]"), J(R"([{"item_guid":1,"slot_id":1}])")},
        {"mapping not an array", J("{}"), NO_CLONES},
    };
    Fixture f;
    const InventoryMappingUnitOfWork work(f.repository);
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InventoryMappingValidationError>([&] { work.replace_mapping(ACCOUNT, c.mapping, c.cloned); }),
                  "inventory mapping replacement is invalid")
            << c.name;
    }
    // One fixture serves all the cases, so a sum of zero shows that no refused input caused even a
    // snapshot read.
    EXPECT_EQ(f.repository->snapshots + f.repository->executions, 0);
    // Also the state's invalid-value kind.
    EXPECT_THROW(work.replace_mapping(ACCOUNT, J("[1]"), NO_CLONES), InvalidValueError);

    EXPECT_THROW(InventoryMappingUnitOfWork(nullptr), std::invalid_argument);
    // The values just outside the accepted range of attempts. RetryLimit builds with 1, and its
    // default bound makes eight attempts.
    for (int bad : {0, 9}) {
        EXPECT_EQ(message_of<InventoryMappingValidationError>([&] { InventoryMappingUnitOfWork(f.repository, bad); }),
                  "inventory mapping retry bound is invalid");
    }
}

TEST(InventoryMappingUnitOfWork, ProjectAndReplace) {
    Fixture f;
    const InventoryMappingUnitOfWork work(f.repository);
    // The pair holds the domain in force and whether it came from storage. With nothing stored,
    // the passed document is returned unchanged with false.
    auto [before, stored_before] = work.project(ACCOUNT, LEGACY);
    EXPECT_FALSE(stored_before);
    EXPECT_EQ(before, LEGACY);
    // While nothing is stored the passed document is the answer, so it is validated, and schema
    // version 1 is refused.
    EXPECT_EQ(message_of<InventoryMappingValidationError>(
                  [&] { work.project(ACCOUNT, J(R"({"schemaVersion":1,"mapping":[],"clonedItems":[]})")); }),
              "inventory mapping domain is invalid");

    // An empty mapping is a replacement too.
    work.replace_mapping(ACCOUNT, J("[]"), NO_CLONES);
    auto [empty, stored_empty] = work.project(ACCOUNT, LEGACY);
    EXPECT_TRUE(stored_empty);
    EXPECT_EQ(empty, J(R"({"schemaVersion":2,"mapping":[],"clonedItems":[]})"));
    auto audits = f.inner->audit_entries(ACCOUNT);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].fact.action(), "inventory.mapping.replace");
    // The audit fact carries only the two counts, not the GUIDs or slots.
    EXPECT_EQ(audits[0].fact.data(), J(R"({"mapping_count":0,"cloned_item_count":0})"));

    work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES);
    // Whatever the document holds, the committed replacement is in force.
    auto [after, stored_after] = work.project(ACCOUNT, J("null"));
    EXPECT_TRUE(stored_after);
    EXPECT_EQ(after.at("mapping"), MAPPING);
    audits = f.inner->audit_entries(ACCOUNT);
    ASSERT_EQ(audits.size(), 2u);
    // The empty replacement made revision 1, so this one is revision 2, and each audit entry bears
    // the revision of its own commit.
    EXPECT_EQ(audits[1].revision, 2);
    EXPECT_EQ(audits[1].fact.data(), J(R"({"mapping_count":2,"cloned_item_count":0})"));
    EXPECT_EQ(f.inner->snapshot(ACCOUNT).domain_names().size(), 1u);
    // A replacement leaves no operation record behind, so repeating one is a new commit and not a
    // replay.
    EXPECT_EQ(f.inner->operation_count(ACCOUNT), 0u);
}

TEST(InventoryMappingUnitOfWork, StorageFailures) {
    Fixture f;
    const InventoryMappingUnitOfWork work(f.repository);
    const std::string stranger = "00000000000000000000000000000000";
    EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.project(stranger, LEGACY); }),
              "inventory mapping storage is unavailable");
    // The caller sees the unit of work's own storage error here, the same one for reading and for
    // replacing.
    EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.replace_mapping(stranger, MAPPING, NO_CLONES); }),
              "inventory mapping storage is unavailable");

    // A stored value that breaks the schema: refused on reading, and the
    // planner refuses to replace it.
    testing::commit_elsewhere(*f.inner, ACCOUNT, GameplayDomain::INVENTORY, J(R"({"schemaVersion":2,"mapping":[1]})"));
    // The stored value has a number where an entry object belongs and lacks clonedItems. The valid
    // LEGACY does not stand in for it: once a value is stored, it alone decides.
    EXPECT_EQ(message_of<InventoryMappingValidationError>([&] { work.project(ACCOUNT, LEGACY); }),
              "inventory mapping domain is invalid");
    // The same broken value gives a storage error here, because the mapping the caller passed is
    // valid and the fault lies in what is stored.
    EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES); }),
              "inventory mapping storage is unavailable");
    // Revision 1 is the commit made elsewhere; the refused replacement added none.
    EXPECT_EQ(f.inner->snapshot(ACCOUNT).revision(), 1);
}

TEST(InventoryMappingUnitOfWork, RetryLimit) {
    {
        Fixture f;
        // Exactly as many conflicts as the default bound allows attempts, so the last attempt
        // loses too and the inventory stays unwritten.
        f.repository->conflicts_left = 8;
        const InventoryMappingUnitOfWork work(f.repository);
        EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES); }),
                  "inventory mapping storage retry limit was reached");
        EXPECT_EQ(f.repository->executions, 8);
        EXPECT_FALSE(f.inner->snapshot(ACCOUNT).has_domain(GameplayDomain::INVENTORY));
    }
    {
        Fixture f;
        f.repository->conflicts_left = 1;
        // The bound counts attempts, not repeats after the first: with 1, a single conflict
        // already ends the call.
        const InventoryMappingUnitOfWork work(f.repository, 1);
        EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES); }),
                  "inventory mapping storage retry limit was reached");
    }
    {
        // Seven lost races, then the eighth attempt lands on the latest revision.
        Fixture f;
        f.repository->conflicts_left = 7;
        const InventoryMappingUnitOfWork work(f.repository);
        work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES);
        // Each of the seven conflicts moved the revision on by one, and the replacement itself
        // adds the eighth.
        EXPECT_EQ(f.inner->snapshot(ACCOUNT).revision(), 8);
        EXPECT_EQ(f.inner->snapshot(ACCOUNT).domain(GameplayDomain::INVENTORY).at("mapping"), MAPPING);
    }
    {
        // Storage failures before publication are retried as well.
        int faults = 3;
        Fixture f([&](GameplayCommitBoundary b) {
            // The boundary is tested first, so the counter falls only at BEFORE_PUBLISH. It reads
            // 3, 2 and 1 on the failing attempts and 0 on the fourth, which goes through; hence
            // four executions but one audit entry.
            if (b == GameplayCommitBoundary::BEFORE_PUBLISH && faults-- > 0) throw std::runtime_error("injected");
        });
        const InventoryMappingUnitOfWork work(f.repository);
        work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES);
        EXPECT_EQ(f.repository->executions, 4);
        EXPECT_EQ(f.inner->audit_entries(ACCOUNT).size(), 1u);
    }
}

TEST(InventoryMappingUnitOfWork, AmbiguousCommitIsReconciled) {
    {
        // Published, but the answer was lost: a fresh snapshot holds the
        // target, so it succeeds without publishing again.
        bool fault = true;
        Fixture f([&](GameplayCommitBoundary b) {
            // std::exchange returns true once and leaves false, so only the first publication
            // loses its answer. A second publication would succeed and show up as revision 2.
            if (b == GameplayCommitBoundary::AFTER_PUBLISH && std::exchange(fault, false)) throw std::runtime_error("lost");
        });
        const InventoryMappingUnitOfWork work(f.repository);
        work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES);
        EXPECT_EQ(f.repository->executions, 1);
        EXPECT_EQ(f.inner->audit_entries(ACCOUNT).size(), 1u);
        EXPECT_EQ(f.inner->snapshot(ACCOUNT).revision(), 1);
    }
    {
        // Not published: the target is not in force, so it plans again.
        bool lost = true;
        Fixture f;
        f.repository->before_execute = [&](std::string_view) {
            // The throw comes before the inner store is reached, so the fresh snapshot lacks the
            // target. The failed call still counts as an execution, which makes two executions for
            // one audit entry.
            if (std::exchange(lost, false)) throw GameplayCommitAmbiguousError();
        };
        const InventoryMappingUnitOfWork work(f.repository);
        work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES);
        EXPECT_EQ(f.repository->executions, 2);
        EXPECT_EQ(f.inner->audit_entries(ACCOUNT).size(), 1u);
    }
}

TEST(InventoryMappingUnitOfWork, CommitResultMustMatch) {
    // Each doctor alters one part of a commit result and copies the rest, so a failing case points
    // at the single check that let it pass.
    const std::vector<std::pair<const char*, std::function<GameplayCommit(const GameplayCommit&)>>> doctors = {
        {"replayed",
         [](const GameplayCommit& c) { return GameplayCommit(c.revision(), true, c.changed_domains(), c.outcome_snapshot()); }},
        {"revision",
         [](const GameplayCommit& c) {
             return GameplayCommit(c.revision() + 1, false, c.changed_domains(), c.outcome_snapshot());
         }},
        {"domains",
         [](const GameplayCommit& c) {
             // WORLD_ITEMS is a domain the replacement did not change; the set must match exactly,
             // so an extra domain is refused just as an empty set is.
             return GameplayCommit(c.revision(), false, {GameplayDomain::INVENTORY, GameplayDomain::WORLD_ITEMS},
                                   c.outcome_snapshot());
         }},
        {"no domains", [](const GameplayCommit& c) { return GameplayCommit(c.revision(), false, {}, c.outcome_snapshot()); }},
        {"outcome",
         [&](const GameplayCommit& c) {
             // MAPPING has two entries, so 2.0 is right in value and wrong only in type: the
             // outcome comparison tells integers from floats.
             return GameplayCommit(c.revision(), false, c.changed_domains(), J(R"({"mapping_count":2.0,"cloned_item_count":0})"));
         }},
    };
    for (const auto& [name, doctor] : doctors) {
        Fixture f;
        f.repository->doctor = doctor;
        const InventoryMappingUnitOfWork work(f.repository);
        EXPECT_EQ(message_of<InventoryMappingStorageError>([&] { work.replace_mapping(ACCOUNT, MAPPING, NO_CLONES); }),
                  "inventory mapping commit result is invalid")
            << name;
    }
    Fixture f;
    // The control case: a doctor that changes nothing is accepted, so the refusals above come from
    // the altered parts and not from the doctoring itself.
    f.repository->doctor = [](const GameplayCommit& c) { return c; };
    EXPECT_NO_THROW(InventoryMappingUnitOfWork(f.repository).replace_mapping(ACCOUNT, MAPPING, NO_CLONES));
    EXPECT_EQ(f.inner->snapshot(ACCOUNT).revision(), 1);
}

TEST(InventoryMappingUnitOfWork, AuditFact) {
    const auto fact = inventory_mapping_audit_fact(20000, 0);
    EXPECT_EQ(fact.action(), INVENTORY_MAPPING_AUDIT_ACTION);
    EXPECT_EQ(fact.data(), J(R"({"mapping_count":20000,"cloned_item_count":0})"));
    // One step below and one above the accepted mapping counts of 0 to 20000, then a cloned count
    // of 1, since only 0 is accepted there.
    for (auto [mapping, cloned] : {std::pair{-1, 0}, {20001, 0}, {0, 1}}) {
        EXPECT_EQ(message_of<InventoryMappingValidationError>([&] { inventory_mapping_audit_fact(mapping, cloned); }),
                  "inventory mapping audit fact is invalid");
    }
    // These facts can all be constructed, so the validator is what refuses them: a different
    // action, a missing count, an extra key and a boolean in place of a number.
    for (const auto& bad :
         {GameplayAuditFact("inventory.mapping.set", fact.data()),
          GameplayAuditFact("inventory.mapping.replace", J(R"({"mapping_count":1})")),
          GameplayAuditFact("inventory.mapping.replace", J(R"({"mapping_count":1,"cloned_item_count":0,"guid":5})")),
          GameplayAuditFact("inventory.mapping.replace", J(R"({"mapping_count":true,"cloned_item_count":0})"))}) {
        EXPECT_EQ(message_of<InventoryMappingValidationError>([&] { validate_inventory_mapping_audit_fact(bad); }),
                  "inventory mapping audit fact is invalid");
    }
}

}  // namespace
}  // namespace brackmoor::server::state
