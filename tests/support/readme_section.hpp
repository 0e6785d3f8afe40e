// The README's runnable sections: the indented code blocks of one section,
// run by bash as written (with a test's own addresses and folders put in),
// and the service started as `make run` starts it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hunt_bodies.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing::readme {

// The address `make run` serves on, as the README writes it.
inline const std::string MAKE_RUN_ADDRESS = "http://127.0.0.1:8080";

// The text of the section under `heading` (its whole line, with the line
// feed) up to the next one; empty without it.
inline std::string section_text(const std::string& heading) {
    std::ifstream in(std::filesystem::path(BRACKMOOR_SOURCE_DIR) / "README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::size_t start = readme.find(heading);
    if (start == std::string::npos) return {};
    const std::size_t end = readme.find("\n## ", start + heading.size());
    return readme.substr(start, end - start);
}

// The indented code blocks of the section under `heading`, in order,
// unindented.
inline std::vector<std::string> section_blocks(const std::string& heading) {
    std::istringstream section(section_text(heading));
    std::vector<std::string> blocks;
    bool in_block = false;
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("    ")) {
            if (!in_block) blocks.emplace_back();
            blocks.back() += line.substr(4) + "\n";
            in_block = true;
        } else {
            in_block = false;
        }
    }
    return blocks;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Runs a block with bash in the checkout, stopping at its first failing
// command.
inline ChildProcess run_block(const std::string& script) {
    return ChildProcess("/bin/bash",
                        {"-c", "set -euo pipefail\ncd '" + std::string(BRACKMOOR_SOURCE_DIR) + "'\n" + script});
}

// The service's arguments as `make run` gives them, over fresh demo data in
// `dir`.
inline std::vector<std::string> make_run_arguments(const std::filesystem::path& dir) {
    std::vector<std::string> arguments = hunt_road::hunt_arguments(dir);
    arguments.insert(arguments.end(),
                     {"--taxidermy-enabled", "--trophy-lodge-enabled", "--profiles-enabled", "--settings-enabled"});
    return arguments;
}

}  // namespace brackmoor::testing::readme
