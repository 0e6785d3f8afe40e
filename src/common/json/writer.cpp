#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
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

    void number(double d) {
        if (!std::isfinite(d)) throw WriteError(WriteErrorKind::non_finite);
        if (options_.float_style == FloatStyle::integral_as_integer && std::trunc(d) == d) {
            out_.append(numbers::integral_double_text(d));
            return;
        }
        numbers::append_python_repr(out_, d);
    }

    void string(std::string_view s) {
        out_.push_back('"');
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        const auto& classes = options_.ensure_ascii ? ASCII_CLASSES : UTF8_CLASSES;
        std::size_t i = 0;
        while (i < n) {
            std::size_t run = i;
            while (run < n && classes[p[run]] == 0) ++run;
            out_.append(s.data() + i, run - i);
            i = run;
            if (i >= n) break;
            if (classes[p[i]] == 1) {
                short_escape(p[i]);
                ++i;
                continue;
            }
            // Non-ASCII: validate, then copy or escape.
            std::size_t pos = i;
            const auto cp = utf8::decode(s, pos);
            if (!cp) throw WriteError(WriteErrorKind::invalid_utf8);
            if (options_.ensure_ascii) {
                if (*cp >= 0x10000) {
                    const char32_t v = *cp - 0x10000;
                    append_u_escape(out_, 0xD800 + (v >> 10));
                    append_u_escape(out_, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out_, *cp);
                }
            } else {
                out_.append(s.data() + i, pos - i);
            }
            i = pos;
        }
        out_.push_back('"');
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

    void newline(std::size_t depth) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
    }

    void array(const Array& a, std::size_t depth) {
        if (depth > options_.max_depth) throw WriteError(WriteErrorKind::too_deep);
        if (a.empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        const bool pretty = options_.indent >= 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i > 0) out_.append(options_.item_separator);
            if (pretty) newline(depth);
            value(a[i], depth);
        }
        if (pretty) newline(depth - 1);
        out_.push_back(']');
    }

    void member(const Object::Member& m, std::size_t depth, bool first) {
        if (!first) out_.append(options_.item_separator);
        if (options_.indent >= 0) newline(depth);
        string(m.first);
        out_.append(options_.key_separator);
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
            std::vector<const Object::Member*> sorted;
            sorted.reserve(o.size());
            for (const auto& m : o) sorted.push_back(&m);
            // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
            std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            for (std::size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], depth, i == 0);
        } else {
            bool first = true;
            for (const auto& m : o) {
                member(m, depth, first);
                first = false;
            }
        }
        if (options_.indent >= 0) newline(depth - 1);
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

std::string to_document_json(const Value& value) {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ": ";
    o.indent = 2;
    o.sort_keys = true;
    o.ensure_ascii = false;
    o.final_line_feed = true;
    return write(value, o);
}

std::string to_digest_json(const Value& value) { return write(value, canonical_options(false, false)); }

std::string to_ascii_digest_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_ascii_canonical_json_line(const Value& value) { return write(value, canonical_options(true, true)); }

}  // namespace brackmoor::json
