// The encrypted sidecar beside the launcher store that keeps the service's
// access bearer and device refresh credential across restarts. Each record
// is protected for the current user and bound to the store's path, the
// account key and the service account id; nothing in the sidecar is
// readable without the protector. Bad data fails closed: nothing is
// returned and the bad record (or file) is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "platform/credential_protector.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class CompatCredentialVaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sidecar changed while being read: a race with another process, not
// corruption, so it is never healed by removal.
class CompatCredentialVaultRaceError : public CompatCredentialVaultError {
public:
    CompatCredentialVaultRaceError();
};

// The records cannot be read for now (the protector's key file unsafe or
// unreadable, or the sidecar itself cannot be opened or read): they stay as
// they are, to be read once they can.
class CompatCredentialVaultUnavailableError : public CompatCredentialVaultError {
public:
    CompatCredentialVaultUnavailableError();
};

inline constexpr std::int64_t COMPAT_CREDENTIAL_SCHEMA_VERSION = 1;
inline constexpr std::int64_t COMPAT_TOKEN_TTL_SECONDS = 86'400;
inline constexpr std::int64_t PERSISTENT_CREDENTIAL_EXPIRES = 9'223'372'036'854'775'807;
inline constexpr std::size_t COMPAT_SIDECAR_MAX_BYTES = 1'048'576;
inline constexpr std::size_t COMPAT_SIDECAR_MAX_RECORDS = 1'024;
inline constexpr std::string_view COMPAT_SIDECAR_SUFFIX = ".compat-credentials.v1";
// Separates this use of the protector from every other; never changes once
// records exist.
inline constexpr std::string_view COMPAT_CREDENTIALS_BINDING_TAG = "brackmoor-veltane-compat-credentials-binding/v1";

class EncryptedCompatCredentialVault {
public:
    // A null protector disables the vault.
    EncryptedCompatCredentialVault(const std::filesystem::path& launcher_store_path,
                                   std::shared_ptr<platform::CredentialProtector> protector,
                                   const Clock& clock = default_clock());

    bool enabled() const noexcept { return protector_ != nullptr; }

    // False when disabled or when the bearer is not current (its earlier
    // record is then removed). Refresh values come together or not at all.
    bool store(std::string_view account_key, std::string_view account_id, std::string_view session_token,
               std::int64_t issued, std::optional<std::string_view> refresh_token = std::nullopt,
               std::optional<std::int64_t> refresh_issued = std::nullopt);
    // An object holding "account_id", the live access pair ("session_token",
    // "token_issued") and the refresh pair when stored; nothing otherwise.
    // Throws only CompatCredentialVaultUnavailableError, when the protector
    // cannot be used for now; the record is then kept.
    std::optional<json::Value> load(std::string_view account_key, std::string_view account_id);
    void delete_record(std::string_view account_key);
    // Whether a record holding a device refresh credential is kept, read
    // from the records' plain expiry (whose account is not known without its
    // key and id); none when that cannot be known now (the file cannot be
    // read, or changed while being read); false for a sidecar that is not
    // one (removed by the next access).
    std::optional<bool> holds_device_record() const;
    // False while the sidecar stands but cannot be read now (what it holds
    // is unknown), or while something no record can be kept in stands at
    // its name or on the way to it: a record written then would be lost.
    bool readable_now() const;

    const std::filesystem::path& sidecar_path() const noexcept { return sidecar_; }
    const std::string& path_fingerprint() const noexcept { return path_fingerprint_; }
    // The 32-byte binding of one record (account key already case-folded).
    std::string binding_entropy(std::string_view folded_account_key, std::string_view account_id) const;

private:
    struct Snapshot;
    Snapshot read_snapshot() const;
    Snapshot read_healing();
    void write_document(const json::Object& records);
    void remove_safely();
    void check_ancestry() const;
    std::int64_t now_seconds() const;

    std::filesystem::path store_path_;
    std::filesystem::path sidecar_;
    std::string path_identity_;
    std::string path_fingerprint_;
    std::shared_ptr<platform::CredentialProtector> protector_;
    const Clock& clock_;
};

// A key-file protector under the launcher's state root when LOCALAPPDATA is
// usable; none otherwise (which disables the vault).
std::shared_ptr<platform::CredentialProtector> default_credential_protector(
    const platform::Environment& environment, const platform::DriveMapper& drives);

// The launcher's state root for a LOCALAPPDATA text, mapped to the host.
std::optional<std::filesystem::path> launcher_web_state_root(const platform::Environment& environment,
                                                             const platform::DriveMapper& drives);

namespace detail {
// Case-folded account key when it has 1 to 128 characters and no control
// character; nothing otherwise.
std::optional<std::string> folded_account_key(std::string_view account_key);
// 43 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_compat_bearer(std::string_view text) noexcept;
}  // namespace detail

}  // namespace brackmoor::launcher
