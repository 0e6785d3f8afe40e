/*
 * Walks a JPEG stream marker by marker and copies what it accepts into a new string, leaving APPn
 * and COM segments behind. sanitize_jpeg owns the walk and its running state: the one frame, the
 * quantisation and Huffman table slots filled so far, and the components already scanned. Kept
 * segments with contents to check go to a parse function that tests them against that state, so
 * the frame and the tables must come before the scan that uses them. A violation throws
 * TrophyMediaValidationError through refuse, so a caller gets a complete result or none.
 */
#include "server/community/jpeg_sanitizer.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <map>
#include <set>

#include "common/crypto.hpp"

namespace brackmoor::server::community {
namespace {

// Counts passes of the outer marker loop. Restart markers inside scan data are consumed by the
// scan loop and do not count towards it.
constexpr int MAX_MARKERS = 10'000;
constexpr int MAX_SCANS = 1'024;
constexpr unsigned MAX_DC_SYMBOL = 11;

[[noreturn]] void refuse(const char* message) { throw TrophyMediaValidationError(message); }

using Bytes = std::string_view;

// Neither reader checks bounds, so callers compare sizes first. The unsigned char cast keeps bytes
// above 0x7F from turning negative where char is signed.
unsigned byte_at(Bytes b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
unsigned be16(Bytes b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }

struct Frame {
    unsigned marker = 0;
    int width = 0;
    int height = 0;
    std::map<unsigned, unsigned> quant_of;  // component id -> quantisation table id
};

// As in the other parse functions, seg starts with its own two length bytes, so the contents begin
// at offset 2. The smallest frame has one component: 8 + 3 = 11 bytes.
Frame parse_frame(Bytes seg, unsigned marker) {
    constexpr const char* bad = "trophy media JPEG frame is invalid";
    if (seg.size() < 11 || byte_at(seg, 2) != 8) refuse(bad);
    Frame frame;
    frame.marker = marker;
    frame.height = static_cast<int>(be16(seg, 3));
    frame.width = static_cast<int>(be16(seg, 5));
    if (frame.height == 0 || frame.width == 0) refuse(bad);
    const unsigned count = byte_at(seg, 7);
    // The size must match exactly: three components need 8 + 3 * 3 = 17 bytes.
    if ((count != 1 && count != 3) || seg.size() != 8 + 3 * count) refuse(bad);
    for (unsigned c = 0; c < count; ++c) {
        const std::size_t at = 8 + 3 * c;
        const unsigned id = byte_at(seg, at);
        const unsigned h = byte_at(seg, at + 1) >> 4;
        const unsigned v = byte_at(seg, at + 1) & 0x0F;
        const unsigned tq = byte_at(seg, at + 2);
        if (h < 1 || h > 4 || v < 1 || v > 4 || tq > 3) refuse(bad);
        // Scans refer to components by id, so a repeated id would make that reference ambiguous.
        if (!frame.quant_of.emplace(id, tq).second) refuse(bad);
    }
    return frame;
}

void parse_quantisation(Bytes seg, std::array<bool, 4>& defined) {
    constexpr const char* bad = "trophy media JPEG quantization table is invalid";
    // Tracks the ids of this segment alone: a table repeated within one segment is refused, while
    // a later segment may redefine it.
    std::array<bool, 4> here{};
    std::size_t i = 2;
    if (i >= seg.size()) refuse(bad);
    while (i < seg.size()) {
        const unsigned precision = byte_at(seg, i) >> 4;
        const unsigned id = byte_at(seg, i) & 0x0F;
        if (precision > 1 || id > 3 || here[id]) refuse(bad);
        here[id] = true;
        const std::size_t width = precision == 0 ? 1 : 2;
        // A table takes 1 + 64 = 65 bytes at precision 0 and 1 + 128 = 129 at precision 1. The
        // subtraction cannot wrap because the loop condition holds i below the size.
        if (seg.size() - i - 1 < 64 * width) refuse(bad);
        for (std::size_t k = 0; k < 64; ++k) {
            const std::size_t at = i + 1 + k * width;
            const unsigned value = width == 1 ? byte_at(seg, at) : be16(seg, at);
            // Decoding multiplies a coefficient by this value, so a zero would erase it.
            if (value == 0) refuse(bad);
        }
        i += 1 + 64 * width;
    }
    for (std::size_t id = 0; id < 4; ++id) defined[id] = defined[id] || here[id];
}

void parse_huffman(Bytes seg, std::array<bool, 4>& dc_defined, std::array<bool, 4>& ac_defined) {
    constexpr const char* bad = "trophy media JPEG Huffman table is invalid";
    // Slots 0 to 3 are the DC tables and 4 to 7 the AC tables, so the same id may appear once in
    // both classes.
    std::array<bool, 8> here{};
    std::size_t i = 2;
    if (i >= seg.size()) refuse(bad);
    while (i < seg.size()) {
        // One class and id byte plus sixteen counts, one per code length from 1 to 16 bits.
        if (seg.size() - i < 17) refuse(bad);
        const unsigned table_class = byte_at(seg, i) >> 4;
        const unsigned id = byte_at(seg, i) & 0x0F;
        if (table_class > 1 || id > 3 || here[table_class * 4 + id]) refuse(bad);
        here[table_class * 4 + id] = true;
        std::size_t symbols = 0;
        for (std::size_t k = 0; k < 16; ++k) symbols += byte_at(seg, i + 1 + k);
        if (symbols < 1 || symbols > 256 || seg.size() - i - 17 < symbols) refuse(bad);
        // Codes still free at the current length: one more bit doubles them, and the codes of that
        // length are taken off. Counts 1, 1 and then zeros give 1, 1, 2, 4 and end at 16384.
        // Counts 2, 1 give 0 and then -1, which is more codes than exist.
        long space = 1;
        for (std::size_t k = 0; k < 16; ++k) {
            space = space * 2 - static_cast<long>(byte_at(seg, i + 1 + k));
            if (space < 0) refuse("trophy media JPEG Huffman table is oversubscribed");
        }
        // A full code space uses the all-ones code, which a decoder cannot
        // tell from fill bytes: baseline decoders refuse such a table.
        if (space == 0) refuse(bad);
        std::array<bool, 256> seen{};
        for (std::size_t k = 0; k < symbols; ++k) {
            const unsigned symbol = byte_at(seg, i + 17 + k);
            if (seen[symbol]) refuse(bad);
            // A DC symbol is a difference's bit count: at most 11 for 8-bit samples.
            if (table_class == 0 && symbol > MAX_DC_SYMBOL) refuse(bad);
            seen[symbol] = true;
        }
        i += 17 + symbols;
    }
    // Definitions add up over segments, so a scan may use a table that arrived several segments
    // earlier.
    for (std::size_t id = 0; id < 4; ++id) {
        dc_defined[id] = dc_defined[id] || here[id];
        ac_defined[id] = ac_defined[id] || here[4 + id];
    }
}

// Checks one scan header against the frame and the tables defined so far, and returns the
// component ids it codes so that the caller can track coverage.
std::set<unsigned> parse_scan(Bytes seg, const Frame& frame, const std::array<bool, 4>& dc_defined,
                              const std::array<bool, 4>& ac_defined) {
    constexpr const char* bad = "trophy media JPEG scan is invalid";
    constexpr const char* missing = "trophy media JPEG Huffman table is missing";
    if (seg.size() < 8) refuse(bad);
    const unsigned count = byte_at(seg, 2);
    // Three bytes lead (length and count), two follow per component and three close the header, so
    // one component makes exactly 8 bytes.
    if (count < 1 || seg.size() != 6 + 2 * count) refuse(bad);
    std::set<unsigned> components;
    std::set<unsigned> dc_tables;
    std::set<unsigned> ac_tables;
    for (unsigned c = 0; c < count; ++c) {
        const unsigned id = byte_at(seg, 3 + 2 * c);
        const unsigned td = byte_at(seg, 4 + 2 * c) >> 4;
        const unsigned ta = byte_at(seg, 4 + 2 * c) & 0x0F;
        if (!frame.quant_of.contains(id) || !components.insert(id).second || td > 3 || ta > 3) refuse(bad);
        dc_tables.insert(td);
        ac_tables.insert(ta);
    }
    const std::size_t tail = seg.size() - 3;
    const unsigned ss = byte_at(seg, tail);
    const unsigned se = byte_at(seg, tail + 1);
    const unsigned ah = byte_at(seg, tail + 2) >> 4;
    const unsigned al = byte_at(seg, tail + 2) & 0x0F;
    // Looks at the tables this scan names, not at all four slots.
    auto require = [&](const std::set<unsigned>& tables, const std::array<bool, 4>& defined) {
        for (unsigned t : tables) {
            if (!defined[t]) refuse(missing);
        }
    };
    // A sequential scan codes whole blocks, coefficients 0 to 63 at full precision, so it needs
    // both its DC and its AC tables.
    if (frame.marker != 0xC2) {
        if (ss != 0 || se != 63 || ah != 0 || al != 0) refuse(bad);
        require(dc_tables, dc_defined);
        require(ac_tables, ac_defined);
    } else {
        // A refinement pass adds exactly one bit: ah 0 with al 1 is a first pass, ah 1 with al 0
        // refines it, and ah 2 with al 0 is refused.
        if (ss > se || se > 63 || ah > 13 || al > 13 || (ah != 0 && ah != al + 1)) refuse(bad);
        // The DC coefficient gets a scan of its own, which may interleave components. A scan of AC
        // coefficients covers a single component.
        if (ss == 0) {
            if (se != 0) refuse(bad);
            require(dc_tables, dc_defined);
        } else {
            if (count != 1) refuse(bad);
            require(ac_tables, ac_defined);
        }
    }
    return components;
}

void check_limit(std::int64_t value, std::int64_t low, std::int64_t high, const char* message) {
    if (value < low || value > high) refuse(message);
}

}  // namespace

SanitizedJpeg sanitize_jpeg(std::string_view in, std::int64_t max_bytes, std::int64_t max_dimension,
                            std::int64_t max_pixels) {
    // The limits are checked before the input, so a limit outside its range fails whatever the
    // image is.
    check_limit(max_bytes, 128, 67'108'864, "trophy media JPEG byte limit is invalid");
    check_limit(max_dimension, 1, 65'535, "trophy media JPEG dimension limit is invalid");
    check_limit(max_pixels, 1, 1'000'000'000, "trophy media JPEG pixel limit is invalid");

    const std::size_t n = in.size();
    // The size test stands first so that the two byte reads stay in bounds. Four bytes is the room
    // the start and end markers take.
    if (n < 4 || n > static_cast<std::uint64_t>(max_bytes) || byte_at(in, 0) != 0xFF || byte_at(in, 1) != 0xD8) {
        refuse("trophy media JPEG is invalid");
    }
    std::string out;
    // The output cannot outgrow the input, as segments are copied or dropped and fill bytes
    // shrink, so one reservation is enough.
    out.reserve(n);
    out.append("\xFF\xD8", 2);

    std::optional<Frame> frame;
    std::array<bool, 4> quant_defined{};
    std::array<bool, 4> dc_defined{};
    std::array<bool, 4> ac_defined{};
    std::set<unsigned> scanned;
    int markers = 0;
    int scans = 0;
    bool end_seen = false;
    std::size_t pos = 2;

    while (pos < n) {
        // A pass starts exactly on a marker: segments are skipped by their length, and the scan
        // loop stops on the marker that ends its data.
        if (++markers > MAX_MARKERS || byte_at(in, pos) != 0xFF) refuse("trophy media JPEG is invalid");
        while (pos < n && byte_at(in, pos) == 0xFF) ++pos;
        // A marker may be preceded by several 0xFF fill bytes. They are skipped here, and the
        // output gets a single 0xFF.
        if (pos >= n) refuse("trophy media JPEG is truncated");
        const unsigned marker = byte_at(in, pos++);

        if (marker == 0xD9) {
            out.append("\xFF\xD9", 2);
            if (pos != n) refuse("trophy media JPEG has trailing data");
            end_seen = true;
            break;
        }
        if (marker == 0x00) refuse("trophy media JPEG is invalid");
        // These markers carry no length field, so reading on would take stream bytes for a length.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            refuse("trophy media JPEG marker is invalid");
        }
        const bool metadata = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        const bool kept = marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC4 || marker == 0xDB ||
                          marker == 0xDD || marker == 0xDA;
        // An unlisted marker, such as an arithmetic-coded frame, refuses the whole stream instead
        // of being copied or dropped.
        if (!metadata && !kept) refuse("trophy media JPEG marker is unsupported");

        if (n - pos < 2) refuse("trophy media JPEG is truncated");
        // The length counts its own two bytes, so a segment with one 8-bit quantisation table says
        // 2 + 65 = 67.
        const std::size_t length = be16(in, pos);
        if (length < 2 || length > n - pos) refuse("trophy media JPEG segment is invalid");
        const Bytes seg = in.substr(pos, length);
        pos += length;
        // Metadata is dropped after the length checks, so a malformed metadata segment still
        // refuses the stream.
        if (metadata) continue;

        // The segment is copied before it is checked. That does no harm, as out is local and is
        // lost when a check throws.
        out.push_back('\xFF');
        out.push_back(static_cast<char>(marker));
        out.append(seg);

        switch (marker) {
            case 0xC0:
            case 0xC1:
            case 0xC2: {
                if (frame) refuse("trophy media JPEG has multiple frames");
                frame = parse_frame(seg, marker);
                // The product is taken in 64 bits: 65535 * 65535 is 4,294,836,225, too large for a
                // 32-bit int.
                if (frame->width > max_dimension || frame->height > max_dimension ||
                    static_cast<std::int64_t>(frame->width) * frame->height > max_pixels) {
                    refuse("trophy media JPEG dimensions exceed limits");
                }
                break;
            }
            case 0xDB: parse_quantisation(seg, quant_defined); break;
            case 0xC4: parse_huffman(seg, dc_defined, ac_defined); break;
            case 0xDD:
                if (length != 4) refuse("trophy media JPEG restart interval is invalid");
                break;
            case 0xDA: {
                const bool any_quant = quant_defined[0] || quant_defined[1] || quant_defined[2] || quant_defined[3];
                const bool any_dc = dc_defined[0] || dc_defined[1] || dc_defined[2] || dc_defined[3];
                if (!frame || !any_quant || !any_dc) refuse("trophy media JPEG scan is incomplete");
                // Covers every component of the frame, including those this scan does not code.
                for (const auto& [id, table] : frame->quant_of) {
                    if (!quant_defined[table]) refuse("trophy media JPEG quantization table is missing");
                }
                const std::set<unsigned> components = parse_scan(seg, *frame, dc_defined, ac_defined);
                // A sequential frame codes each component in exactly one scan.
                for (unsigned id : components) {
                    if (!scanned.insert(id).second && frame->marker != 0xC2) refuse("trophy media JPEG scan is invalid");
                }
                if (++scans > MAX_SCANS) refuse("trophy media JPEG has too many scans");

                // Entropy-coded data runs to the first marker that is neither
                // a stuffed byte nor a restart marker.
                const std::size_t start = pos;
                bool data_seen = false;
                bool ended = false;
                while (pos < n) {
                    if (byte_at(in, pos) != 0xFF) {
                        data_seen = true;
                        // Jumps straight to the next 0xFF instead of testing byte by byte. Without
                        // one, the data runs to the end of the input.
                        const void* ff = std::memchr(in.data() + pos, 0xFF, n - pos);
                        pos = ff == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(ff) - in.data());
                        continue;
                    }
                    // Remembers the first 0xFF of the run so that the position can return to it if
                    // a real marker follows.
                    const std::size_t run = pos;
                    while (pos < n && byte_at(in, pos) == 0xFF) ++pos;
                    if (pos >= n) refuse("trophy media JPEG is truncated");
                    const unsigned next = byte_at(in, pos);
                    if (next == 0x00) {
                        data_seen = true;
                        ++pos;
                    } else if (next >= 0xD0 && next <= 0xD7) {
                        ++pos;
                    } else {
                        // Hands the marker back to the outer loop, which expects to start on its
                        // 0xFF.
                        pos = run;
                        ended = true;
                        break;
                    }
                }
                // If the input ran out without a marker, the outer loop ends too and the missing
                // end marker is reported below.
                if (ended && !data_seen) refuse("trophy media JPEG scan is empty");
                out.append(in.substr(start, pos - start));
                break;
            }
            default: break;
        }
    }

    if (!end_seen || !frame || scans == 0) refuse("trophy media JPEG is incomplete");
    std::set<unsigned> frame_components;
    for (const auto& [id, table] : frame->quant_of) frame_components.insert(id);
    // parse_scan refuses ids outside the frame, so a difference here means that some component was
    // not scanned.
    if (scanned != frame_components) refuse("trophy media JPEG is incomplete");

    SanitizedJpeg result;
    // The hash is taken before out is moved from, since the move leaves its contents unspecified.
    result.sha256 = crypto::sha256_hex(out, crypto::HexCase::lower);
    result.width = frame->width;
    result.height = frame->height;
    result.data = std::move(out);
    return result;
}

}  // namespace brackmoor::server::community
