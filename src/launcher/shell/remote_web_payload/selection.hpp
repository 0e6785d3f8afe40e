// Which verified web UI pack may the render gate serve now: the current pack
// proven by this call's online refresh, the last-known-good pack proven by
// cached signed metadata that still verifies offline, or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "launcher/shell/remote_web_payload/banks.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"

namespace brackmoor::launcher::remote_web_payload {

inline constexpr std::string_view REPOSITORY_PREFIX = "/launcher-ui/tuf/";
inline constexpr std::string_view TARGET_CUSTOM_SCHEMA = "brackmoor-launcher-ui/v1";
inline constexpr std::int64_t BRIDGE_PROTOCOL_VERSION = 1;
inline constexpr std::int64_t CORE_COMPATIBILITY_VERSION = 9;
inline constexpr std::string_view LOCK_FILENAME = "update.lock";
inline constexpr std::int64_t MAX_UI_VERSION = 2'147'483'647;

// One fully authenticated and structurally verified cached pack.
class RemoteWebPayload {
public:
    // RemoteWebPayloadError("TUF launcher target is invalid") unless the path
    // is absolute, the digest 64 hex digits (kept upper-case), the length 1
    // to the pack limit and the UI version 1 to 2,147,483,647.
    RemoteWebPayload(std::filesystem::path path, std::string_view sha256, std::int64_t length,
                     std::int64_t ui_version);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& sha256() const noexcept { return sha256_; }
    std::int64_t length() const noexcept { return length_; }
    std::int64_t ui_version() const noexcept { return ui_version_; }
    bool operator==(const RemoteWebPayload&) const = default;

private:
    std::filesystem::path path_;
    std::string sha256_;
    std::int64_t length_;
    std::int64_t ui_version_;
};

// A pack shipped with the launcher (none is: the parameter stays for tests).
struct BundledPayload {
    std::filesystem::path path;
    std::string sha256;
    std::int64_t length = 0;
};

struct SignedTarget {
    std::string digest;  // lower-case hex
    std::int64_t length = 0;
    std::int64_t ui_version = 0;
};

// The signed record's digest, length and UI version, or RemoteWebPayloadError.
SignedTarget validate_target_info(const tuf::TargetFile& target);

using FetcherFactory = std::function<std::unique_ptr<tuf::Fetcher>()>;
using BootstrapRootProvider = std::function<std::string()>;

struct SelectionOptions {
    std::optional<BundledPayload> bundled_payload{};
    BootstrapRootProvider bootstrap_root_provider = [] { return load_frozen_tuf_root(); };
    UpdaterFactory updater_factory = default_updater_factory;
    UpdaterFactory cached_updater_factory = default_cached_updater_factory;
    FetcherFactory online_fetcher_factory = [] { return std::make_unique<StrictHttpsFetcher>(); };
    VersionProvider version_provider = installed_component_version;
    const Clock* clock = &default_clock();
    // Receives the sentence of every failure the selection swallows.
    std::function<void(std::string_view sentence)> observer{};
};

// Never raises. `state_root` is the absolute launcher state root.
std::optional<RemoteWebPayload> select_remote_web_payload(const std::filesystem::path& state_root,
                                                          const SelectionOptions& options = {});

namespace detail {

struct VerifiedPayload {
    RemoteWebPayload payload;
    TrustedVersions versions;
    std::filesystem::path metadata_dir;
    std::array<std::string, 4> metadata_fingerprints;

    bool same_identity(const VerifiedPayload& other) const;
};

struct CacheDirectories {
    std::filesystem::path update;
    std::array<std::filesystem::path, 2> banks;  // metadata, metadata-staging
    std::filesystem::path targets;
};

CacheDirectories cache_directories(const std::filesystem::path& state_root);
// The repository's update lock on <update_dir>/update.lock, held while the
// object lives; the settings' lock sentences on failure.
files::LockFile exclusive_update_lock(const std::filesystem::path& update_dir,
                                      const RepositorySettings& settings = WEB_UI_REPOSITORY);
std::optional<RemoteWebPayload> cached_pack(const std::filesystem::path& target_dir, std::string_view digest,
                                            std::int64_t length, std::int64_t ui_version);
VerifiedPayload select_with_updater(TufUpdater& updater, const std::filesystem::path& metadata_dir,
                                    const std::filesystem::path& target_dir, tuf::Fetcher* target_fetcher,
                                    const std::optional<BundledPayload>& bundled_payload);
std::optional<VerifiedPayload> choose_active_candidate(const std::vector<VerifiedPayload>& candidates);
void validate_online_candidate(const VerifiedPayload& online, const VerifiedPayload& active);
void garbage_collect_targets(const std::filesystem::path& target_dir, const std::set<std::string>& keep_digests);

}  // namespace detail

}  // namespace brackmoor::launcher::remote_web_payload
