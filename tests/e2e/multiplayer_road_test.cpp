// The real brackmoor-compat composed with the demo multiplayer runtime and
// the NAT facilitator stand-in, both as child processes on free ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;

const std::string BIN = BRACKMOOR_BIN_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The demo data written for two free ports, and the stand-in's own
// configuration for the same endpoint, capacity and key.
struct MultiplayerDemo {
    MultiplayerDemo() : control(free_port()), facilitator(free_port()) {
        write_demo_data(demo.string(),
                        {"--multiplayer-ports", std::to_string(control), std::to_string(facilitator)});
        const json::Value runtime = json::parse(read_file(catalogues / "multiplayer-runtime.json"));
        const json::Object standin{
            {"endpoint_id", runtime.at("endpoint_attestor").at("endpoint_id")},
            {"control_port", static_cast<std::int64_t>(control)},
            {"facilitator_port", static_cast<std::int64_t>(facilitator)},
            {"maximum_peers", runtime.at("capacities").at("max_sessions")},
            {"key_file", runtime.at("endpoint_attestor").at("authentication").at("secret_file")}};
        write_file(dir / "standin.json", json::to_document_json(json::Value(standin)));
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
        return json::parse(read_file(catalogues / "pins.json")).at("multiplayer-runtime.json").as_string();
    }

    std::vector<std::string> arguments(const fs::path& config, const std::string& config_pin,
                                       std::vector<std::string> extra = {}) const {
        std::vector<std::string> out = {"--corpus",      demo.string(), (dir / "heartbeat-corpus").string(), "--data-dir",
                                        (dir / "data").string(), "--catalogues", catalogues.string(),
                                        "--multiplayer-runtime-config", config.string(),
                                        "--multiplayer-runtime-config-sha256", config_pin};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    std::unique_ptr<ChildProcess> start_standin() const {
        auto standin =
            std::make_unique<ChildProcess>(BIN + "/nat-sidecar-standin",
                                           std::vector<std::string>{"--config", (dir / "standin.json").string()});
        if (!standin->wait_for_line("ready", std::chrono::seconds(60))) return nullptr;
        return standin;
    }

    TempDir dir;
    fs::path demo = dir / "demo";
    fs::path catalogues = demo / "catalogues";
    std::uint16_t control;
    std::uint16_t facilitator;
};

TEST(MultiplayerRoad, RefusedStarts) {
    MultiplayerDemo demo;
    const fs::path config = demo.catalogues / "multiplayer-runtime.json";
    std::string off = demo.pin();
    off[0] = off[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* sentence;
    };
    const Case cases[] = {
        {"the sidecar stopped", demo.arguments(config, demo.pin()), "NAT admission control endpoint is unavailable"},
        {"a pin one digit off", demo.arguments(config, off), "multiplayer runtime configuration SHA-256 mismatch"},
        {"loopback mode behind a proxy", demo.arguments(config, demo.pin(), {"--trusted-proxy", "127.0.0.1"}),
         "multiplayer loopback mode takes the direct socket peer"},
        {"a file without its pin", {"--corpus", demo.demo.string(), "--multiplayer-runtime-config", config.string()},
         "multiplayer runtime configuration and its pin go together"},
    };
    for (const Case& c : cases) {
        const std::uint16_t port = free_port();
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--listen", "127.0.0.1", "--port", std::to_string(port)});
        ChildProcess service(BIN + "/brackmoor-compat", arguments);
        EXPECT_EQ(service.wait(), 1) << c.name;
        EXPECT_NE(service.error_output().find(std::string("brackmoor-compat: ") + c.sentence), std::string::npos)
            << c.name << ": " << service.error_output();
        EXPECT_EQ(service.output().find("listening"), std::string::npos) << c.name;
        EXPECT_FALSE(port_accepts(port)) << c.name;
        // No printed form shows the key or its file.
        EXPECT_EQ(service.error_output().find("multiplayer-attestor.key"), std::string::npos) << c.name;
    }
}

TEST(MultiplayerRoad, ComposedServiceStartsBesideItsSidecar) {
    MultiplayerDemo demo;
    const std::unique_ptr<ChildProcess> standin = demo.start_standin();
    ASSERT_TRUE(standin);
    RunningService service(demo.arguments(demo.catalogues / "multiplayer-runtime.json", demo.pin()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
