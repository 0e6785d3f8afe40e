// Helpers shared by the gameplay-state tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::state::testing {

inline json::Value J(std::string_view text) { return json::parse(text); }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message of the exception `f` throws as E; "<none>" when nothing or
// something else is thrown.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (...) {
        return "<other>";
    }
    return "<none>";
}

inline const std::string FINGERPRINT(64, 'A');

}  // namespace brackmoor::server::state::testing
