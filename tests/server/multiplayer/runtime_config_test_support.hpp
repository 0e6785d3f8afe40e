// A synthetic launcher catalogue and multiplayer runtime configuration file
// (with its attestor key file) for the runtime configuration, binding,
// authority and composition tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/store/purchase_catalog.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::multiplayer::testing::runtime {

// One row for catalog(). The option fields are the launcher's string ids, while world_reserve is
// the numeric reserve they stand for in the world. An empty tent means a spawn with no world item
// behind it, so a static spawn needs just the first three values, as in {"reserve.3", "spawn.1",
// 3}.
struct Expedition {
    std::string reserve_option;
    std::string spawn_option;
    std::int64_t world_reserve;
    std::string connect_variant = "base";
    std::optional<launch::CatalogWorldItemSpawn> tent{};
};

// Turns the rows into a catalogue with fixed build, language and loadout. "build-1", "en_GB",
// "loadout.1" and the default time id are repeated in binding(), so a change here has to be made
// there too or the selections stop naming this catalogue's options.
inline launch::LauncherCatalog catalog(const std::vector<Expedition>& expeditions,
                                       std::string time_id = "time.0900") {
    std::vector<launch::CatalogExpedition> list;
    for (const auto& e : expeditions) {
        launch::CatalogExpedition expedition;
        expedition.reserve = {e.reserve_option, "Reserve"};
        expedition.spawn = {e.spawn_option, "Spawn"};
        expedition.connect_variant = e.connect_variant;
        expedition.world_reserve_id = e.world_reserve;
        expedition.world_item_spawn = e.tent;
        list.push_back(std::move(expedition));
    }
    return launch::LauncherCatalog("build-1", "en_GB", std::move(list), {"loadout.1", "Loadout"},
                                   {time_id, "Time"});
}

// The default catalogue: reserve 3 with two static spawns.
inline launch::LauncherCatalog default_catalog() {
    return catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.2", 3}});
}

// Pairs the numeric stock selection with the launcher options that stand for it. The loadout
// argument changes the stock half alone; the launcher half keeps "loadout.1". Nothing checks that
// the two halves agree, which lets a test build a mismatched pair.
inline json::Value binding(std::int64_t reserve, std::int64_t start, const std::string& loctype, std::int64_t time,
                           const std::string& reserve_option, const std::string& spawn_option,
                           const std::string& time_id = "time.0900", std::int64_t loadout = 1) {
    return json::Object{{"stock", json::Object{{"reserve", reserve},
                                               {"start", start},
                                               {"loctype", loctype},
                                               {"time", time},
                                               {"loadout_id", loadout}}},
                        {"launcher", json::Object{{"client_build", "build-1"},
                                                  {"reserve_id", reserve_option},
                                                  {"spawn_id", spawn_option},
                                                  {"loadout_id", "loadout.1"},
                                                  {"time_id", time_id},
                                                  {"language", "en_GB"}}}};
}

// Two reserves differ just in id and define, so id 3 gives "RESERVE_3" with the same name, border
// and species as any other id.
inline json::Value reserve(std::int64_t id) {
    return json::Object{{"id", id},
                        {"name", "Frost Ridge"},
                        {"border", json::Array{json::Array{0, 0}, json::Array{10, -10}}},
                        {"define", "RESERVE_" + std::to_string(id)},
                        {"species", json::Array{1, 2}}};
}

// A synthetic Application document whose locations are (id, reserve, type) rows.
inline std::string application(const std::vector<std::tuple<int, int, std::string>>& rows) {
    // These members are written as empty arrays. "locations" is left out of the list because it is
    // written last, with the rows; that also makes the comma after each member here valid JSON.
    static const char* const MEMBERS[] = {"items",      "ranks",        "locale",       "season",
                                          "bundles",    "species",      "missions",     "reserves",
                                          "tutorials",  "categories",   "dog_skills",   "achievements",
                                          "collectables", "featured_items", "mission_groups", "achievement_categories"};
    std::string out = "{";
    for (const char* member : MEMBERS) out += std::string("\"") + member + "\":[],";
    out += "\"locations\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [id, reserve, type] = rows[i];
        // The comma goes before each row but the first. The std::string in the middle is what
        // makes this a string concatenation, since two bare literals can't be added. The row {1,
        // 3, "LODGE"} comes out with "id":1, "type":"LODGE", "define":"D1" and "reserve":3. The
        // type is inserted as it is, so it must hold no quotes or backslashes.
        out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
               R"(,"pos":{"x":1,"y":2,"z":3},"name":"Row","type":")" + type + R"(","define":"D)" +
               std::to_string(id) + R"(","reserve":)" + std::to_string(reserve) +
               R"(,"metadata":"","description":null})";
    }
    return out + "]}";
}

// A purchase catalogue with nothing for sale and one Dedazi Rivud rule.
inline std::shared_ptr<const store::PurchaseCatalog> purchases(bool with_rules = true) {
    // With with_rules false this stays empty, and the catalogue is built with no score rules at
    // all, which is different from holding an empty list of them.
    std::optional<progression::HunterScoreCatalog> rules;
    if (with_rules) rules.emplace(std::vector{progression::RankRule(1, 1, "animal", {1}, "ethical_kills", false)});
    return std::make_shared<const store::PurchaseCatalog>(std::unordered_map<std::int64_t, store::PurchaseItem>{},
                                                          std::unordered_map<std::int64_t, store::PurchaseBundle>{},
                                                          std::move(rules));
}

// A temp folder holding the key file (mode 0600) and the configuration.
struct Files {
    // Sets up the key first because the document below pins its hash and path. The document stays
    // in memory until write_config() or load(), so a test can still edit it after construction.
    Files() {
        key = std::string(32, '\x5a');
        // Overwrites all 32 bytes with a fixed pattern: 1, 8, 15 and so on up to 31 * 7 + 1 = 218.
        // The bytes all differ, and each run gets the same key.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
        write_key(key);
        // A complete document that agrees with default_catalog(): its two bindings use reserve.3
        // with spawn.1 and spawn.2, as starts 1 and 2. The ports are placeholders for tests that
        // open no socket; a test with a live endpoint replaces them before load(). The key's hash
        // is taken here once, so a later write_key() with other bytes leaves the old pin in the
        // document.
        document = json::Object{
            {"schema", std::string(RUNTIME_CONFIG_SCHEMA)},
            {"principal",
             json::Object{{"avatar", json::Object{{"policy", "fixed/v1"}, {"value", "Hunter"}}},
                          {"color", json::Object{{"rule", std::string(ACCOUNT_COLOR_RULE)},
                                                 {"palette", json::Array{"A1B2C3", "00ff00", "123456"}}}},
                          {"country_code", "GB"},
                          {"continent_code", "EU"}}},
            {"facilitator", json::Object{{"mode", std::string(LOOPBACK_MODE)},
                                         {"ipv4", "127.0.0.1"},
                                         {"port", 47901},
                                         {"bind_ipv4", "127.0.0.1"},
                                         {"bind_port", 47901}}},
            {"endpoint_attestor",
             json::Object{{"protocol", std::string(NAT_ADMISSION_PROTOCOL)},
                          {"endpoint_id", "nat-1"},
                          {"control_ipv4", "127.0.0.1"},
                          {"control_port", 47900},
                          {"authentication", json::Object{{"scheme", std::string(NAT_ADMISSION_AUTHENTICATION_SCHEME)},
                                                          {"secret_file", key_path().string()},
                                                          {"secret_sha256", crypto::sha256_hex(key, crypto::HexCase::lower)}}}}},
            {"capacities", json::Object{{"max_lobbies", 8}, {"max_sessions", 16}, {"max_oauth_aliases", 64}}},
            {"private_lobbies", json::Object{{"policy", std::string(PRIVATE_LOBBIES_ANY_ACCOUNT)}}},
            {"reserves", json::Array{reserve(3)}},
            {"selection_bindings", json::Array{binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                                               binding(3, 2, "LODGE", 540, "reserve.3", "spawn.2")}},
        };
    }

    std::filesystem::path key_path() const { return dir / "attestor.key"; }
    std::filesystem::path config_path() const { return dir / "multiplayer-runtime.json"; }

    // The mode is a parameter so that a test can also leave the key file with other permissions.
    // Neither the key member nor the document's pin follows the bytes written here.
    void write_key(const std::string& bytes, unsigned mode = 0600) {
        // Removing the old file first means an earlier mode without write permission can't block
        // the rewrite. A missing file is no error, so the first call works as well.
        std::filesystem::remove(key_path());
        // The unnamed stream closes at the end of this statement, so the bytes are on file before
        // chmod sets the exact mode, whatever the umask gave.
        std::ofstream(key_path(), std::ios::binary) << bytes;
        ::chmod(key_path().c_str(), mode);
    }
    // Writes the bytes and answers their pin.
    std::string write_config(const std::string& bytes) {
        // Starts from a new file on each call, so a test may write several configurations in turn.
        std::filesystem::remove(config_path());
        std::ofstream(config_path(), std::ios::binary) << bytes;
        // Hashes the same bytes that were written, in upper case, unlike the key's pin inside the
        // document, which is lower case.
        return crypto::sha256_hex(bytes, crypto::HexCase::upper);
    }
    // Serialises the document as it stands now, edits included. The overload above takes raw
    // bytes, so a test can also write text that is not a valid configuration.
    std::string write_config() { return write_config(json::to_compact_json(document)); }

    // Gives a nested object for editing in place: at({"endpoint_attestor", "authentication"})
    // reaches the object holding the key's pin, and an empty list gives the root. Each key must
    // already exist and lead to an object. The reference points into document, so it is good until
    // that part is replaced.
    json::Object& at(std::initializer_list<std::string_view> keys) {
        json::Value* value = &document;
        // A pointer is used because a reference can't be moved on to the next level.
        for (const auto key : keys) value = &value->as_object().at(key);
        return value->as_object();
    }

    // Writes the document and loads it with the pin of those same bytes, so the pin matches here
    // by construction. A test for a wrong pin has to call the loader itself.
    MultiplayerRuntimeConfig load(const launch::LauncherCatalog& launcher = default_catalog()) {
        const auto pin = write_config();
        return load_multiplayer_runtime_config(config_path(), pin, launcher);
    }

    // The constructor body writes the key file into this folder, which works because members are
    // built before that body runs.
    brackmoor::testing::TempDir dir;
    // Kept in the clear so that a test can hand the same bytes to the other end of the attestor's
    // control channel.
    std::string key;
    json::Value document;
};

}  // namespace brackmoor::server::multiplayer::testing::runtime
