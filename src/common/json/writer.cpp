#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "common/json/detail.hpp"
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

// Appends to a string through a pointer: the string is grown ahead of the
// writing and cut to what was written when the sink ends, so that the
// many small appends of a document are plain copies.
class Sink {
public:
    explicit Sink(std::string& s) : s_(s) { restart(); }
    // Writes over a scratch string from its start; its size stays, so its
    // room is never filled again, and written() tells what is text.
    struct Scratch {};
    Sink(std::string& s, Scratch) : s_(s), cut_(false), pos_(s.data()), end_(s.data() + s.size()) {}
    ~Sink() { finish(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    std::size_t written() const noexcept { return static_cast<std::size_t>(pos_ - s_.data()); }

    // Cuts the string to what was written; writing may go on after restart().
    void finish() noexcept {
        if (!cut_) return;
        s_.resize(static_cast<std::size_t>(pos_ - s_.data()));
        end_ = pos_ = s_.data() + s_.size();
    }
    void restart() noexcept { end_ = pos_ = s_.data() + s_.size(); }

    // Room for n bytes at the returned pointer; advance() past what was used.
    [[gnu::always_inline]] char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
        return pos_;
    }
    void advance(char* to) noexcept { pos_ = to; }

    [[gnu::always_inline]] void append(const char* p, std::size_t n) {
        char* at = room(n);
        copy(at, p, n);
        pos_ = at + n;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(char c) {
        if (pos_ == end_) grow(1);
        *pos_++ = c;
    }

    // Most of what a document appends is a few bytes (keys, separators,
    // short texts): two overlapping fixed-size moves the compiler inlines
    // beat a call of memcpy for a length it cannot see.
    [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t n) noexcept {
        if (n > 16) {
            std::memcpy(to, from, n);
        } else if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

private:
    std::string& s_;
    bool cut_ = true;
    char* pos_ = nullptr;
    char* end_ = nullptr;

    void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(pos_ - s_.data());
        // Doubling; within a caller's reservation only the new part is filled.
        s_.resize(std::max({used + n, 2 * s_.size(), std::size_t{4096}}));
        pos_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
};

void append_u_escape(Sink& out, unsigned value) {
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

// What word_needs_attention adds to a word so that DEL gets its high bit
// (0x7F + 1) when escaping to ASCII, and nothing otherwise.
constexpr std::uint64_t delete_probe(bool ensure_ascii) { return ensure_ascii ? EVERY_BYTE : 0; }

// True when some byte of the eight is not copied as it is: a control
// character, '"', '\\', a byte of a non-ASCII character, or DEL when
// escaping to ASCII. Text is mostly plain, so it is scanned a word at a
// time and only a word with such a byte is looked at byte by byte.
[[gnu::always_inline]] inline bool word_needs_attention(std::uint64_t w, std::uint64_t probe) {
    // High bit: non-ASCII; DEL plus the probe carries into it (a carry out
    // of a byte only starts at a non-ASCII one); a byte below 0x20 borrows
    // into it; a quote or backslash is a zero byte after the XOR.
    const std::uint64_t hits = w | (w + probe) | ((w - EVERY_BYTE * 0x20) & ~w) |
                               zero_bytes(w ^ (EVERY_BYTE * '"')) | zero_bytes(w ^ (EVERY_BYTE * '\\'));
    return (hits & HIGH_BITS) != 0;
}

[[gnu::always_inline]] inline bool word_needs_attention(const unsigned char* p, std::uint64_t probe) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return word_needs_attention(w, probe);
}

// Objects up to this size are sorted by insertion.
constexpr std::size_t SMALL_OBJECT = 16;

struct SortedMember {
    std::uint64_t prefix;
    const Object::Member* member;
};

struct Plan;

// A run of items of one container, written into a piece of its own: the
// items [begin, end) of an array, or the members [begin, end) of an object
// in the order they are written.
struct Task {
    const Array* array = nullptr;
    const Object::Member* const* members = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t depth = 0;
    std::size_t piece = 0;
    std::size_t weight = 0;
};

class Writer {
public:
    Writer(std::string& out, const WriteOptions& options, Plan* plan = nullptr)
        : out_(out), options_(options), plan_(plan) {}
    Writer(std::string& scratch, Sink::Scratch tag, const WriteOptions& options)
        : out_(scratch, tag), options_(options), plan_(nullptr) {}

    std::size_t written() const noexcept { return out_.written(); }

    void value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::null:
                out_.append("null");
                return;
            case Value::Kind::boolean:
                out_.append(v.as_bool() ? "true" : "false");
                return;
            case Value::Kind::integer: {
                char* at = out_.room(numbers::INT64_MAX_CHARS);
                out_.advance(numbers::write_int64(at, v.as_int64()));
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

    // The items [begin, end) of a container at `depth`, each with the
    // separator and line start before it.
    void items(const Array& a, std::size_t begin, std::size_t end, std::size_t depth) {
        for (std::size_t i = begin; i < end; ++i) {
            item_start(depth, i == 0);
            value(a[i], depth);
        }
    }
    void members(const Object::Member* const* m, std::size_t begin, std::size_t end, std::size_t depth) {
        for (std::size_t i = begin; i < end; ++i) member(*m[i], depth, i == 0);
    }

private:
    Sink out_;
    const WriteOptions& options_;
    Plan* plan_;
    // The item separator, a line feed and the deepest indentation needed
    // so far: the start of every line in a pretty form is one append of a
    // part of it.
    std::string line_start_ = std::string(options_.item_separator) + "\n";
    const bool pretty_ = options_.indent >= 0;
    // The one character between items of a one-line form, or 0.
    const char single_separator_ = !pretty_ && options_.item_separator.size() == 1 ? options_.item_separator[0] : 0;
    const bool ascii_ = options_.ensure_ascii && !options_.escape_quote_and_backslash_only;
    const std::uint64_t probe_ = delete_probe(ascii_);
    const std::array<std::uint8_t, 256>& classes_ = options_.escape_quote_and_backslash_only ? MINIMAL_CLASSES
                                                    : ascii_                                 ? ASCII_CLASSES
                                                                                             : UTF8_CLASSES;
    // The quote that closes a key and the key separator, as one append.
    const std::string key_closing_ = std::string(1, '"').append(options_.key_separator);
    // The members of every object being written, sorted, as a stack: each
    // object uses the part above where it found the stack's top.
    std::vector<SortedMember> sorted_;
    // By depth, the written order (member indices) of the last object
    // sorted there.
    std::vector<std::vector<std::uint32_t>> last_orders_;

    void number(double d) {
        if (options_.integers_only) throw WriteError(WriteErrorKind::not_integer);
        if (!std::isfinite(d)) throw WriteError(WriteErrorKind::non_finite);
        if (options_.float_style == FloatStyle::integral_as_integer && std::trunc(d) == d) {
            out_.append(numbers::integral_double_text(d));
            return;
        }
        char* at = out_.room(numbers::PYTHON_REPR_MAX_CHARS);
        out_.advance(numbers::write_python_repr(at, d));
    }

    // Plain bytes and valid non-ASCII characters that stay as they are go
    // out in runs; only escapes interrupt a run. `closing` is the closing
    // quote with whatever follows it at once (a key's separator).
    [[gnu::always_inline]] void string(std::string_view s, std::string_view closing = "\"") {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        const auto& classes = classes_;
        std::size_t i = plain_prefix(p, n, 0, classes, probe_);
        // Plain, as most keys and texts are: quotes and text in one go.
        if (i == n) {
            const std::size_t length = 1 + n + closing.size();
            char* at = out_.room(length);
            *at = '"';
            Sink::copy(at + 1, s.data(), n);
            Sink::copy(at + 1 + n, closing.data(), closing.size());
            out_.advance(at + length);
            return;
        }
        escaped_string(s, closing, i);
    }

    // The rest of string() from the first byte at i that is not copied as
    // it is; kept out of line so that the plain case stays small.
    [[gnu::noinline]] void escaped_string(std::string_view s, std::string_view closing, std::size_t i) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        const bool ascii = ascii_;
        const auto& classes = classes_;
        out_.push_back('"');
        std::size_t run = 0;
        for (; i < n; i = plain_prefix(p, n, i, classes, probe_)) {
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

    // Where the first byte at or after i that is not copied as it is stands.
    [[gnu::always_inline]] static std::size_t plain_prefix(const unsigned char* p, std::size_t n, std::size_t i,
                                    const std::array<std::uint8_t, 256>& classes, std::uint64_t probe) {
        while (i + 8 <= n && !word_needs_attention(p + i, probe)) i += 8;
        if (i == n) return n;
        // A tail shorter than a word as one word too: the last eight bytes,
        // or for a short text two overlapping halves (a byte seen twice
        // changes nothing).
        if (i + 8 > n && n >= 8) {
            if (!word_needs_attention(p + n - 8, probe)) return n;
        } else if (n >= 4 && n < 8 && i == 0) {
            std::uint32_t head = 0;
            std::uint32_t tail = 0;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + n - 4, 4);
            if (!word_needs_attention(head | (std::uint64_t{tail} << 32), probe)) return n;
        }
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
        if (single_separator_ != 0) {
            if (!first) out_.push_back(single_separator_);
            return;
        }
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

    // Containers stay out of line: folded into value(), they crowd the
    // path every scalar takes.
    [[gnu::noinline]] void array(const Array& a, std::size_t depth) {
        if (depth > options_.max_depth) throw WriteError(WriteErrorKind::too_deep);
        if (a.empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        if (plan_ == nullptr || !split(a.size(), depth, [&](std::size_t i) -> const Value& { return a[i]; },
                                       Task{.array = &a})) {
            Unplanned unplanned(plan_);
            items(a, 0, a.size(), depth);
        }
        container_end(depth - 1);
        out_.push_back(']');
    }

    void member(const Object::Member& m, std::size_t depth, bool first) {
        item_start(depth, first);
        string(m.first, key_closing_);
        value(m.second, depth);
    }

    [[gnu::noinline]] void object(const Object& o, std::size_t depth) {
        if (depth > options_.max_depth) throw WriteError(WriteErrorKind::too_deep);
        if (o.empty()) {
            out_.append("{}");
            return;
        }
        out_.push_back('{');
        if (plan_ != nullptr && planned_object(o, depth)) {
            container_end(depth - 1);
            out_.push_back('}');
            return;
        }
        Unplanned unplanned(plan_);
        const std::uint32_t* const order = options_.sort_keys ? key_order(o, depth) : nullptr;
        if (order != nullptr) {
            const Object::Member* const members = o.members().data();
            for (std::size_t i = 0; i < o.size(); ++i) member(members[order[i]], depth, i == 0);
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

    // The member indices of o in key order, valid while o's members are
    // written (they are one level deeper), or nullptr when that is their
    // insertion order (a document read back from its own text). Tried
    // first: what fitted the last object at this depth, since the records
    // of a collection share their keys; only when neither fits are the
    // keys sorted.
    const std::uint32_t* key_order(const Object& o, std::size_t depth) {
        const std::size_t n = o.size();
        const Object::Member* const members = o.members().data();
        if (depth >= last_orders_.size()) last_orders_.resize(depth + 1);
        // Empty: insertion order fitted last time.
        std::vector<std::uint32_t>& order = last_orders_[depth];
        if (order.size() == n && in_key_order(members, order.data(), n)) return order.data();
        if (in_key_order(members, static_cast<const std::uint32_t*>(nullptr), n)) {
            order.clear();
            return nullptr;
        }
        const std::size_t base = sort_members(o);
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(sorted_[base + i].member - members);
        sorted_.resize(base);
        return order.data();
    }

    // Whether the keys of members[order[0..n)] (members[0..n) when order is
    // nullptr) strictly increase: keys are unique, so exactly when that is
    // their sorted order.
    static bool in_key_order(const Object::Member* members, const std::uint32_t* order, std::size_t n) {
        const auto at = [&](std::size_t i) -> const std::string& {
            return members[order != nullptr ? order[i] : i].first;
        };
        std::uint64_t previous = detail::key_head(at(0));
        for (std::size_t i = 1; i < n; ++i) {
            const std::string& key = at(i);
            const std::uint64_t prefix = detail::key_head(key);
            if (prefix < previous || (prefix == previous && !(at(i - 1) < key))) return false;
            previous = prefix;
        }
        return true;
    }

    // Pushes the members of o onto the sorted stack in written order;
    // returns where they start.
    std::size_t sort_members(const Object& o) {
        const std::size_t base = sorted_.size();
        sorted_.resize(base + o.size());
        SortedMember* const first = sorted_.data() + base;
        // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
        const auto before = [](const SortedMember& a, const SortedMember& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return a.member->first < b.member->first;
        };
        if (o.size() <= SMALL_OBJECT) {
            // Insertion sort as the members come.
            std::size_t count = 0;
            for (const auto& m : o) {
                const SortedMember next{detail::key_head(m.first), &m};
                std::size_t at = count++;
                for (; at > 0 && before(next, first[at - 1]); --at) first[at] = first[at - 1];
                first[at] = next;
            }
        } else {
            std::size_t count = 0;
            for (const auto& m : o) first[count++] = {detail::key_head(m.first), &m};
            std::sort(first, first + count, before);
        }
        return base;
    }

    // An object of a planned write that is large enough to split: its
    // members in written order go to the plan, and are split as an array's
    // items are.
    bool planned_object(const Object& o, std::size_t depth);

    // Splits the items of a large container of a planned write (see Plan).
    // False, with nothing written, when it is too small to be worth it.
    template <class At>
    // `weights`, when given, are the items' weights in order.
    bool split(std::size_t n, std::size_t depth, At at, Task proto, std::vector<std::size_t> weights = {});

    // Writes a container's inside without planning: it was found small, so
    // nothing in it is weighed again.
    class Unplanned {
    public:
        explicit Unplanned(Plan*& plan) : plan_(plan), saved_(plan) { plan = nullptr; }
        ~Unplanned() { plan_ = saved_; }
        Unplanned(const Unplanned&) = delete;
        Unplanned& operator=(const Unplanned&) = delete;

    private:
        Plan*& plan_;
        Plan* saved_;
    };
};

// ---- Planned writes: one document in pieces, written by several threads ----
//
// The planning writer writes the structure near the top of the document
// (brackets, keys, separators, indentation) into "glue" pieces itself and
// hands each run of items of a large container to a task with a piece of
// its own. Run in order, the pieces are exactly the serial text.

// Containers below this nesting depth are never split: the records of a
// domain sit at depth four.
constexpr std::size_t MAX_SPLIT_DEPTH = 5;
// Below this estimated weight (about the number of values) a container is
// written in one piece.
constexpr std::size_t MIN_TASK_WEIGHT = 4096;
// Pieces a split container aims for, per thread, so that threads finishing
// early find work.
constexpr std::size_t PIECES_PER_THREAD = 3;
// Elements assumed below a container the weight does not look into.
constexpr std::size_t ASSUMED_ELEMENT_WEIGHT = 8;
// Threads per document, the caller's included.
constexpr std::size_t MAX_THREADS = 8;

// Items of a container beyond which what it holds is estimated from this
// many evenly spaced ones: the records of a large collection are much
// alike, and weighing each of them in full cost more than writing them.
constexpr std::size_t WEIGHED_ITEMS = 32;

// The sum of weigh(i) over the n items of a container, or its estimate
// from an evenly spaced sample when there are many.
template <class Weigh>
std::size_t sum_of_weights(std::size_t n, Weigh weigh) {
    std::size_t sum = 0;
    if (n <= WEIGHED_ITEMS) {
        for (std::size_t i = 0; i < n; ++i) sum += weigh(i);
        return sum;
    }
    for (std::size_t k = 0; k < WEIGHED_ITEMS; ++k) sum += weigh(k * n / WEIGHED_ITEMS);
    return sum / WEIGHED_ITEMS * n + sum % WEIGHED_ITEMS * n / WEIGHED_ITEMS;
}

// About the number of values of v to `levels` levels down, with a
// container further down counted by its length and a string by its size:
// cheap, and near enough to share out the work.
std::size_t weight(const Value& v, int levels) {
    switch (v.kind()) {
        case Value::Kind::string:
            return 1 + v.as_string().size() / 32;
        case Value::Kind::array: {
            const Array& a = v.as_array();
            if (levels == 0) return 1 + a.size() * ASSUMED_ELEMENT_WEIGHT;
            return 1 + sum_of_weights(a.size(), [&](std::size_t i) { return weight(a[i], levels - 1); });
        }
        case Value::Kind::object: {
            const Object::Member* const m = v.as_object().members().data();
            if (levels == 0) return 1 + v.as_object().size() * ASSUMED_ELEMENT_WEIGHT;
            return 1 + sum_of_weights(v.as_object().size(),
                                      [&](std::size_t i) { return 1 + weight(m[i].second, levels - 1); });
        }
        default:
            return 1;
    }
}

// The weights of the n items at(i) of a container, in order. Many items
// are each weighed by their own length alone (read in place, without
// following them), scaled by what an evenly spaced sample of them weighs
// in full.
template <class At>
[[gnu::noinline]] std::vector<std::size_t> item_weights(std::size_t n, At at) {
    std::vector<std::size_t> weights(n);
    if (n <= WEIGHED_ITEMS) {
        for (std::size_t i = 0; i < n; ++i) weights[i] = weight(at(i), 2);
        return weights;
    }
    for (std::size_t i = 0; i < n; ++i) weights[i] = weight(at(i), 0);
    std::size_t full = 0;
    std::size_t shallow = 0;
    for (std::size_t k = 0; k < WEIGHED_ITEMS; ++k) {
        const std::size_t i = k * n / WEIGHED_ITEMS;
        full += weight(at(i), 2);
        shallow += weights[i];
    }
    // Every weight is at least 1, so shallow is too.
    const double scale = static_cast<double>(full) / static_cast<double>(shallow);
    for (auto& w : weights) w = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(w) * scale));
    return weights;
}

struct Plan {
    std::size_t threads = 1;
    std::string glue;
    // The glue pieces in order; the place of a task's piece stays empty.
    std::vector<std::string> pieces;
    std::vector<Task> tasks;
    // Written member orders of split objects; a deque keeps them in place.
    std::deque<std::vector<const Object::Member*>> member_orders;
    std::size_t total_weight = 0;

    // Ends the current glue piece and gives the next piece to a task.
    void add_task(Task task) {
        pieces.push_back(std::move(glue));
        glue.clear();
        task.piece = pieces.size();
        pieces.emplace_back();
        total_weight += task.weight;
        tasks.push_back(task);
    }
};

bool Writer::planned_object(const Object& o, std::size_t depth) {
    if (depth > MAX_SPLIT_DEPTH) return false;
    // Weighed once here, in written order below, and handed to split().
    const Object::Member* first = o.members().data();
    const std::vector<std::size_t> weights =
        item_weights(o.size(), [&](std::size_t i) -> const Value& { return first[i].second; });
    std::size_t total = 0;
    for (const std::size_t w : weights) total += w;
    if (total < 2 * MIN_TASK_WEIGHT) return false;
    auto& order = plan_->member_orders.emplace_back();
    order.reserve(o.size());
    // A document read back from its own text has its keys in order already.
    if (options_.sort_keys && !in_key_order(first, static_cast<const std::uint32_t*>(nullptr), o.size())) {
        const std::size_t base = sort_members(o);
        for (std::size_t i = base; i < sorted_.size(); ++i) order.push_back(sorted_[i].member);
        sorted_.resize(base);
    } else {
        for (const auto& m : o) order.push_back(&m);
    }
    const auto* members = order.data();
    std::vector<std::size_t> ordered(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) ordered[i] = weights[static_cast<std::size_t>(members[i] - first)];
    const bool done = split(o.size(), depth, [&](std::size_t i) -> const Value& { return members[i]->second; },
                            Task{.members = members}, std::move(ordered));
    if (!done) throw std::logic_error("JSON object was weighed twice differently");
    return true;
}

template <class At>
bool Writer::split(std::size_t n, std::size_t depth, At at, Task proto, std::vector<std::size_t> weights) {
    if (depth > MAX_SPLIT_DEPTH) return false;
    std::size_t total = 0;
    if (weights.empty()) weights = item_weights(n, at);
    for (const std::size_t w : weights) total += w;
    if (total < 2 * MIN_TASK_WEIGHT) return false;
    const std::size_t target = std::max(MIN_TASK_WEIGHT, total / (plan_->threads * PIECES_PER_THREAD));
    proto.depth = depth;
    std::size_t run_weight = 0;
    auto end_run = [&](std::size_t end) {
        if (proto.begin < end) {
            Task task = proto;
            task.end = end;
            task.weight = run_weight;
            // The glue written so far becomes a piece of its own.
            out_.finish();
            plan_->add_task(task);
            out_.restart();
        }
        proto.begin = end;
        run_weight = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Value& item = at(i);
        if (weights[i] >= target && (item.is_array() || item.is_object())) {
            // Large itself: planned in turn, in its place among the runs.
            end_run(i);
            if (proto.array != nullptr) {
                item_start(depth, i == 0);
                value(item, depth);
            } else {
                member(*proto.members[i], depth, i == 0);
            }
            proto.begin = i + 1;
            continue;
        }
        run_weight += weights[i];
        if (run_weight >= target) end_run(i + 1);
    }
    end_run(n);
    return true;
}

// Threads for one document: the processors that the one-minute load average
// leaves idle, at most MAX_THREADS, at least the caller's. On a busy machine
// helper threads only wait for a processor and slow the commit down.
// The processor count is read once and the load at most once a second: a
// commit should not pay for system files that seldom change.
std::size_t team_size() {
    static const std::size_t cpus = std::max(1U, std::thread::hardware_concurrency());
    static std::atomic<std::int64_t> sampled_at{std::numeric_limits<std::int64_t>::min()};
    static std::atomic<std::size_t> idle{cpus};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = sampled_at.load(std::memory_order_relaxed);
    if ((last == std::numeric_limits<std::int64_t>::min() || now - last >= 1000) &&
        sampled_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        double load = 0;
        if (::getloadavg(&load, 1) == 1) {
            idle.store(load >= static_cast<double>(cpus) ? 1 : cpus - static_cast<std::size_t>(load),
                       std::memory_order_relaxed);
        }
    }
    return std::clamp<std::size_t>(idle.load(std::memory_order_relaxed), 1, MAX_THREADS);
}

// Helper threads that planned writes share, started when first needed and
// kept for the life of the process: starting threads for every document
// cost more than writing a small one.
class Team {
public:
    static Team& shared() {
        static Team team;
        return team;
    }

    // Calls work() on the caller's thread and on up to `helpers` threads of
    // the team at once; returns when every call has returned. work() must
    // not throw and must leave nothing for calls that start late.
    void run(std::size_t helpers, const std::function<void()>& work) { run(helpers, work, work); }

    // The same with `caller` on the caller's thread instead of work();
    // caller() must not throw either, and returns only once nothing is left
    // for a helper to start.
    void run(std::size_t helpers, const std::function<void()>& work, const std::function<void()>& caller) {
        // A child forked from this process has none of its threads.
        if (helpers == 0 || ::getpid() != owner_) {
            caller();
            return;
        }
        Job job{.work = &work, .wanted = helpers};
        {
            std::lock_guard lock(mutex_);
            while (threads_.size() < std::min(helpers, MAX_THREADS - 1)) {
                try {
                    threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
                } catch (const std::system_error&) {
                    break;  // no more threads now: those there and the caller do it all
                }
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        caller();
        std::unique_lock lock(mutex_);
        // The caller ran out of work: a helper starting now would find none.
        job.wanted = job.started;
        std::erase(jobs_, &job);
        done_.wait(lock, [&] { return job.finished == job.started; });
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

private:
    struct Job {
        const std::function<void()>* work = nullptr;
        std::size_t wanted = 0;
        std::size_t started = 0;
        std::size_t finished = 0;
    };

    Team() = default;
    ~Team() = default;

    Job* open_job() {
        for (Job* job : jobs_) {
            if (job->started < job->wanted) return job;
        }
        return nullptr;
    }

    void serve(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            Job* job = nullptr;
            if (!wake_.wait(lock, stop, [&] { return (job = open_job()) != nullptr; })) return;
            ++job->started;
            lock.unlock();
            (*job->work)();
            lock.lock();
            ++job->finished;
            done_.notify_all();
        }
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable done_;
    std::vector<Job*> jobs_;
    // Last: stopped and joined first when the process ends.
    std::vector<std::jthread> threads_;
};

// Runs the tasks of a plan on up to plan.threads threads (the caller's
// one of them), task i into buffers[i] from its start, and gives the views
// of every piece in order. The first failure in document order is thrown.
// With a sink, the caller hands the pieces to it in order as they are done
// (helping with tasks nobody has taken when it has to wait); what the sink
// throws stops the tasks not yet begun and passes on.
std::vector<std::string_view> run_tasks(const Plan& plan, const WriteOptions& options, std::size_t size_hint,
                                        std::vector<std::string>& buffers, const PieceSink* sink) {
    const std::size_t count = plan.tasks.size();
    if (buffers.size() < count) buffers.resize(count);
    // The glue's views now; a task's once it is written.
    std::vector<std::string_view> views(plan.pieces.begin(), plan.pieces.end());
    std::vector<std::exception_ptr> failures(count);
    const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[count]);
    for (std::size_t i = 0; i < count; ++i) done[i].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto abandoned = [] { return std::make_exception_ptr(std::logic_error("JSON pieces were abandoned")); };
    // Task i into buffers[i]; its view once written.
    const auto write_task = [&](std::size_t i) {
        const Task& task = plan.tasks[i];
        std::string& out = buffers[i];
        if (size_hint > 0 && plan.total_weight > 0) {
            const auto share = static_cast<std::size_t>(static_cast<double>(size_hint) *
                                                        static_cast<double>(task.weight) /
                                                        static_cast<double>(plan.total_weight) * 1.1);
            // Filled once; a kept buffer is written over as it is.
            if (out.size() < share) out.resize(share);
        }
        Writer writer(out, Sink::Scratch{}, options);
        if (task.array != nullptr) {
            writer.items(*task.array, task.begin, task.end, task.depth);
        } else {
            writer.members(task.members, task.begin, task.end, task.depth);
        }
        views[task.piece] = std::string_view(out.data(), writer.written());
    };
    const auto run_task = [&](std::size_t i) {
        if (stopped.load(std::memory_order_relaxed)) {
            failures[i] = abandoned();
        } else {
            try {
                write_task(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
        done[i].store(true, std::memory_order_release);
        done[i].notify_one();
    };
    const std::function<void()> work = [&] {
        for (std::size_t i = next++; i < count; i = next++) run_task(i);
    };
    std::exception_ptr sink_failure;
    // The caller with a sink: every piece out in order, a run of finished
    // ones at a time.
    const std::function<void()> stream = [&] {
        try {
            std::size_t task = 0;  // the first task not yet handed on
            std::size_t from = 0;  // the first piece not yet handed on
            for (std::size_t piece = 0; piece < views.size(); ++piece) {
                if (task >= count || plan.tasks[task].piece != piece) continue;
                if (!done[task].load(std::memory_order_acquire)) {
                    if (from < piece) (*sink)(std::span(views).subspan(from, piece - from));
                    from = piece;
                    while (!done[task].load(std::memory_order_acquire)) {
                        const std::size_t i = next++;
                        if (i < count) {
                            run_task(i);
                        } else {
                            done[task].wait(false, std::memory_order_acquire);
                        }
                    }
                }
                // A failed piece ends the text: what follows it is never handed on.
                if (failures[task]) std::rethrow_exception(failures[task]);
                ++task;
            }
            if (from < views.size()) (*sink)(std::span(views).subspan(from));
        } catch (...) {
            sink_failure = std::current_exception();
            stopped.store(true, std::memory_order_relaxed);
            // Tasks nobody took are never begun.
            for (std::size_t i = next++; i < count; i = next++) failures[i] = abandoned();
        }
    };
    if (count > 0) {
        const std::size_t helpers = std::min(plan.threads, count) - 1;
        if (sink != nullptr) {
            Team::shared().run(helpers, work, stream);
        } else {
            Team::shared().run(helpers, work);
        }
    } else if (sink != nullptr) {
        stream();
    }
    if (sink_failure) std::rethrow_exception(sink_failure);
    for (auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return views;
}

WriteOptions document_options() {
    WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ": ";
    o.indent = 2;
    o.sort_keys = true;
    o.ensure_ascii = false;
    o.final_line_feed = true;
    return o;
}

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

// Scratch a thread keeps between writes; a larger one is released.
constexpr std::size_t KEPT_SCRATCH_BYTES = 8U << 20;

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
    // Written into a buffer this thread keeps, so its pages are warm and it
    // seldom grows, then copied out once at its final size.
    thread_local std::string scratch;
    std::string out;
    {
        Writer writer(scratch, Sink::Scratch{}, options);
        writer.value(value, 0);
        const std::size_t n = writer.written();
        out.reserve(n + 1);
        out.assign(scratch.data(), n);
    }
    if (scratch.size() > KEPT_SCRATCH_BYTES) std::string().swap(scratch);
    if (options.final_line_feed) out.push_back('\n');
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

void append_document_json(std::string& out, const Value& value) { write_to(out, value, document_options()); }

std::size_t DocumentPieces::held_bytes() const noexcept {
    std::size_t held = 0;
    for (const auto& buffer : buffers_) held += buffer.capacity();
    for (const auto& glue : glue_) held += glue.capacity();
    return held;
}

void write_document_json_pieces(const Value& value, DocumentPieces& into, std::size_t size_hint, std::size_t threads) {
    stream_document_json_pieces(value, into, PieceSink{}, size_hint, threads);
}

void stream_document_json_pieces(const Value& value, DocumentPieces& into, const PieceSink& sink, std::size_t size_hint,
                                 std::size_t threads) {
    into.views_.clear();
    into.glue_.clear();
    into.size_ = 0;
    const WriteOptions options = document_options();
    Plan plan;
    plan.threads = threads == 0 ? team_size() : std::min(threads, MAX_THREADS);
    if (plan.threads == 1) {
        // Nobody to share the work with: planning would only cost.
        if (into.buffers_.empty()) into.buffers_.emplace_back();
        std::string& out = into.buffers_.front();
        if (out.size() < size_hint) out.resize(size_hint);
        std::size_t n = 0;
        {
            Writer writer(out, Sink::Scratch{}, options);
            writer.value(value, 0);
            n = writer.written();
        }
        if (n == out.size()) out.push_back('\n');
        out[n] = '\n';
        const std::string_view text(out.data(), n + 1);
        if (sink) sink(std::span(&text, 1));
        into.views_.push_back(text);
        into.size_ = n + 1;
        return;
    }
    std::vector<std::string_view> views;
    try {
        Writer(plan.glue, options, &plan).value(value, 0);
        plan.glue.push_back('\n');
        plan.pieces.push_back(std::move(plan.glue));
        views = run_tasks(plan, options, size_hint, into.buffers_, sink ? &sink : nullptr);
    } catch (const WriteError&) {
        // The serial writer meets the first fault in document order and
        // throws what it throws.
        std::string serial;
        append_document_json(serial, value);
        throw std::logic_error("JSON document failed only in pieces");
    }
    // Moving the vector keeps its strings where they are, so the glue's
    // views stay good.
    into.glue_ = std::move(plan.pieces);
    into.views_ = std::move(views);
    for (const auto& view : into.views_) into.size_ += view.size();
}

std::vector<std::string> document_json_pieces(const Value& value, std::size_t size_hint, std::size_t threads) {
    DocumentPieces pieces;
    write_document_json_pieces(value, pieces, size_hint, threads);
    return {pieces.views().begin(), pieces.views().end()};
}

std::string to_document_json(const Value& value) { return write(value, document_options()); }

std::string to_digest_json(const Value& value) { return write(value, canonical_options(false, false)); }

std::string to_ascii_digest_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_contract_digest_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_achievement_rule_digest_json(const Value& value) {
    return write(value, canonical_options(true, false));
}

std::string to_launch_context_json(const Value& value) { return write(value, canonical_options(true, false)); }

std::string to_ascii_canonical_json_line(const Value& value) { return write(value, canonical_options(true, true)); }

std::string to_tuf_canonical_json(const Value& value) {
    WriteOptions o = canonical_options(false, false);
    o.escape_quote_and_backslash_only = true;
    o.integers_only = true;
    return write(value, o);
}

}  // namespace brackmoor::json
