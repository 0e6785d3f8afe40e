// The account registry over real documents in a temp folder.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/crypto.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::write_all;
using Registry = AccountGameplayStateRegistry;
using json::Value;
using testing::J;
using testing::message_of;

std::string account(int n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

void touch(GameplayState& state, int guid) {
    state.apply_world_item_patches(J(R"([{"guid":)" + std::to_string(guid) + R"(,"slot":1}])"));
}

std::int64_t revision_of(const GameplayState& s) { return s.document_snapshot().at("revision").as_int64(); }

TEST(AccountGameplayStateRegistry, ArgumentChecks) {
    TempDir dir;
    for (std::int64_t bound : {0, 4097, -1}) {
        EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { Registry(dir.path(), bound); }),
                  "account gameplay-state cache size is invalid");
    }
    static_assert(!std::is_constructible_v<Registry, fs::path, bool>);
    EXPECT_NO_THROW(Registry(dir.path(), 1));
    EXPECT_NO_THROW(Registry(dir.path(), 4096));
    EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { Registry(dir.path(), 1, GameplayStateFactory{}); }),
              "account gameplay-state factory is invalid");

    Registry registry(dir.path());
    for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
        EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { registry.lease(bad); }), "account ID is invalid");
        EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { registry.delete_account(bad); }), "account ID is invalid");
        EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { account_state_subject_fingerprint(bad); }),
                  "account ID is invalid");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing created by failed calls
}

TEST(AccountGameplayStateRegistry, SubjectFingerprintBindsTheDocumentToItsAccount) {
    const std::string fp = account_state_subject_fingerprint(account(1));
    EXPECT_TRUE(crypto::is_hex(fp, 64, crypto::HexCase::upper));
    EXPECT_EQ(fp, account_state_subject_fingerprint(account(1)));
    EXPECT_NE(fp, account_state_subject_fingerprint(account(2)));
    // Pinned: every stored document carries this value, so a change of the
    // ownership tag or of the digest's input would orphan them all.
    // python3: sha256(b"brackmoor-veltane-gameplay-state-owner/v1\0" + bytes.fromhex(id)).hexdigest().upper()
    EXPECT_EQ(account_state_subject_fingerprint("0123456789abcdef0123456789abcdef"),
              "B0026F4D0EEAC82C1576948E00BC870FC6BA10A5E180E4128488A4DFF6A6BD7B");

    TempDir dir;
    Registry registry(dir.path());
    {
        auto lease = registry.lease(account(1));
        touch(*lease, 1);
        EXPECT_EQ(lease->subject_fingerprint(), fp);
    }
    registry.close();
    // Account 1's document copied under account 2's name is refused.
    fs::copy_file(dir / (account(1) + ".json"), dir / (account(2) + ".json"));
    Registry again(dir.path());
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { again.lease(account(2)); }), "account gameplay state is unavailable");
    EXPECT_EQ(again.open_state_count(), 0u);
}

TEST(AccountGameplayStateRegistry, LeasesShareOneStateAndIdleEntriesAreEvicted) {
    TempDir dir;
    std::map<std::string, int> initialised;
    Registry registry(dir.path(), 2, gameplay_state_factory(),
                      [&](const std::string& id, GameplayState&) { ++initialised[id]; });
    {
        auto first = registry.lease(account(1));
        auto second = registry.lease(account(1));
        EXPECT_EQ(&first.state(), &second.state());
        { auto ended = std::move(first); }
        touch(*second, 1);  // still usable after the other lease ended
        EXPECT_EQ(revision_of(*second), 1);
    }
    { auto again = registry.lease(account(1)); }  // idle entry reused: no second initialisation
    EXPECT_EQ(initialised[account(1)], 1);
    {
        auto a = registry.lease(account(2));
        auto b = registry.lease(account(3));  // account 1 is the least recently used idle entry
        EXPECT_EQ(registry.open_state_count(), 2u);
    }
    // Evicted: ownership released (another owner may take it) and the next
    // lease reads the document again and initialises once more.
    GameplayState outside(dir / (account(1) + ".json"), account_state_subject_fingerprint(account(1)));
    EXPECT_NO_THROW(outside.acquire_ownership());
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }), "account gameplay state is unavailable");
    outside.close();
    {
        auto lease = registry.lease(account(1));
        EXPECT_EQ(revision_of(*lease), 1);
    }
    EXPECT_EQ(initialised[account(1)], 2);
}

TEST(AccountGameplayStateRegistry, ServesMoreConcurrentLeasesThanItsBound) {
    TempDir dir;
    Registry registry(dir.path(), 256);
    constexpr int accounts = 257;
    constexpr int workers = 8;
    std::latch held(workers);
    std::latch release(1);
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] {
                std::vector<Registry::Lease> leases;
                for (int n = w; n < accounts; n += workers) {
                    leases.push_back(registry.lease(account(n)));
                    touch(*leases.back(), n + 1);
                }
                held.count_down();
                release.wait();
            });
        }
        held.wait();
        EXPECT_EQ(registry.open_state_count(), static_cast<std::size_t>(accounts));
        release.count_down();
    }
    EXPECT_EQ(registry.open_state_count(), 256u);
    for (int n = 0; n < accounts; ++n) {
        auto lease = registry.lease(account(n));
        EXPECT_EQ(revision_of(*lease), 1) << n;
        EXPECT_EQ(lease->world_items_snapshot().at("items").as_object().size(), 1u);
    }
}

TEST(AccountGameplayStateRegistry, DeletesAccountsWithoutARestart) {
    TempDir dir;
    Registry registry(dir.path());
    const fs::path doc = dir / (account(1) + ".json");
    const fs::path marker = dir / (account(1) + ".json.lock");
    EXPECT_TRUE(registry.delete_account(account(9)));  // never opened, no files

    { auto lease = registry.lease(account(1)); touch(*lease, 1); }
    ASSERT_TRUE(fs::exists(doc) && fs::exists(marker));
    EXPECT_TRUE(registry.delete_account(account(1)));  // idle: gone now
    EXPECT_FALSE(fs::exists(doc) || fs::exists(marker));
    {
        auto lease = registry.lease(account(1));  // opens an empty document afresh
        EXPECT_EQ(revision_of(*lease), 0);
        touch(*lease, 2);
        EXPECT_FALSE(registry.delete_account(account(1)));  // leased: deferred
        EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }),
                  "account gameplay state is unavailable");
        EXPECT_TRUE(fs::exists(doc));
    }
    EXPECT_FALSE(fs::exists(doc) || fs::exists(marker));
    auto lease = registry.lease(account(1));
    EXPECT_EQ(revision_of(*lease), 0);
}

TEST(AccountGameplayStateRegistry, CloseIsFinalAndLetsLeasesFinish) {
    TempDir dir;
    auto registry = std::make_unique<Registry>(dir.path());
    { auto idle = registry->lease(account(2)); }
    auto lease = registry->lease(account(1));
    registry->close();
    registry->close();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry->lease(account(3)); }),
              "account gameplay-state registry is closed");
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry->delete_account(account(3)); }),
              "account gameplay-state registry is closed");
    EXPECT_EQ(registry->open_state_count(), 1u);  // the idle entry closed, the leased one stays
    touch(*lease, 1);
    GameplayState outside(dir / (account(1) + ".json"), account_state_subject_fingerprint(account(1)));
    EXPECT_THROW(outside.acquire_ownership(), StateOwnershipError);
    { auto ended = std::move(lease); }
    EXPECT_EQ(registry->open_state_count(), 0u);
    EXPECT_NO_THROW(outside.acquire_ownership());
}

TEST(AccountGameplayStateRegistry, FailedOpeningsCacheNothing) {
    TempDir dir;
    bool fail = true;
    Registry registry(dir.path(), 256, gameplay_state_factory(), [&](const std::string&, GameplayState&) {
        if (fail) throw std::logic_error("initializer bug");
    });
    // Any other failure of the initializer is the one sentence too, and the state is closed.
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }),
              "account gameplay state is unavailable");
    EXPECT_EQ(registry.open_state_count(), 0u);
    GameplayState outside(dir / (account(1) + ".json"), account_state_subject_fingerprint(account(1)));
    EXPECT_NO_THROW(outside.acquire_ownership());
    outside.close();
    fail = false;

    // A corrupt document makes the account unavailable until it is mended.
    write_all(dir / (account(2) + ".json"), "{");
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(2)); }), "account gameplay state is unavailable");
    EXPECT_EQ(registry.open_state_count(), 0u);
    fs::remove(dir / (account(2) + ".json"));
    EXPECT_NO_THROW(registry.lease(account(2)));

    // A factory's plain failure is the one sentence as well.
    Registry failing(dir.path(), 1, [](const fs::path&, const std::string&) -> std::shared_ptr<GameplayState> {
        throw std::runtime_error("factory failed");
    });
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { failing.lease(account(3)); }),
              "account gameplay state is unavailable");

    // The factory's own errors of this kind pass unchanged.
    Registry refusing(dir.path(), 1, [](const fs::path&, const std::string&) -> std::shared_ptr<GameplayState> {
        throw AccountGameplayStateError("account gameplay-state registry is closed");
    });
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { refusing.lease(account(3)); }),
              "account gameplay-state registry is closed");
}

TEST(AccountGameplayStateRegistry, DeletionWaitsForAnOwnerInThisProcess) {
    TempDir dir;
    Registry registry(dir.path());
    const fs::path doc = dir / (account(1) + ".json");
    { auto lease = registry.lease(account(1)); touch(*lease, 1); }
    registry.close();
    Registry second(dir.path());
    {
        // Another owner of the same document (here: a state outside the registry).
        GameplayState outside(doc, account_state_subject_fingerprint(account(1)));
        outside.acquire_ownership();
        EXPECT_FALSE(second.delete_account(account(1)));
        EXPECT_TRUE(fs::exists(doc));
        EXPECT_EQ(message_of<AccountGameplayStateError>([&] { second.lease(account(1)); }),
                  "account gameplay state is unavailable");
    }
    EXPECT_TRUE(second.delete_account(account(1)));
    EXPECT_FALSE(fs::exists(doc) || fs::exists(dir / (account(1) + ".json.lock")));
    EXPECT_EQ(revision_of(*second.lease(account(1))), 0);
}

// Listings of the state folder, seen through inotify: reading a directory's
// entries reports an access of the directory itself.
class FolderListings {
public:
    explicit FolderListings(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS) < 0) throw std::runtime_error("inotify failed");
    }
    ~FolderListings() { ::close(fd_); }
    int count() {
        int listings = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return listings;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len == 0 && (event->mask & IN_ACCESS) != 0) ++listings;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

TEST(AccountGameplayStateRegistry, OpeningAndCommittingNeverListTheFolder) {
    TempDir dir;
    // Other accounts' files and temporaries, and this account's own.
    for (int n = 2; n < 50; ++n) {
        write_all(dir / (account(n) + ".json"), "{");
        write_all(dir / (account(n) + ".json.0123456789abcdef.tmp"), "x");
    }
    // What an owner that died mid-commit leaves: its one temporary name.
    const fs::path stale = dir / (account(1) + ".json.owner.tmp");
    write_all(stale, "half a document");
    Registry registry(dir.path(), 1);
    FolderListings listings(dir.path());
    for (int round = 0; round < 3; ++round) {
        { auto lease = registry.lease(account(1)); touch(*lease, round + 1); }
        { auto other = registry.lease(account(60 + round)); }  // evicts account 1: the next round opens it again
    }
    EXPECT_EQ(listings.count(), 0);
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 3);
    EXPECT_FALSE(fs::exists(stale));  // the first commit took its place
    EXPECT_TRUE(fs::exists(dir / (account(2) + ".json.0123456789abcdef.tmp")));  // others' files are not ours
    // The watch does see a listing.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
    }
    EXPECT_GT(listings.count(), 0);
}

}  // namespace
}  // namespace brackmoor::server::state
