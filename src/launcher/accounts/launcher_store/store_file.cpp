/*
 * Keeps launcher accounts and their sessions in one JSON file, and answers registration, sign-in
 * and lookup from it. An operation opens a Transaction, which takes a mutex shared by the
 * LauncherStore objects on the same path in this process, then a lock file against other
 * processes. load returns the whole document as a value, the operation changes that value, and the
 * change lasts only once save has checked it and replaced the file. Failures carry a
 * LauncherStoreFailure kind, by which the constructor and set_aside_damaged decide whether to go
 * on or throw.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"
#include "platform/session_objects.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// The pause between two tries for a lock. The deadline is looked at before the pause, so a wait
// can outlast its budget by about one poll.
constexpr std::chrono::milliseconds LOCK_POLL{25};
// scrypt needs about 128 * N * r bytes: 128 * 16384 * 8 is 16,777,216, well under
// SCRYPT_MAX_MEMORY. Changing N, r or p makes is_scrypt_profile turn down the verifiers already
// stored with the old values.
constexpr std::uint64_t SCRYPT_N = 16384;
constexpr std::uint64_t SCRYPT_R = 8;
constexpr std::uint64_t SCRYPT_P = 1;
constexpr std::uint64_t SCRYPT_MAX_MEMORY = 67'108'864;
constexpr std::size_t SALT_BYTES = 16;
// The largest signed 32-bit value. Ids up to here are exact as doubles, which the comparisons
// through number_of in register_account and get_by_account_id need.
constexpr std::int64_t MAX_ACCOUNT_ID = 2'147'483'647;

// The kind, not the sentence, is what code branches on: set_aside_damaged goes on only for
// damaged, and the constructor rethrows busy whatever its options say.
[[noreturn]] void fail(const char* sentence, LauncherStoreFailure kind) { throw LauncherStoreError(sentence, kind); }
// A change the store does not write.
[[noreturn]] void refuse(const char* sentence) { fail(sentence, LauncherStoreFailure::refused); }
// Bytes of the store's file that are no store.
[[noreturn]] void damaged(const char* sentence) { fail(sentence, LauncherStoreFailure::damaged); }
[[noreturn]] void busy() { fail("launcher store is busy", LauncherStoreFailure::busy); }

// The lock file could not be opened: something stands there that is not a
// lock file this user can open (a folder, a link, another user's file, a
// file of hers she may not open), or nothing stands there and none could be
// made (a read-only folder, a full disk), or this user's own lock file
// stands there and what failed is a write (the byte that fills a lock file
// made on a full disk, an open for writing on a read-only file system).
[[noreturn]] void lock_failed(const fs::path& lock_path) {
    // lstat looks at the entry itself, so a link at the lock's path is judged as a link and ends
    // in the last failure below, even when it points to a good file of this user's.
    struct stat st {};
    // Any failed look lands here, not just an absent entry, and is reported as a lock that could
    // not be made.
    if (::lstat(lock_path.c_str(), &st) != 0) {
        fail("launcher store lock could not be made", LauncherStoreFailure::cannot_keep);
    }
    // A second name of the file (a hard link from elsewhere) is no lock of
    // this store's: the byte a lock writes would land in that other file.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 0600) == 0600) {
        // Her own file that no write may open: its attribute says so, not
        // the folder or the disk.
        if (files::write_protected_attribute(lock_path)) {
            fail("launcher store lock file is write-protected", LauncherStoreFailure::lock_protected);
        }
        fail("launcher store lock could not be kept", LauncherStoreFailure::cannot_keep);
    }
    fail("launcher store lock failed", LauncherStoreFailure::lock);
}

// Whether the entry at the path (when there is one) is this user's.
bool is_own_entry(const fs::path& path) {
    // An entry that cannot be looked at counts as this user's, so load then leaves the kind
    // damaged as it is and does not turn it into foreign.
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid();
}

// A function's static is built on first use, so a store constructed during another file's static
// initialisation still finds a working mutex. It guards the registry map alone, not the stores.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands the same Shared to each store with the same identity, so two LauncherStore objects on one
// file exclude each other inside the process. The registry keeps its own reference and drops no
// entry, so a store that is closed and opened again meets the same mutex.
std::shared_ptr<LauncherStore::Shared> shared_for(const std::string& identity) {
    static std::map<std::string, std::shared_ptr<LauncherStore::Shared>> registry;
    std::lock_guard guard(registry_mutex());
    // operator[] makes an empty pointer for an identity not seen before; the next line fills it
    // while the registry is still locked, so two threads cannot make two.
    auto& slot = registry[identity];
    if (!slot) slot = std::make_shared<LauncherStore::Shared>();
    return slot;
}

// A hidden neighbour of the store: /a/store.json is locked through /a/.store.json.lock. The store
// itself cannot serve as the lock file, since save replaces it with a new file.
fs::path lock_path_of(const fs::path& store) {
    return store.parent_path() / std::string(1, '.').append(store.filename().string()).append(".lock");
}

// The one form in which the store is written. verify_writable, set_aside_damaged and sign_in_room
// measure sizes with it too, so a change of indent or separators changes their sums along with the
// file.
std::string serialise_store(const json::Value& document) {
    json::WriteOptions options;
    options.item_separator = ",";
    options.key_separator = ": ";
    options.indent = 2;
    options.ensure_ascii = true;
    return json::write(document, options);
}

// Session times must pass this. One written as a fraction, such as 5.0, is not taken as an
// integer, and read_store calls the store damaged.
bool is_int(const json::Value& v) { return v.is_int64(); }

// Whether the document is schema 1 with its accounts and sessions objects
// and nothing else.
bool has_store_shape(const json::Value& document) {
    // Exactly three members, with all three names found below, leaves no room for a fourth. An
    // unknown top-level member is therefore damage on load and a refusal on save; a new one needs
    // this count changed first.
    if (!document.is_object() || document.as_object().size() != 3) return false;
    const json::Value* schema = document.find("schemaVersion");
    const json::Value* accounts = document.find("accounts");
    const json::Value* sessions = document.find("sessions");
    return schema != nullptr && accounts != nullptr && sessions != nullptr && schema->is_int64() &&
           schema->as_int64() == 1 && accounts->is_object() && sessions->is_object();
}

// Draws a new salt at each call, so the same password gives a different verifier every time and
// verifiers cannot be compared with each other. n, r and p are stored beside the hash for
// is_scrypt_profile to check. The scrypt run is slow by design, and register_account and
// replace_password_after_remote_reset pay for it while they hold the lock.
json::Value verifier_for(std::string_view password) {
    const std::string salt = crypto::random_bytes(SALT_BYTES);
    const std::string hash = crypto::scrypt(
        password, salt, {.n = SCRYPT_N, .r = SCRYPT_R, .p = SCRYPT_P, .length = 32, .max_memory = SCRYPT_MAX_MEMORY});
    json::Object verifier;
    verifier.insert_or_assign("scheme", "scrypt-v1");
    verifier.insert_or_assign("n", static_cast<std::int64_t>(SCRYPT_N));
    verifier.insert_or_assign("r", static_cast<std::int64_t>(SCRYPT_R));
    verifier.insert_or_assign("p", static_cast<std::int64_t>(SCRYPT_P));
    verifier.insert_or_assign("salt", base64::encode(salt));
    verifier.insert_or_assign("hash", base64::encode(hash));
    return json::Value(std::move(verifier));
}

// The work parameters come from the file, so only the profile this store
// writes is run (each one absent means its value): a damaged or planted
// verifier must not choose the cost of a sign-in, or lower it. The store has
// never written another profile; any other (16384.0, "16384", 1048576) is
// not run and verifies false, and the hunter's next sign-in the service
// confirms replaces it.
bool is_scrypt_profile(const json::Value& verifier) {
    const std::pair<const char*, std::uint64_t> profile[] = {{"n", SCRYPT_N}, {"r", SCRYPT_R}, {"p", SCRYPT_P}};
    for (const auto& [name, value] : profile) {
        const json::Value* v = verifier.find(name);
        if (v != nullptr && !(v->is_int64() && v->as_int64() == static_cast<std::int64_t>(value))) return false;
    }
    return true;
}

// Repeats the derivation with the stored salt and this file's own constants, then compares.
// Missing members, bad base64 and a failing scrypt all come out as false and not as an exception,
// so authenticate answers them just like a wrong password.
bool verify_password(const json::Value& verifier, std::string_view password) {
    if (!verifier.is_object() || !is_scrypt_profile(verifier)) return false;
    const json::Value* salt = verifier.find("salt");
    const json::Value* hash = verifier.find("hash");
    if (salt == nullptr || hash == nullptr || !salt->is_string() || !hash->is_string()) return false;
    try {
        const std::string salt_bytes = base64::decode(salt->as_string());
        const std::string expected = base64::decode(hash->as_string());
        // The derived length follows the stored hash, which is 32 bytes in verifiers written here.
        // For an empty stored hash 32 bytes are still derived, so the two sides differ in length.
        const std::string derived = crypto::scrypt(password, salt_bytes,
                                                   {.n = SCRYPT_N,
                                                    .r = SCRYPT_R,
                                                    .p = SCRYPT_P,
                                                    .length = expected.empty() ? 32 : expected.size(),
                                                    .max_memory = SCRYPT_MAX_MEMORY});
        // An ordinary comparison stops at the first different byte, and its duration would tell
        // how much of the hash matched.
        return crypto::constant_time_equal(derived, expected);
    } catch (const std::exception&) {
        return false;
    }
}

// Text that strip rejects counts as blank. register_account and
// replace_password_after_remote_reset dereference account_key_of's optional after this check, so
// such text has to be turned away here.
bool is_blank(std::string_view text) {
    try {
        return text::strip(text).empty();
    } catch (const text::TextError&) {
        return true;
    }
}

// What a missing file reads as; nothing reaches the disk until an operation saves. sign_in_room
// also uses it as the empty store it measures against.
json::Value fresh_store() {
    json::Object fresh;
    fresh.insert_or_assign("schemaVersion", 1);
    fresh.insert_or_assign("accounts", json::Object{});
    fresh.insert_or_assign("sessions", json::Object{});
    return json::Value(std::move(fresh));
}

// A new account's record, not yet linked to a service account.
json::Object new_account_record(std::string_view username, std::int64_t id, std::int64_t created,
                                json::Value verifier, json::Array loadouts) {
    // The opening balance sits wholly in ems. save refuses any wallet whose gms is not zero, so a
    // starting amount must not go there.
    json::Object wallet;
    wallet.insert_or_assign("ems", 1000.0);
    wallet.insert_or_assign("gms", 0.0);
    json::Object compat;
    compat.insert_or_assign("account_id", nullptr);
    compat.insert_or_assign("username", nullptr);
    json::Object record;
    record.insert_or_assign("id", id);
    record.insert_or_assign("username", std::string(username));
    // Lowercased, whereas the account's key in the document is case-folded. The two can differ for
    // some letters, so hostname must not be used to look an account up.
    record.insert_or_assign("hostname", text::lower(username));
    record.insert_or_assign("password", std::move(verifier));
    record.insert_or_assign("created", created);
    record.insert_or_assign("wallet", std::move(wallet));
    record.insert_or_assign("items", json::Object{});
    record.insert_or_assign("purchases", json::Array{});
    record.insert_or_assign("loadouts", std::move(loadouts));
    record.insert_or_assign("compat", std::move(compat));
    return record;
}

// read_store erases the same four names from a list of its own. The two lists have to stay in
// step: a name added only here would make save refuse a store that load had accepted.
bool is_stripped_bearer_key(std::string_view key) {
    return key == "session_token" || key == "token_issued" || key == "refresh_token" || key == "refresh_issued";
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name. A value outside
// the enumeration falls through to the last return and reads as missing.
std::string_view session_state_name(SessionState state) noexcept {
    switch (state) {
        case SessionState::ok: return "ok";
        case SessionState::missing: return "missing";
        case SessionState::expired: return "expired";
        case SessionState::authority_expired: return "authority_expired";
    }
    return "missing";
}

namespace store_detail {

// Only this digest of a token is kept, so the file does not hold the token itself. A presented
// token is found again by hashing it the same way; the digits must stay uppercase, because
// is_session_key accepts no other case and keys are compared as text.
std::string session_key_of(std::string_view token) {
    return std::string(SESSION_KEY_PREFIX) + crypto::sha256_hex(token, crypto::HexCase::upper);
}

// The length is checked first, so both substr calls stay in range: a key shorter than the prefix
// is turned away before the second call, which would throw.
bool is_session_key(std::string_view key) {
    return key.size() == SESSION_KEY_PREFIX.size() + 64 && key.substr(0, SESSION_KEY_PREFIX.size()) == SESSION_KEY_PREFIX &&
           crypto::is_hex(key.substr(SESSION_KEY_PREFIX.size()), 64, crypto::HexCase::upper);
}

// The folded name is the key in the accounts object, so names that differ only in case meet in one
// account. Names that cannot be folded give nullopt, which the lookups answer as an unknown
// account.
std::optional<std::string> account_key_of(std::string_view username) {
    try {
        return text::casefold(username);
    } catch (const text::TextError&) {
        return std::nullopt;
    }
}

// The reference points into the document, so it must not outlive it. at() relies on the shape that
// has_store_shape checked, or that fresh_store built.
json::Object& accounts_of(json::Value& document) { return document.at("accounts").as_object(); }
json::Object& sessions_of(json::Value& document) { return document.at("sessions").as_object(); }

// Builds a new sessions object without the rows of one account, rather than erasing while walking.
// A row without a text account_key belongs to nobody and is kept. Only the document in memory
// changes; the caller has to save it.
bool remove_sessions_of(json::Value& document, std::string_view account_key) {
    json::Object kept;
    bool removed = false;
    for (auto& [key, row] : sessions_of(document)) {
        const json::Value* owner = row.is_object() ? row.find("account_key") : nullptr;
        if (owner != nullptr && owner->is_string() && owner->as_string() == account_key) {
            removed = true;
        } else {
            // Rows are moved out, so the old object is hollow from here until the assignment below
            // the loop replaces it. A return in between would lose sessions.
            kept.insert_or_assign(key, std::move(row));
        }
    }
    sessions_of(document) = std::move(kept);
    return removed;
}

// Integers beyond 2^53 lose their last digits here: 9007199254740993 becomes 9007199254740992. An
// integer with too many digits for a double comes back from strtod as infinity, which is why the
// wallet checks also ask for a finite value. Text, null and other types give nullopt and never
// zero.
std::optional<double> number_of(const json::Value& value) {
    if (value.is_int64()) return static_cast<double>(value.as_int64());
    if (value.is_double()) return value.as_double();
    if (value.is_big_integer()) return std::strtod(value.integer_text().c_str(), nullptr);
    return std::nullopt;
}

}  // namespace store_detail

namespace detail {

// Rounds by printing two decimals and reading them back, so the stored binary value decides and
// not its short decimal form: 2.675 is held slightly below that and gives 2.67, while 0.125 is an
// exact tie and gives 0.12. Infinities and NaN come back unchanged.
double round_cents(double value) {
    if (!std::isfinite(value)) return value;
    // The longest finite double needs 309 digits before the point; with sign, point and two
    // decimals that is 313 characters, so nothing is cut off.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);  // exact binary value, ties to even
    return std::strtod(buffer, nullptr);
}

}  // namespace detail

using namespace store_detail;

// ---- Transaction -------------------------------------------------------------

LauncherStore::Transaction::Transaction(LauncherStore& store) : Transaction(store, store.lock_budget_) {}

// Takes the process mutex first and the lock file second, against one deadline for both: time
// spent waiting for a thread is no longer there for waiting on another process. load and
// remove_stale_copies ask for a Transaction so that a caller has to hold these locks.
LauncherStore::Transaction::Transaction(LauncherStore& store, std::chrono::milliseconds budget) : store_(store) {
    const auto deadline = store.clock_.monotonic() + budget;
    // The lock is tried before the clock is read, so a budget of zero still gets one attempt. With
    // 100 ms and exact sleeps the tries fall at 0, 25, 50, 75 and 100 ms, then busy is thrown. The
    // monotonic clock keeps a change of the system time from stretching or cutting the wait.
    while (!store.shared_->mutex.try_lock()) {
        if (store.clock_.monotonic() >= deadline) busy();
        store.sleeper_.sleep_for(LOCK_POLL);
    }
    try {
        try {
            // The lock file stands in the store's folder, so the folder has to exist before the
            // lock can be made. 0700 keeps a new folder to its owner.
            files::make_directories(store.path_.parent_path(), 0700);
        } catch (const files::FileError&) {
            fail("launcher store folder could not be made", LauncherStoreFailure::cannot_keep);
        }
        const fs::path lock_path = lock_path_of(store.path_);
        while (true) {
            try {
                lock_ = files::LockFile::acquire(lock_path, {.mode = 0600, .fill_if_empty = true, .single_link = true});
                break;
            } catch (const files::FileError& error) {
                // Only a lock held by someone else is worth waiting for. Other errors would not go
                // away by polling, and lock_failed throws the kind that fits, so the loop ends
                // there.
                if (error.kind() != files::FileErrorKind::locked) lock_failed(lock_path);
            }
            if (store.clock_.monotonic() >= deadline) busy();
            store.sleeper_.sleep_for(LOCK_POLL);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw. Without this unlock,
        // one failed lock file would leave every later operation on this path in the process busy.
        store.shared_->mutex.unlock();
        throw;
    }
}

// Takes the process mutex alone and leaves lock_ without a lock file. Other processes are not held
// off, so this form suits state shared in memory and not a read followed by a write of the store's
// file.
LauncherStore::Transaction::Transaction(LauncherStore& store, MemoryOnly) : store_(store) {
    const auto deadline = store.clock_.monotonic() + store.lock_budget_;
    while (!store.shared_->mutex.try_lock()) {
        if (store.clock_.monotonic() >= deadline) busy();
        store.sleeper_.sleep_for(LOCK_POLL);
    }
}

LauncherStore::Transaction::~Transaction() {
    // Released in the reverse order of taking. Were the mutex freed first, another thread of this
    // process could find the lock file still held by this one and sleep a poll for nothing.
    lock_.release();
    store_.shared_->mutex.unlock();
}

// ---- Construction --------------------------------------------------------------

LauncherStore::LauncherStore(const fs::path& path, LauncherStoreOptions options)
    : path_([&] {
          // The folder's links are resolved; one at the store's own name is
          // not: the store never follows it, so it never reads, writes or
          // moves a file outside its folder.
          const fs::path given = fs::absolute(path).lexically_normal();
          // With an error code the call does not throw: a folder that cannot be resolved leaves
          // the absolute, normalised path in use. Two spellings of one folder otherwise end in the
          // same path_, hence the same identity_ and mutex. identity_, vault_ and pending_path_
          // are built from path_, so it has to be declared before them in the class.
          std::error_code ec;
          const fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
          return ec ? given : folder / given.filename();
      }()),
      identity_(path_.string()),
      shared_(shared_for(identity_)),
      vault_(path_, options.compat_credential_protector,
             options.compat_credential_clock != nullptr ? *options.compat_credential_clock : default_clock()),
      clock_(options.clock != nullptr ? *options.clock : default_clock()),
      credential_clock_(options.compat_credential_clock != nullptr ? *options.compat_credential_clock : default_clock()),
      sleeper_(options.sleeper != nullptr ? *options.sleeper : default_sleeper()),
      lock_budget_(options.lock_budget),
      protector_(options.compat_credential_protector),
      pending_path_(path_.parent_path() / (path_.filename().string() + std::string(PENDING_FORGETS_SUFFIX))),
      pending_lost_(std::move(options.pending_forgets_lost)),
      pending_blocked_(std::move(options.pending_forgets_blocked)) {
    // A store that does not exist yet is left alone: no folder, lock file or store is made by
    // opening it. With open_unusable a failure found here is swallowed, so the object exists and
    // set_aside_damaged can be called on it.
    try {
        std::optional<files::EntryInfo> entry;
        try {
            entry = files::examine_entry(path_);
        } catch (const files::FileError&) {
            fail("launcher store file is unreadable", LauncherStoreFailure::unreadable);
        }
        if (entry) {
            Transaction transaction(*this);
            // Loading comes first, so leftover copies are removed only beside a store that proved
            // readable. Beside a damaged one they stay.
            load(transaction);
            remove_stale_copies(transaction);
        }
    } catch (const LauncherStoreError& error) {
        // busy says nothing about the file's state, so it is thrown even to a caller who accepts
        // an unusable store.
        if (!options.open_unusable || error.kind() == LauncherStoreFailure::busy) throw;
    }
}

// Runs a full load, so it can also write: a store in an older form is migrated and saved on the
// way.
void LauncherStore::verify_readable() {
    Transaction transaction(*this);
    (void)load(transaction);
}

// Measures how many bytes one sign-in can add at most, by serialising a store with one account and
// session of the widest values and subtracting the empty store. It is worked out once per process,
// which includes one scrypt run, and then reused.
std::size_t LauncherStore::sign_in_room() {
    static const std::size_t room = [] {
        // The longest username (32 characters) and display name (64 code
        // points, each written as a surrogate pair of escapes), the service's
        // 32-digit account id, the largest id, times and a session lifetime.
        const std::string username(32, 'w');
        const std::string display_name = [] {
            std::string text;
            // Each of these code points is written as two escapes of six characters, so the 64
            // take 768 bytes in the file.
            for (int i = 0; i < 64; ++i) text += "\xf4\x8f\xbf\xbf";  // U+10FFFF
            return text;
        }();
        json::Object compat;
        compat.insert_or_assign("account_id", std::string(32, 'f'));
        compat.insert_or_assign("username", username);
        compat.insert_or_assign("display_name", display_name);
        // The password does not matter to the size: a 16-byte salt is always 24 base64 characters
        // and a 32-byte hash 44. Members added to new_account_record are counted here without
        // further work, but fields filled in later need a widest value of their own.
        json::Object record = new_account_record(username, MAX_ACCOUNT_ID, std::numeric_limits<std::int64_t>::min(),
                                                 verifier_for("x"), json::Array{});
        record.insert_or_assign("compat", std::move(compat));
        json::Object row;
        row.insert_or_assign("account_key", username);
        // The smallest 64-bit integer is the longest to print, 20 characters with its sign.
        row.insert_or_assign("issued", std::numeric_limits<std::int64_t>::min());
        row.insert_or_assign("expires", std::numeric_limits<std::int64_t>::min());
        json::Value empty = fresh_store();
        json::Value grown = empty;
        accounts_of(grown).insert_or_assign(username, json::Value(std::move(record)));
        sessions_of(grown).insert_or_assign(session_key_of("x"), json::Value(std::move(row)));
        // Between other members, each also takes a separator and its indent.
        constexpr std::size_t SEPARATORS = 64;
        return serialise_store(grown).size() - serialise_store(empty).size() + SEPARATORS;
    }();
    return room;
}

// Tries out whether a sign-in could be kept before anyone depends on it. It writes a throwaway
// file as large as the store could become, in the same folder, so a full disk or a read-only
// folder shows now. The store's own bytes are not touched unless load migrates them.
void LauncherStore::verify_writable(std::optional<std::chrono::milliseconds> budget) {
    Transaction transaction(*this, budget.value_or(lock_budget_));
    std::string bytes = serialise_store(load(transaction));
    const std::size_t room = sign_in_room();
    // A sum exactly at the bound still passes. set_aside_damaged uses the same sum with <=, so a
    // store refused here as too full is one it will move.
    if (bytes.size() + room > LAUNCHER_STORE_MAX_BYTES) {
        fail("launcher store is too full for another sign-in", LauncherStoreFailure::full);
    }
    // Spaces stand for the bytes a sign-in would add; the probe is never parsed, only its size
    // counts.
    bytes.append(room, ' ');
    // A temporary name of the store's own: one a writer killed here left
    // behind is removed as a stale copy.
    const fs::path probe = path_.parent_path() / ("." + path_.filename().string() + ".tmp-" + crypto::token_hex(8));
    try {
        // The folder is not flushed, because the probe is removed at once and its name need not
        // survive a crash.
        files::create_new(probe, bytes, {.mode = 0600, .flush_folder = false});
    } catch (const files::FileError&) {
        fail("launcher store could not be persisted", LauncherStoreFailure::cannot_keep);
    }
    // A probe that cannot be removed does not undo the result: the write worked. The leftover has
    // a name that remove_stale_copies recognises.
    std::error_code ignored;
    fs::remove(probe, ignored);
}

// Moves an unusable store out of the way so that the next load starts from a fresh one, and
// returns where it went. nullopt with no exception means the store was usable, with room for a
// sign-in. The two out values are written only after a move, so on nullopt or an exception they
// keep what the caller put there.
std::optional<fs::path> LauncherStore::set_aside_damaged(bool* device_kept, bool* device_unknown) {
    Transaction transaction(*this);
    std::string_view suffix = DAMAGED_STORE_SUFFIX;
    try {
        // Readable (or absent): nothing to set aside, unless it is too full
        // to keep another sign-in.
        if (serialise_store(load(transaction)).size() + sign_in_room() <= LAUNCHER_STORE_MAX_BYTES) {
            return std::nullopt;
        }
        // Reached only when load succeeded but the room ran out, so the copy's name tells a full
        // store from a damaged one.
        suffix = FULL_STORE_SUFFIX;
    } catch (const LauncherStoreError& error) {
        // Anything but this user's damaged file stays where it is.
        if (error.kind() != LauncherStoreFailure::damaged) throw;
    }
    std::optional<fs::path> kept;
    try {
        // Older copies are not dropped to make room: once the limit is reached the call fails with
        // exists, and the user's earlier accounts stay on disk.
        kept = files::set_aside(path_, {.suffix = std::string(suffix),
                                        .keep = MAX_DAMAGED_STORE_COPIES,
                                        .drop_oldest = false});
    } catch (const files::FileError& error) {
        using enum files::FileErrorKind;
        // No case needs a break, since fail never returns. Labels that stand together share the
        // failure below them.
        switch (error.kind()) {
            case not_private: fail("launcher store is not this user's file", LauncherStoreFailure::foreign);
            case link:
            case not_regular: fail("launcher store file is invalid", LauncherStoreFailure::not_a_file);
            case exists: fail("launcher store has too many damaged copies", LauncherStoreFailure::too_many_copies);
            case exhausted:
                fail("launcher store has no number left for a damaged copy", LauncherStoreFailure::no_copy_number);
            case changed:
            case not_found: fail("launcher store changed while being set aside", LauncherStoreFailure::unreadable);
            default: fail("launcher store could not be set aside", LauncherStoreFailure::cannot_keep);
        }
    }
    // Read under the same lock: once the file has moved, nothing may fail
    // and say it has not. Not known, a credential may still be kept.
    if (kept && (device_kept != nullptr || device_unknown != nullptr)) {
        // Three answers are possible: held, not held, and empty for not known. When the vault
        // throws, device_kept becomes true and device_unknown true; a clear no gives false and
        // false.
        std::optional<bool> held;
        try {
            held = vault_.holds_device_record();
        } catch (...) {
            held.reset();
        }
        if (device_kept != nullptr) *device_kept = held.value_or(true);
        if (device_unknown != nullptr) *device_unknown = !held.has_value();
    }
    return kept;
}

// A writer killed between its temporary copy and the rename leaves the copy
// behind (owner-only, and the sidecar's and the pending file's encrypted).
// Every write of these files runs inside a transaction, so none is in
// flight while one is held: what is left now is stale. Only the store's own
// temporary names in its own folder, only this user's regular files, and a
// second hard link keeps its bytes.
void LauncherStore::remove_stale_copies(Transaction&) {
    // Collects the temporary names of the store, the vault's sidecar and the pending file, then
    // removes those that pass the checks. It is a best effort: a folder that cannot be opened or a
    // file that cannot be removed is passed over in silence.
    const std::string store = path_.filename().string();
    const std::pair<std::string, std::string> forms[] = {
        {"." + store + ".tmp-", ""},
        {"." + vault_.sidecar_path().filename().string() + ".tmp-", ""},
        {"." + pending_path_.filename().string() + ".", ".tmp"},
    };
    const auto is_stale_copy = [&](std::string_view name) {
        for (const auto& [prefix, suffix] : forms) {
            // For a store named store.json a match is .store.json.tmp- followed by 16 lowercase
            // hex digits. The exact length is checked first, so substr stays in range and a longer
            // name with the same start is left alone.
            if (name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) &&
                name.ends_with(suffix) && crypto::is_hex(name.substr(prefix.size(), 16), 16, crypto::HexCase::lower)) {
                return true;
            }
        }
        return false;
    };
    // The checks and removals below go through this descriptor, so they stay in the same folder
    // even if its path is renamed meanwhile.
    files::Fd folder(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and folder
    // stays open for the removals.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    // Names are gathered first and removed later, because POSIX leaves open what readdir returns
    // for entries changed during the walk.
    while (const dirent* item = ::readdir(listing)) {
        if (is_stale_copy(item->d_name)) stale.emplace_back(item->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        struct stat st {};
        // Without following links, a link with a matching name is seen as a link, fails the
        // regular-file test and stays.
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            (void)::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
}

LauncherStore::~LauncherStore() = default;

// Rounds down to whole seconds also before 1970, where plain division would round toward zero: -1
// microsecond gives -1 and not 0, and -1,500,000 gives -2.
std::int64_t LauncherStore::wall_now() const {
    const std::int64_t micros = unix_microseconds(clock_.now());
    return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
}

// The same rounding as wall_now, but on the clock used for credentials. A clock that throws gives
// nullopt, so the caller has to deal with a time that is not known.
std::optional<std::int64_t> LauncherStore::credential_now() const {
    try {
        const std::int64_t micros = unix_microseconds(credential_clock_.now());
        return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Load, migration and save ----------------------------------------------------

json::Value LauncherStore::load(Transaction& transaction) {
    // Every operation reads through here and not through read_store, so that another user's
    // damaged file is never reported as damaged, the one kind set_aside_damaged acts on.
    try {
        return read_store(transaction);
    } catch (const LauncherStoreError& error) {
        // Bytes that are no store in another user's file: not this user's
        // to set aside.
        if (error.kind() == LauncherStoreFailure::damaged && !is_own_entry(path_)) {
            fail(error.what(), LauncherStoreFailure::foreign);
        }
        throw;
    }
}

// Reads the file, checks it and brings older forms up to date in memory. A check that fails throws
// before anything is saved, so a damaged store keeps its bytes for set_aside_damaged.
json::Value LauncherStore::read_store(Transaction&) {
    // This user's file that its owner may not read is told by its mode,
    // whoever runs the store.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & S_IRUSR) == 0) {
        fail("launcher store file is unreadable", LauncherStoreFailure::unreadable_mode);
    }
    std::optional<files::ReadResult> read;
    try {
        read = files::read_guarded_if_present(path_, {.max_bytes = LAUNCHER_STORE_MAX_BYTES});
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::changed:
                fail("launcher store changed while being read", LauncherStoreFailure::unreadable);
            case files::FileErrorKind::io:
                fail("launcher store file is unreadable",
                     is_own_entry(path_) ? LauncherStoreFailure::unreadable : LauncherStoreFailure::foreign);
            // Too many bytes count as damage and not as a read failure, so such a file can be set
            // aside.
            case files::FileErrorKind::too_large: damaged("launcher store file is invalid");
            // Not the store's own file.
            case files::FileErrorKind::link: fail("launcher store file is invalid", LauncherStoreFailure::link);
            case files::FileErrorKind::not_regular:
                fail("launcher store file is invalid", LauncherStoreFailure::not_a_file);
            // A folder on the way that is no folder, a file gone since its look.
            default: fail("launcher store file is unreadable", LauncherStoreFailure::unreadable);
        }
    }
    if (!read) return fresh_store();
    // Only an absent file means a new store. An empty one is damage, so that lost contents are
    // noticed and not quietly replaced by a store without accounts.
    if (read->bytes.empty()) damaged("launcher store file is invalid");
    json::Value document;
    try {
        document = json::parse(read->bytes);
    } catch (const json::Error&) {
        damaged("launcher store JSON is invalid");
    }
    if (!has_store_shape(document)) damaged("launcher store schema is invalid");

    // Set when the document differs from the file, so an ordinary read does not rewrite the store.
    bool changed = false;
    // Sessions: raw tokens of an older format become their session keys.
    json::Object migrated;
    for (auto& [key, row] : sessions_of(document)) {
        std::string target;
        if (is_session_key(key)) {
            target = key;
        } else if (key.substr(0, SESSION_KEY_PREFIX.size()) == SESSION_KEY_PREFIX) {
            // A key that carries the prefix but not 64 uppercase hex digits after it is damage.
            // Testing this before the raw form keeps a broken session key from being hashed as if
            // it were a token.
            damaged("launcher store session key is invalid");
        } else if (crypto::is_hex(key, 32)) {
            // 32 hex digits are a raw token of the older format. It is hashed just as a presented
            // token is, so a holder of that token keeps the session.
            target = session_key_of(key);
            changed = true;
        } else {
            damaged("launcher store session key is invalid");
        }
        const json::Value* owner = row.is_object() ? row.find("account_key") : nullptr;
        const json::Value* issued = row.is_object() ? row.find("issued") : nullptr;
        const json::Value* expires = row.is_object() ? row.find("expires") : nullptr;
        if (owner == nullptr || issued == nullptr || expires == nullptr || !owner->is_string() || !is_int(*issued) ||
            !is_int(*expires)) {
            damaged("launcher store session record is invalid");
        }
        // Two rows meet here when the file holds both a raw token and the key made from it. Equal
        // rows become one; for different ones nothing tells which is right, so the store is
        // damaged.
        if (const json::Value* existing = migrated.find(target)) {
            if (!(*existing == row)) damaged("launcher store sessions conflict");
            changed = true;
            continue;
        }
        migrated.insert_or_assign(target, std::move(row));
    }
    sessions_of(document) = std::move(migrated);

    std::vector<std::string> forget;
    for (auto& [key, account] : accounts_of(document)) {
        if (!account.is_object()) damaged("launcher store account record is invalid");
        if (json::Value* wallet = account.find("wallet"); wallet != nullptr && !wallet->is_null()) {
            if (!wallet->is_object()) damaged("launcher store wallet record is invalid");
            const json::Value* ems_v = wallet->find("ems");
            const json::Value* gms_v = wallet->find("gms");
            // A missing balance reads as zero, but one that is present and no number stays empty
            // and is damage below.
            const auto ems = ems_v != nullptr ? number_of(*ems_v) : std::optional<double>(0.0);
            const auto gms = gms_v != nullptr ? number_of(*gms_v) : std::optional<double>(0.0);
            if (!ems || !gms || !std::isfinite(*ems) || !std::isfinite(*gms) || *ems < 0 || *gms < 0) {
                damaged("launcher store wallet record is invalid");
            }
            const double terms[] = {*ems, *gms};
            const double sum = numbers::exact_sum(terms);
            // Two finite balances can still add up beyond a double: 1e308 and 1e308 give infinity.
            if (!std::isfinite(sum)) damaged("launcher store wallet record is invalid");
            // Folds gms into ems: 12.5 and 3.0 become 15.5 and 0.0. On the next load the sum
            // equals ems and gms is zero, so nothing changes again. Missing members are also
            // filled in here, because save requires both.
            if (ems_v == nullptr || gms_v == nullptr || *ems != sum || *gms != 0.0) {
                wallet->as_object().insert_or_assign("ems", sum);
                wallet->as_object().insert_or_assign("gms", 0.0);
                changed = true;
            }
        }
        if (json::Value* purchases = account.find("purchases"); purchases != nullptr && purchases->is_array()) {
            for (json::Value& row : purchases->as_array()) {
                json::Value* w = row.is_object() ? row.find("wallet") : nullptr;
                if (w != nullptr && w->is_string() &&
                    (w->as_string() == "GM" || w->as_string() == "GMS" || w->as_string() == "GOLD" ||
                     w->as_string() == "SILVER")) {
                    *w = json::Value("EM");
                    changed = true;
                }
            }
        }
        if (json::Value* compat = account.find("compat"); compat != nullptr && !compat->is_null()) {
            if (!compat->is_object()) damaged("launcher store compat record is invalid");
            bool stripped = false;
            for (const char* bearer_key : {"session_token", "token_issued", "refresh_token", "refresh_issued"}) {
                // erase stands left of the || so that it runs for each name. The other way round,
                // the first hit would stop the rest from being erased, and save would refuse the
                // document.
                stripped = compat->as_object().erase(bearer_key) || stripped;
            }
            if (stripped) {
                forget.push_back(key);
                changed = true;
            }
        }
    }
    // Done before the save. If the process dies in between, the file still has the old fields and
    // the next load comes here again; after a save nothing would show that these accounts were
    // still due.
    for (const std::string& key : forget) forget_bearers(key);
    if (changed) save(document);
    return document;
}

// The last gate before the disk, and the caller has to hold a Transaction although the signature
// does not ask for one. The document is checked in full before anything is written, so a refusal
// leaves the file as it was.
void LauncherStore::save(const json::Value& document) {
    if (!has_store_shape(document)) refuse("launcher store state has an invalid schema");
    for (const auto& [key, row] : document.at("sessions").as_object()) {
        if (!is_session_key(key)) refuse("launcher store would persist a raw session token");
    }
    for (const auto& [key, account] : document.at("accounts").as_object()) {
        if (!account.is_object()) refuse("launcher store account record is invalid");
        if (const json::Value* wallet = account.find("wallet"); wallet != nullptr && !wallet->is_null()) {
            const json::Value* ems_v = wallet->is_object() ? wallet->find("ems") : nullptr;
            const json::Value* gms_v = wallet->is_object() ? wallet->find("gms") : nullptr;
            const auto ems = ems_v != nullptr ? number_of(*ems_v) : std::nullopt;
            const auto gms = gms_v != nullptr ? number_of(*gms_v) : std::nullopt;
            // Stricter than read_store, which mends a wallet with a missing member or a gms
            // balance. Code that changes a wallet has to leave both members present and gms at
            // zero.
            if (!ems || !gms || !std::isfinite(*ems) || *ems < 0 || *gms != 0.0) {
                refuse("launcher store wallet is not EM-canonical");
            }
        }
        if (const json::Value* compat = account.find("compat"); compat != nullptr && compat->is_object()) {
            for (const auto& [field, value] : compat->as_object()) {
                if (is_stripped_bearer_key(field)) refuse("launcher store would persist a compat bearer");
            }
        }
    }
    std::string bytes;
    try {
        bytes = serialise_store(document);
    } catch (const json::Error&) {
        refuse("launcher store state is not serializable");
    }
    // The same bound that read_store reads with, so the store does not write a file it would later
    // call damaged.
    if (bytes.empty() || bytes.size() > LAUNCHER_STORE_MAX_BYTES) refuse("launcher store state exceeds its size bound");
    try {
        files::make_directories(path_.parent_path(), 0700);
        // The new bytes go to a temporary file first, which then takes the store's name. The
        // prefix has to match the first form in remove_stale_copies, or copies left by a killed
        // writer would pile up.
        files::replace_durably(path_, bytes,
                               {.mode = 0600, .temp_prefix = std::string(1, '.').append(path_.filename().string()).append(".tmp-"), .temp_suffix = ""});
    } catch (const files::FileError&) {
        fail("launcher store could not be persisted", LauncherStoreFailure::cannot_keep);
    }
}

// ---- Accounts --------------------------------------------------------------------

json::Value LauncherStore::register_account(std::string_view username, std::string_view password,
                                            std::optional<json::Array> loadouts) {
    if (is_blank(username)) throw LauncherStoreArgumentError("username required");
    if (password.empty()) throw LauncherStoreArgumentError("password required");
    // The optional is dereferenced unchecked: is_blank has already turned away text that cannot be
    // processed.
    const std::string key = *account_key_of(username);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Object& accounts = accounts_of(document);
    if (accounts.contains(key)) throw LauncherStoreArgumentError("username taken");
    std::int64_t id = 0;
    // Draws until an id is free. Ids are compared as numbers, so one written as 7.0 also blocks 7.
    // The search and the save run under one lock, so no other process can take the id in between.
    for (bool taken = true; taken;) {
        id = static_cast<std::int64_t>(crypto::random_uniform(1, MAX_ACCOUNT_ID));
        taken = false;
        for (const auto& [other_key, other] : accounts) {
            const json::Value* other_id = other.is_object() ? other.find("id") : nullptr;
            const auto value = other_id != nullptr ? number_of(*other_id) : std::nullopt;
            if (value && *value == static_cast<double>(id)) taken = true;
        }
    }
    json::Value stored(new_account_record(username, id, wall_now(), verifier_for(password),
                                          loadouts ? std::move(*loadouts) : json::Array{}));
    // A copy goes into the document, so the caller gets back the record as it was stored. If save
    // throws, the document is dropped and the name stays free.
    accounts.insert_or_assign(key, stored);
    save(document);
    return stored;
}

std::optional<json::Value> LauncherStore::authenticate(std::string_view username, std::string_view password) {
    const auto key = account_key_of(username);
    if (!key) return std::nullopt;
    // Declared outside the block so that the Transaction ends before the password is checked. The
    // slow scrypt run then works on a copy of the record and keeps no other thread or process
    // waiting.
    std::optional<json::Value> record;
    {
        Transaction transaction(*this);
        json::Value document = load(transaction);
        const json::Value* account = accounts_of(document).find(*key);
        if (account == nullptr) return std::nullopt;
        record = overlay(*key, *account);
    }
    if (!record) return std::nullopt;
    const json::Value* verifier = record->find("password");
    if (verifier == nullptr || !verifier->is_object() || !verify_password(*verifier, password)) return std::nullopt;
    return record;
}

bool LauncherStore::replace_password_after_remote_reset(std::string_view username, std::string_view new_password) {
    if (is_blank(username) || new_password.empty()) return false;
    const std::string key = *account_key_of(username);
    Transaction transaction(*this);
    json::Value document = load(transaction);
    json::Value* account = accounts_of(document).find(key);
    if (account == nullptr) return false;
    // as_object needs no check of its own, since load turns away a store with an account that is
    // not an object.
    account->as_object().insert_or_assign("password", verifier_for(new_password));
    // Sessions opened under the old password end with it. This replaces only the sessions object,
    // so the account pointer still holds for the lines below.
    remove_sessions_of(document, key);
    // Saved before devices and bearers are released: if the write fails, the exception leaves the
    // old password, the sessions and those records as they were.
    save(document);
    (void)release_devices(key, *account);
    forget_bearers(key);
    return true;
}

// Folds its argument first, so a username in any case works as well as a key taken from the
// document.
std::optional<json::Value> LauncherStore::get_by_key(std::string_view username_key) {
    const auto key = account_key_of(username_key);
    if (!key) return std::nullopt;
    Transaction transaction(*this);
    json::Value document = load(transaction);
    const json::Value* account = accounts_of(document).find(*key);
    if (account == nullptr) return std::nullopt;
    return overlay(*key, *account);
}

// Walks the accounts in document order and returns the first match. The id is compared as a
// number, so 7 and 7.0 find the same account, and a value that is no number ends the call before
// any lock is taken.
std::optional<json::Value> LauncherStore::get_by_account_id(const json::Value& account_id) {
    const auto wanted = number_of(account_id);
    if (!wanted) return std::nullopt;
    Transaction transaction(*this);
    json::Value document = load(transaction);
    for (const auto& [key, account] : accounts_of(document)) {
        const json::Value* id = account.is_object() ? account.find("id") : nullptr;
        const auto value = id != nullptr ? number_of(*id) : std::nullopt;
        if (value && *value == *wanted) return overlay(key, account);
    }
    return std::nullopt;
}

fs::path default_store_path(const platform::Environment& environment, const platform::DriveMapper& drives) {
    // A state root found in the environment wins; the per-user runtime directory serves only when
    // there is none. Both branches end in the same file name.
    if (const auto root = launcher_web_state_root(environment, drives)) return *root / LAUNCHER_STORE_FILE_NAME;
    return platform::user_runtime_directory(environment) / "BrackmoorVeltaneVessaline" / "launcher-web" /
           LAUNCHER_STORE_FILE_NAME;
}

}  // namespace brackmoor::launcher
