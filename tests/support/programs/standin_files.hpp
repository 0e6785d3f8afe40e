// File helpers of the stand-in programs: whole-file reads and writes that
// replace the target in one rename.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace brackmoor::standin {

inline void write_atomically(const std::filesystem::path& path, const std::string& bytes) {
    // Per process: two stand-ins started together may record in one folder.
    const std::filesystem::path temp = path.string() + ".standin-tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::filesystem::rename(temp, path);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

}  // namespace brackmoor::standin
