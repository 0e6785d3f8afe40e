// The install manifest of the one supported game build (every file of the
// game directory with its length and SHA-256, a "fast" subset marked), its
// pinned loading, and a read-only comparison of an install directory with
// it. Verification never writes, repairs or replaces a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "launcher/launcher_release_pins.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::int64_t MANIFEST_SCHEMA = 1;
inline constexpr std::size_t MAX_MANIFEST_FILES = 10'000;
inline constexpr std::uint64_t MAX_FILE_BYTES = 17'179'869'184;   // 16 GiB
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 68'719'476'736;  // 64 GiB
inline constexpr std::size_t MAX_RELATIVE_PATH_CHARS = 512;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 4'194'304;
inline constexpr std::size_t MAX_REPORTED_ISSUES = 200;
inline constexpr std::size_t VERIFY_READ_BYTES = 1'048'576;
inline constexpr std::string_view BUNDLED_MANIFEST_NAME = "launcher/manifests/brackmoor-veltane-steam-51836027.v1.json";

// The one error of this module; its message is a fixed sentence.
class InstallVerificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InstallFileRecord {
public:
    // Refuses a record that breaks the manifest's rules with their sentence.
    InstallFileRecord(std::string relative_path, std::uint64_t length, std::string_view sha256, bool fast);

    const std::string& relative_path() const noexcept { return relative_path_; }
    std::uint64_t length() const noexcept { return length_; }
    const std::string& sha256() const noexcept { return sha256_; }  // upper-case hex
    bool fast() const noexcept { return fast_; }
    bool operator==(const InstallFileRecord&) const = default;

private:
    std::string relative_path_;
    std::uint64_t length_;
    std::string sha256_;
    bool fast_;
};

class InstallManifest {
public:
    // Applies the document-wide rules (count, unique folded paths, total,
    // a fast subset that holds the game executable).
    InstallManifest(std::string build_id, std::vector<InstallFileRecord> files, std::string_view content_sha256);

    const std::string& build_id() const noexcept { return build_id_; }
    const std::vector<InstallFileRecord>& files() const noexcept { return files_; }
    const std::string& content_sha256() const noexcept { return content_sha256_; }
    std::uint64_t total_bytes() const noexcept { return total_bytes_; }

private:
    std::string build_id_;
    std::vector<InstallFileRecord> files_;
    std::string content_sha256_;
    std::uint64_t total_bytes_ = 0;
};

enum class VerificationMode { FAST, FULL };
std::string_view to_text(VerificationMode mode) noexcept;  // "fast", "full"

enum class FileDisposition { missing, wrong_type, wrong_length, wrong_hash, unreadable, changed_during_read };
std::string_view to_text(FileDisposition disposition) noexcept;

struct FileIssue {
    std::string relative_path;
    FileDisposition disposition;
    bool operator==(const FileIssue&) const = default;
};

class InstallVerificationReport {
public:
    InstallVerificationReport(std::string build_id, VerificationMode mode, std::size_t manifest_file_count,
                              std::size_t selected_file_count, std::size_t checked_file_count,
                              std::uint64_t expected_bytes, std::uint64_t checked_bytes, std::vector<FileIssue> issues,
                              std::size_t omitted_issue_count, bool cancelled);

    const std::string& build_id() const noexcept { return build_id_; }
    VerificationMode mode() const noexcept { return mode_; }
    std::size_t manifest_file_count() const noexcept { return manifest_file_count_; }
    std::size_t selected_file_count() const noexcept { return selected_file_count_; }
    std::size_t checked_file_count() const noexcept { return checked_file_count_; }
    std::uint64_t expected_bytes() const noexcept { return expected_bytes_; }
    std::uint64_t checked_bytes() const noexcept { return checked_bytes_; }
    const std::vector<FileIssue>& issues() const noexcept { return issues_; }
    std::size_t omitted_issue_count() const noexcept { return omitted_issue_count_; }
    bool cancelled() const noexcept { return cancelled_; }
    // Not cancelled, every selected record checked, no issue at all.
    bool matches() const noexcept;

private:
    std::string build_id_;
    VerificationMode mode_;
    std::size_t manifest_file_count_;
    std::size_t selected_file_count_;
    std::size_t checked_file_count_;
    std::uint64_t expected_bytes_;
    std::uint64_t checked_bytes_;
    std::vector<FileIssue> issues_;
    std::size_t omitted_issue_count_;
    bool cancelled_;
};

// Reads the manifest file (links followed: its bytes are pinned), compares
// the SHA-256 of its exact bytes with `expected_sha256` (64 hex digits,
// either case) before decoding anything, then parses and validates it.
InstallManifest load_install_manifest(const std::filesystem::path& path, std::string_view expected_sha256);

// The packaged manifest under the current runtime layout's resource root.
// A build without a release pin refuses it ("manifest digest mismatch").
InstallManifest load_bundled_install_manifest(std::string_view expected_sha256 = BUNDLED_MANIFEST_SHA256);

// Validates a decoded manifest document; `content_sha256` is the digest of
// the bytes it came from (64 hex digits, either case).
InstallManifest parse_install_manifest(const json::Value& payload, std::string_view content_sha256);

// After every compared record: records compared so far, records selected,
// and the record's relative path.
using VerificationProgress = std::function<void(std::size_t, std::size_t, const std::string&)>;
// Asked before every record; true stops the run.
using VerificationCancelled = std::function<bool()>;

// Compares the install directory `root` (a drive path, reached through
// `drives`) with the manifest. Raises InstallVerificationError only when the
// root itself is unusable; every per-file problem is an issue.
InstallVerificationReport verify_install(const platform::DriveMapper& drives, std::string_view root,
                                         const InstallManifest& manifest,
                                         VerificationMode mode = VerificationMode::FULL,
                                         const VerificationProgress& progress = {},
                                         const VerificationCancelled& cancelled = {});

namespace detail {

struct VerificationHooks {
    // Called after each chunk of a file has been hashed, with the record's
    // relative path and the bytes read of it so far.
    std::function<void(const std::string&, std::uint64_t)> after_chunk{};
};

InstallVerificationReport verify_install(const platform::DriveMapper& drives, std::string_view root,
                                         const InstallManifest& manifest, VerificationMode mode,
                                         const VerificationProgress& progress, const VerificationCancelled& cancelled,
                                         const VerificationHooks& hooks);

// The manifest's relative path rules (also used by release tooling).
bool is_valid_manifest_relative_path(std::string_view path);

}  // namespace detail

}  // namespace brackmoor::launcher
