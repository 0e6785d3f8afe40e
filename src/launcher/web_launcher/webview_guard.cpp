#include "launcher/web_launcher/webview_guard.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace brackmoor::launcher {

namespace {

// Both views point into the caller's URL and are valid only as long as it is.
struct SplitUrl {
    std::string_view path, query;
};

// Path and query of a URL that passed the resource rule.
SplitUrl split_after_authority(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("http://").size());
    // find_first_of gives npos when nothing follows the authority; min turns that into an empty
    // rest, where substr would throw.
    rest = rest.substr(std::min(rest.find_first_of("/?#"), rest.size()));
    // The fragment goes before '?' is sought, so "/signup#a?b" has no query.
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    const auto q = rest.find('?');
    if (q == std::string_view::npos) {
        return {rest, {}};
    }
    return {rest.substr(0, q), rest.substr(q + 1)};
}

bool lower_hex(std::string_view s, std::size_t digits) {
    return s.size() == digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool allowed_webview_navigation(std::string_view url, int port) noexcept {
    if (port < 1 || port > 65535 || url.empty() || url.size() > MAX_WEBVIEW_NAVIGATION_URL_LENGTH ||
        !url.starts_with("http://")) {
        return false;
    }
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        // Browsers read a backslash in an http URL as a slash, which the split below does not.
        if (u < 32 || u >= 127 || c == '\\') {
            return false;
        }
    }
    std::string_view rest = url.substr(std::string_view("http://").size());
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    // Compared as a whole, so user info, another host name or a missing port is refused, even for
    // port 80.
    return authority == "127.0.0.1:" + std::to_string(port);
}

bool allowed_webview_top_level_navigation(std::string_view url, int port) noexcept {
    if (!allowed_webview_navigation(url, port)) {
        return false;
    }
    auto [path, query] = split_after_authority(url);
    if (path.empty()) {
        path = "/";
    }
    if (path == "/") {
        // "payload=" is 8 characters long; exactly 64 lowercase hex digits must follow.
        return query.empty() || (query.starts_with("payload=") && lower_hex(query.substr(8), 64));
    }
    // Unused places repeat the empty query, which each page accepts. "/reset-password?success=1"
    // passes, "/signup?success=1" does not.
    static constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 6> pages = {{
        {"/signup", {"", "error=1", ""}},
        {"/forgot-password", {"", "sent=1", ""}},
        {"/reset-password", {"", "error=1", "success=1"}},
        {"/_auth/register", {"", "", ""}},
        {"/_auth/reset-password", {"", "", ""}},
        {"/_auth/forgot-password", {"", "", ""}},
    }};
    for (const auto& [page, queries] : pages) {
        if (page == path) {
            return std::find(queries.begin(), queries.end(), query) != queries.end();
        }
    }
    return false;
}

}  // namespace brackmoor::launcher
