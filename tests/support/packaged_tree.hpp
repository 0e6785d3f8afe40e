// Synthetic packaged resource trees: the package payload (13 public files by
// role and their manifest) and the router runtime tree with its manifest,
// written under a resource root in a temp folder. A test changes the
// records or files before writing to make exactly the tree it needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/package_payload.hpp"
#include "launcher/launch/router_runtime.hpp"
#include "support/install_tree.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

struct PayloadEntry {
    std::string path;
    std::string role;
    std::string content;
};

struct PayloadTree {
    TempDir dir;
    std::filesystem::path root = dir.path() / "resources";
    std::vector<PayloadEntry> entries;

    PayloadTree() {
        for (std::string_view role : launcher::PACKAGE_PAYLOAD_ROLES) {
            const std::string folder = role.starts_with("public-") ? "tools/" : "third-party/";
            entries.push_back({folder + std::string(role) + ".txt", std::string(role),
                               "synthetic payload file for " + std::string(role) + "\n"});
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    }

    json::Value document() const {
        json::Array files;
        for (const PayloadEntry& e : entries) {
            files.push_back(json::Object{{"path", e.path},
                                         {"role", e.role},
                                         {"length", static_cast<std::int64_t>(e.content.size())},
                                         {"sha256", upper_sha256(e.content)}});
        }
        return json::Object{
            {"schema", 1}, {"bundle_id", "brackmoor-launcher-synthetic.1"}, {"files", std::move(files)}};
    }

    // Writes the listed files and the manifest text; gives the manifest's pin.
    std::string write(const std::string& manifest_text) const {
        for (const PayloadEntry& e : entries) write_host_file(root / e.path, e.content);
        write_host_file(root / "launcher" / launcher::PACKAGE_PAYLOAD_MANIFEST_NAME, manifest_text);
        return upper_sha256(manifest_text);
    }
    std::string write() const { return write(json::to_document_json(document())); }
};

struct RouterFile {
    std::string path;
    std::string content;
};

struct RouterTree {
    TempDir dir;
    std::filesystem::path resource = dir.path() / "resources";
    std::filesystem::path packaged = resource / "router" / "bin";
    std::string mitmdump = "MZ synthetic mitmdump\n";
    std::vector<RouterFile> files = {
        {"mitmdump.exe", "MZ synthetic mitmdump\n"},
        {"lib/core.dll", "synthetic core library\n"},
        {"lib/certifi/cacert.pem", "synthetic certificates\n"},
    };

    json::Value document() const {
        json::Array records;
        for (const RouterFile& f : files) {
            records.push_back(json::Object{{"path", f.path},
                                           {"length", static_cast<std::int64_t>(f.content.size())},
                                           {"sha256", upper_sha256(f.content)}});
        }
        return json::Object{
            {"schema", 1},
            {"runtime", json::Object{{"name", "mitmproxy"}, {"mitmdump_sha256", upper_sha256(mitmdump)}}},
            {"files", std::move(records)}};
    }

    // The files into `tree`.
    void install(const std::filesystem::path& tree) const {
        for (const RouterFile& f : files) write_host_file(tree / f.path, f.content);
    }

    // Writes the manifest text (and, unless told otherwise, the packaged
    // tree); gives the pins to verify with.
    launcher::RouterRuntimePins write_manifest(const std::string& manifest_text, bool with_packaged_tree = true) {
        if (with_packaged_tree) install(packaged);
        write_host_file(resource / launcher::ROUTER_RUNTIME_MANIFEST, manifest_text);
        manifest_pin = upper_sha256(manifest_text);
        mitmdump_pin = upper_sha256(mitmdump);
        return {manifest_pin, mitmdump_pin};
    }
    launcher::RouterRuntimePins write(bool with_packaged_tree = true) {
        return write_manifest(json::to_document_json(document()), with_packaged_tree);
    }

    std::string manifest_pin;
    std::string mitmdump_pin;
};

}  // namespace brackmoor::testing
