// The account registry over real documents in a temp folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <sys/syscall.h>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state_batch.hpp"
#include "state_test_support.hpp"
#include "support/eventually.hpp"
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

// One account's burst holds at most its share of request threads: a thread
// past the share is refused at once, while another account, the holders'
// own further leases and reads are served; a thread is counted until its
// last lease ends, whether the lease opened the state or shared an open one.
TEST(AccountGameplayStateRegistry, AnAccountHoldsAtMostItsShareOfThreads) {
    TempDir dir;
    EXPECT_EQ(message_of<AccountGameplayStateArgumentError>([&] { Registry(dir.path(), 4, gameplay_state_factory(), {}, 0); }),
              "account gameplay-state thread share is invalid");
    // No patience: a thread past the share is refused at once.
    Registry registry(dir.path(), 4, gameplay_state_factory(), {}, 2, std::chrono::milliseconds(0));
    std::latch held(2);
    std::latch release(1);
    std::vector<std::jthread> hostile;
    for (int w = 0; w < 2; ++w) {
        hostile.emplace_back([&] {
            auto lease = registry.lease(account(1));
            auto again = registry.lease(account(1));  // the same thread: no second share
            held.count_down();
            release.wait();
        });
    }
    held.wait();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }),
              "account gameplay state is unavailable");
    touch(*registry.lease(account(2)), 1);
    bool read = false;
    registry.read(account(1), [&](const GameplayState&) { read = true; });
    EXPECT_TRUE(read);
    release.count_down();
    hostile.clear();
    touch(*registry.lease(account(1)), 2);
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 1);
}

// A thread past the account's share waits for one of its threads to end
// and is served then; as many may wait as the share, ahead of newcomers;
// the next is refused at once, and nobody else waits at all.
TEST(AccountGameplayStateRegistry, AThreadPastTheShareWaitsForOneOfItsAccount) {
    TempDir dir;
    EXPECT_EQ(message_of<AccountGameplayStateArgumentError>(
                  [&] { Registry(dir.path(), 4, gameplay_state_factory(), {}, 2, std::chrono::milliseconds(-1)); }),
              "account gameplay-state thread share is invalid");
    // Patience far past any test: a waiter here is served, never timed out.
    Registry registry(dir.path(), 4, gameplay_state_factory(), {}, 2, std::chrono::seconds(60));
    std::latch held(2);
    std::latch release(1);
    std::vector<std::jthread> holders;
    for (int w = 0; w < 2; ++w) {
        holders.emplace_back([&] {
            auto lease = registry.lease(account(1));
            held.count_down();
            release.wait();
        });
    }
    held.wait();
    std::atomic<int> served{0};
    std::vector<std::jthread> waiting;
    for (int w = 0; w < 2; ++w) {
        waiting.emplace_back([&, w] {
            touch(*registry.lease(account(1)), w + 1);
            ++served;
        });
    }
    ASSERT_TRUE(brackmoor::testing::eventually([&] { return registry.threads_waiting_for_share(account(1)) == 2; }));
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }),
              "account gameplay state is unavailable");
    touch(*registry.lease(account(2)), 1);  // another account waits for nothing
    EXPECT_EQ(served.load(), 0);
    release.count_down();
    holders.clear();
    waiting.clear();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(registry.threads_waiting_for_share(account(1)), 0u);
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 2);
}

// What an account shows others is read past its share of threads, which
// stays the account's own: with the share held and no wait allowed, a lease
// is refused and read_shown is served. Its reader holds the state only for
// each snapshot, so the owner's commit lands while a stranger reads; that
// read is read again and its last run sees one revision whole. A read that
// meets a write in progress waits for it instead of reading the copy on
// disk that write replaces, and an account that is not open is kept open
// for the next read.
TEST(AccountGameplayStateRegistry, ReadingWhatAnAccountShowsSpendsNothingOfItsShare) {
    TempDir dir;
    Registry registry(dir.path(), 4, gameplay_state_factory(), {}, 1, std::chrono::milliseconds(0));
    touch(*registry.lease(account(1)), 1);
    std::latch leased(1);
    std::promise<void> overtake;
    std::promise<void> overtaken;
    std::promise<void> stage;
    std::latch staged(1);
    std::promise<void> commit;
    std::jthread own([&, overtaking = overtake.get_future(), staging = stage.get_future(),
                      committing = commit.get_future()]() mutable {
        auto lease = registry.lease(account(1));
        leased.count_down();
        overtaking.wait();
        touch(*lease, 2);
        overtaken.set_value();
        staging.wait();
        auto batch = lease->batch();
        touch(batch.state(), 3);
        staged.count_down();
        committing.wait();
        batch.commit();
    });
    // However the test ends, the thread is let go before it is joined.
    const struct LetGo {
        std::vector<std::promise<void>*> steps;
        ~LetGo() {
            for (std::promise<void>* step : steps) {
                try {
                    step->set_value();
                } catch (const std::future_error&) {
                    // already set
                }
            }
        }
    } letting_go{{&overtake, &stage, &commit}};
    leased.wait();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }),
              "account gameplay state is unavailable");
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // each run's first and last revision seen
    std::future<void> landed = overtaken.get_future();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] {
                  registry.read_shown(account(1), [&](const GameplayState& s) {
                      const std::int64_t first = revision_of(s);
                      if (runs.empty()) {
                          overtake.set_value();
                          // A safety net against a read that holds the state, not a timed expectation.
                          EXPECT_EQ(landed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                      }
                      runs.emplace_back(first, revision_of(s));
                  });
              }),
              "<none>");
    EXPECT_EQ(runs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));

    stage.set_value();
    staged.wait();
    std::atomic<bool> reading{false};
    std::future<std::int64_t> during = std::async(std::launch::async, [&] {
        std::int64_t revision = -1;
        reading = true;
        registry.read_shown(account(1), [&](const GameplayState& s) { revision = revision_of(s); });
        return revision;
    });
    EXPECT_TRUE(brackmoor::testing::eventually([&] { return reading.load(); }));
    commit.set_value();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { EXPECT_EQ(during.get(), 3); }), "<none>");
    own.join();

    ASSERT_EQ(registry.open_state_count(), 1u);
    std::int64_t seen = -1;
    registry.read_shown(account(2), [&](const GameplayState& s) { seen = revision_of(s); });
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(registry.open_state_count(), 2u);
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

// Waits until the thread sleeps (its state in /proc reads 'S'): a request
// parked on the registry's lock or on an opening it shares.
void wait_until_sleeping(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return;
        std::this_thread::yield();
    }
}

// A factory whose openings of one account wait at a gate until it opens.
struct GatedFactory {
    std::string gated;
    std::atomic<int> calls{0};
    std::atomic<int> gated_calls{0};
    std::latch entered{1};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();

    GameplayStateFactory factory() {
        return [this](const fs::path& path, const std::string& fingerprint) {
            ++calls;
            if (path.filename() == gated + ".json" && gated_calls++ == 0) {
                entered.count_down();
                opened.wait();
            }
            return gameplay_state_factory()(path, fingerprint);
        };
    }
};

TEST(AccountGameplayStateRegistry, OpeningsRunOutsideTheLockAndAreShared) {
    TempDir dir;
    GatedFactory gated;
    gated.gated = account(1);
    Registry registry(dir.path(), 4, gated.factory());
    { auto warm = registry.lease(account(2)); touch(*warm, 1); }
    pid_t second_tid = 0;
    std::latch second_started(1);
    GameplayState* first_state = nullptr;
    GameplayState* second_state = nullptr;
    std::jthread first([&] {
        auto lease = registry.lease(account(1));
        first_state = &lease.state();
    });
    gated.entered.wait();  // account 1's opening is under way, outside the lock
    // Meanwhile an open account is served and another account opens.
    {
        auto open = registry.lease(account(2));
        EXPECT_EQ(revision_of(*open), 1);
        auto other = registry.lease(account(3));
        touch(*other, 2);
    }
    std::jthread second([&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        second_started.count_down();
        auto lease = registry.lease(account(1));  // shares the opening under way
        second_state = &lease.state();
        touch(*lease, 3);
    });
    second_started.wait();
    wait_until_sleeping(second_tid);
    gated.gate.set_value();
    first.join();
    second.join();
    EXPECT_EQ(gated.gated_calls.load(), 1);  // one open for both requests
    EXPECT_EQ(first_state, second_state);
    EXPECT_EQ(registry.open_state_count(), 3u);
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 1);
}

TEST(AccountGameplayStateRegistry, ASharedOpeningsFailureReachesEveryRequestAndCachesNothing) {
    TempDir dir;
    write_all(dir / (account(1) + ".json"), "{");
    GatedFactory gated;
    gated.gated = account(1);
    Registry registry(dir.path(), 4, gated.factory());
    pid_t second_tid = 0;
    std::latch second_started(1);
    std::string first_refusal;
    std::string second_refusal;
    std::jthread first([&] { first_refusal = message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); }); });
    gated.entered.wait();
    std::jthread second([&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        second_started.count_down();
        second_refusal = message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); });
    });
    second_started.wait();
    wait_until_sleeping(second_tid);
    gated.gate.set_value();
    first.join();
    second.join();
    EXPECT_EQ(first_refusal, "account gameplay state is unavailable");
    EXPECT_EQ(second_refusal, "account gameplay state is unavailable");
    EXPECT_EQ(registry.open_state_count(), 0u);
    fs::remove(dir / (account(1) + ".json"));
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 0);  // the next request opens afresh
}

TEST(AccountGameplayStateRegistry, OneOpenStatePerAccountUnderContentionWithEvictions) {
    TempDir dir;
    constexpr int ACCOUNTS = 6;
    constexpr int WORKERS = 8;
    constexpr int ROUNDS = 60;
    // Far fewer open states than the accounts: openings evict all the time;
    // workers past an account's share wait for one of its threads.
    Registry registry(dir.path(), 2);
    std::vector<std::atomic<int>> commits(ACCOUNTS);
    std::atomic<int> refusals{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < WORKERS; ++w) {
            workers.emplace_back([&, w] {
                std::mt19937 random(static_cast<unsigned>(w));
                for (int r = 0; r < ROUNDS; ++r) {
                    const int n = static_cast<int>(random() % ACCOUNTS);
                    try {
                        if (r % 7 == 3) {
                            registry.read(account(n), [](const GameplayState& s) { (void)s.revision(); });
                            continue;
                        }
                        auto lease = registry.lease(account(n));
                        touch(*lease, w * ROUNDS + r + 1);
                        ++commits[static_cast<std::size_t>(n)];
                    } catch (const std::exception&) {
                        ++refusals;  // a second open state of one account would be refused its ownership
                    }
                }
            });
        }
    }
    EXPECT_EQ(refusals.load(), 0);
    EXPECT_LE(registry.open_state_count(), 2u);
    for (int n = 0; n < ACCOUNTS; ++n) {
        // Nothing acknowledged was lost across the evictions and reopenings.
        EXPECT_EQ(revision_of(*registry.lease(account(n))), commits[static_cast<std::size_t>(n)].load()) << n;
    }
}

// A read of an open account that a write holds (for its disk flush) reads
// the document that write replaces instead of waiting for it.
TEST(AccountGameplayStateRegistry, AReadOfAHeldStateReadsTheDocumentOnDisk) {
    TempDir dir;
    Registry registry(dir.path());
    { auto lease = registry.lease(account(1)); touch(*lease, 1); }
    std::latch holding(1);
    std::promise<void> release;
    std::jthread holder([&, released = release.get_future()]() mutable {
        registry.read(account(1), [&](const GameplayState&) {
            holding.count_down();
            released.wait();
        });
    });
    holding.wait();
    std::int64_t seen = -1;
    registry.read(account(1), [&](const GameplayState& s) { seen = revision_of(s); });
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(registry.open_state_count(), 1u);
    release.set_value();
}

TEST(AccountGameplayStateRegistry, ReadingLeavesTheOpenSetAndItsOrderAlone) {
    TempDir dir;
    {
        Registry writer(dir.path());
        auto lease = writer.lease(account(3));
        touch(*lease, 7);
    }
    Registry registry(dir.path(), 2);
    { auto a = registry.lease(account(1)); touch(*a, 1); }
    { auto b = registry.lease(account(2)); }
    // An account that is not open is read from disk and not kept open.
    std::int64_t seen = -1;
    registry.read(account(3), [&](const GameplayState& s) { seen = revision_of(s); });
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(registry.open_state_count(), 2u);
    GameplayState outside(dir / (account(3) + ".json"), account_state_subject_fingerprint(account(3)));
    EXPECT_NO_THROW(outside.acquire_ownership());  // not owned by the registry
    outside.close();
    // An open account is read through its open state, without a touch:
    // account 1 stays the least recently used and goes first.
    registry.read(account(1), [&](const GameplayState& s) { seen = revision_of(s); });
    EXPECT_EQ(seen, 1);
    { auto c = registry.lease(account(4)); }
    GameplayState first(dir / (account(1) + ".json"), account_state_subject_fingerprint(account(1)));
    EXPECT_NO_THROW(first.acquire_ownership());
    first.close();
    // Refusals are the lease's.
    write_all(dir / (account(5) + ".json"), "{");
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.read(account(5), [](const GameplayState&) {}); }),
              "account gameplay state is unavailable");
    {
        auto held = registry.lease(account(2));
        EXPECT_FALSE(registry.delete_account(account(2)));
        EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.read(account(2), [](const GameplayState&) {}); }),
                  "account gameplay state is unavailable");
    }
    registry.close();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.read(account(1), [](const GameplayState&) {}); }),
              "account gameplay-state registry is closed");
}

TEST(AccountGameplayStateRegistry, AnOpeningThatFindsNoDescriptorLeftSaysSo) {
    TempDir dir;
    Registry registry(dir.path());
    int reports = 0;
    registry.on_descriptors_exhausted([&] { ++reports; });
    write_all(dir / (account(2) + ".json"), "{");
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.lease(account(2)); }),
              "account gameplay state is unavailable");
    EXPECT_EQ(reports, 0);  // a corrupt document is no lack of descriptors

    // Each failure below happens once before the descriptors run out: a
    // sanitizer checking an object's type the first time needs a descriptor.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) files::throw_file_error(files::FileErrorKind::io);
            throw StateIoError("warm-up");
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const std::string refusal = message_of<AccountGameplayStateError>([&] { registry.lease(account(1)); });
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refusal, "account gameplay state is unavailable");  // the answer stays as it was
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(revision_of(*registry.lease(account(1))), 0);
}

// The standing version follows what the leaderboards read of an account:
// still while only unrelated domains change or the document closes and
// opens again unchanged; moved by a counted change, by a file another
// owner replaced while this registry had let it go, and by a deletion.
TEST(AccountGameplayStateRegistry, StandingVersionFollowsTheAccountAcrossClosingAndReopening) {
    TempDir dir;
    Registry registry(dir.path(), 1);
    const auto range = [](GameplayState& s, int kill) {
        s.record_leaderboard_range("range-" + std::to_string(kill), kill, 12, 1500, 1700000000);
    };
    const auto evict = [&] { auto other = registry.lease(account(9)); };  // the bound is one
    std::uint64_t version = registry.standing_version(account(1));
    EXPECT_EQ(registry.standing_version(account(1)), version);  // absent both times
    const auto expect_moved = [&](bool moved) {
        const std::uint64_t now = registry.standing_version(account(1));
        EXPECT_EQ(now != version, moved);
        version = now;
    };
    {
        auto lease = registry.lease(account(1));
        touch(*lease, 1);
        expect_moved(false);
        range(*lease, 1);
        expect_moved(true);
    }
    evict();
    expect_moved(false);  // closed, the file as it left it
    { auto lease = registry.lease(account(1)); }
    expect_moved(false);  // opened again unchanged
    evict();
    {
        Registry other(dir.path());  // another service on the same folder
        auto lease = other.lease(account(1));
        touch(*lease, 2);
    }
    expect_moved(true);
    expect_moved(false);
    {
        Registry other(dir.path());
        auto lease = other.lease(account(1));
        touch(*lease, 3);
    }
    { auto lease = registry.lease(account(1)); }  // seen first by the opening
    expect_moved(true);
    EXPECT_TRUE(registry.delete_account(account(1)));
    expect_moved(true);
    EXPECT_THROW(registry.standing_version(std::string(32, 'A')), AccountGameplayStateArgumentError);
    registry.close();
    EXPECT_EQ(message_of<AccountGameplayStateError>([&] { registry.standing_version(account(1)); }),
              "account gameplay-state registry is closed");
}

}  // namespace
}  // namespace brackmoor::server::state
