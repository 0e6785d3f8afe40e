/*
 * Fixes how a source URL becomes the path under which the local mirror serves it. An accepted URL
 * gives /_mirror/, the scheme, the host with its port, a digest of the whole URL and a readable
 * last name. The digest keeps routes apart, so the last name may be shortened or replaced without
 * two URLs meeting. Spellings that are not canonical are refused, all with one sentence, so a
 * resource cannot get a second route through another spelling.
 */
#include "launcher/shell/mirror_runtime/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"

namespace {

using brackmoor::launcher::mirror_runtime::local_route_for_source_url;
using brackmoor::launcher::mirror_runtime::MirrorRuntimeError;

struct Accepted {
    std::string url;
    std::string scheme_and_authority;  // "<scheme>/<authority segment>"
    std::string leaf;
};

// An URL of exactly `size` ASCII bytes whose segments stay short.
std::string url_of_size(std::size_t size) {
    // The prefix has 22 bytes, so size must be at least 23 or the subtraction below wraps round.
    // Each full segment adds 201 bytes. For 8192, 40 of them give 8062 bytes, and a slash with 129
    // letters fills the remaining 130.
    std::string url = "https://h.example.test";
    while (url.size() + 201 < size) url += "/" + std::string(200, 'a');
    url += "/" + std::string(size - url.size() - 1, 'b');
    return url;
}

// Hashes the URL exactly as written, query and port included, in lower-case hex.
std::string digest(const std::string& url) {
    return brackmoor::crypto::sha256_hex(url, brackmoor::crypto::HexCase::lower);
}

TEST(MirrorRoutes, CanonicalUrlsMapToTheirRoute) {
    // The last name comes from the last non-empty path segment after decoding: /a%20b/ gives "a
    // b", and the space becomes an underscore. %C3%A9 is one character in two bytes and gives one
    // underscore. Names are cut at 80 characters. An empty path, a Windows device name in either
    // case, with or without an extension, and a name ending in a dot give asset.body. A port is
    // joined with a tilde, and 443 stays under http because it is not the default there.
    const std::vector<Accepted> cases = {
        {"https://h.example.test:8443/a%20b/", "https/h.example.test~8443", "a_b"},
        {"http://h.example.test/", "http/h.example.test", "asset.body"},
        {"http://h.example.test/a%3Ab", "http/h.example.test", "a_b"},
        {"https://h.example.test/x?a/b", "https/h.example.test", "x"},
        {"https://h.example.test/x?q=%20y", "https/h.example.test", "x"},
        {"https://h.example.test/x/con.txt", "https/h.example.test", "asset.body"},
        {"https://h.example.test/Com1", "https/h.example.test", "asset.body"},
        {"https://h.example.test/lpt9.log", "https/h.example.test", "asset.body"},
        {"https://h.example.test/com10", "https/h.example.test", "com10"},
        {"https://h.example.test/console", "https/h.example.test", "console"},
        {"https://h.example.test/" + std::string(100, 'q'), "https/h.example.test", std::string(80, 'q')},
        {"https://h.example.test/%C3%A9.png", "https/h.example.test", "_.png"},
        {"https://h.example.test/file.", "https/h.example.test", "asset.body"},
        {"https://h.example.test/a/!$&'()*+,;=@~-._", "https/h.example.test", std::string(13, '_') + "-._"},
        {"http://127.0.0.1:8080/x.js", "http/127.0.0.1~8080", "x.js"},
        {"http://h.example.test:0/x", "http/h.example.test~0", "x"},
        {"http://h.example.test:443/x", "http/h.example.test~443", "x"},
        {"http://a-b.example.test/a/b/", "http/a-b.example.test", "b"},
    };
    for (const auto& c : cases) {
        std::string expected = "/_mirror/" + c.scheme_and_authority + "/" + digest(c.url) + "/" + c.leaf;
        // A refusal is caught per row, so one bad URL does not hide the results of the rest.
        try {
            EXPECT_EQ(local_route_for_source_url(c.url), expected) << c.url;
        } catch (const MirrorRuntimeError&) {
            ADD_FAILURE() << "refused " << c.url;
        }
    }
    // Query variants share the leaf but never the route.
    EXPECT_NE(local_route_for_source_url("https://h.example.test/p?a=1"),
              local_route_for_source_url("https://h.example.test/p?a=2"));
}

TEST(MirrorRoutes, EveryOtherFormIsRefusedWithTheFixedSentence) {
    // Many rows sit next to an accepted form. Port 443 is refused under https, where it is the
    // default. %41 is refused because a plain A needs no escape, %c3%a9 because of its lower-case
    // hex digits, and %C3 because it is half a character. A host label of 64 letters is one over
    // the DNS limit of 63.
    const std::vector<std::string> refused = {
        "https://h.example.test:443/a%20b/",
        "http://h.example.test:80/",
        "HTTPS://h.example.test/",
        "https://H.example.test/",
        "https://h.example.test./",
        "https://user@h.example.test/",
        "https://h.example.test/x#frag",
        "https://h.example.test/x#",
        "https://h.example.test",
        "https://h.example.test?x=1",
        "ftp://h.example.test/",
        "https:/h.example.test/",
        "https://[::1]/",
        "https://-h.example.test/",
        "https://h-.example.test/",
        "https://h..example.test/",
        "https://" + std::string(64, 'h') + ".example.test/",
        "https://h_x.example.test/",
        "https://h.example.test:08443/",
        "https://h.example.test:65536/",
        "https://h.example.test:/",
        "https://h.example.test/a//b",
        "https://h.example.test//a",
        "https://h.example.test/a%2Fb",
        "https://h.example.test/a%2fb",
        "https://h.example.test/%41",
        "https://h.example.test/a:b",
        "https://h.example.test/a[b",
        "https://h.example.test/%c3%a9",
        "https://h.example.test/%C3",
        "https://h.example.test/%00",
        "https://h.example.test/%7F",
        "https://h.example.test/./x",
        "https://h.example.test/%2E%2E/x",
        "https://h.example.test/a\\b",
        "https://h.example.test/a%",
        "https://h.example.test/x?",
        "https://h.example.test/x?a=%2F",
        "https://h.example.test/x?a=%25",
        "https://h.example.test/x?a=%00",
        "https://h.example.test/x?a=%1F",
        "https://h.example.test/x?a=%5C",
        "https://h.example.test/x?a=%2f",
        "https://h.example.test/x?a b",
        url_of_size(8193),
        "https://h.example.test/\xC3\xA9",
        "",
    };
    for (const auto& url : refused) {
        try {
            local_route_for_source_url(url);
            // The URL is cut to 80 characters so that the row of 8193 bytes does not flood the
            // report.
            ADD_FAILURE() << "accepted " << url.substr(0, 80);
        } catch (const MirrorRuntimeError& error) {
            EXPECT_STREQ(error.what(), "The source mirror URL is invalid.");
        }
    }
    // The bound is 8,192 ASCII bytes.
    EXPECT_NO_THROW(local_route_for_source_url(url_of_size(8192)));
}

}  // namespace
