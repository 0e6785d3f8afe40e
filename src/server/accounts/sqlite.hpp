// A thin RAII layer over the SQLite C API for the account database: one
// connection, prepared statements with bound parameters only, and the
// immediate write transaction. Engine messages never leave this layer as
// text; callers map sqlite::Error to their own fixed sentences.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace brackmoor::server::accounts::sqlite {

// Failure of the engine. Carries the result code only, never the engine's text.
class Error : public std::exception {
public:
    explicit Error(int code) : code_(code) {}
    const char* what() const noexcept override { return "database operation failed"; }
    int code() const noexcept { return code_; }
    bool is_constraint() const noexcept;

private:
    int code_;
};

// A byte string bound or read as a BLOB (text is bound as TEXT).
struct Blob {
    std::string_view bytes;
};

struct Null {};

// Storage class of one column of the current row.
enum class ColumnType { integer, real, text, blob, null };

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in the engine.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, Blob blob);
    Statement& bind(int index, Null);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, Null{});
    }

    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs the statement to its end (for statements without rows of interest).
    void run();
    void reset();

    ColumnType column_type(int column) const;
    std::int64_t column_int(int column) const;     // caller checked the type
    std::string column_text(int column) const;     // caller checked the type
    std::string column_blob(int column) const;     // caller checked the type
    // Typed reads that answer absent when the stored class differs.
    std::optional<std::int64_t> int_at(int column) const;
    std::optional<std::string> text_at(int column) const;
    std::optional<std::string> blob_at(int column) const;

private:
    friend class Connection;
    // A statement the connection keeps: reset, not finalized, when done.
    Statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {}

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool kept_ = false;
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens an existing file read-write (memory for ":memory:"), serialised
    // for use from any thread, extended result codes on.
    void open(const std::string& path, bool allow_create);
    // Closes; throws Error when the engine refuses (the handle is gone either way).
    void close();
    // Closes and ignores every failure.
    void close_quietly() noexcept;

    // Runs SQL without parameters (fixed texts of this module only).
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    // The same, compiled once per connection and kept until it closes: for
    // the few reads every request makes. One statement of a text at a time.
    Statement prepare_kept(const std::string& sql);
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Whether a transaction is open (the engine may roll one back by itself
    // after an I/O or memory failure).
    bool in_transaction() const;
    void set_busy_timeout(int milliseconds);
    sqlite3* handle() const { return db_; }

private:
    void finalize_kept() noexcept;

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

// BEGIN IMMEDIATE now; COMMIT on commit(); ROLLBACK (failure ignored) when
// left without a commit.
class ImmediateTransaction {
public:
    explicit ImmediateTransaction(Connection& connection);
    ~ImmediateTransaction();
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool open_ = false;
};

}  // namespace brackmoor::server::accounts::sqlite
