#include "launcher/launch/router_runtime.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* sentence) { throw RouterRuntimeError(sentence); }

constexpr const char* MANIFEST_UNAVAILABLE = "The router runtime manifest is unavailable.";
constexpr const char* MANIFEST_CHANGED = "The router runtime manifest has changed.";
constexpr const char* MANIFEST_INVALID = "The router runtime manifest is invalid.";
constexpr const char* RUNTIME_UNAVAILABLE = "The router runtime is unavailable.";
constexpr const char* FILE_CHANGED = "A router runtime file has changed.";
constexpr const char* FILE_UNAVAILABLE = "A router runtime file is unavailable.";
constexpr const char* TREE_CHANGED = "The bundled router runtime tree has changed.";

bool pin_matches(std::string_view digest, std::string_view pin) {
    // A build given no release pin trusts nothing.
    return crypto::is_hex(pin, 64, crypto::HexCase::upper) && crypto::constant_time_equal(digest, pin);
}

std::optional<fs::path> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

// The record's path in normal POSIX form ("." and empty segments dropped),
// or nothing when it is absolute, climbs out or names nothing.
std::optional<std::string> normal_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::string normal;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string_view segment = std::string_view(path).substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return std::nullopt;
        if (!normal.empty()) normal += '/';
        normal += segment;
    }
    if (normal.empty()) return std::nullopt;
    return normal;
}

json::Value read_manifest(const fs::path& resource, const RouterRuntimePins& pins) {
    std::string bytes;
    try {
        const auto path = real_path(resource / ROUTER_RUNTIME_MANIFEST);
        if (!path) fail(MANIFEST_UNAVAILABLE);
        bytes = files::read_guarded(*path, {.max_bytes = MAX_ROUTER_RUNTIME_MANIFEST_BYTES}).bytes;
    } catch (const files::FileError&) {
        fail(MANIFEST_UNAVAILABLE);
    }
    if (!pin_matches(crypto::sha256_hex(bytes, crypto::HexCase::upper), pins.manifest_sha256)) fail(MANIFEST_CHANGED);
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::Error&) {
        fail(MANIFEST_INVALID);
    }
    if (!document.is_object()) fail(MANIFEST_INVALID);
    const json::Object& top = document.as_object();
    const json::Value* schema = top.find("schema");
    const json::Value* runtime = top.find("runtime");
    const json::Value* files = top.find("files");
    if (top.size() != 3 || !schema || !runtime || !files) fail(MANIFEST_INVALID);
    const bool schema_one =
        (schema->is_int64() && schema->as_int64() == 1) || (schema->is_double() && schema->as_double() == 1.0);
    if (!schema_one || !files->is_array() || files->as_array().empty() ||
        files->as_array().size() > MAX_ROUTER_RUNTIME_FILES || !runtime->is_object()) {
        fail(MANIFEST_INVALID);
    }
    const json::Value* mitmdump = runtime->as_object().find("mitmdump_sha256");
    if (!mitmdump || !mitmdump->is_string() || !pin_matches(mitmdump->as_string(), pins.mitmdump_sha256)) {
        fail(MANIFEST_INVALID);
    }
    return document;
}

void verify_file(const fs::path& tree, const std::string& relative, std::uint64_t length, const std::string& sha256) {
    fs::path host;
    try {
        const files::ComponentWalk walk = files::walk_components(tree, fs::path(relative), files::WalkFinal::regular);
        if (walk.stop == files::WalkStop::missing) fail(FILE_UNAVAILABLE);
        if (!walk.complete()) fail(FILE_CHANGED);
        host = walk.at;
    } catch (const files::FileError&) {
        fail(FILE_UNAVAILABLE);
    }
    crypto::Sha256 hash;
    files::ChunkedReadOptions options;
    options.before_read = [&](const files::FileIdentity& identity) {
        if (static_cast<std::uint64_t>(identity.size) != length) fail(FILE_CHANGED);
    };
    try {
        files::read_guarded_chunks(host, options, [&](std::string_view chunk) { hash.update(chunk); });
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_regular:
            case files::FileErrorKind::changed: fail(FILE_CHANGED);
            default: fail(FILE_UNAVAILABLE);
        }
    }
    if (!crypto::constant_time_equal(crypto::hex_encode(hash.finish(), crypto::HexCase::upper), sha256)) {
        fail(FILE_CHANGED);
    }
}

// Every regular file below the tree, as folded relative POSIX paths; a link
// or any other entry that is neither a file nor a folder is an extra entry.
void require_exact_set(const fs::path& tree, const std::unordered_set<std::string>& listed) {
    std::size_t found = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
    if (ec) fail(RUNTIME_UNAVAILABLE);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) fail(RUNTIME_UNAVAILABLE);
        const fs::file_status status = it->symlink_status(ec);
        if (ec) fail(RUNTIME_UNAVAILABLE);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) fail(TREE_CHANGED);
        const std::string relative = it->path().lexically_relative(tree).generic_string();
        if (!utf8::is_valid(relative) || !listed.contains(text::casefold(relative)) || ++found > listed.size())
            fail(TREE_CHANGED);
    }
    if (ec) fail(RUNTIME_UNAVAILABLE);
    if (found != listed.size()) fail(TREE_CHANGED);
}

}  // namespace

fs::path verify_router_runtime(const fs::path& resource_root, const std::optional<fs::path>& runtime_root,
                               const platform::DriveMapper& drives, const RouterRuntimePins& pins) {
    const fs::path resource = fs::canonical(resource_root);
    const json::Value manifest = read_manifest(resource, pins);

    const fs::path packaged = resource / "router" / "bin";
    std::error_code ec;
    const bool has_packaged = fs::is_directory(packaged, ec) && !ec;
    fs::path chosen;
    bool exact = false;
    if (runtime_root) {
        chosen = *runtime_root;
    } else if (has_packaged) {
        chosen = packaged;
        exact = true;
    } else {
        try {
            chosen = drives.to_host(SYSTEM_ROUTER_RUNTIME_ROOT);
        } catch (const platform::DriveMappingError&) {
            fail(RUNTIME_UNAVAILABLE);
        }
    }
    const auto tree = real_path(chosen);
    if (!tree || !fs::is_directory(*tree, ec) || ec) fail(RUNTIME_UNAVAILABLE);
    if (runtime_root && has_packaged) exact = real_path(packaged) == tree;

    std::unordered_set<std::string> listed;
    for (const json::Value& item : manifest.as_object().at("files").as_array()) {
        if (!item.is_object()) fail(MANIFEST_INVALID);
        const json::Object& record = item.as_object();
        const json::Value* path = record.find("path");
        const json::Value* length = record.find("length");
        const json::Value* sha256 = record.find("sha256");
        if (record.size() != 3 || !path || !length || !sha256 || !path->is_string() || !length->is_int64() ||
            length->as_int64() < 0 || !sha256->is_string() ||
            !crypto::is_hex(sha256->as_string(), 64, crypto::HexCase::upper)) {
            fail(MANIFEST_INVALID);
        }
        const auto normal = normal_path(path->as_string());
        if (!normal || !listed.insert(text::casefold(*normal)).second) fail(MANIFEST_INVALID);
        verify_file(*tree, *normal, static_cast<std::uint64_t>(length->as_int64()), sha256->as_string());
    }
    if (exact) require_exact_set(*tree, listed);
    return *tree / "mitmdump.exe";
}

}  // namespace brackmoor::launcher
