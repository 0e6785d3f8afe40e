/*
 * Builds a small HTML page from a pinned manifest and a caller's list of source URLs. The manifest
 * bytes are checked for size and against their SHA-256 pin before content_types parses them into a
 * map from source URL to content type. Each requested URL is turned into its local route, looked
 * up in that map and sorted into the style sheet or script list. The page text is then put
 * together from those lists and the policy of build_mirror_csp. No state is kept between calls,
 * and a broken rule throws MirrorShellError, so no partial page is returned.
 */
#include "launcher/shell/mirror_shell.hpp"

#include <map>
#include <optional>
#include <unordered_set>

#include "common/crypto.hpp"
#include "common/pinned_read.hpp"
#include "common/utf8.hpp"
#include "launcher/shell/mirror_runtime/manifest.hpp"
#include "launcher/shell/mirror_runtime/routes.hpp"

namespace brackmoor::launcher {

namespace {

namespace mr = mirror_runtime;

[[noreturn]] void fail(const char* sentence) { throw MirrorShellError(sentence); }

constexpr const char* MANIFEST_INVALID = "The community shell manifest is invalid.";
constexpr std::string_view ROUTE_DISPOSITION = "candidate-static-asset";
constexpr std::string_view INVENTORY_DISPOSITION = "inventory-only-until-media-type-reviewed";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^/_mirror/(?:http|https)/[a-z0-9][a-z0-9.~-]{0,258}/[0-9a-f]{64}/[A-Za-z0-9._-]{1,80}$
bool is_local_route(std::string_view route) {
    constexpr std::string_view prefix = "/_mirror/";
    if (!route.starts_with(prefix)) return false;
    route.remove_prefix(prefix.size());
    std::vector<std::string_view> parts;
    // Empty pieces are kept, so a doubled or trailing slash adds an empty part.
    // "https/a.example/<hash>/x.css" gives four parts, and the same text with a slash at the end
    // gives five and is refused below.
    for (std::size_t start = 0;;) {
        const std::size_t slash = route.find('/', start);
        parts.push_back(route.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 4 || (parts[0] != "http" && parts[0] != "https")) return false;
    const std::string_view host = parts[1];
    // 259 is the one leading letter or digit plus at most 258 further characters.
    if (host.empty() || host.size() > 259 || !is_lower_alnum(host[0])) return false;
    for (char c : host) {
        if (!is_lower_alnum(c) && c != '.' && c != '~' && c != '-') return false;
    }
    if (!crypto::is_hex(parts[2], 64, crypto::HexCase::lower)) return false;
    const std::string_view leaf = parts[3];
    if (leaf.empty() || leaf.size() > 80) return false;
    for (char c : leaf) {
        const bool ok = is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Uses the route derivation as the validity test and drops the route itself. Only
// MirrorRuntimeError means "not accepted"; other exceptions pass through to the caller.
bool accepted_url(const json::Value& url) {
    if (!url.is_string()) return false;
    try {
        mr::local_route_for_source_url(url.as_string());
        return true;
    } catch (const mr::MirrorRuntimeError&) {
        return false;
    }
}

// The key check lets callers read a row's fields with at() and test only their types and values.
const json::Object& row_object(const json::Value& row) {
    if (!mr::has_manifest_row_keys(row)) fail(MANIFEST_INVALID);
    return row.as_object();
}

// Source URL to content type, from a manifest that passes every rule.
std::map<std::string, std::string> content_types(std::string_view bytes) {
    const std::optional<json::Value> document = mr::parse_manifest_lists(bytes);
    if (!document) fail(MANIFEST_INVALID);
    const json::Value* routes = document->find("routeBodies");
    const json::Value* inventory = document->find("inventoryBodies");

    // The inventory is read first so that its URLs are known when the routes are checked. A URL
    // repeated within the inventory fails the manifest, and so does one that stands in both lists.
    std::unordered_set<std::string> inventory_urls;
    if (inventory) {
        for (const json::Value& row : inventory->as_array()) {
            const json::Object& fields = row_object(row);
            const json::Value& url = fields.at("url");
            const json::Value& disposition = fields.at("servingDisposition");
            if (!disposition.is_string() || disposition.as_string() != INVENTORY_DISPOSITION || !accepted_url(url) ||
                !inventory_urls.insert(url.as_string()).second) {
                fail(MANIFEST_INVALID);
            }
        }
    }

    std::map<std::string, std::string> types;
    for (const json::Value& row : routes->as_array()) {
        const json::Object& fields = row_object(row);
        const json::Value& url = fields.at("url");
        const json::Value& type = fields.at("contentType");
        const json::Value& disposition = fields.at("servingDisposition");
        if (!accepted_url(url) || inventory_urls.contains(url.as_string()) || types.contains(url.as_string())) {
            fail(MANIFEST_INVALID);
        }
        // A generic binary type is refused here even if is_manifest_media_type accepts it, so the
        // map holds no such entry.
        if (!mr::has_manifest_body_fields(row) || !type.is_string() || !mr::is_manifest_media_type(type.as_string()) ||
            type.as_string() == "application/octet-stream" || !disposition.is_string() ||
            disposition.as_string() != ROUTE_DISPOSITION) {
            fail(MANIFEST_INVALID);
        }
        types.emplace(url.as_string(), type.as_string());
    }
    return types;
}

// The comparison is exact, case and spacing included: "text/css;charset=utf-8" without the space
// is no match, and an include of that type is refused.
bool is_stylesheet(std::string_view type) { return type == "text/css" || type == "text/css; charset=utf-8"; }

bool is_script(std::string_view type) {
    return type == "text/javascript" || type == "application/javascript" || type == "text/javascript; charset=utf-8" ||
           type == "application/javascript; charset=utf-8";
}

}  // namespace

CommunityShellResult generate_community_shell(std::string_view manifest_bytes,
                                              std::string_view expected_manifest_sha256,
                                              const std::vector<std::string>& include_source_urls) {
    // The size limit comes before the hash, which bounds the work done on the input; the pin comes
    // before the parse, so only the pinned bytes reach the JSON parser.
    if (manifest_bytes.empty() || manifest_bytes.size() > mr::MAX_MANIFEST_BYTES) fail(MANIFEST_INVALID);
    const auto pin = pinned::parse_pin(expected_manifest_sha256, pinned::PinCase::either);
    if (!pin) fail("The community shell manifest pin is invalid.");
    if (!pinned::digest_equals(crypto::sha256_hex(manifest_bytes, crypto::HexCase::upper), *pin)) {
        fail("The community shell manifest pin does not match.");
    }
    const std::map<std::string, std::string> types = content_types(manifest_bytes);

    if (include_source_urls.empty() || include_source_urls.size() > MAX_INCLUDED_ASSETS) {
        fail("The community shell include list is invalid.");
    }
    std::unordered_set<std::string> seen;
    for (const std::string& url : include_source_urls) {
        // Duplicates are found by exact URL text. Without this test a repeated script would be
        // linked, and run, twice.
        if (url.empty() || !seen.insert(url).second) fail("The community shell include list is invalid.");
    }

    CommunityShellResult result;
    result.csp_header_value = build_mirror_csp();
    for (const std::string& url : include_source_urls) {
        std::string route;
        try {
            route = mr::local_route_for_source_url(url);
        } catch (const mr::MirrorRuntimeError&) {
            fail("A community shell include is not a valid mirror URL.");
        }
        // The route is written into href and src attributes without escaping. This check limits it
        // to letters, digits and the characters / _ . ~ - so it cannot hold a quote or an angle
        // bracket.
        if (!is_local_route(route)) fail("A community shell include is not a valid mirror URL.");
        // The lookup uses the URL exactly as the caller wrote it, so another spelling of a listed
        // URL is not found.
        const auto type = types.find(url);
        if (type == types.end()) fail("A community shell include is not in the derived manifest.");
        if (is_stylesheet(type->second)) {
            // The caller's order is kept within each kind, not across kinds: a.js, b.css, c.js
            // puts b.css in the head, then a.js and c.js in the body.
            result.stylesheet_routes.push_back(route);
        } else if (is_script(type->second)) {
            result.script_routes.push_back(route);
        } else {
            fail("A community shell include has an unsupported content type.");
        }
    }

    std::string html;
    auto line = [&html](std::string_view text) {
        html += text;
        html += '\n';
    };
    line("<!DOCTYPE html>");
    line("<!--");
    // The marker and the origin token are placed inside an HTML comment, so neither may ever
    // contain the text that closes one.
    line(COMMUNITY_SHELL_MARKER);
    line("It loads only verified historical style and script assets by their");
    line("exact local mirror routes and contains no recovered markup or DOM");
    line("snapshot content.  Design record: docs/mirror-community-shell-design.md.");
    line("Native bridge contract dependency: docs/frontend-native-bridge.md.");
    line("The " + std::string(LOOPBACK_ORIGIN_TOKEN) + " policy token below is substituted with");
    line("the bound loopback origin by the reviewed serving layer at start");
    line("time; while unsubstituted it matches no origin and grants nothing.");
    line("-->");
    line("<html lang=\"en\">");
    line("<head>");
    line("<meta charset=\"utf-8\">");
    // A policy in a meta element governs only what follows it, so this line must stay ahead of the
    // style sheet links and the scripts.
    line(render_csp_meta_element(result.csp_header_value));
    line("<title>" + std::string(SHELL_TITLE) + "</title>");
    for (const std::string& route : result.stylesheet_routes) line("<link rel=\"stylesheet\" href=\"" + route + "\">");
    line("</head>");
    line("<body>");
    // With neither async nor defer, the browser runs these scripts one after another in list
    // order.
    for (const std::string& route : result.script_routes) line("<script src=\"" + route + "\"></script>");
    line("</body>");
    line("</html>");
    // Checks the finished page as a whole, so the title, the marker and the policy text are held
    // to ASCII as well as the routes.
    if (!utf8::is_ascii(html)) fail("The community shell output could not be encoded.");
    result.html = std::move(html);
    return result;
}

}  // namespace brackmoor::launcher
