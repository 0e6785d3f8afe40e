// Reading a data file that is verified by the SHA-256 of its exact bytes:
// the pin's text rule (64 hex digits, either case or upper case only), the
// guarded bounded read (no final link followed, identity unchanged across
// the read) and the constant-time digest comparison. Each loader raises its
// own sentence from the failure kind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"

namespace brackmoor::pinned {

enum class PinCase {
    either,  // upper- or lower-case hex digits
    upper,   // upper-case hex digits only
};

// The pin in upper case, or nothing when it is not exactly 64 hex digits of
// the allowed case.
std::optional<std::string> parse_pin(std::string_view pin, PinCase rule);

// Constant-time equality of two hex digests after upper-casing both; texts
// of different lengths are unequal.
bool digest_equals(std::string_view left, std::string_view right) noexcept;

enum class PinnedReadFailure {
    unavailable,  // missing, a link, not a regular file, empty, too large, changed, I/O
    mismatch,     // the bytes' digest differs from the pin
};

class PinnedReadError : public std::runtime_error {
public:
    explicit PinnedReadError(PinnedReadFailure kind);
    PinnedReadFailure kind() const noexcept { return kind_; }

private:
    PinnedReadFailure kind_;
};

struct PinnedBytes {
    std::string bytes;
    std::string sha256;  // upper-case hex
};

// Guarded read of a regular file of 1 to max_bytes bytes; any failure is
// PinnedReadError(unavailable).
PinnedBytes read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// read_bounded, then the digest compared with the upper-case pin in constant
// time: PinnedReadError(mismatch) when they differ.
PinnedBytes read_pinned(const std::filesystem::path& path, std::string_view upper_pin, std::size_t max_bytes);

// ---- Files bound to the exact bytes of a catalogue seed -------------------

// The sentences a seed-bound loader raises for the steps shared by all of
// them, in the order the steps run.
struct SeedBoundSentences {
    const char* pin_invalid;         // the pin is not 64 upper-case hex digits
    const char* seed_bytes_invalid;  // the seed bytes are empty
    const char* unavailable;         // the guarded read failed
    const char* mismatch;            // the file's digest differs from the pin
};

// A failed step of read_seed_bound; what() is the caller's sentence.
class SeedBoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The upper-case pin checked, the seed bytes required, then read_pinned.
PinnedBytes read_seed_bound(const std::filesystem::path& path, std::string_view pin, std::string_view seed_bytes,
                            std::size_t max_bytes, const SeedBoundSentences& sentences);

// The sentences for a seed-bound document that is not strict JSON.
struct StrictJsonSentences {
    const char* duplicate_key;  // an object repeats a key
    const char* non_finite;     // NaN, an infinity or a number out of range
    const char* not_strict;     // any other parse failure
};

// The bytes parsed as strict JSON; a failure is SeedBoundError with its sentence.
json::Value parse_seed_bound_json(std::string_view bytes, const StrictJsonSentences& sentences);

struct SeedBoundDocument {
    PinnedBytes read;
    json::Value document;
};

// read_seed_bound, then parse_seed_bound_json; each failure is raised as the
// caller's Error(sentence).
template <class Error>
SeedBoundDocument read_seed_bound_json(const std::filesystem::path& path, std::string_view pin,
                                       std::string_view seed_bytes, std::size_t max_bytes,
                                       const SeedBoundSentences& sentences, const StrictJsonSentences& json_sentences) {
    try {
        PinnedBytes read = read_seed_bound(path, pin, seed_bytes, max_bytes, sentences);
        json::Value document = parse_seed_bound_json(read.bytes, json_sentences);
        return {std::move(read), std::move(document)};
    } catch (const SeedBoundError& error) {
        throw Error(error.what());
    }
}

// Whether `value` is an object with exactly these members.
bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> keys);

// An item define a seed-bound overlay names: 1 to 128 ASCII characters.
bool is_overlay_define(const json::Value& value);

// What a `{bytes, sha256}` binding must name: the seed's length and digest.
struct SeedFacts {
    std::size_t bytes = 0;
    std::string sha256;  // upper-case hex
};
SeedFacts seed_facts(std::string_view seed_bytes);

// Whether `bytes` is an integer equal to the seed's length and `sha256` 64
// upper-case hex digits equal to the seed's digest (compared in constant time).
bool binds_seed(const json::Value& bytes, const json::Value& sha256, const SeedFacts& seed);

}  // namespace brackmoor::pinned
