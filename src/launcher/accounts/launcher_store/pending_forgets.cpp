// Device credentials the service has not yet forgotten and access bearers it
// has not yet ended: one small file beside the store, its lists encrypted
// with the sidecar's protector and bound to the store's path, read and
// written inside a store transaction.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"

namespace brackmoor::launcher {

namespace {

// Separates this use of the protector from every other; never changes once
// a file exists.
constexpr std::string_view PENDING_FORGETS_BINDING_TAG = "brackmoor-veltane-pending-device-forgets/v1";
constexpr std::int64_t PENDING_FORGETS_SCHEMA = 1;
constexpr std::size_t MAX_FILE_BYTES = 65'536;
constexpr std::size_t MAX_BLOB_CHARS = 32'768;
constexpr const char* PENDING_INVALID = "pending forgets are invalid";
constexpr const char* PENDING_UNAVAILABLE = "pending forgets cannot be read now";

bool exactly(const json::Object& object, std::initializer_list<std::string_view> keys) {
    return object.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// Removes this user's regular file at the path (never a link, anything
// else, or another user's file). A second hard link keeps its bytes.
void remove_regular(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        (void)::unlink(path.c_str());
    }
}

// Clears the path for a new file: nothing there, or this user's regular file
// (replaced by the rename), or this user's link, FIFO or socket, which is
// unlinked (unlinking a link never touches what it names). False when
// something else stands there: a folder, a device, another user's entry.
bool clear_for_write(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (st.st_uid != ::geteuid()) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void add_unique(std::vector<std::string>& tokens, std::string_view token) {
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.emplace_back(token);
}

// Added once; the oldest goes beyond MAX_PENDING_FORGETS.
void add_bounded(std::vector<std::string>& tokens, std::string_view token) {
    add_unique(tokens, token);
    if (tokens.size() > MAX_PENDING_FORGETS) tokens.erase(tokens.begin(), tokens.end() - MAX_PENDING_FORGETS);
}

// The lists a file holds, or LauncherStoreError when it is not this store's
// (corrupt, foreign); CredentialProtectionError passes through.
void decode_pending(platform::CredentialProtector& protector, std::string_view bytes,
                    const std::string& path_fingerprint, std::vector<std::string>& devices,
                    std::vector<std::string>& bearers) {
    const json::Value file = json::parse(bytes);
    const json::Value* blob = file.is_object() ? file.find("blob") : nullptr;
    if (!file.is_object() || !exactly(file.as_object(), {"blob", "schema"}) ||
        file.at("schema") != json::Value(PENDING_FORGETS_SCHEMA) || !blob->is_string() ||
        blob->as_string().size() > MAX_BLOB_CHARS) {
        throw LauncherStoreError(PENDING_INVALID, LauncherStoreFailure::damaged);
    }
    const std::string entropy = crypto::tagged_sha256(PENDING_FORGETS_BINDING_TAG, path_fingerprint);
    const json::Value plain = json::parse(protector.unprotect(base64::decode(blob->as_string()), entropy));
    if (!plain.is_object() ||
        !(exactly(plain.as_object(), {"path", "schema", "tokens"}) ||
          exactly(plain.as_object(), {"bearers", "path", "schema", "tokens"})) ||
        plain.at("schema") != json::Value(PENDING_FORGETS_SCHEMA) ||
        plain.at("path") != json::Value(path_fingerprint)) {
        throw LauncherStoreError(PENDING_INVALID, LauncherStoreFailure::damaged);
    }
    const auto take = [&](std::string_view key, std::vector<std::string>& into) {
        const json::Value* listed = plain.find(key);
        if (listed == nullptr) return;
        if (!listed->is_array() || listed->as_array().size() > MAX_PENDING_FORGETS) {
            throw LauncherStoreError(PENDING_INVALID, LauncherStoreFailure::damaged);
        }
        for (const json::Value& token : listed->as_array()) {
            if (!token.is_string() || !detail::is_compat_bearer(token.as_string())) {
                throw LauncherStoreError(PENDING_INVALID, LauncherStoreFailure::damaged);
            }
            add_unique(into, token.as_string());
        }
    };
    take("tokens", devices);
    take("bearers", bearers);
}

// A file that can never be read holds nothing this launcher can send; the
// person is told through `lost`.
void discard_unreadable(const std::filesystem::path& path, const std::function<void()>& lost) {
    remove_regular(path);
    std::fputs("The pending device forgets could not be read and were removed.\n", stderr);
    if (lost) lost();
}

// Whether something the launcher must leave alone stands at the path:
// another user's entry of any kind, or a folder or device of this user's.
// What the next write would replace (this user's file, link, FIFO or socket)
// does not block it.
bool blocked(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;  // absent, or said by the read
    if (st.st_uid != ::geteuid()) return true;
    return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
}

}  // namespace

LauncherStore::Pending LauncherStore::read_pending() {
    Pending pending;
    bool narrow = false;
    const bool path_blocked = protector_ && blocked(pending_path_);
    if (path_blocked && !shared_->pending_blocked) {
        std::fputs("The pending device forgets' file is blocked by an entry the launcher leaves alone; they are kept "
                   "in memory only.\n",
                   stderr);
    }
    if (protector_) {
        shared_->pending_blocked = path_blocked;
        if (pending_blocked_) pending_blocked_(path_blocked);
    }
    if (protector_ && !path_blocked) {
        std::optional<files::ReadResult> read;
        try {
            files::ReadOptions options;
            options.max_bytes = MAX_FILE_BYTES;
            read = files::read_guarded_if_present(pending_path_, options);
        } catch (const files::FileError& error) {
            switch (error.kind()) {
                case files::FileErrorKind::link:
                case files::FileErrorKind::not_regular:
                case files::FileErrorKind::not_found:
                    break;  // never followed or opened: holds nothing, and the next write replaces it
                case files::FileErrorKind::io:
                case files::FileErrorKind::changed:
                case files::FileErrorKind::locked:
                    // Kept for a later read.
                    throw LauncherStoreError(PENDING_UNAVAILABLE, LauncherStoreFailure::unreadable);
                default:
                    discard_unreadable(pending_path_, pending_lost_);
            }
        }
        if (read) {
            bool unreadable = false;
            try {
                decode_pending(*protector_, read->bytes, vault_.path_fingerprint(), pending.devices,
                               pending.bearers);
                // Another program widened its mode or linked it elsewhere (a
                // backup, a sync): still this store's, and rewritten below as
                // one owner-only file.
                const auto entry = files::examine_entry(pending_path_);
                narrow = (read->identity.mode & 077) != 0 || (entry && entry->links > 1);
            } catch (const platform::CredentialProtectionError& error) {
                if (error.unavailable()) {
                    throw LauncherStoreError(PENDING_UNAVAILABLE, LauncherStoreFailure::unreadable);
                }
                unreadable = true;
            } catch (const LauncherStoreError&) {
                unreadable = true;  // not this store's lists
            } catch (const json::Error&) {
                unreadable = true;
            } catch (const base64::Base64Error&) {
                unreadable = true;
            }
            if (unreadable) {
                pending = {};
                discard_unreadable(pending_path_, pending_lost_);
            }
        }
    }
    for (const std::string& token : shared_->unwritten_forgets.devices) add_unique(pending.devices, token);
    for (const std::string& token : shared_->unwritten_forgets.bearers) add_unique(pending.bearers, token);
    if (narrow) write_pending(pending);
    return pending;
}

bool LauncherStore::write_pending(const Pending& pending) {
    shared_->unwritten_forgets = pending;
    if (!protector_) return false;
    try {
        if (pending.devices.empty() && pending.bearers.empty()) {
            remove_regular(pending_path_);
        } else {
            json::Object plain{{"path", vault_.path_fingerprint()},
                               {"schema", PENDING_FORGETS_SCHEMA},
                               {"tokens", json::Array(pending.devices.begin(), pending.devices.end())}};
            if (!pending.bearers.empty()) {
                plain.insert_or_assign("bearers", json::Array(pending.bearers.begin(), pending.bearers.end()));
            }
            const std::string blob = base64::encode(
                protector_->protect(json::to_digest_json(json::Value(std::move(plain))),
                                    crypto::tagged_sha256(PENDING_FORGETS_BINDING_TAG, vault_.path_fingerprint())));
            const std::string bytes = json::to_digest_json(
                json::Value(json::Object{{"blob", blob}, {"schema", PENDING_FORGETS_SCHEMA}}));
            if (!clear_for_write(pending_path_)) return false;
            files::ReplaceOptions options;
            options.mode = 0600;
            files::replace_durably(pending_path_, bytes, options);
        }
        shared_->unwritten_forgets = {};
        return true;
    } catch (const files::FileError&) {
    } catch (const platform::CredentialProtectionError&) {
    } catch (const json::Error&) {
    } catch (const crypto::CryptoError&) {
    }
    // Kept in this process's memory until a later write succeeds.
    return false;
}

bool LauncherStore::keep_pending(std::vector<std::string> Pending::*list, std::string_view token) {
    if (!detail::is_compat_bearer(token)) return true;
    Transaction transaction(*this);
    Pending pending = read_pending();
    add_bounded(pending.*list, token);
    return write_pending(pending);
}

bool LauncherStore::keep_pending_locked(std::vector<std::string> Pending::*list, std::string_view token) {
    if (!detail::is_compat_bearer(token)) return true;
    Pending pending;
    try {
        pending = read_pending();
    } catch (const LauncherStoreError&) {
        // The file may be read later and is kept: this one waits in memory
        // until a write takes it.
        add_bounded(shared_->unwritten_forgets.*list, token);
        return false;
    }
    add_bounded(pending.*list, token);
    return write_pending(pending);
}

std::vector<std::string> LauncherStore::pending_of(std::vector<std::string> Pending::*list) {
    Transaction transaction(*this);
    return read_pending().*list;
}

void LauncherStore::settle_pending(std::vector<std::string> Pending::*list, std::string_view token) {
    Transaction transaction(*this);
    Pending pending = read_pending();
    std::vector<std::string>& tokens = pending.*list;
    const auto found = std::find(tokens.begin(), tokens.end(), token);
    if (found == tokens.end()) return;
    tokens.erase(found);
    write_pending(pending);
}

bool LauncherStore::keep_pending_forget(std::string_view refresh_token) {
    return keep_pending(&Pending::devices, refresh_token);
}
std::vector<std::string> LauncherStore::pending_forgets() { return pending_of(&Pending::devices); }
void LauncherStore::settle_pending_forget(std::string_view refresh_token) {
    settle_pending(&Pending::devices, refresh_token);
}
bool LauncherStore::keep_pending_bearer_end(std::string_view session_token) {
    return keep_pending(&Pending::bearers, session_token);
}
std::vector<std::string> LauncherStore::pending_bearer_ends() { return pending_of(&Pending::bearers); }
void LauncherStore::settle_pending_bearer_end(std::string_view session_token) {
    settle_pending(&Pending::bearers, session_token);
}

}  // namespace brackmoor::launcher
