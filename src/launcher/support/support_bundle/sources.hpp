// The sources a support bundle describes without ever copying one: the
// game's console, debug and newest network logs, the newest error report of
// a game crash and the newest matching crash dump. Each is read read-only,
// bounded, from direct folders, and becomes a few derived facts; a source
// that breaks a rule is reported by a fixed availability word, never by path
// or error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "launcher/support/support_bundle/redaction.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_SOURCE_READ_BYTES = 65'536;
inline constexpr std::size_t MAX_WER_READ_BYTES = 131'072;
inline constexpr std::size_t MAX_DUMP_READ_BYTES = 64;
inline constexpr std::size_t MAX_DIRECTORY_ENTRIES = 8'192;
inline constexpr std::size_t MAX_WER_CANDIDATES = 64;
inline constexpr std::size_t MAX_SUPPORT_DIRECTORY_CHARS = 32'767;
inline constexpr std::size_t MAX_CRASH_ROOTS = 16;
inline constexpr std::size_t SOURCE_READ_PIECE_BYTES = 16'384;

// Availability words of a source.
inline constexpr std::string_view SOURCE_ABSENT = "absent";
inline constexpr std::string_view SOURCE_UNSAFE = "unsafe";
inline constexpr std::string_view SOURCE_UNSTABLE = "unstable";
inline constexpr std::string_view SOURCE_AVAILABLE = "available";
inline constexpr std::string_view SOURCE_UNREADABLE = "unreadable";
inline constexpr std::string_view SOURCE_OMITTED = "omitted";

// ---- Folders -----------------------------------------------------------------

// The identity of an absolute directory reached through no link. Raises
// "support bundle directory is invalid" (not absolute, a ".." component) or
// "... is indirect" (a link or non-directory on the way, or a resolution
// elsewhere) either way; a missing or unexaminable one is "... is
// unavailable" when required, else nothing.
std::optional<files::FileIdentity> check_support_directory(const std::filesystem::path& path, bool required);

// A caller's directory argument: a non-empty text without NUL, of at most
// 32,767 characters, absolute, without ".." ("support bundle directory is
// invalid" when required, else nothing), that passes the direct check.
std::optional<std::filesystem::path> coerce_support_directory(const std::filesystem::path& value, bool required);

// ---- Bounded reads -------------------------------------------------------------

// The bytes of one read and the file's facts when it was opened.
struct SourceSnapshot {
    std::string data;
    std::int64_t source_size = 0;
    std::int64_t modified_ns = 0;
    bool truncated = false;  // the file was larger than the limit
};

// A snapshot, or the availability word of why there is none.
struct SourceRead {
    std::string_view word = SOURCE_UNREADABLE;
    std::optional<SourceSnapshot> snapshot{};
};

enum class ReadFrom { start, end };

// At most `limit` bytes (positive) of a regular single-link file in a direct
// folder, from its start or its end, unchanged across the read; one change
// is retried at once. Never raises for the file's sake. `after_read` (a test
// seam) runs after each attempt's bytes are read, before the file is
// examined again.
SourceRead read_source_snapshot(const std::filesystem::path& file, std::size_t limit, ReadFrom from,
                                const std::function<void()>& after_read = {});

// ---- Derived texts -----------------------------------------------------------

// YYYY-MM-DDTHH:MM:SSZ of whole seconds; nothing outside years 1 to 9999.
std::optional<std::string> source_utc_time(std::int64_t modified_ns);
// "empty", "under-64-kib", "64-kib-to-1-mib", "1-to-16-mib", "16-mib-or-more".
std::string_view source_size_band(std::int64_t size);

// ---- Game logs ---------------------------------------------------------------

// The "console", "debug" and "netlog" records, in this order.
json::Array collect_game_logs(const std::filesystem::path& game_directory, const SensitiveValues& sensitive_values);

// ---- Crash metadata ------------------------------------------------------------

// LOCALAPPDATA\CrashDumps, LOCALAPPDATA\Microsoft\Windows\WER\ReportArchive,
// PROGRAMDATA\Microsoft\Windows\WER\ReportArchive, for each variable that is
// set to an absolute path, without repeats, mapped to host paths (a path the
// drives cannot map is left out). Neither validated nor created.
std::vector<std::filesystem::path> default_windows_crash_roots(const platform::Environment& environment,
                                                               const platform::DriveMapper& drives);

// The direct root folders among the given ones (nothing: the defaults), in
// order, each once; an unusable root is skipped silently. More than 16 given:
// "too many crash roots".
std::vector<std::filesystem::path> normalize_crash_roots(
    const std::optional<std::vector<std::filesystem::path>>& roots, const platform::Environment& environment,
    const platform::DriveMapper& drives);

struct CrashMetadata {
    json::Value wer;   // {"availability": "absent"} or the allowlisted report record
    json::Value dump;  // {"availability": ..., "rawIncluded": false, ...}
};

// The newest game crash report among the roots and, when wanted, the newest
// matching dump's facts.
CrashMetadata collect_crash_metadata(const std::vector<std::filesystem::path>& roots, bool include_dump_facts);

}  // namespace brackmoor::launcher
