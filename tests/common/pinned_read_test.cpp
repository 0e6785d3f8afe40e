/*
 * Checks reading of files whose SHA-256 must equal a given pin, from the text of the pin through
 * the bounded read to reads tied to a seed. The tests use real files in a temporary directory and
 * compute the right pin from the same bytes they write. Each failing case alters one thing, such
 * as the pin, the size limit or the file type, so the reported failure can be traced to that step.
 */
#include "common/pinned_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/crypto.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::pinned {
namespace {

TEST(PinnedRead, PinTextRules) {
    // The case mode governs only which input is accepted. The result is upper case either way, so
    // an accepted lower-case pin comes back changed.
    const std::string upper(64, 'A');
    const std::string lower(64, 'a');
    const std::string mixed = std::string(63, 'A') + "b";
    EXPECT_EQ(parse_pin(upper, PinCase::upper), upper);
    EXPECT_EQ(parse_pin(lower, PinCase::either), upper);
    EXPECT_EQ(parse_pin(mixed, PinCase::either), std::string(64, 'A').replace(63, 1, "B"));
    EXPECT_FALSE(parse_pin(lower, PinCase::upper).has_value());
    EXPECT_FALSE(parse_pin(mixed, PinCase::upper).has_value());
    EXPECT_EQ(parse_pin(std::string(64, '7'), PinCase::upper), std::string(64, '7'));
    // One digit short, one too long, a letter beyond F, empty, and the right length with a space
    // inside.
    for (const std::string& bad : {std::string(63, 'A'), std::string(65, 'A'), std::string(64, 'G'), std::string(),
                                   std::string(62, 'A') + " A"}) {
        EXPECT_FALSE(parse_pin(bad, PinCase::either).has_value()) << bad;
    }
    // Letter case is ignored and digests of this short length are accepted, but the lengths must
    // be equal: a matching prefix is not enough.
    EXPECT_TRUE(digest_equals("00af", "00AF"));
    EXPECT_FALSE(digest_equals("00af", "00AE"));
    EXPECT_FALSE(digest_equals("00af", "00af0"));
}

TEST(PinnedRead, GuardedReadAndPinComparison) {
    brackmoor::testing::TempDir dir;
    const auto file = dir / "data.json";
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before it is read.
    std::ofstream(file, std::ios::binary) << "{\"a\":1}";
    const std::string pin = crypto::sha256_hex("{\"a\":1}", crypto::HexCase::upper);
    // The limit of 7 is exactly the length of the content, so the limit is inclusive.
    const PinnedBytes read = read_pinned(file, pin, 7);
    EXPECT_EQ(read.bytes, "{\"a\":1}");
    EXPECT_EQ(read.sha256, pin);

    // Returns an empty optional when nothing is thrown, so a read that wrongly succeeds fails the
    // comparison instead of ending the test.
    auto kind_of = [](auto&& body) {
        try {
            body();
        } catch (const PinnedReadError& error) {
            return std::optional(error.kind());
        }
        return std::optional<PinnedReadFailure>();
    };
    std::string wrong = pin;
    // Swaps the last digit for another hex digit, which leaves the pin well formed. The failure
    // must then come from the digest comparison and not from parsing.
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    EXPECT_EQ(kind_of([&] { read_pinned(file, wrong, 7); }), PinnedReadFailure::mismatch);
    // One byte over the limit counts as unavailable although the pin is right.
    EXPECT_EQ(kind_of([&] { read_pinned(file, pin, 6); }), PinnedReadFailure::unavailable);
    // Opening the stream creates the file and nothing is written, so its length is zero. An empty
    // file is refused even without a pin.
    std::ofstream(dir / "empty.json", std::ios::binary).flush();
    EXPECT_EQ(kind_of([&] { read_bounded(dir / "empty.json", 7); }), PinnedReadFailure::unavailable);
    // The link leads to a good file with the right pin, so the refusal is due to the link alone.
    std::filesystem::create_symlink(file, dir / "link.json");
    EXPECT_EQ(kind_of([&] { read_pinned(dir / "link.json", pin, 7); }), PinnedReadFailure::unavailable);
    EXPECT_EQ(kind_of([&] { read_bounded(dir.path(), 7); }), PinnedReadFailure::unavailable);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The read must refuse it without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(kind_of([&] { read_bounded(dir / "fifo", 7); }), PinnedReadFailure::unavailable);
    EXPECT_EQ(kind_of([&] { read_bounded(dir / "missing", 7); }), PinnedReadFailure::unavailable);
}

}  // namespace
}  // namespace brackmoor::pinned

namespace brackmoor::pinned {
namespace {

TEST(PinnedRead, SeedBoundReadRaisesTheCallersSentenceForEachStep) {
    brackmoor::testing::TempDir dir;
    const auto file = dir / "overlay.json";
    std::ofstream(file, std::ios::binary) << "{}";
    const std::string pin = crypto::sha256_hex("{}", crypto::HexCase::upper);
    // The four texts differ from each other, so the message of the error shows which step failed.
    const SeedBoundSentences sentences{"pin", "seed", "unavailable", "mismatch"};
    auto sentence_of = [&](const std::filesystem::path& path, const std::string& p, std::string_view seed) {
        try {
            read_seed_bound(path, p, seed, 16, sentences);
            return std::string("loaded");
        } catch (const SeedBoundError& error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(sentence_of(file, pin, "seed bytes"), "loaded");
    // The digest is right but in lower case, and this read accepts upper case only.
    EXPECT_EQ(sentence_of(file, crypto::sha256_hex("{}", crypto::HexCase::lower), "seed bytes"), "pin");
    EXPECT_EQ(sentence_of(file, pin, ""), "seed");
    EXPECT_EQ(sentence_of(dir / "absent.json", pin, "seed bytes"), "unavailable");
    // A well-formed pin that belongs to other content passes the pin check and fails at the
    // comparison.
    EXPECT_EQ(sentence_of(file, std::string(64, 'A'), "seed bytes"), "mismatch");

    // The facts are the byte length, 10 for this text, and the digest.
    const SeedFacts seed = seed_facts("seed bytes");
    EXPECT_EQ(seed.bytes, 10U);
    const json::Value digest(seed.sha256);
    EXPECT_TRUE(binds_seed(json::Value(10), digest, seed));
    EXPECT_FALSE(binds_seed(json::Value(11), digest, seed));
    // The size must be a JSON integer: 10.0 has the same value but is refused.
    EXPECT_FALSE(binds_seed(json::Value(10.0), digest, seed));
    // Unlike digest_equals, this comparison does not ignore letter case.
    EXPECT_FALSE(binds_seed(json::Value(10), json::Value(crypto::sha256_hex("seed bytes", crypto::HexCase::lower)), seed));
    EXPECT_FALSE(binds_seed(json::Value(10), json::Value(std::string(64, 'A')), seed));
}

}  // namespace
}  // namespace brackmoor::pinned
