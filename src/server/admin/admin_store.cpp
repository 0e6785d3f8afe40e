/*
 * Keeps the sign-in history and the audit trail in one SQLite file. The constructor secures the
 * file, opens it, applies the schema and counts the refusals already stored, and marks the store
 * open only when all of that has worked. Later writes and close() take the mutex and look at that
 * flag, so a closed store refuses writes. SQLite errors leave as AdminStoreError, without their
 * detail.
 */
#include "server/admin/admin_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/accounts/records.hpp"

namespace brackmoor::server::admin {

namespace {

// Runs at each start, so every statement has to be repeatable; a table that already exists keeps
// its old shape even if the text here changes. The triggers abort updates and deletes, so audit
// rows only accumulate.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS successful_sign_ins (
    id INTEGER PRIMARY KEY,
    account_id TEXT NOT NULL CHECK (length(account_id) = 32),
    client_address TEXT NOT NULL CHECK (length(client_address) BETWEEN 1 AND 64),
    accessed_at_us INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS successful_sign_ins_account_idx ON successful_sign_ins(account_id);
CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY,
    at_us INTEGER NOT NULL,
    method TEXT NOT NULL,
    operation TEXT NOT NULL,
    status INTEGER NOT NULL,
    account_id TEXT,
    operation_id TEXT,
    replayed INTEGER CHECK (replayed IN (0, 1))
) STRICT;
CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit
BEGIN SELECT RAISE(ABORT, 'audit is append-only'); END;
CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit
BEGIN SELECT RAISE(ABORT, 'audit is append-only'); END;
)sql";

void create_owner_only(const std::filesystem::path& path) {
    // O_EXCL makes creation fail on any existing name, a symbolic link included, so a new file
    // starts with mode 0600 at most. The descriptor is not kept, since SQLite opens the file by
    // path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) throw AdminStoreError("administrator store is unavailable");
    struct stat info {};
    // lstat does not follow links, so a link fails the regular-file test. The mask refuses any
    // group or other permission: 0600 passes, while 0640 leaves 040 and is refused.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        throw AdminStoreError("administrator store is unavailable");
    }
}

}  // namespace

AdminStore::AdminStore(const std::filesystem::path& path) {
    // Must come before the open, because SQLite would otherwise create the file itself with a mode
    // that depends on the umask.
    create_owner_only(path);
    try {
        db_.open(path.string(), false);
        db_.set_busy_timeout(5000);
        db_.exec("PRAGMA journal_mode=WAL");
        // In WAL mode, FULL syncs the log on each commit, so a committed row survives a power
        // loss.
        db_.exec("PRAGMA synchronous=FULL");
        db_.exec(SCHEMA);
    } catch (const accounts::sqlite::Error&) {
        db_.close_quietly();
        throw AdminStoreError("administrator store is unavailable");
    }
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0600);
    try {
        // Carries the refusal bound across restarts; starting from zero would allow another full
        // quota of rows each time.
        auto count = db_.prepare("SELECT count(*) FROM audit WHERE status >= 400");
        if (count.step()) audited_refusals_ = count.column_int(0);
    } catch (const accounts::sqlite::Error&) {
        db_.close_quietly();
        throw AdminStoreError("administrator store is unavailable");
    }
    // Set last. If the constructor throws, the destructor does not run, which is why the handlers
    // above close the connection themselves.
    open_ = true;
}

AdminStore::~AdminStore() {
    if (open_) db_.close_quietly();
}

std::int64_t AdminStore::record_successful_sign_in(const std::string& account_id, const std::string& client_address,
                                                   accounts::UtcTime accessed_at) {
    std::lock_guard lock(mutex_);
    if (!open_) throw AdminStoreError("administrator store is unavailable");
    try {
        // The insert and the count share one write transaction, so the total includes this sign-in
        // and no other writer's row can slip in between. An account's first sign-in returns 1.
        accounts::sqlite::ImmediateTransaction transaction(db_);
        db_.prepare("INSERT INTO successful_sign_ins (account_id, client_address, accessed_at_us) VALUES (?1, ?2, ?3)")
            .bind_all(account_id, client_address, accounts::detail::datetime_to_micros(accessed_at))
            .run();
        auto count = db_.prepare("SELECT count(*) FROM successful_sign_ins WHERE account_id = ?1");
        count.bind_all(account_id);
        if (!count.step()) throw AdminStoreError("administrator store write failed");
        const std::int64_t total = count.column_int(0);
        transaction.commit();
        return total;
    } catch (const accounts::sqlite::Error&) {
        throw AdminStoreError("administrator store write failed");
    }
}

void AdminStore::append_audit(const AuditRow& row) {
    std::lock_guard lock(mutex_);
    if (!open_) throw AdminStoreError("administrator store is unavailable");
    const bool refusal = row.status >= 400;
    // With 100000 refusals stored, a 403 returns here without a row or an error, while a 200 is
    // still written.
    if (refusal && audited_refusals_ >= MAX_AUDITED_REFUSALS) return;
    try {
        std::optional<std::int64_t> replayed;
        if (row.replayed) replayed = *row.replayed ? 1 : 0;
        db_.prepare(
               "INSERT INTO audit (at_us, method, operation, status, account_id, operation_id, replayed) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .bind_all(row.at_us, row.method, row.operation, static_cast<std::int64_t>(row.status), row.account_id,
                      row.operation_id, replayed)
            .run();
        // Counted only after the insert has succeeded, so a failed write uses up none of the
        // quota.
        if (refusal) ++audited_refusals_;
    } catch (const accounts::sqlite::Error&) {
        throw AdminStoreError("administrator store write failed");
    }
}

void AdminStore::close() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    // Cleared before the close is tried: even if that throws, later writes are refused and the
    // destructor does not close again. A second close() does nothing.
    open_ = false;
    try {
        db_.close();
    } catch (const accounts::sqlite::Error&) {
        throw AdminStoreError("administrator store is unavailable");
    }
}

}  // namespace brackmoor::server::admin
