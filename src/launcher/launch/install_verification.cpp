/*
 * Checks a game directory against a manifest of file paths, lengths and SHA-256 digests, and
 * reports which files differ. Loading runs from the bundled or a given path through a pinned
 * digest check and a strict JSON parse to an InstallManifest, whose constructor enforces the
 * list-wide rules. Verifying first resolves the root to a host directory, then walks, reads,
 * hashes and walks again for each selected record. A bad manifest or root ends the call with an
 * exception, while a bad file becomes an issue in the report and the run goes on. Paths are
 * compared casefolded and digests are kept in upper case, and both halves rely on that.
 */
#include "launcher/launch/install_verification.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/pinned_read.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/runtime_layout.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// Being noreturn matters to callers: code after a failed check may dereference what was checked,
// and switch cases that call this need no break.
[[noreturn]] void fail(const char* sentence) { throw InstallVerificationError(sentence); }

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens. "1.4.2-rc_1" passes, while
// "1.4 b" fails on its space. The ranges are spelled out, so the locale has no say.
bool is_build_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Names Windows reserves for devices, whatever the extension.
bool is_reserved_stem(std::string_view segment) {
    // The stem ends at the first dot, not the last: "NUL.tar.gz" gives "nul" and is refused.
    // Without a dot, find returns npos and substr keeps the whole segment.
    const std::string stem = text::casefold(segment.substr(0, segment.find('.')));
    static constexpr std::array<std::string_view, 6> fixed = {"aux", "clock$", "con", "conin$", "conout$", "nul"};
    for (std::string_view name : fixed) {
        if (stem == name) return true;
    }
    if (stem == "prn") return true;
    // Only a single digit from 1 to 9 counts, so "COM1.txt" is reserved while "com0" and "com10"
    // are ordinary names.
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
        return true;
    }
    return false;
}

// Judges one segment. Slashes, backslashes and control characters are left to
// is_valid_manifest_relative_path, which must run its own tests before calling this.
bool is_windows_file_name(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops trailing spaces and dots from a name, so "data." and "data" would mean the
    // same file there and slip past the duplicate check.
    if (segment.back() == ' ' || segment.back() == '.') return false;
    if (segment.find_first_of(":<>\"|?*") != std::string_view::npos) return false;
    return !is_reserved_stem(segment);
}

// Keeps empty segments, so "a//b" gives "a", "", "b", and "/a" starts with "". That is how
// absolute paths, doubled slashes and a trailing slash come to be refused by is_windows_file_name.
// The views point into `path` and live no longer than its storage.
std::vector<std::string_view> split_slashes(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

void check_content_digest(std::string_view digest, const char* sentence) {
    if (!crypto::is_hex(digest, 64)) fail(sentence);
}

// Compares the whole relative path, so only an executable directly in the install root counts;
// "bin/brackmoor.exe" does not.
bool is_game_executable(std::string_view relative_path) { return text::casefold(relative_path) == "brackmoor.exe"; }

}  // namespace

namespace detail {

// A path that passes is relative, has no "." or ".." segment and uses "/" as its sole separator,
// so joining it to a root cannot climb out of that root by spelling. The length limit counts code
// points, not bytes.
bool is_valid_manifest_relative_path(std::string_view path) {
    const auto chars = utf8::code_point_count(path);
    if (!chars || *chars < 1 || *chars > MAX_RELATIVE_PATH_CHARS) return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    if (!text::is_printable(path)) return false;
    for (std::string_view segment : split_slashes(path)) {
        if (!is_windows_file_name(segment)) return false;
    }
    return true;
}

}  // namespace detail

// ---- Records -------------------------------------------------------------------

InstallFileRecord::InstallFileRecord(std::string relative_path, std::uint64_t length, std::string_view sha256,
                                     bool fast)
    : relative_path_(std::move(relative_path)), length_(length), fast_(fast) {
    // The checks read the member, because the argument has already been moved from.
    if (!detail::is_valid_manifest_relative_path(relative_path_)) fail("manifest relative path is invalid");
    if (length_ > MAX_FILE_BYTES) fail("manifest file length is invalid");
    if (!crypto::is_hex(sha256, 64)) fail("manifest file digest is invalid");
    // Upper case is the stored form because verify_one compares this text directly with an
    // upper-case digest; a lower-case copy would make each good file look like wrong_hash.
    sha256_ = ascii::to_upper(sha256);
}

InstallManifest::InstallManifest(std::string build_id, std::vector<InstallFileRecord> files,
                                 std::string_view content_sha256)
    : build_id_(std::move(build_id)), files_(std::move(files)) {
    check_content_digest(content_sha256, "manifest content digest is invalid");
    content_sha256_ = ascii::to_upper(content_sha256);
    if (!is_build_id(build_id_)) fail("manifest build identity is invalid");
    if (files_.empty() || files_.size() > MAX_MANIFEST_FILES) fail("manifest file list is invalid");
    std::unordered_set<std::string> seen;
    bool any_fast = false;
    bool executable_pinned = false;
    bool executable_listed = false;
    for (const InstallFileRecord& record : files_) {
        // Casefolding makes "Data/a.pak" and "data/A.pak" duplicates, as they would name one file
        // on a case-insensitive Windows volume.
        if (!seen.insert(text::casefold(record.relative_path())).second) {
            fail("manifest contains duplicate file paths");
        }
        total_bytes_ += record.length();
        // Tested after each addition, so the sum never exceeds MAX_TOTAL_BYTES when the next
        // length is added.
        if (total_bytes_ > MAX_TOTAL_BYTES) fail("manifest total size exceeds the supported bound");
        any_fast = any_fast || record.fast();
        if (is_game_executable(record.relative_path())) {
            executable_listed = true;
            // Plain assignment is enough: the duplicate check above lets at most one record match
            // the executable's name, so no later record can overwrite the flag.
            executable_pinned = record.fast();
        }
    }
    // With no fast record, a FAST run would select zero files, and matches() would then hold with
    // nothing examined.
    if (!any_fast) fail("manifest has no fast-verification files");
    if (!executable_listed || !executable_pinned) fail("manifest does not fast-pin the game executable");
}

std::string_view to_text(VerificationMode mode) noexcept { return mode == VerificationMode::FAST ? "fast" : "full"; }

std::string_view to_text(FileDisposition disposition) noexcept {
    switch (disposition) {
        case FileDisposition::missing: return "missing";
        case FileDisposition::wrong_type: return "wrong_type";
        case FileDisposition::wrong_length: return "wrong_length";
        case FileDisposition::wrong_hash: return "wrong_hash";
        case FileDisposition::unreadable: return "unreadable";
        case FileDisposition::changed_during_read: return "changed_during_read";
    }
    // Reached only by a value outside the listed enumerators. It keeps this noexcept function
    // returning a valid text for such a value.
    return "unreadable";
}

InstallVerificationReport::InstallVerificationReport(std::string build_id, VerificationMode mode,
                                                     std::size_t manifest_file_count, std::size_t selected_file_count,
                                                     std::size_t checked_file_count, std::uint64_t expected_bytes,
                                                     std::uint64_t checked_bytes, std::vector<FileIssue> issues,
                                                     std::size_t omitted_issue_count, bool cancelled)
    : build_id_(std::move(build_id)),
      mode_(mode),
      manifest_file_count_(manifest_file_count),
      selected_file_count_(selected_file_count),
      checked_file_count_(checked_file_count),
      expected_bytes_(expected_bytes),
      checked_bytes_(checked_bytes),
      issues_(std::move(issues)),
      omitted_issue_count_(omitted_issue_count),
      cancelled_(cancelled) {
    // Breaking this limit is a caller's mistake rather than a bad install, hence invalid_argument.
    // verify_install stops storing issues at MAX_REPORTED_ISSUES and counts the rest in
    // omitted_issue_count.
    if (issues_.size() > MAX_REPORTED_ISSUES) throw std::invalid_argument("a report holds at most 200 issues");
}

// Each condition is needed because the constructor does not check its counts against one another.
// A run over 10 files that is cancelled after 4 good ones has no issues, yet must not count as a
// match.
bool InstallVerificationReport::matches() const noexcept {
    return !cancelled_ && checked_file_count_ == selected_file_count_ && issues_.empty() && omitted_issue_count_ == 0;
}

// ---- Loading -------------------------------------------------------------------

InstallManifest parse_install_manifest(const json::Value& payload, std::string_view content_sha256) {
    check_content_digest(content_sha256, "manifest content digest is invalid");
    if (!payload.is_object()) fail("manifest object is invalid");
    const json::Object& document = payload.as_object();
    const json::Value* schema = document.find("schema");
    const json::Value* build_id = document.find("build_id");
    const json::Value* files = document.find("files");
    // A size of three together with three found keys means that an unknown extra key is refused,
    // not ignored.
    if (document.size() != 3 || !schema || !build_id || !files) fail("manifest object is invalid");
    if (!schema->is_int64() || schema->as_int64() != MANIFEST_SCHEMA) fail("manifest schema is unsupported");
    if (!build_id->is_string() || !is_build_id(build_id->as_string())) fail("manifest build identity is invalid");
    if (!files->is_array() || files->as_array().empty() || files->as_array().size() > MAX_MANIFEST_FILES) {
        fail("manifest file list is invalid");
    }

    // Each value's type is tested before its as_ call, and the record and manifest constructors
    // then repeat the content rules, since they can also be called directly. A rule changed here
    // must be changed there too.
    std::vector<InstallFileRecord> records;
    records.reserve(files->as_array().size());
    std::unordered_set<std::string> seen;
    std::uint64_t total = 0;
    for (const json::Value& item : files->as_array()) {
        if (!item.is_object()) fail("manifest file record is invalid");
        const json::Object& record = item.as_object();
        const json::Value* path = record.find("path");
        const json::Value* length = record.find("length");
        const json::Value* sha256 = record.find("sha256");
        const json::Value* fast = record.find("fast");
        if (record.size() != 4 || !path || !length || !sha256 || !fast) fail("manifest file record is invalid");
        if (!path->is_string() || !detail::is_valid_manifest_relative_path(path->as_string())) {
            fail("manifest relative path is invalid");
        }
        // The sign is tested while the value is still signed; cast to unsigned, -1 would read as
        // 18446744073709551615.
        if (!length->is_int64() || length->as_int64() < 0 ||
            static_cast<std::uint64_t>(length->as_int64()) > MAX_FILE_BYTES) {
            fail("manifest file length is invalid");
        }
        if (!sha256->is_string() || !crypto::is_hex(sha256->as_string(), 64)) fail("manifest file digest is invalid");
        if (!fast->is_bool()) fail("manifest fast-verification flag is invalid");
        if (!seen.insert(text::casefold(path->as_string())).second) fail("manifest contains duplicate file paths");
        total += static_cast<std::uint64_t>(length->as_int64());
        if (total > MAX_TOTAL_BYTES) fail("manifest total size exceeds the supported bound");
        records.emplace_back(path->as_string(), static_cast<std::uint64_t>(length->as_int64()), sha256->as_string(),
                             fast->as_bool());
    }
    return InstallManifest(build_id->as_string(), std::move(records), content_sha256);
}

InstallManifest load_install_manifest(const fs::path& path, std::string_view expected_sha256) {
    // The pin is parsed before the disk is touched, so a malformed pin is reported as such even
    // when the file is absent.
    const auto pin = pinned::parse_pin(expected_sha256, pinned::PinCase::either);
    if (!pin) fail("expected manifest digest is invalid");

    std::string bytes;
    try {
        // realpath allocates the result when given a null buffer, so it must be released with
        // free, not delete. Links on the way to the manifest are followed here, and the guarded
        // read gets the resolved path.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved) fail("manifest could not be read");
        files::ReadResult read = files::read_guarded(resolved.get(), {.max_bytes = MAX_MANIFEST_BYTES});
        bytes = std::move(read.bytes);
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::not_regular:
            case files::FileErrorKind::too_large: fail("manifest size is invalid");
            case files::FileErrorKind::changed: fail("manifest changed while being read");
            default: fail("manifest could not be read");
        }
    }
    if (bytes.empty()) fail("manifest size is invalid");

    // The digest is taken over the same buffer that is parsed below, so a file replaced after the
    // read changes nothing. Bytes that miss the pin never reach the JSON parser.
    const std::string digest = crypto::sha256_hex(bytes, crypto::HexCase::upper);
    if (!pinned::digest_equals(digest, *pin)) fail("manifest digest mismatch");

    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::Error&) {
        fail("manifest is invalid JSON");
    }
    // The computed digest, not the caller's spelling of the pin, becomes the manifest's content
    // digest.
    return parse_install_manifest(document, digest);
}

InstallManifest load_bundled_install_manifest(std::string_view expected_sha256) {
    fs::path root;
    try {
        // The resource root is looked up before the pin is examined, so a layout failure is
        // reported first even when the pin is empty.
        root = current_runtime_layout().resource_root();
    } catch (const RuntimeLayoutError&) {
        fail("bundled manifest root is unavailable");
    }
    // A build given no release pin trusts no manifest.
    if (expected_sha256.empty()) fail("manifest digest mismatch");
    return load_install_manifest(root / BUNDLED_MANIFEST_NAME, expected_sha256);
}

// ---- Verifying -----------------------------------------------------------------

namespace {

// Yields the absolute path with links and dot segments resolved, or nothing when realpath fails,
// for instance because the path no longer exists.
std::optional<fs::path> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

// Compares whole components rather than text, so "/games/ab" is not inside "/games/a". The root
// itself is not inside either, as at least one component must remain.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

// The install root as a resolved host directory, or the root's sentence.
fs::path validate_root(const platform::DriveMapper& drives, std::string_view root) {
    // Needs the letter, the colon and a separator: "C:\Games" qualifies, while "C:Games", which is
    // relative to the drive's current directory, does not.
    const bool drive_absolute = root.size() >= 3 &&
                                ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z')) &&
                                root[1] == ':' && (root[2] == '\\' || root[2] == '/');
    if (!platform::is_absolute_windows_path(root)) fail("install root must be an absolute non-root directory");

    // Split the Windows way: both slashes separate; "." and doubled separators drop out.
    std::vector<std::string> parts;
    std::string current;
    const std::string_view rest = drive_absolute ? root.substr(3) : root.substr(2);
    // Runs one step past the end so that the last segment is stored without a trailing separator.
    // `C:\Games\.\Brack\` gives "Games" and "Brack".
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '\\' || rest[i] == '/') {
            if (!current.empty() && current != ".") parts.push_back(current);
            current.clear();
        } else {
            current.push_back(rest[i]);
        }
    }
    // A bare drive is refused, including spellings that reduce to one, such as `C:\.`.
    if (drive_absolute && parts.empty()) fail("install root must be an absolute non-root directory");
    for (const std::string& part : parts) {
        // ".." is refused rather than folded away, because with links on the path the textual
        // parent and the real parent can differ. This runs before the share test, so a share
        // containing ".." gets this sentence.
        if (part == "..") fail("install root spelling is ambiguous");
    }
    if (!drive_absolute) fail("install root is unavailable");  // a share has no place in the drive tree

    try {
        // Only the drive's own root, such as `C:\`, is mapped. The remaining parts are walked
        // below it one at a time, so each one gets examined.
        const fs::path anchor = drives.to_host(root.substr(0, 3));
        fs::path below;
        for (const std::string& part : parts) {
            // A colon cannot be part of a Windows file name, and a NUL would cut the path short
            // once it is passed on as a C string.
            if (part.find(':') != std::string::npos || part.find('\0') != std::string::npos) {
                fail("install root is unavailable");
            }
            below /= part;
        }
        const files::ComponentWalk walk = files::walk_components(anchor, below, files::WalkFinal::directory);
        switch (walk.stop) {
            case files::WalkStop::none: break;
            case files::WalkStop::missing: fail("install root is unavailable");
            default: fail("install root is not a regular directory");
        }
        const auto resolved = real_path(walk.at);
        if (!resolved) fail("install root is unavailable");
        const auto entry = files::examine_entry(*resolved);
        if (!entry) fail("install root is unavailable");
        // Resolving happens after the walk, so the directory found must have the identity the walk
        // saw. It must also map back to a drive path; otherwise resolving led out of the mapped
        // drives.
        if (entry->type != files::EntryType::directory || entry->identity != walk.entry->identity ||
            !drives.to_windows(*resolved)) {
            fail("install root changed during validation");
        }
        return *resolved;
    } catch (const platform::DriveMappingError&) {
        fail("install root is unavailable");
    } catch (const files::FileError&) {
        fail("install root is unavailable");
    }
}

// No disposition means that the file matched. `bytes` counts what was hashed, and keeps its
// partial count when a read fails midway.
struct Outcome {
    std::optional<FileDisposition> disposition;
    std::uint64_t bytes = 0;
};

// Stops a read whose open file is not of the recorded length.
struct WrongLength {};

// The candidate walked without following links, then resolved: nothing
// with the disposition when either fails.
std::optional<fs::path> reach(const fs::path& root, const std::string& relative, std::optional<FileDisposition>& why) {
    try {
        const files::ComponentWalk walk = files::walk_components(root, fs::path(relative), files::WalkFinal::regular);
        // Only an absent component counts as missing; every other early stop of the walk is
        // reported as wrong_type.
        if (walk.stop == files::WalkStop::missing) {
            why = FileDisposition::missing;
            return std::nullopt;
        }
        if (!walk.complete()) {
            why = FileDisposition::wrong_type;
            return std::nullopt;
        }
        auto resolved = real_path(walk.at);
        // The walk and realpath are separate steps, so the result is tested again: a path that now
        // resolves outside the root is dropped before anything opens it.
        if (!resolved || !is_inside(*resolved, root)) {
            why = FileDisposition::unreadable;
            return std::nullopt;
        }
        return resolved;
    } catch (const files::FileError&) {
        why = FileDisposition::unreadable;
        return std::nullopt;
    }
}

Outcome verify_one(const fs::path& root, const InstallFileRecord& record, const detail::VerificationHooks& hooks) {
    Outcome outcome;
    // reach writes the reason straight into the outcome, so an empty result can be returned as it
    // stands.
    const auto resolved = reach(root, record.relative_path(), outcome.disposition);
    if (!resolved) return outcome;

    crypto::Sha256 hash;
    files::ChunkedReadOptions options;
    options.chunk_bytes = VERIFY_READ_BYTES;
    options.max_bytes = record.length();
    options.before_read = [&](const files::FileIdentity& identity) {
        // Settles a length mismatch before hashing: a file of 90 bytes recorded as 100 costs no
        // read. WrongLength is its own type so that it leaves the reader apart from FileError and
        // gets its own handler.
        if (static_cast<std::uint64_t>(identity.size) != record.length()) throw WrongLength{};
    };
    if (hooks.after_chunk) {
        options.after_chunk = [&](std::uint64_t so_far) { hooks.after_chunk(record.relative_path(), so_far); };
    }
    try {
        files::read_guarded_chunks(*resolved, options, [&](std::string_view chunk) {
            hash.update(chunk);
            outcome.bytes += chunk.size();
        });
    } catch (const WrongLength&) {
        outcome.disposition = FileDisposition::wrong_length;
        return outcome;
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_regular: outcome.disposition = FileDisposition::wrong_type; break;
            // Larger than recorded at the first look: no byte read.
            case files::FileErrorKind::too_large: outcome.disposition = FileDisposition::wrong_length; break;
            // not_found means a change here, not a missing file, because reach found the file a
            // moment earlier.
            case files::FileErrorKind::not_found:
            case files::FileErrorKind::changed: outcome.disposition = FileDisposition::changed_during_read; break;
            default: outcome.disposition = FileDisposition::unreadable; break;
        }
        return outcome;
    }

    // The path must still lead, without links, to the same place.
    std::optional<FileDisposition> again_why;
    // Guards against a folder or file being swapped for a link during the read: the hash would
    // then describe something the path no longer leads to. This comes before the digest
    // comparison, so a moved file is reported as changed, not as wrong_hash.
    const auto again = reach(root, record.relative_path(), again_why);
    if (!again || *again != *resolved) {
        outcome.disposition = FileDisposition::changed_during_read;
        return outcome;
    }
    const std::string digest = crypto::hex_encode(hash.finish(), crypto::HexCase::upper);
    if (!crypto::constant_time_equal(digest, record.sha256())) outcome.disposition = FileDisposition::wrong_hash;
    return outcome;
}

}  // namespace

namespace detail {

InstallVerificationReport verify_install(const platform::DriveMapper& drives, std::string_view root,
                                         const InstallManifest& manifest, VerificationMode mode,
                                         const VerificationProgress& progress, const VerificationCancelled& cancelled,
                                         const VerificationHooks& hooks) {
    // Throws when the root is unusable, so no report exists for such a root. From here on, file
    // problems only add issues.
    const fs::path host_root = validate_root(drives, root);

    // Holds pointers into the manifest's own list, which must stay unmodified until the loop ends.
    std::vector<const InstallFileRecord*> selected;
    std::uint64_t expected = 0;
    for (const InstallFileRecord& record : manifest.files()) {
        if (mode == VerificationMode::FULL || record.fast()) {
            selected.push_back(&record);
            expected += record.length();
        }
    }

    std::size_t checked = 0;
    std::uint64_t checked_bytes = 0;
    std::vector<FileIssue> issues;
    std::size_t omitted = 0;
    bool stopped = false;
    for (const InstallFileRecord* record : selected) {
        // Polled between files only, so a file already being read is finished first. The files
        // left over are not counted as checked.
        if (cancelled && cancelled()) {
            stopped = true;
            break;
        }
        const Outcome outcome = verify_one(host_root, *record, hooks);
        // Counts failed files as well, so that a completed run ends with checked equal to the
        // number selected, whatever was found.
        ++checked;
        checked_bytes += outcome.bytes;
        if (outcome.disposition) {
            // Past the limit, issues are only counted. With a limit of 200, 203 bad files give 200
            // entries and 3 omitted.
            if (issues.size() < MAX_REPORTED_ISSUES) {
                issues.push_back({record->relative_path(), *outcome.disposition});
            } else {
                ++omitted;
            }
        }
        // Called after each file, good or bad, with a count that starts at 1; a run that selects
        // nothing never calls it.
        if (progress) progress(checked, selected.size(), record->relative_path());
    }
    return InstallVerificationReport(manifest.build_id(), mode, manifest.files().size(), selected.size(), checked,
                                     expected, checked_bytes, std::move(issues), omitted, stopped);
}

}  // namespace detail

InstallVerificationReport verify_install(const platform::DriveMapper& drives, std::string_view root,
                                         const InstallManifest& manifest, VerificationMode mode,
                                         const VerificationProgress& progress, const VerificationCancelled& cancelled) {
    // Empty hooks leave after_chunk unset, so verify_one installs no chunk callback.
    return detail::verify_install(drives, root, manifest, mode, progress, cancelled, {});
}

}  // namespace brackmoor::launcher
