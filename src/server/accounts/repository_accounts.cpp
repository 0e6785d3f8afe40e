// Registration rows, credentials, password envelopes and seed assignments.
#include "server/accounts/game_identity.hpp"
#include "server/accounts/sqlite_account_repository_impl.hpp"

namespace brackmoor::server::accounts {

namespace {

// The six password columns compared as one envelope.
constexpr const char* ENVELOPE_MATCHES =
    "password_scheme = ?8 AND password_n = ?9 AND password_r = ?10 AND password_p = ?11 "
    "AND password_salt = ?12 AND password_digest = ?13";

// Fills six consecutive parameters starting at `first`, in the order scheme, n, r, p, salt,
// digest. Each statement that uses it must number its password columns in that same order: `first`
// = 8 covers ?8 to ?13, which is what both `ENVELOPE_MATCHES` and the insert in `insert_account`
// expect.
void bind_envelope(sqlite::Statement& statement, int first, const detail::PasswordHash& envelope) {
    statement.bind(first, envelope.scheme)
        .bind(first + 1, envelope.n)
        .bind(first + 2, envelope.r)
        .bind(first + 3, envelope.p)
        .bind(first + 4, sqlite::Blob{envelope.salt})
        .bind(first + 5, sqlite::Blob{envelope.digest});
}

// Replaces the account's envelope only while it still holds `expected`.
bool replace_envelope(sqlite::Connection& db, const std::string& account_id, const detail::PasswordHash& expected,
                      const detail::PasswordHash& replacement) {
    // The comparison sits in the WHERE clause, so checking the old envelope and storing the new
    // one are a single statement with no gap between them. ?1 is the account and ?2 to ?7 the
    // replacement, which is why `ENVELOPE_MATCHES` starts at ?8.
    auto update = db.prepare(
        std::string("UPDATE accounts SET password_scheme = ?2, password_n = ?3, password_r = ?4, "
                    "password_p = ?5, password_salt = ?6, password_digest = ?7 WHERE account_id = ?1 AND ") +
        ENVELOPE_MATCHES);
    update.bind(1, account_id);
    bind_envelope(update, 2, replacement);
    bind_envelope(update, 8, expected);
    update.run();
    // No changed row means that the account is unknown or that its envelope is no longer
    // `expected`; the two cases are not told apart.
    return db.changes() == 1;
}

}  // namespace

// Checks and converts all the account's input before a write begins, so a bad value is refused
// without touching a table. Both create methods call it first and hand the result to
// `insert_account`, which relies on these checks and does not repeat them.
SQLiteAccountRepository::PreparedAccount SQLiteAccountRepository::prepare_account(
    const std::string& account_id, const std::string& username, const std::string& username_key,
    const std::string& display_name, const detail::PasswordHash& password_hash, UtcTime created_at) const {
    detail::validate_account_id(account_id);
    auto [name, key] = detail::normalize_username(username);
    // The key is derived again from the username and the caller's copy must equal it, so a stored
    // key cannot disagree with the stored name.
    if (key != username_key) throw AccountValidationError("username key is invalid");
    std::string normalized = detail::normalize_display_name(display_name);
    ProfileEnvelope profile;
    // Running out of memory passes through unchanged, while any other standard exception from the
    // codec becomes an AccountStorageError with a fixed message that carries none of the codec's
    // own text.
    try {
        profile = codec_->protect(normalized);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw AccountStorageError("profile protection failed");
    }
    validate_profile_envelope(profile);
    detail::validate_password_hash(password_hash);
    std::int64_t created_us = detail::datetime_to_micros(created_at);
    // The account holds the normalized username and display name, so what the create methods
    // return is what was stored, not the caller's raw spelling.
    return PreparedAccount{Account(account_id, name, normalized, created_at), key, profile, password_hash, created_us};
}

// Gives the account the next free ordinal and derives its game identity from it. SQLite keeps in
// `sqlite_sequence` the largest ordinal the table has ever held, so deleting a row does not free
// its number. With no entry yet the first ordinal is 1; an entry of 41 gives 42. The read and the
// insert must stay in one write, or two accounts could pick the same ordinal.
void SQLiteAccountRepository::insert_game_identity(const std::string& account_id) {
    detail::validate_account_id(account_id);
    std::int64_t ordinal = 1;
    auto sequence = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'game_identities'");
    if (sequence.step()) {
        auto value = sequence.int_at(0);
        // An entry equal to the maximum is still valid, since that ordinal may be handed out
        // (maximum - 1 gives the maximum). It only leaves no successor, hence the separate
        // capacity error below.
        if (!value || *value < 1 || *value > MAX_VELTANE_IDENTITY_ORDINAL) {
            throw AccountStorageError("game identity sequence is invalid");
        }
        if (*value == MAX_VELTANE_IDENTITY_ORDINAL) throw AccountStorageError("game identity capacity is exhausted");
        ordinal = *value + 1;
    }
    GameIdentity identity = detail::game_identity_for_ordinal(account_id, ordinal);
    db_.prepare(
           "INSERT INTO game_identities (account_id, ordinal, veltane_user_id, veltane_account_id, uuid) "
           "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(account_id, ordinal, identity.veltane_user_id(), identity.veltane_account_id(), identity.uuid())
        .run();
}

// Writes the rows that together make up one account, so it has to run inside a write opened by the
// caller; a failure in a later insert must take the account row with it.
void SQLiteAccountRepository::insert_account(const PreparedAccount& prepared) {
    // ?14 appears twice: a new account counts as last seen at the moment it was created.
    auto insert = db_.prepare(
        "INSERT INTO accounts (account_id, username, username_key, profile_format, profile_version, "
        "profile_key_id, profile_payload, password_scheme, password_n, password_r, password_p, password_salt, "
        "password_digest, created_at_us, last_seen_at_us) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)");
    // Binds ?1 to ?7 only; the envelope then takes ?8 to ?13 and the creation time ?14. Adding a
    // column before the password columns shifts all of these numbers.
    insert.bind_all(prepared.account.account_id(), prepared.account.username(), prepared.username_key,
                    prepared.profile.format, prepared.profile.version, prepared.profile.key_id,
                    sqlite::Blob{prepared.profile.payload});
    bind_envelope(insert, 8, prepared.password_hash);
    insert.bind(14, prepared.created_at_us);
    insert.run();
    insert_game_identity(prepared.account.account_id());
    // A repository without a policy writes no assignment, and `seed_policy_for_account` later
    // returns nothing for such an account.
    if (seed_policy_) {
        db_.prepare(
               "INSERT INTO account_seed_assignments (account_id, policy_schema, policy_id, digest_format, "
               "content_sha256) VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind_all(prepared.account.account_id(), seed_policy_->schema(), seed_policy_->policy_id(),
                      seed_policy_->digest_format(), seed_policy_->content_sha256())
            .run();
    }
}

Account SQLiteAccountRepository::create_account(const std::string& account_id, const std::string& username,
                                                const std::string& username_key, const std::string& display_name,
                                                const detail::PasswordHash& password_hash, UtcTime created_at) {
    std::lock_guard lock(mutex_);
    require_open();
    PreparedAccount prepared = prepare_account(account_id, username, username_key, display_name, password_hash,
                                               created_at);
    // The first callable does the inserts; the second names the conflict when they are refused, by
    // looking at what is already stored.
    write_resolving_held(
        "account could not be stored", [&] { insert_account(prepared); },
        [&] {
            // The username is tested first because it is the conflict a user can resolve by
            // choosing another name. Without a match the refusal is reported as an identifier
            // collision, with no further query.
            if (exists("SELECT 1 FROM accounts WHERE username_key = ?1", prepared.username_key,
                       "account uniqueness could not be checked")) {
                throw UsernameUnavailableError();
            }
            throw detail::AccountIdentifierCollision();
        });
    return prepared.account;
}

// Stores the account, its first session and its sign-in network in one write, so a registration
// cannot leave an account without the session it was promised. `created_at` doubles as the
// session's issue time.
Account SQLiteAccountRepository::create_account_with_session(
    const std::string& account_id, const std::string& username, const std::string& username_key,
    const std::string& display_name, const detail::PasswordHash& password_hash, UtcTime created_at,
    const std::string& session_fingerprint, UtcTime session_expires_at, const std::optional<std::string>& network) {
    if (network) detail::validate_sign_in_network(*network);
    std::lock_guard lock(mutex_);
    require_open();
    PreparedAccount prepared = prepare_account(account_id, username, username_key, display_name, password_hash,
                                               created_at);
    detail::validate_fingerprint(session_fingerprint);
    std::int64_t expires_us = detail::datetime_to_micros(session_expires_at);
    // The lifetime must be above zero and at most `MAX_SESSION_TTL`, counted in microseconds. An
    // expiry equal to the creation time is refused; one exactly `MAX_SESSION_TTL` later is
    // accepted.
    if (expires_us <= prepared.created_at_us || expires_us - prepared.created_at_us > MAX_SESSION_TTL.count()) {
        throw AccountValidationError("session lifetime is invalid");
    }
    write_resolving_held(
        "account and session could not be stored",
        [&] {
            // The account goes in first: `note_sign_in_network` looks up its row and would
            // silently do nothing if it were not there yet.
            insert_account(prepared);
            db_.prepare(
                   "INSERT INTO auth_sessions (fingerprint, account_id, issued_at_us, expires_at_us, revoked_at_us) "
                   "VALUES (?1, ?2, ?3, ?4, NULL)")
                .bind_all(sqlite::Blob{session_fingerprint}, prepared.account.account_id(), prepared.created_at_us,
                          expires_us)
                .run();
            note_sign_in_network(prepared.account.account_id(), network);
        },
        [&] {
            // The checks run from username to account id to fingerprint, and the first match
            // decides the error, so a request that clashes on both username and id is reported as
            // an unavailable username. If none matches, the callable returns without throwing and
            // leaves the outcome to `write_resolving_held`.
            if (exists("SELECT 1 FROM accounts WHERE username_key = ?1", prepared.username_key,
                       "account uniqueness could not be checked")) {
                throw UsernameUnavailableError();
            }
            if (exists("SELECT 1 FROM accounts WHERE account_id = ?1", prepared.account.account_id(),
                       "session account could not be checked")) {
                throw detail::AccountIdentifierCollision();
            }
            if (exists("SELECT 1 FROM auth_sessions WHERE fingerprint = ?1", sqlite::Blob{session_fingerprint},
                       "session uniqueness could not be checked")) {
                throw detail::SessionIdentifierCollision();
            }
        });
    return prepared.account;
}

// Moves `network` to the front of the account's stored list. It reads the list, changes it and
// writes it back, so it must run inside the caller's write or a concurrent sign-in could be lost.
// A missing network or an unknown account changes nothing.
void SQLiteAccountRepository::note_sign_in_network(const std::string& account_id,
                                                   const std::optional<std::string>& network) {
    if (!network) return;
    auto row = db_.prepare("SELECT sign_in_networks FROM accounts WHERE account_id = ?1");
    row.bind_all(account_id);
    if (!row.step()) return;
    std::vector<std::string> networks = detail::decode_sign_in_networks(row.blob_at(0));
    // Removing the old entry before inserting keeps the list free of duplicates: A, B, C with a
    // sign-in from B becomes B, A, C. Because this comes before the size cut, a repeated network
    // does not push out another; only a new one on a full list drops the oldest.
    std::erase(networks, *network);
    networks.insert(networks.begin(), *network);
    if (networks.size() > MAX_SIGN_IN_NETWORKS) networks.resize(MAX_SIGN_IN_NETWORKS);
    // The entries are joined without separators, which can be split again only because they all
    // have the same fixed length.
    std::string stored;
    for (const std::string& kept : networks) stored += kept;
    db_.prepare("UPDATE accounts SET sign_in_networks = ?2 WHERE account_id = ?1")
        .bind_all(account_id, sqlite::Blob{stored})
        .run();
}

std::vector<std::string> SQLiteAccountRepository::sign_in_networks_for_username(const std::string& username_key) {
    if (!detail::is_username_key(username_key)) throw AccountValidationError("username key is invalid");
    // The query uses the connection handed to the callable, not `db_`. An unknown key gives an
    // empty list, just like an account with no noted networks.
    return read_beside("sign-in networks could not be read", [&](sqlite::Connection& db) {
        auto row = db.prepare_kept("SELECT sign_in_networks FROM accounts WHERE username_key = ?1");
        row.bind_all(username_key);
        if (!row.step()) return std::vector<std::string>{};
        return detail::decode_sign_in_networks(row.blob_at(0));
    });
}

// Inactive accounts are returned too, with `active` false, so the caller has to check the flag.
// Nothing is returned only when no account has the key; a damaged row throws instead.
std::optional<detail::AccountCredential> SQLiteAccountRepository::credential_for_username(
    const std::string& username_key) {
    if (!detail::is_username_key(username_key)) throw AccountValidationError("username key is invalid");
    return read("account credentials could not be read", [&]() -> std::optional<detail::AccountCredential> {
        auto row = db_.prepare(std::string("SELECT ") + detail::ACCOUNT_COLUMNS +
                               ", a.password_scheme, a.password_n, a.password_r, a.password_p, a.password_salt, "
                               "a.password_digest, a.active FROM accounts a WHERE a.username_key = ?1");
        row.bind_all(username_key);
        if (!row.step()) return std::nullopt;
        Account account = decode_account(row, 0);
        const char* sentence = "stored account credentials are invalid";
        // The envelope starts at index 8 because `ACCOUNT_COLUMNS` fills 0 to 7. A change to that
        // list moves all the indexes from here on.
        auto scheme = row.text_at(8);
        auto n = row.int_at(9);
        auto r = row.int_at(10);
        auto p = row.int_at(11);
        auto salt = row.blob_at(12);
        auto digest = row.blob_at(13);
        auto active = row.int_at(14);
        if (!scheme || !n || !r || !p || !salt || !digest || !active || (*active != 0 && *active != 1)) {
            throw AccountStorageError(sentence);
        }
        detail::PasswordHash envelope{*scheme, *n, *r, *p, *salt, *digest};
        // The validator's message is replaced so that a missing column and a malformed envelope
        // are reported with the same sentence.
        try {
            detail::validate_password_hash(envelope);
        } catch (const AccountStorageError&) {
            throw AccountStorageError(sentence);
        }
        return detail::AccountCredential{std::move(account), std::move(envelope), *active == 1};
    });
}

std::optional<AccountSeedPolicyReference> SQLiteAccountRepository::seed_policy_for_account(
    const std::string& account_id) {
    detail::validate_account_id(account_id);
    return read_beside("account seed assignment could not be read",
                       [&](sqlite::Connection& db) -> std::optional<AccountSeedPolicyReference> {
        auto row = db.prepare_kept(
            "SELECT policy_schema, policy_id, digest_format, content_sha256 FROM account_seed_assignments "
            "WHERE account_id = ?1");
        row.bind_all(account_id);
        // No row can mean an unknown account or one created without a policy; the caller cannot
        // tell which.
        if (!row.step()) return std::nullopt;
        return decode_seed_reference(row, 0);
    });
}

// Swaps the envelope only while `expected` is still stored. If two callers read the same envelope
// and both try to upgrade it, the second finds the first one's replacement, gets false and
// overwrites nothing.
bool SQLiteAccountRepository::replace_password_hash(const std::string& account_id,
                                                    const detail::PasswordHash& expected,
                                                    const detail::PasswordHash& replacement) {
    detail::validate_account_id(account_id);
    detail::validate_password_hash(expected);
    detail::validate_password_hash(replacement);
    return write("password hash could not be upgraded",
                 [&] { return replace_envelope(db_, account_id, expected, replacement); });
}

// Replaces the envelope and ends the account's account, game and persistent sessions in one write,
// so no session opened under the old password outlives a successful reset.
bool SQLiteAccountRepository::replace_password_hash_and_revoke_sessions(const std::string& account_id,
                                                                        const detail::PasswordHash& expected,
                                                                        const detail::PasswordHash& replacement,
                                                                        UtcTime revoked_at) {
    detail::validate_account_id(account_id);
    detail::validate_password_hash(expected);
    detail::validate_password_hash(replacement);
    std::int64_t revoked_us = detail::revocation_micros(revoked_at);
    return write("password reset could not be applied", [&] {
        // The swap comes first and decides the rest: when the envelope is no longer `expected`,
        // the sessions are left as they were.
        if (!replace_envelope(db_, account_id, expected, replacement)) return false;
        // `max` keeps a revocation from being dated before the session's issue: issued at 500 and
        // reset at 400 is stored as 500. Sessions already revoked are skipped and keep their
        // earlier time, and an account without live sessions still counts as a successful reset.
        for (const char* sql :
             {"UPDATE auth_sessions SET revoked_at_us = max(?1, issued_at_us) "
              "WHERE account_id = ?2 AND revoked_at_us IS NULL",
              "UPDATE game_sessions SET revoked_at_us = max(?1, issued_at_us) "
              "WHERE account_id = ?2 AND revoked_at_us IS NULL",
              "UPDATE persistent_sessions SET revoked_at_us = max(?1, issued_at_us) "
              "WHERE account_id = ?2 AND revoked_at_us IS NULL"}) {
            db_.prepare(sql).bind_all(revoked_us, account_id).run();
        }
        return true;
    });
}

}  // namespace brackmoor::server::accounts
