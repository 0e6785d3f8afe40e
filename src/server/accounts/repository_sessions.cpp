// Account sessions and persistent (device) sessions, by fingerprint.
#include "server/accounts/sqlite_account_repository_impl.hpp"

namespace brackmoor::server::accounts {

namespace {

// An account session live at ?2, with its account; ?1 is the fingerprint.
std::string live_session_query() {
    // Columns 0 and 1 are the session's times and the account's columns follow from 2, which is
    // why callers decode the account at offset 2. The window is half-open: a session issued at 100
    // and expiring at 200 is live at 100 and at 199, but not at 200. The join also drops sessions
    // of inactive accounts, so a caller gets no row and cannot tell which condition failed.
    return std::string("SELECT s.issued_at_us, s.expires_at_us, ") + detail::ACCOUNT_COLUMNS +
           " FROM auth_sessions s JOIN accounts a ON a.account_id = s.account_id "
           "WHERE s.fingerprint = ?1 AND s.revoked_at_us IS NULL AND s.issued_at_us <= ?2 "
           "AND ?2 < s.expires_at_us AND a.active = 1";
}

// Expects a query that has the account id as its single parameter and the count in column 0. The
// caller's sentence becomes the error text, so each table reports its own failure.
std::int64_t count_rows(sqlite::Connection& db, const char* sql, const std::string& account_id, const char* sentence) {
    auto row = db.prepare(sql);
    row.bind_all(account_id);
    if (!row.step()) throw AccountStorageError(sentence);
    auto count = row.int_at(0);
    // The count feeds the eviction arithmetic, so a missing or negative value stops the write
    // instead of becoming a wrong LIMIT.
    if (!count || *count < 0) throw AccountStorageError(sentence);
    return *count;
}

}  // namespace

// Stores a new account session and keeps the account within its session limit. Inside the write
// the order matters: the account is checked, dead rows are swept, the oldest live ones are
// evicted, and only then is the new row inserted. Input is validated before the write begins.
void SQLiteAccountRepository::create_session(const std::string& fingerprint, const std::string& account_id,
                                             UtcTime issued_at, UtcTime expires_at,
                                             const std::optional<std::string>& network) {
    // The network is not used until the end of the write, but checking it here makes a bad value
    // fail before any row is deleted or inserted.
    if (network) detail::validate_sign_in_network(*network);
    detail::validate_fingerprint(fingerprint);
    detail::validate_account_id(account_id);
    std::int64_t issued_us = detail::datetime_to_micros(issued_at);
    std::int64_t expires_us = detail::datetime_to_micros(expires_at);
    // A lifetime must be above zero and may equal MAX_SESSION_TTL exactly; one microsecond more is
    // refused.
    if (expires_us <= issued_us || expires_us - issued_us > MAX_SESSION_TTL.count()) {
        throw AccountValidationError("session lifetime is invalid");
    }
    write_resolving(
        "session could not be stored",
        [&] {
            detail::require_active_account(db_, account_id, "session account does not exist",
                                           "session account is inactive");
            // Sweeping before counting keeps revoked and expired rows from taking slots and
            // pushing out live sessions. Expiry is judged at the new session's issue time, with
            // the same boundary as the live query: a row that expires exactly then is already
            // dead.
            db_.prepare(
                   "DELETE FROM auth_sessions WHERE account_id = ?1 "
                   "AND (revoked_at_us IS NOT NULL OR expires_at_us <= ?2)")
                .bind_all(account_id, issued_us)
                .run();
            std::int64_t count = count_rows(db_, "SELECT count(*) FROM auth_sessions WHERE account_id = ?1",
                                            account_id, "session count is invalid");
            // The extra 1 reserves room for the row about to be inserted. With a limit of 5 and 5
            // rows left, excess is 1 and one row goes; with 4 rows it is 0 and nothing is evicted;
            // with 7, left from a higher limit, it is 3.
            std::int64_t excess = count - MAX_SESSIONS_PER_ACCOUNT + 1;
            if (excess > 0) {
                // Sessions issued earliest go first, and the fingerprint breaks ties so that equal
                // issue times still give a fixed choice.
                db_.prepare(
                       "DELETE FROM auth_sessions WHERE fingerprint IN (SELECT fingerprint FROM auth_sessions "
                       "WHERE account_id = ?1 ORDER BY issued_at_us, fingerprint LIMIT ?2)")
                    .bind_all(account_id, excess)
                    .run();
            }
            db_.prepare(
                   "INSERT INTO auth_sessions (fingerprint, account_id, issued_at_us, expires_at_us, revoked_at_us) "
                   "VALUES (?1, ?2, ?3, ?4, NULL)")
                .bind_all(sqlite::Blob{fingerprint}, account_id, issued_us, expires_us)
                .run();
            // A new session is a sign-in or a persistent-session refresh.
            raise_last_seen(account_id, issued_us);
            note_sign_in_network(account_id, network);
        },
        [&] {
            // Sorts out why the row could not be stored. If the account is there, the fingerprint
            // is taken to be in use already and the caller gets a collision error, distinct from a
            // storage error; otherwise the account itself is missing.
            if (exists("SELECT 1 FROM accounts WHERE account_id = ?1", account_id, "session could not be stored")) {
                throw detail::SessionIdentifierCollision();
            }
            throw AccountStorageError("session account does not exist");
        });
}

// Returns the session with its account, or nothing when the fingerprint is unknown, revoked,
// outside its time window or tied to an inactive account. It changes no row, so checking a session
// does not extend it.
std::optional<ActiveAccountSession> SQLiteAccountRepository::active_session(const std::string& fingerprint,
                                                                          UtcTime now) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t now_us = detail::datetime_to_micros(now);
    // Every launch and account request checks its session here: beside the
    // writer, never behind a commit's flush.
    return read_beside("session could not be read", [&](sqlite::Connection& db) -> std::optional<ActiveAccountSession> {
        // Prepared on the connection handed to the callback, not on db_, since this read runs
        // beside the writer.
        auto row = db.prepare_kept(live_session_query());
        row.bind_all(sqlite::Blob{fingerprint}, now_us);
        if (!row.step()) return std::nullopt;
        // Decoded outside the try block, so an error from a damaged account row keeps its own
        // message instead of being reported as an invalid session.
        Account account = decode_account(row, 2);
        auto issued = row.int_at(0);
        auto expires = row.int_at(1);
        try {
            if (!issued || !expires) throw AccountStorageError("stored session is invalid");
            return ActiveAccountSession(std::move(account), detail::micros_to_datetime(*issued),
                                        detail::micros_to_datetime(*expires), fingerprint);
        } catch (const AccountError&) {
            // Stored values that ActiveAccountSession or the time conversion rejects are a storage
            // fault, not a caller's mistake, so they are reported as one.
            throw AccountStorageError("stored session is invalid");
        }
    });
}

// Applies the same liveness rules as active_session and drops the session's times.
std::optional<Account> SQLiteAccountRepository::account_for_session(const std::string& fingerprint, UtcTime now) {
    auto session = active_session(fingerprint, now);
    if (!session) return std::nullopt;
    return session->account();
}

// Extends a live session without ever shortening it or carrying it past MAX_SESSION_TTL from its
// original issue time. Returns the session with the expiry now in force, which may be earlier or
// later than the one requested, or nothing when the session is not live at renewed_at.
std::optional<ActiveAccountSession> SQLiteAccountRepository::renew_active_session(const std::string& fingerprint,
                                                                                UtcTime renewed_at,
                                                                                UtcTime requested_expires_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t renewed_us = detail::datetime_to_micros(renewed_at);
    std::int64_t requested_us = detail::datetime_to_micros(requested_expires_at);
    // This bounds the request relative to the renewal time only. The cap relative to the issue
    // time needs the stored row and is applied inside the write.
    if (requested_us <= renewed_us || requested_us - renewed_us > MAX_SESSION_TTL.count()) {
        throw AccountValidationError("session renewal lifetime is invalid");
    }
    const char* sentence = "session could not be renewed";
    return write(sentence, [&]() -> std::optional<ActiveAccountSession> {
        auto row = db_.prepare(live_session_query());
        row.bind_all(sqlite::Blob{fingerprint}, renewed_us);
        if (!row.step()) return std::nullopt;
        Account account = decode_account(row, 2);
        auto issued = row.int_at(0);
        auto expires = row.int_at(1);
        if (!issued || !expires) throw AccountStorageError("stored session is invalid");
        UtcTime issued_at = detail::micros_to_datetime(*issued);
        UtcTime current = detail::micros_to_datetime(*expires);
        // The cap counts from the first issue, so repeated renewals cannot keep one session alive
        // forever. A sum outside the representable range is an error, not a wrapped time.
        auto limit = detail::add_within_range(issued_at, MAX_SESSION_TTL);
        if (!limit) throw AccountStorageError(sentence);
        // Suppose the maximum is 30 days, the session was issued on day 0 and it now expires on
        // day 20. A request for day 25 gives 25, one for day 40 is cut to 30, and one for day 10
        // leaves 20.
        UtcTime renewed = std::max(current, std::min(requested_expires_at, *limit));
        // When the expiry would not move, no update is issued and the session is still returned as
        // live.
        if (renewed > current) {
            db_.prepare(
                   "UPDATE auth_sessions SET expires_at_us = ?2 WHERE fingerprint = ?1 AND revoked_at_us IS NULL "
                   "AND issued_at_us <= ?3 AND expires_at_us > ?3")
                .bind_all(sqlite::Blob{fingerprint}, detail::datetime_to_micros(renewed), renewed_us)
                .run();
            // The update repeats the liveness conditions, so no changed row means the session can
            // no longer be renewed, and it is reported like one that was not found.
            if (db_.changes() != 1) return std::nullopt;
        }
        try {
            return ActiveAccountSession(std::move(account), issued_at, renewed, fingerprint);
        } catch (const AccountError&) {
            throw AccountStorageError("stored session is invalid");
        }
    });
}

// Ends this one session and leaves game and persistent sessions alone. True means this call did
// the revoking; an unknown or already revoked fingerprint gives false, and the first revocation
// time is kept.
bool SQLiteAccountRepository::revoke_session(const std::string& fingerprint, UtcTime revoked_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t revoked_us = detail::datetime_to_micros(revoked_at);
    return write("session could not be revoked", [&] {
        db_.prepare("UPDATE auth_sessions SET revoked_at_us = ?2 WHERE fingerprint = ?1 AND revoked_at_us IS NULL")
            .bind_all(sqlite::Blob{fingerprint}, revoked_us)
            .run();
        return db_.changes() == 1;
    });
}

// Logout: ends the account session, all open game sessions of its account and, if asked, the
// persistent sessions it minted, in one write. The result speaks only of the account session, so
// false can still mean that game or persistent sessions were ended.
bool SQLiteAccountRepository::revoke_session_and_game_sessions(const std::string& fingerprint, UtcTime revoked_at,
                                                               bool minted_devices) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t revoked_us = detail::revocation_micros(revoked_at);
    const char* sentence = "logout cascade could not be applied";
    return write(sentence, [&] {
        // Revocation and expiry are not filtered here, so repeating a logout on an ended session
        // still runs the rest of the cascade. Only an unknown fingerprint stops it, as there is
        // then no account to act on.
        auto row = db_.prepare("SELECT account_id, revoked_at_us FROM auth_sessions WHERE fingerprint = ?1");
        row.bind_all(sqlite::Blob{fingerprint});
        if (!row.step()) return false;
        auto account_id = row.text_at(0);
        if (!account_id || !detail::is_account_id(*account_id)) throw AccountStorageError(sentence);
        bool changed = false;
        if (row.column_type(1) == sqlite::ColumnType::null) {
            // The max keeps a revocation from predating its issue: a session issued at 500 and
            // revoked at 300 is stored as revoked at 500.
            db_.prepare(
                   "UPDATE auth_sessions SET revoked_at_us = max(?2, issued_at_us) "
                   "WHERE fingerprint = ?1 AND revoked_at_us IS NULL")
                .bind_all(sqlite::Blob{fingerprint}, revoked_us)
                .run();
            changed = db_.changes() == 1;
        }
        // Matched by account, not by this session, so game sessions started under the account's
        // other sign-ins end too.
        db_.prepare(
               "UPDATE game_sessions SET revoked_at_us = max(?2, issued_at_us) "
               "WHERE account_id = ?1 AND revoked_at_us IS NULL")
            .bind_all(*account_id, revoked_us)
            .run();
        // The device credentials this session minted end with it when asked:
        // one whose answer was lost on its way to the launcher is held by
        // nobody, and ends only so.
        if (minted_devices) {
            db_.prepare(
                   "UPDATE persistent_sessions SET revoked_at_us = max(?2, issued_at_us) "
                   "WHERE minted_by = ?1 AND revoked_at_us IS NULL")
                .bind_all(sqlite::Blob{fingerprint}, revoked_us)
                .run();
        }
        return changed;
    });
}

// Stores a device credential, optionally tied to the account session that minted it. The steps
// follow create_session, but these rows carry no expiry: they last until revoked, or until evicted
// by the account's limit.
void SQLiteAccountRepository::create_persistent_session(const std::string& fingerprint, const std::string& account_id,
                                                        UtcTime issued_at, const std::optional<std::string>& minted_by) {
    detail::validate_fingerprint(fingerprint);
    if (minted_by) detail::validate_fingerprint(*minted_by);
    detail::validate_account_id(account_id);
    std::int64_t issued_us = detail::datetime_to_micros(issued_at);
    const char* sentence = "persistent session could not be stored";
    write_resolving(
        sentence,
        [&] {
            detail::require_active_account(db_, account_id, "persistent session account does not exist",
                                           "persistent session account is inactive");
            // Minted with an account session that a logout has ended since
            // it was read: refused, as a launch is, so that no device
            // credential outlives the logout meant to end it.
            if (minted_by &&
                !db_.prepare("SELECT 1 FROM auth_sessions WHERE fingerprint = ?1 AND account_id = ?2 AND "
                             "revoked_at_us IS NULL AND issued_at_us <= ?3 AND expires_at_us > ?3")
                     .bind_all(sqlite::Blob{*minted_by}, account_id, issued_us)
                     .step()) {
                throw detail::AccountInactiveError("persistent session account session is not live");
            }
            // Only revoked rows can be swept, since there is no expiry to test; as in
            // create_session, this comes before the count so that they take no slots.
            db_.prepare("DELETE FROM persistent_sessions WHERE account_id = ?1 AND revoked_at_us IS NOT NULL")
                .bind_all(account_id)
                .run();
            std::int64_t count = count_rows(db_, "SELECT count(*) FROM persistent_sessions WHERE account_id = ?1",
                                            account_id, "persistent session count is invalid");
            // Same arithmetic as for account sessions: at the limit exactly, excess is 1 and one
            // credential makes way for the new one.
            std::int64_t excess = count - MAX_PERSISTENT_SESSIONS_PER_ACCOUNT + 1;
            if (excess > 0) {
                // The least recently used device goes first, not the oldest one, so a long-held
                // credential in regular use outlasts a newer idle one. Issue time and then
                // fingerprint settle ties.
                db_.prepare(
                       "DELETE FROM persistent_sessions WHERE fingerprint IN (SELECT fingerprint FROM "
                       "persistent_sessions WHERE account_id = ?1 "
                       "ORDER BY last_used_at_us, issued_at_us, fingerprint LIMIT ?2)")
                    .bind_all(account_id, excess)
                    .run();
            }
            const std::optional<sqlite::Blob> minter =
                minted_by ? std::optional<sqlite::Blob>(sqlite::Blob{*minted_by}) : std::nullopt;
            // The issue time is bound to last_used_at_us as well, so a credential not yet used
            // ranks in the eviction order by when it was issued.
            db_.prepare(
                   "INSERT INTO persistent_sessions (fingerprint, account_id, issued_at_us, last_used_at_us, "
                   "revoked_at_us, minted_by) VALUES (?1, ?2, ?3, ?3, NULL, ?4)")
                .bind_all(sqlite::Blob{fingerprint}, account_id, issued_us, minter)
                .run();
        },
        [&] {
            // Looks for the fingerprint itself, so a collision is reported only when a row with it
            // really exists.
            if (exists("SELECT 1 FROM persistent_sessions WHERE fingerprint = ?1", sqlite::Blob{fingerprint},
                       sentence)) {
                throw detail::SessionIdentifierCollision("persistent session identifier collision");
            }
        });
}

// Resolves a device credential to its active account and records the use. It is a write, unlike
// active_session, because the recorded time decides which credential create_persistent_session
// evicts.
std::optional<Account> SQLiteAccountRepository::account_for_persistent_session(const std::string& fingerprint,
                                                                              UtcTime used_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t used_us = detail::datetime_to_micros(used_at);
    return write("persistent session could not be read", [&]() -> std::optional<Account> {
        auto row = db_.prepare(std::string("SELECT ") + detail::ACCOUNT_COLUMNS +
                               " FROM persistent_sessions p JOIN accounts a ON a.account_id = p.account_id "
                               "WHERE p.fingerprint = ?1 AND p.revoked_at_us IS NULL AND p.issued_at_us <= ?2 "
                               "AND a.active = 1");
        row.bind_all(sqlite::Blob{fingerprint}, used_us);
        if (!row.step()) return std::nullopt;
        Account account = decode_account(row, 0);
        // The max keeps the last use from moving backwards when calls arrive out of order: with
        // 900 stored, a use at 850 leaves 900.
        db_.prepare(
               "UPDATE persistent_sessions SET last_used_at_us = max(last_used_at_us, ?2) "
               "WHERE fingerprint = ?1 AND revoked_at_us IS NULL")
            .bind_all(sqlite::Blob{fingerprint}, used_us)
            .run();
        // The account is handed out only if the use was recorded on a credential that is still
        // unrevoked.
        if (db_.changes() != 1) return std::nullopt;
        return account;
    });
}

// Ends the live device credentials minted by the given account session, without touching that
// session. The fingerprint is the minter's, not a credential's own.
bool SQLiteAccountRepository::revoke_persistent_sessions_minted_by(const std::string& fingerprint,
                                                                   UtcTime revoked_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t revoked_us = detail::revocation_micros(revoked_at);
    // Looked at first: a bearer that minted nothing live (any guessed one
    // among them) costs no write.
    const bool any = read("persistent sessions could not be read", [&] {
        return db_.prepare("SELECT 1 FROM persistent_sessions WHERE minted_by = ?1 AND revoked_at_us IS NULL LIMIT 1")
            .bind_all(sqlite::Blob{fingerprint})
            .step();
    });
    if (!any) return false;
    return write("persistent sessions could not be revoked", [&] {
        db_.prepare(
               "UPDATE persistent_sessions SET revoked_at_us = max(issued_at_us, ?2) "
               "WHERE minted_by = ?1 AND revoked_at_us IS NULL")
            .bind_all(sqlite::Blob{fingerprint}, revoked_us)
            .run();
        // The answer comes from the update, not from the earlier look, so if the credentials were
        // revoked between the two steps the result is false.
        return db_.changes() > 0;
    });
}

// Ends a single device credential by its own fingerprint. False means it was unknown or already
// revoked, and an earlier revocation time is not overwritten.
bool SQLiteAccountRepository::revoke_persistent_session(const std::string& fingerprint, UtcTime revoked_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t revoked_us = detail::revocation_micros(revoked_at);
    return write("persistent session could not be revoked", [&] {
        db_.prepare(
               "UPDATE persistent_sessions SET revoked_at_us = max(issued_at_us, ?2) "
               "WHERE fingerprint = ?1 AND revoked_at_us IS NULL")
            .bind_all(sqlite::Blob{fingerprint}, revoked_us)
            .run();
        return db_.changes() == 1;
    });
}

// An inactive account gives the same empty result as one that does not exist.
std::optional<Account> SQLiteAccountRepository::account_by_id(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return read("account could not be read", [&]() -> std::optional<Account> {
        auto row = db_.prepare(std::string("SELECT ") + detail::ACCOUNT_COLUMNS +
                               " FROM accounts a WHERE a.account_id = ?1 AND a.active = 1");
        row.bind_all(account_id);
        if (!row.step()) return std::nullopt;
        return decode_account(row, 0);
    });
}

// Lists the fingerprints of the account's sessions live at now, earliest issued first, and returns
// an empty list when there are none. Only auth_sessions is consulted, so the account's active flag
// plays no part in the result.
std::vector<std::string> SQLiteAccountRepository::live_session_fingerprints(const std::string& account_id,
                                                                            UtcTime now) {
    detail::validate_account_id(account_id);
    const std::int64_t now_us = detail::datetime_to_micros(now);
    return read("session could not be read", [&] {
        auto row = db_.prepare(
            "SELECT fingerprint FROM auth_sessions WHERE account_id = ?1 AND revoked_at_us IS NULL "
            "AND issued_at_us <= ?2 AND ?2 < expires_at_us ORDER BY issued_at_us, fingerprint");
        row.bind_all(account_id, now_us);
        std::vector<std::string> out;
        while (row.step()) {
            std::optional<std::string> fingerprint = row.blob_at(0);
            // Fingerprints are raw 32-byte blobs, not text. One damaged row fails the whole call,
            // so a caller never gets a list with a session silently left out.
            if (!fingerprint || fingerprint->size() != 32) throw AccountStorageError("stored session is invalid");
            out.push_back(std::move(*fingerprint));
        }
        return out;
    });
}

}  // namespace brackmoor::server::accounts
