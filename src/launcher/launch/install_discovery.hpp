// Finding the game directory without searching the disk: paths a user
// chose, the fixed launcher-owned locations and the libraries Steam's own
// files list. Every candidate must pass FAST verification to count as an
// install. Discovery only reads; it never writes an install or a Steam file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch/install_verification.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view STEAM_APP_ID = "618404";
inline constexpr std::string_view STEAM_APP_MANIFEST = "appmanifest_618404.acf";
inline constexpr std::size_t MAX_DISCOVERY_PATHS = 64;
inline constexpr std::size_t MAX_DISCOVERY_CANDIDATES = 128;
inline constexpr std::size_t MAX_DISCOVERY_ISSUES = 128;
inline constexpr std::size_t MAX_PATH_CHARS = platform::MAX_PATH_TEXT_CHARS;
inline constexpr std::size_t MAX_VDF_BYTES = 4'194'304;
inline constexpr std::size_t MAX_VDF_DEPTH = 16;
inline constexpr std::size_t MAX_VDF_ENTRIES = 50'000;
inline constexpr std::size_t MAX_VDF_TOKENS = 3 * MAX_VDF_ENTRIES;
inline constexpr std::size_t MAX_VDF_STRING_CHARS = 4'096;
inline constexpr std::size_t MAX_STEAM_LIBRARIES = 64;
inline constexpr std::size_t MAX_STEAM_LIBRARY_PROBES = 128;
inline constexpr std::size_t MAX_INSTALL_DIR_CHARS = 128;

// A value error with a fixed sentence: the parsers' refusals and the
// bounds that end a run.
class InstallDiscoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class InstallSource { MANUAL, STEAM, LAUNCHER_OWNED };
std::string_view to_text(InstallSource source) noexcept;  // "manual", "steam", "launcher_owned"

enum class DiscoveryIssueCode {
    invalid_path,
    path_unavailable,
    unsafe_path,
    steam_library_file_invalid,
    steam_app_manifest_invalid,
    fast_verification_failed,
};
std::string_view to_text(DiscoveryIssueCode code) noexcept;

struct DiscoveryIssue {
    DiscoveryIssueCode code;
    std::vector<InstallSource> sources;
    std::optional<std::string> path;  // absent when the given value cannot be shown
    bool operator==(const DiscoveryIssue&) const = default;
};

class DiscoveredInstall {
public:
    // Refuses a report that is not FAST or does not match.
    DiscoveredInstall(std::string root, std::filesystem::path host_root, std::vector<InstallSource> sources,
                      InstallVerificationReport verification);

    // The resolved directory as a drive path, and where it is on this host.
    const std::string& root() const noexcept { return root_; }
    const std::filesystem::path& host_root() const noexcept { return host_root_; }
    const std::vector<InstallSource>& sources() const noexcept { return sources_; }
    const InstallVerificationReport& verification() const noexcept { return verification_; }

private:
    std::string root_;
    std::filesystem::path host_root_;
    std::vector<InstallSource> sources_;
    InstallVerificationReport verification_;
};

struct InstallDiscoveryResult {
    std::vector<DiscoveredInstall> installs;  // in candidate order
    std::vector<DiscoveryIssue> issues;       // at most MAX_DISCOVERY_ISSUES, in the order met
    std::size_t omitted_issue_count = 0;
    std::size_t examined_candidate_count = 0;
};

// `<PROGRAMFILES(X86)>\Steam`, then `<PROGRAMFILES>\Steam`.
std::vector<std::string> common_steam_roots(const platform::Environment& environ);
// The three fixed locations reserved for a launcher-owned copy of the game.
std::vector<std::string> common_launcher_owned_roots(const platform::Environment& environ);

// The distinct library path texts of a `libraryfolders.vdf`.
std::vector<std::string> parse_steam_library_folders(std::string_view data);
// The `installdir` of an application manifest for app 618404.
std::string parse_steam_app_manifest(std::string_view data);

// Every path is a drive path reached through `drives`. Absent Steam or
// launcher-owned roots select the defaults from `environ`; an empty list
// switches that source off. Without `manifest` the packaged install
// manifest is loaded (its error propagates).
InstallDiscoveryResult discover_game_installs(
    const platform::DriveMapper& drives, const std::vector<std::string>& manual_paths = {},
    const std::optional<std::vector<std::string>>& steam_roots = std::nullopt,
    const std::optional<std::vector<std::string>>& launcher_owned_roots = std::nullopt,
    const platform::Environment& environ = platform::ProcessEnvironment(),
    const std::optional<InstallManifest>& manifest = std::nullopt);

namespace detail {

// A node of a VDF document: a key with either a text or an object value.
struct VdfNode {
    std::string key;
    bool is_object = false;
    std::string text;
    std::vector<VdfNode> children;

    // The first child whose key equals `key` ignoring case; nullptr if none.
    const VdfNode* find(std::string_view key) const;
};

// Reads Steam's KeyValues text strictly; the top-level pairs.
std::vector<VdfNode> parse_vdf(std::string_view data);

}  // namespace detail

}  // namespace brackmoor::launcher
