/*
 * Builds and upgrades the account database in numbered steps. apply_migrations makes sure the
 * bookkeeping table exists, then runs the SQL of each wanted version in ascending order, writes a
 * row for it and moves user_version forward. Step 3 also needs code, because existing accounts
 * must be given identities that SQL alone does not compute. The table constraints repeat the size,
 * range and ordering rules of the records, so a bad row is refused at the insert. expected_tables
 * describes the finished layout as plain data and must change together with the steps.
 */
#include "server/accounts/schema.hpp"

#include <string>

#include "server/accounts/errors.hpp"
#include "server/accounts/game_identity.hpp"
#include "server/accounts/records.hpp"
#include "server/accounts/sqlite_account_repository.hpp"

namespace brackmoor::server::accounts::detail {

namespace {

// IF NOT EXISTS lets this run against a database that already has the table. The primary key on
// version means a step recorded once cannot be recorded again: a second insert fails as a
// constraint error.
constexpr const char* CREATE_MIGRATIONS = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at_us INTEGER NOT NULL CHECK (applied_at_us > 0)
) STRICT)sql";

// length() counts characters for TEXT and bytes for BLOB, so the salt is exactly 16 bytes and the
// digest 32. Uniqueness rests on username_key alone and compares bytes, so any folding of case has
// to happen before the key is written. The scrypt bounds limit the cost of a stored row: N = 32768
// with r = 8 needs about 128 * 32768 * 8 bytes, or 32 MiB. Parameters outside these ranges are
// refused until a later step alters the table.
constexpr const char* MIGRATION_1 = R"sql(
CREATE TABLE accounts (
    account_id TEXT NOT NULL PRIMARY KEY CHECK (length(account_id) = 32),
    username TEXT NOT NULL CHECK (length(username) BETWEEN 3 AND 32),
    username_key TEXT NOT NULL UNIQUE COLLATE BINARY CHECK (length(username_key) BETWEEN 3 AND 32),
    profile_format TEXT NOT NULL CHECK (length(profile_format) BETWEEN 1 AND 32),
    profile_version INTEGER NOT NULL CHECK (profile_version BETWEEN 1 AND 2147483647),
    profile_key_id TEXT CHECK (profile_key_id IS NULL OR length(profile_key_id) BETWEEN 1 AND 64),
    profile_payload BLOB NOT NULL CHECK (length(profile_payload) BETWEEN 1 AND 1024),
    password_scheme TEXT NOT NULL CHECK (password_scheme = 'scrypt-v1'),
    password_n INTEGER NOT NULL CHECK (password_n BETWEEN 16384 AND 32768),
    password_r INTEGER NOT NULL CHECK (password_r BETWEEN 1 AND 8),
    password_p INTEGER NOT NULL CHECK (password_p BETWEEN 1 AND 3),
    password_salt BLOB NOT NULL CHECK (length(password_salt) = 16),
    password_digest BLOB NOT NULL CHECK (length(password_digest) = 32),
    created_at_us INTEGER NOT NULL CHECK (created_at_us > 0)
) STRICT)sql";

// Only the token's 32-byte fingerprint is a column here, so a lookup must compute the fingerprint
// first. The cascade removes an account's sessions with the account, but SQLite acts on it only on
// connections where foreign key enforcement is on. The account index spares that delete a full
// scan, and the expiry index does the same for queries by expiry time.
constexpr const char* MIGRATION_2 = R"sql(
CREATE TABLE auth_sessions (
    fingerprint BLOB NOT NULL PRIMARY KEY CHECK (length(fingerprint) = 32),
    account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
    issued_at_us INTEGER NOT NULL CHECK (issued_at_us > 0),
    expires_at_us INTEGER NOT NULL CHECK (expires_at_us > issued_at_us),
    revoked_at_us INTEGER
) STRICT;
CREATE INDEX auth_sessions_account_idx ON auth_sessions(account_id);
CREATE INDEX auth_sessions_expiry_idx ON auth_sessions(expires_at_us);
)sql";

// Both numeric ids derive from the ordinal: ordinal 1 gives 1 and 2, ordinal 2 gives 3 and 4. User
// ids are therefore odd and account ids even, so no number appears in both columns. The largest
// ordinal, 1073741823, gives 2147483645 and 2147483646, which still fit a signed 32-bit integer.
// AUTOINCREMENT keeps the ordinal of a deleted account from being handed out again. The uuid check
// wants dashes at positions 9, 14, 19 and 24 and 32 lowercase hex digits once dashes are removed,
// which rules out a fifth dash.
constexpr const char* MIGRATION_3 = R"sql(
CREATE TABLE game_identities (
    account_id TEXT NOT NULL UNIQUE COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT CHECK (ordinal BETWEEN 1 AND 1073741823),
    veltane_user_id INTEGER NOT NULL UNIQUE CHECK (veltane_user_id BETWEEN 1 AND 2147483647),
    veltane_account_id INTEGER NOT NULL UNIQUE CHECK (veltane_account_id BETWEEN 1 AND 2147483647),
    uuid TEXT NOT NULL UNIQUE COLLATE BINARY CHECK (
        length(uuid) = 36 AND uuid = lower(uuid)
        AND substr(uuid, 9, 1) = '-' AND substr(uuid, 14, 1) = '-'
        AND substr(uuid, 19, 1) = '-' AND substr(uuid, 24, 1) = '-'
        AND length(replace(uuid, '-', '')) = 32
        AND replace(uuid, '-', '') NOT GLOB '*[^0-9a-f]*'),
    CHECK (veltane_user_id = 2 * ordinal - 1),
    CHECK (veltane_account_id = 2 * ordinal),
    CHECK (veltane_user_id <> veltane_account_id)
) STRICT)sql";

// The times must satisfy issued < connect expiry < expiry, and a connection must fall inside the
// first window. With 100, 200 and 300, connected_at_us may be 100 to 199, while 200 is already too
// late. NULL means not connected or not revoked. The access token fingerprint is no foreign key,
// so deleting an auth_sessions row leaves the game session in place.
constexpr const char* MIGRATION_4 = R"sql(
CREATE TABLE game_sessions (
    fingerprint BLOB NOT NULL PRIMARY KEY CHECK (length(fingerprint) = 32),
    account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
    access_token_fingerprint BLOB NOT NULL CHECK (length(access_token_fingerprint) = 32),
    launch_context BLOB NOT NULL CHECK (length(launch_context) BETWEEN 1 AND 4096),
    issued_at_us INTEGER NOT NULL CHECK (issued_at_us > 0),
    connect_expires_at_us INTEGER NOT NULL CHECK (connect_expires_at_us > issued_at_us),
    expires_at_us INTEGER NOT NULL CHECK (expires_at_us > connect_expires_at_us),
    connected_at_us INTEGER CHECK (connected_at_us IS NULL OR
        (connected_at_us >= issued_at_us AND connected_at_us < connect_expires_at_us)),
    revoked_at_us INTEGER CHECK (revoked_at_us IS NULL OR revoked_at_us >= issued_at_us)
) STRICT;
CREATE INDEX game_sessions_account_idx ON game_sessions(account_id);
CREATE INDEX game_sessions_expiry_idx ON game_sessions(expires_at_us);
CREATE INDEX game_sessions_connect_expiry_idx ON game_sessions(connect_expires_at_us);
)sql";

// The primary key on account_id allows one assignment per account, so replacing one takes an
// update or a delete first. The digest must be 64 uppercase hex digits, the opposite case from the
// uuid in game_identities; a lowercase digest is rejected, not converted.
constexpr const char* MIGRATION_5 = R"sql(
CREATE TABLE account_seed_assignments (
    account_id TEXT NOT NULL PRIMARY KEY COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    policy_schema TEXT NOT NULL COLLATE BINARY CHECK (length(policy_schema) BETWEEN 4 AND 128),
    policy_id TEXT NOT NULL COLLATE BINARY CHECK (length(policy_id) BETWEEN 1 AND 128),
    digest_format TEXT NOT NULL COLLATE BINARY CHECK (digest_format = 'sha256-canonical-json-v1'),
    content_sha256 TEXT NOT NULL COLLATE BINARY CHECK (
        length(content_sha256) = 64 AND content_sha256 = upper(content_sha256)
        AND content_sha256 NOT GLOB '*[^0-9A-F]*')
) STRICT)sql";

// SQLite adds a NOT NULL column only with a non-null default, and that default also fills the
// existing rows, so accounts from before this step become active.
constexpr const char* MIGRATION_6 = R"sql(
ALTER TABLE accounts ADD COLUMN active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)))sql";

// A request has a direction, so A to B and B to A are separate rows and may both exist. A
// friendship has none: the smaller id must go in account_low_id, which leaves one possible row per
// pair, and code that writes or looks up a pair has to order the two ids first. Each primary key
// already serves searches by its first column; the extra indexes serve searches by the second,
// including the cascade when that account is deleted.
constexpr const char* MIGRATION_7 = R"sql(
CREATE TABLE friend_requests (
    sender_account_id TEXT NOT NULL COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    recipient_account_id TEXT NOT NULL COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    created_at_us INTEGER NOT NULL CHECK (created_at_us > 0),
    PRIMARY KEY (sender_account_id, recipient_account_id),
    CHECK (sender_account_id <> recipient_account_id)
) STRICT;
CREATE INDEX friend_requests_recipient_idx ON friend_requests(recipient_account_id);
CREATE TABLE friendships (
    account_low_id TEXT NOT NULL COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    account_high_id TEXT NOT NULL COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    created_at_us INTEGER NOT NULL CHECK (created_at_us > 0),
    PRIMARY KEY (account_low_id, account_high_id),
    CHECK (account_low_id < account_high_id)
) STRICT;
CREATE INDEX friendships_high_idx ON friendships(account_high_id);
)sql";

// There is no expiry column: a row holds only its issue, last use and revocation times, so any age
// limit has to be worked out from those by the reader. The last_used index supports finding rows
// by idle time.
constexpr const char* MIGRATION_8 = R"sql(
CREATE TABLE persistent_sessions (
    fingerprint BLOB NOT NULL PRIMARY KEY CHECK (length(fingerprint) = 32),
    account_id TEXT NOT NULL COLLATE BINARY REFERENCES accounts(account_id) ON DELETE CASCADE,
    issued_at_us INTEGER NOT NULL CHECK (issued_at_us > 0),
    last_used_at_us INTEGER NOT NULL CHECK (last_used_at_us >= issued_at_us),
    revoked_at_us INTEGER CHECK (revoked_at_us IS NULL OR revoked_at_us >= issued_at_us)
) STRICT;
CREATE INDEX persistent_sessions_account_idx ON persistent_sessions(account_id);
CREATE INDEX persistent_sessions_last_used_idx ON persistent_sessions(last_used_at_us);
)sql";

// When an account was last seen (registration, sign-in, persistent-session
// refresh, game-session creation): the public account list keeps the most
// recently seen accounts. Existing accounts start from their creation.
constexpr const char* MIGRATION_9 = R"sql(
ALTER TABLE accounts ADD COLUMN last_seen_at_us INTEGER NOT NULL DEFAULT 0 CHECK (last_seen_at_us >= 0);
UPDATE accounts SET last_seen_at_us = created_at_us;
CREATE INDEX accounts_last_seen_idx ON accounts(last_seen_at_us);
)sql";

// The networks an account was last signed in from (see
// SignInNetworkStore): existing accounts start with none. A migration's text
// never changes once shipped; the bound it checks is the list's.
static_assert(MAX_SIGN_IN_NETWORKS * SIGN_IN_NETWORK_LENGTH == 36 && SIGN_IN_NETWORK_LENGTH == 9,
              "migration 10 checks the stored sign-in network list");
// The list is one blob of 9-byte entries with no separator or count: 18 bytes hold two entries, 36
// bytes the maximum of four, and 20 bytes fail the remainder check.
constexpr const char* MIGRATION_10 = R"sql(
ALTER TABLE accounts ADD COLUMN sign_in_networks BLOB NOT NULL DEFAULT x'' CHECK (
    length(sign_in_networks) <= 36 AND length(sign_in_networks) % 9 = 0)
)sql";

// The account session a persistent session was minted with: that session's
// logout ends it too, so a device credential whose answer never reached
// the launcher that asked for it ends with the access bearer it was asked
// with. Existing persistent sessions name none.
constexpr const char* MIGRATION_11 = R"sql(
ALTER TABLE persistent_sessions ADD COLUMN minted_by BLOB CHECK (minted_by IS NULL OR length(minted_by) = 32);
CREATE INDEX persistent_sessions_minted_by_idx ON persistent_sessions(minted_by) WHERE minted_by IS NOT NULL;
)sql";

// Migration 3 gives every existing account its identity, oldest first.
void backfill_game_identities(sqlite::Connection& db) {
    auto count = db.prepare("SELECT count(*) FROM accounts");
    if (!count.step()) throw AccountStorageError("stored account count is invalid");
    // int_at answers absent for a value that is not an integer, so a wrong type and a negative
    // count end in the same error.
    auto total = count.int_at(0);
    if (!total || *total < 0) throw AccountStorageError("stored account count is invalid");
    // Checked before the first insert, so too many accounts stop the step at once and not after a
    // long run of inserts.
    if (*total > MAX_VELTANE_IDENTITY_ORDINAL) throw AccountStorageError("game identity capacity is exhausted");

    // Accounts created in the same microsecond are ordered by id, which makes the numbering
    // repeatable for the same data.
    auto accounts = db.prepare("SELECT account_id FROM accounts ORDER BY created_at_us, account_id");
    auto insert = db.prepare(
        "INSERT INTO game_identities (account_id, ordinal, veltane_user_id, veltane_account_id, uuid) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    // Raised before use, so the first account gets ordinal 1, the lowest the table accepts.
    // Ordinals given explicitly here also move the AUTOINCREMENT counter, so later accounts
    // continue after the last one.
    std::int64_t ordinal = 0;
    while (accounts.step()) {
        auto account_id = accounts.text_at(0);
        if (!account_id || !is_account_id(*account_id)) throw AccountStorageError("stored account identity is invalid");
        ++ordinal;
        GameIdentity identity = game_identity_for_ordinal(*account_id, ordinal);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before bind_all on every pass after the first.
        insert.reset();
        insert.bind_all(*account_id, ordinal, identity.veltane_user_id(), identity.veltane_account_id(),
                        identity.uuid());
        insert.run();
    }
}

}  // namespace

void ensure_migrations_table(sqlite::Connection& db) { db.exec(CREATE_MIGRATIONS); }

// Runs the steps after from_version up to target, or up to SCHEMA_VERSION if that is lower: from 2
// to 4 runs steps 3 and 4, and from equal to target runs none. from_version must not be negative,
// since it indexes the array. No transaction is opened here, so whether a failed step leaves
// partial work behind depends on the one the caller holds.
void apply_migrations(sqlite::Connection& db, int from_version, int target) {
    ensure_migrations_table(db);
    // Position is version minus one, so new steps go at the end, and SCHEMA_VERSION must not
    // exceed the number of entries.
    static const char* const steps[] = {MIGRATION_1, MIGRATION_2, MIGRATION_3, MIGRATION_4,
                                        MIGRATION_5, MIGRATION_6, MIGRATION_7, MIGRATION_8,
                                        MIGRATION_9, MIGRATION_10, MIGRATION_11};
    auto record = db.prepare("INSERT INTO schema_migrations (version, applied_at_us) VALUES (?1, ?2)");
    for (int version = from_version + 1; version <= target && version <= SCHEMA_VERSION; ++version) {
        db.exec(steps[version - 1]);
        // Has to follow the step's SQL, which creates the table it fills, and precede the version
        // record, so that version 3 is not recorded without its identities.
        if (version == 3) backfill_game_identities(db);
        record.reset();
        record.bind_all(version, datetime_to_micros(system_utc_now()));
        record.run();
        // The version is one of ours, never outside input.
        db.exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
    }
}

// Each column gives its name, type, not-null flag and place in the primary key, counted from 1,
// with 0 for columns outside it. The two columns of friend_requests' key are therefore 1 and 2.
// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<ExpectedTable>& expected_tables() {
    // Columns added by ALTER TABLE come last, in the order of their steps, as the engine appends
    // them. schema_migrations.version has a not-null flag of 0 because its declaration lacks NOT
    // NULL, unlike game_identities.ordinal.
    static const std::vector<ExpectedTable> tables = {
        {"schema_migrations", {{"version", "INTEGER", 0, 1}, {"applied_at_us", "INTEGER", 1, 0}}},
        {"accounts",
         {{"account_id", "TEXT", 1, 1},
          {"username", "TEXT", 1, 0},
          {"username_key", "TEXT", 1, 0},
          {"profile_format", "TEXT", 1, 0},
          {"profile_version", "INTEGER", 1, 0},
          {"profile_key_id", "TEXT", 0, 0},
          {"profile_payload", "BLOB", 1, 0},
          {"password_scheme", "TEXT", 1, 0},
          {"password_n", "INTEGER", 1, 0},
          {"password_r", "INTEGER", 1, 0},
          {"password_p", "INTEGER", 1, 0},
          {"password_salt", "BLOB", 1, 0},
          {"password_digest", "BLOB", 1, 0},
          {"created_at_us", "INTEGER", 1, 0},
          {"active", "INTEGER", 1, 0},
          {"last_seen_at_us", "INTEGER", 1, 0},
          {"sign_in_networks", "BLOB", 1, 0}}},
        {"auth_sessions",
         {{"fingerprint", "BLOB", 1, 1},
          {"account_id", "TEXT", 1, 0},
          {"issued_at_us", "INTEGER", 1, 0},
          {"expires_at_us", "INTEGER", 1, 0},
          {"revoked_at_us", "INTEGER", 0, 0}}},
        {"game_identities",
         {{"account_id", "TEXT", 1, 0},
          {"ordinal", "INTEGER", 1, 1},
          {"veltane_user_id", "INTEGER", 1, 0},
          {"veltane_account_id", "INTEGER", 1, 0},
          {"uuid", "TEXT", 1, 0}}},
        {"game_sessions",
         {{"fingerprint", "BLOB", 1, 1},
          {"account_id", "TEXT", 1, 0},
          {"access_token_fingerprint", "BLOB", 1, 0},
          {"launch_context", "BLOB", 1, 0},
          {"issued_at_us", "INTEGER", 1, 0},
          {"connect_expires_at_us", "INTEGER", 1, 0},
          {"expires_at_us", "INTEGER", 1, 0},
          {"connected_at_us", "INTEGER", 0, 0},
          {"revoked_at_us", "INTEGER", 0, 0}}},
        {"account_seed_assignments",
         {{"account_id", "TEXT", 1, 1},
          {"policy_schema", "TEXT", 1, 0},
          {"policy_id", "TEXT", 1, 0},
          {"digest_format", "TEXT", 1, 0},
          {"content_sha256", "TEXT", 1, 0}}},
        {"friend_requests",
         {{"sender_account_id", "TEXT", 1, 1},
          {"recipient_account_id", "TEXT", 1, 2},
          {"created_at_us", "INTEGER", 1, 0}}},
        {"friendships",
         {{"account_low_id", "TEXT", 1, 1}, {"account_high_id", "TEXT", 1, 2}, {"created_at_us", "INTEGER", 1, 0}}},
        {"persistent_sessions",
         {{"fingerprint", "BLOB", 1, 1},
          {"account_id", "TEXT", 1, 0},
          {"issued_at_us", "INTEGER", 1, 0},
          {"last_used_at_us", "INTEGER", 1, 0},
          {"revoked_at_us", "INTEGER", 0, 0},
          {"minted_by", "BLOB", 0, 0}}},
    };
    return tables;
}

}  // namespace brackmoor::server::accounts::detail
