/*
 * Builds a whole demo root in one pass and returns what a reader of it should find there.
 * write_demo_corpus() collects ten hand-written flows with their expected replay, passes them to a
 * CorpusWriter, then lets the subsystems add flows and catalogue files through a shared
 * DemoContext. That context refers to the same DemoCorpus the function returns, so routes the
 * subsystems append show up in its replayed list. The order at the end matters: the manifest, then
 * the files that depend on it, then the pins over the catalogue folder.
 */
#include "devdata/demo_corpus.hpp"

#include <string>

#include "common/files.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_parts.hpp"
#include "devdata/inventory_demo.hpp"
#include "server/app/contracts.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

// The id is the same constant that the corpus's subject fingerprint is computed from, so the two
// must change together. Items 5 and 10 are the starter rifle and cartridges of the demo catalogue,
// and the world items come from the inventory demo.
std::string me_body() {
    json::Object me;
    me.insert_or_assign("id", DEMO_SUBJECT_ID);
    me.insert_or_assign("ems", 1500.0);
    me.insert_or_assign("gms", 25.0);
    me.insert_or_assign("rank", 412);
    me.insert_or_assign("uuid", "5d1c7a52-3e0b-4f59-9a51-0c6f00a1b7de");
    me.insert_or_assign("items", json::Object{{"5", json::Array{1}}, {"10", json::Array{1, 24}}});
    me.insert_or_assign("avatar", "/avatars/12.png");
    me.insert_or_assign("gender", 2);
    me.insert_or_assign("handle", "demo_hunter");
    me.insert_or_assign("locale", "en_US");
    me.insert_or_assign("country", "GB");
    me.insert_or_assign("records", json::Object{{"1", json::Array{json::Object{{"score", 88.5}}}}});
    me.insert_or_assign("hostname", "demo_hunter");
    me.insert_or_assign("timezone", "Europe/London");
    me.insert_or_assign("continent", "EU");
    me.insert_or_assign("user_group", 2);
    me.insert_or_assign("worlditems", demo_me_worlditems());
    me.insert_or_assign("hunterscore", 3120);
    me.insert_or_assign("memberSince", 1'577'836'800);
    me.insert_or_assign("user_services", json::Object{{"premium_reserves", 1}});
    me.insert_or_assign("membershipType", "standard");
    me.insert_or_assign("friend_requests", 1);
    me.insert_or_assign("licenseAccepted", 1);
    me.insert_or_assign("membershipTitle", "Démo Member");
    me.insert_or_assign("unread_messages", 2);
    me.insert_or_assign("membershipExpires", 1'893'456'000);
    return json::to_answer_json(me);
}

// About 20 KB of deterministic HTML.
std::string field_guide_body() {
    static constexpr const char* SPECIES[] = {"Marsh Stag", "Ridge Boar", "Fen Goose", "Moor Hare",
                                              "Pine Elk",   "Reed Duck",  "Cliff Ram", "Dune Fox"};
    std::string html =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Brackmoor field guide</title></head><body>\n<h1>Field guide</h1>\n";
    // The size is tested before each section, so the text ends with the section that reaches
    // 20,000 bytes, plus the closing tags.
    for (int i = 0; html.size() < 20'000; ++i) {
        const char* name = SPECIES[i % 8];
        // Every value follows from the index, which keeps the body and its digest the same on each
        // run. Entry 10 is a Fen Goose (10 % 8 = 2) near marker 159 (370 % 211) in weight class 2
        // (1 + 10 % 9).
        html += "<section id=\"entry-" + std::to_string(i) + "\"><h2>" + name + " #" + std::to_string(i) +
                "</h2><p>Seen near marker " + std::to_string((i * 37) % 211) + ", weight class " +
                std::to_string(1 + i % 9) + ", best approached upwind at first light.</p></section>\n";
    }
    html += "</body></html>\n";
    return html;
}

// The named presets after loadout 0.
std::string loadout_body() {
    json::Array presets;
    // Uses the item ids that the Me body lists, 5 and 10. The first entry has an item_guid and the
    // second has none, so both shapes occur in one preset.
    presets.push_back(json::Object{{"id", 1},
                                   {"name", "Marsh kit"},
                                   {"color", 3},
                                   {"items", json::Array{json::Object{{"item_id", 5}, {"slot_id", 1}, {"item_guid", 6101}},
                                                         json::Object{{"item_id", 10}, {"slot_id", 1}}}}});
    presets.push_back(json::Object{{"id", 2}, {"name", "Calling"}, {"color", 5},
                                   {"items", json::Array{json::Object{{"item_id", 20}, {"slot_id", 12}}}}});
    return json::to_answer_json(json::Value(std::move(presets)));
}

// The multiplier 73 is odd, so each run of 256 steps yields every byte value once and the 512
// bytes hold each value twice, starting 5, 78, 151. Zero bytes and bytes above 127 are therefore
// included, and code that treats the body as text or as a null-terminated string would damage it.
std::string binary_body() {
    std::string bytes;
    for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>((i * 73 + 5) & 0xff));
    return bytes;
}

}  // namespace

DemoCorpus write_demo_corpus(const std::filesystem::path& root, const FirstPartyHosts& hosts,
                             const DemoMultiplayerPorts& multiplayer_ports) {
    CorpusWriter writer(root);
    DemoCorpus corpus;
    corpus.root = writer.root();
    // Taken from the decimal text of the id, not from the Me body.
    corpus.subject_fingerprint = server::subject_fingerprint_of(std::to_string(DEMO_SUBJECT_ID));

    const std::string& api = hosts.host(HostRole::api);
    const std::string& engine = hosts.host(HostRole::engine_api);
    const std::string& web = hosts.host(HostRole::web);
    const std::string& news = hosts.host(HostRole::news);
    const std::string& avatar = hosts.host(HostRole::avatar);
    const std::string beta_static = "static." + hosts.beta_domain();

    // Pairs a captured flow with the replay expected from it: the host, the target a client sends,
    // the exact path and the headers left after filtering. The kept list is written by hand rather
    // than derived from the flow, so a change to a flow's headers needs a matching change here.
    struct Entry {
        CapturedFlow flow;
        std::string host;
        std::string target;
        std::string path;
        HeaderPairs kept;
    };
    std::vector<Entry> entries;
    auto add = [&](CapturedFlow flow, std::string host, std::string target, std::string path, HeaderPairs kept) {
        entries.push_back({std::move(flow), std::move(host), std::move(target), std::move(path), std::move(kept)});
    };

    // Date, Set-Cookie, Content-Length and Server are missing from the kept list. The captured
    // Content-Length is a fixed 999, not computed from the body.
    add({.sequence = 1,
         .method = "POST",
         .url = "https://" + api + "/v1/Me/me",
         .response_body = me_body(),
         .response_headers = {{"Date", "Tue, 02 Jan 2024 10:00:00 GMT"},
                              {"Content-Type", std::string(JSON_TYPE)},
                              {"Set-Cookie", "demo_session=0f0e0d0c; Path=/; HttpOnly"},
                              {"Content-Length", "999"},
                              {"Cache-Control", "no-cache"},
                              {"Server", "demo-capture"}},
         .request_body = std::string("{\"client\":\"demo\"}")},
        api, "/v1/Me/me", "/v1/Me/me",
        {{"Content-Type", std::string(JSON_TYPE)}, {"Cache-Control", "no-cache"}});
    // Must stay the second flow with sequence 2: its body file name is built from both numbers,
    // and the loop below picks the large route by that sequence. X-Powered-By and Via are expected
    // to go, while the validators and Accept-Ranges stay.
    add({.sequence = 2,
         .method = "GET",
         .url = "https://" + hosts.host(DEMO_LARGE_ROUTE_ROLE) + std::string(DEMO_LARGE_ROUTE_PATH),
         .response_body = field_guide_body(),
         .response_headers = {{"Content-Type", "text/html; charset=utf-8"},
                              {"ETag", "\"demo-field-guide-1\""},
                              {"Last-Modified", "Mon, 01 Jan 2024 08:00:00 GMT"},
                              {"X-Powered-By", "demo"},
                              {"Accept-Ranges", "bytes"},
                              {"Via", "1.1 demo-edge"}},
         .extension = ".html"},
        hosts.host(DEMO_LARGE_ROUTE_ROLE), std::string(DEMO_LARGE_ROUTE_PATH), std::string(DEMO_LARGE_ROUTE_PATH),
        {{"Content-Type", "text/html; charset=utf-8"},
         {"ETag", "\"demo-field-guide-1\""},
         {"Last-Modified", "Mon, 01 Jan 2024 08:00:00 GMT"},
         {"Accept-Ranges", "bytes"}});
    // The lower-case header name is expected back exactly as captured; only X-Cache is dropped.
    add({.sequence = 3,
         .method = "GET",
         .url = "https://" + engine + "/game/user/loadout",
         .response_body = loadout_body(),
         .response_headers = {{"content-type", "application/json"},
                              {"Access-Control-Allow-Origin", "*"},
                              {"Vary", "Origin"},
                              {"X-Cache", "HIT"}}},
        engine, "/game/user/loadout", "/game/user/loadout",
        {{"content-type", "application/json"}, {"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}});
    add({.sequence = 4,
         .method = "POST",
         .url = "https://" + api + "/v1/Membership/get_type",
         .response_body = "{\"items\":[],\"refill\":[3],\"species\":[1,2],\"membership_type\":\"standard\"}",
         .response_headers = {{"Content-Type", std::string(JSON_TYPE)}}},
        api, "/v1/Membership/get_type", "/v1/Membership/get_type", {{"Content-Type", std::string(JSON_TYPE)}});
    // The relative Location is kept and the cookie dropped. The body is empty, but
    // write_response_body keeps its default, so an empty file is still written for it.
    add({.sequence = 5,
         .method = "GET",
         .url = "https://" + web + "/",
         .status = 302,
         .response_body = "",
         .response_headers = {{"Location", "/home?from=root"}, {"Set-Cookie", "visited=1"}},
         .extension = ".txt"},
        web, "/", "/", {{"Location", "/home?from=root"}});
    add({.sequence = 6,
         .method = "GET",
         .url = "https://" + web + "/home",
         .response_body = "<!doctype html><title>Brackmoor</title><p>Welcome back, hunter.</p>\n",
         .response_headers = {{"Content-Type", "text/html; charset=utf-8"}},
         .extension = ".html"},
        web, "/home", "/home", {{"Content-Type", "text/html; charset=utf-8"}});
    // Captured with page=1, a count and a callback, yet the expected request asks for page=9 and
    // names no callback. The path carries no query, so the route is described independently of the
    // captured parameters.
    add({.sequence = 7,
         .method = "GET",
         .url = "https://" + news + "/api/get_recent_posts?page=1&count=2&callback=demoNews",
         // JSONP: the news handler answers it under the caller's callback.
         .response_body = "demoNews({\"posts\":[{\"id\":71,\"title\":\"Autumn season opens\"},"
                          "{\"id\":70,\"title\":\"New marsh reserve\"}]})",
         .response_headers = {{"Content-Type", std::string(JSON_TYPE)}, {"Expires", "0"}}},
        news, "/api/get_recent_posts?page=9", "/api/get_recent_posts",
        {{"Content-Type", std::string(JSON_TYPE)}, {"Expires", "0"}});
    add({.sequence = 8,
         .method = "GET",
         .url = "https://" + beta_static + "/launcher/version.json",
         .response_body = "{\"channel\":\"beta\",\"build\":1207}",
         .response_headers = {{"Content-Type", "application/json"}}},
        beta_static, "/launcher/version.json", "/launcher/version.json", {{"Content-Type", "application/json"}});
    add({.sequence = 9,
         .method = "GET",
         .url = "https://" + avatar + "/avatars/12.png",
         .response_body = binary_body(),
         .response_headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "max-age=86400"}},
         .extension = ".bin"},
        avatar, "/avatars/12.png", "/avatars/12.png",
        {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "max-age=86400"}});
    // Unlike the redirect of sequence 5, this Location is absolute and leads to another host, and
    // it is not in the kept list.
    add({.sequence = 10,
         .method = "GET",
         .url = "https://" + web + "/signup-old",
         .status = 301,
         .response_body = "",
         .response_headers = {{"Location", "https://accounts.example.invalid/signup"}, {"Content-Type", "text/plain"}},
         .extension = ".txt"},
        web, "/signup-old", "/signup-old", {{"Content-Type", "text/plain"}});

    // Flows are added in list order, which fixes the leading number of their body files. Inserting
    // one earlier renames the files of those after it.
    for (Entry& entry : entries) {
        const std::string file = writer.add(entry.flow);
        DemoRoute route{entry.flow.method, entry.host, entry.target, entry.path, entry.flow.status,
                        std::move(entry.kept), writer.root() / file};
        // Copied here because the route is moved into the list just below.
        if (entry.flow.sequence == 2) corpus.large_route = route;
        if (entry.flow.sequence == 7) route.generated = true;  // the news JSONP
        corpus.replayed.push_back(std::move(route));
    }
    // Flows the store passes over: an error status and a host outside the
    // first-party domains. Their body files are deliberately absent.
    writer.add({.sequence = 11,
                .method = "GET",
                .url = "https://" + api + "/v1/retired/feature",
                .status = 404,
                .response_body = "{\"error\":\"gone\"}",
                .write_response_body = false});
    writer.add({.sequence = 12,
                .method = "GET",
                .url = "https://cdn.demo-assets.invalid/lib.js",
                .response_body = "console.log('demo');\n",
                .extension = ".js",
                .write_response_body = false});

    corpus.catalogues = writer.root() / "catalogues";
    files::make_directories(corpus.catalogues, 0755);
    DemoContext context{hosts, corpus, corpus.catalogues, {}, multiplayer_ports};
    // Each call adds to the same writer, so the order of these calls also decides the numbers in
    // the body file names. All flows have to be in before the manifest is written.
    add_launch_flows(writer, context);
    add_store_flows(writer, context);
    add_scoring_flows(writer, context);
    add_progression_flows(writer, context);
    add_community_flows(writer, context);
    write_launch_catalogues(context);
    write_store_catalogues(context);
    write_scoring_catalogues(context);
    write_progression_catalogues(context);
    add_testing_policy_flows(writer, context);
    add_identity_flows(writer, context);
    add_gameplay_route_flows(writer, context);

    // From here on the manifest on disk is fixed; the policy step below needs it in its final
    // form.
    writer.write_manifest();
    write_identity_catalogues(context);
    // The policy names the digest of the corpus as written.
    write_testing_policy_catalogues(context);
    write_multiplayer_catalogues(context, multiplayer_ports);
    write_demo_pins(context);
    return corpus;
}

}  // namespace brackmoor::devdata
