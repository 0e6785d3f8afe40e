// Internals shared by the store's source files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"

namespace brackmoor::launcher {

// Process-wide state of one store path: the per-path lock and the bearer
// table (account key -> entry), touched only inside a transaction.
struct LauncherStore::Shared {
    std::recursive_timed_mutex mutex;
    json::Object bearers;
    // Pending forgets and bearer ends that could not be written to their file.
    Pending unwritten_forgets;
    // Whether the pending forgets' path was found blocked at the last read.
    bool pending_blocked = false;
    // The browser sessions this process issued or resolved: session key ->
    // its account as last read (account key, service account id, and the
    // record's "id", "username" and link without any secret), at most one
    // per account; what a sign-out lets go of when the file cannot be read
    // or locked.
    struct SessionOwner {
        std::string account_key;
        std::string account_id;
        json::Value account;
    };
    std::map<std::string, SessionOwner> session_owners;
};

// Holds the per-path lock, then the lock file's lock; released in reverse.
class LauncherStore::Transaction {
public:
    explicit Transaction(LauncherStore& store);
    // Waits at most `budget` for the locks (LauncherStoreError `busy`).
    Transaction(LauncherStore& store, std::chrono::milliseconds budget);
    // This process's lock alone, for what touches no file but the sidecar
    // (which keeps itself whole between processes): taken when the lock
    // file cannot be (a read-only folder, an entry standing there).
    enum class MemoryOnly { yes };
    Transaction(LauncherStore& store, MemoryOnly);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    LauncherStore& store_;
    files::LockFile lock_;
};

namespace store_detail {

inline constexpr std::string_view SESSION_KEY_PREFIX = "sha256:";

// "sha256:" and the upper-case SHA-256 of the token's bytes.
std::string session_key_of(std::string_view token);
bool is_session_key(std::string_view key);
// The case-folded key, or nothing for text that is not UTF-8.
std::optional<std::string> account_key_of(std::string_view username);
json::Object& accounts_of(json::Value& document);
json::Object& sessions_of(json::Value& document);
// Removes every browser session row of the account; true when any went.
bool remove_sessions_of(json::Value& document, std::string_view account_key);
// A number that is not a boolean, as a double.
std::optional<double> number_of(const json::Value& value);

}  // namespace store_detail

}  // namespace brackmoor::launcher
