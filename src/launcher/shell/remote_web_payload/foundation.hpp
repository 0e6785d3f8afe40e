// What both signed repositories of the launcher rest on: the repository's
// configuration record, the updater that keeps a regular root.json copy and
// confines the targets role, the root deployment profile, the compiled-in
// bootstrap root, the exact-version check of the client's components, the
// strict HTTPS fetcher and the two file rules of the update code.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "launcher/shell/tuf/fetcher.hpp"
#include "launcher/shell/tuf/updater.hpp"

namespace brackmoor::launcher::remote_web_payload {

class RemoteWebPayloadError : public std::invalid_argument {
public:
    explicit RemoteWebPayloadError(const char* sentence) : std::invalid_argument(sentence) {}
};

// The fixed sentences a repository's rules raise where the two repositories
// word them differently.
struct RepositorySentences {
    const char* url_invalid;
    const char* url_escaped_origin;
    const char* url_escaped_layout;
    const char* timeout_invalid;
    const char* non_canonical_response;
    const char* http_error;
    const char* request_failed;
    const char* cache_unavailable;
    const char* cache_indirect;
    const char* lock_unsafe;
    const char* lock_busy;
    const char* targets_authority;
};

// One signed repository on the update origin: where it lives, its one
// target, how its client introduces itself, its sentences and its error.
struct RepositorySettings {
    std::string_view origin;  // "https://" and one host name
    std::string_view prefix;  // "/launcher-ui/tuf/"
    std::string_view target_name;
    std::string_view user_agent;
    RepositorySentences sentences;
    // Raises the repository's error kind with a fixed sentence.
    void (*raise)(const char* sentence);

    std::string metadata_base_url() const;
    std::string target_base_url() const;
    // The host name of the origin.
    std::string_view host() const;
    [[noreturn]] void fail(const char* sentence) const;
};

// The web UI repository.
extern const RepositorySettings WEB_UI_REPOSITORY;

inline constexpr std::string_view TARGET_NAME = "launcher-web-payload.v1.pack";
inline constexpr std::string_view USER_AGENT = "BrackmoorVeltaneVessaline/9 TUF/7.0.0";
inline constexpr std::uint64_t MAX_ROOT_ROTATIONS = 32;
inline constexpr std::uint64_t MAX_ROOT_BYTES = 65536;
inline constexpr std::uint64_t MAX_TIMESTAMP_BYTES = 65536;
inline constexpr std::uint64_t MAX_SNAPSHOT_BYTES = 65536;
inline constexpr std::uint64_t MAX_TARGETS_BYTES = 65536;
inline constexpr double NETWORK_TIMEOUT_SECONDS = 6.0;
inline constexpr std::size_t NETWORK_CHUNK_BYTES = 65536;

inline constexpr std::chrono::hours MAX_ACTIVE_ROOT_HORIZON{370 * 24};
inline constexpr std::chrono::hours MAX_TARGETS_HORIZON{95 * 24};
inline constexpr std::chrono::hours MAX_SNAPSHOT_HORIZON{8 * 24};
inline constexpr std::chrono::hours MAX_TIMESTAMP_HORIZON{25};

// The update origin and the two base URLs of the web UI repository.
std::string_view repository_origin();
extern const std::string METADATA_BASE_URL;
extern const std::string TARGET_BASE_URL;

namespace detail {
// The client settings of a repository (32 rotations, no delegations,
// 65,536-byte documents, hash-prefixed targets).
tuf::UpdaterConfig updater_config();
}  // namespace detail

// ---- Updaters --------------------------------------------------------------------

// The trusted root, timestamp, snapshot and targets versions, in that order.
using TrustedVersions = std::array<std::int64_t, 4>;

class TufUpdater {
public:
    virtual ~TufUpdater() = default;
    virtual void refresh() = 0;
    virtual std::optional<tuf::TargetFile> get_targetinfo(std::string_view target_path) = 0;
    virtual TrustedVersions trusted_versions() = 0;
    virtual void validate_final_expiry_horizons() = 0;
};

// Keeps root.json a regular copy of the newest trusted root, confines the
// targets role to the repository's single target, and bounds expiry.
class RegularRootUpdater : public tuf::Updater, public TufUpdater {
public:
    RegularRootUpdater(const std::filesystem::path& metadata_dir, const std::filesystem::path& target_dir,
                       std::string_view bootstrap_root, tuf::Fetcher& fetcher, const Clock& clock,
                       const RepositorySettings& settings = WEB_UI_REPOSITORY);

    void refresh() override { tuf::Updater::refresh(); }
    std::optional<tuf::TargetFile> get_targetinfo(std::string_view target_path) override;
    TrustedVersions trusted_versions() override;
    void validate_final_expiry_horizons() override;

protected:
    void update_root_copy() override;
    // Every rotated root meets the deployment profile before it is trusted
    // or stored, so one correctly signed root outside it never enters a
    // bank's history.
    void check_root_policy(std::string_view bytes) override;
    const RepositorySettings& settings() const noexcept { return settings_; }

private:
    const RepositorySettings& settings_;
};

// Builds an updater over a bank: (bank, target directory, bootstrap root,
// fetcher, clock). The fetcher and clock outlive the updater.
using UpdaterFactory = std::function<std::unique_ptr<TufUpdater>(
    const std::filesystem::path& metadata_dir, const std::filesystem::path& target_dir, std::string_view bootstrap_root,
    tuf::Fetcher& fetcher, const Clock& clock)>;

std::unique_ptr<TufUpdater> default_updater_factory(const std::filesystem::path& metadata_dir,
                                                    const std::filesystem::path& target_dir,
                                                    std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                    const Clock& clock);

// ---- Root profile and compiled-in root ------------------------------------------

// The root's version, or RemoteWebPayloadError.
std::int64_t validate_root_profile(std::string_view raw);

// The compiled-in bootstrap record.
struct TufRootRecord {
    std::string_view root_json_base64;
    std::string_view root_json_sha256;
    std::int64_t root_json_length = 0;
};

// The record compiled into this build, or nothing (a build without one).
std::optional<TufRootRecord> compiled_launcher_ui_tuf_root();
bool packaged_build() noexcept;

namespace detail {
enum class RootPinFault { invalid, undecodable, mismatch };
// The document a compiled-in record pins: ASCII base64, an upper-case
// SHA-256 and a length of 1 to 65,536, decoded strictly and matching both
// pins. Otherwise `refuse` is called with the fault and must throw.
std::string decode_root_record(const TufRootRecord& record, const std::function<void(RootPinFault)>& refuse);
}  // namespace detail

// The web UI bootstrap root bytes. The defaults are this build's own.
std::string load_frozen_tuf_root(bool packaged = packaged_build(),
                                 const std::optional<TufRootRecord>& record = compiled_launcher_ui_tuf_root());

// ---- Runtime versions -------------------------------------------------------------

struct ExpectedDistribution {
    std::string_view name;
    std::string_view version;
};

inline constexpr std::string_view TUF_CLIENT_COMPONENT = "brackmoor-tuf-client";
inline constexpr std::string_view TUF_CLIENT_VERSION = "1.0.0";
inline constexpr std::string_view OPENSSL_COMPONENT = "openssl";
inline constexpr std::string_view LIBCURL_COMPONENT = "libcurl";

// The client, the OpenSSL and the libcurl the launcher was built with, in
// the order they are asked for.
const std::array<ExpectedDistribution, 3>& expected_distributions();

// The version a component reports at run time; throws when it cannot tell.
using VersionProvider = std::function<std::string(std::string_view component)>;
std::string installed_component_version(std::string_view component);

void verify_tuf_runtime_versions(const VersionProvider& get_version = installed_component_version);

// ---- Fetcher ------------------------------------------------------------------------

// Where tests point the fetcher at their own server: a CA file in place of
// the system store, and connect-to entries. The URL rule stays.
struct HttpsOpener {
    std::optional<std::filesystem::path> ca_file{};
    std::vector<std::string> connect_to{};
};

namespace detail {
// The path of a URL the repository may serve, or the settings' error.
std::string validate_url(std::string_view url, bool allow_metadata, bool allow_target,
                         const RepositorySettings& settings = WEB_UI_REPOSITORY);
}  // namespace detail

class StrictHttpsFetcher : public tuf::Fetcher {
public:
    explicit StrictHttpsFetcher(double timeout_seconds = NETWORK_TIMEOUT_SECONDS,
                                std::optional<HttpsOpener> opener = std::nullopt,
                                const RepositorySettings& settings = WEB_UI_REPOSITORY);
    void fetch(const std::string& url, const std::function<void(std::string_view)>& on_chunk) override;

private:
    std::chrono::milliseconds timeout_;
    std::optional<HttpsOpener> opener_;
    const RepositorySettings& settings_;
};

// ---- File rules -----------------------------------------------------------------------

namespace detail {

// The bytes of one stable regular file of 1 to `maximum` bytes.
std::string read_stable_regular(const std::filesystem::path& path, std::uint64_t maximum);

// The path of a direct directory (no link anywhere on it), or the settings'
// cache sentences.
std::filesystem::path validate_direct_directory(const std::filesystem::path& path,
                                                const RepositorySettings& settings = WEB_UI_REPOSITORY);

}  // namespace detail

}  // namespace brackmoor::launcher::remote_web_payload
