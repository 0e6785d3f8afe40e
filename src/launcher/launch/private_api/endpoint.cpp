/*
 * Turns an address text into the one origin string the launcher uses, or into the reason it is
 * refused. split_url cuts the text into parts and reports only a malformed authority or port;
 * canonicalize_origin then tests scheme, host and port in a fixed order, and the first broken rule
 * decides the refusal. The PrivateServerEndpoint constructor raises that refusal as a
 * LauncherError, so url and is_loopback can rely on the exact form of the stored origin. Nothing
 * here opens a connection or looks up a name.
 */
#include "launcher/launch/private_api/endpoint.hpp"

#include <arpa/inet.h>
#include <idna.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"

namespace brackmoor::launcher {

namespace detail {

namespace {

constexpr std::size_t MAX_ORIGIN_CHARACTERS = 2048;
constexpr std::size_t MAX_HOST_CHARACTERS = 253;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' || c == '.';
}

struct Split {
    std::string scheme{};
    bool has_authority = false;
    bool has_userinfo = false;
    std::string host{};
    // Brackets are cut off host, so this flag is what later tells an IPv6 literal from a name.
    bool bracketed = false;
    // Empty for both "host" and "host:"; a written 0 is kept, so that canonicalize_origin can
    // refuse it under its own reason.
    std::optional<long> port{};
    std::string path{};
    std::string query{};
    std::string fragment{};
};

// RFC 3986 split of an absolute URL; a refusal for a malformed authority.
OriginRefusal split_url(std::string_view text, Split& out) {
    std::size_t colon = text.find(':');
    std::string_view rest = text;
    if (colon != std::string_view::npos && colon > 0 &&
        ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
        bool scheme_ok = true;
        for (std::size_t i = 0; i < colon; ++i) scheme_ok = scheme_ok && is_scheme_character(text[i]);
        if (scheme_ok) {
            out.scheme = ascii::to_lower(text.substr(0, colon));
            rest = text.substr(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        out.has_authority = true;
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last "@" ends the userinfo, so "a@b@host" yields "host". The split only records that
        // userinfo was there, even an empty one; the refusal comes from canonicalize_origin.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            out.has_userinfo = true;
            authority.remove_prefix(at + 1);
        }
        std::string_view port_text;
        bool has_port = false;
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return OriginRefusal::address_invalid;
            // For "[::1]:80" the bracket closes at index 4, so the inner text is the 3 characters
            // "::1" and ":80" is left for the port.
            const std::string_view inner = authority.substr(1, close - 1);
            if (!is_ipv6_literal(inner)) return OriginRefusal::address_invalid;
            out.host = ascii::to_lower(inner);
            out.bracketed = true;
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return OriginRefusal::address_invalid;
                has_port = true;
                port_text = after.substr(1);
            }
        } else {
            // Brackets are accepted only around a whole IPv6 literal, so a stray one inside a name
            // is refused here.
            if (authority.find_first_of("[]") != std::string_view::npos) return OriginRefusal::address_invalid;
            const std::size_t port_colon = authority.rfind(':');
            if (port_colon != std::string_view::npos) {
                has_port = true;
                port_text = authority.substr(port_colon + 1);
                authority = authority.substr(0, port_colon);
            }
            out.host = ascii::to_lower(authority);
        }
        if (has_port && !port_text.empty()) {
            long value = 0;
            for (const char c : port_text) {
                if (!is_digit(c)) return OriginRefusal::port_malformed;
                value = value * 10 + (c - '0');
                // Tested after each digit, so value never exceeds 655359 and cannot overflow
                // however long the text is. "65536" fails on its last digit; "0443" passes as 443.
                if (value > 65535) return OriginRefusal::port_malformed;
            }
            out.port = value;
        }
    }
    // The fragment has to come off before the query, because a "?" after "#" belongs to the
    // fragment: "/a#b?c" has fragment "b?c" and no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    out.path = std::string(rest);
    return OriginRefusal::none;
}

// libidn hands out its result from malloc, so it must go back through free and not delete.
struct IdnaFree {
    void operator()(char* p) const noexcept { std::free(p); }
};

// IDNA 2003 ToASCII (RFC 3490) of a UTF-8 host name.
std::optional<std::string> to_ascii_host(const std::string& host) {
    if (host.empty()) return std::nullopt;
    // The C call below stops at the first NUL and would convert only the part before it, so such a
    // host is refused whole.
    if (host.find('\0') != std::string::npos) return std::nullopt;
    char* raw = nullptr;
    // Flags of 0 leave libidn's STD3 host-name rules off, which is why the caller still puts the
    // result through is_dns_host_name.
    const int rc = idna_to_ascii_8z(host.c_str(), &raw, 0);
    std::unique_ptr<char, IdnaFree> owned(raw);
    if (rc != IDNA_SUCCESS || raw == nullptr) return std::nullopt;
    return ascii::to_lower(std::string(raw));
}

}  // namespace

// Accepts exactly four decimal parts of 0 to 255. "1.2.3" ends with parts at 3, "1.2.3." fails on
// an empty fifth step after the last dot, and "1.2.3.4.5" fails at the dot that follows the fourth
// part.
bool is_ipv4_literal(std::string_view host) noexcept {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < host.size() && is_digit(host[i])) {
            value = value * 10 + (host[i] - '0');
            // Refuses a fourth digit or a value above 255 at once, which also keeps value far from
            // overflow.
            if (i - start >= 3 || value > 255) return false;
            ++i;
        }
        const std::size_t length = i - start;
        // A lone "0" is fine but "01" is not, since some address parsers read a leading zero as
        // octal.
        if (length == 0 || (length > 1 && host[start] == '0')) return false;
        ++parts;
        if (i == host.size()) break;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view host) noexcept {
    if (host.empty() || host.size() > 45) return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(host);
    in6_addr address{};
    return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool is_loopback_host(std::string_view host) noexcept {
    std::string_view trimmed = host;
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (ascii::iequals(trimmed, "localhost")) return true;
    if (is_ipv4_literal(trimmed)) return trimmed.substr(0, 4) == "127.";
    if (is_ipv6_literal(trimmed)) {
        const std::string copy(trimmed);
        in6_addr address{};
        ::inet_pton(AF_INET6, copy.c_str(), &address);
        return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
    }
    return false;
}

CanonicalOrigin canonicalize_origin(std::string_view value, const FirstPartyHosts& first_party) {
    CanonicalOrigin result;
    // scheme and host are filled in only after the last check, so a refused result carries the
    // reason and no parts of the address.
    auto refuse = [&](OriginRefusal refusal) {
        result.refusal = refusal;
        result.origin.clear();
        return result;
    };
    // Counts code points before stripping, so surrounding blanks use up the limit too. Text
    // without a count is refused.
    const std::optional<std::size_t> characters = utf8::code_point_count(value);
    if (!characters || *characters < 1 || *characters > MAX_ORIGIN_CHARACTERS) {
        return refuse(OriginRefusal::address_invalid);
    }
    const std::string_view stripped = text::strip(value);
    Split split;
    if (const OriginRefusal refusal = split_url(stripped, split); refusal != OriginRefusal::none) {
        return refuse(refusal);
    }
    if ((split.scheme != "http" && split.scheme != "https") || !split.has_authority || split.host.empty()) {
        return refuse(OriginRefusal::incomplete);
    }
    if (split.has_userinfo) return refuse(OriginRefusal::credentials);
    // Compares contents, so a bare "?" or "#" at the end passes as empty. It does not reach the
    // origin, which is rebuilt from the parts.
    if (!split.query.empty() || !split.fragment.empty() || (!split.path.empty() && split.path != "/")) {
        return refuse(OriginRefusal::not_origin_only);
    }
    std::string host = split.host;
    // An IPv6 literal skips IDNA. For a name the trailing dots go first, so "host." and "host"
    // become the same origin and are compared with the first-party hosts alike; a host of dots
    // alone ends up empty and is refused.
    if (!split.bracketed) {
        while (!host.empty() && host.back() == '.') host.pop_back();
        const std::optional<std::string> ascii_host = to_ascii_host(host);
        if (!ascii_host) return refuse(OriginRefusal::hostname_invalid);
        host = *ascii_host;
    }
    // Tested on the converted host, because IDNA can map other digit forms to ASCII digits.
    const bool ipv4 = !split.bracketed && is_ipv4_literal(host);
    const bool ipv6 = split.bracketed;
    if (host.size() > MAX_HOST_CHARACTERS ||
        !(ipv4 || ipv6 || host == "localhost" || is_dns_host_name(host))) {
        return refuse(OriginRefusal::hostname_invalid);
    }
    if (!ipv4 && !ipv6 && first_party.contains(host)) return refuse(OriginRefusal::official);
    // Plain http is kept to loopback hosts. This comes before the port test, so http to another
    // host with port 0 reports needs_https.
    if (split.scheme == "http" && !is_loopback_host(host)) return refuse(OriginRefusal::needs_https);
    if (split.port && *split.port == 0) return refuse(OriginRefusal::port_invalid);

    result.scheme = split.scheme;
    result.host = host;
    result.ip_literal = ipv4 || ipv6;
    result.origin = split.scheme + "://" + (ipv6 ? "[" + host + "]" : host);
    if (split.port) result.origin += ":" + std::to_string(*split.port);
    return result;
}

const char* origin_refusal_sentence(OriginRefusal refusal) noexcept {
    switch (refusal) {
        case OriginRefusal::none:
        case OriginRefusal::address_invalid:
        case OriginRefusal::port_malformed: return "The private-server address is invalid.";
        case OriginRefusal::incomplete: return "Enter a complete private-server http(s) address.";
        case OriginRefusal::credentials: return "The private-server address must not contain credentials.";
        case OriginRefusal::not_origin_only: return "The private-server address must contain only its origin.";
        case OriginRefusal::hostname_invalid: return "The private-server hostname is invalid.";
        case OriginRefusal::official: return "Official Brackmoor services are not private-server account endpoints.";
        case OriginRefusal::needs_https: return "A non-local private server must use HTTPS.";
        case OriginRefusal::port_invalid: return "The private-server port is invalid.";
    }
    // Reached only by a value outside the enumerators; the switch covers each named one.
    return "The private-server address is invalid.";
}

}  // namespace detail

PrivateServerEndpoint::PrivateServerEndpoint(std::string_view value, const FirstPartyHosts& first_party) {
    detail::CanonicalOrigin canonical = detail::canonicalize_origin(value, first_party);
    if (canonical.refusal != detail::OriginRefusal::none) {
        throw LauncherError(detail::origin_refusal_sentence(canonical.refusal));
    }
    origin_ = std::move(canonical.origin);
}

std::string PrivateServerEndpoint::url(std::string_view path) const {
    if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos) {
        throw LauncherError("The launcher attempted an invalid private-server route.");
    }
    return origin_ + std::string(path);
}

bool PrivateServerEndpoint::is_loopback() const noexcept {
    // The stored origin always contains "://", so find cannot fail here, and it has no userinfo or
    // path to skip. The first colon after an unbracketed host starts the port; without one, the
    // whole rest is the host.
    const std::size_t start = origin_.find("://") + 3;
    std::string_view host = std::string_view(origin_).substr(start);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return detail::is_loopback_host(host);
}

}  // namespace brackmoor::launcher
