// The captured answers the gameplay routes read beside the ones other
// subsystems add: the Application cache token, the web host's login
// redirect and the inventory move's `null`. Each is a template a generated
// handler answers from.
#include <string>
#include <string_view>

#include "devdata/demo_corpus.hpp"
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

}  // namespace

void add_gameplay_route_flows(CorpusWriter& writer, DemoContext& context) {
    const std::string& api = context.hosts.host(HostRole::api);
    const std::string& web = context.hosts.host(HostRole::web);
    struct Flow {
        std::string host;
        std::string_view path;
        int status;
        std::string body;
        HeaderPairs headers;
        HeaderPairs kept;
        std::string extension;
    };
    const HeaderPairs json_headers = {{"Content-Type", std::string(JSON_TYPE)}};
    const Flow flows[] = {
        {api, "/v1/Application/application_token", 200, R"({"token":"5d1c0a9e4f7b2c8d3e6a1f0b9c2d4e7a"})",
         json_headers, json_headers, ".json"},
        {api, "/v1/Inventory/move_multiple2", 200, "null", json_headers, json_headers, ".json"},
        // The captured cookies never reach the corpus; the handler adds fresh ones.
        {web, "/login", 302, "",
         {{"Location", "/home"}, {"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", "PHPSESSID=0; Path=/"}},
         {{"Location", "/home"}, {"Content-Type", "text/html; charset=utf-8"}}, ".txt"},
    };
    std::int64_t sequence = 800;
    for (const Flow& flow : flows) {
        const std::string file = writer.add({.sequence = ++sequence,
                                             .method = "POST",
                                             .url = "https://" + flow.host + std::string(flow.path),
                                             .status = flow.status,
                                             .response_body = flow.body,
                                             .response_headers = flow.headers,
                                             .request_body = std::string(""),
                                             .extension = flow.extension});
        context.corpus.replayed.push_back(DemoRoute{"POST", flow.host, std::string(flow.path), std::string(flow.path),
                                                    flow.status, flow.kept, writer.root() / file,
                                                    /*generated=*/true});
    }
}

}  // namespace brackmoor::devdata
