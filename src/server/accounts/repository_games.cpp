// Legacy game identities, the public account list and the game-session ledger.
#include "server/accounts/sqlite_account_repository_impl.hpp"

namespace brackmoor::server::accounts {

namespace {

// The connected rows of the ledger, or of one account's.
std::vector<GameSessionHearing::Row> connected_game_sessions(sqlite::Connection& db, const std::string* account_id) {
    // A null account id selects the whole ledger, and then the text has no ?1 to bind. Rows still
    // waiting to connect are filtered out here, so they never become candidates for eviction in
    // create_game_session.
    auto rows = db.prepare(account_id != nullptr
                               ? "SELECT fingerprint, account_id, connected_at_us FROM game_sessions "
                                 "WHERE connected_at_us IS NOT NULL AND account_id = ?1"
                               : "SELECT fingerprint, account_id, connected_at_us FROM game_sessions "
                                 "WHERE connected_at_us IS NOT NULL");
    if (account_id != nullptr) rows.bind_all(*account_id);
    std::vector<GameSessionHearing::Row> connected;
    while (rows.step()) {
        auto fingerprint = rows.blob_at(0);
        auto account = rows.text_at(1);
        auto connected_us = rows.int_at(2);
        // One unreadable row fails the call rather than being skipped, since a skipped session
        // would look absent to hearing_.
        if (!fingerprint || !account || !connected_us) throw AccountStorageError("stored game session is invalid");
        connected.push_back({std::move(*fingerprint), std::move(*account), *connected_us});
    }
    return connected;
}

}  // namespace

// Inactive accounts are answered too, as the query does not look at the account row. An account
// without an identity gives nullopt, while a row that does not decode throws.
std::optional<GameIdentity> SQLiteAccountRepository::game_identity_for_account(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return read_beside("game identity could not be read", [&](sqlite::Connection& db) -> std::optional<GameIdentity> {
        // The statement is prepared on the connection handed in, which may be a pooled reader
        // instead of db_; using db_ inside this body would defeat the separate read path.
        auto row = db.prepare_kept(std::string("SELECT ") + detail::IDENTITY_COLUMNS +
                                   " FROM game_identities g WHERE g.account_id = ?1");
        row.bind_all(account_id);
        if (!row.step()) return std::nullopt;
        auto stored_id = row.text_at(0);
        if (!stored_id) throw AccountStorageError("stored game identity is invalid");
        return decode_identity_row(*stored_id, row, 0);
    });
}

std::optional<std::string> SQLiteAccountRepository::account_id_for_veltane_user_id(std::int64_t veltane_user_id) {
    // Rejected before the database is touched, so an impossible number is a validation error and a
    // possible but unknown one is nullopt.
    if (veltane_user_id < 1 || veltane_user_id > SIGNED_INT32_MAX) {
        throw AccountValidationError("veltane user identifier is invalid");
    }
    return read("game identity could not be read", [&]() -> std::optional<std::string> {
        auto row = db_.prepare("SELECT account_id FROM game_identities WHERE veltane_user_id = ?1");
        row.bind_all(veltane_user_id);
        if (!row.step()) return std::nullopt;
        auto account_id = row.text_at(0);
        if (!account_id || !detail::is_account_id(*account_id)) {
            throw AccountStorageError("stored game identity is invalid");
        }
        return account_id;
    });
}

// The inner query picks the most recently seen active accounts and the outer one orders them by
// creation. With limit 2, last-seen times A=30, B=20, C=10 and creation order C, B, A, the result
// is B, A. The limit applies before the join, so it bounds the accounts considered.
std::vector<PublicAccountIdentity> SQLiteAccountRepository::active_public_accounts(std::int64_t limit) {
    if (limit < 1 || limit > 10000) throw AccountValidationError("public account limit is invalid");
    const char* sentence = "public accounts could not be read";
    // The leaderboards list every account each rebuild: beside the writer,
    // never behind a commit's flush.
    return read_beside(sentence, [&](sqlite::Connection& db) {
        std::vector<PublicAccountIdentity> accounts;
        auto rows = db.prepare_kept(std::string("SELECT ") + detail::ACCOUNT_COLUMNS + ", " +
                                    detail::IDENTITY_COLUMNS +
                                    " FROM accounts a JOIN game_identities g ON g.account_id = a.account_id "
                                    "WHERE a.account_id IN (SELECT account_id FROM accounts WHERE active = 1 "
                                    "ORDER BY last_seen_at_us DESC, created_at_us, account_id LIMIT ?1) "
                                    "ORDER BY a.created_at_us, a.account_id");
        rows.bind_all(limit);
        try {
            while (rows.step()) {
                Account account = decode_account(rows, 0);
                // The account columns fill positions 0 to 7, so the identity columns start at 8.
                // Adding a column to ACCOUNT_COLUMNS means moving this offset here and wherever
                // the two lists are joined.
                GameIdentity identity = decode_identity_row(account.account_id(), rows, 8);
                accounts.emplace_back(std::move(account), std::move(identity));
            }
        } catch (const AccountError&) {
            throw AccountStorageError(sentence);
        }
        return accounts;
    });
}

// Shared lookup behind the three active_public_account methods. The column name is pasted into the
// SQL text, so it has to be a fixed name written in code, while the value travels through ?1. An
// inactive account and an unknown one both give nullopt, so callers cannot tell them apart.
template <class Key>
std::optional<PublicAccountIdentity> SQLiteAccountRepository::find_active_public(const char* where,
                                                                                 const Key& key) {
    return read("public accounts could not be read", [&]() -> std::optional<PublicAccountIdentity> {
        auto row = db_.prepare(std::string("SELECT ") + detail::ACCOUNT_COLUMNS + ", " + detail::IDENTITY_COLUMNS +
                               " FROM accounts a JOIN game_identities g ON g.account_id = a.account_id "
                               "WHERE a.active = 1 AND " + where + " = ?1");
        row.bind_all(key);
        if (!row.step()) return std::nullopt;
        Account account = decode_account(row, 0);
        GameIdentity identity = decode_identity_row(account.account_id(), row, 8);
        return PublicAccountIdentity(std::move(account), std::move(identity));
    });
}

std::optional<PublicAccountIdentity> SQLiteAccountRepository::active_public_account(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return find_active_public("a.account_id", account_id);
}

std::optional<PublicAccountIdentity> SQLiteAccountRepository::active_public_account_for_veltane_user_id(
    std::int64_t veltane_user_id) {
    if (veltane_user_id < 1 || veltane_user_id > SIGNED_INT32_MAX) {
        throw AccountValidationError("veltane user identifier is invalid");
    }
    return find_active_public("g.veltane_user_id", veltane_user_id);
}

// Expects the key form of a username and does not derive it: a display spelling that is not a
// valid key is refused, not normalized.
std::optional<PublicAccountIdentity> SQLiteAccountRepository::active_public_account_for_username_key(
    const std::string& username_key) {
    if (!detail::is_username_key(username_key)) throw AccountValidationError("username is invalid");
    return find_active_public("a.username_key", username_key);
}

// An unknown account id changes no row and is not reported.
void SQLiteAccountRepository::mark_account_seen(const std::string& account_id, UtcTime seen_at) {
    detail::validate_account_id(account_id);
    const std::int64_t seen_us = detail::datetime_to_micros(seen_at);
    write("account activity could not be stored", [&] { raise_last_seen(account_id, seen_us); });
}

// Issues a bare UPDATE and starts no write of its own, so it can be used inside a write body, as
// mark_account_seen does. The max keeps the time from moving backwards: with 500 stored, a late
// report of 300 leaves 500.
void SQLiteAccountRepository::raise_last_seen(const std::string& account_id, std::int64_t seen_us) {
    db_.prepare("UPDATE accounts SET last_seen_at_us = max(last_seen_at_us, ?2) WHERE account_id = ?1")
        .bind_all(account_id, seen_us)
        .run();
}

// Stores a new, not yet connected session. The order inside the write matters: check the account,
// check the launching bearer, sweep dead rows, count, make room, insert. The issue time serves as
// the current time in all of these steps, so the result depends on the arguments and the stored
// rows, not on a clock read here.
void SQLiteAccountRepository::create_game_session(const std::string& fingerprint,
                                                  const std::string& access_token_fingerprint,
                                                  const std::string& account_id, const std::string& launch_context,
                                                  UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at,
                                                  const std::string& launching_session) {
    detail::validate_fingerprint(fingerprint);
    detail::validate_fingerprint(access_token_fingerprint);
    detail::validate_fingerprint(launching_session);
    detail::validate_account_id(account_id);
    detail::validate_game_session_context(launch_context);
    detail::validate_game_session_times(issued_at, connect_expires_at, expires_at);
    std::int64_t issued_us = detail::datetime_to_micros(issued_at);
    const char* sentence = "game session could not be stored";
    write_resolving(
        sentence,
        [&] {
            detail::require_active_account(db_, account_id, "game session account does not exist",
                                           "game session account is inactive");
            // The launching bearer, in the transaction that writes the row: a
            // logout or reset that committed first has revoked it, one that
            // commits later revokes this row.
            auto bearer = db_.prepare(
                "SELECT 1 FROM auth_sessions WHERE fingerprint = ?1 AND account_id = ?2 AND revoked_at_us IS NULL "
                "AND issued_at_us <= ?3 AND ?3 < expires_at_us");
            bearer.bind_all(sqlite::Blob{launching_session}, account_id, issued_us);
            if (!bearer.step()) throw InvalidSessionError();
            // Dead rows of every account make room; live rows are never evicted.
            db_.prepare(
                   "DELETE FROM game_sessions WHERE revoked_at_us IS NOT NULL OR expires_at_us <= ?1 "
                   "OR (connected_at_us IS NULL AND connect_expires_at_us <= ?1)")
                .bind_all(issued_us)
                .run();
            auto counts = db_.prepare(
                "SELECT (SELECT count(*) FROM game_sessions WHERE account_id = ?1), "
                "(SELECT count(*) FROM game_sessions)");
            counts.bind_all(account_id);
            if (!counts.step()) throw AccountStorageError("game session count is invalid");
            auto mine = counts.int_at(0);
            auto total = counts.int_at(1);
            if (!mine || !total || *mine < 0 || *total < 0) throw AccountStorageError("game session count is invalid");
            // At a full bound a row whose game is silent gives way: the
            // account's own at its share, else one of the account holding
            // the most silent rows. A row in its connect window or heard
            // within the silence never does.
            if (*mine >= MAX_GAME_SESSIONS_PER_ACCOUNT || *total >= MAX_GAME_SESSIONS_TOTAL) {
                const bool own = *mine >= MAX_GAME_SESSIONS_PER_ACCOUNT;
                std::optional<std::string> silent =
                    hearing_.give_way(connected_game_sessions(db_, own ? &account_id : nullptr), issued_us, !own);
                if (!silent) throw GameSessionCapacityError();
                db_.prepare("DELETE FROM game_sessions WHERE fingerprint = ?1").bind_all(sqlite::Blob{*silent}).run();
            } else if (hearing_.needs_pruning()) {
                hearing_.forget_absent(connected_game_sessions(db_, nullptr));
            }
            // Both connected_at_us and revoked_at_us start as NULL; connect_game_session and
            // revoke_game_session fill them in.
            db_.prepare(
                   "INSERT INTO game_sessions (fingerprint, account_id, access_token_fingerprint, launch_context, "
                   "issued_at_us, connect_expires_at_us, expires_at_us, connected_at_us, revoked_at_us) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL)")
                .bind_all(sqlite::Blob{fingerprint}, account_id, sqlite::Blob{access_token_fingerprint},
                          sqlite::Blob{launch_context}, issued_us, detail::datetime_to_micros(connect_expires_at),
                          detail::datetime_to_micros(expires_at))
                .run();
        },
        [&] {
            // Tells the two reported causes apart: if the fingerprint is already stored the new
            // one collided, otherwise the account row is taken to be missing.
            if (exists("SELECT 1 FROM game_sessions WHERE fingerprint = ?1", sqlite::Blob{fingerprint}, sentence)) {
                throw GameSessionCollisionError();
            }
            throw AccountStorageError("game session account does not exist");
        });
}

// Returns the session only while it is live at the given time: active account, not revoked,
// already issued and not expired. The connect deadline counts until the session connects and no
// longer matters afterwards. Expiry is exclusive, so a session ending at 100 is found at 99 and
// gone at 100.
std::optional<GameSessionRecord> SQLiteAccountRepository::game_session(const std::string& fingerprint, UtcTime now) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t now_us = detail::datetime_to_micros(now);
    const char* sentence = "game session could not be read";
    return read_beside(sentence, [&](sqlite::Connection& db) -> std::optional<GameSessionRecord> {
        // Fingerprints are bound as BLOB because they are stored as BLOB; SQLite does not treat a
        // TEXT value with the same bytes as equal.
        auto row = db.prepare_kept(std::string("SELECT ") + detail::ACCOUNT_COLUMNS + ", " +
                                   detail::GAME_SESSION_COLUMNS +
                                   " FROM game_sessions g JOIN accounts a ON a.account_id = g.account_id "
                                   "WHERE g.fingerprint = ?1 AND a.active = 1 AND g.revoked_at_us IS NULL "
                                   "AND g.issued_at_us <= ?2 AND ?2 < g.expires_at_us "
                                   "AND (g.connected_at_us IS NOT NULL OR ?2 < g.connect_expires_at_us)");
        row.bind_all(sqlite::Blob{fingerprint}, now_us);
        if (!row.step()) return std::nullopt;
        Account account = decode_account(row, 0);
        return decode_game_session(account, row, 8);
    });
}

// True once per session. Every condition sits in the one UPDATE, so checking and connecting cannot
// be separated: a second call finds connected_at_us filled, changes no row and returns false. The
// strict upper bound matches decode_game_session, which refuses a connect time at or past the
// deadline.
bool SQLiteAccountRepository::connect_game_session(const std::string& fingerprint, UtcTime connected_at) {
    detail::validate_fingerprint(fingerprint);
    std::int64_t connected_us = detail::datetime_to_micros(connected_at);
    return write("game session could not be connected", [&] {
        db_.prepare(
               "UPDATE game_sessions SET connected_at_us = ?2 WHERE fingerprint = ?1 AND connected_at_us IS NULL "
               "AND revoked_at_us IS NULL AND issued_at_us <= ?2 AND ?2 < connect_expires_at_us "
               "AND ?2 < expires_at_us "
               // A lookup of the one owner, not a list of every active account.
               "AND EXISTS (SELECT 1 FROM accounts a WHERE a.account_id = game_sessions.account_id "
               "AND a.active = 1)")
            .bind_all(sqlite::Blob{fingerprint}, connected_us)
            .run();
        if (db_.changes() != 1) return false;
        // Its game is heard from its connect on.
        hearing_.hear(fingerprint, connected_us);
        return true;
    });
}

// The account id is part of the condition, so naming another account's session changes nothing and
// returns false, as does revoking twice.
bool SQLiteAccountRepository::revoke_game_session(const std::string& fingerprint, const std::string& account_id,
                                                  UtcTime revoked_at) {
    detail::validate_fingerprint(fingerprint);
    detail::validate_account_id(account_id);
    std::int64_t revoked_us = detail::revocation_micros(revoked_at);
    return write("game session could not be revoked", [&] {
        db_.prepare(
               "UPDATE game_sessions SET revoked_at_us = max(?3, issued_at_us) "
               "WHERE fingerprint = ?1 AND account_id = ?2 AND revoked_at_us IS NULL")
            .bind_all(sqlite::Blob{fingerprint}, account_id, revoked_us)
            .run();
        return db_.changes() == 1;
    });
}

// Goes to hearing_ without opening a write, so frequent reports from a running game cost no commit
// here. What it records is what give_way later weighs when a bound is full.
bool SQLiteAccountRepository::hear_game_session(const std::string& fingerprint, UtcTime heard_at) {
    detail::validate_fingerprint(fingerprint);
    return hearing_.hear(fingerprint, detail::datetime_to_micros(heard_at));
}

}  // namespace brackmoor::server::accounts
