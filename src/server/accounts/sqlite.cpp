/*
 * Wraps the SQLite C calls so that failures become Error exceptions and handles are released by
 * destructors. A Connection owns the database handle and hands out Statements, which are bound,
 * stepped and then read column by column. Ordinary statements are finalized when they go out of
 * scope; kept ones belong to the connection's cache and are only reset. ImmediateTransaction
 * brackets writes on a connection and must not outlive it.
 */
#include "server/accounts/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace brackmoor::server::accounts::sqlite {

// Extended codes hold the general code in their low byte: a unique violation is 2067, and 2067 &
// 0xff is 19, SQLITE_CONSTRAINT.
bool Error::is_constraint() const noexcept { return (code_ & 0xff) == SQLITE_CONSTRAINT; }

namespace {

// Not for sqlite3_step, whose normal results are SQLITE_ROW and SQLITE_DONE, not SQLITE_OK.
void check(int rc) {
    if (rc != SQLITE_OK) throw Error(rc);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
    // The engine takes the length as an int, so a longer text must be refused before the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        throw Error(rc);
    }
    if (stmt_ == nullptr) throw Error(SQLITE_MISUSE);  // empty statement text
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    // The cache still owns a kept statement. Resetting ends its read, and clearing the bindings
    // keeps one request's values from reaching the next.
    if (kept_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), kept_(other.kept_) {
    // The destructor skips a null handle, so only the new object releases the statement.
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes the engine copy the bytes at once, so the caller's text may be gone
    // before the statement is stepped.
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, Blob blob) {
    // A zero-length blob must still bind as a BLOB, not as NULL.
    static const char empty = 0;
    const char* data = blob.bytes.empty() ? &empty : blob.bytes.data();
    check(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, Null) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leaves the statement ready for another try; the code to throw was saved beforehand.
    sqlite3_reset(stmt_);
    throw Error(rc);
}

void Statement::run() {
    while (step()) {
    }
}

// Drops the bindings too, so a parameter not bound again reads as NULL. The result is ignored
// because it only repeats the failure of the last step.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // Asked after the text call, which may convert the value and so change its length.
    int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) {
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw Error(SQLITE_NOMEM);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string Statement::column_blob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr) {
        // A null pointer is also the normal answer for an empty blob, so only a nonzero size or a
        // recorded memory failure counts as an error.
        if (size != 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) throw Error(SQLITE_NOMEM);
        return {};
    }
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::int_at(int column) const {
    // The type is checked first because the engine would otherwise convert, reading the text '12'
    // as 12. NULL also comes back as absent.
    if (column_type(column) != ColumnType::integer) return std::nullopt;
    return column_int(column);
}

std::optional<std::string> Statement::text_at(int column) const {
    if (column_type(column) != ColumnType::text) return std::nullopt;
    return column_text(column);
}

std::optional<std::string> Statement::blob_at(int column) const {
    if (column_type(column) != ColumnType::blob) return std::nullopt;
    return column_blob(column);
}

Connection::~Connection() { close_quietly(); }

void Connection::open(const std::string& path, bool allow_create) {
    // Any earlier database is closed first, so a failed open leaves the connection closed, not on
    // the old file.
    close_quietly();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
    if (allow_create || path == ":memory:") flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The engine can hand back a handle even when opening fails, and it still has to be
        // released.
        sqlite3_close_v2(db);
        throw Error(rc);
    }
    db_ = db;
}

void Connection::finalize_kept() noexcept {
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    kept_.clear();
}

void Connection::close() {
    if (db_ == nullptr) return;
    // Open statements would make sqlite3_close refuse. Statements borrowed through prepare_kept
    // must be gone by now, since their handles are finalized here.
    finalize_kept();
    sqlite3* db = db_;
    db_ = nullptr;
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        // Statements still open: let the engine finish the close when they go.
        sqlite3_close_v2(db);
        throw Error(rc);
    }
}

void Connection::close_quietly() noexcept {
    if (db_ == nullptr) return;
    finalize_kept();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::exec(const char* sql) {
    if (db_ == nullptr) throw Error(SQLITE_MISUSE);
    // Runs several statements in one text, which the multi-part migrations rely on.
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

Statement Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) throw Error(SQLITE_MISUSE);
    return Statement(db_, sql);
}

Statement Connection::prepare_kept(const std::string& sql) {
    if (db_ == nullptr) throw Error(SQLITE_MISUSE);
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
        Statement compiled(db_, sql);
        // Takes the handle out of the temporary, whose destructor then finds null and leaves the
        // cached statement alone. The next call with the same text finds it and skips compiling.
        found = kept_.emplace(sql, std::exchange(compiled.stmt_, nullptr)).first;
    }
    return Statement(db_, found->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(int milliseconds) { check(sqlite3_busy_timeout(db_, milliseconds)); }

ImmediateTransaction::ImmediateTransaction(Connection& connection) : connection_(connection) {
    // Takes the write lock at the start, so a competing writer shows up here and not halfway
    // through the work.
    connection_.exec("BEGIN IMMEDIATE");
    open_ = true;
}

ImmediateTransaction::~ImmediateTransaction() {
    if (!open_) return;
    // The engine may already have rolled back by itself. The C call is used directly because exec
    // would throw from a destructor.
    if (sqlite3_get_autocommit(connection_.handle()) == 0) {
        sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void ImmediateTransaction::commit() {
    connection_.exec("COMMIT");
    // Reached only if COMMIT succeeded; after a failure the flag stays set and the destructor
    // rolls back.
    open_ = false;
}

}  // namespace brackmoor::server::accounts::sqlite
