// The administrator application's own database (admin.db): the history of
// successful sign-ins that the trusted recorder writes, and an append-only
// audit of every administrator request. One owner-only SQLite file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/accounts/admin_access.hpp"
#include "server/accounts/sqlite.hpp"

namespace brackmoor::server::admin {

// "administrator store is unavailable" / "administrator store write failed".
class AdminStoreError : public std::runtime_error {
public:
    explicit AdminStoreError(const char* sentence) : std::runtime_error(sentence) {}
};

// Refused requests need no credential, so their rows are bounded: past
// this many, further refusals are answered but not recorded. Accepted
// operations are always recorded.
inline constexpr std::int64_t MAX_AUDITED_REFUSALS = 100'000;

// One audited request. No token, address, amount or digest is kept: the
// operation id is the caller's own idempotency key.
struct AuditRow {
    std::int64_t at_us = 0;
    std::string method;
    std::string operation;  // the route's name, or "-" before one is known
    int status = 0;
    std::optional<std::string> account_id;
    std::optional<std::string> operation_id;
    std::optional<bool> replayed;
};

class AdminStore final : public accounts::SuccessfulAccessHistoryPort {
public:
    // Creates the file owner-only when absent; refuses a link or a
    // non-regular file.
    explicit AdminStore(const std::filesystem::path& path);
    ~AdminStore() override;
    AdminStore(const AdminStore&) = delete;
    AdminStore& operator=(const AdminStore&) = delete;

    std::int64_t record_successful_sign_in(const std::string& account_id, const std::string& client_address,
                                           accounts::UtcTime accessed_at) override;
    // A refusal (status 400 or above) past MAX_AUDITED_REFUSALS is dropped.
    void append_audit(const AuditRow& row);
    void close();

private:
    std::mutex mutex_;
    accounts::sqlite::Connection db_;
    bool open_ = false;
    std::int64_t audited_refusals_ = 0;
};

}  // namespace brackmoor::server::admin
