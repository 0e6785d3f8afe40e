/*
 * Ties file contents to SHA-256 digests and checks JSON values that must name a seed by length and
 * digest. The read functions are layered: read_seed_bound validates its arguments and calls
 * read_pinned, which calls read_bounded and compares the digest that came back with the bytes.
 * Failures carry a kind at the lower layers and become the caller's sentence at the seed-bound
 * layer. The remaining functions work on values already in memory and keep no state between calls.
 */
#include "common/pinned_read.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"

namespace brackmoor::pinned {

namespace {
// SHA-256 gives 32 bytes, and each byte takes two hex digits.
constexpr std::size_t PIN_DIGITS = 64;
constexpr std::size_t MAX_OVERLAY_DEFINE = 128;
}  // namespace

std::optional<std::string> parse_pin(std::string_view pin, PinCase rule) {
    // An empty optional puts no case requirement on the digits, which is how PinCase::either is
    // expressed.
    const std::optional<crypto::HexCase> required =
        rule == PinCase::upper ? std::optional(crypto::HexCase::upper) : std::nullopt;
    if (!crypto::is_hex(pin, PIN_DIGITS, required)) return std::nullopt;
    return ascii::to_upper(pin);
}

bool digest_equals(std::string_view left, std::string_view right) noexcept {
    if (left.size() != right.size()) return false;
    // No early exit: the time depends only on the length.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Differing bits accumulate in diff: 'a' against 'A' adds 0 after upper-casing, while 'A'
        // against 'B' adds 0x41 ^ 0x42 = 0x03, which no later pair can clear.
        diff |= static_cast<unsigned char>(ascii::to_upper(left[i]) ^ ascii::to_upper(right[i]));
    }
    return diff == 0;
}

PinnedReadError::PinnedReadError(PinnedReadFailure kind)
    : std::runtime_error(kind == PinnedReadFailure::mismatch ? "file does not match its pin" : "file is unavailable"),
      kind_(kind) {}

PinnedBytes read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    files::ReadResult read;
    try {
        read = files::read_guarded(path, {.max_bytes = max_bytes});
    } catch (const files::FileError&) {
        throw PinnedReadError(PinnedReadFailure::unavailable);
    } catch (const std::system_error&) {
        throw PinnedReadError(PinnedReadFailure::unavailable);
    }
    // An empty file counts as unavailable, so a successful read has at least one byte.
    if (read.bytes.empty() || read.bytes.size() > max_bytes) throw PinnedReadError(PinnedReadFailure::unavailable);
    PinnedBytes out;
    // The digest must be taken before the bytes are moved out of read on the next line.
    out.sha256 = crypto::sha256_hex(read.bytes, crypto::HexCase::upper);
    out.bytes = std::move(read.bytes);
    return out;
}

PinnedBytes read_pinned(const std::filesystem::path& path, std::string_view upper_pin, std::size_t max_bytes) {
    PinnedBytes out = read_bounded(path, max_bytes);
    // The pin is passed on as given, without the case folding that digest_equals does, so callers
    // supply it in upper case to match the digest from read_bounded.
    if (!crypto::constant_time_equal(out.sha256, upper_pin)) throw PinnedReadError(PinnedReadFailure::mismatch);
    return out;
}

PinnedBytes read_seed_bound(const std::filesystem::path& path, std::string_view pin, std::string_view seed_bytes,
                            std::size_t max_bytes, const SeedBoundSentences& sentences) {
    // Both arguments are checked before the file is touched, so a bad pin is reported even when
    // the file is missing too.
    const std::optional<std::string> upper = parse_pin(pin, PinCase::upper);
    if (!upper) throw SeedBoundError(sentences.pin_invalid);
    if (seed_bytes.empty()) throw SeedBoundError(sentences.seed_bytes_invalid);
    try {
        return read_pinned(path, *upper, max_bytes);
    } catch (const PinnedReadError& error) {
        throw SeedBoundError(error.kind() == PinnedReadFailure::mismatch ? sentences.mismatch : sentences.unavailable);
    }
}

json::Value parse_seed_bound_json(std::string_view bytes, const StrictJsonSentences& sentences) {
    try {
        return json::parse(bytes);
    } catch (const json::ParseError& error) {
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key:
                throw SeedBoundError(sentences.duplicate_key);
            // Both kinds share one sentence, so the caller cannot tell a literal constant from a
            // number out of range.
            case json::ParseErrorKind::constant:
            case json::ParseErrorKind::non_finite:
                throw SeedBoundError(sentences.non_finite);
            default:
                throw SeedBoundError(sentences.not_strict);
        }
    }
}

bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> keys) {
    // Equal sizes plus every key found rules out extra members, provided the listed keys are
    // distinct.
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.find(key) != nullptr; });
}

bool is_overlay_define(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.as_string();
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison with 0x80.
    return !text.empty() && text.size() <= MAX_OVERLAY_DEFINE &&
           std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

SeedFacts seed_facts(std::string_view seed_bytes) {
    return SeedFacts{seed_bytes.size(), crypto::sha256_hex(seed_bytes, crypto::HexCase::upper)};
}

bool binds_seed(const json::Value& bytes, const json::Value& sha256, const SeedFacts& seed) {
    // The sign is tested before the cast, since -1 would otherwise turn into the largest 64-bit
    // unsigned value.
    if (!bytes.is_int64() || bytes.as_int64() < 0 || static_cast<std::uint64_t>(bytes.as_int64()) != seed.bytes) {
        return false;
    }
    // parse_pin serves only as a form check here; with upper case required, the original text can
    // be compared directly.
    if (!sha256.is_string() || !parse_pin(sha256.as_string(), PinCase::upper)) return false;
    return crypto::constant_time_equal(sha256.as_string(), seed.sha256);
}

}  // namespace brackmoor::pinned
