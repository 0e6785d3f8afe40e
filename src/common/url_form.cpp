/*
 * Turns a form text into an ordered list of decoded name and value pairs. The Policy overload
 * checks length, field count and encoding on the raw text, then walks the segments between "&"
 * signs once and passes each half through unescape, which checks the decoded bytes again. One bad
 * segment discards the whole result, so a caller gets the full list or nothing.
 */
#include "common/url_form.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/utf8.hpp"

namespace brackmoor::url_form {

namespace {

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // The difference counts the "%" itself, so 3 means both digits are present; "%4" at
            // the end of the text is refused.
            if (text.size() - i < 3) return std::nullopt;
            const int high = crypto::hex_digit_value(text[i + 1]);
            const int low = crypto::hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The raw text check cannot see this: "%FF" is plain ASCII, yet it decodes to a byte that
    // UTF-8 does not allow.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<Field>> decode(std::string_view text, const Policy& policy) {
    std::vector<Field> fields;
    if (text.size() > policy.max_bytes) return std::nullopt;
    if (text.empty()) return fields;
    // Counted before any decoding, so an oversized form costs one scan.
    const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    // Empty segments count too: "a=1&&b=2" counts as 3, even where the lenient policy then yields
    // two fields.
    if (count > policy.max_fields || !utf8::is_valid(text)) return std::nullopt;
    if (policy.ascii_only && !utf8::is_ascii(text)) return std::nullopt;
    fields.reserve(count);
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = text.find('&', start);
        const std::string_view segment =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The first "=" separates, so "a=b=c" has the value "b=c". In strict mode an empty segment
        // has no "=" and is refused below.
        const std::size_t eq = segment.find('=');
        if (segment.empty() && !policy.require_equals) {
            // skipped
        } else if (eq == std::string_view::npos && policy.require_equals) {
            return std::nullopt;
        } else {
            auto name = unescape(segment.substr(0, eq));
            auto value = unescape(eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1));
            if (!name || !value) return std::nullopt;
            if (value->empty() && !policy.keep_blank_values) return std::nullopt;
            fields.push_back(Field{std::move(*name), std::move(*value)});
        }
        if (amp == std::string_view::npos) break;
        // After a trailing "&" this equals text.size(), which substr still accepts; the last
        // segment is then empty.
        start = amp + 1;
    }
    return fields;
}

std::optional<std::vector<Field>> decode(std::string_view body, std::size_t max_fields) {
    return decode(body, Policy{.max_fields = max_fields});
}

}  // namespace brackmoor::url_form
