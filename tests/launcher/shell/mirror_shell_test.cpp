/*
 * Tests the generator that turns a pinned mirror manifest and an ordered list of asset URLs into
 * an HTML shell, a policy header value and route lists. One test compares the output with a stored
 * golden document, one feeds in broken manifests, pins and include lists and checks the exact
 * message, and one serves the generated shell through a running mirror. They share the same
 * constants and build their own ShellMirror, whose manifest is serialised to JSON and hashed to
 * give the pin. Text and pin must come from the same bytes, or the pin check fails before any
 * other rule is reached.
 */
#include "launcher/shell/mirror_shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"
#include "support/file_helpers.hpp"
#include "support/mirror_fixture.hpp"
#include "support/wire_client.hpp"

namespace {

namespace bl = brackmoor::launcher;
namespace mr = brackmoor::launcher::mirror_runtime;
namespace json = brackmoor::json;
using brackmoor::testing::Mirror;
using brackmoor::testing::sha_upper;

const std::string APP_JS = "https://assets.example.test/app.js";
const std::string SITE_CSS = "https://assets.example.test/site.css";
const std::string THEME_CSS = "https://assets.example.test/theme.css";
const std::string VENDOR_JS = "https://assets.example.test/vendor.js";
const std::string LOGO_PNG = "https://assets.example.test/logo.png";
const std::string HOME = "https://www.example.test/";
// Held by the inventory and not by the routes: including it is refused as not in the derived
// manifest, and a route row that takes this URL makes the manifest invalid.
const std::string BLOB = "https://assets.example.test/blob";
// Scripts and style sheets alternate on purpose, so the golden test can show that each kind is
// collected separately while keeping its order here: app then vendor, site then theme.
const std::vector<std::string> INCLUDES = {APP_JS, SITE_CSS, VENDOR_JS, THEME_CSS};

// The mirror fixture's rows plus style sheets, a script and an image.
struct ShellMirror : Mirror {
    // The rows must be added before manifest() is called, as the tests do. The theme sheet carries
    // a charset parameter, which shows that a style sheet type is still recognised with one, and
    // the image gives a route that exists but cannot be included.
    ShellMirror() {
        routes.push_back(row(SITE_CSS, "body { color: #333; }\n", "text/css"));
        routes.push_back(row(THEME_CSS, ".hunt { margin: 0; }\n", "text/css; charset=utf-8"));
        routes.push_back(row(VENDOR_JS, "var vendor = 1;\n", "text/javascript"));
        routes.push_back(row(LOGO_PNG, "\x89PNG synthetic", "image/png"));
    }
};

std::string read_golden() {
    // Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that
    // cannot be opened gives an empty string, which the golden test rejects before comparing.
    std::ifstream in(std::filesystem::path(BRACKMOOR_SOURCE_DIR) / "tests/launcher/data/community_shell.golden.html",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the message of the MirrorShellError that the action throws, or "<no error>" when it
// finishes, so success and failure cases can share one table.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::MirrorShellError>(action, "<no error>");
}

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CommunityShell, GoldenDocument) {
    ShellMirror mirror;
    const std::string bytes = json::to_document_json(mirror.manifest());
    const bl::CommunityShellResult first = bl::generate_community_shell(bytes, sha_upper(bytes), INCLUDES);
    // The same pin in lower case must give the same document, so hex case in the pin does not
    // matter.
    const bl::CommunityShellResult second =
        bl::generate_community_shell(bytes, brackmoor::ascii::to_lower(sha_upper(bytes)), INCLUDES);
    const std::string golden = read_golden();
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(first.html, golden);
    EXPECT_EQ(second.html, first.html);
    EXPECT_EQ(first.csp_header_value, bl::build_mirror_csp());
    EXPECT_EQ(first.stylesheet_routes,
              (std::vector<std::string>{Mirror::route_of(SITE_CSS), Mirror::route_of(THEME_CSS)}));
    EXPECT_EQ(first.script_routes, (std::vector<std::string>{Mirror::route_of(APP_JS), Mirror::route_of(VENDOR_JS)}));
    // The shell leaves the generator with the origin still a placeholder, because the port is
    // known only when a mirror runs. The serving test checks that none remain in the reply.
    EXPECT_EQ(count(first.html, "__MIRROR_LOOPBACK_ORIGIN__"), 6u);
    EXPECT_EQ(count(first.html, "http-equiv"), 1u);
    EXPECT_EQ(count(first.html, "\n"), 24u);  // 20 fixed lines and 4 includes
    EXPECT_EQ(first.html.find('\r'), std::string::npos);
}

TEST(CommunityShell, ErrorTable) {
    ShellMirror mirror;
    const std::string bytes = json::to_document_json(mirror.manifest());
    const std::string pin = sha_upper(bytes);
    // The pin is the right one for empty text, so the error comes from the manifest itself and not
    // from a mismatch.
    EXPECT_EQ(error_of([&] { bl::generate_community_shell("", sha_upper(""), INCLUDES); }),
              "The community shell manifest is invalid.");
    // Dropping the first digit makes the pin malformed, which has its own message. The next check
    // uses a well-formed digest of other text and gets the mismatch message instead.
    EXPECT_EQ(error_of([&] { bl::generate_community_shell(bytes, pin.substr(1), INCLUDES); }),
              "The community shell manifest pin is invalid.");
    EXPECT_EQ(error_of([&] { bl::generate_community_shell(bytes, sha_upper("other"), INCLUDES); }),
              "The community shell manifest pin does not match.");

    // Manifests that break a rule, each pinned correctly.
    auto manifest_error = [&](const std::function<void(json::Object&)>& change) {
        json::Value document = mirror.manifest();
        change(document.as_object());
        const std::string text = json::to_document_json(document);
        return error_of([&] { bl::generate_community_shell(text, sha_upper(text), INCLUDES); });
    };
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the edits would be lost. Rows are picked by position, so the cases depend on the order of
    // rows in the manifest.
    auto route_row = [](json::Object& d, std::size_t i) -> json::Object& {
        return d.at("routeBodies").as_array()[i].as_object();
    };
    struct Case {
        const char* name;
        std::function<void(json::Object&)> change;
        const char* error;
    } cases[] = {
        {"no inventory", [](json::Object& d) { d.erase("inventoryBodies"); }, "<no error>"},
        {"objectPath in upper case",
         [&](json::Object& d) {
             auto& r = route_row(d, 2);
             // Row digests are in upper case, so this path differs from an accepted one only in
             // letter case.
             r.insert_or_assign("objectPath", "objects/sha256/" + r.at("bodySha256").as_string() + ".body");
         },
         "The community shell manifest is invalid."},
        {"octet-stream",
         [&](json::Object& d) { route_row(d, 2).insert_or_assign("contentType", "application/octet-stream"); },
         "The community shell manifest is invalid."},
        {"type in upper case", [&](json::Object& d) { route_row(d, 2).insert_or_assign("contentType", "Text/css"); },
         "The community shell manifest is invalid."},
        {"sourceClass of 129",
         [&](json::Object& d) { route_row(d, 2).insert_or_assign("sourceClass", std::string(129, 'c')); },
         "The community shell manifest is invalid."},
        {"sourceClass of 128",
         [&](json::Object& d) { route_row(d, 2).insert_or_assign("sourceClass", std::string(128, 'c')); },
         "<no error>"},
        {"negative length", [&](json::Object& d) { route_row(d, 2).insert_or_assign("bodyLength", -1); },
         "The community shell manifest is invalid."},
        {"length true", [&](json::Object& d) { route_row(d, 2).insert_or_assign("bodyLength", true); },
         "The community shell manifest is invalid."},
        {"digest in lower case",
         [&](json::Object& d) {
             auto& r = route_row(d, 2);
             r.insert_or_assign("bodySha256", brackmoor::ascii::to_lower(r.at("bodySha256").as_string()));
         },
         "The community shell manifest is invalid."},
        {"extra row key", [&](json::Object& d) { route_row(d, 2).insert_or_assign("x", 1); },
         "The community shell manifest is invalid."},
        {"route also in the inventory", [&](json::Object& d) { route_row(d, 2).insert_or_assign("url", BLOB); },
         "The community shell manifest is invalid."},
        {"repeated route URL", [&](json::Object& d) { route_row(d, 3).insert_or_assign("url", SITE_CSS); },
         "The community shell manifest is invalid."},
        {"route not canonical", [&](json::Object& d) { route_row(d, 2).insert_or_assign("url", "https://A.test/x"); },
         "The community shell manifest is invalid."},
        {"inventory disposition",
         [](json::Object& d) {
             d.at("inventoryBodies")
                 .as_array()[0]
                 .as_object()
                 .insert_or_assign("servingDisposition", "candidate-static-asset");
         },
         "The community shell manifest is invalid."},
        {"route disposition", [&](json::Object& d) { route_row(d, 2).insert_or_assign("servingDisposition", "x"); },
         "The community shell manifest is invalid."},
        {"schemaVersion true", [](json::Object& d) { d.insert_or_assign("schemaVersion", true); },
         "The community shell manifest is invalid."},
        {"schema", [](json::Object& d) { d.insert_or_assign("schema", "other/v1"); },
         "The community shell manifest is invalid."},
        {"no routes", [](json::Object& d) { d.insert_or_assign("routeBodies", json::Array{}); },
         "The community shell manifest is invalid."},
    };
    for (const Case& c : cases) EXPECT_EQ(manifest_error(c.change), c.error) << c.name;
    // These are raw texts because editing a parsed document cannot produce them: a repeated key, a
    // NaN literal and an object that is never closed.
    for (const std::string& text :
         {std::string("{\"schema\":1,\"schema\":1}"), std::string("[NaN]"), std::string("{")}) {
        EXPECT_EQ(error_of([&] { bl::generate_community_shell(text, sha_upper(text), INCLUDES); }),
                  "The community shell manifest is invalid.");
    }

    std::vector<std::string> many;
    // The 65 URLs are distinct and well formed but have no routes. Getting the list error, not the
    // missing route error, shows that the size is checked before the lookup.
    for (int i = 0; i < 65; ++i) many.push_back("https://assets.example.test/" + std::to_string(i) + ".js");
    struct IncludeCase {
        std::vector<std::string> urls;
        const char* error;
    } includes[] = {
        {{}, "The community shell include list is invalid."},
        {many, "The community shell include list is invalid."},
        {{SITE_CSS, ""}, "The community shell include list is invalid."},
        {{SITE_CSS, APP_JS, SITE_CSS}, "The community shell include list is invalid."},
        {{SITE_CSS, "https://assets.example.test/a b"}, "A community shell include is not a valid mirror URL."},
        {{"ftp://assets.example.test/x.css"}, "A community shell include is not a valid mirror URL."},
        {{SITE_CSS, BLOB}, "A community shell include is not in the derived manifest."},
        {{"https://assets.example.test/none.css"}, "A community shell include is not in the derived manifest."},
        {{SITE_CSS, LOGO_PNG}, "A community shell include has an unsupported content type."},
        {{HOME}, "A community shell include has an unsupported content type."},
    };
    for (const IncludeCase& c : includes) {
        // The last URL labels a failure. The empty list needs its own branch because back() on an
        // empty vector is undefined.
        EXPECT_EQ(error_of([&] { bl::generate_community_shell(bytes, pin, c.urls); }), c.error)
            << (c.urls.empty() ? "" : c.urls.back());
    }
}

TEST(CommunityShell, ServedByMirror) {
    ShellMirror mirror;
    const std::string bytes = json::to_document_json(mirror.manifest());
    // The returned pin belongs to the manifest as written to the mirror's directory, and both the
    // generator and the runtime receive it.
    const std::string pin = mirror.write_manifest(bytes);
    const bl::CommunityShellResult shell = bl::generate_community_shell(bytes, pin, INCLUDES);

    // The expected shell digest covers the HTML with its placeholders, before the runtime puts in
    // its origin, so it differs from a digest of the served body.
    mr::LocalMirrorRuntime runtime(mirror.dir.path(), {.expected_manifest_sha256 = pin,
                                                       .shell_bytes = shell.html,
                                                       .expected_shell_sha256 = sha_upper(shell.html),
                                                       .shell_route = "/community/",
                                                       .shell_csp = shell.csp_header_value});
    runtime.start();
    // Port and origin are read after start() because the request's Host header and the expected
    // policy both depend on the running server.
    const std::uint16_t port = runtime.address().second;
    const std::string origin = runtime.origin();
    const std::string request = "GET /community/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const auto reply = brackmoor::testing::one_shot_exchange(port, request, false);
    ASSERT_EQ(reply.status, 200);
    // The policy is rebuilt with the real origin, then looked for in both the header and the meta
    // element, which must agree.
    const std::string policy = bl::build_mirror_csp(origin);
    EXPECT_EQ(reply.header("Content-Security-Policy"), policy);
    EXPECT_NE(reply.body.find(bl::render_csp_meta_element(policy)), std::string::npos);
    EXPECT_EQ(reply.body.find("__MIRROR_LOOPBACK_ORIGIN__"), std::string::npos);
    // The linked assets are the mirror's own routes.
    for (const std::string& route : shell.stylesheet_routes) {
        const std::string get = "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        EXPECT_EQ(brackmoor::testing::one_shot_exchange(port, get, false).status, 200) << route;
    }
    runtime.stop();
}

}  // namespace
