// Private to the repository's source files: the locked read and the
// immediate write transaction, and the preparation of a new account row.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "server/accounts/errors.hpp"
#include "server/accounts/sqlite_account_repository.hpp"

namespace brackmoor::server::accounts {

// What prepare_account hands to insert_account: the Account for the caller beside the form the row
// stores, with the profile already in its envelope and the creation time already in microseconds.
struct SQLiteAccountRepository::PreparedAccount {
    Account account;
    std::string username_key;
    ProfileEnvelope profile;
    detail::PasswordHash password_hash;
    std::int64_t created_at_us;
};

namespace detail {

// The eight columns decode_account reads, from table alias `a`.
inline constexpr const char* ACCOUNT_COLUMNS =
    "a.account_id, a.username, a.username_key, a.profile_format, a.profile_version, a.profile_key_id, "
    "a.profile_payload, a.created_at_us";

// The five columns decode_identity_row reads, from table alias `g`.
inline constexpr const char* IDENTITY_COLUMNS =
    "g.account_id, g.ordinal, g.veltane_user_id, g.veltane_account_id, g.uuid";

// The eight columns decode_game_session reads, from table alias `g`.
inline constexpr const char* GAME_SESSION_COLUMNS =
    "g.fingerprint, g.access_token_fingerprint, g.launch_context, g.issued_at_us, g.connect_expires_at_us, "
    "g.expires_at_us, g.connected_at_us, g.revoked_at_us";

// The account's `active` flag: no row gives AccountStorageError(missing), a
// value other than 1 gives AccountInactiveError(inactive).
inline void require_active_account(sqlite::Connection& db, const std::string& account_id, const char* missing,
                                   const char* inactive) {
    auto row = db.prepare("SELECT active FROM accounts WHERE account_id = ?1");
    row.bind_all(account_id);
    if (!row.step()) throw AccountStorageError(missing);
    if (row.int_at(0) != std::optional<std::int64_t>(1)) throw AccountInactiveError(inactive);
}

// Runs body; engine failures become the caller's sentence, account errors
// pass unchanged, nothing else escapes as engine text.
template <class F>
auto storage_guard(const char* sentence, F&& body) {
    try {
        return body();
    } catch (const AccountError&) {
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception too, so without this handler running out of memory would
        // be reported as a storage failure.
        throw;
    } catch (const std::exception&) {
        throw AccountStorageError(sentence);
    }
}

}  // namespace detail

// The lock is held until body returns and is reentrant, so body may itself call read or exists.
// require_open sits outside the guard, so its error reaches the caller as thrown and not as
// `sentence`.
template <class F>
auto SQLiteAccountRepository::read(const char* sentence, F&& body) {
    std::lock_guard lock(mutex_);
    require_open();
    return detail::storage_guard(sentence, body);
}

template <class F>
auto SQLiteAccountRepository::read_beside(const char* sentence, F&& body) {
    std::unique_ptr<sqlite::Connection> reader = take_reader();
    if (!reader) return read(sentence, [&] { return body(db_); });
    // Returns the reader on every way out, including when body throws; without it a throwing body
    // would keep its place among the MAX_READERS. The destructor runs after the result is built,
    // so body must not return anything that still points into the connection.
    struct Back {
        SQLiteAccountRepository& repository;
        std::unique_ptr<sqlite::Connection>& reader;
        ~Back() { repository.give_reader(std::move(reader)); }
    } back{*this, reader};
    return detail::storage_guard(sentence, [&] { return body(*reader); });
}

template <class F>
auto SQLiteAccountRepository::transact(F&& body) {
    std::lock_guard lock(mutex_);
    require_open();
    // Declared after the lock and so destroyed before it: the transaction has ended by the time
    // another thread can take the lock.
    sqlite::ImmediateTransaction transaction(db_);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        transaction.commit();
    } else {
        auto result = body();
        transaction.commit();
        return result;
    }
}

// The body may run on another writer's thread, since the first waiting writer runs the whole
// queue. Capturing locals by reference still works because commit_grouped blocks until this write
// is done. A failure comes back as an exception_ptr and is rethrown here, on the calling thread.
template <class F>
auto SQLiteAccountRepository::write(const char* sentence, F&& body) {
    using Result = decltype(body());
    GroupedWrite grouped;
    if constexpr (std::is_void_v<Result>) {
        grouped.body = [&] { body(); };
        commit_grouped(grouped);
        if (grouped.error) detail::storage_guard(sentence, [&] { std::rethrow_exception(grouped.error); });
    } else {
        std::optional<Result> result;
        grouped.body = [&] { result.emplace(body()); };
        commit_grouped(grouped);
        if (grouped.error) detail::storage_guard(sentence, [&] { std::rethrow_exception(grouped.error); });
        return std::move(*result);
    }
}

template <class Key>
bool SQLiteAccountRepository::exists(const char* sql, const Key& key, const char* sentence) {
    return read(sentence, [&] { return db_.prepare(sql).bind_all(key).step(); });
}

template <class G>
void SQLiteAccountRepository::resolve_failure(const char* sentence, const std::exception_ptr& error,
                                              G&& on_constraint) {
    bool constraint = false;
    detail::storage_guard(sentence, [&] {
        try {
            std::rethrow_exception(error);
        } catch (const sqlite::Error& engine) {
            if (!engine.is_constraint()) throw;
            // Only noted here and resolved after the guard, so that what on_constraint throws
            // reaches the caller unchanged instead of becoming `sentence`.
            constraint = true;
        }
    });
    if (constraint) {
        on_constraint();
        throw AccountStorageError(sentence);
    }
}

template <class F, class G>
void SQLiteAccountRepository::write_resolving(const char* sentence, F&& body, G&& on_constraint) {
    GroupedWrite grouped;
    grouped.body = [&] { body(); };
    commit_grouped(grouped);
    if (grouped.error) resolve_failure(sentence, grouped.error, on_constraint);
}

// transact takes the reentrant lock a second time. Its failure is caught and resolved only after
// it has unwound, so on_constraint sees the database after the rollback, and the outer lock keeps
// other users of db_ out between the two.
template <class F, class G>
void SQLiteAccountRepository::write_resolving_held(const char* sentence, F&& body, G&& on_constraint) {
    std::lock_guard lock(mutex_);
    require_open();
    std::exception_ptr error;
    try {
        transact(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) resolve_failure(sentence, error, on_constraint);
}

}  // namespace brackmoor::server::accounts
