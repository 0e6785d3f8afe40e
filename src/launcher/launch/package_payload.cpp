/*
 * Checks a package folder against a JSON manifest whose SHA-256 the caller supplies, and stops
 * with a PackagePayloadError at the first rule that is broken. The root is resolved to a real
 * directory, the manifest is read below it, and its digest is compared before its text is parsed.
 * parse_package_payload then enforces shape, limits, order and roles on the decoded document.
 * load_package_payload ends there, while verify_package_payload goes on to read the listed files
 * and compare their length and digest. No state is kept between calls.
 */
#include "launcher/launch/package_payload.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/pinned_read.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* sentence) { throw PackagePayloadError(sentence); }

// One to 96 characters, compared by ASCII range so that the locale has no say; a slash, a space or
// a byte above 127 refuses the id.
bool is_bundle_id(std::string_view id) {
    if (id.empty() || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The limit counts code points, not bytes: 256 two-byte characters (512 bytes) still pass. A path
// whose code points cannot be counted is refused.
bool is_payload_path(std::string_view path) {
    const auto chars = utf8::code_point_count(path);
    if (!chars || *chars < 1 || *chars > MAX_PACKAGE_RELATIVE_PATH_CHARS) return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    // Walks the segments between slashes. "launcher/a.json" gives "launcher" (start 0, slash 8)
    // and then "a.json" (start 9, no slash), which ends the walk. "/a", "a//b" and "a/" each
    // produce an empty segment and fail, so a leading slash cannot make the path absolute.
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_role(std::string_view role) {
    return std::find(PACKAGE_PAYLOAD_ROLES.begin(), PACKAGE_PAYLOAD_ROLES.end(), role) != PACKAGE_PAYLOAD_ROLES.end();
}

// Returns the resolved root that later reads start from. A root that is itself a link is refused,
// but links among its parents are resolved: if /opt links to /data, then /opt/app becomes
// /data/app.
fs::path validate_root(const fs::path& root) {
    if (root.empty() || !root.is_absolute()) fail("package payload root is invalid");
    std::optional<files::EntryInfo> own;
    try {
        // Must come before realpath, which would follow the link and hide that the root was one.
        own = files::examine_entry(root);
    } catch (const files::FileError&) {
        fail("package payload root is unavailable");
    }
    if (!own) fail("package payload root is unavailable");
    if (own->type == files::EntryType::link) fail("package payload root is invalid");
    // With a null buffer realpath allocates the result by malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    if (!real) fail("package payload root is unavailable");
    std::optional<files::EntryInfo> resolved;
    try {
        resolved = files::examine_entry(real.get());
    } catch (const files::FileError&) {
        fail("package payload root is unavailable");
    }
    if (!resolved) fail("package payload root is unavailable");
    if (resolved->type != files::EntryType::directory) fail("package payload root is invalid");
    return fs::path(real.get());
}

// Reaches a listed path without following links, then reads it whole.
std::string read_below(const fs::path& root, std::string_view relative, std::uint64_t bound) {
    fs::path host;
    try {
        const files::ComponentWalk walk = files::walk_components(root, fs::path(relative), files::WalkFinal::any);
        // fail never returns, so these cases cannot fall through into one another.
        switch (walk.stop) {
            case files::WalkStop::none: break;
            case files::WalkStop::link: fail("package payload path is indirect");
            case files::WalkStop::not_directory: fail("package payload path is invalid");
            default: fail("package payload file is unavailable");
        }
        host = walk.at;
    } catch (const files::FileError&) {
        fail("package payload file is unavailable");
    }
    try {
        files::ReadResult read = files::read_guarded(host, {.max_bytes = static_cast<std::size_t>(bound)});
        // An empty file can never match, since the manifest demands a length of at least 1.
        if (read.bytes.empty()) fail("package payload file type is invalid");
        return std::move(read.bytes);
    } catch (const files::FileError& error) {
        // The entry can change between the walk and this read, so a link is still handled here.
        switch (error.kind()) {
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_regular:
            case files::FileErrorKind::too_large: fail("package payload file type is invalid");
            case files::FileErrorKind::changed: fail("package payload file changed while being read");
            default: fail("package payload file is unavailable");
        }
    }
}

PackagePayloadManifest load_from(const fs::path& resolved_root, std::string_view expected_sha256) {
    const std::string bytes = read_below(resolved_root, "launcher/" + std::string(PACKAGE_PAYLOAD_MANIFEST_NAME),
                                         MAX_PACKAGE_PAYLOAD_MANIFEST_BYTES);
    // Taken over the raw bytes and compared before parsing, so even one added space in the
    // manifest needs a new pin, and text that fails the pin never reaches the parser.
    const std::string digest = crypto::sha256_hex(bytes, crypto::HexCase::upper);
    // A build given no release pin trusts no manifest.
    if (!crypto::is_hex(expected_sha256, 64, crypto::HexCase::upper) ||
        !crypto::constant_time_equal(digest, expected_sha256)) {
        fail("package payload manifest digest mismatch");
    }
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& error) {
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key: fail("package payload has a duplicate key");
            case json::ParseErrorKind::constant:
            case json::ParseErrorKind::non_finite: fail("package payload has an invalid number");
            default: fail("package payload manifest is invalid");
        }
    } catch (const json::Error&) {
        fail("package payload manifest is invalid");
    }
    return parse_package_payload(document, digest);
}

}  // namespace

// Works on the decoded document alone and opens no file. The digest is checked for form and
// stored; matching it to a pin is done beforehand by load_from.
PackagePayloadManifest parse_package_payload(const json::Value& payload, std::string_view content_sha256) {
    if (!crypto::is_hex(content_sha256, 64, crypto::HexCase::upper)) fail("package payload digest is invalid");
    if (!payload.is_object()) fail("package payload document is invalid");
    const json::Object& document = payload.as_object();
    const json::Value* schema = document.find("schema");
    const json::Value* bundle_id = document.find("bundle_id");
    const json::Value* files = document.find("files");
    // Three keys found and a size of 3 together rule out unknown keys: an added "note" makes the
    // size 4. The kind tests must stay ahead of the as_ calls they guard.
    if (document.size() != 3 || !schema || !bundle_id || !files || !schema->is_int64() || schema->as_int64() != 1 ||
        !bundle_id->is_string() || !is_bundle_id(bundle_id->as_string()) || !files->is_array() ||
        files->as_array().size() != PACKAGE_PAYLOAD_FILE_COUNT) {
        fail("package payload document is invalid");
    }

    PackagePayloadManifest manifest;
    manifest.bundle_id_ = bundle_id->as_string();
    manifest.content_sha256_ = std::string(content_sha256);
    std::unordered_set<std::string> paths;
    std::uint64_t total = 0;
    for (const json::Value& item : files->as_array()) {
        if (!item.is_object()) fail("package payload file record is invalid");
        const json::Object& record = item.as_object();
        const json::Value* path = record.find("path");
        const json::Value* role = record.find("role");
        const json::Value* length = record.find("length");
        const json::Value* sha256 = record.find("sha256");
        if (record.size() != 4 || !path || !role || !length || !sha256) fail("package payload file record is invalid");
        if (!path->is_string() || !is_payload_path(path->as_string())) fail("package payload path is invalid");
        // The folded path goes into the set, so "launcher/A.json" and "launcher/a.json" count as
        // duplicates, even though the manifest keeps the original spelling.
        if (!paths.insert(text::casefold(path->as_string())).second || !length->is_int64() || length->as_int64() < 1 ||
            static_cast<std::uint64_t>(length->as_int64()) > MAX_PACKAGE_PAYLOAD_FILE_BYTES || !sha256->is_string() ||
            !crypto::is_hex(sha256->as_string(), 64, crypto::HexCase::upper) || !role->is_string() ||
            !is_role(role->as_string())) {
            fail("package payload file record is invalid");
        }
        // Cannot overflow: 13 files of at most 2,097,152 bytes add up to 27,262,976. Four files of
        // full size reach the total limit of 8,388,608 exactly and pass; one byte more fails.
        total += static_cast<std::uint64_t>(length->as_int64());
        if (total > MAX_PACKAGE_PAYLOAD_TOTAL_BYTES) fail("package payload exceeds its size limit");
        manifest.files_.push_back({path->as_string(), static_cast<std::uint64_t>(length->as_int64()),
                                   sha256->as_string(), role->as_string()});
    }
    // UTF-8 byte order is code point order.
    for (std::size_t i = 1; i < manifest.files_.size(); ++i) {
        if (!(manifest.files_[i - 1].relative_path < manifest.files_[i].relative_path)) {
            fail("package payload file order is invalid");
        }
    }
    std::unordered_set<std::string> roles;
    for (const PackagePayloadFile& file : manifest.files_) roles.insert(file.role);
    // Each role was already checked against the table, and there are as many files as roles, so a
    // full set means one file per role. A repeated role would leave 12 and fail.
    if (roles.size() != PACKAGE_PAYLOAD_ROLES.size()) fail("package payload roles are incomplete");
    return manifest;
}

PackagePayloadManifest load_package_payload(const fs::path& root, std::string_view expected_sha256) {
    return load_from(validate_root(root), expected_sha256);
}

PackagePayloadManifest verify_package_payload(const fs::path& root, std::string_view expected_sha256) {
    // Resolved once, so that the manifest and the files it lists are read below the same path.
    const fs::path resolved = validate_root(root);
    PackagePayloadManifest manifest = load_from(resolved, expected_sha256);
    for (const PackagePayloadFile& file : manifest.files()) {
        // The bound is the general file limit, not the listed length: a file listed with 100 bytes
        // but holding 120 is read and reported as a digest mismatch, while one above the limit is
        // reported as an invalid type.
        const std::string bytes = read_below(resolved, file.relative_path, MAX_PACKAGE_PAYLOAD_FILE_BYTES);
        if (bytes.size() != file.length ||
            !crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), file.sha256)) {
            fail("package payload file digest mismatch");
        }
    }
    return manifest;
}

}  // namespace brackmoor::launcher
