/*
 * Feeds JPEG byte strings to sanitize_jpeg and checks that it either returns metadata-free output
 * with the same pixels or throws with one exact message. The inputs are pictures encoded by cjpeg
 * and then edited at offsets found by walking their segments, so each edit hits a known field. The
 * refusal helper turns both outcomes into text, which lets tables of cases compare messages
 * directly. Outside tools act as judges: djpeg for pixels and decodability, Python for digests.
 * The last test sweeps truncations and byte changes to show that bad input ends in a result or the
 * declared error.
 */
#include "server/community/jpeg_sanitizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_oracle.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/file_helpers.hpp"

namespace {

using brackmoor::server::community::sanitize_jpeg;
using brackmoor::server::community::SanitizedJpeg;
using brackmoor::server::community::TrophyMediaValidationError;
namespace t = brackmoor::testing;

// Gives the error message, or "(accepted)" when nothing is thrown, so one string comparison covers
// both outcomes. The default byte limit is 6 x 1,024 x 1,024.
std::string refusal(const std::string& bytes, std::int64_t max_bytes = 6'291'456, std::int64_t max_dimension = 16'384,
                    std::int64_t max_pixels = 20'000'000) {
    return t::message_of<TrophyMediaValidationError>(
        [&] { sanitize_jpeg(bytes, max_bytes, max_dimension, max_pixels); }, "(accepted)");
}

// Looks for application segments (0xE0 to 0xEF) and comments (0xFE). It walks segments instead of
// searching raw bytes, so the same values inside a table or a payload do not count.
bool has_metadata_marker(const std::string& jpeg) {
    for (const auto& s : t::segments_of(jpeg)) {
        if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) return true;
    }
    return false;
}

// Restart markers sit inside scan data, which a walk over segments does not list, so this reads
// byte pairs. In scan data a literal 0xFF is followed by a stuffed 0x00 and cannot be mistaken for
// one. The i + 1 bound also covers empty input.
std::size_t count_restart_markers(const std::string& jpeg) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        const auto next = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && next >= 0xD0 && next <= 0xD7) ++count;
    }
    return count;
}

// Overwrites without changing the length, so segment lengths and later offsets stay valid.
// Replacements containing a zero byte must be built with an explicit length, because a plain
// literal would stop at the zero.
std::string replace_at(std::string bytes, std::size_t offset, const std::string& with) {
    bytes.replace(offset, with.size(), with);
    return bytes;
}

// SOI takes the first two bytes, so the new segment is met before any table or frame.
std::string insert_after_soi(const std::string& jpeg, const std::string& segment) {
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// Each encoding is sanitised twice, once as encoded and once with added metadata and fill, and
// both must give identical bytes. Comparing only the pixels would miss leftovers that a decoder
// ignores.
TEST(JpegSanitizer, CjpegImagesKeepTheirPixels) {
    const std::vector<std::vector<std::string>> encodings = {
        {}, {"-progressive"}, {"-grayscale"}, {"-restart", "1"}};
    std::vector<std::string> outputs;
    for (const auto& options : encodings) {
        const std::string plain = t::make_jpeg(48, 40, options);
        std::string dirty = t::with_exif(t::with_comment(plain, "shot by a test"));
        // The segments are walked again because the comment and Exif insertions have moved the
        // first quantisation table.
        dirty = t::with_fill(dirty, t::first_segment(t::segments_of(dirty), 0xDB).offset);
        // Shows that the plain picture already has metadata, so its absence from the output means
        // that something was removed.
        ASSERT_TRUE(has_metadata_marker(plain));
        ASSERT_NE(dirty.find("Exif"), std::string::npos);

        const SanitizedJpeg clean = sanitize_jpeg(plain);
        const SanitizedJpeg from_dirty = sanitize_jpeg(dirty);
        EXPECT_EQ(clean.data, from_dirty.data);
        EXPECT_EQ(clean.sha256, from_dirty.sha256);
        EXPECT_EQ(clean.width, 48);
        EXPECT_EQ(clean.height, 40);
        EXPECT_EQ(clean.byte_length(), clean.data.size());
        EXPECT_FALSE(has_metadata_marker(clean.data));
        EXPECT_EQ(clean.data.find("Exif"), std::string::npos);
        EXPECT_EQ(clean.data.find("JFIF"), std::string::npos);
        EXPECT_EQ(clean.data.find("shot by a test"), std::string::npos);
        // Restart markers are part of the coded picture, not metadata, and the decoder needs them
        // while the restart interval is set.
        EXPECT_EQ(count_restart_markers(clean.data), count_restart_markers(plain));
        EXPECT_EQ(t::djpeg_pnm(clean.data), t::djpeg_pnm(plain));
        EXPECT_EQ(t::djpeg_pnm(from_dirty.data), t::djpeg_pnm(dirty));
        // Data and digest go in as pairs, so encoding k has its bytes at 2k and its digest at 2k +
        // 1.
        outputs.push_back(clean.data);
        outputs.push_back(clean.sha256);
    }
    // Index 6 is the data of the fourth encoding. With MCU rows 16 pixels high, 40 pixels make
    // three rows and so two markers.
    EXPECT_GE(count_restart_markers(outputs[6]), 2u);  // -restart 1: one per MCU row after the first

    // The digests, as python3's hashlib sees the output bytes.
    t::TempDir dir;
    std::string list;
    for (std::size_t i = 0; i < outputs.size(); i += 2) {
        const auto path = dir / ("out" + std::to_string(i) + ".jpg");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python reads it. Binary mode keeps newline bytes unchanged.
        std::ofstream(path, std::ios::binary) << outputs[i];
        list += path.string() + "\n";
    }
    // The script splits the list on whitespace, so the temporary paths must not contain any.
    const auto digests = t::run_python(
        "import hashlib, sys\n"
        "for p in open(sys.argv[1]).read().split():\n"
        "    print(hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
        list);
    ASSERT_EQ(digests.size(), outputs.size() / 2);
    for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_EQ(digests[i], outputs[2 * i + 1]);
}

// Each case is meant to trip one check, and the exact message shows which one answered. All edits
// start from a picture of 32 x 24 or from variants of it.
TEST(JpegSanitizer, RefusesEveryListedDefect) {
    const std::string base = t::make_jpeg(32, 24);
    const auto segs = t::segments_of(base);
    const auto& sof = t::first_segment(segs, 0xC0);
    const auto& dqt = t::first_segment(segs, 0xDB);
    const auto& dht = t::first_segment(segs, 0xC4);
    const auto& sos = t::first_segment(segs, 0xDA);
    // A segment's offset points at its 0xFF, so the body starts after two marker bytes and two
    // length bytes. From here height is at +1, the component count at +5, and the first
    // component's sampling at +7 and table number at +8.
    const std::size_t sof_body = sof.offset + 4;  // precision byte
    // The length field counts itself but not the marker, hence the extra 2. This is the first byte
    // of scan data; the three bytes before it are the scan parameters, so sos_end - 2 is Se.
    const std::size_t sos_end = sos.offset + 2 + sos.length;
    const std::string soi_eoi("\xFF\xD8\xFF\xD9", 4);

    // Three sequential scans, one per component, then the last one cut away.
    t::TempDir dir;
    std::ofstream(dir / "scans.txt") << "0;\n1;\n2;\n";
    const std::string multi = t::cjpeg(t::synthetic_pnm(32, 24), {"-scans", (dir / "scans.txt").string()});
    const auto multi_segs = t::segments_of(multi);
    std::size_t last_sos = 0;
    for (const auto& s : multi_segs) {
        // Keeps the offset of the last scan, because each match overwrites the one before.
        if (s.marker == 0xDA) last_sos = s.offset;
    }
    // EOI is put back, so the stream ends properly and the only thing wrong is that the third
    // component has no scan.
    const std::string uncovered = multi.substr(0, last_sos) + "\xFF\xD9";

    // DC table 0 of cjpeg: counts 0 1 5 ...; 3 codes of length 1 instead.
    std::string oversubscribed = base;
    {
        // Skips the marker, the length and the class-and-id byte to reach the 16 code-length
        // counts.
        const std::size_t counts = dht.offset + 5;
        ASSERT_EQ(static_cast<unsigned char>(base[dht.offset + 4]) >> 4, 0u);  // a DC table
        ASSERT_GE(static_cast<unsigned char>(base[counts + 2]), 3u);
        // Three codes are added at length 1 and three taken from length 3, so the symbol total and
        // the segment length still agree. Only the code space is wrong: one bit has room for two
        // codes, not three.
        oversubscribed[counts] = static_cast<char>(base[counts] + 3);
        oversubscribed[counts + 2] = static_cast<char>(base[counts + 2] - 3);
    }
    const std::string arithmetic = t::make_jpeg(32, 24, {"-arithmetic"});

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Order of checks matters when adding a row, since an earlier check may answer first. The
    // second frame is a copy of the whole frame segment, marker included, placed before the scan.
    // For table 3, 0x33 selects it for both DC and AC. Value 0x3E sets Se to 62, where a baseline
    // scan must end at 63. Strings with zero bytes carry explicit lengths for the reason given at
    // replace_at.
    const std::vector<Case> cases = {
        {"SOI then EOI", soi_eoi, "trophy media JPEG is incomplete"},
        {"three bytes", base.substr(0, 3), "trophy media JPEG is invalid"},
        {"no SOI", std::string(1, '\0') + base.substr(1), "trophy media JPEG is invalid"},
        {"a byte after EOI", base + std::string(1, '\0'), "trophy media JPEG has trailing data"},
        {"fill then nothing", base.substr(0, 2) + "\xFF\xFF", "trophy media JPEG is truncated"},
        {"no marker after 0xFF", insert_after_soi(base, std::string("\xFF\x00", 2)), "trophy media JPEG is invalid"},
        {"garbage between segments", insert_after_soi(base, "x"), "trophy media JPEG is invalid"},
        {"second SOI", insert_after_soi(base, "\xFF\xD8"), "trophy media JPEG marker is invalid"},
        {"TEM", insert_after_soi(base, "\xFF\x01"), "trophy media JPEG marker is invalid"},
        {"restart outside a scan", insert_after_soi(base, "\xFF\xD0"), "trophy media JPEG marker is invalid"},
        {"arithmetic coding", arithmetic, "trophy media JPEG marker is unsupported"},
        {"SOF3", replace_at(base, sof.offset + 1, "\xC3"), "trophy media JPEG marker is unsupported"},
        {"DNL", insert_after_soi(base, std::string("\xFF\xDC\x00\x04\x00\x10", 6)), "trophy media JPEG marker is unsupported"},
        {"segment length 1", insert_after_soi(base, std::string("\xFF\xFE\x00\x01", 4)), "trophy media JPEG segment is invalid"},
        {"segment past the end", base.substr(0, dqt.offset + 10), "trophy media JPEG segment is invalid"},
        {"length cut", base.substr(0, dqt.offset + 3), "trophy media JPEG is truncated"},
        {"height 0 (DNL)", replace_at(base, sof_body + 1, std::string("\x00\x00", 2)), "trophy media JPEG frame is invalid"},
        {"12-bit samples", replace_at(base, sof_body, "\x0C"), "trophy media JPEG frame is invalid"},
        {"two components", replace_at(base, sof_body + 5, "\x02"), "trophy media JPEG frame is invalid"},
        {"sampling factor 5", replace_at(base, sof_body + 7, "\x51"), "trophy media JPEG frame is invalid"},
        {"second frame", base.substr(0, sos.offset) + base.substr(sof.offset, sof.length + 2) + base.substr(sos.offset),
         "trophy media JPEG has multiple frames"},
        {"quantiser 0", replace_at(base, dqt.offset + 5, std::string("\x00", 1)),
         "trophy media JPEG quantization table is invalid"},
        {"16-bit table id 4", replace_at(base, dqt.offset + 4, "\x04"), "trophy media JPEG quantization table is invalid"},
        {"oversubscribed Huffman", oversubscribed, "trophy media JPEG Huffman table is oversubscribed"},
        {"Huffman class 2", replace_at(base, dht.offset + 4, "\x20"), "trophy media JPEG Huffman table is invalid"},
        {"DRI of length 5", insert_after_soi(base, std::string("\xFF\xDD\x00\x05\x00\x01\x00", 7)),
         "trophy media JPEG restart interval is invalid"},
        {"scan before the frame",
         base.substr(0, sof.offset) + base.substr(sof.offset + 2 + sof.length), "trophy media JPEG scan is incomplete"},
        {"frame names table 3", replace_at(base, sof_body + 8, "\x03"), "trophy media JPEG quantization table is missing"},
        {"scan selects table 3", replace_at(base, sos.offset + 6, "\x33"), "trophy media JPEG Huffman table is missing"},
        {"baseline Se 62", replace_at(base, sos_end - 2, "\x3E"), "trophy media JPEG scan is invalid"},
        {"scan of an unknown component", replace_at(base, sos.offset + 5, "\x09"), "trophy media JPEG scan is invalid"},
        {"scan without data", base.substr(0, sos_end) + "\xFF\xD9", "trophy media JPEG scan is empty"},
        {"cut inside the scan", base.substr(0, sos_end + 20), "trophy media JPEG is incomplete"},
        {"component never scanned", uncovered, "trophy media JPEG is incomplete"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;
    // The same three-scan picture passes when uncut, so separate scans are not what the last case
    // is refused for.
    EXPECT_EQ(refusal(multi), "(accepted)");
}

// Streams that every baseline decoder refuses, although the walk above finds
// each segment well formed: cjpeg pictures edited here, each first shown to
// be refused by djpeg, then refused by the sanitiser too.
TEST(JpegSanitizer, RefusesWhatDecodersRefuse) {
    const std::string base = t::make_jpeg(32, 24);
    // The unedited picture decodes, so the djpeg failures below come from the edits.
    ASSERT_NO_THROW(t::djpeg_pnm(base));
    const auto segs = t::segments_of(base);
    const auto& dht = t::first_segment(segs, 0xC4);
    const auto& sos = t::first_segment(segs, 0xDA);
    const std::size_t counts = dht.offset + 5;  // the first table's 16 code-length counts
    ASSERT_EQ(static_cast<unsigned char>(base[dht.offset + 4]), 0x00u);  // DC table 0
    // cjpeg's DC table 0: one code of length 9 is the last, its symbol 11.
    ASSERT_EQ(static_cast<unsigned char>(base[counts + 8]), 1u);
    // Symbols follow the 16 counts. The table has 12 of them, so the longest code's symbol is at
    // index 11.
    ASSERT_EQ(static_cast<unsigned char>(base[counts + 16 + 11]), 11u);

    // Its length-9 code moved to length 8: the code space is exactly full.
    std::string full = base;
    // Lengths 2 to 8 then hold 1, 5, 1, 1, 1, 1 and 2 codes: 1/4 + 5/8 + 1/16 + 1/32 + 1/64 +
    // 1/128 + 2/256 = 1. That assigns the code made only of one bits, which JPEG reserves. The
    // symbol total is unchanged, so the segment still parses.
    full[counts + 7] = static_cast<char>(base[counts + 7] + 1);
    full[counts + 8] = 0;
    // The symbol of the shortest code (a difference of 0 bits) becomes 12.
    std::string dc_symbol = base;
    ASSERT_EQ(static_cast<unsigned char>(base[counts + 16]), 0u);
    // A DC symbol is the bit count of a difference, and 8-bit baseline data goes no higher than
    // 11.
    dc_symbol[counts + 16] = 12;
    // The one interleaved scan of a baseline frame given twice.
    const std::size_t eoi = segs.back().offset;
    // The piece from SOS up to EOI is appended once more after the first copy, and EOI is then
    // restored.
    const std::string twice = base.substr(0, eoi) + base.substr(sos.offset, eoi - sos.offset) + "\xFF\xD9";

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"full code space", full, "trophy media JPEG Huffman table is invalid"},
        {"DC symbol 12", dc_symbol, "trophy media JPEG Huffman table is invalid"},
        {"a component scanned twice", twice, "trophy media JPEG scan is invalid"},
    };
    for (const Case& c : cases) {
        // djpeg has to fail first; without that, a refusal here could be stricter than real
        // decoders.
        EXPECT_THROW(t::djpeg_pnm(c.bytes), std::runtime_error) << c.name;
        EXPECT_EQ(refusal(c.bytes), c.message) << c.name;
    }
    // Progressive frames refine a component over several scans.
    EXPECT_EQ(refusal(t::make_jpeg(32, 24, {"-progressive"})), "(accepted)");
}

// Pairs a value at the limit with one just past it for the marker, scan, pixel and byte checks,
// then does the same for the limits themselves.
TEST(JpegSanitizer, MarkerScanAndSizeBoundsOnePastTheLimit) {
    // Markers: every segment after SOI counts, EOI included.
    const std::string base = t::make_jpeg(16, 16, {"-grayscale"});
    const std::size_t base_markers = t::segments_of(base).size();
    auto with_comments = [&](std::size_t n) {
        std::string comments;
        // The shortest legal segment: the length 2 covers only the length field. Many can be added
        // without nearing the byte limit.
        for (std::size_t i = 0; i < n; ++i) comments += std::string("\xFF\xFE\x00\x02", 4);
        return insert_after_soi(base, comments);
    };
    // The picture's own markers count as well, so they are subtracted to land on exactly 10,000.
    EXPECT_EQ(refusal(with_comments(10'000 - base_markers)), "(accepted)");
    EXPECT_EQ(refusal(with_comments(10'001 - base_markers)), "trophy media JPEG is invalid");

    // Scans: the last scan of a progressive picture repeated.
    const std::string progressive = t::make_jpeg(16, 16, {"-grayscale", "-progressive"});
    const auto segs = t::segments_of(progressive);
    std::size_t scans = 0;
    std::size_t last = 0;
    for (const auto& s : segs) {
        if (s.marker == 0xDA) {
            ++scans;
            last = s.offset;
        }
    }
    const std::size_t eoi = segs.back().offset;
    const std::string last_scan = progressive.substr(last, eoi - last);
    auto with_scans = [&](std::size_t total) {
        std::string bytes = progressive.substr(0, eoi);
        // Counting starts from the scans already present, so the result holds exactly the
        // requested total. Even 1,025 scans stay far below the marker limit, which leaves the scan
        // limit as the one to answer.
        for (std::size_t i = scans; i < total; ++i) bytes += last_scan;
        return bytes + "\xFF\xD9";
    };
    EXPECT_EQ(refusal(with_scans(1'024)), "(accepted)");
    EXPECT_EQ(refusal(with_scans(1'025)), "trophy media JPEG has too many scans");

    // Pixels: 1,024 x 1,025 under a 1,024 squared limit, with both sides allowed.
    const std::string tall = t::make_jpeg(1'024, 1'025, {"-grayscale"});
    const std::string square = t::make_jpeg(1'024, 1'024, {"-grayscale"});
    // 1,024 x 1,025 is 1,049,600, just above the 1,048,576 allowed. A side limit of 1,025 admits
    // both sides, so only the pixel count can cause this refusal.
    EXPECT_EQ(refusal(tall, 6'291'456, 1'025, 1'024 * 1'024), "trophy media JPEG dimensions exceed limits");
    EXPECT_EQ(refusal(square, 6'291'456, 1'025, 1'024 * 1'024), "(accepted)");
    // The pixel limit is left at its default of 20,000,000, so here it is the side limit that
    // refuses.
    EXPECT_EQ(refusal(square, 6'291'456, 1'023), "trophy media JPEG dimensions exceed limits");

    // Bytes: one past the byte limit.
    EXPECT_EQ(refusal(base, static_cast<std::int64_t>(base.size())), "(accepted)");
    EXPECT_EQ(refusal(base, static_cast<std::int64_t>(base.size()) - 1), "trophy media JPEG is invalid");

    // Limits one past their ranges.
    struct Limit {
        std::int64_t bytes, dimension, pixels;
        const char* message;
    };
    // Each row puts one limit outside its range and keeps the others valid. The picture is longer
    // than 128 bytes, yet the rows with that limit report the dimension or pixel limit, so the
    // limits are checked before the data. 65,535 is also the largest side a JPEG frame can state
    // in 16 bits.
    const Limit limits[] = {
        {127, 16'384, 20'000'000, "trophy media JPEG byte limit is invalid"},
        {67'108'865, 16'384, 20'000'000, "trophy media JPEG byte limit is invalid"},
        {128, 0, 20'000'000, "trophy media JPEG dimension limit is invalid"},
        {128, 65'536, 20'000'000, "trophy media JPEG dimension limit is invalid"},
        {128, 16'384, 0, "trophy media JPEG pixel limit is invalid"},
        {128, 16'384, 1'000'000'001, "trophy media JPEG pixel limit is invalid"},
    };
    for (const Limit& l : limits) EXPECT_EQ(refusal(base, l.bytes, l.dimension, l.pixels), l.message) << l.message;
    // The top of all three ranges at once is still valid.
    EXPECT_EQ(refusal(base, 67'108'864, 65'535, 1'000'000'000), "(accepted)");
}

TEST(JpegSanitizer, EveryTruncationAndByteChangeIsAResultOrTheError) {
    // The second encoding adds multiple scans and restart markers, so the sweep also reaches those
    // paths.
    for (const auto& options : std::vector<std::vector<std::string>>{{}, {"-progressive", "-restart", "1"}}) {
        const std::string base = t::make_jpeg(24, 16, options);
        for (std::size_t n = 0; n < base.size(); ++n) {
            // Covers each proper prefix, from the empty string to one missing only its last byte.
            // None has a complete EOI, so none may be accepted.
            EXPECT_NE(refusal(base.substr(0, n)), "(accepted)") << n;
        }
        for (std::size_t i = 0; i < base.size(); ++i) {
            // Zero, a marker prefix, EOI and SOS are the values most likely to change how the
            // stream is split. XOR with 0x55 always differs from the original byte; the fixed
            // values may equal it and leave the picture unchanged.
            for (unsigned value : {0x00u, 0xFFu, 0xD9u, 0xDAu, static_cast<unsigned>(static_cast<unsigned char>(base[i]) ^ 0x55u)}) {
                std::string changed = base;
                changed[i] = static_cast<char>(value);
                // Both outcomes are allowed, since some changes leave a valid picture. Only the
                // declared error is caught, so any other exception fails the test.
                try {
                    const SanitizedJpeg out = sanitize_jpeg(changed);
                    EXPECT_GT(out.width, 0);
                } catch (const TrophyMediaValidationError&) {
                }
            }
        }
    }
}

}  // namespace
