/*
 * Checks two URL rules for the embedded web view, both tied to the loopback address and one given
 * port. The top-level rule admits a short list of pages, each with its own permitted queries,
 * while the resource rule admits any path on that origin if the URL is plainly written. Each test
 * walks a table and prints the URL of a failing row.
 */
#include "launcher/web_launcher/webview_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::launcher {
namespace {

// Exactly 64 lowercase digits make a valid payload value. The uppercase twin and a 63-digit cut of
// this one are both refused.
const std::string HEX(64, 'a');
const std::string UPPER_HEX(64, 'A');

TEST(WebViewGuard, TopLevelRule) {
    struct Row {
        std::string url;
        bool allowed;
    };
    // A query belongs to its page: error=1 is fine on signup and reset-password but refused on
    // forgot-password, which takes sent=1. An empty query and a fragment do not change the
    // outcome, but a trailing slash after signup does.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:4242", true},
        {"http://127.0.0.1:4242/", true},
        {"http://127.0.0.1:4242/?", true},
        {"http://127.0.0.1:4242/?payload=" + HEX, true},
        {"http://127.0.0.1:4242/?payload=" + HEX + "#top", true},
        {"http://127.0.0.1:4242/?payload=" + UPPER_HEX, false},
        {"http://127.0.0.1:4242/?payload=" + HEX + "&x=1", false},
        {"http://127.0.0.1:4242/?payload=" + HEX.substr(1), false},
        {"http://127.0.0.1:4242/?other=1", false},
        {"http://127.0.0.1:4242/signup", true},
        {"http://127.0.0.1:4242/signup?error=1", true},
        {"http://127.0.0.1:4242/signup?error=2", false},
        {"http://127.0.0.1:4242/forgot-password?sent=1", true},
        {"http://127.0.0.1:4242/forgot-password?error=1", false},
        {"http://127.0.0.1:4242/reset-password", true},
        {"http://127.0.0.1:4242/reset-password?error=1", true},
        {"http://127.0.0.1:4242/reset-password?success=1#done", true},
        {"http://127.0.0.1:4242/reset-password?sent=1", false},
        {"http://127.0.0.1:4242/_auth/register", true},
        {"http://127.0.0.1:4242/_auth/register?x=1", false},
        {"http://127.0.0.1:4242/_auth/reset-password", true},
        {"http://127.0.0.1:4242/_auth/forgot-password", true},
        {"http://127.0.0.1:4242/_auth/forgot-password?", true},
        {"http://127.0.0.1:4242/index.html", false},
        {"http://127.0.0.1:4242/signup/", false},
        {"http://127.0.0.1:4242/_mirror/app.js", false},
        {"http://127.0.0.1:4243/", false},
        {"http://localhost:4242/", false},
        {"about:blank", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(allowed_webview_top_level_navigation(row.url, 4242), row.allowed) << row.url;
    }
}

TEST(WebViewGuard, ResourceRule) {
    struct Row {
        std::string url;
        int port;
        bool allowed;
    };
    // The prefix is 22 characters long, so 8170 letters bring the URL to exactly 8192, the longest
    // accepted. One more letter is refused.
    const std::string long_ok = "http://127.0.0.1:4242/" + std::string(8192 - 22, 'a');
    ASSERT_EQ(long_ok.size(), 8192U);
    // The origin must match as text, so an uppercase scheme, a leading zero in the port or user
    // information is refused even where a URL parser would reach the same host. Control
    // characters, backslashes and non-ASCII bytes are refused too. Ports 0 and 65536 fail although
    // URL and argument agree.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:4242/_mirror/app.js?v=1#x", 4242, true},
        {"http://127.0.0.1:4242/any/page.html", 4242, true},
        {"http://127.0.0.1:4242?q", 4242, true},
        {long_ok, 4242, true},
        {long_ok + "a", 4242, false},
        {"http://localhost:4242/", 4242, false},
        {"http://127.0.0.1/", 4242, false},
        {"http://127.0.0.1:80/", 80, true},
        {"https://127.0.0.1:4242/", 4242, false},
        {"http://user@127.0.0.1:4242/", 4242, false},
        {"http://user:pw@127.0.0.1:4242/", 4242, false},
        {"http://127.0.0.1:4242/a\tb", 4242, false},
        {"\thttp://127.0.0.1:4242/", 4242, false},
        {"http://127.0.0.1:4242/a\\b", 4242, false},
        {"http://127.0.0.1:4242/\x7f", 4242, false},
        {"http://127.0.0.1:4242/\xc3\xa9", 4242, false},
        {"http://127.0.0.1:04242/", 4242, false},
        {"http://127.0.0.1:4242x/", 4242, false},
        {"http://127.0.0.1:4243/", 4242, false},
        {"http://assets.example.com/art.png", 4242, false},
        {"HTTP://127.0.0.1:4242/", 4242, false},
        {"", 4242, false},
        {"http://127.0.0.1:0/", 0, false},
        {"http://127.0.0.1:65536/", 65536, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(allowed_webview_navigation(row.url, row.port), row.allowed) << row.url;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
