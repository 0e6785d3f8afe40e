// Shared helpers of the read-model tests: the progression demo files written
// by the real demo-data program, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "shared/achievements_skills/achievement_rules.hpp"
#include "server/state/state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// JSON from text, and the message of the exception a call throws as E.
using server::state::testing::J;
using server::state::testing::message_of;

// Reads in binary mode, so the bytes arrive without newline translation. A file that cannot be
// opened gives an empty string, not an exception.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the file can be read straight after.
inline void spill(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The demo catalogues, written once per test process.
class DemoProgressionFiles {
public:
    // Built on the first call. If the constructor throws, the static stays uninitialised and the
    // next call tries again.
    static const DemoProgressionFiles& get() {
        static const DemoProgressionFiles instance;
        return instance;
    }
    const std::filesystem::path& catalogues() const { return catalogues_; }
    std::filesystem::path weapon_table_path() const { return catalogues_ / "weapon-achievement-table.json"; }
    std::filesystem::path evidence_path(std::string_view name) const {
        return catalogues_ / "achievement-evidence" / std::string(name);
    }
    std::string pin(const std::string& key) const { return pins_.at(key).as_string(); }

    server::progression::AchievementEvidenceSources evidence_sources() const {
        namespace p = server::progression;
        // Maps each of the four evidence names to the raw content of its file.
        server::progression::AchievementEvidenceSources out;
        for (const std::string_view name :
             {p::DEFINITIONS_EVIDENCE_NAME, p::ACHIEVEMENT_SOURCE_EVIDENCE_NAME, p::CONDITION_SOURCE_EVIDENCE_NAME,
              p::HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME}) {
            out.emplace(std::string(name), slurp(evidence_path(name)));
        }
        return out;
    }

    // The operator's six digests, as pins.json carries them.
    server::progression::AchievementRuleEvidence evidence() const {
        // Digest keys in pins.json repeat the folder layout used by evidence_path, so the folder
        // name is put before the file name.
        const auto file = [&](std::string_view name) { return pin("achievement-evidence/" + std::string(name)); };
        namespace p = server::progression;
        // Filled by position from six strings: the compiler would not notice two swapped entries,
        // so keep the order of the struct's fields.
        return {file(p::DEFINITIONS_EVIDENCE_NAME),      file(p::ACHIEVEMENT_SOURCE_EVIDENCE_NAME),
                file(p::CONDITION_SOURCE_EVIDENCE_NAME), file(p::HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME),
                pin("supported-client-build"),           pin("achievement-rule-projection")};
    }

private:
    DemoProgressionFiles() {
        // The output path is quoted for the shell, and just standard output is discarded, so error
        // messages still show.
        const std::string command = std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-demo-data --out '" +
                                    (dir_ / "corpus").string() + "' >/dev/null";
        // Checked before pins.json is read, so a failed run is reported as such and not as a parse
        // error.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("brackmoor-demo-data failed");
        catalogues_ = dir_.path() / "corpus" / "catalogues";
        pins_ = json::parse(slurp(catalogues_ / "pins.json"));
    }
    // Kept for the life of the object because catalogues_ points inside it.
    TempDir dir_;
    std::filesystem::path catalogues_;
    json::Value pins_;
};

}  // namespace brackmoor::testing
