#include "common/json/reader.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/detail.hpp"
#include "common/utf8.hpp"

namespace brackmoor::json {

const char* parse_error_sentence(ParseErrorKind kind) noexcept {
    switch (kind) {
        case ParseErrorKind::syntax:
            return "invalid JSON";
        case ParseErrorKind::invalid_utf8:
            return "JSON text is not valid UTF-8";
        case ParseErrorKind::not_ascii:
            return "JSON text is not ASCII";
        case ParseErrorKind::lone_surrogate:
            return "JSON text holds a lone surrogate";
        case ParseErrorKind::duplicate_key:
            return "duplicate JSON object key";
        case ParseErrorKind::constant:
            return "unsupported JSON constant: ";
        case ParseErrorKind::non_finite:
            return "non-finite JSON number";
        case ParseErrorKind::too_deep:
            return "JSON nesting is too deep";
        case ParseErrorKind::too_long:
            return "JSON integer is too long";
    }
    return "invalid JSON";
}

ParseError::ParseError(ParseErrorKind kind, std::size_t offset, std::string_view constant)
    : Error(kind == ParseErrorKind::constant ? std::string(parse_error_sentence(kind)) + std::string(constant)
                                             : std::string(parse_error_sentence(kind))),
      kind_(kind),
      offset_(offset),
      constant_(constant) {}

namespace {

// Bytes that end the plain run of a string: '"', '\\' and controls.
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr std::array<bool, 256> STRING_STOPS = make_string_stops();

// True when one of the eight bytes may stop a string run ('"', '\\' or
// below 0x20); exact for the word as a whole.
inline bool word_has_stop(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t found =
        ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    return (found & highs) != 0;
}

// Advances p past bytes that need no attention inside a string.
inline const char* skip_plain(const char* p, const char* end) noexcept {
    while (end - p >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        if (word_has_stop(w)) break;
        p += 8;
    }
    while (p != end && !STRING_STOPS[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

struct Frame {
    bool is_object;
    std::size_t value_start;
    std::size_t key_start;
    std::size_t unescaped_start;
};

// A member name waiting for its object to close: its bytes in the text
// itself, or (when it had escapes) at `offset` in the unescaped names.
// Names become strings once, in their object.
struct KeyRef {
    const char* text;  // nullptr: among the unescaped names
    std::size_t offset;
    std::size_t size;
};

// Work stacks kept per thread between reads: regrowing them for every
// document costs more than the parse itself on large bodies.
struct Stacks {
    std::vector<Value> values;
    std::vector<KeyRef> keys;
    std::vector<Frame> frames;
    std::string scratch;
    std::string unescaped_keys;
};

// Capacity kept after a read; a larger stack is released.
constexpr std::size_t KEPT_STACK_ENTRIES = 1U << 13;

class StacksLease {
public:
    StacksLease() : stacks_(stacks()) {}
    ~StacksLease() {
        stacks_.values.clear();
        stacks_.keys.clear();
        stacks_.frames.clear();
        if (stacks_.values.capacity() > KEPT_STACK_ENTRIES) std::vector<Value>().swap(stacks_.values);
        stacks_.unescaped_keys.clear();
        if (stacks_.keys.capacity() > KEPT_STACK_ENTRIES) std::vector<KeyRef>().swap(stacks_.keys);
        if (stacks_.frames.capacity() > KEPT_STACK_ENTRIES) std::vector<Frame>().swap(stacks_.frames);
        if (stacks_.scratch.capacity() > KEPT_STACK_ENTRIES) std::string().swap(stacks_.scratch);
        if (stacks_.unescaped_keys.capacity() > KEPT_STACK_ENTRIES) std::string().swap(stacks_.unescaped_keys);
    }
    StacksLease(const StacksLease&) = delete;
    StacksLease& operator=(const StacksLease&) = delete;
    Stacks& get() { return stacks_; }

private:
    static Stacks& stacks() {
        thread_local Stacks instance;
        return instance;
    }
    Stacks& stacks_;
};

// The value of the eight ASCII digits at p, in a few multiplications
// instead of a chain of eight.
inline std::uint64_t eight_digits(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);  // pairs of digits
    v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
         (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
        32;
    return v & 0xFFFFFFFFULL;
}

// `value` followed by the decimal digits [from, to) (at most as many as
// fit in 64 bits).
inline std::uint64_t digits_value(const char* from, const char* to, std::uint64_t value) {
    for (; to - from >= 8; from += 8) value = value * 100000000 + eight_digits(from);
    for (; from != to; ++from) value = value * 10 + static_cast<unsigned>(*from - '0');
    return value;
}

class Parser {
public:
    Parser(std::string_view text, const ReadOptions& options, Stacks& stacks)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          options_(options),
          values_(stacks.values),
          keys_(stacks.keys),
          frames_(stacks.frames),
          scratch_(stacks.scratch),
          unescaped_keys_(stacks.unescaped_keys) {}

    Value run() {
        check_encoding();
        skip_ws();
        for (;;) {
            parse_value();
            // After a complete value: close containers or move to the next item.
            for (;;) {
                if (frames_.empty()) {
                    skip_ws();
                    if (p_ != end_) fail(ParseErrorKind::syntax);
                    return std::move(values_.back());
                }
                skip_ws();
                if (p_ == end_) fail(ParseErrorKind::syntax);
                const char c = *p_;
                Frame& frame = frames_.back();
                if (c == ',') {
                    ++p_;
                    skip_ws();
                    if (frame.is_object) parse_key();
                    break;
                }
                if (c == (frame.is_object ? '}' : ']')) {
                    ++p_;
                    close_frame();
                    continue;
                }
                fail(ParseErrorKind::syntax);
            }
        }
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    const ReadOptions& options_;
    std::vector<Value>& values_;
    std::vector<KeyRef>& keys_;
    std::vector<Frame>& frames_;
    std::string& scratch_;
    std::string& unescaped_keys_;

    [[noreturn]] void fail(ParseErrorKind kind) const {
        throw ParseError(kind, static_cast<std::size_t>(p_ - begin_));
    }
    [[noreturn]] void fail_at(ParseErrorKind kind, const char* at) const {
        throw ParseError(kind, static_cast<std::size_t>(at - begin_));
    }

    // The whole text is checked first, so an encoding fault is reported
    // before any syntax fault, as a decode-then-parse reader would.
    void check_encoding() {
        const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
        if (text.size() >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) {
            if (!options_.allow_bom) fail(ParseErrorKind::syntax);
            p_ += 3;
        }
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        if (options_.ascii_only) {
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (static_cast<unsigned char>(rest[i]) >= 0x80) fail_at(ParseErrorKind::not_ascii, p_ + i);
            }
            return;
        }
        if (const auto bad = utf8::first_invalid(rest)) fail_at(ParseErrorKind::invalid_utf8, p_ + *bad);
    }

    // Indentation comes in runs of spaces: eight at a time.
    void skip_ws() noexcept {
        constexpr std::uint64_t spaces = 0x2020202020202020ULL;
        while (p_ != end_) {
            if (end_ - p_ >= 8) {
                std::uint64_t w = 0;
                std::memcpy(&w, p_, 8);
                if (w == spaces) {
                    p_ += 8;
                    continue;
                }
            }
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    void open_frame(bool is_object) {
        if (frames_.size() >= options_.max_depth) fail(ParseErrorKind::too_deep);
        ++p_;
        frames_.push_back(Frame{is_object, values_.size(), keys_.size(), unescaped_keys_.size()});
    }

    void close_frame() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const std::size_t n = values_.size() - frame.value_start;
        if (frame.is_object) {
            Object::Members members;
            members.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const KeyRef& key = keys_[frame.key_start + i];
                const char* bytes = key.text != nullptr ? key.text : unescaped_keys_.data() + key.offset;
                members.emplace_back(std::piecewise_construct, std::forward_as_tuple(bytes, key.size),
                                     std::forward_as_tuple(std::move(values_[frame.value_start + i])));
            }
            keys_.resize(frame.key_start);
            unescaped_keys_.resize(frame.unescaped_start);
            values_.resize(frame.value_start);
            Object object;
            if (!detail::ObjectAccess::adopt(object, std::move(members),
                                             options_.duplicate_keys == DuplicateKeys::last_wins)) {
                fail_at(ParseErrorKind::duplicate_key, p_ - 1);
            }
            values_.emplace_back(std::move(object));
        } else {
            Array array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(frame.value_start)),
                        std::make_move_iterator(values_.end()));
            values_.resize(frame.value_start);
            values_.emplace_back(std::move(array));
        }
    }

    // At a '"' that starts a member name; leaves p_ at the value.
    void parse_key() {
        if (p_ == end_ || *p_ != '"') fail(ParseErrorKind::syntax);
        const std::string_view key = parse_string();
        if (key.data() == scratch_.data()) {
            // Unescaped into the scratch string, which the next text reuses.
            keys_.push_back(KeyRef{nullptr, unescaped_keys_.size(), key.size()});
            unescaped_keys_.append(key);
        } else {
            keys_.push_back(KeyRef{key.data(), 0, key.size()});
        }
        skip_ws();
        if (p_ == end_ || *p_ != ':') fail(ParseErrorKind::syntax);
        ++p_;
        skip_ws();
    }

    // Parses one value; containers are opened and left on the frame stack
    // (an empty one is closed at once).
    void parse_value() {
        for (;;) {
            if (p_ == end_) fail(ParseErrorKind::syntax);
            const char c = *p_;
            if (c == '[' || c == '{') {
                const bool is_object = c == '{';
                open_frame(is_object);
                skip_ws();
                if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
                    ++p_;
                    close_frame();
                    return;
                }
                if (is_object) parse_key();
                continue;
            }
            switch (c) {
                case '"':
                    values_.emplace_back(parse_string());
                    return;
                case 't':
                    if (!literal("true")) fail(ParseErrorKind::syntax);
                    values_.emplace_back(true);
                    return;
                case 'f':
                    if (!literal("false")) fail(ParseErrorKind::syntax);
                    values_.emplace_back(false);
                    return;
                case 'n':
                    if (!literal("null")) fail(ParseErrorKind::syntax);
                    values_.emplace_back(nullptr);
                    return;
                case 'N':
                    if (literal("NaN")) {
                        if (!options_.allow_constants) fail_constant("NaN", 3);
                        values_.emplace_back(std::numeric_limits<double>::quiet_NaN());
                        return;
                    }
                    fail(ParseErrorKind::syntax);
                case 'I':
                    if (literal("Infinity")) {
                        if (!options_.allow_constants) fail_constant("Infinity", 8);
                        values_.emplace_back(std::numeric_limits<double>::infinity());
                        return;
                    }
                    fail(ParseErrorKind::syntax);
                default:
                    parse_number();
                    return;
            }
        }
    }

    [[noreturn]] void fail_constant(std::string_view literal_text, std::size_t length) const {
        throw ParseError(ParseErrorKind::constant, static_cast<std::size_t>(p_ - begin_) - length, literal_text);
    }

    // Past the decimal digits starting at p, eight at a time while there
    // are eight bytes left.
    const char* past_digits(const char* p) const {
        while (end_ - p >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, sizeof w);
            // Per byte: its high nibble, and that of the byte plus six (a
            // carry out of a byte only comes from one that is no digit).
            const std::uint64_t nibbles = (w & 0xF0F0F0F0F0F0F0F0ULL) |
                                          (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4);
            if (nibbles != 0x3333333333333333ULL) break;
            p += 8;
        }
        while (p != end_ && *p >= '0' && *p <= '9') ++p;
        return p;
    }

    void parse_number() {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (literal("Infinity")) {
                if (!options_.allow_constants) fail_constant("-Infinity", 9);
                values_.emplace_back(-std::numeric_limits<double>::infinity());
                return;
            }
        }
        const char* int_start = p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_at(ParseErrorKind::syntax, start);
        if (*p_ == '0') {
            ++p_;
        } else {
            p_ = past_digits(p_);
        }
        const char* int_end = p_;
        bool is_float = false;
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            is_float = true;
            p_ = past_digits(p_ + 2);
        }
        const char* mantissa_end = p_;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* q = p_ + 1;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            if (q != end_ && *q >= '0' && *q <= '9') {
                while (q != end_ && *q >= '0' && *q <= '9') ++q;
                is_float = true;
                p_ = q;
            }
        }
        if (!is_float) {
            const auto digits = static_cast<std::size_t>(int_end - int_start);
            if (digits <= 18) {
                const auto v = static_cast<std::int64_t>(digits_value(int_start, int_end, 0));
                values_.emplace_back(negative ? -v : v);
                return;
            }
            if (digits > MAX_INTEGER_DIGITS) fail_at(ParseErrorKind::too_long, start);
            values_.push_back(Value::integer_from_text(std::string_view(start, static_cast<std::size_t>(p_ - start))));
            return;
        }
        if (options_.number_texts != nullptr) {
            options_.number_texts->emplace_back(start, static_cast<std::size_t>(p_ - start));
        }
        double d = 0.0;
        if (exact_double(int_start, int_end, mantissa_end, d)) {
            values_.emplace_back(negative ? -d : d);
            return;
        }
        const auto res = std::from_chars(start, p_, d);
        if (res.ec == std::errc::result_out_of_range) {
            if (leading_exponent(int_start, mantissa_end) > 0) fail_at(ParseErrorKind::non_finite, start);
            d = negative ? -0.0 : 0.0;  // underflow reads as zero
        } else if (res.ec != std::errc() || res.ptr != p_) {
            fail_at(ParseErrorKind::syntax, start);
        }
        if (!std::isfinite(d)) fail_at(ParseErrorKind::non_finite, start);
        values_.emplace_back(d);
    }

    // A number whose digits make an integer of at most 2^53 and whose
    // power of ten is within 10^22 is that integer times or divided by an
    // exactly held power: one correctly rounded operation gives the
    // nearest double (Clinger's fast path). False for any other number.
    bool exact_double(const char* int_start, const char* int_end, const char* mantissa_end, double& out) const {
        const char* fraction = int_end == mantissa_end ? mantissa_end : int_end + 1;
        const auto int_digits = static_cast<std::size_t>(int_end - int_start);
        const auto fraction_digits = static_cast<std::size_t>(mantissa_end - fraction);
        if (int_digits + fraction_digits > 19) return false;
        // Seventeen digits after a non-zero first one are at least 10^16,
        // past 2^53: not worth adding up.
        if (*int_start != '0' && int_digits + fraction_digits > 16) return false;
        const std::uint64_t mantissa = digits_value(fraction, mantissa_end, digits_value(int_start, int_end, 0));
        if (mantissa > (std::uint64_t{1} << 53)) return false;
        int exponent = -static_cast<int>(fraction_digits);
        if (mantissa_end != p_) {
            const char* q = mantissa_end + 1;  // 'e' or 'E'
            const bool exponent_negative = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            if (p_ - q > 3) return false;
            int written = 0;
            for (; q != p_; ++q) written = written * 10 + (*q - '0');
            exponent += exponent_negative ? -written : written;
        }
        static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (exponent < -22 || exponent > 22) return false;
        const auto value = static_cast<double>(mantissa);
        out = exponent < 0 ? value / POWERS[-exponent] : value * POWERS[exponent];
        return true;
    }

    // Decimal exponent of the first significant digit of a number that
    // from_chars found out of range: positive means overflow. An integer
    // part never has a leading zero unless it is "0" alone, so a non-zero
    // one puts its first digit at the power of ten of its length less one.
    long long leading_exponent(const char* digits_start, const char* mantissa_end) const {
        long long position = 0;
        bool found = false;
        const char* q = digits_start;
        while (q != mantissa_end && *q != '.') ++q;
        const auto int_digits = static_cast<long long>(q - digits_start);
        if (*digits_start != '0') {
            found = true;
            position = int_digits - 1;
        } else if (q != mantissa_end) {
            long long frac_index = 0;
            for (++q; q != mantissa_end; ++q) {
                ++frac_index;
                if (*q != '0') {
                    found = true;
                    position = -frac_index;
                    break;
                }
            }
        }
        long long exponent = 0;
        q = mantissa_end;
        if (q != p_) {
            ++q;  // 'e' or 'E'
            bool neg = false;
            if (*q == '+' || *q == '-') {
                neg = *q == '-';
                ++q;
            }
            for (; q != p_; ++q) {
                if (exponent < 1000000000LL) exponent = exponent * 10 + (*q - '0');
            }
            if (neg) exponent = -exponent;
        }
        if (!found) return -1;
        return position + exponent;
    }

    // At a '"': the string's text, viewed in the input when it has no
    // escapes (built only where it is stored), else in the scratch buffer;
    // valid until the next string.
    std::string_view parse_string() {
        ++p_;  // opening quote
        const char* run = p_;
        p_ = skip_plain(p_, end_);
        if (p_ != end_ && *p_ == '"') {
            ++p_;
            return {run, static_cast<std::size_t>(p_ - 1 - run)};
        }
        std::string& out = scratch_;
        out.assign(run, static_cast<std::size_t>(p_ - run));
        for (;;) {
            if (p_ == end_) fail(ParseErrorKind::syntax);
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail(ParseErrorKind::syntax);
            if (c != '\\') {
                run = p_;
                p_ = skip_plain(p_, end_);
                out.append(run, static_cast<std::size_t>(p_ - run));
                continue;
            }
            const char* escape = p_;
            ++p_;
            if (p_ == end_) fail(ParseErrorKind::syntax);
            switch (*p_++) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    char32_t cp = read_hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(ParseErrorKind::lone_surrogate, escape);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
                            fail_at(ParseErrorKind::lone_surrogate, escape);
                        }
                        p_ += 2;
                        const char32_t low = read_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail_at(ParseErrorKind::lone_surrogate, escape);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8::append(out, cp);
                    break;
                }
                default:
                    fail_at(ParseErrorKind::syntax, escape);
            }
        }
    }

    char32_t read_hex4() {
        if (end_ - p_ < 4) fail(ParseErrorKind::syntax);
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = crypto::hex_digit_value(p_[i]);
            if (h < 0) fail(ParseErrorKind::syntax);
            v = (v << 4) | static_cast<char32_t>(h);
        }
        p_ += 4;
        return v;
    }
};

}  // namespace

Value parse(std::string_view text, const ReadOptions& options) {
    StacksLease lease;
    return Parser(text, options, lease.get()).run();
}

}  // namespace brackmoor::json
