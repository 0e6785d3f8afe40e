// Whole-file reads and writes, pins and expected-error sentences shared by
// tests in several folders.
#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/files.hpp"

namespace brackmoor::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes through the guarded read (up to 64 MiB); throws when it
// cannot be read.
inline std::string read_guarded_bytes(const std::filesystem::path& path) {
    return files::read_guarded(path, {.max_bytes = 64u << 20}).bytes;
}

// The pin of `bytes`: their SHA-256 in upper-case hex.
inline std::string upper_sha(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The message of the E that `action` throws, or `when_none` when it throws
// nothing; anything else thrown passes through and fails the test.
template <class E = std::exception, class Action>
std::string message_of(Action&& action, const char* when_none = "no error") {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    }
    return when_none;
}

// The fixed sentence of a loader's expected error, or "accepted".
template <class Error, class Action>
std::string refusal(Action&& action) {
    return message_of<Error>(action, "accepted");
}

}  // namespace brackmoor::testing
