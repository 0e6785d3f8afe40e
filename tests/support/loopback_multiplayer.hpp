// The service's multiplayer in loopback mode, as the tests of the launcher's
// multiplayer seam run it: demo data whose Glen Reach lodge carries the
// production catalogue's ids (which the launcher's static host selectors
// name), every runtime binding on the stock loadout 0, and the NAT
// facilitator stand-in configured for the runtime's endpoint and key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "support/demo_data_rewrite.hpp"
#include "support/file_helpers.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing::loopback_multiplayer {

// The demo data for the two stand-in ports, the new-account testing policy
// bound again to the changed catalogue, every changed file pinned.
inline void write_demo(const std::filesystem::path& demo, std::uint16_t control, std::uint16_t facilitator) {
    write_demo_data(demo.string(), {"--multiplayer-ports", std::to_string(control), std::to_string(facilitator)});
    demo_data::offer_production_lodge_ids(demo);
    demo_data::rewrite_catalogue(demo, "multiplayer-runtime.json", [](json::Value& runtime) {
        for (json::Value& binding : runtime.at("selection_bindings").as_array()) {
            binding.at("stock").as_object().insert_or_assign("loadout_id", 0);
        }
    });
    demo_data::rebind_testing_policy(demo);
}

inline json::Value runtime_of(const std::filesystem::path& demo) {
    return json::parse(read_all(demo / "catalogues" / "multiplayer-runtime.json"));
}

// The stand-in's configuration file for the runtime's endpoint, capacity and key.
inline void write_standin_config(const std::filesystem::path& file, const json::Value& runtime,
                                 std::uint16_t control, std::uint16_t facilitator) {
    const json::Object config{
        {"endpoint_id", runtime.at("endpoint_attestor").at("endpoint_id")},
        {"control_port", static_cast<std::int64_t>(control)},
        {"facilitator_port", static_cast<std::int64_t>(facilitator)},
        {"maximum_peers", runtime.at("capacities").at("max_sessions")},
        {"key_file", runtime.at("endpoint_attestor").at("authentication").at("secret_file")}};
    write_all(file, json::to_document_json(json::Value(config)));
}

// The service's arguments over the demo (and any further corpus roots), the
// runtime with its pin. Loopback mode takes the direct peer: no trusted proxy.
inline std::vector<std::string> service_arguments(const std::filesystem::path& demo,
                                                  const std::filesystem::path& data_dir,
                                                  const std::vector<std::filesystem::path>& more_corpus = {}) {
    const std::filesystem::path catalogues = demo / "catalogues";
    std::vector<std::string> out = {"--corpus", demo.string()};
    for (const auto& root : more_corpus) out.push_back(root.string());
    out.insert(out.end(),
               {"--data-dir", data_dir.string(), "--catalogues", catalogues.string(), "--multiplayer-runtime-config",
                (catalogues / "multiplayer-runtime.json").string(), "--multiplayer-runtime-config-sha256",
                json::parse(read_all(catalogues / "pins.json")).at("multiplayer-runtime.json").as_string()});
    return out;
}

}  // namespace brackmoor::testing::loopback_multiplayer
