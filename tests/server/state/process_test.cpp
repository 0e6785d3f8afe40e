// The document against real child processes: ownership between processes,
// crash consistency under SIGKILL, and a write that fails on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::kill_and_reap;
using brackmoor::testing::start_child;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// Counts only direct entries of the folder whose extension is .tmp, without descending into
// subdirectories. The extension is the last dot part, so "a.json.tmp" counts and "a.json" does
// not.
std::size_t temporary_count(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".tmp" ? 1 : 0;
    return n;
}

// Both sides open the same path, and constructing the second instance succeeds while the holder
// lives, so only acquire_ownership is contested. After the holder is killed, the same second
// object tries again and wins, which shows that a refused attempt leaves it usable.
TEST(GameplayStateProcesses, OwnershipIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // ready() comes after acquire_ownership, so the parent's attempt is meant to meet a lock
    // already held. The pause loop keeps state in scope, since pause returns whenever a signal
    // handler has run.
    const pid_t holder = start_child([&](auto ready) {
        GameplayState state(path, FINGERPRINT);
        state.acquire_ownership();
        ready();
        for (;;) ::pause();
    });
    GameplayState second(path, FINGERPRINT);
    EXPECT_EQ(message_of<StateOwnershipError>([&] { second.acquire_ownership(); }),
              "gameplay state is already owned by another server");
    ASSERT_TRUE(kill_and_reap(holder));
    EXPECT_NO_THROW(second.acquire_ownership());
}

// Builds 501 entries: the revision marker, then guids 1000000 to 1000499. Slot ids wrap at 60, so
// they repeat, and slot 0 is shared with the marker entry.
Value mapping_for(std::int64_t revision) {
    // Entry 0 names the revision the commit produces; the rest give the write some length.
    Array mapping{Value(Object{{"item_guid", revision}, {"slot_id", 0}})};
    for (int i = 0; i < 500; ++i) mapping.push_back(Value(Object{{"item_guid", 1000000 + i}, {"slot_id", i % 60}}));
    return Value(std::move(mapping));
}

// Every round reuses one file, so each new writer must take over from a killed one and continue
// from its last committed revision.
TEST(GameplayStateProcesses, KilledWritersLeaveOneCompleteRevision) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    std::mt19937 random(std::random_device{}());
    std::int64_t last = 0;
    int killed_mid_write = 0;
    for (int round = 0; round < 30; ++round) {
        const pid_t writer = start_child([&](auto ready) {
            GameplayState state(path, FINGERPRINT);
            state.acquire_ownership();
            // The first flag makes ready() fire once, after a full commit, so the kill is aimed at
            // later commits and not at startup.
            for (bool first = true;; first = false) {
                // The writer predicts the revision its commit will get and stores it in the
                // mapping. A file pairing one commit's revision number with another's inventory
                // then fails the item_guid check below.
                const std::int64_t next = state.document_snapshot().at("revision").as_int64() + 1;
                state.replace_inventory(mapping_for(next), Value(Array{}));
                if (first) ready();
            }
        });
        // A delay of 0 to 99,999 microseconds spreads the kills over different points of the write
        // cycle.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
        ASSERT_TRUE(kill_and_reap(writer));
        // Counts rounds that left a temporary file behind, not the files themselves. It is only
        // recorded as a property, because whether a kill lands mid-write is chance.
        killed_mid_write += temporary_count(dir.path()) > 0 ? 1 : 0;

        GameplayState reader(path, FINGERPRINT);  // parses, or throws and fails the test
        const Value doc = reader.document_snapshot();
        const std::int64_t revision = doc.at("revision").as_int64();
        // A kill may lose the commit in progress, but not one an earlier round already saw on
        // disk.
        ASSERT_GE(revision, last);
        if (revision > 0) {
            ASSERT_EQ(doc.at("domains").at("inventory").at("mapping").at(0).at("item_guid"), Value(revision));
        }
        last = revision;
    }
    EXPECT_GT(last, 0);
    RecordProperty("killed_mid_write", killed_mid_write);
    // A surviving owner's commit must also clear temporary files that killed writers left. The
    // last check opens a fresh instance so that the revision comes from disk and not from this
    // object's memory.
    GameplayState next(path, FINGERPRINT);
    next.acquire_ownership();
    next.replace_inventory(mapping_for(last + 1), Value(Array{}));
    EXPECT_EQ(temporary_count(dir.path()), 0u);
    EXPECT_EQ(GameplayState(path, FINGERPRINT).document_snapshot().at("revision"), Value(last + 1));
}

TEST(GameplayStateProcesses, AWriteThatFailsOnDiskChangesNothing) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    {
        // The inner scope destroys this instance before the fork, so the child opens the document
        // on its own.
        GameplayState state(path, FINGERPRINT);
        state.replace_inventory(J(R"([{"item_guid":1,"slot_id":1}])"), J("[]"));
    }
    const std::string before = read_all(path);
    // The child may write at most 4 KiB per file: the temporary file of a
    // larger commit fails mid-write.
    const pid_t pid = ::fork();
    // The child reports through exit codes, since test assertions made there would not reach the
    // parent: 10 means the limit could not be set, 11 the commit succeeded, 12 memory changed, 13
    // another exception. _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
        // process, so the code under test gets to handle it.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        try {
            GameplayState state(path, FINGERPRINT);
            const Value snapshot = state.document_snapshot();
            try {
                // The 500 filler entries take at least 33 bytes each as JSON, over 16,000 in
                // total, so this commit cannot fit in 4,096.
                state.replace_inventory(mapping_for(2), Value(Array{}));
                ::_exit(11);
            } catch (const StateIoError&) {
            }
            // After the failed commit the object in memory must still equal its earlier snapshot.
            // The parent checks the file's bytes separately.
            if (!(state.document_snapshot() == snapshot)) ::_exit(12);
        } catch (...) {
            ::_exit(13);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS is meaningful only for a normal exit, so death by a signal has to be ruled out
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(temporary_count(dir.path()), 0u);
}

// Another service process owns an account's document: deleting it here
// removes nothing and keeps the account pending until that owner is gone.
TEST(AccountGameplayStateRegistryProcesses, DeletionNeverRemovesADocumentAnotherProcessOwns) {
    TempDir dir;
    const std::string id = "0123456789abcdef0123456789abcdef";
    const fs::path doc = dir / (id + ".json");
    const fs::path marker = dir / (id + ".json.lock");
    // The child keeps its lease alive in the pause loop, having first committed a document for the
    // parent to compare.
    const pid_t owner = start_child([&](auto ready) {
        AccountGameplayStateRegistry registry(dir.path());
        auto lease = registry.lease(id);
        lease->replace_inventory(J(R"([{"item_guid":1,"slot_id":1}])"), J("[]"));
        ready();
        for (;;) ::pause();
    });
    const std::string bytes = read_all(doc);
    AccountGameplayStateRegistry registry(dir.path());
    EXPECT_FALSE(registry.delete_account(id));
    EXPECT_EQ(read_all(doc), bytes);
    EXPECT_TRUE(fs::exists(marker));
    // The refused deletion leaves the account pending in this registry, so a new lease fails too.
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(id); }), "account gameplay state is unavailable");

    ASSERT_TRUE(kill_and_reap(owner));
    // The same registry retries once the owner is dead, and now both the document and its lock
    // file go. The next lease starts at revision 0, so nothing of the old document survives.
    EXPECT_TRUE(registry.delete_account(id));
    EXPECT_FALSE(fs::exists(doc) || fs::exists(marker));
    auto lease = registry.lease(id);
    EXPECT_EQ(lease->document_snapshot().at("revision"), Value(0));
}

}  // namespace
}  // namespace brackmoor::server::state
