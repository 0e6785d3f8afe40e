// The web launcher's own account store: one JSON file of accounts and
// browser sessions, shared by launcher processes through a lock file. Every
// operation is one transaction that rereads, changes and atomically replaces
// the file. Service bearers never enter the file: they live in a
// process-wide table and in the encrypted sidecar beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/compat_credential_vault.hpp"
#include "platform/credential_protector.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

// What a store operation met, as every caller tells it apart: the kind of a
// LauncherStoreError. Each is something a person can see and act on.
enum class LauncherStoreFailure {
    // A change the store refuses to write (a record that cannot take it, a
    // document past its size bound); the file itself stays usable.
    refused,
    // Something other than a lock file this user can open stands at the
    // store's lock file (`.launcher-store.json.lock`): a folder, a link,
    // another user's file.
    lock,
    // Another holder kept the lock past the budget ("launcher store is busy").
    busy,
    // This user's file holds bytes that are not a store (empty, too large,
    // not strict JSON, the wrong schema, records that cannot be migrated):
    // never read as empty, and kept until a person asks to set it aside.
    damaged,
    // The file could not be read now: a failing disk, a file that changed
    // while it was read.
    unreadable,
    // A folder, FIFO, socket or device stands at the store's path.
    not_a_file,
    // A symbolic link stands at the store's path: never followed, so the
    // store never reads or moves a file outside its folder.
    link,
    // This user's file whose permissions do not let its owner read it.
    unreadable_mode,
    // Another user's file the store cannot use (not a store, or not
    // readable): left as it is.
    foreign,
    // A change cannot be kept: the folder is read-only, the disk is full.
    cannot_keep,
    // The set-aside's refusals: MAX_DAMAGED_STORE_COPIES of this user's
    // copies are kept already, or no number is left above them.
    too_many_copies,
    no_copy_number,
    // This user's own lock file carries the immutable or append-only
    // attribute, so it cannot be opened for writing.
    lock_protected,
    // A valid store too near LAUNCHER_STORE_MAX_BYTES to keep the writes of
    // another sign-in: the set-aside keeps it aside and starts an empty one.
    full,
};

class LauncherStoreError : public std::runtime_error {
public:
    LauncherStoreError(const std::string& sentence, LauncherStoreFailure kind)
        : std::runtime_error(sentence), kind_(kind) {}
    LauncherStoreFailure kind() const noexcept { return kind_; }

private:
    LauncherStoreFailure kind_;
};

// A refused argument: "username required", "password required", "username
// taken", "unknown account" and the link sentences.
class LauncherStoreArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t LAUNCHER_STORE_MAX_BYTES = 16'777'216;
inline constexpr std::int64_t BROWSER_SESSION_TTL_SECONDS = 86'400;
// A browser session of a hunter whose device credential is kept: it ends
// with that credential (forgotten at logout, refused by the service, lost
// from the sidecar), and at the latest after the longest life a browser
// gives a cookie (400 days).
inline constexpr std::int64_t REMEMBERED_SESSION_TTL_SECONDS = 34'560'000;
// Device credentials waiting for the service to forget them, at most.
inline constexpr std::size_t MAX_PENDING_FORGETS = 64;
inline constexpr std::string_view PENDING_FORGETS_SUFFIX = ".pending-forgets.v1";
inline constexpr std::string_view LAUNCHER_STORE_FILE_NAME = "launcher-store.json";
// A damaged store set aside is kept beside it as "<file name>.damaged-<n>";
// at most this many such copies are kept (never replaced, never removed).
inline constexpr std::string_view DAMAGED_STORE_SUFFIX = ".damaged-";
// A store too full for another sign-in, set aside: "<file name>.full-<n>",
// kept under the same bound.
inline constexpr std::string_view FULL_STORE_SUFFIX = ".full-";
inline constexpr std::size_t MAX_DAMAGED_STORE_COPIES = 5;
enum class SessionState { ok, missing, expired, authority_expired };
std::string_view session_state_name(SessionState state) noexcept;

struct LauncherStoreOptions {
    // Null disables the credential sidecar: bearers then live in memory only.
    std::shared_ptr<platform::CredentialProtector> compat_credential_protector{};
    // Judges access-bearer liveness (whole seconds); default the wall clock.
    const Clock* compat_credential_clock = nullptr;
    // Wall time of sessions and records, and monotonic time of lock waits.
    const Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    // One budget for the in-process lock and the lock file together.
    std::chrono::milliseconds lock_budget{10'000};
    // Called when pending forgets that can never be read were removed: the
    // service may still take what they held.
    std::function<void()> pending_forgets_lost{};
    // Called at each read of the pending forgets with whether their path is
    // blocked: another user's entry, or a folder or device of this user's,
    // stands there. It is left alone, and what waits is then kept in this
    // process's memory only.
    std::function<void(bool blocked)> pending_forgets_blocked{};
    // A file found unusable at construction (damaged, not the store's own
    // file, unreadable) is left for the operations to report, each with
    // its kind, instead of failing the construction: a page can then say
    // so and offer the way out that fits. A busy store still fails it.
    bool open_unusable = false;
};

class LauncherStore {
public:
    explicit LauncherStore(const std::filesystem::path& path, LauncherStoreOptions options = {});
    ~LauncherStore();
    LauncherStore(const LauncherStore&) = delete;
    LauncherStore& operator=(const LauncherStore&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Reads the store as every operation does (migrating it when it must):
    // LauncherStoreError when it cannot be used now.
    void verify_readable();
    // verify_readable, and whether the writes of one sign-in could be kept:
    // under the store lock, the document grown by the most one sign-in adds
    // to it (SIGN_IN_ROOM) is written to a temporary copy beside the store,
    // forced to disk and removed again. LauncherStoreError `cannot_keep` when
    // it could not be, `refused` when that document would pass the size
    // bound. `budget`: the longest wait for the lock (by default the
    // store's).
    void verify_writable(std::optional<std::chrono::milliseconds> budget = std::nullopt);
    // The most one sign-in adds to the document: a new account record of
    // the longest username, linked with the longest profile the service
    // gives, and its browser session row, as the store writes them.
    static std::size_t sign_in_room();
    // The way out of a damaged store, taken only when a person asks: under
    // the store lock, a file that is still damaged moves aside to
    // "<file name>.damaged-<n>" (never over a kept copy) and the store starts
    // empty. Only this user's own file moves. Gives the kept name; nothing
    // when the store is readable (or absent) and nothing moved. A store
    // that is unusable in another way raises as any operation does, with its
    // kind; the move itself fails `too_many_copies`, `no_copy_number`,
    // `cannot_keep` or `failed`. When it moved, `device_kept` (if given) is
    // set to holds_device_credential(), read under the same lock, and
    // `device_unknown` (if given) to whether the sidecar could not be read
    // to tell.
    std::optional<std::filesystem::path> set_aside_damaged(bool* device_kept = nullptr,
                                                           bool* device_unknown = nullptr);
    // Whether the sidecar still keeps a device credential (true too when
    // its file cannot be read to tell). Once the store is set aside, each is
    // one of a hunter of the damaged file: the service takes it until she
    // signs in here again (her link replaces it).
    bool holds_device_credential();
    // False while the sidecar stands but cannot be read now (its
    // permissions, a failing disk): what it holds is unknown, kept as it is,
    // and nothing written to it now would last.
    bool credentials_readable();

    // ---- Accounts --------------------------------------------------------
    json::Value register_account(std::string_view username, std::string_view password,
                                 std::optional<json::Array> loadouts = std::nullopt);
    std::optional<json::Value> authenticate(std::string_view username, std::string_view password);
    bool replace_password_after_remote_reset(std::string_view username, std::string_view new_password);
    std::optional<json::Value> get_by_key(std::string_view username_key);
    std::optional<json::Value> get_by_account_id(const json::Value& account_id);

    // ---- Browser sessions and linked service credentials ------------------
    std::string issue_session(std::string_view username_key, std::int64_t ttl_seconds = BROWSER_SESSION_TTL_SECONDS);
    std::optional<json::Value> resolve_session(std::string_view token);
    std::optional<json::Value> resolve_authoritative_session(std::string_view token);
    std::pair<std::optional<json::Value>, SessionState> resolve_authoritative_session_state(std::string_view token);
    void revoke_session(std::string_view token);
    // A sign-out while the store's file cannot be read, locked or changed:
    // the account of the browser session `token` names, as this process last
    // issued or resolved it (the account key as "username", its "id", and
    // inside "compat" its link and bearers), its bearers taken out of memory
    // and the sidecar. None when this process does not know that session or
    // holds nothing for its account. Touches no file but the sidecar and
    // never the lock file; raises only when this process's own lock cannot
    // be taken (`busy`).
    std::optional<json::Value> take_session_credentials(std::string_view token);
    // Replaces the account's link and bearers. A device credential the
    // account held until now (in this process or the sidecar, whatever the
    // file showed of it) that the link does not keep is nobody's once
    // replaced: under the same lock it is kept pending, to be forgotten at
    // the service, and given back. (A password replacement keeps its own
    // pending too.)
    std::vector<std::string> link_compat(std::string_view username_key, std::string account_id,
                                         std::string username, std::optional<std::string> display_name = std::nullopt,
                                         std::optional<std::string> session_token = std::nullopt,
                                         std::optional<std::int64_t> token_issued = std::nullopt,
                                         std::optional<std::string> refresh_token = std::nullopt,
                                         std::optional<std::int64_t> refresh_issued = std::nullopt);
    std::optional<json::Value> refresh_compat_session(std::string_view username_key, std::string_view account_id,
                                                      std::string_view session_token, std::int64_t token_issued,
                                                      std::string_view refresh_token, std::int64_t refresh_issued);
    std::optional<json::Value> remembered_account();
    // `device`, when given, is the device credential the caller let go of at
    // the service or saw refused there ("" for none): the authority is
    // forgotten only while the account holds no other, so one linked since
    // survives (false then).
    bool forget_compat_authority(std::string_view username_key, std::string_view account_id,
                                 std::optional<std::string_view> device = std::nullopt);
    // Whether the account has a browser session that is still live.
    bool has_live_session(std::string_view username_key);
    // The credential protector's key as it stands (usable without a
    // protector). While it is exposed or unusable, bearers live in this
    // process's memory only, the sidecar's records and the pending file are
    // kept as they are, and an account whose record cannot be read resolves
    // as no browser session ("missing"), nothing changed.
    platform::CredentialKeyState credential_key_state() const;

    // ---- Credentials the service has not yet ended ------------------------
    // Device credentials to forget and access bearers to end, kept beside
    // the store, encrypted with the sidecar's protector and bound to the
    // store's path, until the service confirms; in this process's memory
    // only without a protector or when the file cannot be written (keep_*
    // then answer false). A file that may be read later (its key unavailable
    // for now, an I/O failure) is kept and LauncherStoreError raised; one of
    // a wider mode or with a second hard link is still read and rewritten as
    // one owner-only file; this user's link, FIFO or socket at the path
    // holds nothing and is replaced by the next write (what a link names is
    // never touched), another user's entry or anything else there is left
    // alone and never read (the path is blocked: `pending_forgets_blocked`,
    // with a line on standard error when it becomes blocked); this user's
    // file that can never be read (corrupt, written for another store) is
    // removed, with a line on standard error and a call of
    // `pending_forgets_lost`. The oldest
    // goes beyond MAX_PENDING_FORGETS of each kind.
    bool keep_pending_forget(std::string_view refresh_token);
    std::vector<std::string> pending_forgets();
    void settle_pending_forget(std::string_view refresh_token);
    bool keep_pending_bearer_end(std::string_view session_token);
    std::vector<std::string> pending_bearer_ends();
    void settle_pending_bearer_end(std::string_view session_token);
    const std::filesystem::path& pending_forgets_path() const noexcept { return pending_path_; }

    // ---- Wallet mirror, purchases and page stubs ---------------------------
    json::Value buy(std::string_view username_key, const json::Value& item_id, const json::Value& amount,
                    const json::Value& wallet, const json::Value& catalogue_items);
    bool record_purchase(std::string_view username_key, const json::Value& item_id, const json::Value& amount,
                         const json::Value& wallet, const json::Value& price,
                         const json::Value& catalogue_items = json::Value());
    bool record_bundle_purchase(std::string_view username_key, const json::Value& item_ids, const json::Value& wallet,
                                const json::Value& price, const json::Value& catalogue_items = json::Value());
    bool set_profile_background(std::string_view username_key, const json::Value& background_id);
    static std::optional<std::int64_t> profile_background(const json::Value& account);
    static json::Value boot_state(const json::Value& account);
    static json::Value me_fields(const json::Value& account);
    static json::Value poll_fields(const json::Value& account);

    // Internal: defined beside the sources.
    class Transaction;
    struct Shared;

private:

    json::Value load(Transaction& transaction);
    // load without telling another user's damaged file apart.
    json::Value read_store(Transaction& transaction);
    // Removes the temporary copies a writer killed before its rename left.
    void remove_stale_copies(Transaction& transaction);
    void save(const json::Value& document);
    // Under the store lock: `change` edits the account of `key` and the
    // document is saved; false, and nothing saved, without that account.
    bool change_account(const std::string& key, const std::function<void(json::Value& account)>& change);
    std::pair<std::optional<json::Value>, SessionState> resolve(std::string_view token, bool authority_required);
    // `unknown` is set when the account's sidecar record cannot be read for
    // now (its key unusable); the record then holds no bearer from it.
    std::optional<json::Value> overlay(std::string_view account_key, const json::Value& account,
                                       bool* unknown = nullptr);
    // Whether the sidecar's records are to be left alone: its key cannot be
    // used now (exposed or unusable), so they may still be read later.
    bool sidecar_held() const;
    void forget_bearers(std::string_view account_key);
    void forget_bearers_if_same(std::string_view account_key, const json::Value& expected,
                                const json::Value* account_id);
    std::optional<std::int64_t> credential_now() const;
    std::int64_t wall_now() const;
    struct Pending {
        std::vector<std::string> devices;  // device credentials to forget
        std::vector<std::string> bearers;  // access bearers to end
    };
    Pending read_pending();
    // True when the lists are on disk (or nothing is pending).
    bool write_pending(const Pending& pending);
    bool keep_pending(std::vector<std::string> Pending::*list, std::string_view token);
    // keep_pending inside a transaction already held; a pending file that
    // cannot be read now leaves it in this process's memory.
    bool keep_pending_locked(std::vector<std::string> Pending::*list, std::string_view token);
    // Inside a transaction: the device credentials held for the account key
    // (its bearer table entry, and its sidecar records under each of
    // `account_ids`); none known while the sidecar's key cannot be used.
    std::vector<std::string> held_devices(const std::string& account_key,
                                          std::initializer_list<const std::string*> account_ids);
    // Inside a transaction: whether the account holds a device credential
    // other than `device` ("" for none), one linked since the caller read it.
    bool holds_other_device(const std::string& account_key, const std::string& account_id, std::string_view device);
    // Inside a transaction, before the account's bearers are dropped: every
    // device credential it holds (under its linked id and `also_id`) but
    // `keep` is kept pending, to be forgotten at the service; given back.
    std::vector<std::string> release_devices(const std::string& account_key, const json::Value& account,
                                             const std::string* also_id = nullptr,
                                             const std::string* keep = nullptr);
    std::vector<std::string> pending_of(std::vector<std::string> Pending::*list);
    void settle_pending(std::vector<std::string> Pending::*list, std::string_view token);

    std::filesystem::path path_;
    std::string identity_;
    std::shared_ptr<Shared> shared_;
    EncryptedCompatCredentialVault vault_;
    const Clock& clock_;
    const Clock& credential_clock_;
    Sleeper& sleeper_;
    std::chrono::milliseconds lock_budget_;
    std::shared_ptr<platform::CredentialProtector> protector_;
    std::filesystem::path pending_path_;
    std::function<void()> pending_lost_;
    std::function<void(bool)> pending_blocked_;
};

// <LOCALAPPDATA>/BrackmoorVeltaneVessaline/launcher-web/launcher-store.json,
// or the same below the user's runtime folder when LOCALAPPDATA is unusable.
std::filesystem::path default_store_path(const platform::Environment& environment,
                                         const platform::DriveMapper& drives);

namespace detail {
// Python's round(x, 2): to the nearest multiple of 0.01 of the exact binary
// value, ties to even.
double round_cents(double value);
}  // namespace detail

}  // namespace brackmoor::launcher
