// Shared helpers of the progression tests: synthetic pins, the demo scoring
// files written by the real demo-data program, and file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "server/progression/scoring_pins.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

inline std::string digest_of(const std::string& text) {
    return crypto::sha256_hex(text, crypto::HexCase::upper);
}

// Seven distinct synthetic pins (no file behind the two static ones).
inline server::progression::ScoringPins synthetic_pins() {
    return {digest_of("config"),   digest_of("bounds"),  digest_of("css"),     digest_of("class"),
            digest_of("client"),   digest_of("rack"),    digest_of("selector")};
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The demo corpus written once per test process by brackmoor-demo-data.
class DemoScoringFiles {
public:
    static const DemoScoringFiles& get() {
        static const DemoScoringFiles instance;
        return instance;
    }
    std::filesystem::path config_path() const { return catalogues_ / "static-scoring-config.json"; }
    std::filesystem::path bounds_path() const { return catalogues_ / "static-animal-scoring-bounds.json"; }
    const json::Value& pins_document() const { return pins_; }
    std::string config_text() const { return read_file(config_path()); }
    std::string bounds_text() const { return read_file(bounds_path()); }

    // The seven scoring pins the operator would take from pins.json.
    server::progression::ScoringPins pins() const {
        const auto pin = [&](const char* key) { return pins_.at(key).as_string(); };
        return {pin("static-scoring-config.json"), pin("static-animal-scoring-bounds.json"),
                pin("css-scoring-policy"),         pin("animal-class-mapping"),
                pin("supported-client-build"),     pin("runtime-rack-scale-evidence"),
                pin("generic-deer-selector-evidence")};
    }

private:
    DemoScoringFiles() {
        const std::string command =
            std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-demo-data --out '" + (dir_ / "corpus").string() + "' >/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("brackmoor-demo-data failed");
        catalogues_ = dir_.path() / "corpus" / "catalogues";
        pins_ = json::parse(read_file(catalogues_ / "pins.json"));
    }
    TempDir dir_;
    std::filesystem::path catalogues_;
    json::Value pins_;
};

}  // namespace brackmoor::testing
