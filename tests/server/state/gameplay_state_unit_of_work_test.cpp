// The gameplay unit-of-work contract over both adapters (the in-memory
// reference and the durable gameplay-state documents), and what only the
// durable one keeps: a bounded audit log, the ledger in the document, and a
// failed write that leaves the file as it was.
#include "server/state/unit_of_work/gameplay_state_repository.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "state_test_support.hpp"
#include "support/temp_dir.hpp"
#include "unit_of_work_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Value;
using testing::ACCOUNT;
using testing::J;
using testing::message_of;
using testing::OTHER_ACCOUNT;

// Drives a gameplay repository through its public calls and checks what each commit, refusal or
// fault leaves behind. The typed tests build a fresh adapter, hand execute a command with the
// expected revision and an optional identity, and then read the result back through snapshot,
// operation_count and audit_entries. The planners made here ignore the snapshot and return one
// changed domain, an outcome and one audit fact, so an accepted command adds one revision and one
// audit entry. The tests of the durable adapter alone also edit the stored "unitOfWork" value
// through a registry lease, which ends before the repository is used again.
GameplayPlanner writes(GameplayDomain domain, Value value, Value outcome = Value()) {
    return [=](const GameplaySnapshot&) {
        GameplayDomainMap changes;
        changes.emplace(domain, value);
        return GameplayPlan(changes, outcome, {GameplayAuditFact("test.write")});
    };
}

// The scope is fixed, so two identities differ by material and request alone. The same material
// with another request is how the tests provoke an identity conflict.
GameplayOperationIdentity identity(const std::string& material, const Value& request) {
    return build_operation_identity("test.scope", material, request);
}

// Wraps the in-memory repository in the shape the typed tests expect: a default constructor, a
// constructor that takes a fault hook, and a repository pointer.
struct InMemoryAdapter {
    std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> repository;
    explicit InMemoryAdapter(detail::GameplayCommitFaultHook hook = {})
        : repository(std::make_shared<InMemoryGameplayUnitOfWorkRepository>(GAMEPLAY_DEFAULT_MAX_OPERATIONS,
                                                                             GAMEPLAY_DEFAULT_MAX_AUDIT_ENTRIES, hook)) {
        // This repository refuses accounts it was not given, so both must be provisioned before a
        // test reads them. The durable adapter needs no such step: a fresh document reads as
        // revision 0.
        repository->provision_account(ACCOUNT);
        repository->provision_account(OTHER_ACCOUNT);
    }
};

// The member order matters. Members are built from top to bottom and destroyed in reverse, so the
// folder exists before the registry opens it, the registry exists before the repository takes it,
// and the folder goes last.
struct DurableAdapter {
    brackmoor::testing::TempDir dir;
    std::shared_ptr<AccountGameplayStateRegistry> registry;
    std::shared_ptr<GameplayStateUnitOfWorkRepository> repository;
    explicit DurableAdapter(detail::GameplayCommitFaultHook hook = {})
        : registry(std::make_shared<AccountGameplayStateRegistry>(dir.path())),
          repository(std::make_shared<GameplayStateUnitOfWorkRepository>(registry, std::move(hook))) {}
};

// The fixture holds nothing. Each test builds its own adapter, since a fault hook can be given
// only at construction.
template <class Adapter>
class GameplayStateUnitOfWork : public ::testing::Test {};
using Adapters = ::testing::Types<InMemoryAdapter, DurableAdapter>;
// Each TYPED_TEST below runs once for each adapter type, so both repositories have to give the
// same revisions, counts and error texts.
TYPED_TEST_SUITE(GameplayStateUnitOfWork, Adapters);

TYPED_TEST(GameplayStateUnitOfWork, ReplayConflictAndLedger) {
    TypeParam adapter;
    auto& repository = *adapter.repository;
    const auto first = identity("delivery-1", J(R"({"slot":4})"));
    const auto commit = repository.execute(ACCOUNT, GameplayCommand(0, first), writes(GameplayDomain::WALLET, Value(5), Value("ok")));
    EXPECT_EQ(commit.revision(), 1);
    EXPECT_FALSE(commit.replayed());
    bool planned = false;
    // The command still expects revision 0 although the account is now at 1. It succeeds only
    // because the identity is matched before the revision is checked, and the planner must not run
    // a second time.
    const auto replay = repository.execute(ACCOUNT, GameplayCommand(0, first), [&](const GameplaySnapshot& s) {
        planned = true;
        return writes(GameplayDomain::WALLET, Value(6))(s);
    });
    EXPECT_FALSE(planned);
    EXPECT_TRUE(replay.replayed());
    EXPECT_EQ(replay.revision(), 1);
    EXPECT_EQ(replay.outcome_snapshot(), Value("ok"));
    EXPECT_EQ(replay.changed_domains(), std::vector<GameplayDomain>{GameplayDomain::WALLET});
    // The material gives the same operation id, but slot 5 instead of 4 gives another request
    // digest. Revision 1 is current, so the identity alone causes the refusal.
    EXPECT_EQ(message_of<GameplayOperationConflictError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(1, identity("delivery-1", J(R"({"slot":5})"))),
                                     writes(GameplayDomain::WALLET, Value(6)));
              }),
              "gameplay operation identity conflicts with prior input");
    // Without an identity there is nothing to replay, so expecting revision 0 while the account
    // stands at 1 is plainly stale.
    EXPECT_EQ(message_of<GameplayRevisionConflictError>(
                  [&] { repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(6))); }),
              "gameplay revision is stale");
    // One ledger record, one audit entry and a wallet of 5 show that the replay and both refusals
    // wrote nothing.
    EXPECT_EQ(repository.operation_count(ACCOUNT), 1U);
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::WALLET), Value(5));
    EXPECT_EQ(repository.audit_entries(ACCOUNT).size(), 1U);
    // The other account is untouched.
    EXPECT_EQ(repository.snapshot(OTHER_ACCOUNT).revision(), 0);
    // A foreign exception from a planner reaches the caller as GameplayPlanningError with a fixed
    // text, not as itself. The lambda spells out its return type because its body only throws.
    EXPECT_EQ(message_of<GameplayPlanningError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(1), [](const GameplaySnapshot&) -> GameplayPlan {
                      throw std::runtime_error("planner");
                  });
              }),
              "gameplay planner failed");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
}

// Makes the hook throw at one commit boundary at a time. A fault at a boundary other than
// AFTER_PUBLISH must leave no trace. A fault at AFTER_PUBLISH comes when the commit already
// stands, so the caller gets an ambiguous error and the new state stays.
TYPED_TEST(GameplayStateUnitOfWork, FaultAtEveryBoundary) {
    for (GameplayCommitBoundary boundary : GAMEPLAY_COMMIT_BOUNDARIES) {
        const std::string name(gameplay_commit_boundary_text(boundary));
        TypeParam adapter([&](GameplayCommitBoundary b) {
            if (b == boundary) throw std::runtime_error("injected");
        });
        auto& repository = *adapter.repository;
        // The identity is there so that the ledger count can be checked along with the revision,
        // the domain and the audit log.
        const GameplayCommand command(0, identity("op", Value(1)));
        const bool published = boundary == GameplayCommitBoundary::AFTER_PUBLISH;
        if (published) {
            EXPECT_EQ(message_of<GameplayCommitAmbiguousError>(
                          [&] { repository.execute(ACCOUNT, command, writes(GameplayDomain::WALLET, Value(1))); }),
                      "gameplay commit result is ambiguous");
        } else {
            EXPECT_EQ(message_of<GameplayStorageUnavailableError>(
                          [&] { repository.execute(ACCOUNT, command, writes(GameplayDomain::WALLET, Value(1))); }),
                      "gameplay storage is unavailable")
                << name;
        }
        // The four values move together: 1, present, 1 and 1 after publication, otherwise 0,
        // absent, 0 and 0. A mix would mean a commit was published in part.
        EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), published ? 1 : 0) << name;
        EXPECT_EQ(repository.snapshot(ACCOUNT).has_domain(GameplayDomain::WALLET), published) << name;
        EXPECT_EQ(repository.operation_count(ACCOUNT), published ? 1U : 0U) << name;
        EXPECT_EQ(repository.audit_entries(ACCOUNT).size(), published ? 1U : 0U) << name;
    }
}

TYPED_TEST(GameplayStateUnitOfWork, PlannerIsolation) {
    TypeParam adapter;
    auto& repository = *adapter.repository;
    std::string inner;
    // The planner catches the refusal and still returns a valid plan, yet the command fails. The
    // repository therefore has to remember the forbidden call and not rely on the exception
    // getting out. Asking for the other account shows that the ban is not limited to the account
    // being planned.
    EXPECT_EQ(message_of<GameplayPlanningError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(0), [&](const GameplaySnapshot& s) {
                      try {
                          repository.snapshot(OTHER_ACCOUNT);
                      } catch (const GameplayPlanningError& e) {
                          inner = e.what();
                      }
                      return writes(GameplayDomain::WALLET, Value(1))(s);
                  });
              }),
              "gameplay planner failed");
    EXPECT_EQ(inner, "gameplay planner repository access is invalid");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 0);
    // Planners see copies.
    repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::DOGS, J("[1]")));
    auto copy = repository.snapshot(ACCOUNT).domains_snapshot();
    // The copy now holds [1,2]. The next snapshot must still read [1], so the returned map shares
    // nothing with the stored state.
    copy.at(GameplayDomain::DOGS).as_array().emplace_back(2);
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::DOGS), J("[1]"));
}

// Six threads compete to commit once each to one account. The planners must not overlap, and no
// update may be lost.
TYPED_TEST(GameplayStateUnitOfWork, OneAccountSerialises) {
    TypeParam adapter;
    auto& repository = *adapter.repository;
    constexpr int THREADS = 6;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                // The snapshot and the execute are separate calls, so another thread can commit
                // between them. The loser gets a revision conflict, reads again and retries. Each
                // conflict means some other thread has committed, so the loop ends.
                for (;;) {
                    const auto snapshot = repository.snapshot(ACCOUNT);
                    try {
                        repository.execute(ACCOUNT, GameplayCommand(snapshot.revision()), [&](const GameplaySnapshot& s) {
                            // fetch_add returns the count before the increment, so a value other
                            // than 0 means another planner is already inside. The yield below
                            // gives an overlap more chance to show.
                            if (inside.fetch_add(1) != 0) overlapped = true;
                            std::this_thread::yield();
                            // Each planner writes the revision it saw plus one. The last of six
                            // sees 5 and writes 6, which is why the domain and the revision both
                            // equal THREADS at the end.
                            GameplayPlan plan = writes(GameplayDomain::STATISTICS, Value(s.revision() + 1))(s);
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
    // The vector's scope has ended here, and the jthread destructors have joined the threads, so
    // the values are final.
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), THREADS);
    EXPECT_EQ(repository.snapshot(ACCOUNT).domain(GameplayDomain::STATISTICS), Value(THREADS));
}

TEST(GameplayStateUnitOfWork, DurableDomainsShareTheDocument) {
    DurableAdapter adapter;
    auto& repository = *adapter.repository;
    // A fresh document: revision 0 and its empty inventory.
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 0);
    EXPECT_FALSE(repository.snapshot(ACCOUNT).has_domain(GameplayDomain::WORLD_ITEMS));
    const Value world = J(R"({"schemaVersion": 1, "items": {"5": {"slot": 1}}})");
    repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WORLD_ITEMS, world));
    {
        auto lease = adapter.registry->lease(ACCOUNT);
        // World items live in the document's own place for them, and the "domains" map of the unit
        // of work stays empty. A change made through the repository is therefore visible to code
        // that reads the document directly, under the same revision.
        EXPECT_EQ(lease->world_items_snapshot(), world);
        EXPECT_EQ(lease->revision(), 1);
        EXPECT_EQ(lease->stored_domain("unitOfWork")->at("domains"), Value(json::Object{}));
    }
    // A value the document refuses publishes nothing.
    EXPECT_EQ(message_of<GameplayStorageUnavailableError>([&] {
                  // An array is not the object form written above, so the document rejects it. The
                  // expected revision 1 is right, which leaves the value as the cause.
                  repository.execute(ACCOUNT, GameplayCommand(1), writes(GameplayDomain::WORLD_ITEMS, J("[1]")));
              }),
              "gameplay storage is unavailable");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 1);
    // A full ledger refuses a new identity and publishes nothing.
    {
        auto lease = adapter.registry->lease(ACCOUNT);
        // This is a copy, so the seeding below changes nothing until commit_domains stores it.
        Value unit_of_work = *lease->stored_domain("unitOfWork");
        Array& operations = unit_of_work.at("operations").as_array();
        // The one commit so far had no identity, so the ledger starts empty and these records fill
        // it exactly to its limit.
        for (std::size_t i = 0; i < UNIT_OF_WORK_MAX_OPERATIONS; ++i) {
            const auto op = identity("seed-" + std::to_string(i), Value(1));
            operations.push_back(Value(json::Object{{"scope", op.scope()}, {"operationId", op.operation_id()},
                                                    {"requestSha256", op.request_sha256()}, {"revision", 1},
                                                    {"changedDomains", Value(Array{})}, {"outcome", Value()}}));
        }
        // A direct commit raises the revision as well, from 1 to 2, so the next command has to
        // expect 2. With that revision correct, only the full ledger can refuse it.
        lease->commit_domains({{"unitOfWork", unit_of_work}});
    }
    EXPECT_EQ(message_of<GameplayCapacityError>([&] {
                  repository.execute(ACCOUNT, GameplayCommand(2, identity("one-more", Value(1))),
                                     writes(GameplayDomain::WALLET, Value(1)));
              }),
              "gameplay operation capacity is exhausted");
    EXPECT_EQ(repository.snapshot(ACCOUNT).revision(), 2);
}

TEST(GameplayStateUnitOfWork, AuditLogKeepsTheNewestEntries) {
    DurableAdapter adapter;
    auto& repository = *adapter.repository;
    // The first 1,000 commits' log stands in the document (a sanitised
    // build writes slowly); the last 100 go through the repository.
    repository.execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(0)));
    {
        auto lease = adapter.registry->lease(ACCOUNT);
        Value unit_of_work = *lease->stored_domain("unitOfWork");
        Array& audit = unit_of_work.at("audit").as_array();
        // Drops the entry of the commit above, so that the seeded log holds exactly revisions 1 to
        // 1000.
        audit.clear();
        for (int i = 1; i <= 1000; ++i) {
            audit.push_back(Value(json::Object{{"revision", i}, {"action", "test.write"}, {"data", Value(json::Object{})}}));
        }
        lease->commit_domains({{"unitOfWork", unit_of_work}});
    }
    for (int i = 0; i < 100; ++i) {
        // The seeding commit left the document at revision 2. The first round expects 2 and
        // publishes 3, and the last expects 101 and publishes 102.
        repository.execute(ACCOUNT, GameplayCommand(2 + i), writes(GameplayDomain::WALLET, Value(i)));
    }
    const auto audits = repository.audit_entries(ACCOUNT);
    // 1,000 seeded and 100 new entries make 1,100, so the oldest 76 are dropped and the log starts
    // at 77. Index 923 is then 77 + 923 = 1000, the last seeded entry. Trimming goes by position
    // and not by revision, since 3 to 102 stand after 1000.
    ASSERT_EQ(audits.size(), UNIT_OF_WORK_MAX_AUDIT_ENTRIES);
    // Revisions 1..1000 seeded, 3..102 committed: the newest 1,024 remain.
    EXPECT_EQ(audits.front().revision, 77);
    EXPECT_EQ(audits.back().revision, 102);
    EXPECT_EQ(audits[923].revision, 1000);
}

// Reads the whole file in binary mode so that two states can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Shows that a write the system cuts off leaves the stored document and the folder listing as they
// were.
TEST(GameplayStateUnitOfWork, WriteBeyondTheFileSizeLimitPublishesNothing) {
    DurableAdapter adapter;
    adapter.repository->execute(ACCOUNT, GameplayCommand(0), writes(GameplayDomain::WALLET, Value(1)));
    std::filesystem::path document;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(adapter.dir.path())) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") document = entry.path();
    }
    ASSERT_FALSE(document.empty());
    const std::string before = file_bytes(document);
    // Collects the relative names of files and folders alike, so that anything a failed write
    // leaves behind shows up as a difference.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(adapter.dir.path())) {
            names.insert(entry.path().lexically_relative(adapter.dir.path()).string());
        }
        return names;
    };
    const std::set<std::string> files_before = listing();
    adapter.registry->close();

    // The limit is set in a child process because it holds for a whole process, and an ordinary
    // process cannot raise a lowered hard limit again. The parent stays free to go on.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // With SIGXFSZ ignored, a write past the limit returns an error. By default the signal would
    // kill the child before the repository could report anything.
    if (child == 0) {
        // The child opens the folder afresh under a limit the next write passes.
        ::signal(SIGXFSZ, SIG_IGN);
        // The document may grow by 64 bytes at most, while the new wallet text alone has 4,096
        // characters.
        const rlimit limit{static_cast<rlim_t>(before.size() + 64), static_cast<rlim_t>(before.size() + 64)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code carries the result to the parent: 0 for the expected storage error, 1 if
        // execute returned normally, 2 for another exception. _exit then ends the child without
        // running the adapter's destructors or the rest of the test on the shared folder.
        int code = 1;
        try {
            auto registry = std::make_shared<AccountGameplayStateRegistry>(adapter.dir.path());
            GameplayStateUnitOfWorkRepository repository(registry);
            repository.execute(ACCOUNT, GameplayCommand(1), writes(GameplayDomain::WALLET, Value(std::string(4096, 'x'))));
        } catch (const GameplayStorageUnavailableError&) {
            code = 0;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_bytes(document), before);
    // No temporary file is left behind.
    EXPECT_EQ(listing(), files_before);
}

}  // namespace
}  // namespace brackmoor::server::state
