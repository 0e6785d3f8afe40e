// Eight threads registering and signing in against one database file, some
// sharing a connection and some with connections of their own.
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;

// Each thread registers four accounts, signs in to each one again and looks both tokens up. The
// threads only collect error texts; what ended up in the database is checked on the main thread
// once they have all finished.
TEST(AccountConcurrency, EightThreadsRegisterAndSignIn) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 4;
    brackmoor::testing::TempDir dir;
    const std::string path = (dir / "acc.db").string();
    auto shared = std::make_shared<SQLiteAccountRepository>(path);
    // One limiter goes to all eight services, so its limit of 2 spans the threads and both kinds
    // of connection rather than applying to each service on its own.
    auto limiter = std::make_shared<PasswordHashLimiter>(2);

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    {
        // The vector sits in its own block because the jthread destructors join at the closing
        // brace. After it, failures can be read without the mutex and every registration has
        // finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value, since the loop changes it while earlier threads still run.
            // The rest is captured by reference and is declared before the vector, so it outlives
            // the threads.
            threads.emplace_back([&, t] {
                // An exception that left the thread function would call std::terminate and end the
                // whole test program, so it is turned into a text here.
                try {
                    // Even threads share one connection; odd ones open their own.
                    auto repository = t % 2 == 0 ? shared : std::make_shared<SQLiteAccountRepository>(path);
                    AccountServiceOptions options;
                    options.password_hash_limiter = limiter;
                    auto seam = AccountServiceSeam::make(repository, options);
                    AccountService& service = *seam;
                    for (int i = 0; i < PER_THREAD; ++i) {
                        // Names run from t0u0 to t7u3. No two threads use the same one, so a
                        // username conflict can't explain a failure.
                        std::string name = "t" + std::to_string(t) + "u" + std::to_string(i);
                        IssuedSession first = service.register_with_session(name, "correct horse battery", name);
                        IssuedSession again = service.authenticate(name, "correct horse battery");
                        // The sign-in must add a session beside the one from registration, so both
                        // tokens have to resolve.
                        if (!service.account_for_token(first.token()) || !service.account_for_token(again.token())) {
                            throw std::runtime_error("issued session not found");
                        }
                    }
                } catch (const std::exception& error) {
                    std::lock_guard lock(failures_mutex);
                    failures.emplace_back(error.what());
                }
            });
        }
    }
    // front() on an empty vector would be undefined, but the message is only evaluated when the
    // expectation fails, and then there is at least one entry.
    EXPECT_TRUE(failures.empty()) << failures.front();

    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            // The shared connection must also see the accounts that odd threads wrote through
            // their own connections.
            EXPECT_TRUE(shared->credential_for_username("t" + std::to_string(t) + "u" + std::to_string(i)));
        }
    }
    // The limit is far above the 32 accounts expected, so it can't hide a surplus.
    auto listed = shared->active_public_accounts(10000);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    std::set<std::int64_t> ordinals;
    for (const auto& identity : listed) ordinals.insert(identity.game_identity().veltane_user_id());
    // A set drops duplicates, so equal sizes mean that no two accounts were given the same user
    // id.
    EXPECT_EQ(ordinals.size(), listed.size());
    // Ordinal n gives user id 2n - 1, so ordinal 32 gives 63. With 32 distinct ids and 63 as the
    // highest, a skipped ordinal would push the maximum up.
    EXPECT_EQ(*ordinals.rbegin(), 2 * THREADS * PER_THREAD - 1);  // ordinals 1..32, none skipped

    shared->close();
    sqlite::Connection db;
    db.open(path, false);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    // A sound database answers integrity_check with the single row "ok"; a second row would mean
    // that problems were listed.
    EXPECT_FALSE(check.step());
}

TEST(AccountConcurrency, LockedDatabaseGivesStorageErrorAndNoHalfAccount) {
    brackmoor::testing::TempDir dir;
    const std::string path = (dir / "acc.db").string();
    SQLiteAccountRepositoryOptions quick;
    // The short wait lets the refused writes below fail after about a tenth of a second instead of
    // the default five seconds.
    quick.timeout_seconds = 0.1;
    auto repository = std::make_shared<SQLiteAccountRepository>(path, quick);
    AccountServiceOptions options;
    options.max_concurrent_password_hashes = 2;
    auto seam = AccountServiceSeam::make(repository, options);
    AccountService& service = *seam;
    // Ranger has to exist before the lock is taken, so that the later sign-in gets past the
    // password check and fails only at storing its session.
    service.register_account("Ranger", "correct horse battery", "Ranger");

    sqlite::Connection other;  // another process holding the write lock
    other.open(path, false);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and block nobody yet.
    other.exec("BEGIN IMMEDIATE");
    EXPECT_ACCOUNT_ERROR(service.register_with_session("Second", "correct horse battery", "Second"),
                         AccountStorageError, "account and session could not be stored");
    // Readers go on under WAL; only the session write is refused.
    EXPECT_ACCOUNT_ERROR(service.authenticate("Ranger", "correct horse battery"), AccountStorageError,
                         "session could not be stored");
    other.exec("ROLLBACK");

    // The lookup uses the lower-case key. If the refused call had left its account row behind,
    // this would find it and the retry below would fail on a taken username.
    EXPECT_FALSE(repository->credential_for_username("second"));
    EXPECT_NO_THROW(service.register_with_session("Second", "correct horse battery", "Second"));
}

// A file repository whose codec holds the first armed reveal: a read that
// decodes a profile then holds the lock, a write its group commit.
struct HeldRepository {
    // The codec gets its release future before the repository exists, so no reveal can run without
    // it.
    HeldRepository() {
        codec->released = release.get_future().share();
        SQLiteAccountRepositoryOptions options;
        options.profile_codec = codec;
        repository = std::make_shared<SQLiteAccountRepository>((dir / "acc.db").string(), options);
    }
    // Declared first and so destroyed last: the repository lets go of its file before the
    // directory goes.
    brackmoor::testing::TempDir dir;
    std::shared_ptr<HoldingCodec> codec = std::make_shared<HoldingCodec>();
    // A promise can be set only once, so a fixture serves one hold and each test builds its own.
    std::promise<void> release;
    std::shared_ptr<SQLiteAccountRepository> repository;
};

// The reads every game request makes (identity, seed assignment, game
// session, web session) and the leaderboards' account list never queue
// behind another read holding the lock.
TEST(AccountConcurrency, RequestPathReadsRunBesideAReadHoldingTheLock) {
    HeldRepository held;
    // The names bind to the members in declaration order, so reordering HeldRepository changes
    // what they mean.
    auto& [dir, codec, release, repository] = held;
    const Account account = add_account(*repository, 1);
    const std::string web = fingerprint('w');
    repository->create_session(web, account.account_id(), T0, T0 + std::chrono::hours(1));
    const std::string session = fingerprint('g');
    repository->create_game_session(session, fingerprint('a'), account.account_id(), "{}", T0,
                                    T0 + std::chrono::seconds(60), T0 + std::chrono::hours(1), web);

    // Armed only after the set-up, so that the holder's read is the one caught.
    codec->armed = true;
    std::jthread holder([&] { EXPECT_TRUE(repository->credential_for_username("user1")); });
    // Without this wait the reads below could run before the holder has the lock and would prove
    // nothing.
    codec->entered.get_future().wait();
    // The hold ends only after these reads, so one that queued behind it would hang the test
    // rather than fail an expectation.
    EXPECT_TRUE(repository->game_identity_for_account(account.account_id()));
    EXPECT_FALSE(repository->seed_policy_for_account(account.account_id()));
    const auto read = repository->game_session(session, T0 + std::chrono::seconds(30));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->account().username(), "user1");
    EXPECT_TRUE(repository->account_for_session(web, T0 + std::chrono::seconds(30)));
    EXPECT_EQ(repository->active_public_accounts(10).size(), 1u);
    // The holder is declared after the fixture, so it is joined first, while the repository still
    // exists.
    release.set_value();
}

// Writes that wait while another runs land together, one commit for all;
// one that fails takes only its own changes back.
TEST(AccountConcurrency, WritesWaitingTogetherLandTogetherAndFailAlone) {
    HeldRepository held;
    auto& [dir, codec, release, repository] = held;
    const Account alice = add_account(*repository, 1);
    const Account bob = add_account(*repository, 2);
    const std::string persistent = fingerprint('p');
    repository->create_persistent_session(persistent, alice.account_id(), T0);
    const std::string bearers[] = {bearer_of(*repository, alice.account_id()),
                                   bearer_of(*repository, bob.account_id())};
    auto create = [&](char fill, const Account& owner) {
        // The bearer is chosen by address: false picks index 0 for alice, true index 1 for bob.
        // Callers must pass the original objects, since a copy of bob would get alice's bearer.
        repository->create_game_session(fingerprint(fill), fingerprint('a'), owner.account_id(), "{}", T0,
                                        T0 + std::chrono::seconds(60), T0 + std::chrono::hours(1),
                                        bearers[&owner == &bob]);
    };
    create('0', alice);
    // Bob is switched off only after his bearer was fetched, so his write below is refused for the
    // inactive account.
    set_active(dir / "acc.db", bob.account_id(), 0);

    // A write whose body decodes a profile holds the group open.
    codec->armed = true;
    std::jthread leader([&] { EXPECT_TRUE(repository->account_for_persistent_session(persistent, T0 + 1h)); });
    codec->entered.get_future().wait();
    // The threads may queue in any order, and the expectations hold for each: '1' and '4' succeed
    // whether the two failing writes land before, between or after them.
    std::jthread first([&] { create('1', alice); });
    std::jthread collision([&] { EXPECT_THROW(create('0', alice), GameSessionCollisionError); });
    std::jthread inactive([&] { EXPECT_THROW(create('3', bob), detail::AccountInactiveError); });
    std::jthread last([&] { create('4', alice); });
    while (repository->queued_writes() < 4) std::this_thread::yield();
    // The loop above has seen four queued writes, so all of them are waiting when the leader is
    // let go. Releasing earlier could let some run alone.
    release.set_value();
    // Joined by hand because the counts below need finished writes; the destructors would join
    // only at the end of the test.
    for (std::jthread* t : {&leader, &first, &collision, &inactive, &last}) t->join();

    // '0' from the set-up plus '1' and '4'. The collision and bob's '3' add no row.
    EXPECT_EQ(raw_scalar(dir / "acc.db", "SELECT count(*) FROM game_sessions"), 3);
    for (char fill : {'0', '1', '4'}) EXPECT_TRUE(repository->game_session(fingerprint(fill), T0 + 1s)) << fill;
    EXPECT_EQ(repository->queued_writes(), 0u);
}

TEST(AccountConcurrency, IdentifierCollisionsAreReportedForRetry) {
    SQLiteAccountRepository repository(":memory:");
    add_account(repository, 1);
    // A used account id under a new username is reported as an identifier collision, which a
    // caller can retry with another id.
    EXPECT_THROW(repository.create_account(account_id(1), "other", "other", "Other", stored_envelope(), T0),
                 detail::AccountIdentifierCollision);
    // Here both the id and the username are taken, and the username is what gets reported, since a
    // new id would not help.
    EXPECT_THROW(add_account(repository, 1), UsernameUnavailableError);
    repository.create_account_with_session(account_id(2), "second", "second", "Second", stored_envelope(), T0,
                                           fingerprint('f'), T0 + 1h);
    // The account itself is new and only the session fingerprint 'f' is taken. The account must be
    // undone with the session, which the lookup of "third" below confirms.
    EXPECT_THROW(repository.create_account_with_session(account_id(3), "third", "third", "Third", stored_envelope(),
                                                        T0, fingerprint('f'), T0 + 1h),
                 detail::SessionIdentifierCollision);
    EXPECT_THROW(repository.create_account_with_session(account_id(2), "third", "third", "Third", stored_envelope(),
                                                        T0, fingerprint('g'), T0 + 1h),
                 detail::AccountIdentifierCollision);
    EXPECT_FALSE(repository.credential_for_username("third"));
    // The calls above pass lower-case keys; a mixed-case one is refused as invalid input rather
    // than folded.
    EXPECT_ACCOUNT_ERROR(repository.create_account(account_id(4), "Fourth", "Fourth", "Fourth", stored_envelope(), T0),
                         AccountValidationError, "username key is invalid");
}

}  // namespace
}  // namespace brackmoor::server::accounts
