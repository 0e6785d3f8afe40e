/*
 * Maps a source URL to its local route by taking the URL apart, decoding it, writing it again in
 * canonical form and refusing it unless the two are identical. Each accepted resource thus has a
 * single spelling and a single route. The route carries a hash of the whole URL, so resources that
 * share a host and a last path segment stay apart. All refusals end in refuse() with the same
 * sentence, and no state is kept between calls.
 */
#include "launcher/shell/mirror_runtime/routes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/first_party_hosts.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher::mirror_runtime {

namespace {

constexpr const char* INVALID_URL = "The source mirror URL is invalid.";

[[noreturn]] void refuse() { throw MirrorRuntimeError(INVALID_URL); }

// Value of the escape starting at text[percent]; only upper-case digits pass.
int escaped_value(std::string_view text, std::size_t percent) {
    // "%2F" gives 2 * 16 + 15 = 47. An escape cut short by the end of the text yields fewer than
    // two digits and is refused.
    const std::string_view digits = text.substr(percent + 1, 2);
    if (!crypto::is_hex(digits, 2, crypto::HexCase::upper)) refuse();
    return crypto::hex_digit_value(digits[0]) * 16 + crypto::hex_digit_value(digits[1]);
}

// Plain decimal 0..65535 without a leading zero.
std::optional<unsigned> parse_port(std::string_view text) noexcept {
    // Five digits at most keep the sum below 100,000, so it cannot overflow before the range
    // check. "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// Decodes one path segment as written (visible ASCII and upper-case escapes)
// and checks what the decoded text may hold.
std::string decode_path_segment(std::string_view written) {
    std::string bytes;
    for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        if (c == '%') {
            bytes.push_back(static_cast<char>(escaped_value(written, i)));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            if (c < 33 || c > 126) refuse();
            bytes.push_back(c);
        }
    }
    // Both limits apply to the decoded bytes, and UTF-8 can be judged only on the whole segment:
    // "%C3%A9" is two bytes but one character.
    if (bytes.empty() || bytes.size() > 255 || !utf8::is_valid(bytes)) refuse();
    // Tested after decoding, so "%2E%2E" is refused like "..".
    if (bytes == "." || bytes == "..") refuse();
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        // A decoded "%" would leave text that looks escaped again ("%252F" becomes "%2F"), and a
        // decoded slash would add a path level.
        if (c == '%' || c == '/' || c == '\\' || u < 32 || u == 127) refuse();
    }
    return bytes;
}

// The query is only checked, never decoded or rewritten; it enters the canonical URL as written.
void check_query(std::string_view query) {
    for (std::size_t i = 0; i < query.size(); ++i) {
        char c = query[i];
        if (c < 33 || c > 126 || c == '#') refuse();
        if (c != '%') continue;
        const int value = escaped_value(query, i);
        // "%20" gives 32 and passes; "%0A" gives 10 and is refused.
        if (value < 32 || value == '%' || value == '/' || value == '\\') refuse();
        i += 2;
    }
}

// This set defines the canonical spelling of a path: its members must be written raw, all other
// bytes as escapes. "%41" is refused because it comes back as "A", and a raw ":" because it comes
// back as "%3A". Changing the set changes which URLs are accepted.
bool keeps_raw(unsigned char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_encoded_segment(std::string& out, std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (keeps_raw(u)) {
            out.push_back(c);
        } else {
            // Byte 0xE9 splits into 14 and 9 and is written "%E9".
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 0x0F]);
        }
    }
}

// The leaf is a readable label only, since the hash tells routes apart. One character comes out
// per code point, so "é.png" becomes "_.png".
std::string route_leaf(std::string_view segment) {
    std::string leaf;
    std::size_t pos = 0;
    while (pos < segment.size() && leaf.size() < MAX_ROUTE_LEAF_CHARS) {
        auto cp = utf8::decode(segment, pos);
        if (!cp) refuse();  // the segment was validated; never reached
        char32_t c = *cp;
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        leaf.push_back(safe ? static_cast<char>(c) : '_');
    }
    // Tested after the cut to 80 characters, because the cut itself can leave a dot at the end.
    // The root URL has no segment and gets the fallback name too.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.back() == '.' || leaf.back() == ' ' ||
        detail::names_windows_device(leaf)) {
        return "asset.body";
    }
    return leaf;
}

}  // namespace

namespace detail {

bool names_windows_device(std::string_view text) noexcept {
    // Without a dot the whole text is the stem; "con.txt" gives "con".
    std::string_view stem = text.substr(0, text.find('.'));
    if (stem.size() != 3 && stem.size() != 4) return false;
    for (std::string_view device : {"AUX", "CON", "NUL", "PRN"}) {
        if (ascii::iequals(stem, device)) return true;
    }
    if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
    const std::string_view prefix = stem.substr(0, 3);
    return ascii::iequals(prefix, "COM") || ascii::iequals(prefix, "LPT");
}

}  // namespace detail

std::string local_route_for_source_url(std::string_view value) {
    // Bounds the work first; from here on the text is ASCII, so bytes and characters are the same.
    if (value.size() > MAX_SOURCE_URL_BYTES || !utf8::is_ascii(value)) refuse();
    if (value.find('#') != std::string_view::npos) refuse();

    std::string_view scheme;
    if (value.starts_with("https://")) {
        scheme = "https";
    } else if (value.starts_with("http://")) {
        scheme = "http";
    } else {
        refuse();
    }
    // The 3 skips "://".
    std::string_view rest = value.substr(scheme.size() + 3);
    std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) refuse();

    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!is_dns_host_name(host)) refuse();
    if (colon != std::string_view::npos) {
        auto port = parse_port(authority.substr(colon + 1));
        if (!port || *port == (scheme == "http" ? 80u : 443u)) refuse();
    }
    if (authority_end == std::string_view::npos || rest[authority_end] != '/') refuse();

    std::string_view after = rest.substr(authority_end);
    std::size_t question = after.find('?');
    std::string_view path = after.substr(0, question);
    std::optional<std::string_view> query;
    if (question != std::string_view::npos) query = after.substr(question + 1);

    if (path.starts_with("//") || path.find('\\') != std::string_view::npos) refuse();
    // The last slash is remembered and cut off before splitting, as it would otherwise leave an
    // empty last segment, which is refused.
    bool directory_form = path.size() > 1 && path.back() == '/';
    std::vector<std::string> segments;
    if (path.size() > 1) {
        std::string_view inner = path.substr(1, path.size() - 1 - (directory_form ? 1 : 0));
        std::size_t start = 0;
        while (true) {
            std::size_t slash = inner.find('/', start);
            std::string_view written =
                inner.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (written.empty()) refuse();
            segments.push_back(decode_path_segment(written));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    if (query) check_query(*query);

    std::string canonical;
    canonical.reserve(value.size());
    canonical.append(scheme).append("://").append(authority).push_back('/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) canonical.push_back('/');
        append_encoded_segment(canonical, segments[i]);
    }
    if (directory_form) canonical.push_back('/');
    if (query && !query->empty()) canonical.append("?").append(*query);
    // This comparison enforces the single spelling; after it, hashing `value` is the same as
    // hashing the canonical URL.
    if (canonical != value) refuse();

    std::string route = "/_mirror/";
    route.append(scheme).push_back('/');
    route.append(host);
    // The server refuses ":" in a request segment, hence "~": "h:8080" becomes "h~8080".
    if (colon != std::string_view::npos) route.append("~").append(authority.substr(colon + 1));
    route.push_back('/');
    // The query is part of the hash, so "a.js?v=1" and "a.js?v=2" get different routes with the
    // same leaf.
    route.append(crypto::sha256_hex(value, crypto::HexCase::lower)).push_back('/');
    route.append(route_leaf(segments.empty() ? std::string_view{} : std::string_view(segments.back())));
    return route;
}

}  // namespace brackmoor::launcher::mirror_runtime
