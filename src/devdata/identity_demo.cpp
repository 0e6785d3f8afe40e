// The demo's handshake and multiplayer relay templates, and the pins of
// the reviewed replays it holds. The captured identity (the demo subject)
// appears in the launcher token only in the fields the projection replaces,
// and in the captured JWT only inside its body.
#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/demo_parts.hpp"
#include "server/app/contracts.hpp"
#include "server/app/replay_safety.hpp"

namespace brackmoor::devdata {
namespace {

using brackmoor::json::Array;
using brackmoor::json::Object;
using brackmoor::json::Value;

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
// The connect answer in launch_demo.cpp writes the same number, as a literal, for its account_id
// and account_info id; change both together or the launcher token and the connect answer name
// different accounts.
constexpr std::int64_t DEMO_LEGACY_ACCOUNT_ID = 520'077;

// Invented token values, 40 lower-case hex digits each.
std::string demo_token(std::string_view label) {
    // The explicit length of 21 keeps the closing NUL in the hashed prefix; without it the string
    // would end after 20 characters. The NUL parts the prefix from the label. The digest's 64
    // digits are cut to 40, and a label gives the same token on each run.
    return crypto::sha256_hex(std::string("brackmoor-demo-token\0", 21) + std::string(label), crypto::HexCase::lower)
        .substr(0, 40);
}

// A captured-looking JWT whose claims name the demo subject; its signature
// is invented.
std::string captured_jwt() {
    // A JWT segment is the JSON text in base64url without padding, since the compact form has no
    // place for equals signs.
    const auto segment = [](const Value& v) {
        return base64::url_encode(brackmoor::json::to_launch_context_json(v), base64::Padding::without);
    };
    const Value header = Object{{"alg", "HS256"}, {"typ", "JWT"}};
    // The subject travels as a string here, while the launcher token below carries it as a number.
    // The token is valid from its issue for 1,800 seconds: 1704191400 less 1704189600, half an
    // hour.
    const Value claims = Object{{"brackmoor_veltane_id", std::to_string(DEMO_SUBJECT_ID)},
                                {"iss", "brackmoor-veltane-capture"},
                                {"ip", "198.51.100.7"},
                                {"jti", "9f0c2b1e-4d3a-4b5c-8e7f-0a1b2c3d4e5f"},
                                {"exp", 1'704'191'400},
                                {"iat", 1'704'189'600},
                                {"nbf", 1'704'189'600}};
    // The digest has 32 bytes, as an HS256 signature has, so this last segment comes to 43
    // characters. It is taken from a fixed phrase and not from the header and claims.
    return segment(header) + "." + segment(claims) + "." +
           base64::url_encode(crypto::sha256("demo signature"), base64::Padding::without);
}

// The suffix on the label gives the three tokens of one answer different values, and the label
// itself keeps the start, start_mp and join answers apart.
Value launch_object(std::string_view label) {
    return Object{{"access_token", demo_token(std::string(label) + ":access")},
                  {"status", "ok"},
                  {"session", demo_token(std::string(label) + ":session")},
                  {"refresh_token", demo_token(std::string(label) + ":refresh")}};
}

}  // namespace

// Writes each answer into the corpus and lists it as a generated route. write_identity_catalogues
// reads the corpus back from its root, so these flows have to be on disk before it runs.
void add_identity_flows(CorpusWriter& writer, DemoContext& context) {
    const std::string& api = context.hosts.host(HostRole::api);
    const std::string& game = context.hosts.host(HostRole::game_server);
    const HeaderPairs headers = {{"Content-Type", std::string(JSON_TYPE)}, {"Cache-Control", "no-cache"}};
    struct Flow {
        std::string method;
        std::string host;
        std::string_view path;
        Value body;
    };
    // Both JWT routes carry the same token, since captured_jwt builds it from fixed values. The
    // launcher token expires at 1704276000, a day after the JWT's issue time.
    const Flow flows[] = {
        {"GET", game, "/json/vur-01-00/OrvaneLauncher/token",
         Object{{"err", 0},
                {"access_token", demo_token("launcher:access")},
                {"refresh_token", demo_token("launcher:refresh")},
                {"expires", 1'704'276'000},
                {"account_id", DEMO_LEGACY_ACCOUNT_ID},
                {"user_id", DEMO_SUBJECT_ID}}},
        {"POST", api, "/v1/Launch/start", launch_object("start")},
        {"POST", api, "/v1/user/jwt", Object{{"token", captured_jwt()}}},
        {"POST", game, "/v1/user/jwt", Object{{"token", captured_jwt()}}},
        {"POST", api, "/v1/Network/list", Array{}},
        {"POST", api, "/v1/Map/locations", Array{}},
        {"POST", api, "/v1/Launch/start_mp", launch_object("start_mp")},
        {"POST", api, "/v1/Launch/join", launch_object("join")},
    };
    // The increment comes before the use, so the eight flows are numbered 701 to 708. The gameplay
    // routes start at 801 and the launch flows use 101 and 102; numbers added here should stay
    // clear of those.
    std::int64_t sequence = 700;
    for (const Flow& flow : flows) {
        CapturedFlow captured{.sequence = ++sequence,
                              .method = flow.method,
                              .url = "https://" + flow.host + std::string(flow.path),
                              .response_body = brackmoor::json::to_answer_json(flow.body),
                              .response_headers = headers};
        // Only the POST flows get a request body, an empty JSON object; the GET of the launcher
        // token leaves the member unset.
        if (flow.method == "POST") captured.request_body = std::string("{}");
        const std::string file = writer.add(captured);
        context.corpus.replayed.push_back(DemoRoute{flow.method, flow.host, std::string(flow.path),
                                                    std::string(flow.path), 200, headers, writer.root() / file,
                                                    /*generated=*/true});
    }
}

void write_identity_catalogues(DemoContext& context) {
    // The pins are computed from the corpus as the server's own store loads it, not from the
    // values above, so they describe what the server will find.
    const server::ContractStore store = server::ContractStore::load(context.corpus.root, std::nullopt, context.hosts);
    Array routes;
    for (const server::ReplayRoute& route : server::REVIEWED_ACCOUNT_SAFE_REPLAYS) {
        // The reviewed list names a host by its role, and the store is searched by host name, so
        // the role is resolved through the context first.
        const server::ContractResponse* response =
            store.find({route.method, context.hosts.host(route.host), route.path});
        // A reviewed route that the demo corpus does not hold gets no pin and is left out of the
        // catalogue.
        if (response == nullptr) continue;
        const server::ReviewedReplayContract pin = server::reviewed_replay_contract_of(*response);
        // The host is written as its role key, which keeps the catalogue independent of the host
        // names configured for the demo.
        routes.push_back(Object{{"method", route.method},
                                {"host", host_role_key(route.host)},
                                {"path", route.path},
                                {"status", pin.status},
                                {"body_sha256", pin.body_sha256},
                                {"headers_sha256", pin.headers_sha256}});
    }
    const Value document = Object{{"schema", server::REVIEWED_REPLAYS_SCHEMA}, {"routes", std::move(routes)}};
    write_catalogue_file(context, "reviewed-replays.json", brackmoor::json::to_document_json(document));
}

}  // namespace brackmoor::devdata
