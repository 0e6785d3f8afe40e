/*
 * Runs the local mirror server on a loopback port and talks to it over raw sockets. Most of the
 * work follows one path: write a root folder, construct LocalMirrorRuntime with its options, call
 * start, read the port from address and send requests. A root with a manifest is served only under
 * a pinned digest, while a root without one is served as flat files. The later tests hold
 * connections open, read slowly or delete files during a request, to show that deadlines and stop
 * free the handlers. Trickler and Tricklers supply the slow clients, each on its own thread.
 */
#include "launcher/shell/mirror_runtime/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "support/mirror_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_client.hpp"

namespace {

namespace mr = brackmoor::launcher::mirror_runtime;
namespace json = brackmoor::json;
using brackmoor::testing::TempDir;
using brackmoor::testing::WireResponse;
using brackmoor::testing::Mirror;
using brackmoor::testing::sha_lower;
using brackmoor::testing::sha_upper;
using brackmoor::testing::write_file;

// One raw request; the answer must be the last thing on the connection.
WireResponse http_exchange(std::uint16_t port, std::string_view request) {
    // A HEAD answer can name a Content-Length without sending a body, so the reader is told the
    // method and does not wait for bytes that never come.
    return brackmoor::testing::one_shot_exchange(port, request, request.starts_with("HEAD "));
}

// Builds a complete request with the one Host value that the server accepts, the numeric address
// with its port.
std::string get(std::uint16_t port, std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

// Listed in the order in which they are sent, because the tests compare the sequence of names and
// not just their presence.
const std::vector<std::string> SECURITY_HEADER_NAMES = {
    "X-Content-Type-Options",       "Referrer-Policy",           "Permissions-Policy", "X-Frame-Options",
    "Cross-Origin-Resource-Policy", "Cross-Origin-Opener-Policy",
};

// Catches only the runtime's own error type; another exception escapes and fails the test. The
// action may cover construction, start or both, as either can refuse.
std::string start_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const mr::MirrorRuntimeError& error) {
        return error.what();
    }
    return "<started>";
}

TEST(MirrorServer, ServedRouteAnswersWithItsHeadersInOrder) {
    Mirror mirror;
    // write_manifest both writes the file and returns its digest, so the manifest is on disk
    // before the runtime is constructed.
    mr::LocalMirrorRuntime runtime(mirror.dir.path(), {.expected_manifest_sha256 = mirror.write_manifest()});
    runtime.start();
    // No port is set in the options, so the real one is known only after start.
    const std::uint16_t port = runtime.address().second;
    EXPECT_EQ(runtime.origin(), "http://127.0.0.1:" + std::to_string(port));

    struct Expect {
        std::string url;
        std::string body;
        std::string type;
        std::vector<std::string> cache;  // header names after the security headers
    } cases[] = {
        {"https://www.example.test/", "<!doctype html><p>home</p>\n", "text/html; charset=utf-8",
         {"Cache-Control", "Pragma", "Connection"}},
        {"https://assets.example.test/app.js", "console.log(1);\n", "application/javascript; charset=utf-8",
         {"Cache-Control", "Connection"}},
    };
    for (const auto& c : cases) {
        for (std::string_view method : {"GET", "HEAD"}) {
            // The query and the fragment take no part in finding the route, so the plain body is
            // expected.
            WireResponse reply = http_exchange(port, get(port, Mirror::route_of(c.url) + "?cache=1#x", method));
            ASSERT_EQ(reply.status, 200) << c.url;
            std::vector<std::string> names = {"Server", "Date", "Content-Type", "Content-Length"};
            names.insert(names.end(), SECURITY_HEADER_NAMES.begin(), SECURITY_HEADER_NAMES.end());
            names.insert(names.end(), c.cache.begin(), c.cache.end());
            // Compares the whole list, so a header that is added, dropped or moved fails here.
            // HEAD must give the same headers as GET.
            EXPECT_EQ(reply.names(), names);
            EXPECT_EQ(reply.header("Server"), "DovuvudiRizivu");
            EXPECT_EQ(reply.header("Content-Type"), c.type);
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
            // The row with three entries is the HTML page, which must not be stored. The script
            // may be stored but has to be checked again before use.
            EXPECT_EQ(reply.header("Cache-Control"), c.cache.size() == 3 ? "no-store, max-age=0" : "no-cache");
            EXPECT_EQ(reply.header("Connection"), "close");
            // The Content-Length checked above stays that of the full body even for HEAD; only the
            // bytes are left out.
            EXPECT_EQ(reply.body, method == "GET" ? c.body : "");
        }
    }
}

TEST(MirrorServer, RefusedRequestsGetTheirStatusAndPlainText) {
    Mirror mirror;
    mr::LocalMirrorRuntime runtime(mirror.dir.path(), {.expected_manifest_sha256 = mirror.write_manifest()});
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A route that really exists, so the rows about Host, body and method fail for that reason
    // alone and not because the resource is missing.
    const std::string served = Mirror::route_of("https://www.example.test/");

    // 400 is for a request the server will not interpret, 404 for a well-formed target that is not
    // served, and 405 for another method. The long target has 2049 bytes, a slash and 2048
    // letters, and gets 414, as does a target with non-ASCII bytes. The manifest and inventory
    // bodies get the same 404 as an unknown route, so the answer does not tell that they exist.
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* text;
    } cases[] = {
        {"Host localhost", "GET " + served + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 400,
         "Request rejected."},
        {"no Host", "GET " + served + " HTTP/1.1\r\n\r\n", 400, "Request rejected."},
        {"two Hosts", "GET " + served + " HTTP/1.1\r\n" + host + host + "\r\n", 400, "Request rejected."},
        {"Host without port", "GET " + served + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "Request rejected."},
        {"GET with a body", "GET " + served + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 400,
         "Request rejected."},
        {"chunked GET", "GET " + served + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "Request rejected."},
        {"malformed request line", "GET\r\n" + host + "\r\n", 400, "Request rejected."},
        {"target beginning with //", "GET //www.example.test/ HTTP/1.1\r\n" + host + "\r\n", 400,
         "Request rejected."},
        {"encoded slash", "GET /a%2Fb HTTP/1.1\r\n" + host + "\r\n", 400, "Request rejected."},
        {"dot-dot segment", "GET /a/../manifest.private.json HTTP/1.1\r\n" + host + "\r\n", 400, "Request rejected."},
        {"device name", "GET /con.txt HTTP/1.1\r\n" + host + "\r\n", 400, "Request rejected."},
        {"segment ending in a dot", "GET /a. HTTP/1.1\r\n" + host + "\r\n", 400, "Request rejected."},
        {"target over the bound", "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414,
         "Request rejected."},
        {"non-ASCII target", "GET /\xC3\xA9 HTTP/1.1\r\n" + host + "\r\n", 414, "Request rejected."},
        {"route not in the manifest", get(port, "/_mirror/https/www.example.test/" + std::string(64, '0') + "/x"),
         404, "Resource unavailable."},
        {"the manifest itself", get(port, "/manifest.private.json"), 404, "Resource unavailable."},
        {"inventory body", get(port, Mirror::route_of("https://assets.example.test/blob")), 404,
         "Resource unavailable."},
        {"DELETE", get(port, served, "DELETE"), 405, "Method not allowed."},
        {"POST", "POST " + served + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, "Method not allowed."},
    };
    for (const auto& c : cases) {
        WireResponse reply = http_exchange(port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // The refusal text always ends in one newline, which the table leaves out.
        EXPECT_EQ(reply.body, std::string(c.text) + "\n") << c.name;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store, max-age=0") << c.name;
        // Allow belongs to 405 alone and must be absent from the other refusals.
        EXPECT_EQ(reply.has_header("Allow"), c.status == 405) << c.name;
        if (c.status == 405) {
            EXPECT_EQ(reply.header("Allow"), "GET, HEAD") << c.name;
        }
    }
}

TEST(MirrorServer, BodyChangedOnDiskIsNeverServed) {
    Mirror mirror;
    mr::LocalMirrorRuntime runtime(mirror.dir.path(), {.expected_manifest_sha256 = mirror.write_manifest()});
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    const std::string home = "<!doctype html><p>home</p>\n";
    // Bodies are stored under their own lower-case SHA-256, so the path can be worked out from the
    // text.
    const auto home_file = mirror.dir.path() / "objects" / "sha256" / (sha_lower(home) + ".body");
    const std::string home_route = Mirror::route_of("https://www.example.test/");
    const std::string js_route = Mirror::route_of("https://assets.example.test/app.js");

    std::string changed = home;
    // One letter changes and the length stays the same, so only comparing the digest at request
    // time can notice it.
    changed[3] = 'D';
    write_file(home_file, changed);
    WireResponse reply = http_exchange(port, get(port, home_route));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "Mirror integrity check failed.\n");
    // The failure is limited to the changed body; other routes go on working.
    EXPECT_EQ(http_exchange(port, get(port, js_route)).status, 200);

    write_file(home_file, home + "more");
    EXPECT_EQ(http_exchange(port, get(port, home_route)).status, 503);
    std::filesystem::remove(home_file);
    EXPECT_EQ(http_exchange(port, get(port, home_route)).status, 404);
    // The link leads to a file with exactly the right bytes, so the 404 shows that links are not
    // followed, whatever they point to.
    write_file(home_file.string() + ".real", home);
    std::filesystem::create_symlink(home_file.filename().string() + ".real", home_file);
    EXPECT_EQ(http_exchange(port, get(port, home_route)).status, 404);
}

TEST(MirrorServer, OnlyAValidPinnedManifestStarts) {
    struct Case {
        const char* name;
        std::function<std::string(Mirror&)> pin;  // writes the manifest, gives the pin passed in
        const char* error;
    } cases[] = {
        {"valid", [](Mirror& m) { return m.write_manifest(); }, "<started>"},
        {"without inventoryBodies",
         [](Mirror& m) {
             json::Value v = m.manifest();
             // Leaving out this member is allowed, unlike an empty list of routes in the last row.
             v.as_object().erase("inventoryBodies");
             return m.write_manifest(json::to_document_json(v));
         },
         "<started>"},
        {"lower-case pin",
         [](Mirror& m) {
             std::string pin = m.write_manifest();
             // The cast matters because tolower is undefined for negative char values. The row
             // shows that the case of the pin does not count.
             for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return pin;
         },
         "<started>"},
        {"pin off by one digit",
         [](Mirror& m) {
             std::string pin = m.write_manifest();
             // Picks a digit that differs from the present one in either case, so the pin stays
             // well formed but is wrong.
             pin[10] = pin[10] == 'A' ? 'B' : 'A';
             return pin;
         },
         "The mirror inventory could not be verified."},
        {"schemaVersion 1.0",
         [](Mirror& m) {
             json::Value v = m.manifest();
             // The version has to be an integer; neither 1.0 nor true may pass as 1.
             v.at("schemaVersion") = 1.0;
             return m.write_manifest(json::to_document_json(v));
         },
         "The mirror inventory could not be verified."},
        {"schemaVersion true",
         [](Mirror& m) {
             json::Value v = m.manifest();
             v.at("schemaVersion") = true;
             return m.write_manifest(json::to_document_json(v));
         },
         "The mirror inventory could not be verified."},
        {"repeated member name",
         [](Mirror& m) {
             std::string text = json::to_compact_json(m.manifest());
             // Position 1 is just after the opening brace. The repeated name is put into the text
             // because an object with unique members could not express it.
             text.insert(1, "\"generator\":\"again\",");
             return m.write_manifest(text);
         },
         "The mirror inventory could not be verified."},
        {"route row with eight members",
         [](Mirror& m) {
             // One unknown member is enough to refuse the row, so the set of names is closed.
             m.routes[0].as_object().insert_or_assign("extra", 1);
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"octet-stream route",
         [](Mirror& m) {
             m.routes[0].at("contentType") = "application/octet-stream";
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"route URL also an inventory URL",
         [](Mirror& m) {
             // One URL may not be both served and listed as inventory.
             m.inventory.push_back(m.row("https://www.example.test/", "other", "", false));
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"route URL not canonical",
         [](Mirror& m) {
             m.routes[0].at("url") = "https://WWW.example.test/";
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"two rows, one route",
         [](Mirror& m) {
             m.routes.push_back(m.routes[0]);
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"body differs from its row",
         [](Mirror& m) {
             // The new body has the same length as the old one, and the row keeps the old digest.
             // Start therefore has to hash the bodies and not just compare sizes.
             write_file(m.dir.path() / "objects" / "sha256" / (sha_lower("console.log(1);\n") + ".body"),
                        "console.log(2);\n");
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
        {"no empty routeBodies",
         [](Mirror& m) {
             m.routes.clear();
             return m.write_manifest();
         },
         "The mirror inventory could not be verified."},
    };
    for (const auto& c : cases) {
        Mirror mirror;
        // The pin function has to run before construction, since it writes the manifest and may
        // change bodies on disk.
        std::string pin = c.pin(mirror);
        EXPECT_EQ(start_error([&] {
                      mr::LocalMirrorRuntime runtime(mirror.dir.path(), {.expected_manifest_sha256 = pin});
                      runtime.start();
                  }),
                  c.error)
            << c.name;
    }

    Mirror unpinned;
    // The digest returned here is dropped. A root that holds a manifest must not start without a
    // pin, so it cannot fall back to flat files.
    unpinned.write_manifest();
    EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(unpinned.dir.path()).start(); }),
              "The mirror inventory requires a pinned identity.");
    // The reverse case: the pin is well formed but the folder holds no manifest.
    TempDir empty;
    EXPECT_EQ(start_error([&] {
                  mr::LocalMirrorRuntime(empty.path(), {.expected_manifest_sha256 = std::string(64, 'A')}).start();
              }),
              "The pinned mirror inventory is unavailable.");
    // The list of index routes is empty, yet giving one at all already selects flat mode, which
    // conflicts with the pin.
    EXPECT_EQ(start_error([&] {
                  mr::LocalMirrorRuntime(unpinned.dir.path(), {.expected_manifest_sha256 = unpinned.write_manifest(),
                                                               .index_routes = std::vector<mr::IndexRoute>{}})
                      .start();
              }),
              "Manifest routes and flat index routes cannot be combined.");
    EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(empty.path() / "missing").start(); }),
              "The mirror root is unavailable.");
    // The link leads to an existing folder, so it is refused for being a link and not for being
    // missing.
    std::filesystem::create_directory_symlink(empty.path(), unpinned.dir.path() / "link");
    EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(unpinned.dir.path() / "link").start(); }),
              "The mirror root is unavailable.");
}

TEST(MirrorServer, ConstructionRefusesBadArguments) {
    TempDir dir;
    // These faults are found in the constructor, without start. 127 and 8193 lie just outside the
    // range of the request-target bound. The file bound must be above zero and at most 64 MiB, and
    // 67,108,865 is one byte more. Giving shell bytes without their digest, route and policy is
    // refused as well.
    struct Case {
        const char* name;
        mr::MirrorRuntimeOptions options;
        const char* error;
    } cases[] = {
        {"host name", {.host = "localhost"}, "The mirror may bind only to numeric loopback."},
        {"any address", {.host = "0.0.0.0"}, "The mirror may bind only to numeric loopback."},
        {"port", {.port = 65536}, "The mirror port is invalid."},
        {"negative port", {.port = -1}, "The mirror port is invalid."},
        {"target bound low", {.max_request_target_bytes = 127}, "The request-target bound is invalid."},
        {"target bound high", {.max_request_target_bytes = 8193}, "The request-target bound is invalid."},
        {"file bound", {.max_file_bytes = 0}, "The file-size bound is invalid."},
        {"file bound high", {.max_file_bytes = 67'108'865}, "The file-size bound is invalid."},
        {"manifest pin", {.expected_manifest_sha256 = "ABC"}, "The expected manifest identity is invalid."},
        {"shell alone", {.shell_bytes = "x"}, "The community shell configuration is invalid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(dir.path(), c.options); }), c.error) << c.name;
    }
    EXPECT_EQ(start_error([] { mr::LocalMirrorRuntime(std::filesystem::path{}); }), "A mirror root is required.");
}

// Holds the token once, between fixed text, so a test can see that only the token is replaced.
constexpr std::string_view POLICY = "default-src 'self' __MIRROR_LOOPBACK_ORIGIN__; img-src 'self'";

// Puts the policy into the given number of meta elements and the token into a base element too, so
// substitution has to reach more than the policy.
std::string shell_document(std::string_view policy, int elements = 1) {
    std::string doc = "<!doctype html><html><head>";
    for (int i = 0; i < elements; ++i) {
        doc += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
    }
    return doc + "<base href=\"__MIRROR_LOOPBACK_ORIGIN__/\"></head><body>shell</body></html>\n";
}

// The digest is taken from the body passed in, so even a faulty shell passes the identity check
// and must be refused for its policy.
mr::MirrorRuntimeOptions shell_options(const std::string& pin, const std::string& body) {
    return {.expected_manifest_sha256 = pin,
            .shell_bytes = body,
            .expected_shell_sha256 = sha_upper(body),
            .shell_route = "/community/",
            .shell_csp = std::string(POLICY)};
}

TEST(MirrorServer, CommunityShellIsServedWithItsPolicyForTheBoundPort) {
    Mirror mirror;
    const std::string pin = mirror.write_manifest();
    mr::LocalMirrorRuntime runtime(mirror.dir.path(), shell_options(pin, shell_document(POLICY)));
    for (int round = 0; round < 2; ++round) {  // a restart substitutes the new port
        runtime.start();
        const std::uint16_t port = runtime.address().second;
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        WireResponse reply = http_exchange(port, get(port, "/community/"));
        ASSERT_EQ(reply.status, 200);
        // The expected policy is built from the port of this round, so an answer left over from
        // the first start would fail in the second if the port differs.
        const std::string policy = "default-src 'self' " + origin + "; img-src 'self'";
        EXPECT_EQ(reply.header("Content-Security-Policy"), policy);
        // Places 0 to 3 are Server, Date, Content-Type and Content-Length, so the policy comes
        // directly before the security headers.
        EXPECT_EQ(reply.names()[4], "Content-Security-Policy");
        EXPECT_EQ(reply.body.find("__MIRROR_LOOPBACK_ORIGIN__"), std::string::npos);
        // The policy in the document must equal the one in the header; browsers apply both, and a
        // difference would block resources that one of them allows.
        EXPECT_NE(reply.body.find("content=\"" + policy + "\""), std::string::npos);
        EXPECT_NE(reply.body.find("<base href=\"" + origin + "/\">"), std::string::npos);
        runtime.stop();
        EXPECT_FALSE(runtime.is_running());
        EXPECT_EQ(start_error([&] { runtime.address(); }), "The local mirror is not running.");
    }

    std::string one_off = std::string(POLICY);
    // Replaces the closing quote with x, which leaves the length unchanged. The document then
    // disagrees with the configured policy in its last character.
    one_off.back() = 'x';
    for (const std::string& body : {shell_document(POLICY, 2), shell_document(one_off)}) {
        mr::LocalMirrorRuntime bad(mirror.dir.path(), shell_options(pin, body));
        // The contents of the shell are checked in start, while a bad route below is refused by
        // the constructor.
        EXPECT_EQ(start_error([&] { bad.start(); }), "The community shell could not be verified.");
        EXPECT_FALSE(bad.is_running());
    }
    auto options = shell_options(pin, shell_document(POLICY));
    // Paths under /_mirror/ belong to manifest routes, so the shell may not take one.
    options.shell_route = "/_mirror/x/";
    EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(mirror.dir.path(), options); }),
              "The community shell configuration is invalid.");
    options.shell_route = "/Community/%41";
    EXPECT_EQ(start_error([&] { mr::LocalMirrorRuntime(mirror.dir.path(), options); }),
              "The community shell configuration is invalid.");
}

TEST(MirrorServer, FlatModeServesCanonicalFilesAndDeclaredIndexRoutes) {
    TempDir dir;
    // The upper-case extension must still give the HTML type, while the path itself is requested
    // exactly as written.
    write_file(dir.path() / "site" / "page.HTML", "<p>page</p>");
    write_file(dir.path() / "site" / "data.bin", "raw");
    write_file(dir.path() / "docs" / "index.html", "<p>docs</p>");
    std::filesystem::create_symlink("page.HTML", dir.path() / "site" / "alias.html");
    // No pin and no manifest, so files are served by their path. A folder answers only where an
    // index route names a file for it, which is why /docs/ works and /site/ gives 404.
    mr::LocalMirrorRuntime runtime(
        dir.path(), {.index_routes = std::vector<mr::IndexRoute>{{"/docs/", "docs/index.html"}},
                     .max_file_bytes = 16});
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    // The file has 17 bytes, one over the limit of 16, and is created after start. The answer 413
    // in place of 404 shows that flat mode looks at the disk when asked.
    write_file(dir.path() / "site" / "big.txt", "12345678901234567");

    struct Case {
        std::string target;
        int status;
        std::string type;
    } cases[] = {
        {"/site/page.HTML", 200, "text/html; charset=utf-8"},
        {"/site/data.bin", 200, "application/octet-stream"},
        {"/docs/", 200, "text/html; charset=utf-8"},
        {"/site/", 404, "text/plain; charset=utf-8"},
        {"/site/alias.html", 404, "text/plain; charset=utf-8"},
        {"/site/none.js", 404, "text/plain; charset=utf-8"},
        {"/site/big.txt", 413, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        WireResponse reply = http_exchange(port, get(port, c.target));
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
    }

    // A second start is refused while the server runs; stop has to come first.
    EXPECT_EQ(start_error([&] { runtime.start(); }), "The local mirror is already running.");
    // The three rows break one rule each: the route must end in a slash, the target must be
    // relative, and it may not contain a dot-dot segment.
    for (const auto& index : std::vector<mr::IndexRoute>{{"/docs", "docs/index.html"},
                                                        {"/docs/", "/docs/index.html"},
                                                        {"/docs/", "docs/../index.html"}}) {
        EXPECT_EQ(start_error([&] {
                      mr::LocalMirrorRuntime(dir.path(), {.index_routes = std::vector<mr::IndexRoute>{index}}).start();
                  }),
                  "The mirror index mapping is invalid.")
            << index.route << " " << index.target;
    }
}

}  // namespace

namespace {

// A client that sends a request head one byte at a time, never finishing
// it, until the server answers or closes, or its bytes run out.
struct Trickler {
    std::uint16_t port;
    std::size_t budget;  // bytes it is willing to trickle
    // Atomic because the thread that made the client waits on it while run is still going. The two
    // fields after it are plain, so they may be read only once the thread has been joined.
    std::atomic<bool> started{false};
    bool cut_by_server = false;  // the server ended the exchange first
    std::string received;

    void run() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection counts as cut by the server. started is set here too, otherwise the
        // constructor of Tricklers would wait for ever.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) ::close(fd);
            cut_by_server = true;
            started = true;
            return;
        }
        // The head stops inside a header value, so each further letter is valid input and the head
        // is never complete.
        const std::string prefix = "GET /site/page.html HTTP/1.1\r\nX-Slow: ";
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        bool sent = ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(prefix.size());
        started = true;
        // One byte every 100 milliseconds, so a budget of 80 lasts about 8 seconds unless the
        // server acts first.
        for (std::size_t i = 0; sent && i < budget; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (answered(fd)) break;
            sent = ::send(fd, "a", 1, MSG_NOSIGNAL) == 1;
        }
        // Reached after a failed send, an answer or a spent budget. Asking again does not lose an
        // earlier answer, because received is kept.
        cut_by_server = !sent || answered(fd);
        ::close(fd);
    }

    // Takes whatever the server has sent so far, without waiting; true once
    // it has answered or closed.
    bool answered(int fd) {
        char chunk[4096];
        while (true) {
            // MSG_DONTWAIT keeps the check from blocking, so the pace of the trickle depends only
            // on the sleep.
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Only "nothing to read yet" means that the connection is open. A return of 0 or
            // another error means that the server has ended it.
            const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return !open || !received.empty();
        }
    }
};

struct Tricklers {
    // The threads hold plain pointers to the clients. Keeping each client behind a unique_ptr
    // leaves its address unchanged while the vector grows.
    std::vector<std::unique_ptr<Trickler>> clients;
    std::vector<std::thread> threads;

    Tricklers(std::uint16_t port, int count, std::size_t budget) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Trickler>());
            clients.back()->port = port;
            clients.back()->budget = budget;
            threads.emplace_back([c = clients.back().get()] { c->run(); });
        }
        // Returns only when each client has connected and tried to send its prefix, so the caller
        // knows that the connections are in place.
        for (const auto& c : clients) {
            while (!c->started) std::this_thread::yield();
        }
    }
    void join() {
        for (auto& t : threads) t.join();
        // Clearing lets join be called again from the destructor; joining the same thread twice
        // would throw.
        threads.clear();
    }
    // Covers a test that leaves early, since destroying a thread that was not joined ends the
    // program.
    ~Tricklers() { join(); }
};

// Writes one page and no manifest, so the runtime serves the folder in flat mode without a pin.
// The TempDir has to outlive the runtime.
std::filesystem::path flat_site(const TempDir& dir) {
    write_file(dir.path() / "site" / "page.html", "<p>page</p>");
    return dir.path();
}

}  // namespace

TEST(MirrorServer, TricklingClientsAreCutAtTheirHeadDeadline) {
    TempDir dir;
    mr::LocalMirrorRuntime runtime(flat_site(dir));
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    // Eight clients take every handler, each sending a byte well within any
    // per-read time-out, for far longer than the head deadline.
    Tricklers slow(port, 8, 80);
    // A normal request gets through once their deadline has cut them.
    int status = 0;
    // The loop goes on until a handler is free. Attempts made while all are taken may be dropped,
    // which shows up as an exception and leaves status at 0.
    while (status != 200) {
        try {
            status = http_exchange(port, get(port, "/site/page.html")).status;
        } catch (const std::runtime_error&) {
            // dropped while every handler was taken
        }
    }
    // The results of the clients are plain fields, so they are read after the threads have ended.
    slow.join();
    for (const auto& c : slow.clients) {
        // A client that was not cut would have sent all 80 bytes over about 8 seconds without an
        // answer.
        EXPECT_TRUE(c->cut_by_server) << "the server waited for the whole trickle";
        // The deadline gives a proper 400 answer and not just a closed connection.
        EXPECT_TRUE(c->received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c->received;
        EXPECT_TRUE(c->received.ends_with("\r\n\r\nRequest rejected.\n")) << c->received;
    }
}

TEST(MirrorServer, ASlowReaderIsCutAtTheAnswerDeadline) {
    TempDir dir;
    const std::size_t size = 40 * 1024 * 1024;
    write_file(dir.path() / "site" / "big.bin", std::string(size, 'x'));
    // The limit is raised to 64 MiB so that the 40 MiB file is served and not refused with 413.
    mr::LocalMirrorRuntime runtime(dir.path(), {.max_file_bytes = 64 * 1024 * 1024});
    runtime.start();
    const std::uint16_t port = runtime.address().second;

    // A reader that keeps taking a little, often enough that no single send
    // ever waits long, but far too slowly to take the answer in a second.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = get(port, "/site/big.bin");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // At 256 KiB per read, 40 MiB takes at least 160 reads. With 20 milliseconds after each, that
    // is 3.2 seconds or more.
    std::vector<char> chunk(256 * 1024);
    std::size_t received = 0;
    while (true) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Both an orderly close and a reset end the loop, as the server may cut the connection
        // either way.
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    // received also counts the header bytes, so a total below the file size proves that the body
    // was cut short.
    EXPECT_LT(received, size) << "the server went on sending the whole answer";

    // The handler is free again: a normal request is answered.
    write_file(dir.path() / "site" / "page.html", "<p>page</p>");
    EXPECT_EQ(http_exchange(port, get(port, "/site/page.html")).status, 200);
}

TEST(MirrorServer, StopCutsLiveConnections) {
    TempDir dir;
    mr::LocalMirrorRuntime runtime(flat_site(dir));
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    Tricklers slow(port, 8, 80);
    // Called while all eight heads are unfinished, so stop has to end the connections itself and
    // not wait for the clients.
    runtime.stop();
    EXPECT_FALSE(runtime.is_running());
    slow.join();
    for (const auto& c : slow.clients) {
        EXPECT_TRUE(c->cut_by_server) << "stop waited for the whole trickle";
        // Unlike the head deadline, which answers 400, stop closes the connection without a word.
        EXPECT_EQ(c->received, "") << "a stopped mirror answers nothing";
    }
    // The old port must refuse new connections once stop has returned.
    EXPECT_FALSE(brackmoor::testing::WireConnection(port).connected());
    runtime.start();  // and it starts again
    // The port is read again, since the one from before the stop need not be the same.
    const std::uint16_t again = runtime.address().second;
    EXPECT_EQ(http_exchange(again, get(again, "/site/page.html")).status, 200);
}

TEST(MirrorServer, MalformedHeadsAreRefusedAndHeadAnswersNeverCarryABody) {
    TempDir dir;
    mr::LocalMirrorRuntime runtime(flat_site(dir));
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    // The HEAD rows repeat kinds of fault from the GET rows. The server has to remember the method
    // even for a head that it refuses, or it would send a body that the client does not expect.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"bare LF line ends", "GET /site/page.html HTTP/1.1\n" + host + "\n\n"},
        {"one bare LF", "GET /site/page.html HTTP/1.1\r\n" + host + "\n\r\n"},
        {"no line end before the deadline", "GET /site/page.html HTTP/1.1"},
        {"no blank line before the deadline", "GET /site/page.html HTTP/1.1\r\n" + host + "\r\n"},
        {"HEAD of a target beginning with //", "HEAD //site/page.html HTTP/1.1\r\n" + host + "\r\n\r\n"},
        {"HEAD with bare LF", "HEAD /site/page.html HTTP/1.1\n" + host + "\n\n"},
        {"HEAD unfinished", "HEAD /site/page.html HTTP/1.1\r\n"},
        {"HEAD with a body", "HEAD /site/page.html HTTP/1.1\r\n" + host + "\r\nContent-Length: 1\r\n\r\nx"},
    };
    // Side by side: the unfinished ones are answered only at their deadline.
    std::vector<std::string> outcomes(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index is captured by value because the loop changes it; the rest is shared by
        // reference and lives until the joins below.
        clients.emplace_back([&, i] {
            const Case& c = cases[i];
            try {
                WireResponse reply = http_exchange(port, c.request);
                outcomes[i] = std::to_string(reply.status) + " " + reply.header("Content-Length") + " " + reply.body;
            } catch (const std::exception& e) {
                // An exception leaving a thread would end the program, so its text is stored and
                // fails the comparison for that row.
                outcomes[i] = e.what();
            }
        });
    }
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const bool head = cases[i].request.starts_with("HEAD ");
        // The text has 17 characters and a newline, which gives the length 18. For HEAD the length
        // is still 18, but nothing follows it.
        EXPECT_EQ(outcomes[i], head ? "400 18 " : "400 18 Request rejected.\n") << cases[i].name;
    }
    // A client that sends nothing at all is let go without an answer.
    brackmoor::testing::WireConnection silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closed_by_peer());
}

TEST(MirrorServer, AFileThatVanishesWhileServedIsMissing) {
    TempDir dir;
    // A body of 4 MiB takes long enough to read that a deletion can fall in the middle.
    const std::string body(4 << 20, 'x');
    const auto file = dir.path() / "site" / "big.txt";
    mr::LocalMirrorRuntime runtime(flat_site(dir));
    runtime.start();
    const std::uint16_t port = runtime.address().second;
    // The waits run from 0 to 2.9 milliseconds in steps of 0.1 and are gone through twice. The
    // file is written anew each round because the round before removed it.
    for (int round = 0; round < 60; ++round) {
        write_file(file, body);
        brackmoor::testing::WireConnection connection(port);
        ASSERT_TRUE(connection.connected());
        connection.send(get(port, "/site/big.txt"));
        // Somewhere between the first look and the last one.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 30)));
        std::filesystem::remove(file);
        auto reply = connection.read_response();
        ASSERT_TRUE(reply);
        // Either the file was still found and is sent, or it is reported missing. An integrity or
        // server error would mean that the deletion was mistaken for something else.
        EXPECT_TRUE(reply->status == 200 || reply->status == 404) << reply->status;
    }
}
