// The account service: registration, sign-in at the cost of one derivation,
// envelope upgrade, password reset, limiter choice and the clock.
#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;
using std::chrono::days;

constexpr const char* PASSWORD = "correct horse battery";

// Builds an equal policy on every call, so the stored reference can be compared by value with a
// fresh one.
AccountSeedPolicyReference testing_policy() {
    return AccountSeedPolicyReference("brackmoor-veltane-new-account-testing-policy/v1",
                                      "testing.full-access.2026-07-v2", std::string(64, 'A'));
}

TEST(Registration, FirstAccountWithSessionIdentityAndSeedPolicy) {
    SQLiteAccountRepositoryOptions options;
    options.new_account_seed_policy = testing_policy();
    ServiceFixture f(options);
    // The display name goes in as e plus a combining accent and comes back composed. Leaving out
    // the lifetime gives the 24 hours checked below.
    IssuedSession issued = f.service->register_with_session("Ranger", PASSWORD, "Re\xCC\x81my");
    const Account& account = issued.account();
    EXPECT_EQ(account.username(), "Ranger");
    EXPECT_EQ(account.display_name(), "R\xC3\xA9my");  // stored and returned in NFC
    EXPECT_EQ(account.created_at(), T0);
    EXPECT_EQ(issued.issued_at(), T0);
    EXPECT_EQ(issued.expires_at(), T0 + 24h);
    // Making the account and its first session together takes one derivation, since the password
    // just set is not checked again.
    EXPECT_EQ(f.limiter->acquisitions, 1);

    auto live = f.service->active_session_for_token(issued.token());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->account(), account);
    // Identities follow the order of registration: the first account has user 1 and account 2, the
    // second user 3 and account 4.
    EXPECT_EQ(f.service->get_game_identity(account.account_id()).veltane_user_id(), 1);
    EXPECT_EQ(f.service->seed_policy_for_account(account.account_id()), testing_policy());
    EXPECT_TRUE(f.repository->credential_for_username("ranger")->active);

    Account plain = f.service->register_account("Second", PASSWORD, "Second");
    EXPECT_EQ(f.service->get_game_identity(plain.account_id()).veltane_account_id(), 4);
    EXPECT_EQ(f.repository->credential_for_username("second")->account, plain);

    // Without a policy in the options the account is still created, and looking up its policy
    // gives an empty result rather than an error.
    ServiceFixture without;
    Account none = without.service->register_account("Ranger", PASSWORD, "Ranger");
    EXPECT_FALSE(without.service->seed_policy_for_account(none.account_id()));
}

TEST(Registration, RefusalsStoreNothing) {
    ServiceFixture f;
    f.service->register_account("Ranger", PASSWORD, "Ranger");
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* sentence;
        int derivations;
    };
    auto& s = *f.service;
    // The derivation counts show where each refusal happens. Malformed input and a bad lifetime
    // are caught before hashing, at a cost of 0; a taken username comes to light after the
    // hashing, at a cost of 1.
    const Case cases[] = {
        {"username taken in another case", [&] { s.register_account("rAnGeR", PASSWORD, "Other"); },
         "username is already registered", 1},
        {"taken, with a session", [&] { s.register_with_session("RANGER", PASSWORD, "Other"); },
         "username is already registered", 1},
        {"malformed username", [&] { s.register_account("r", PASSWORD, "Other"); },
         "username must be 3-32 ASCII letters, numbers, dots, dashes, or underscores", 0},
        {"malformed display name", [&] { s.register_account("Other", PASSWORD, " Other"); },
         "display name is invalid", 0},
        {"short password", [&] { s.register_account("Other", "123456789", "Other"); },
         "password does not meet the bounded password policy", 0},
        {"zero lifetime", [&] { s.register_with_session("Other", PASSWORD, "Other", Micros(0)); },
         "session lifetime is invalid", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = f.limiter->acquisitions;
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const AccountError& error) {
            // The rows throw different error types, so the common base is caught and the sentence
            // tells them apart.
            EXPECT_STREQ(error.what(), c.sentence);
        }
        EXPECT_EQ(f.limiter->acquisitions - before, c.derivations);
    }
    // What remains is the account registered at the top, with its identity. register_account opens
    // no session, so auth_sessions is empty.
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM auth_sessions"), 0);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM game_identities"), 1);
}

TEST(Registration, SeedPolicyTooLongForItsColumnIsRefusedUpFront) {
    SQLiteAccountRepositoryOptions options;
    // The first argument is 128 + 3 = 131 characters long. The reference itself can be built; it
    // is the repository constructor that refuses it, before an account could be created under it.
    options.new_account_seed_policy =
        AccountSeedPolicyReference(std::string(128, 'a') + "/v1", "p", std::string(64, 'A'));
    EXPECT_ACCOUNT_ERROR(SQLiteAccountRepository(":memory:", options), AccountValidationError,
                         "new-account seed policy is invalid");
}

// An unknown name, a wrong password and an inactive account give the same error type and sentence
// and cost one derivation each, so neither the reply nor the hashing work tells a caller which it
// was.
TEST(SignIn, EveryFailureCostsOneDerivationAndSaysTheSame) {
    ServiceFixture f;
    f.service->register_account("Ranger", PASSWORD, "Ranger");
    f.service->register_account("Sleeper", PASSWORD, "Sleeper");
    set_active(f.database(), f.repository->credential_for_username("sleeper")->account.account_id(), 0);
    struct Case {
        const char* name;
        std::string username;
        std::string password;
    };
    // The short password and the malformed username would be refused without hashing at
    // registration. At sign-in they go through a derivation like the other rows, so no shortcut
    // shows.
    const Case cases[] = {
        {"unknown username", "Nobody", PASSWORD},
        {"wrong password", "Ranger", "correct horse batterY"},
        {"nine-character password", "Ranger", "123456789"},
        {"malformed username", "no body", PASSWORD},
        {"inactive account", "Sleeper", PASSWORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = f.limiter->acquisitions;
        EXPECT_ACCOUNT_ERROR(f.service->authenticate(c.username, c.password), InvalidCredentialsError,
                             "invalid username or password");
        EXPECT_EQ(f.limiter->acquisitions - before, 1);
    }
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM auth_sessions"), 0);

    int before = f.limiter->acquisitions;
    IssuedSession session = f.service->authenticate("rANGER", PASSWORD, days(31));
    EXPECT_EQ(f.limiter->acquisitions - before, 1);
    EXPECT_EQ(session.expires_at(), T0 + days(31));
    EXPECT_EQ(session.account().username(), "Ranger");

    // The variable before is not reset, so a difference of 1 still belongs to the sign-in above:
    // 31 days was accepted there, and 32 is refused here before any hashing.
    EXPECT_ACCOUNT_ERROR(f.service->authenticate("Ranger", PASSWORD, days(32)), AccountValidationError,
                         "session lifetime is invalid");
    EXPECT_EQ(f.limiter->acquisitions - before, 1);
}

TEST(SignIn, OlderEnvelopeIsUpgradedOnce) {
    ServiceFixture f;  // registers with N = 16384
    f.service->register_account("Ranger", PASSWORD, "Ranger");
    auto old_envelope = f.repository->credential_for_username("ranger")->password_hash;

    AccountServiceOptions options;
    options.clock = f.clock;
    // A limiter of its own lets this service's derivations be counted apart from the fixture's
    // registration.
    auto limiter = std::make_shared<CountingLimiter>();
    options.password_hash_limiter = limiter;
    auto seam = AccountServiceSeam::make(f.repository, options, PasswordHashProfile{32768, 1, 1});
    AccountService& upgraded = *seam;

    upgraded.authenticate("Ranger", PASSWORD);
    // One derivation checks the password against the old envelope and a second makes the new one.
    // The upgrade happens at sign-in because the plain password is at hand there.
    EXPECT_EQ(limiter->acquisitions, 2);
    auto now = f.repository->credential_for_username("ranger")->password_hash;
    EXPECT_EQ(now.n, 32768);
    EXPECT_NE(now.salt, old_envelope.salt);
    // The envelope now matches the service's profile, so this sign-in adds a single derivation: 2
    // + 1 = 3.
    upgraded.authenticate("Ranger", PASSWORD);
    EXPECT_EQ(limiter->acquisitions, 3);  // no second upgrade

    // A compare-and-swap against a stale envelope changes nothing.
    std::string id = f.repository->credential_for_username("ranger")->account.account_id();
    // The row now holds the 32768 envelope, so the expected old_envelope does not match and the
    // call returns false. Such a check keeps a late upgrade from overwriting a password changed in
    // the meantime.
    EXPECT_FALSE(f.repository->replace_password_hash(id, old_envelope, stored_envelope()));
}

TEST(SignIn, UpgradeNeverRewritesAnEnvelopeToLessWork) {
    struct Case {
        const char* name;
        PasswordHashProfile stored;
        PasswordHashProfile service;
        bool upgraded;
    };
    // An upgrade needs a profile that lowers no cost and raises at least one. In the second row n
    // doubles but p falls from 3 to 1, so the envelope stays; an identical profile in the third
    // row gives no reason to rewrite either.
    const Case cases[] = {
        {"cheaper service profile", {32768, 1, 1}, CHEAP, false},
        {"more memory but less parallelism", {16384, 1, 3}, {32768, 1, 1}, false},
        {"stored envelope is the service's own profile", {32768, 1, 1}, {32768, 1, 1}, false},
        {"at least as much work in every parameter", CHEAP, {32768, 1, 3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f;
        AccountServiceOptions options;
        options.clock = f.clock;
        options.password_hash_limiter = f.limiter;
        // The account is registered through a service with the stored profile, on the same
        // repository and limiter, so the row starts with exactly those costs.
        AccountServiceSeam::make(f.repository, options, c.stored)->register_account("Ranger", PASSWORD, "Ranger");
        const auto before = f.repository->credential_for_username("ranger")->password_hash;
        // Taken after registration, so the difference below counts the sign-in alone: 1 for the
        // check, plus 1 when the envelope is rewritten.
        const int derivations = f.limiter->acquisitions;

        AccountServiceSeam::make(f.repository, options, c.service)->authenticate("Ranger", PASSWORD);
        const auto after = f.repository->credential_for_username("ranger")->password_hash;
        EXPECT_EQ(f.limiter->acquisitions - derivations, c.upgraded ? 2 : 1);
        if (c.upgraded) {
            EXPECT_EQ((PasswordHashProfile{after.n, after.r, after.p}), c.service);
            EXPECT_NE(after.salt, before.salt);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(PasswordReset, ReplacesTheEnvelopeAndRevokesEverySession) {
    ServiceFixture f;
    IssuedSession issued = f.service->register_with_session("Ranger", PASSWORD, "Ranger");
    const std::string id = issued.account().account_id();
    auto device = f.service->issue_persistent_session(issued.token());
    // Game sessions are tied to the account session by its fingerprint, not by the token itself,
    // so the fingerprint is worked out here.
    const std::string bearer = detail::session_fingerprint(issued.token());
    f.service->create_game_session(fingerprint('g'), fingerprint('t'), id, "x", T0, T0 + 5min, T0 + 1h, bearer);
    // Issued after the reset time (another clock): revoked at its own issue time.
    f.service->create_game_session(fingerprint('f'), fingerprint('t'), id, "x", T0 + 2h, T0 + 2h + 5min, T0 + 3h,
                                   bearer);
    f.clock->advance(1h);

    int before = f.limiter->acquisitions;
    // An unknown username costs one derivation here too, but the sentence is the one for recovery,
    // not for sign-in.
    EXPECT_ACCOUNT_ERROR(f.service->reset_password("Nobody", "a brand new password"), InvalidCredentialsError,
                         "invalid account recovery");
    EXPECT_EQ(f.limiter->acquisitions - before, 1);
    EXPECT_ACCOUNT_ERROR(f.service->reset_password("Ranger", "short"), AccountValidationError,
                         "password does not meet the bounded password policy");

    // The reset happens at T0 + 1h and finds the account whatever the case of the name. The
    // account session, the persistent session and the game sessions end with the old password.
    EXPECT_EQ(f.service->reset_password("rANGER", "a brand new password"), issued.account());
    EXPECT_FALSE(f.service->active_session_for_token(issued.token()));
    EXPECT_FALSE(f.service->refresh_from_persistent_session(device->token()));
    // Asked for as of T0 + 1min, inside the session's own time limits, so it is the revocation
    // that hides it, even though that is recorded at T0 + 1h.
    EXPECT_FALSE(f.service->game_session(fingerprint('g'), T0 + 1min));
    const auto reset_us = detail::datetime_to_micros(T0 + 1h);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM auth_sessions WHERE revoked_at_us = " +
                                       std::to_string(reset_us)),
              1);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM persistent_sessions WHERE revoked_at_us = " +
                                       std::to_string(reset_us)),
              1);
    // This is the session issued at T0 + 2h. Revoking it at the reset time, T0 + 1h, would put its
    // end before its start, so the later of the two times is stored.
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM game_sessions WHERE revoked_at_us = issued_at_us "
                                       "AND issued_at_us > " + std::to_string(reset_us)),
              1);
    EXPECT_ACCOUNT_ERROR(f.service->authenticate("Ranger", PASSWORD), InvalidCredentialsError,
                         "invalid username or password");
    IssuedSession later = f.service->authenticate("Ranger", "a brand new password");
    EXPECT_TRUE(f.service->account_for_token(later.token()));

    // An inactive account's envelope can be replaced too.
    set_active(f.database(), id, 0);
    EXPECT_NO_THROW(f.service->reset_password("Ranger", "yet another password"));
}

TEST(PasswordHashLimiter, FullLimiterRefusesWithoutDeriving) {
    ServiceFixture f;
    f.service->register_account("Ranger", PASSWORD, "Ranger");
    // Takes both slots of the limiter that the service uses, so the sign-in below finds none free.
    ASSERT_TRUE(f.limiter->acquire(0s));
    ASSERT_TRUE(f.limiter->acquire(0s));
    // Waits its five seconds for a slot, then gives up.
    EXPECT_ACCOUNT_ERROR(f.service->authenticate("Ranger", PASSWORD), AuthenticationCapacityError,
                         "password hashing capacity is temporarily unavailable");
    f.limiter->release();
    f.limiter->release();
    EXPECT_NO_THROW(f.service->authenticate("Ranger", PASSWORD));
    // Both slots came back after the derivations.
    EXPECT_TRUE(f.limiter->acquire(0s));
    EXPECT_TRUE(f.limiter->acquire(0s));
    f.limiter->release();
    f.limiter->release();
}

TEST(AccountServiceConstruction, LimiterChoice) {
    auto repo = std::make_shared<SQLiteAccountRepository>(":memory:");
    // A number and a ready limiter are two answers to the same question, so giving both is refused
    // rather than letting one win.
    AccountServiceOptions both;
    both.max_concurrent_password_hashes = 4;
    both.password_hash_limiter = std::make_shared<PasswordHashLimiter>(2);
    EXPECT_ACCOUNT_ERROR(AccountService(repo, both), AccountValidationError, "password hashing limiter is ambiguous");
    for (int bad : {0, 17}) {
        AccountServiceOptions options;
        options.max_concurrent_password_hashes = bad;
        EXPECT_ACCOUNT_ERROR(AccountService(repo, options), AccountValidationError,
                             "password hashing concurrency is invalid");
    }
    // Services built with neither option share one limiter with 2 slots, so together they hash at
    // most 2 passwords at a time. An explicit number, as in four below, gives a service a limiter
    // of its own.
    AccountService shared_a(repo), shared_b(repo);
    EXPECT_EQ(&shared_a.password_hash_limiter(), &shared_b.password_hash_limiter());
    EXPECT_EQ(shared_a.password_hash_limiter().capacity(), 2);
    AccountServiceOptions four;
    four.max_concurrent_password_hashes = 4;
    AccountService own(repo, four);
    EXPECT_EQ(own.password_hash_limiter().capacity(), 4);
    EXPECT_NE(&own.password_hash_limiter(), &shared_a.password_hash_limiter());

    // An n of 8192 is also refused in stored envelopes, so a service with this profile would write
    // envelopes that fail validation; construction stops it first.
    EXPECT_ACCOUNT_ERROR(AccountServiceSeam::make(repo, {}, PasswordHashProfile{8192, 1, 1}), AccountValidationError,
                         "password hashing profile is invalid");
}

// A clock that can be made to fail.
class FlakyClock : public Clock {
public:
    // Throws while broken is set and otherwise returns wall, which a test can move at will.
    std::chrono::system_clock::time_point now() const override {
        if (broken) throw std::runtime_error("clock failed");
        return wall;
    }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
    bool broken = false;
    std::chrono::system_clock::time_point wall{T0.time_since_epoch()};
};

TEST(AccountServiceClock, BrokenOrEarlyClockFailsBeforeStoring) {
    brackmoor::testing::TempDir dir;
    auto repo = std::make_shared<SQLiteAccountRepository>((dir / "acc.db").string());
    auto clock = std::make_shared<FlakyClock>();
    AccountServiceOptions options;
    options.clock = clock;
    options.max_concurrent_password_hashes = 2;
    auto seam = AccountServiceSeam::make(repo, options);
    AccountService& service = *seam;
    IssuedSession issued = service.register_with_session("Ranger", PASSWORD, "Ranger");

    clock->broken = true;
    EXPECT_ACCOUNT_ERROR(service.authenticate("Ranger", PASSWORD), AccountStorageError,
                         "account clock is unavailable");
    // The one row is the session made at registration: the clock failed before a second could be
    // stored.
    EXPECT_EQ(raw_scalar(dir / "acc.db", "SELECT count(*) FROM auth_sessions"), 1);
    // A malformed bearer is answered without reading the clock.
    EXPECT_FALSE(service.account_for_token(std::string(42, 'a')));
    EXPECT_ACCOUNT_ERROR(service.account_for_token(issued.token()), AccountStorageError,
                         "account clock is unavailable");

    clock->broken = false;
    // A default time point is the epoch, 0 microseconds, while stored times start at 1. The clock
    // can be read here, so the complaint is about the range and not about the clock.
    clock->wall = std::chrono::system_clock::time_point{};
    EXPECT_ACCOUNT_ERROR(service.account_for_token(issued.token()), AccountValidationError,
                         "timestamp is outside the supported range");
}

// Offers only the twenty required operations.
class RequiredOnly : public AccountRepository {
public:
    // Wraps a working repository and forwards to it. Operations not overridden here keep the base
    // class's own behaviour, and that is what the capability test reaches.
    explicit RequiredOnly(std::shared_ptr<SQLiteAccountRepository> inner) : inner_(std::move(inner)) {}
    Account create_account(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                           const detail::PasswordHash& e, UtcTime t) override {
        return inner_->create_account(a, b, c, d, e, t);
    }
    Account create_account_with_session(const std::string& a, const std::string& b, const std::string& c,
                                        const std::string& d, const detail::PasswordHash& e, UtcTime t,
                                        const std::string& f, UtcTime x, const std::optional<std::string>& n) override {
        return inner_->create_account_with_session(a, b, c, d, e, t, f, x, n);
    }
    std::optional<detail::AccountCredential> credential_for_username(const std::string& k) override {
        return inner_->credential_for_username(k);
    }
    std::optional<GameIdentity> game_identity_for_account(const std::string& a) override {
        return inner_->game_identity_for_account(a);
    }
    std::optional<AccountSeedPolicyReference> seed_policy_for_account(const std::string& a) override {
        return inner_->seed_policy_for_account(a);
    }
    bool replace_password_hash(const std::string& a, const detail::PasswordHash& e,
                               const detail::PasswordHash& r) override {
        return inner_->replace_password_hash(a, e, r);
    }
    bool replace_password_hash_and_revoke_sessions(const std::string& a, const detail::PasswordHash& e,
                                                   const detail::PasswordHash& r, UtcTime t) override {
        return inner_->replace_password_hash_and_revoke_sessions(a, e, r, t);
    }
    void create_session(const std::string& f, const std::string& a, UtcTime i, UtcTime e,
                        const std::optional<std::string>& n) override {
        inner_->create_session(f, a, i, e, n);
    }
    std::optional<Account> account_for_session(const std::string& f, UtcTime t) override {
        return inner_->account_for_session(f, t);
    }
    std::optional<ActiveAccountSession> active_session(const std::string& f, UtcTime t) override {
        return inner_->active_session(f, t);
    }
    std::optional<ActiveAccountSession> renew_active_session(const std::string& f, UtcTime t, UtcTime e) override {
        return inner_->renew_active_session(f, t, e);
    }
    bool revoke_session(const std::string& f, UtcTime t) override { return inner_->revoke_session(f, t); }
    // The default is repeated because default arguments come from the static type used in the
    // call, not from the function being overridden.
    bool revoke_session_and_game_sessions(const std::string& f, UtcTime t, bool m = false) override {
        return inner_->revoke_session_and_game_sessions(f, t, m);
    }
    void create_persistent_session(const std::string& f, const std::string& a, UtcTime t,
                                   const std::optional<std::string>& m = std::nullopt) override {
        inner_->create_persistent_session(f, a, t, m);
    }
    bool revoke_persistent_sessions_minted_by(const std::string& f, UtcTime t) override {
        return inner_->revoke_persistent_sessions_minted_by(f, t);
    }
    std::optional<Account> account_for_persistent_session(const std::string& f, UtcTime t) override {
        return inner_->account_for_persistent_session(f, t);
    }
    bool revoke_persistent_session(const std::string& f, UtcTime t) override {
        return inner_->revoke_persistent_session(f, t);
    }
    void create_game_session(const std::string& f, const std::string& g, const std::string& a, const std::string& c,
                             UtcTime i, UtcTime d, UtcTime e, const std::string& b) override {
        inner_->create_game_session(f, g, a, c, i, d, e, b);
    }
    std::optional<GameSessionRecord> game_session(const std::string& f, UtcTime t) override {
        return inner_->game_session(f, t);
    }
    bool connect_game_session(const std::string& f, UtcTime t) override { return inner_->connect_game_session(f, t); }
    bool revoke_game_session(const std::string& f, const std::string& a, UtcTime t) override {
        return inner_->revoke_game_session(f, a, t);
    }

private:
    std::shared_ptr<SQLiteAccountRepository> inner_;
};

TEST(AccountServiceCapabilities, MissingOptionalOperationsAreReported) {
    auto inner = std::make_shared<SQLiteAccountRepository>(":memory:");
    AccountServiceOptions options;
    options.max_concurrent_password_hashes = 2;
    auto seam = AccountServiceSeam::make(std::make_shared<RequiredOnly>(inner), options);
    AccountService& service = *seam;
    Account account = service.register_account("Ranger", PASSWORD, "Ranger");
    // Registration and sign-in work with the required operations alone; a missing optional one is
    // reported when it is asked for.
    EXPECT_NO_THROW(service.authenticate("Ranger", PASSWORD));
    EXPECT_ACCOUNT_ERROR(service.friendship_snapshot(account.account_id()), AccountStorageError,
                         "friendship storage is unavailable");
    EXPECT_ACCOUNT_ERROR(service.account_id_for_veltane_user_id(1), AccountStorageError,
                         "game identity lookup is unavailable");
    // Adding a friend first turns the game user identifier into an account, so the missing
    // identity lookup is reported before the missing friendship storage.
    EXPECT_ACCOUNT_ERROR(service.add_or_accept_friend(account.account_id(), 1), AccountStorageError,
                         "game identity lookup is unavailable");
    EXPECT_ACCOUNT_ERROR(service.leaderboard_accounts(), AccountStorageError, "public account lookup is unavailable");
}

// The process's secure random source, failing after `allowed` more draws.
// It goes through OpenSSL's own method hook, so the service meets exactly the
// error a failing source raises.
class FailingRandomSource {
public:
    // The counter is set before the hook goes in, so a draw through the hook cannot see a stale
    // count. The method in force is kept for the destructor to put back.
    explicit FailingRandomSource(int allowed) {
        remaining_ = allowed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        previous_ = RAND_get_rand_method();
        RAND_set_rand_method(&method_);
    }
    // Runs at the end of the scope even when a check throws, so later code draws from the earlier
    // source again.
    ~FailingRandomSource() { RAND_set_rand_method(previous_); }
#pragma GCC diagnostic pop
    FailingRandomSource(const FailingRandomSource&) = delete;
    FailingRandomSource& operator=(const FailingRandomSource&) = delete;

private:
    static int bytes(unsigned char* out, int count) {
        // The old value is tested, so allowed = 1 lets the first draw through and fails the
        // second, which sees 0. Returning 0 is how a method tells OpenSSL that it failed.
        if (remaining_-- <= 0) return 0;
        // Drawing from OpenSSL here would come back into this hook, so the bytes come from the
        // standard library.
        std::random_device device;
        for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(device());
        return 1;
    }
    static int status() { return 1; }

    // Static because OpenSSL takes plain function pointers and passes no object. Instances
    // therefore share one counter and must not overlap in time.
    static inline std::atomic<int> remaining_{0};
    // The members are, in order, seed, bytes, cleanup, add, pseudorand and status; one function
    // serves both kinds of draw.
    static inline RAND_METHOD method_{nullptr, bytes, nullptr, nullptr, bytes, status};
    const RAND_METHOD* previous_;
};

TEST(AccountServiceRandomSource, FailuresAreStorageErrorsWithTheirSentences) {
    ServiceFixture f;
    IssuedSession issued = f.service->register_with_session("Ranger", PASSWORD, "Ranger");
    struct Case {
        const char* name;
        int allowed;  // successful draws before the source fails
        std::function<void()> call;
        const char* sentence;
    };
    // The allowed count picks the draw that fails. Registration draws the salt first, then the
    // identifiers, so 0 stops it at the salt and 1 at the account identifier. The sign-in has no
    // envelope to upgrade and draws no salt, so its first draw is the session token.
    const Case cases[] = {
        {"salt", 0, [&] { f.service->register_account("Second", PASSWORD, "Second"); },
         "password hashing parameters are unavailable"},
        {"account id", 1, [&] { f.service->register_account("Second", PASSWORD, "Second"); },
         "account identifier generation failed"},
        {"account id and first session", 1, [&] { f.service->register_with_session("Second", PASSWORD, "Second"); },
         "account or session identifier generation failed"},
        {"account session", 0, [&] { f.service->authenticate("Ranger", PASSWORD); },
         "session identifier generation failed"},
        {"persistent session", 0, [&] { f.service->issue_persistent_session(issued.token()); },
         "persistent session identifier generation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so each row starts with its own count and the real source is back
        // before the next.
        FailingRandomSource failing(c.allowed);
        EXPECT_ACCOUNT_ERROR(c.call(), AccountStorageError, c.sentence);
    }
    // These counts come from the setup alone: none of the failed calls left a row behind.
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM auth_sessions"), 1);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM persistent_sessions"), 0);
    // The real source again: everything works.
    EXPECT_NO_THROW(f.service->authenticate("Ranger", PASSWORD));
}

}  // namespace
}  // namespace brackmoor::server::accounts
