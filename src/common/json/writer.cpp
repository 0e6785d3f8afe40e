#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/numbers.hpp"
#include "common/utf8.hpp"

namespace brackmoor::json {

namespace {

const char* write_sentence(WriteErrorKind kind) noexcept {
    switch (kind) {
        case WriteErrorKind::non_finite:
            return "JSON number is not finite";
        case WriteErrorKind::too_deep:
            return "JSON nesting is too deep";
        case WriteErrorKind::invalid_utf8:
            return "JSON text is not valid UTF-8";
        case WriteErrorKind::not_integer:
            return "JSON number is not an integer";
    }
    return "JSON value cannot be written";
}

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned value) {
    const char buf[6] = {'\\', 'u', HEX[(value >> 12) & 0xF], HEX[(value >> 8) & 0xF], HEX[(value >> 4) & 0xF],
                         HEX[value & 0xF]};
    out.append(buf, 6);
}

// What each byte becomes: 0 copied, 1 short escape or \u00XX, 2 non-ASCII.
constexpr std::array<std::uint8_t, 256> make_byte_classes(bool ensure_ascii) {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    if (ensure_ascii) t[0x7F] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
    return t;
}
constexpr std::array<std::uint8_t, 256> ASCII_CLASSES = make_byte_classes(true);
constexpr std::array<std::uint8_t, 256> UTF8_CLASSES = make_byte_classes(false);

// Only the quote and the backslash are escaped; non-ASCII is still checked.
constexpr std::array<std::uint8_t, 256> make_minimal_classes() {
    std::array<std::uint8_t, 256> t{};
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
    return t;
}
constexpr std::array<std::uint8_t, 256> MINIMAL_CLASSES = make_minimal_classes();

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The high bit set of every zero byte of the word (and perhaps of bytes
// above one, as a borrow only ever runs on past a zero byte): nonzero
// exactly when some byte is zero.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - EVERY_BYTE) & ~w & HIGH_BITS; }

// True when some byte of the eight is not copied as it is: a control
// character, '"', '\\', a byte of a non-ASCII character, or DEL when
// escaping to ASCII. Text is mostly plain, so it is scanned a word at a
// time and only a word with such a byte is looked at byte by byte.
bool word_needs_attention(const unsigned char* p, bool ensure_ascii) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    // High bit: non-ASCII; a byte below 0x20 borrows into it; a quote or
    // backslash is a zero byte after the XOR.
    std::uint64_t hits = w | ((w - EVERY_BYTE * 0x20) & ~w) | zero_bytes(w ^ (EVERY_BYTE * '"')) |
                         zero_bytes(w ^ (EVERY_BYTE * '\\'));
    if (ensure_ascii) hits |= zero_bytes(w ^ (EVERY_BYTE * 0x7F));
    return (hits & HIGH_BITS) != 0;
}

// Up to the first eight bytes of a key as a big-endian number, zero
// padded: where two of these differ they order the keys as their bytes do.
std::uint64_t key_prefix(std::string_view key) {
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), 8);
    for (std::size_t i = 0; i < n; ++i) prefix = (prefix << 8) | static_cast<unsigned char>(key[i]);
    return n == 0 ? 0 : prefix << (8 * (8 - n));
}

struct SortedMember {
    std::uint64_t prefix;
    const Object::Member* member;
};

class Writer {
public:
    Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

    void value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::null:
                out_.append("null");
                return;
            case Value::Kind::boolean:
                out_.append(v.as_bool() ? "true" : "false");
                return;
            case Value::Kind::integer: {
                std::array<char, 24> buf{};
                const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v.as_int64());
                out_.append(buf.data(), res.ptr);
                return;
            }
            case Value::Kind::big_integer:
                out_.append(v.as_big_integer().digits);
                return;
            case Value::Kind::number:
                number(v.as_double());
                return;
            case Value::Kind::string:
                string(v.as_string());
                return;
            case Value::Kind::array:
                array(v.as_array(), depth + 1);
                return;
            case Value::Kind::object:
                object(v.as_object(), depth + 1);
                return;
        }
    }

private:
    std::string& out_;
    const WriteOptions& options_;
    // The item separator, a line feed and the deepest indentation needed
    // so far: the start of every line in a pretty form is one append of a
    // part of it.
    std::string line_start_ = std::string(options_.item_separator) + "\n";
    const bool pretty_ = options_.indent >= 0;
    // The quote that closes a key and the key separator, as one append.
    const std::string key_closing_ = std::string(1, '"').append(options_.key_separator);
    // The members of every object being written, sorted, as a stack: each
    // object uses the part above where it found the stack's top.
    std::vector<SortedMember> sorted_;

    void number(double d) {
        if (options_.integers_only) throw WriteError(WriteErrorKind::not_integer);
        if (!std::isfinite(d)) throw WriteError(WriteErrorKind::non_finite);
        if (options_.float_style == FloatStyle::integral_as_integer && std::trunc(d) == d) {
            out_.append(numbers::integral_double_text(d));
            return;
        }
        numbers::append_python_repr(out_, d);
    }

    // Plain bytes and valid non-ASCII characters that stay as they are go
    // out in runs; only escapes interrupt a run. `closing` is the closing
    // quote with whatever follows it at once (a key's separator).
    void string(std::string_view s, std::string_view closing = "\"") {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        const bool minimal = options_.escape_quote_and_backslash_only;
        const bool ascii = options_.ensure_ascii && !minimal;
        const auto& classes = minimal ? MINIMAL_CLASSES : ascii ? ASCII_CLASSES : UTF8_CLASSES;
        std::size_t i = plain_prefix(p, n, 0, classes, ascii);
        // Short and plain, as most keys are: quotes and text in one append.
        if (i == n && 1 + n + closing.size() <= SHORT_PIECE) {
            std::array<char, SHORT_PIECE> piece;
            piece[0] = '"';
            std::memcpy(piece.data() + 1, s.data(), n);
            std::memcpy(piece.data() + 1 + n, closing.data(), closing.size());
            out_.append(piece.data(), 1 + n + closing.size());
            return;
        }
        out_.push_back('"');
        std::size_t run = 0;
        for (; i < n; i = plain_prefix(p, n, i, classes, ascii)) {
            if (classes[p[i]] == 2) {
                std::size_t pos = i;
                const auto cp = utf8::decode(s, pos);
                if (!cp) throw WriteError(WriteErrorKind::invalid_utf8);
                if (!ascii) {
                    i = pos;
                    continue;
                }
                out_.append(s.data() + run, i - run);
                if (*cp >= 0x10000) {
                    const char32_t v = *cp - 0x10000;
                    append_u_escape(out_, 0xD800 + (v >> 10));
                    append_u_escape(out_, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out_, *cp);
                }
                i = pos;
            } else {
                out_.append(s.data() + run, i - run);
                short_escape(p[i]);
                ++i;
            }
            run = i;
        }
        out_.append(s.data() + run, n - run);
        out_.append(closing);
    }

    static constexpr std::size_t SHORT_PIECE = 48;

    // Where the first byte at or after i that is not copied as it is stands.
    static std::size_t plain_prefix(const unsigned char* p, std::size_t n, std::size_t i,
                                    const std::array<std::uint8_t, 256>& classes, bool ascii) {
        while (i + 8 <= n && !word_needs_attention(p + i, ascii)) i += 8;
        while (i < n && classes[p[i]] == 0) ++i;
        return i;
    }

    void short_escape(unsigned char c) {
        switch (c) {
            case '"':
                out_.append("\\\"");
                return;
            case '\\':
                out_.append("\\\\");
                return;
            case '\b':
                out_.append("\\b");
                return;
            case '\f':
                out_.append("\\f");
                return;
            case '\n':
                out_.append("\\n");
                return;
            case '\r':
                out_.append("\\r");
                return;
            case '\t':
                out_.append("\\t");
                return;
            default:
                append_u_escape(out_, c);
        }
    }

    // The separator before every item but the first, then in a pretty form
    // the line break and indentation.
    void item_start(std::size_t depth, bool first) {
        const std::size_t separator = options_.item_separator.size();
        if (!pretty_) {
            if (!first) out_.append(line_start_.data(), separator);
            return;
        }
        const std::size_t end = separator + 1 + static_cast<std::size_t>(options_.indent) * depth;
        if (line_start_.size() < end) line_start_.resize(end, ' ');
        const std::size_t begin = first ? separator : 0;
        out_.append(line_start_.data() + begin, end - begin);
    }

    // Before the closing bracket of a non-empty container.
    void container_end(std::size_t depth) {
        if (pretty_) item_start(depth, true);
    }

    void array(const Array& a, std::size_t depth) {
        if (depth > options_.max_depth) throw WriteError(WriteErrorKind::too_deep);
        if (a.empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
            item_start(depth, i == 0);
            value(a[i], depth);
        }
        container_end(depth - 1);
        out_.push_back(']');
    }

    void member(const Object::Member& m, std::size_t depth, bool first) {
        item_start(depth, first);
        string(m.first, key_closing_);
        value(m.second, depth);
    }

    void object(const Object& o, std::size_t depth) {
        if (depth > options_.max_depth) throw WriteError(WriteErrorKind::too_deep);
        if (o.empty()) {
            out_.append("{}");
            return;
        }
        out_.push_back('{');
        if (options_.sort_keys) {
            const std::size_t base = sorted_.size();
            for (const auto& m : o) sorted_.push_back({key_prefix(m.first), &m});
            // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
            std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
                      [](const SortedMember& a, const SortedMember& b) {
                          if (a.prefix != b.prefix) return a.prefix < b.prefix;
                          return a.member->first < b.member->first;
                      });
            // By index: members written below push onto the same stack.
            for (std::size_t i = 0; i < o.size(); ++i) member(*sorted_[base + i].member, depth, i == 0);
            sorted_.resize(base);
        } else {
            bool first = true;
            for (const auto& m : o) {
                member(m, depth, first);
                first = false;
            }
        }
        container_end(depth - 1);
        out_.push_back('}');
    }
};

WriteOptions canonical_options(bool ensure_ascii, bool final_line_feed) {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    o.sort_keys = true;
    o.ensure_ascii = ensure_ascii;
    o.final_line_feed = final_line_feed;
    return o;
}

}  // namespace

WriteError::WriteError(WriteErrorKind kind) : Error(write_sentence(kind)), kind_(kind) {}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
    const std::size_t original = out.size();
    try {
        Writer(out, options).value(value, 0);
    } catch (...) {
        out.resize(original);
        throw;
    }
    if (options.final_line_feed) out.push_back('\n');
}

std::string write(const Value& value, const WriteOptions& options) {
    std::string out;
    write_to(out, value, options);
    return out;
}

std::string to_answer_json(const Value& value) {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    o.ensure_ascii = false;
    return write(value, o);
}

std::string to_python_default_json(const Value& value) { return write(value, WriteOptions{}); }

std::string to_compact_json(const Value& value) {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return write(value, o);
}

void append_document_json(std::string& out, const Value& value) {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ": ";
    o.indent = 2;
    o.sort_keys = true;
    o.ensure_ascii = false;
    o.final_line_feed = true;
    write_to(out, value, o);
}

std::string to_document_json(const Value& value) {
    std::string out;
    append_document_json(out, value);
    return out;
}

std::string to_digest_json(const Value& value) { return write(value, canonical_options(false, false)); }

std::string to_ascii_digest_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_contract_digest_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_achievement_rule_digest_json(const Value& value) {
    return write(value, canonical_options(true, false));
}

std::string to_ascii_canonical_json_line(const Value& value) { return write(value, canonical_options(true, true)); }

std::string to_tuf_canonical_json(const Value& value) {
    WriteOptions o = canonical_options(false, false);
    o.escape_quote_and_backslash_only = true;
    o.integers_only = true;
    return write(value, o);
}

}  // namespace brackmoor::json
