// A mirror root for tests: a pinned manifest over synthetic captured bodies
// written as content-addressed objects, shared by the mirror server and the
// community shell tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// Lays out a small mirror on disk and describes it in a manifest. Constructing a Mirror writes
// each body through row() and collects the returned rows in two lists; manifest() joins the lists
// into a document, and write_manifest() stores it and returns the pin. No manifest exists on disk
// before that call, and rows changed later need a new write and a new pin. Digests are upper case
// in the manifest fields and the pin, lower case in object file names.
inline std::string sha_upper(std::string_view bytes) {
    return brackmoor::crypto::sha256_hex(bytes, brackmoor::crypto::HexCase::upper);
}

inline std::string sha_lower(std::string_view bytes) {
    return brackmoor::crypto::sha256_hex(bytes, brackmoor::crypto::HexCase::lower);
}

// Creates the parent folders first, since opening a stream does not. Truncation leaves no tail of
// a longer earlier file, and the stream is closed on return, so the bytes can be read back at
// once.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A mirror root with a pinned manifest over synthetic captured bodies.
struct Mirror {
    TempDir dir;
    json::Array routes;
    json::Array inventory;

    // Writes the body as a side effect but adds the row to neither list; the caller does that.
    // Equal bodies share one object file, as its name comes from their digest. The length counts
    // bytes: "opaque" gives 6.
    json::Object row(const std::string& url, const std::string& body, const std::string& type, bool route_row = true) {
        write_file(dir.path() / "objects" / "sha256" / (sha_lower(body) + ".body"), body);
        return json::Object{{"url", url},
                            {"bodyLength", static_cast<std::int64_t>(body.size())},
                            {"bodySha256", sha_upper(body)},
                            {"objectPath", "objects/sha256/" + sha_lower(body) + ".body"},
                            {"contentType", type},
                            {"sourceClass", "captured-page"},
                            {"servingDisposition",
                             route_row ? "candidate-static-asset" : "inventory-only-until-media-type-reviewed"}};
    }

    Mirror() {
        routes.push_back(row("https://www.example.test/", "<!doctype html><p>home</p>\n", "text/html; charset=utf-8"));
        routes.push_back(row("https://assets.example.test/app.js", "console.log(1);\n",
                             "application/javascript; charset=utf-8"));
        inventory.push_back(row("https://assets.example.test/blob", "opaque", "", false));
    }

    // Built afresh from the current lists on each call, so a test can alter rows first.
    json::Value manifest() const {
        return json::Object{{"schema", std::string(launcher::mirror_runtime::PRIVATE_MANIFEST_SCHEMA)},
                            {"schemaVersion", 1},
                            {"routeBodies", routes},
                            {"inventoryBodies", inventory},
                            {"generator", "test"}};
    }

    // Writes the manifest text and gives its pin.
    std::string write_manifest(const std::string& text) {
        // Takes any text, even a malformed manifest, and the pin still matches the bytes written.
        write_file(dir.path() / launcher::mirror_runtime::PRIVATE_MANIFEST_NAME, text);
        return sha_upper(text);
    }
    std::string write_manifest() { return write_manifest(json::to_document_json(manifest())); }

    static std::string route_of(const std::string& url) { return launcher::mirror_runtime::local_route_for_source_url(url); }
};


}  // namespace brackmoor::testing
