// The package payload manifest: the packaged launcher's public data files
// under its resource root, each named by role with its exact length and
// SHA-256; the manifest itself is pinned by a SHA-256 compiled in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "launcher/launcher_release_pins.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view PACKAGE_PAYLOAD_MANIFEST_NAME = "launcher-package-payload.v1.json";
inline constexpr std::size_t MAX_PACKAGE_PAYLOAD_MANIFEST_BYTES = 65'536;
inline constexpr std::size_t MAX_PACKAGE_PAYLOAD_FILES = 16;
inline constexpr std::size_t PACKAGE_PAYLOAD_FILE_COUNT = 13;
inline constexpr std::uint64_t MAX_PACKAGE_PAYLOAD_FILE_BYTES = 2'097'152;
inline constexpr std::uint64_t MAX_PACKAGE_PAYLOAD_TOTAL_BYTES = 8'388'608;
inline constexpr std::size_t MAX_PACKAGE_RELATIVE_PATH_CHARS = 256;

inline constexpr std::array<std::string_view, PACKAGE_PAYLOAD_FILE_COUNT> PACKAGE_PAYLOAD_ROLES = {
    "public-local-relay-addon",
    "public-remote-relay-addon",
    "public-local-launch-helper",
    "public-remote-relay-policy",
    "public-remote-relay-controller",
    "public-router-runtime-manifest",
    "public-client-verification-manifest",
    "third-party-runtime-license",
    "third-party-redirector-license",
    "third-party-redirector-build-tool",
    "third-party-redirector-provenance",
    "third-party-redirector-source-patch",
    "third-party-redirector-source-archive",
};

class PackagePayloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackagePayloadFile {
    std::string relative_path;
    std::uint64_t length = 0;
    std::string sha256;  // upper-case hex
    std::string role;
    bool operator==(const PackagePayloadFile&) const = default;
};

class PackagePayloadManifest {
public:
    // Built only by parse_package_payload, which has checked every rule.
    const std::string& bundle_id() const noexcept { return bundle_id_; }
    const std::vector<PackagePayloadFile>& files() const noexcept { return files_; }
    const std::string& content_sha256() const noexcept { return content_sha256_; }

private:
    friend PackagePayloadManifest parse_package_payload(const json::Value&, std::string_view);
    PackagePayloadManifest() = default;
    std::string bundle_id_;
    std::vector<PackagePayloadFile> files_;
    std::string content_sha256_;
};

// The manifest of the resource root (a host directory), checked against the
// pin; the listed files are not read.
PackagePayloadManifest load_package_payload(const std::filesystem::path& root,
                                            std::string_view expected_sha256 = PACKAGE_PAYLOAD_MANIFEST_SHA256);
// The manifest, then every listed file by length and digest.
PackagePayloadManifest verify_package_payload(const std::filesystem::path& root,
                                              std::string_view expected_sha256 = PACKAGE_PAYLOAD_MANIFEST_SHA256);
// Validates a decoded manifest; `content_sha256` is 64 upper-case hex digits.
PackagePayloadManifest parse_package_payload(const json::Value& payload, std::string_view content_sha256);

}  // namespace brackmoor::launcher
