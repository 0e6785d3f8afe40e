#include "common/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "common/utf8.hpp"

namespace brackmoor::text {

namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// GeneralCategory mirrors the library's numbering so a cast converts it.
static_assert(static_cast<int>(GeneralCategory::Cn) == UTF8PROC_CATEGORY_CN);
static_assert(static_cast<int>(GeneralCategory::Nd) == UTF8PROC_CATEGORY_ND);
static_assert(static_cast<int>(GeneralCategory::Zs) == UTF8PROC_CATEGORY_ZS);
static_assert(static_cast<int>(GeneralCategory::Co) == UTF8PROC_CATEGORY_CO);

// Calls f(code point, byte offset, byte length) for each code point until f
// returns false; invalid UTF-8 is TextError.
template <typename F>
void for_each_code_point(std::string_view bytes, F&& f) {
    // decode advances pos past the code point it read, so pos - start is the encoded length.
    // Callbacks have already run for the text before an invalid sequence, so a caller must not
    // treat their effects as a result once TextError is thrown.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const std::optional<char32_t> cp = utf8::decode(bytes, pos);
        if (!cp) throw TextError();
        if (!f(*cp, start, pos - start)) return;
    }
}

// utf8proc allocates its result with malloc, so the buffer has to go back through free rather than
// delete.
struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

std::string map(std::string_view utf8, int options) {
    // utf8proc_map validates as it goes; NUL stays an ordinary character
    // because UTF8PROC_NULLTERM is not set.
    static const utf8proc_uint8_t empty = 0;
    // An empty string_view may hold a null pointer; the static byte gives the library a valid
    // address to go with the zero length.
    const auto* in = utf8.empty() ? &empty : reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(in, static_cast<utf8proc_ssize_t>(utf8.size()), &out,
                                            static_cast<utf8proc_option_t>(options));
    // Ownership is taken before the result is examined, so the buffer is released on the throwing
    // paths and also if building the returned string throws.
    std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
    // A negative count is an error code. Running out of memory is kept apart from TextError, so
    // that it is not reported as bad input.
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
        throw TextError();
    }
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

TextError::TextError() : std::runtime_error("text is not valid UTF-8") {}

GeneralCategory general_category(char32_t cp) noexcept {
    // Values past the last code point count as unassigned, which makes is_other true and
    // is_printable false for them without a range check of their own.
    if (cp > MAX_CODE_POINT) return GeneralCategory::Cn;
    // Characters added in Unicode 15.1, which the library's tables predate.
    if (cp >= 0x2EBF0 && cp <= 0x2EE5D) return GeneralCategory::Lo;  // CJK ideographs
    // These ranges must be answered before the library lookup, because older tables would report
    // the characters as Cn and is_printable would refuse them.
    if ((cp >= 0x2FFC && cp <= 0x2FFF) || cp == 0x31EF) return GeneralCategory::So;
    return static_cast<GeneralCategory>(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
}

std::string_view category_name(GeneralCategory category) noexcept {
    // The position in this table is the enum's numeric value, so the order must follow
    // GeneralCategory: Cn is 0 and Co, the last, is 29.
    static constexpr std::string_view names[] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
        "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
    };
    const auto i = static_cast<std::size_t>(category);
    // A value cast from outside the enum's range falls back to "Cn" instead of reading past the
    // table.
    return i < std::size(names) ? names[i] : "Cn";
}

bool is_other(char32_t cp) noexcept {
    switch (general_category(cp)) {
        case GeneralCategory::Cc:
        case GeneralCategory::Cf:
        case GeneralCategory::Cs:
        case GeneralCategory::Co:
        case GeneralCategory::Cn: return true;
        default: return false;
    }
}

bool is_printable(char32_t cp) noexcept {
    // The ASCII space is accepted first because its category is Zs, which the switch below refuses
    // along with the other separators.
    if (cp == U' ') return true;
    if (is_other(cp)) return false;
    switch (general_category(cp)) {
        case GeneralCategory::Zs:
        case GeneralCategory::Zl:
        case GeneralCategory::Zp: return false;
        default: return true;
    }
}

bool is_printable(std::string_view utf8) {
    // Empty text is printable, since no code point clears the flag.
    bool all = true;
    for_each_code_point(utf8, [&](char32_t cp, std::size_t, std::size_t) {
        if (!is_printable(cp)) all = false;
        return true;  // keep going so invalid UTF-8 later on is still refused
    });
    return all;
}

bool is_whitespace(char32_t cp) noexcept {
    if (cp > MAX_CODE_POINT) return false;
    if (general_category(cp) == GeneralCategory::Zs) return true;
    // The category alone would miss control characters: tab and line feed are Cc, but their
    // bidirectional classes are S and B, so they are recognized here.
    switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->bidi_class) {
        case UTF8PROC_BIDI_CLASS_WS:
        case UTF8PROC_BIDI_CLASS_B:
        case UTF8PROC_BIDI_CLASS_S: return true;
        default: return false;
    }
}

std::string_view strip(std::string_view utf8) {
    // begin starts at the size as a marker for "no visible character yet", which no real offset
    // can equal. For "  a b " the visible characters set begin to 2 and move end to 5, giving "a
    // b"; the inner space stays because end moves past it when b is seen.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for_each_code_point(utf8, [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (!is_whitespace(cp)) {
            if (begin == utf8.size()) begin = offset;
            end = offset + length;
        }
        return true;
    });
    // Empty or all-whitespace text leaves begin at or above end. The result is then an empty view
    // into the same input, and in either case the view is valid only while the caller's text
    // lives.
    if (begin >= end) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

// Normalizes a full copy and compares it, so the cost is that of to_nfc, and invalid UTF-8 throws
// instead of returning false.
bool is_nfc(std::string_view utf8) { return to_nfc(utf8) == utf8; }

std::string to_nfc(std::string_view utf8) { return map(utf8, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Folding is done without composing, so the result is not necessarily in NFC; a caller that needs
// both must normalize as well.
std::string casefold(std::string_view utf8) { return map(utf8, UTF8PROC_CASEFOLD); }

namespace {

bool is_cased(char32_t cp) noexcept {
    switch (general_category(cp)) {
        case GeneralCategory::Lu:
        case GeneralCategory::Ll:
        case GeneralCategory::Lt: return true;
        default: break;
    }
    const auto c = static_cast<utf8proc_int32_t>(cp);
    // Some characters have case mappings but no letter category, such as the small Roman numeral
    // U+2170, which is Nl and maps to U+2160. A mapping that changes the code point in either
    // direction marks them as cased.
    return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

// These characters are transparent to the sigma rule: an apostrophe or combining mark between
// letters neither ends a word nor counts as a letter.
bool is_case_ignorable(char32_t cp) noexcept {
    switch (general_category(cp)) {
        case GeneralCategory::Mn:
        case GeneralCategory::Me:
        case GeneralCategory::Cf:
        case GeneralCategory::Lm:
        case GeneralCategory::Sk: return true;
        default: break;
    }
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    switch (cp) {
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
        case 0xFF07: case 0xFF0E: case 0xFF1A: return true;
        default: return false;
    }
}

// Capital sigma is final when a cased letter precedes it (case-ignorable
// characters skipped) and no cased letter follows (likewise).
bool sigma_is_final(const std::u32string& text, std::size_t i) noexcept {
    std::size_t j = i;
    bool cased_before = false;
    // Walks back to the nearest character that is not case-ignorable, and that one alone decides.
    // Reaching the start of the text without finding one leaves cased_before false.
    while (j > 0) {
        --j;
        if (!is_case_ignorable(text[j])) {
            cased_before = is_cased(text[j]);
            break;
        }
    }
    if (!cased_before) return false;
    // Looks ahead in the same way. In "ΟΔΟΣ" the sigma has a cased letter before it and nothing
    // after, so the loop finds nothing and the result is true; in "ΣΟ" the backward walk has
    // already returned false.
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (!is_case_ignorable(text[k])) return !is_cased(text[k]);
    }
    return true;
}

}  // namespace

std::string lower(std::string_view utf8) {
    // The whole text is decoded first because the sigma rule needs to look both ways from a
    // position, which a single forward pass over the bytes could not do.
    std::u32string points;
    for_each_code_point(utf8, [&](char32_t cp, std::size_t, std::size_t) {
        points.push_back(cp);
        return true;
    });
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t cp = points[i];
        if (cp == 0x0130) {
            utf8::append(out, U'i');
            utf8::append(out, 0x0307);
        } else if (cp == 0x03A3) {
            utf8::append(out, sigma_is_final(points, i) ? 0x03C2 : 0x03C3);
        } else {
            utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

namespace {

// The upper-case mappings of more than one code point (the unconditional
// ones of SpecialCasing); every other code point maps to one.
struct LongUpper {
    char32_t cp;
    // Mappings of two code points leave the last place zero, and upper skips zeros when it writes
    // the parts.
    char32_t upper[3];
};
// Entries must stay in ascending order of cp, because upper finds them by binary search; one out
// of place could be missed and get the single mapping instead.
constexpr LongUpper LONG_UPPER[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}}, {0x1F81, {0x1F09, 0x0399}}, {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}}, {0x1F84, {0x1F0C, 0x0399}}, {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}}, {0x1F87, {0x1F0F, 0x0399}}, {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}}, {0x1F8A, {0x1F0A, 0x0399}}, {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}}, {0x1F8D, {0x1F0D, 0x0399}}, {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}}, {0x1F90, {0x1F28, 0x0399}}, {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}}, {0x1F93, {0x1F2B, 0x0399}}, {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}}, {0x1F96, {0x1F2E, 0x0399}}, {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}}, {0x1F99, {0x1F29, 0x0399}}, {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}}, {0x1F9C, {0x1F2C, 0x0399}}, {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}}, {0x1F9F, {0x1F2F, 0x0399}}, {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}}, {0x1FA2, {0x1F6A, 0x0399}}, {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}}, {0x1FA5, {0x1F6D, 0x0399}}, {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}}, {0x1FA8, {0x1F68, 0x0399}}, {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}}, {0x1FAB, {0x1F6B, 0x0399}}, {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}}, {0x1FAE, {0x1F6E, 0x0399}}, {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of 0x80 and above are left alone, so multi-byte UTF-8 sequences pass through
        // unchanged and the length stays the same.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string upper(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t cp, std::size_t, std::size_t) {
        // lower_bound gives the first entry not below cp, so equality must still be checked.
        // U+00DF finds its entry and is written as "SS", whereas 'a' lands on that same entry,
        // fails the check and takes the library's mapping to 'A'.
        const auto found = std::lower_bound(std::begin(LONG_UPPER), std::end(LONG_UPPER), cp,
                                            [](const LongUpper& entry, char32_t key) { return entry.cp < key; });
        if (found != std::end(LONG_UPPER) && found->cp == cp) {
            for (char32_t part : found->upper) {
                if (part != 0) utf8::append(out, part);
            }
        } else {
            utf8::append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
        }
        return true;
    });
    return out;
}

std::optional<int> decimal_digit_value(char32_t cp) noexcept {
    if (general_category(cp) != GeneralCategory::Nd) return std::nullopt;
    // Decimal digits are encoded in runs of ten, zero first; runs may abut.
    char32_t first = cp;
    while (first > 0 && general_category(first - 1) == GeneralCategory::Nd) --first;
    // The remainder handles adjoining runs. The mathematical digits start at U+1D7CE, so U+1D7D9
    // lies 11 places in and gives 11 % 10 = 1. A single run such as the Arabic-Indic digits gives
    // the offset itself: U+0665 is 5 past U+0660.
    return static_cast<int>((cp - first) % 10);
}

// Wider than decimal_digit_value: superscript two, U+00B2, is accepted here but has no value there
// because its category is not Nd. A true result therefore does not promise that a value can be
// obtained.
bool is_decimal_or_digit(char32_t cp) noexcept {
    if (general_category(cp) == GeneralCategory::Nd) return true;
    // Numeric type Digit, which has no category of its own (No, mostly).
    static constexpr std::pair<char32_t, char32_t> DIGIT_RANGES[] = {
        {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x1369, 0x1371},   {0x19DA, 0x19DA}, {0x2070, 0x2070},
        {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C}, {0x2488, 0x2490},
        {0x24EA, 0x24EA},   {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E}, {0x2780, 0x2788},
        {0x278A, 0x2792},   {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
    };
    // Both ends of each range are included, so a single character is listed with low equal to
    // high.
    for (const auto& [low, high] : DIGIT_RANGES) {
        if (cp >= low && cp <= high) return true;
    }
    return false;
}

}  // namespace brackmoor::text
