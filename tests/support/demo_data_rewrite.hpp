// Rewrites of a test's own copy of the demo data that keep its chain of
// pins whole: a captured body with its manifest entry, a catalogue file with
// its entry in pins.json, and the new-account testing policy bound again to
// the corpus and launcher catalogue as they now stand. Each caller re-pins
// every document that covers what it changed.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/testing_policy_demo.hpp"
#include "server/app/contracts.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_policy_binding.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::testing::demo_data {

using Edit = std::function<void(json::Value&)>;

inline std::filesystem::path catalogues_of(const std::filesystem::path& demo) { return demo / "catalogues"; }

// Sets the pin of `name` in the demo's pins.json.
inline void set_pin(const std::filesystem::path& demo, std::string_view name, const std::string& pin) {
    const std::filesystem::path pins_file = catalogues_of(demo) / "pins.json";
    json::Value pins = json::parse(read_all(pins_file));
    pins.as_object().insert_or_assign(name, pin);
    write_all(pins_file, json::to_document_json(pins));
}

// Edits one catalogue file and pins its new bytes under its file name.
inline void rewrite_catalogue(const std::filesystem::path& demo, const std::string& name, const Edit& edit) {
    const std::filesystem::path file = catalogues_of(demo) / name;
    json::Value document = json::parse(read_all(file));
    edit(document);
    const std::string bytes = json::to_document_json(document);
    write_all(file, bytes);
    set_pin(demo, name, upper_sha(bytes));
}

// Edits the captured response body of `url` and records its new length and
// digest in the corpus manifest; returns the new body.
inline std::string rewrite_captured_body(const std::filesystem::path& demo, std::string_view url, const Edit& edit) {
    const std::filesystem::path manifest_file = demo / "manifest.private.json";
    json::Value manifest = json::parse(read_all(manifest_file));
    for (json::Value& flow : manifest.at("flows").as_array()) {
        if (flow.at("request").at("url").as_string() != url) continue;
        json::Object& response = flow.at("response").as_object();
        const std::filesystem::path body_file = demo / response.at("bodyFile").as_string();
        json::Value body = json::parse(read_all(body_file));
        edit(body);
        const std::string bytes = json::to_answer_json(body);
        write_all(body_file, bytes);
        response.insert_or_assign("bodyLength", static_cast<std::int64_t>(bytes.size()));
        response.insert_or_assign("bodySha256", crypto::sha256_hex(bytes, crypto::HexCase::lower));
        write_all(manifest_file, json::to_document_json(manifest));
        return bytes;
    }
    throw std::runtime_error("the demo corpus has no capture of that URL");
}

// Binds the new-account testing policy again to the demo corpus and its
// composed launcher catalogue, and pins the policy file and its digest.
inline void rebind_testing_policy(const std::filesystem::path& demo) {
    const server::ContractStore store = server::ContractStore::load(demo);
    const server::launch::LauncherCatalog catalog =
        server::launch::load_launcher_catalog(catalogues_of(demo) / "launcher-catalog.v3.json");
    const std::string name(devdata::DEMO_TESTING_POLICY_FILE);
    json::Value policy;
    rewrite_catalogue(demo, name, [&](json::Value& document) {
        document.at("catalogue").as_object().insert_or_assign(
            "content_sha256",
            server::launch::testing_catalogue_sha256(server::app::ContractStoreResponses(store), catalog));
        policy = document;
    });
    set_pin(demo, devdata::TESTING_POLICY_PIN, server::launch::testing_policy_digest(policy));
}

// The launcher catalogues and the multiplayer runtime with the Glen Reach
// lodge offered under the production catalogue's ids (reserve 11, lodge
// 1001, which the launcher's lodge tables and static host selectors name)
// and the stock loadout id; every changed file pinned. The caller binds the
// testing policy again once its own rewrites are done.
inline void offer_production_lodge_ids(const std::filesystem::path& demo) {
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"\"reserve.glen\"", "\"reserve.community-test.11\""},
        {"\"spawn.glen.lodge.1001\"", "\"spawn.community-test.lodge.1001\""},
        {"\"loadout.fen-rifle\"", "\"loadout.last-used\""},
    };
    for (const char* name :
         {"launcher-catalog.v1.json", "launcher-catalog.v2.json", "launcher-catalog.v3.json", "multiplayer-runtime.json"}) {
        std::string text = read_all(catalogues_of(demo) / name);
        for (const auto& [from, to] : ids) {
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        write_all(catalogues_of(demo) / name, text);
        set_pin(demo, name, upper_sha(text));
    }
}

}  // namespace brackmoor::testing::demo_data
