// The native launcher's own updates: what a native release is, this build's
// compiled-in identity and trust root, the signed native repository on the
// update origin (one target, the installer), the start-up check, and the
// protected installer cache that a download and the hand-off verify against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/tuf/metadata.hpp"

namespace brackmoor::launcher::native_update {

namespace fs = std::filesystem;

inline constexpr std::string_view REPOSITORY_PREFIX = "/launcher-native/tuf/";
inline constexpr std::string_view TARGET_NAME = "brackmoor-vessaline-launcher-windows-x86_64.exe";
inline constexpr std::string_view TARGET_CUSTOM_SCHEMA = "brackmoor-vessaline-launcher-native/v1";
inline constexpr std::string_view TARGET_CHANNEL = "stable";
inline constexpr std::string_view TARGET_PLATFORM = "windows-x86_64";
inline constexpr std::string_view TARGET_INSTALLER_FORMAT = "inno-full-v1";
inline constexpr std::int64_t NATIVE_UPDATE_PROTOCOL_VERSION = 1;
inline constexpr std::int64_t INSTALL_LAYOUT_VERSION = 1;
inline constexpr std::string_view NATIVE_TUF_ROOT_MODULE = "launcher_native_tuf_root";
inline constexpr std::string_view NATIVE_RELEASE_MODULE = "launcher_native_release";
inline constexpr std::uint64_t MAX_ROOT_BYTES = 65536;
inline constexpr std::uint64_t MAX_METADATA_BYTES = 65536;
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 805'306'368;
inline constexpr std::uint64_t MAX_ROOT_ROTATIONS = 32;
inline constexpr double NETWORK_TIMEOUT_SECONDS = 6.0;
inline constexpr std::size_t NETWORK_CHUNK_BYTES = 65536;
inline constexpr std::string_view USER_AGENT = "BrackmoorVessalineLauncher/native-1 TUF/7.0.0";
inline constexpr std::string_view RELEASE_ID_PREFIX = "brackmoor-veltane-vessaline-launcher-internal-alpha-";
inline constexpr std::int64_t MAX_BOUNDED_INTEGER = 2'147'483'647;

// The native repository: the update origin, its own prefix, target and sentences.
extern const remote_web_payload::RepositorySettings NATIVE_REPOSITORY;
std::string metadata_base_url();
std::string target_base_url();

// The module's error, a value error whose text is one fixed sentence.
class NativeUpdateError : public std::invalid_argument {
public:
    explicit NativeUpdateError(const char* sentence) : std::invalid_argument(sentence) {}
};

bool is_release_id(std::string_view text) noexcept;
bool is_app_version(std::string_view text) noexcept;

// The identity of one native build; "native release identity is invalid".
class NativeReleaseIdentity {
public:
    NativeReleaseIdentity(std::int64_t release_sequence, std::string release_id, std::string app_version,
                          std::int64_t updater_protocol = NATIVE_UPDATE_PROTOCOL_VERSION,
                          std::int64_t install_layout = INSTALL_LAYOUT_VERSION);

    std::int64_t release_sequence() const noexcept { return release_sequence_; }
    const std::string& release_id() const noexcept { return release_id_; }
    const std::string& app_version() const noexcept { return app_version_; }
    std::int64_t updater_protocol() const noexcept { return updater_protocol_; }
    std::int64_t install_layout() const noexcept { return install_layout_; }
    bool operator==(const NativeReleaseIdentity&) const = default;

private:
    std::int64_t release_sequence_;
    std::string release_id_;
    std::string app_version_;
    std::int64_t updater_protocol_;
    std::int64_t install_layout_;
};

struct VersionRange {
    std::int64_t min = 1;
    std::int64_t max = 1;
    bool contains(std::int64_t value) const noexcept { return min <= value && value <= max; }
    bool operator==(const VersionRange&) const = default;
};

// One signed installer offer; "native update candidate is invalid".
class NativeUpdateCandidate {
public:
    NativeUpdateCandidate(NativeReleaseIdentity identity, std::string_view sha256, std::int64_t length,
                          VersionRange updater_protocol, VersionRange install_layout, tuf::TargetFile target);

    const NativeReleaseIdentity& identity() const noexcept { return identity_; }
    const std::string& sha256() const noexcept { return sha256_; }  // upper-case hex
    std::int64_t length() const noexcept { return length_; }
    const VersionRange& updater_protocol() const noexcept { return updater_protocol_; }
    const VersionRange& install_layout() const noexcept { return install_layout_; }
    const tuf::TargetFile& target() const noexcept { return target_; }
    // The signed target record plays no part in a comparison.
    bool operator==(const NativeUpdateCandidate& other) const {
        return identity_ == other.identity_ && sha256_ == other.sha256_ && length_ == other.length_ &&
               updater_protocol_ == other.updater_protocol_ && install_layout_ == other.install_layout_;
    }

private:
    NativeReleaseIdentity identity_;
    std::string sha256_;
    std::int64_t length_;
    VersionRange updater_protocol_;
    VersionRange install_layout_;
    tuf::TargetFile target_;
};

enum class NativeUpdateStatus { CURRENT, UPDATE_AVAILABLE, INCOMPATIBLE, UNAVAILABLE };
std::string_view to_string(NativeUpdateStatus status) noexcept;

// The candidate is present exactly for UPDATE_AVAILABLE;
// "native update check result is invalid".
class NativeUpdateCheck {
public:
    explicit NativeUpdateCheck(NativeUpdateStatus status, std::optional<NativeUpdateCandidate> candidate = std::nullopt);
    NativeUpdateStatus status() const noexcept { return status_; }
    const std::optional<NativeUpdateCandidate>& candidate() const noexcept { return candidate_; }

private:
    NativeUpdateStatus status_;
    std::optional<NativeUpdateCandidate> candidate_;
};

// The validated native-update part of the launcher state tree.
struct NativeUpdateDirectories {
    fs::path state_root, update, metadata, root_history, metadata_staging, staging_root_history, targets, staging;
};

// ---- Records and assessment ---------------------------------------------------

NativeUpdateCandidate validate_native_target(const tuf::TargetFile& target);
NativeUpdateCheck assess_native_candidate(const NativeReleaseIdentity& current, const NativeUpdateCandidate& candidate);

// Refreshes the updater and assesses its one target.
NativeUpdateCheck check_with_updater(const NativeReleaseIdentity& current, remote_web_payload::TufUpdater& updater);

// ---- Network ------------------------------------------------------------------

// The strict HTTPS fetcher over the native repository's URL rule.
class StrictNativeHttpsFetcher : public remote_web_payload::StrictHttpsFetcher {
public:
    explicit StrictNativeHttpsFetcher(double timeout_seconds = NETWORK_TIMEOUT_SECONDS,
                                      std::optional<remote_web_payload::HttpsOpener> opener = std::nullopt);
};

// The standard client with the native repository's fixed authority: exactly
// the one installer target, no delegations, no extra fields.
class NativeRegularRootUpdater : public remote_web_payload::RegularRootUpdater {
public:
    NativeRegularRootUpdater(const fs::path& metadata_dir, const fs::path& target_dir, std::string_view bootstrap_root,
                             tuf::Fetcher& fetcher, const Clock& clock);
};

std::unique_ptr<remote_web_payload::TufUpdater> default_updater_factory(const fs::path& metadata_dir,
                                                                        const fs::path& target_dir,
                                                                        std::string_view bootstrap_root,
                                                                        tuf::Fetcher& fetcher, const Clock& clock);

// ---- Local state ---------------------------------------------------------------

NativeUpdateDirectories validate_native_update_state(const fs::path& state_root);

namespace detail {
// The path of a direct directory, or the native cache sentences.
fs::path validate_direct_directory(const fs::path& path);
// The native update lock on <update_dir>/update.lock, held while it lives.
files::LockFile exclusive_native_update_lock(const fs::path& update_dir);
}  // namespace detail

// ---- Compiled-in records ---------------------------------------------------------

struct NativeReleaseRecord {
    std::int64_t release_sequence;
    std::string_view release_id;
    std::string_view app_version;
    std::int64_t updater_protocol;
    std::int64_t install_layout;
};

// This build's records (the root only when the build was given one).
NativeReleaseRecord compiled_launcher_native_release();
std::optional<remote_web_payload::TufRootRecord> compiled_launcher_native_tuf_root();

NativeReleaseIdentity load_frozen_native_release_identity(
    bool packaged = remote_web_payload::packaged_build(),
    const std::optional<NativeReleaseRecord>& record = compiled_launcher_native_release());

std::string load_frozen_native_tuf_root(
    bool packaged = remote_web_payload::packaged_build(),
    const std::optional<remote_web_payload::TufRootRecord>& record = compiled_launcher_native_tuf_root(),
    const std::optional<remote_web_payload::TufRootRecord>& ui_record =
        remote_web_payload::compiled_launcher_ui_tuf_root());

// The native root's version once both roots are valid and share no key.
std::int64_t validate_distinct_trust_roots(std::string_view native_root, std::string_view ui_root);

// ---- The start-up check ---------------------------------------------------------------

using FetcherFactory = std::function<std::unique_ptr<tuf::Fetcher>()>;

struct CheckOptions {
    std::optional<NativeReleaseIdentity> current{};
    std::function<std::string()> bootstrap_root_provider = [] { return load_frozen_native_tuf_root(); };
    remote_web_payload::UpdaterFactory updater_factory = default_updater_factory;
    FetcherFactory fetcher_factory = [] { return std::make_unique<StrictNativeHttpsFetcher>(); };
    remote_web_payload::VersionProvider version_provider = remote_web_payload::installed_component_version;
    const Clock* clock = &default_clock();
    // Receives the sentence of every failure the check turns into UNAVAILABLE.
    std::function<void(std::string_view sentence)> observer{};
};

// Never raises: every failure is UNAVAILABLE.
NativeUpdateCheck check_native_update(const fs::path& state_root, const CheckOptions& options = {});

// ---- Installer download and cache ------------------------------------------------------

// The cached installer that was verified against the candidate's signed record;
// "native installer artifact is invalid" for a relative path.
class NativeInstallerArtifact {
public:
    NativeInstallerArtifact(fs::path path, NativeUpdateCandidate candidate);
    const fs::path& path() const noexcept { return path_; }
    const NativeUpdateCandidate& candidate() const noexcept { return candidate_; }

private:
    fs::path path_;
    NativeUpdateCandidate candidate_;
};

// "<lower-case digest>.<TARGET_NAME>".
std::string cached_installer_name(const NativeUpdateCandidate& candidate);

// Gives the cached, verified installer; NativeUpdateError otherwise. Without
// a staging directory the target directory serves as both; without a
// fetcher a new StrictNativeHttpsFetcher serves.
NativeInstallerArtifact download_native_installer(const NativeUpdateCandidate& candidate, const fs::path& target_dir,
                                                  const std::optional<fs::path>& staging_dir = std::nullopt,
                                                  tuf::Fetcher* fetcher = nullptr);

// The installer file that passed its last verification, still open: the
// hand-off runs exactly these bytes.
struct VerifiedInstaller {
    fs::path path;
    files::Fd fd;
};

// The fully resolved path of the cached installer once it still matches the
// signed record in place.
fs::path verify_native_installer_artifact(const NativeInstallerArtifact& artifact, const fs::path& state_root);
// The same, keeping the verified file open.
VerifiedInstaller verify_native_installer_artifact_open(const NativeInstallerArtifact& artifact,
                                                        const fs::path& state_root);

namespace detail {
// The stable-file test. Never raises. With `keep`, the verified descriptor
// is handed over on success.
bool stable_regular_file(const fs::path& path, std::int64_t expected_length, std::string_view expected_sha256,
                         files::Fd* keep = nullptr);
}  // namespace detail

}  // namespace brackmoor::launcher::native_update
