// Shared pieces of the account tests: times, cheap envelopes, a limiter that
// counts derivations, and services over real database files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/accounts/sqlite_account_repository.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::accounts::testing {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z.
inline const UtcTime T0{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};

// The cheapest accepted work: 2 MiB and one pass, so tests stay fast.
inline const PasswordHashProfile CHEAP{16384, 1, 1};

inline std::string fingerprint(char fill) { return std::string(32, fill); }

// The test seam the service declares: a service whose new envelopes use a
// cheaper accepted profile.
struct AccountServiceSeam {
    static std::unique_ptr<AccountService> make(std::shared_ptr<AccountRepository> repository,
                                                AccountServiceOptions options = {},
                                                PasswordHashProfile profile = CHEAP) {
        return std::unique_ptr<AccountService>(new AccountService(std::move(repository), std::move(options), profile));
    }
};

// A valid stored envelope whose password nobody knows.
inline detail::PasswordHash stored_envelope(char fill = 's') {
    return detail::PasswordHash{"scrypt-v1", 16384, 1, 1, std::string(16, fill), std::string(32, 'd')};
}

// 32 lower-case hex digits ending in the number.
inline std::string account_id(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

// Adds account n straight through the repository (no derivation).
inline Account add_account(SQLiteAccountRepository& repository, int n, UtcTime created_at = T0) {
    std::string name = "user" + std::to_string(n);
    return repository.create_account(account_id(n), name, name, "User " + std::to_string(n), stored_envelope(),
                                     created_at);
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body on a plain connection of its own (foreign keys off), as an older
// server or another program would; the file is made when missing.
inline void with_raw(const std::filesystem::path& path, const std::function<void(sqlite::Connection&)>& body) {
    sqlite::Connection db;
    db.open(path.string(), /*allow_create=*/true);
    db.set_busy_timeout(5000);
    body(db);
    db.close();
}

inline void raw_sql(const std::filesystem::path& path, const std::string& sql) {
    with_raw(path, [&](sqlite::Connection& db) { db.exec(sql.c_str()); });
}

// The integer in the first column of the first row, or -1 without a row.
inline std::int64_t raw_scalar(const std::filesystem::path& path, const std::string& sql) {
    std::int64_t result = -1;
    with_raw(path, [&](sqlite::Connection& db) {
        auto row = db.prepare(sql);
        if (row.step()) result = row.column_int(0);
    });
    return result;
}

// Sets `active` of one account, as the administrator application does.
inline void set_active(const std::filesystem::path& database, const std::string& id, int active) {
    with_raw(database, [&](sqlite::Connection& db) {
        db.prepare("UPDATE accounts SET active = ?1 WHERE account_id = ?2").bind_all(active, id).run();
    });
}

// The fingerprint of a live account session of the account at `now`, one
// per account (the account id's 32 characters), made when there is none:
// the bearer its game sessions are launched under.
inline std::string bearer_of(AccountRepository& repository, const std::string& account_id, UtcTime now = T0) {
    if (!repository.active_session(account_id, now)) {
        repository.create_session(account_id, account_id, now, now + MAX_SESSION_TTL);
    }
    return account_id;
}
inline ActiveAccountSession live_bearer(AccountRepository& repository, const Account& account, UtcTime now = T0) {
    return *repository.active_session(bearer_of(repository, account.account_id(), now), now);
}

// Counts acquisitions: one per derivation.
class CountingLimiter : public PasswordHashLimiter {
public:
    explicit CountingLimiter(int capacity = 2) : PasswordHashLimiter(capacity) {}
    bool acquire(std::chrono::duration<double> timeout) override {
        ++acquisitions;
        return PasswordHashLimiter::acquire(timeout);
    }
    std::atomic<int> acquisitions{0};
};

// A service over a fresh database file, a manual clock and its own limiter.
struct ServiceFixture {
    explicit ServiceFixture(SQLiteAccountRepositoryOptions options = {}) {
        repository = std::make_shared<SQLiteAccountRepository>((dir / "acc.db").string(), std::move(options));
        AccountServiceOptions service_options;
        service_options.clock = clock;
        service_options.password_hash_limiter = limiter;
        service = AccountServiceSeam::make(repository, service_options);
    }
    std::filesystem::path database() const { return dir / "acc.db"; }

    brackmoor::testing::TempDir dir;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(std::chrono::system_clock::time_point(T0.time_since_epoch()));
    std::shared_ptr<CountingLimiter> limiter = std::make_shared<CountingLimiter>();
    std::shared_ptr<SQLiteAccountRepository> repository;
    std::unique_ptr<AccountService> service;
};

// Stops the first reveal after it is armed until released: a read that
// decodes a profile then holds the repository's lock, a write its group.
class HoldingCodec final : public ProfileCodec {
public:
    ProfileEnvelope protect(const std::string& name) const override { return plain_.protect(name); }
    std::string reveal(const ProfileEnvelope& envelope) const override {
        if (armed.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return plain_.reveal(envelope);
    }
    mutable std::atomic<bool> armed{false};
    mutable std::promise<void> entered;
    std::shared_future<void> released;

private:
    PlaintextProfileCodec plain_;
};

// Runs the statement and expects the error kind with exactly this sentence.
#define EXPECT_ACCOUNT_ERROR(statement, Kind, sentence)                         \
    do {                                                                        \
        try {                                                                   \
            statement;                                                          \
            ADD_FAILURE() << "no error, expected: " << (sentence);              \
        } catch (const Kind& error_) {                                          \
            EXPECT_STREQ(error_.what(), sentence);                              \
        }                                                                       \
    } while (0)

}  // namespace brackmoor::server::accounts::testing
