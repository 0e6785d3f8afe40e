// The sanitized support bundle: one small ZIP archive whose single stored
// member, support.json, holds only derived and redacted diagnostics (the
// game logs' tails, crash report fields, dump facts and the launcher's own
// coarse records), never a raw log, report, dump or path. The archive is
// written by hand so the same inputs always give the same bytes, and it is
// only ever written as a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/accounts/multiplayer_diagnostics.hpp"
#include "launcher/support/support_bundle/redaction.hpp"
#include "launcher/support/support_bundle/sources.hpp"
#include "launcher/support/support_report.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::int64_t SUPPORT_BUNDLE_SCHEMA_VERSION = 2;
inline constexpr std::string_view SUPPORT_BUNDLE_KIND = "brackmoor-vessaline-sanitized-support-bundle";
inline constexpr std::string_view SUPPORT_BUNDLE_MEMBER = "support.json";
inline constexpr std::size_t MAX_JSON_BYTES = 229'376;
inline constexpr std::size_t MAX_BUNDLE_BYTES = 262'144;
// The archive around a document of N bytes is N + this many bytes.
inline constexpr std::size_t SUPPORT_BUNDLE_OVERHEAD_BYTES = 122;

inline constexpr std::string_view SUPPORT_BUNDLE_FILENAME = "Brackmoor-Vessaline-Support.zip";
// The first name and then -001 to -999.
inline constexpr std::size_t SUPPORT_BUNDLE_FILENAME_COUNT = 1'000;

// What the caller knows beyond the game folder. Nothing in crash_roots
// means the default crash folders of the machine.
struct SupportBundleInputs {
    std::optional<std::vector<std::filesystem::path>> crash_roots{};
    std::vector<std::string> sensitive_values{};
    std::optional<SupportReportSnapshot> support_report{};
    std::optional<LaunchDiagnosticSnapshot> launch_diagnostic{};
    std::optional<MultiplayerDiagnosticSnapshot> multiplayer_diagnostic{};
    bool include_dump_metadata = true;
    std::optional<std::string> launcher_version{};
};

// The machine the bundle is taken on: its environment (LOCALAPPDATA and
// PROGRAMDATA, as Windows path texts) and the mapping of drive paths to host
// paths. The default is the process environment with no drive mapped, so
// no default crash folder or LOCALAPPDATA can be found.
class SupportBundleHost {
public:
    SupportBundleHost();
    SupportBundleHost(const platform::Environment& environment, const platform::DriveMapper& drives) noexcept
        : environment_(&environment), drives_(&drives) {}
    const platform::Environment& environment() const noexcept { return *environment_; }
    const platform::DriveMapper& drives() const noexcept { return *drives_; }

private:
    const platform::Environment* environment_;
    const platform::DriveMapper* drives_;
};

// A written bundle; nothing about its sources or the account.
struct SupportBundleResult {
    std::filesystem::path path;
    std::int64_t size_bytes = 0;
    int available_log_count = 0;
    bool wer_metadata_available = false;
    bool dump_metadata_available = false;
};

inline constexpr std::string_view DESTINATION_DESKTOP = "desktop";
inline constexpr std::string_view DESTINATION_PRIVATE_FALLBACK = "private-fallback";
inline constexpr std::string_view DESTINATION_PROVIDED = "provided";

// An exported bundle, told without any path.
struct ExportedSupportBundle {
    std::string filename;
    // Drawn in this order from "sanitized-game-logs", "wer-metadata",
    // "dump-metadata", "launcher-state".
    std::vector<std::string> included_categories;
    std::int64_t size_bytes = 0;
    std::string destination_kind;
};

// Where an export goes. Without a destination folder: the Desktop (the
// given one, else the platform's lookup, which finds none off Windows) or,
// when it is missing or not direct, the private fallback folder under
// LOCALAPPDATA (`local_app_data`, a Windows path text, replaces the
// environment's variable).
struct SupportBundleExportOptions {
    std::optional<std::filesystem::path> destination_directory{};
    std::optional<std::filesystem::path> desktop_directory{};
    std::optional<std::string> local_app_data{};
    // LOCALAPPDATA as a host folder, for a caller that already holds it (the
    // render gate knows it from the state tree it was given); replaces the
    // Windows path text and its mapping.
    std::optional<std::filesystem::path> local_app_data_folder{};
};

// The archive bytes, written nowhere.
std::string build_sanitized_support_bundle(const std::filesystem::path& game_directory,
                                           const SupportBundleInputs& inputs = {},
                                           const SupportBundleHost& host = {});

// The archive written as the new file `destination` (an absolute ".zip"
// path outside the game folder, in a direct folder); never replaces a file
// and leaves none of its own on failure.
SupportBundleResult create_sanitized_support_bundle(const std::filesystem::path& destination,
                                                    const std::filesystem::path& game_directory,
                                                    const SupportBundleInputs& inputs = {},
                                                    const SupportBundleHost& host = {});

// One-click export under the first free fixed name; dump facts are always
// included, whatever inputs.include_dump_metadata says.
ExportedSupportBundle export_sanitized_support_bundle(const std::filesystem::path& game_directory,
                                                     const SupportBundleInputs& inputs = {},
                                                     const SupportBundleExportOptions& options = {},
                                                     const SupportBundleHost& host = {});

// LOCALAPPDATA\Brackmoor Vessaline Launcher\Support Bundles mapped to the
// host, both levels created 0700 when missing.
std::filesystem::path default_support_bundle_directory(const std::optional<std::string>& local_app_data = std::nullopt,
                                                       const SupportBundleHost& host = {});

// The export name of attempt `index` (0 to 999).
std::string support_bundle_filename(std::size_t index);

// The archive of one document as the fixed single-member layout (stored,
// dated 1980-01-01 00:00, 0600); the document must be 1 to MAX_JSON_BYTES
// bytes and the archive at most MAX_BUNDLE_BYTES.
std::string encode_support_bundle_archive(std::string_view document);

// Reads an archive back with an independent ZIP reader: at most
// MAX_BUNDLE_BYTES, exactly the one member support.json, holding ASCII
// JSON. Raises the self-test's sentences.
void verify_support_bundle_archive(std::string_view archive);

// The bundle's self-test: redaction, the multiplayer projection, the
// encoding's determinism and the archive read back. Touches no file.
void verify_support_bundle_contract();

}  // namespace brackmoor::launcher
