// Opening, configuring, migrating, self-checking and closing the account
// database, and the row decoders every operation shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/files.hpp"
#include "server/accounts/game_identity.hpp"
#include "server/accounts/schema.hpp"
#include "server/accounts/sqlite_account_repository_impl.hpp"

namespace brackmoor::server::accounts {

namespace fs = std::filesystem;

namespace {

constexpr const char* MEMORY_PATH = ":memory:";

// The file database's sidecars, which must stay owner-only like the file.
void restrict_modes(const fs::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string name = path.string() + suffix;
        ::chmod(name.c_str(), 0600);  // a missing sidecar or a refusal is ignored
    }
}

// Expands "~" and "~/..." through HOME; something like "~name/db" is taken as an ordinary relative
// path. The result is absolute with existing links resolved, so later opens by the readers do not
// depend on the working directory. The file itself need not exist yet.
fs::path resolve_database_path(const std::string& text) {
    fs::path path(text);
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') throw AccountStorageError("account database path is unavailable");
        // For "~" nothing is left after the first character; for "~/db" both leading characters
        // are dropped, since joining HOME with "/db" would give "/db".
        path = fs::path(home) / text.substr(text.size() == 1 ? 1 : 2);
    }
    if (path.empty()) throw AccountStorageError("account database path is unavailable");
    try {
        return fs::weakly_canonical(fs::absolute(path));
    } catch (const fs::filesystem_error&) {
        throw AccountStorageError("account database path is unavailable");
    }
}

// Creates the file owner-only unless it exists; an existing file is untouched
// and must be a regular file (a folder, a FIFO or a dangling link is refused
// before the engine ever opens it).
void create_database_file(const fs::path& path) {
    try {
        files::make_directories(path.parent_path(), 0700);
    } catch (const std::exception&) {
        throw AccountStorageError("account database path is unavailable");
    }
    // O_EXCL makes creating and testing for existence one step, so the file is either made here
    // with owner-only mode or reported as EEXIST. The empty file is valid input for SQLite, which
    // lets the engine open it later without permission to create.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno != EEXIST) throw AccountStorageError("account database path is unavailable");
        // Stays empty if the entry cannot be examined, and is then refused in the same way as a
        // non-regular file.
        std::optional<files::EntryInfo> entry;
        try {
            entry = files::examine_entry(path);
        } catch (const files::FileError&) {
        }
        if (!entry || entry->type != files::EntryType::regular) {
            throw AccountStorageError("account database path is unavailable");
        }
        return;
    }
    if (::close(fd) != 0) throw AccountStorageError("account database could not be initialized");
}

// What self_check needs to know of an index besides its columns. The origin separates a primary
// key and a UNIQUE constraint from a plain CREATE INDEX.
struct IndexInfo {
    bool unique = false;
    std::string origin;  // "pk", "u" or "c"
};

using IndexMap = std::map<std::vector<std::string>, IndexInfo>;

// Keys the table's indexes by their columns in index order, so (a, b) and (b, a) are different
// entries. Two indexes over the same columns are refused, because the map could hold just one and
// a check might then look at the wrong one.
IndexMap index_map(sqlite::Connection& db, const char* table) {
    IndexMap map;
    auto list = db.prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?1, 'main')");
    list.bind_all(table);
    while (list.step()) {
        auto name = list.text_at(0);
        auto unique = list.int_at(1);
        auto origin = list.text_at(2);
        if (!name || !unique || !origin) throw AccountStorageError("account schema indexes are ambiguous");
        std::vector<std::string> columns;
        // An indexed expression has no column name and is kept as an empty string, so it cannot
        // pass for a named column.
        auto info = db.prepare("SELECT name FROM pragma_index_info(?1, 'main') ORDER BY seqno");
        info.bind_all(*name);
        while (info.step()) columns.push_back(info.text_at(0).value_or(std::string()));
        if (columns.empty() || map.contains(columns)) throw AccountStorageError("account schema indexes are ambiguous");
        map.emplace(std::move(columns), IndexInfo{*unique != 0, *origin});
    }
    return map;
}

// The columns must match exactly; an index that merely starts with them does not count. Leaving
// out the last argument accepts unique and non-unique alike, which suits primary keys, unique by
// nature.
bool has_index(const IndexMap& map, std::vector<std::string> columns, const char* origin,
               std::optional<bool> unique = std::nullopt) {
    auto it = map.find(columns);
    if (it == map.end() || it->second.origin != origin) return false;
    return !unique || it->second.unique == *unique;
}

// One row of SQLite's foreign key list, which has a row per column. A key over two columns
// therefore shows up as two rows with the same id.
struct ForeignKey {
    std::int64_t id;
    std::string table;
    std::string from;
    std::optional<std::string> to;
    std::string on_delete;
};

std::vector<ForeignKey> foreign_keys(sqlite::Connection& db, const char* table) {
    std::vector<ForeignKey> keys;
    auto list = db.prepare("SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1, 'main')");
    list.bind_all(table);
    while (list.step()) {
        keys.push_back(ForeignKey{list.int_at(0).value_or(-1), list.text_at(1).value_or(""),
                                  list.text_at(2).value_or(""), list.text_at(3), list.text_at(4).value_or("")});
    }
    return keys;
}

// A cascading reference from `column` to accounts(account_id).
bool is_account_reference(const ForeignKey& key, const char* column) {
    // SQLite reports no target column when the declaration names the table alone, which means the
    // parent's primary key. self_check separately requires that key to be account_id, so a null
    // here is accepted.
    return key.table == "accounts" && key.from == column && (!key.to || *key.to == "account_id") &&
           key.on_delete == "CASCADE";
}

bool single_account_reference(sqlite::Connection& db, const char* table, const char* column) {
    auto keys = foreign_keys(db, table);
    return keys.size() == 1 && is_account_reference(keys[0], column);
}

bool pair_account_references(sqlite::Connection& db, const char* table, const char* first, const char* second) {
    auto keys = foreign_keys(db, table);
    // Different ids prove two separate references. Two rows with one id would be a single key over
    // both columns, which is another constraint.
    if (keys.size() != 2 || keys[0].id == keys[1].id) return false;
    // Both orders are accepted, so the check does not depend on how SQLite lists the keys.
    return (is_account_reference(keys[0], first) && is_account_reference(keys[1], second)) ||
           (is_account_reference(keys[0], second) && is_account_reference(keys[1], first));
}

// True when the query yields at least one row.
bool any_row(sqlite::Connection& db, const char* sql) { return db.prepare(sql).step(); }

// A query without a row gives nullopt, so callers compare against an expected value and a missing
// row fails like a wrong one.
std::optional<std::int64_t> single_int(sqlite::Connection& db, const char* sql) {
    auto statement = db.prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.int_at(0);
}

void require(bool condition, const char* sentence) {
    if (!condition) throw AccountStorageError(sentence);
}

}  // namespace

// Opens in a strict order: file, connection settings, migrations with self-check, WAL, file modes,
// and last the readers. A failure at any step after the open closes the handle before the
// exception leaves, because the destructor does not run for an object whose constructor threw.
SQLiteAccountRepository::SQLiteAccountRepository(const std::string& path, SQLiteAccountRepositoryOptions options) {
    double timeout = options.timeout_seconds;
    // The isfinite test is needed for NaN, which passes both range comparisons. Accepted values
    // are 0.1 to 60 seconds; 0.25 becomes 250 milliseconds below.
    if (!std::isfinite(timeout) || timeout < 0.1 || timeout > 60.0) {
        throw AccountValidationError("database timeout is invalid");
    }
    busy_timeout_ms_ = static_cast<int>(timeout * 1000.0);
    codec_ = options.profile_codec ? options.profile_codec : std::make_shared<PlaintextProfileCodec>();
    if (options.new_account_seed_policy) {
        // The assignment table holds schemas of at most 128 characters; a
        // longer one would fail every registration, so refuse it now.
        if (options.new_account_seed_policy->schema().size() > 128) {
            throw AccountValidationError("new-account seed policy is invalid");
        }
        seed_policy_ = std::move(options.new_account_seed_policy);
    }

    // Held to the end of the constructor, with readers_mutex_ taken inside it. close() uses the
    // same order, and new code that needs both should too.
    std::lock_guard lock(mutex_);
    std::string engine_path;
    if (path == MEMORY_PATH) {
        in_memory_ = true;
        engine_path = MEMORY_PATH;
    } else {
        fs::path resolved = resolve_database_path(path);
        create_database_file(resolved);
        path_ = resolved;
        engine_path = resolved.string();
    }
    try {
        // Creation is refused to the engine: the file was already made by create_database_file
        // with owner-only mode.
        db_.open(engine_path, /*allow_create=*/false);
        closed_ = false;
        configure();
        run_migrations();
        // Only a file whose schema was accepted is switched to WAL: the
        // journal mode is stored in the file, and a refused file (another
        // program's database among them) must stay exactly as it was.
        if (!in_memory_) db_.exec("PRAGMA journal_mode = WAL");
        // Done after the switch to WAL, since that is when the sidecar files can appear.
        if (path_) restrict_modes(*path_);
        std::lock_guard readers(readers_mutex_);
        // Readers stay off for an in-memory database: a second connection to ":memory:" would open
        // its own empty database. For a file they are enabled last, so none can exist before the
        // schema is accepted and WAL is on.
        readers_open_ = !in_memory_;
    } catch (const AccountStorageError&) {
        db_.close_quietly();
        closed_ = true;
        throw;
    } catch (const std::bad_alloc&) {
        db_.close_quietly();
        closed_ = true;
        throw;
    } catch (const std::exception&) {
        db_.close_quietly();
        closed_ = true;
        throw AccountStorageError("account database could not be opened");
    }
}

SQLiteAccountRepository::~SQLiteAccountRepository() {
    try {
        close();
    } catch (...) {  // a destructor reports nothing; the handle is released either way
    }
}

// Settings that belong to the connection and are lost when it closes. They have to be made before
// run_migrations, because SQLite ignores a change of foreign_keys inside a transaction. The busy
// timeout comes first so that it already covers the statements after it.
void SQLiteAccountRepository::configure() {
    db_.set_busy_timeout(busy_timeout_ms_);
    db_.exec("PRAGMA foreign_keys = ON");
    db_.exec("PRAGMA trusted_schema = OFF");
    // Makes SQLite overwrite deleted content with zeros, so removed rows do not linger in free
    // pages.
    db_.exec("PRAGMA secure_delete = ON");
    db_.exec("PRAGMA temp_store = MEMORY");
    if (!in_memory_) db_.exec("PRAGMA synchronous = FULL");  // of this connection only; WAL follows the schema check
}

// Brings the schema from the recorded version to SCHEMA_VERSION and checks the result in the same
// transaction, so a failed check prevents the migrations from being committed.
void SQLiteAccountRepository::run_migrations() {
    detail::storage_guard("account schema migration failed", [&] {
        transact([&] {
            // History and user version are read before anything is written.
            std::int64_t recorded = 0;
            if (any_row(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'")) {
                auto versions = db_.prepare("SELECT version FROM schema_migrations ORDER BY version");
                while (versions.step()) {
                    auto version = versions.int_at(0);
                    require(version.has_value(), "account schema history is invalid");
                    // Versions must run 1, 2, 3 without gaps. For 1, 2, 4 the third row is
                    // compared with 3 and refused; a history that starts at 2 fails on the first
                    // row.
                    require(*version == recorded + 1, "account schema history is not contiguous");
                    recorded = *version;
                }
            }
            require(recorded <= SCHEMA_VERSION, "account schema is newer than this server");
            auto user_version = single_int(db_, "PRAGMA user_version");
            // A fresh file has no history table and user version 0, so 0 equals 0 and all
            // migrations apply. A file without our history but with a user version of its own is
            // refused here, before anything is written.
            require(user_version && *user_version == recorded, "account schema history and user version disagree");
            detail::apply_migrations(db_, static_cast<int>(recorded), SCHEMA_VERSION);
            self_check();
        });
    });
}

// Refuses to go on if the structure or the stored rows differ from what the other methods rely on.
// It runs at every open, after migrations, and reads all identities, game sessions and seed
// assignments through the row decoders, so its cost grows with those tables.
void SQLiteAccountRepository::self_check() {
    // 1-2: the nine tables, column by column, all STRICT.
    for (const auto& table : detail::expected_tables()) {
        auto columns = db_.prepare("SELECT name, upper(type), \"notnull\", pk FROM pragma_table_info(?1, 'main')");
        columns.bind_all(table.name);
        std::size_t index = 0;
        while (columns.step()) {
            // The position is tested before table.columns is indexed, so a surplus column fails
            // the check instead of reading past the end.
            bool same = index < table.columns.size();
            if (same) {
                const auto& expected = table.columns[index];
                same = columns.text_at(0) == std::optional<std::string>(expected.name) &&
                       columns.text_at(1) == std::optional<std::string>(expected.type) &&
                       columns.int_at(2) == std::optional<std::int64_t>(expected.not_null) &&
                       columns.int_at(3) == std::optional<std::int64_t>(expected.primary_key_position);
            }
            require(same, "account schema structure is invalid");
            ++index;
        }
        // Catches missing columns at the end of a table. A table that does not exist yields no
        // rows and is caught here as well.
        require(index == table.columns.size(), "account schema structure is invalid");
    }
    for (const auto& table : detail::expected_tables()) {
        auto strict = db_.prepare("SELECT \"strict\" FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
        strict.bind_all(table.name);
        require(strict.step() && strict.int_at(0) == std::optional<std::int64_t>(1),
                "account schema tables must be strict");
    }

    // 3-5: accounts.
    auto accounts = index_map(db_, "accounts");
    require(has_index(accounts, {"account_id"}, "pk", true) && has_index(accounts, {"username_key"}, "u", true),
            "account uniqueness indexes are invalid");
    require(has_index(accounts, {"last_seen_at_us"}, "c", false), "account activity index is invalid");
    // Queries elsewhere compare active with 1, so a value outside 0 and 1 would count as inactive
    // without notice.
    require(!any_row(db_, "SELECT 1 FROM accounts WHERE typeof(active) <> 'integer' OR active NOT IN (0, 1)"),
            "stored account status is invalid");
    auto user_version = single_int(db_, "PRAGMA user_version");
    require(user_version == std::optional<std::int64_t>(SCHEMA_VERSION), "account schema user version is invalid");

    // 6: account sessions and the references of the whole database.
    auto sessions = index_map(db_, "auth_sessions");
    require(has_index(sessions, {"fingerprint"}, "pk") && has_index(sessions, {"account_id"}, "c", false) &&
                has_index(sessions, {"expires_at_us"}, "c", false),
            "account session indexes are invalid");
    require(single_account_reference(db_, "auth_sessions", "account_id"), "account session foreign key is invalid");
    // Without a table name SQLite checks every table and returns one row per broken reference. The
    // check is needed although enforcement is on, because rows may have been written by a
    // connection that had it off.
    require(!any_row(db_, "PRAGMA foreign_key_check"), "account database has broken references");

    // 7: persistent sessions.
    auto persistent = index_map(db_, "persistent_sessions");
    require(has_index(persistent, {"fingerprint"}, "pk") && has_index(persistent, {"account_id"}, "c") &&
                has_index(persistent, {"last_used_at_us"}, "c"),
            "persistent session indexes are invalid");
    require(single_account_reference(db_, "persistent_sessions", "account_id"),
            "persistent session foreign key is invalid");
    // Counts sessions that are not revoked, without looking at their age: 16 pass, 17 stop the
    // open.
    require(!any_row(db_,
                     "SELECT 1 FROM persistent_sessions WHERE revoked_at_us IS NULL "
                     "GROUP BY account_id HAVING count(*) > 16"),
            "persistent session count is invalid");

    // 8: legacy identities.
    auto identities = index_map(db_, "game_identities");
    require(has_index(identities, {"account_id"}, "u", true) && has_index(identities, {"veltane_user_id"}, "u", true) &&
                has_index(identities, {"veltane_account_id"}, "u", true) && has_index(identities, {"uuid"}, "u", true),
            "game identity uniqueness indexes are invalid");
    require(single_account_reference(db_, "game_identities", "account_id"), "game identity foreign key is invalid");
    // Reads join accounts to identities, so an account without one would silently drop out of the
    // public lists.
    require(!any_row(db_,
                     "SELECT 1 FROM accounts a WHERE NOT EXISTS "
                     "(SELECT 1 FROM game_identities g WHERE g.account_id = a.account_id)"),
            "account game identity is missing");
    std::int64_t identity_rows = 0;
    std::int64_t largest_ordinal = 0;
    {
        auto rows = db_.prepare(std::string("SELECT ") + detail::IDENTITY_COLUMNS + " FROM game_identities g");
        while (rows.step()) {
            auto account_id = rows.text_at(0);
            require(account_id.has_value(), "stored game identity is invalid");
            // The result is dropped on purpose; the call matters because it throws on a row that
            // does not match its account and ordinal.
            decode_identity_row(*account_id, rows, 0);
            ++identity_rows;
            // Reading the ordinal without a test is allowed because decode_identity_row has just
            // thrown if it was missing.
            largest_ordinal = std::max(largest_ordinal, *rows.int_at(1));
        }
    }
    {
        auto sequence = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'game_identities'");
        std::vector<std::optional<std::int64_t>> entries;
        while (sequence.step()) entries.push_back(sequence.int_at(0));
        // SQLite keeps the highest ordinal ever handed out in this table. With largest stored
        // ordinal 7, a sequence of 9 is fine, since later rows may have been deleted, while 5 is
        // refused. No entry at all is right only when there are no identities.
        bool valid = entries.empty()
                         ? identity_rows == 0
                         : entries.size() == 1 && entries[0] && *entries[0] >= 1 &&
                               *entries[0] <= MAX_VELTANE_IDENTITY_ORDINAL && *entries[0] >= largest_ordinal;
        require(valid, "game identity sequence is invalid");
    }

    // 9: game sessions.
    auto games = index_map(db_, "game_sessions");
    require(has_index(games, {"fingerprint"}, "pk") && has_index(games, {"account_id"}, "c") &&
                has_index(games, {"expires_at_us"}, "c") && has_index(games, {"connect_expires_at_us"}, "c"),
            "game session indexes are invalid");
    require(single_account_reference(db_, "game_sessions", "account_id"), "game session foreign key is invalid");
    auto game_rows = single_int(db_, "SELECT count(*) FROM game_sessions");
    // Dead rows count here too, since they stay until the next create_game_session sweeps them.
    // That method enforces its bounds before inserting, so its own rows stay within these limits.
    require(game_rows && *game_rows >= 0 && *game_rows <= MAX_GAME_SESSIONS_TOTAL &&
                !any_row(db_, "SELECT 1 FROM game_sessions GROUP BY account_id HAVING count(*) > 64"),
            "stored game session count is invalid");
    {
        auto rows = db_.prepare(std::string("SELECT ") + detail::ACCOUNT_COLUMNS + ", " +
                                detail::GAME_SESSION_COLUMNS +
                                " FROM game_sessions g JOIN accounts a ON a.account_id = g.account_id");
        // Revoked and expired rows are decoded as well, so one malformed old row is enough to
        // refuse the open.
        while (rows.step()) {
            Account account = decode_account(rows, 0);
            decode_game_session(account, rows, 8);
        }
    }

    // 10: seed assignments.
    auto seeds = index_map(db_, "account_seed_assignments");
    require(has_index(seeds, {"account_id"}, "pk"), "account seed assignment uniqueness index is invalid");
    require(single_account_reference(db_, "account_seed_assignments", "account_id"),
            "account seed assignment foreign key is invalid");
    {
        auto rows = db_.prepare(
            "SELECT account_id, policy_schema, policy_id, digest_format, content_sha256 FROM account_seed_assignments");
        while (rows.step()) {
            auto account_id = rows.text_at(0);
            // Tested here because decode_seed_reference starts at the policy columns and never
            // sees the account id.
            require(account_id && detail::is_account_id(*account_id), "stored account seed assignment is invalid");
            decode_seed_reference(rows, 1);
        }
    }

    // 11: the friendship graph.
    auto requests = index_map(db_, "friend_requests");
    require(has_index(requests, {"sender_account_id", "recipient_account_id"}, "pk") &&
                has_index(requests, {"recipient_account_id"}, "c"),
            "friend request indexes are invalid");
    auto friendships = index_map(db_, "friendships");
    require(has_index(friendships, {"account_low_id", "account_high_id"}, "pk") &&
                has_index(friendships, {"account_high_id"}, "c"),
            "friendship indexes are invalid");
    require(pair_account_references(db_, "friend_requests", "sender_account_id", "recipient_account_id") &&
                pair_account_references(db_, "friendships", "account_low_id", "account_high_id"),
            "friendship foreign keys are invalid");
    // The graph methods compute the ordered pair before each lookup, so a friendship stored the
    // wrong way round could never be found or removed by them. Strict ordering also rules out a
    // pair of equal ids.
    require(!any_row(db_, "SELECT 1 FROM friend_requests WHERE sender_account_id = recipient_account_id") &&
                !any_row(db_, "SELECT 1 FROM friendships WHERE account_low_id >= account_high_id"),
            "stored friendship graph is invalid");

    // 12: the engine's own check.
    auto quick = db_.prepare("PRAGMA quick_check");
    require(quick.step() && quick.text_at(0) == std::optional<std::string>("ok"),
            "account database integrity check failed");
}

// Expects the caller to hold mutex_, which guards closed_. closed() takes the lock itself and must
// not be called from code that already has it.
void SQLiteAccountRepository::require_open() const {
    if (closed_) throw AccountStorageError("account database is closed");
}

bool SQLiteAccountRepository::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

int SQLiteAccountRepository::schema_version() {
    return read("account schema could not be read", [&] {
        auto version = single_int(db_, "SELECT max(version) FROM schema_migrations");
        require(version == std::optional<std::int64_t>(SCHEMA_VERSION), "account schema version is invalid");
        return SCHEMA_VERSION;
    });
}

// Readers go first, then the WAL is folded into the file, then the handle closes. Calling it again
// does nothing. A reader still lent out is not waited for; give_reader drops it when it comes
// back.
void SQLiteAccountRepository::close() {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard readers(readers_mutex_);
        readers_open_ = false;
        // live_readers_ counts idle and lent connections together. With 3 live and 2 idle, 1
        // remains after this line, and give_reader takes it to 0.
        live_readers_ -= idle_readers_.size();
        idle_readers_.clear();
    }
    if (closed_) return;
    if (!in_memory_) {
        try {
            // Idle readers are closed before this because an open read elsewhere can keep the
            // checkpoint from finishing.
            db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const sqlite::Error&) {  // the WAL stays for the next open
        }
    }
    // Set before the handle is closed, so the repository counts as closed even if that step
    // reports an error.
    closed_ = true;
    try {
        db_.close();
    } catch (const sqlite::Error&) {
        throw AccountStorageError("account database could not be closed");
    }
}

// Lends a read connection, reusing the one returned last or opening a new one. Null is a normal
// answer, meaning that the read should use db_: the database is in memory or closed, the limit is
// reached, or the open failed. A reader obtained here must go back through give_reader, or its
// slot stays taken.
std::unique_ptr<sqlite::Connection> SQLiteAccountRepository::take_reader() {
    {
        std::lock_guard readers(readers_mutex_);
        if (!readers_open_ || !path_) return nullptr;
        if (!idle_readers_.empty()) {
            auto reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            return reader;
        }
        // Each holds the file, its WAL and its shared-memory index open: a
        // few descriptors the service's start-up budget counts.
        if (live_readers_ >= MAX_READERS) return nullptr;
        // The slot is claimed under the lock and the file opened outside it. Other threads are not
        // held up by the open, and several opening at once still cannot exceed MAX_READERS.
        ++live_readers_;
    }
    try {
        auto reader = std::make_unique<sqlite::Connection>();
        reader->open(path_->string(), /*allow_create=*/false);
        reader->set_busy_timeout(busy_timeout_ms_);
        reader->exec("PRAGMA trusted_schema = OFF");
        // Makes SQLite refuse changes on this connection, so a statement that writes fails instead
        // of bypassing the grouped write path.
        reader->exec("PRAGMA query_only = ON");
        return reader;
    } catch (const std::exception&) {
        std::lock_guard readers(readers_mutex_);
        --live_readers_;
        return nullptr;  // the read goes through db_, as every read did
    }
}

void SQLiteAccountRepository::give_reader(std::unique_ptr<sqlite::Connection> reader) noexcept {
    std::lock_guard readers(readers_mutex_);
    if (readers_open_) {
        idle_readers_.push_back(std::move(reader));
    } else {
        // Reached when close() ran while the reader was out. The connection is not kept and closes
        // when the parameter is destroyed.
        --live_readers_;
    }
}

// ---- Row decoders ------------------------------------------------------------

std::string SQLiteAccountRepository::reveal_profile(const sqlite::Statement& row, int first) const {
    const char* sentence = "stored profile could not be revealed";
    try {
        auto format = row.text_at(first);
        auto version = row.int_at(first + 1);
        // Tells a NULL key id, which is allowed, from one that is present but unreadable, which is
        // refused. text_at alone gives an empty optional in both cases.
        bool key_null = row.column_type(first + 2) == sqlite::ColumnType::null;
        auto key_id = row.text_at(first + 2);
        auto payload = row.blob_at(first + 3);
        if (!format || !version || (!key_null && !key_id) || !payload) throw AccountStorageError(sentence);
        ProfileEnvelope envelope{*format, *version, key_id, *payload};
        // The envelope is validated before the codec sees it, so a codec is handed only
        // well-formed input.
        validate_profile_envelope(envelope);
        return detail::normalize_display_name(codec_->reveal(envelope));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw AccountStorageError(sentence);
    }
}

// Columns from `first`: account_id, username, username_key, profile_format,
// profile_version, profile_key_id, profile_payload, created_at_us.
Account SQLiteAccountRepository::decode_account(const sqlite::Statement& row, int first) const {
    const char* sentence = "stored account profile is invalid";
    auto account_id = row.text_at(first);
    auto username = row.text_at(first + 1);
    auto username_key = row.text_at(first + 2);
    if (!account_id || !detail::is_account_id(*account_id) || !username || !username_key) {
        throw AccountStorageError(sentence);
    }
    try {
        // The key is derived again from the stored username and has to agree, since lookups go by
        // the key. A mismatch would let an account be found under a name it does not show.
        if (detail::normalize_username(*username).second != *username_key) throw AccountStorageError(sentence);
    } catch (const AccountValidationError&) {
        throw AccountStorageError(sentence);
    }
    std::string display_name = reveal_profile(row, first + 3);
    auto created = row.int_at(first + 7);
    if (!created) throw AccountStorageError(sentence);
    try {
        return Account(*account_id, *username, display_name, detail::micros_to_datetime(*created));
    } catch (const AccountStorageError&) {
        throw AccountStorageError(sentence);
    }
}

// Columns from `first`: account_id, ordinal, veltane_user_id,
// veltane_account_id, uuid; the account id is passed already read.
GameIdentity SQLiteAccountRepository::decode_identity_row(const std::string& account_id,
                                                          const sqlite::Statement& row, int first) const {
    const char* sentence = "stored game identity is invalid";
    auto ordinal = row.int_at(first + 1);
    auto user_id = row.int_at(first + 2);
    auto legacy_account_id = row.int_at(first + 3);
    auto uuid = row.text_at(first + 4);
    if (!detail::is_account_id(account_id) || !ordinal || !user_id || !legacy_account_id || !uuid) {
        throw AccountStorageError(sentence);
    }
    try {
        GameIdentity stored(*user_id, *legacy_account_id, *uuid);
        // The identity is a function of the account id and ordinal, so it is computed again and
        // compared as a whole. A changed user id, account id or uuid is refused even if it is well
        // formed by itself.
        if (!(stored == detail::game_identity_for_ordinal(account_id, *ordinal))) throw AccountStorageError(sentence);
        return stored;
    } catch (const AccountError&) {
        throw AccountStorageError(sentence);
    }
}

// Columns from `first`: fingerprint, access_token_fingerprint, launch_context,
// issued_at_us, connect_expires_at_us, expires_at_us, connected_at_us,
// revoked_at_us.
GameSessionRecord SQLiteAccountRepository::decode_game_session(const Account& account, const sqlite::Statement& row,
                                                               int first) const {
    const char* sentence = "stored game session is invalid";
    auto fingerprint = row.blob_at(first);
    auto access = row.blob_at(first + 1);
    auto context = row.blob_at(first + 2);
    auto issued = row.int_at(first + 3);
    auto connect = row.int_at(first + 4);
    auto expires = row.int_at(first + 5);
    bool connected_null = row.column_type(first + 6) == sqlite::ColumnType::null;
    auto connected = row.int_at(first + 6);
    bool revoked_null = row.column_type(first + 7) == sqlite::ColumnType::null;
    auto revoked = row.int_at(first + 7);
    // NULL is accepted for the connect and revocation times and nowhere else. Both fingerprints
    // must have the exact length, although the session's own is not part of the returned record.
    if (!fingerprint || fingerprint->size() != FINGERPRINT_BYTES || !access || access->size() != FINGERPRINT_BYTES ||
        !context || !issued || !connect || !expires || (!connected_null && !connected) || (!revoked_null && !revoked)) {
        throw AccountStorageError(sentence);
    }
    try {
        detail::validate_game_session_context(*context);
        UtcTime issued_at = detail::micros_to_datetime(*issued);
        UtcTime connect_at = detail::micros_to_datetime(*connect);
        UtcTime expires_at = detail::micros_to_datetime(*expires);
        detail::validate_game_session_times(issued_at, connect_at, expires_at);
        std::optional<UtcTime> connected_at;
        if (connected) {
            connected_at = detail::micros_to_datetime(*connected);
            // A connect time has to lie in the half-open window from issue to deadline. With issue
            // 100 and deadline 200, 100 and 199 pass and 200 is refused, the same limits
            // connect_game_session writes under.
            if (*connected_at < issued_at || *connected_at >= connect_at) throw AccountStorageError(sentence);
        }
        // The revocation is checked but not returned, so a caller wanting live sessions must
        // filter in its query, as game_session does.
        if (revoked && *revoked < *issued) throw AccountStorageError(sentence);
        return GameSessionRecord(account, issued_at, connect_at, expires_at, connected_at, *access, *context);
    } catch (const AccountError&) {
        throw AccountStorageError(sentence);
    }
}

AccountSeedPolicyReference SQLiteAccountRepository::decode_seed_reference(const sqlite::Statement& row,
                                                                          int first) const {
    const char* sentence = "stored account seed assignment is invalid";
    auto schema = row.text_at(first);
    auto policy_id = row.text_at(first + 1);
    auto digest_format = row.text_at(first + 2);
    auto content = row.text_at(first + 3);
    if (!schema || !policy_id || !digest_format || !content) throw AccountStorageError(sentence);
    try {
        // The constructor takes the content digest before the digest format, the reverse of the
        // column order. Swapping these two strings would still compile.
        return AccountSeedPolicyReference(*schema, *policy_id, *content, *digest_format);
    } catch (const state::AccountSeedPolicyReferenceError&) {
        throw AccountStorageError(sentence);
    }
}


namespace {
// The repository whose group this thread is running, if any: a write from
// inside a write's body cannot wait for the group it belongs to.
thread_local const SQLiteAccountRepository* running_group = nullptr;

// What a write whose work the engine threw away is told; made once, so
// telling it allocates nothing.
std::exception_ptr lost_write() {
    static const std::exception_ptr lost =
        std::make_exception_ptr(std::runtime_error("the write's transaction was rolled back"));
    return lost;
}
}  // namespace

// Counts writes that wait for a group. Those already running were swapped out of the queue and are
// not included.
std::size_t SQLiteAccountRepository::queued_writes() {
    std::lock_guard lock(group_mutex_);
    return queued_writes_.size();
}

// Joins concurrent writes into one transaction and thus one commit. The first thread to find no
// group running becomes the runner for everything queued; the others sleep. If B and C queue while
// A's group runs, one of them wakes and runs both. The outcome is left in write.error, which the
// caller has to inspect. The queue holds a plain pointer, valid because this method returns only
// once the write is done.
void SQLiteAccountRepository::commit_grouped(GroupedWrite& write) {
    if (running_group == this) {
        // As a nested transaction always was: refused.
        write.error = std::make_exception_ptr(std::logic_error("a write cannot start inside another"));
        return;
    }
    std::unique_lock lock(group_mutex_);
    queued_writes_.push_back(&write);
    // The condition is tested again after each wake-up: a woken thread may find its write done,
    // another group running, or itself the next runner.
    while (!write.done) {
        if (group_running_) {
            group_done_.wait(lock);
            continue;
        }
        // This writer runs every write queued so far, its own among them.
        group_running_ = true;
        std::vector<GroupedWrite*> group;
        group.swap(queued_writes_);
        // Released while the group runs so that further writes can queue for the next one.
        // group_running_ keeps a second runner out meanwhile.
        lock.unlock();
        run_group(group);
        lock.lock();
        // Marked only after run_group has returned, when the commit has succeeded or failed, so no
        // caller learns of success before its data is committed.
        for (GroupedWrite* done : group) done->done = true;
        group_running_ = false;
        group_done_.notify_all();
    }
}

// Runs the writes in queue order inside one transaction, with a savepoint around each, so one
// failing write is undone alone and the rest still commit. Failures are recorded in the writes and
// never thrown. The outer loop repeats only after the engine has dropped a transaction midway.
void SQLiteAccountRepository::run_group(const std::vector<GroupedWrite*>& group) noexcept {
    running_group = this;
    // Held for the whole group, commit included, so close() cannot take the connection away
    // between two writes.
    std::lock_guard lock(mutex_);
    std::size_t next = 0;
    while (next < group.size()) {
        const std::size_t first = next;
        bool lost = false;
        try {
            require_open();
            sqlite::ImmediateTransaction transaction(db_);
            for (; next < group.size(); ++next) {
                GroupedWrite& write = *group[next];
                db_.exec("SAVEPOINT grouped_write");
                try {
                    write.body();
                    db_.exec("RELEASE grouped_write");
                } catch (...) {
                    write.error = std::current_exception();
                    if (!db_.in_transaction()) {
                        // The engine rolled the whole transaction back (an I/O
                        // or memory failure): the writes before this one are
                        // gone too; the ones after start a transaction anew.
                        lost = true;
                        ++next;
                        break;
                    }
                    // ROLLBACK TO undoes the write but leaves the savepoint on the stack; the
                    // RELEASE after it removes it, so the next write starts at the same level.
                    db_.exec("ROLLBACK TO grouped_write");
                    db_.exec("RELEASE grouped_write");
                }
            }
            // After a loss there is no transaction left to commit.
            if (!lost) transaction.commit();
        } catch (...) {
            // Nothing from `first` on landed (the transaction rolls back as
            // it goes); none of those writes runs again.
            const std::exception_ptr error = std::current_exception();
            // Covers a closed database and a failed begin or commit. Writes that seemed to succeed
            // get the error too, since their work was not committed; a write that failed earlier
            // keeps its own cause. Those not yet started are failed without being tried.
            for (std::size_t i = first; i < group.size(); ++i) {
                if (!group[i]->error) group[i]->error = error;
            }
            break;
        }
        if (lost) {
            // Marks the writes before the one that hit the failure. With five writes and the loss
            // at index 2, next is 3: writes 0 and 1 are marked here, 2 already has its own error,
            // and the loop goes on with 3 and 4 in a new transaction.
            for (std::size_t i = first; i + 1 < next; ++i) {
                if (!group[i]->error) group[i]->error = lost_write();
            }
        }
    }
    running_group = nullptr;
}

}  // namespace brackmoor::server::accounts
