/*
 * Tests a mirror manifest in layers and answers with a value or a yes or no, leaving the refusal
 * sentence to the caller. parse_manifest_lists covers the document and the size of its lists; the
 * other functions cover one row's keys, its body fields and its media type. The key test has to
 * come before the body test, which reads the keys directly.
 */
#include "launcher/shell/mirror_runtime/manifest.hpp"

#include <algorithm>
#include <iterator>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/utf8.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"

namespace brackmoor::launcher::mirror_runtime {

namespace {

bool is_media_token(std::string_view token) {
    // Upper case is refused rather than folded, so "Text/html" is no media type here.
    if (token.empty() || token.size() > 64) return false;
    auto lead = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lead(token.front())) return false;
    return std::all_of(token.begin() + 1, token.end(), [&](char c) {
        return lead(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
}

}  // namespace

std::optional<json::Value> parse_manifest_lists(std::string_view bytes) {
    json::Value manifest;
    try {
        manifest = json::parse(bytes);
    } catch (const json::Error&) {
        // Only a parse error turns into "nothing"; other exceptions reach the caller.
        return std::nullopt;
    }
    if (!manifest.is_object()) return std::nullopt;
    const json::Value* schema = manifest.find("schema");
    const json::Value* version = manifest.find("schemaVersion");
    const json::Value* routes = manifest.find("routeBodies");
    const json::Value* inventory = manifest.find("inventoryBodies");
    // Each pointer and type is tested before the value is read, so the order of the terms matters.
    // An empty "routeBodies" is refused, while "inventoryBodies" may be empty or absent.
    if (schema == nullptr || !schema->is_string() || schema->as_string() != PRIVATE_MANIFEST_SCHEMA ||
        version == nullptr || !version->is_int64() || version->as_int64() != 1 || routes == nullptr ||
        !routes->is_array() || routes->as_array().empty() || routes->as_array().size() > MAX_MANIFEST_ROUTES ||
        (inventory != nullptr && (!inventory->is_array() || inventory->as_array().size() > MAX_MANIFEST_ROUTES))) {
        return std::nullopt;
    }
    return manifest;
}

bool has_manifest_row_keys(const json::Value& row) {
    static constexpr std::string_view KEYS[] = {"url",         "bodyLength",  "bodySha256",        "objectPath",
                                                "contentType", "sourceClass", "servingDisposition"};
    // An equal member count together with all seven keys found leaves no room for an unknown key.
    if (!row.is_object() || row.as_object().size() != std::size(KEYS)) return false;
    return std::all_of(std::begin(KEYS), std::end(KEYS), [&](std::string_view key) { return row.as_object().contains(key); });
}

bool has_manifest_body_fields(const json::Value& row) {
    const json::Value& length = row.at("bodyLength");
    const json::Value& sha = row.at("bodySha256");
    const json::Value& object_path = row.at("objectPath");
    const json::Value& source_class = row.at("sourceClass");
    // The path must be the one that follows from the hash: a hash starting "AB" needs
    // "objects/sha256/ab" and so on. A row therefore cannot name any other file.
    if (!length.is_int64() || length.as_int64() < 0 || !sha.is_string() ||
        !crypto::is_hex(sha.as_string(), 64, crypto::HexCase::upper) || !object_path.is_string() ||
        object_path.as_string() != "objects/sha256/" + ascii::to_lower(sha.as_string()) + ".body" ||
        !source_class.is_string()) {
        return false;
    }
    // The limit is in code points, not bytes; text for which no count can be had fails.
    const auto chars = utf8::code_point_count(source_class.as_string());
    return chars && *chars >= 1 && *chars <= 128;
}

bool is_manifest_media_type(std::string_view type) {
    // Only this exact spelling is cut off. "text/html; charset=UTF-8" keeps its parameter, and the
    // ";" then fails as part of the subtype, as a second "/" would.
    if (type.ends_with("; charset=utf-8")) type.remove_suffix(std::string_view("; charset=utf-8").size());
    const std::size_t slash = type.find('/');
    return slash != std::string_view::npos && is_media_token(type.substr(0, slash)) &&
           is_media_token(type.substr(slash + 1));
}

}  // namespace brackmoor::launcher::mirror_runtime
