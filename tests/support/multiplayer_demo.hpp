// The demo data of a multiplayer instance for the end-to-end tests: the
// real brackmoor-compat composed with the demo multiplayer runtime, and the
// NAT facilitator stand-in configured for the same endpoint.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "devdata/corpus_writer.hpp"
#include "support/file_helpers.hpp"
#include "support/loopback_multiplayer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// The demo data written for two free ports, and the stand-in's own
// configuration for the same endpoint, capacity and key.
struct MultiplayerDemo {
    MultiplayerDemo() : control(free_port()), facilitator(free_port()) {
        write_demo_data(demo.string(),
                        {"--multiplayer-ports", std::to_string(control), std::to_string(facilitator)});
        const json::Value runtime = json::parse(read_all(catalogues / "multiplayer-runtime.json"));
        loopback_multiplayer::write_standin_config(dir / "standin.json", runtime, control, facilitator);
        // The captured heartbeat answer the runtime needs, as a second corpus
        // root when the demo corpus does not hold it.
        devdata::CorpusWriter writer(dir / "heartbeat-corpus");
        writer.add({.sequence = 1,
                    .method = "POST",
                    .url = "https://game.brackmoor.test/json/vur-01-00/Quarn_GameClient/heartbeat",
                    .response_body = R"({"updates":[],"err":0})",
                    .response_headers = {{"Content-Type", "application/json"}},
                    .request_body = std::string(R"({"events":[]})")});
        writer.write_manifest();
    }

    std::string pin() const {
        return json::parse(read_all(catalogues / "pins.json")).at("multiplayer-runtime.json").as_string();
    }

    std::vector<std::string> arguments(const std::filesystem::path& config, const std::string& config_pin,
                                       std::vector<std::string> extra = {}) const {
        std::vector<std::string> out = {"--corpus",      demo.string(), (dir / "heartbeat-corpus").string(), "--data-dir",
                                        (dir / "data").string(), "--catalogues", catalogues.string(),
                                        "--multiplayer-runtime-config", config.string(),
                                        "--multiplayer-runtime-config-sha256", config_pin};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // The service's arguments for the demo runtime file as written.
    std::vector<std::string> demo_arguments() const {
        return arguments(catalogues / "multiplayer-runtime.json", pin());
    }

    std::unique_ptr<ChildProcess> start_standin() const {
        auto standin =
            std::make_unique<ChildProcess>(std::string(BRACKMOOR_BIN_DIR) + "/nat-sidecar-standin",
                                           std::vector<std::string>{"--config", (dir / "standin.json").string()});
        if (!standin->wait_for_line("ready", std::chrono::seconds(60))) return nullptr;
        return standin;
    }

    TempDir dir;
    std::filesystem::path demo = dir / "demo";
    std::filesystem::path catalogues = demo / "catalogues";
    std::uint16_t control;
    std::uint16_t facilitator;
};

}  // namespace brackmoor::testing
