// Runs python3 as the reference implementation for byte forms and numbers:
// one process over a whole batch of inputs.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// Writes `input` to a file, runs `python3 script input_file`, and returns
// its standard output split into lines.
inline std::vector<std::string> run_python(const std::string& script, const std::string& input,
                                           const std::string& argument = "") {
    TempDir dir;
    const auto script_path = dir / "oracle.py";
    const auto input_path = dir / "input.txt";
    std::ofstream(script_path) << script;
    std::ofstream(input_path, std::ios::binary) << input;
    const std::string command =
        "python3 '" + script_path.string() + "' '" + input_path.string() + "' '" + argument + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start python3");
    std::string output;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("python3 failed");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace brackmoor::testing
