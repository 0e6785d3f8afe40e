// Device credentials the service has not yet forgotten: one small file
// beside the store, its list encrypted with the sidecar's protector and
// bound to the store's path, read and written inside a store transaction.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

bool exactly(const json::Object& object, std::initializer_list<std::string_view> keys) {
    return object.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// Removes a regular file at the path (never a link or anything else).
void remove_regular(const std::filesystem::path& path) {
    try {
        const auto entry = files::examine_entry(path);
        if (entry && entry->type == files::EntryType::regular) (void)::unlink(path.c_str());
    } catch (const files::FileError&) {
    }
}

void add_unique(std::vector<std::string>& tokens, std::string_view token) {
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.emplace_back(token);
}

}  // namespace

std::vector<std::string> LauncherStore::read_pending() {
    std::vector<std::string> tokens;
    if (protector_) {
        const std::string entropy = crypto::tagged_sha256(PENDING_FORGETS_BINDING_TAG, vault_.path_fingerprint());
        try {
            files::ReadOptions options;
            options.max_bytes = MAX_FILE_BYTES;
            options.single_link = true;
            options.owner_only = true;
            const std::optional<files::ReadResult> read = files::read_guarded_if_present(pending_path_, options);
            if (read) {
                const json::Value file = json::parse(read->bytes);
                const json::Value* blob = file.is_object() ? file.find("blob") : nullptr;
                if (!file.is_object() || !exactly(file.as_object(), {"blob", "schema"}) ||
                    file.at("schema") != json::Value(PENDING_FORGETS_SCHEMA) || !blob->is_string() ||
                    blob->as_string().size() > MAX_BLOB_CHARS) {
                    throw LauncherStoreError("pending forgets are invalid");
                }
                const json::Value plain = json::parse(protector_->unprotect(base64::decode(blob->as_string()), entropy));
                const json::Value* listed = plain.is_object() ? plain.find("tokens") : nullptr;
                if (!plain.is_object() || !exactly(plain.as_object(), {"path", "schema", "tokens"}) ||
                    plain.at("schema") != json::Value(PENDING_FORGETS_SCHEMA) ||
                    plain.at("path") != json::Value(vault_.path_fingerprint()) || !listed->is_array() ||
                    listed->as_array().size() > MAX_PENDING_FORGETS) {
                    throw LauncherStoreError("pending forgets are invalid");
                }
                for (const json::Value& token : listed->as_array()) {
                    if (!token.is_string() || !detail::is_compat_bearer(token.as_string())) {
                        throw LauncherStoreError("pending forgets are invalid");
                    }
                    add_unique(tokens, token.as_string());
                }
            }
        } catch (const files::FileError& error) {
            // A link is never followed, read or removed; anything else that
            // is not this launcher's own private file holds nothing and goes.
            tokens.clear();
            if (error.kind() != files::FileErrorKind::link) remove_regular(pending_path_);
        } catch (...) {
            // Corrupt, foreign to this store or not decryptable: it holds
            // nothing this launcher can send, and goes.
            tokens.clear();
            remove_regular(pending_path_);
        }
    }
    for (const std::string& token : shared_->unwritten_forgets) add_unique(tokens, token);
    return tokens;
}

void LauncherStore::write_pending(const std::vector<std::string>& tokens) {
    shared_->unwritten_forgets = tokens;
    if (!protector_) return;
    try {
        if (tokens.empty()) {
            remove_regular(pending_path_);
        } else {
            json::Array listed(tokens.begin(), tokens.end());
            const std::string plain = json::to_digest_json(json::Value(json::Object{
                {"path", vault_.path_fingerprint()}, {"schema", PENDING_FORGETS_SCHEMA}, {"tokens", std::move(listed)}}));
            const std::string blob = base64::encode(
                protector_->protect(plain, crypto::tagged_sha256(PENDING_FORGETS_BINDING_TAG, vault_.path_fingerprint())));
            const std::string bytes = json::to_digest_json(
                json::Value(json::Object{{"blob", blob}, {"schema", PENDING_FORGETS_SCHEMA}}));
            const auto entry = files::examine_entry(pending_path_);
            if (entry && entry->type != files::EntryType::regular) return;  // never replaces a link
            files::ReplaceOptions options;
            options.mode = 0600;
            files::replace_durably(pending_path_, bytes, options);
        }
        shared_->unwritten_forgets.clear();
    } catch (...) {
        // Kept in this process's memory until a later write succeeds.
    }
}

void LauncherStore::keep_pending_forget(std::string_view refresh_token) {
    if (!detail::is_compat_bearer(refresh_token)) return;
    Transaction transaction(*this);
    std::vector<std::string> tokens = read_pending();
    add_unique(tokens, refresh_token);
    if (tokens.size() > MAX_PENDING_FORGETS) tokens.erase(tokens.begin(), tokens.end() - MAX_PENDING_FORGETS);
    write_pending(tokens);
}

std::vector<std::string> LauncherStore::pending_forgets() {
    Transaction transaction(*this);
    return read_pending();
}

void LauncherStore::settle_pending_forget(std::string_view refresh_token) {
    Transaction transaction(*this);
    std::vector<std::string> tokens = read_pending();
    const auto found = std::find(tokens.begin(), tokens.end(), refresh_token);
    if (found == tokens.end()) return;
    tokens.erase(found);
    write_pending(tokens);
}

}  // namespace brackmoor::launcher
