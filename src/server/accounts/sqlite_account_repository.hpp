// The account repository on one SQLite file (or an in-memory database):
// schema version 10 with its migrations and self-check, every write one
// immediate transaction under one reentrant lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/accounts/game_session_hearing.hpp"
#include "server/accounts/profile_codec.hpp"
#include "server/accounts/repository.hpp"
#include "server/accounts/sqlite.hpp"

namespace brackmoor::server::accounts {

struct SQLiteAccountRepositoryOptions {
    // 0.1 to 60.0 seconds; the engine's busy timeout in whole milliseconds.
    double timeout_seconds = 5.0;
    // Absent selects PlaintextProfileCodec.
    std::shared_ptr<const ProfileCodec> profile_codec;
    // Assigned to every new account when present.
    std::optional<AccountSeedPolicyReference> new_account_seed_policy;
};

class SQLiteAccountRepository final : public AccountRepository,
                                      public GameIdentityLookup,
                                      public PublicAccountListing,
                                      public FriendshipStore,
                                      public AccountAdministration,
                                      public SignInNetworkStore,
                                      public GameSessionListener {
public:
    // `path` is a file path or exactly ":memory:". Opens, migrates to the
    // current schema and self-checks; AccountValidationError for a bad
    // option, AccountStorageError for everything else.
    explicit SQLiteAccountRepository(const std::string& path, SQLiteAccountRepositoryOptions options = {});
    ~SQLiteAccountRepository() override;
    SQLiteAccountRepository(const SQLiteAccountRepository&) = delete;
    SQLiteAccountRepository& operator=(const SQLiteAccountRepository&) = delete;

    // The resolved file path; absent for an in-memory database.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    int busy_timeout_ms() const { return busy_timeout_ms_; }
    // Writes waiting for the group commit now running (for diagnostics).
    std::size_t queued_writes();
    int schema_version();
    // Checkpoints the WAL (file databases) and closes; a second call does nothing.
    void close();
    bool closed() const;

    Account create_account(const std::string& account_id, const std::string& username,
                           const std::string& username_key, const std::string& display_name,
                           const detail::PasswordHash& password_hash, UtcTime created_at) override;
    Account create_account_with_session(const std::string& account_id, const std::string& username,
                                        const std::string& username_key, const std::string& display_name,
                                        const detail::PasswordHash& password_hash, UtcTime created_at,
                                        const std::string& session_fingerprint, UtcTime session_expires_at,
                                        const std::optional<std::string>& network = std::nullopt) override;
    std::optional<detail::AccountCredential> credential_for_username(const std::string& username_key) override;
    std::optional<GameIdentity> game_identity_for_account(const std::string& account_id) override;
    std::optional<AccountSeedPolicyReference> seed_policy_for_account(const std::string& account_id) override;
    bool replace_password_hash(const std::string& account_id, const detail::PasswordHash& expected,
                               const detail::PasswordHash& replacement) override;
    bool replace_password_hash_and_revoke_sessions(const std::string& account_id,
                                                   const detail::PasswordHash& expected,
                                                   const detail::PasswordHash& replacement,
                                                   UtcTime revoked_at) override;

    void create_session(const std::string& fingerprint, const std::string& account_id, UtcTime issued_at,
                        UtcTime expires_at, const std::optional<std::string>& network = std::nullopt) override;
    std::optional<Account> account_for_session(const std::string& fingerprint, UtcTime now) override;
    std::optional<ActiveAccountSession> active_session(const std::string& fingerprint, UtcTime now) override;
    std::optional<ActiveAccountSession> renew_active_session(const std::string& fingerprint, UtcTime renewed_at,
                                                             UtcTime requested_expires_at) override;
    bool revoke_session(const std::string& fingerprint, UtcTime revoked_at) override;
    bool revoke_session_and_game_sessions(const std::string& fingerprint, UtcTime revoked_at,
                                          bool minted_devices = false) override;
    void create_persistent_session(const std::string& fingerprint, const std::string& account_id,
                                   UtcTime issued_at,
                                   const std::optional<std::string>& minted_by = std::nullopt) override;
    bool revoke_persistent_sessions_minted_by(const std::string& fingerprint, UtcTime revoked_at) override;
    std::optional<Account> account_for_persistent_session(const std::string& fingerprint, UtcTime used_at) override;
    bool revoke_persistent_session(const std::string& fingerprint, UtcTime revoked_at) override;

    void create_game_session(const std::string& fingerprint, const std::string& access_token_fingerprint,
                             const std::string& account_id, const std::string& launch_context, UtcTime issued_at,
                             UtcTime connect_expires_at, UtcTime expires_at,
                             const std::string& launching_session) override;
    std::optional<GameSessionRecord> game_session(const std::string& fingerprint, UtcTime now) override;
    bool connect_game_session(const std::string& fingerprint, UtcTime connected_at) override;
    bool revoke_game_session(const std::string& fingerprint, const std::string& account_id,
                             UtcTime revoked_at) override;
    bool hear_game_session(const std::string& fingerprint, UtcTime heard_at) override;

    std::optional<std::string> account_id_for_veltane_user_id(std::int64_t veltane_user_id) override;
    std::vector<PublicAccountIdentity> active_public_accounts(std::int64_t limit) override;
    std::optional<PublicAccountIdentity> active_public_account(const std::string& account_id) override;
    std::optional<PublicAccountIdentity> active_public_account_for_veltane_user_id(
        std::int64_t veltane_user_id) override;
    std::optional<PublicAccountIdentity> active_public_account_for_username_key(
        const std::string& username_key) override;
    void mark_account_seen(const std::string& account_id, UtcTime seen_at) override;

    std::optional<Account> account_by_id(const std::string& account_id) override;
    std::vector<std::string> live_session_fingerprints(const std::string& account_id, UtcTime now) override;

    std::vector<std::string> sign_in_networks_for_username(const std::string& username_key) override;

    FriendshipSnapshot friendship_snapshot(const std::string& account_id) override;
    std::string add_or_accept_friend(const std::string& account_id, const std::string& target_account_id,
                                     UtcTime created_at) override;
    bool remove_friend_or_request(const std::string& account_id, const std::string& target_account_id) override;

private:
    struct PreparedAccount;

    // Runs body under the lock on an open repository; engine failures become
    // `sentence`, account errors pass unchanged.
    template <class F>
    auto read(const char* sentence, F&& body);
    // As read, for the point reads every game request makes: body gets a
    // read-only connection of its own, so these reads run beside each other
    // and beside the writer (the file's WAL gives each a committed
    // snapshot); an in-memory database reads through db_ under the lock.
    template <class F>
    auto read_beside(const char* sentence, F&& body);
    // At most this many reader connections at once; past them a read goes
    // through db_.
    static constexpr std::size_t MAX_READERS = 8;
    // A reader connection, or none (in memory, closed, or it cannot open).
    std::unique_ptr<sqlite::Connection> take_reader();
    void give_reader(std::unique_ptr<sqlite::Connection> reader) noexcept;
    // As read, inside BEGIN IMMEDIATE ... COMMIT (ROLLBACK on failure), with
    // the writes of other threads waiting meanwhile: each under a savepoint
    // of its own, all landing with one COMMIT, so concurrent writers share
    // one flush of the log. Returns once this write is durable or failed.
    // Never from a thread that holds the lock.
    template <class F>
    auto write(const char* sentence, F&& body);
    // Lock, open check and immediate transaction; engine errors pass through.
    template <class F>
    auto transact(F&& body);
    // As write, but an integrity failure is resolved by `on_constraint` after
    // the rollback (it throws the answer; otherwise `sentence` is raised).
    template <class F, class G>
    void write_resolving(const char* sentence, F&& body, G&& on_constraint);
    // The same in a transaction of its own, for a caller holding the lock.
    template <class F, class G>
    void write_resolving_held(const char* sentence, F&& body, G&& on_constraint);
    template <class G>
    static void resolve_failure(const char* sentence, const std::exception_ptr& error, G&& on_constraint);

    // One write of a group commit: its body, and how it ended.
    struct GroupedWrite {
        std::function<void()> body;
        std::exception_ptr error;
        bool done = false;
    };
    // Queues the write; the first waiting writer runs every queued one.
    void commit_grouped(GroupedWrite& write);
    void run_group(const std::vector<GroupedWrite*>& group) noexcept;
    void require_open() const;

    void open_file(const std::string& path);
    void configure();
    void run_migrations();
    void self_check();

    Account decode_account(const sqlite::Statement& row, int first_column) const;
    std::string reveal_profile(const sqlite::Statement& row, int first_column) const;
    GameIdentity decode_identity_row(const std::string& account_id, const sqlite::Statement& row,
                                     int first_column) const;
    GameSessionRecord decode_game_session(const Account& account, const sqlite::Statement& row,
                                          int first_column) const;
    AccountSeedPolicyReference decode_seed_reference(const sqlite::Statement& row, int first_column) const;
    PreparedAccount prepare_account(const std::string& account_id, const std::string& username,
                                    const std::string& username_key, const std::string& display_name,
                                    const detail::PasswordHash& password_hash, UtcTime created_at) const;
    void insert_account(const PreparedAccount& prepared);
    void insert_game_identity(const std::string& account_id);
    // Inside the caller's transaction.
    void raise_last_seen(const std::string& account_id, std::int64_t seen_us);
    // Inside the caller's transaction: `network`, when given, becomes the
    // account's latest sign-in network.
    void note_sign_in_network(const std::string& account_id, const std::optional<std::string>& network);
    // The active account whose column `where` (of `a` or `g`) equals ?1.
    template <class Key>
    std::optional<PublicAccountIdentity> find_active_public(const char* where, const Key& key);
    // Whether the query with ?1 bound to key yields a row; a read under the lock.
    template <class Key>
    bool exists(const char* sql, const Key& key, const char* sentence);

    mutable std::recursive_mutex mutex_;
    sqlite::Connection db_;
    GameSessionHearing hearing_;
    bool closed_ = true;
    bool in_memory_ = false;
    std::optional<std::filesystem::path> path_;
    int busy_timeout_ms_ = 0;
    std::shared_ptr<const ProfileCodec> codec_;
    std::optional<AccountSeedPolicyReference> seed_policy_;
    std::mutex group_mutex_;
    std::condition_variable group_done_;
    std::vector<GroupedWrite*> queued_writes_;
    bool group_running_ = false;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<sqlite::Connection>> idle_readers_;
    std::size_t live_readers_ = 0;  // idle or reading
    bool readers_open_ = false;
};

namespace detail {

// Applies the schema migrations after the recorded version up to `target`
// inside the caller's transaction, recording each one. Used by the opening
// runner; exposed so older files can be built for upgrade checks.
void ensure_migrations_table(sqlite::Connection& db);
void apply_migrations(sqlite::Connection& db, int from_version, int target);

}  // namespace detail

}  // namespace brackmoor::server::accounts
