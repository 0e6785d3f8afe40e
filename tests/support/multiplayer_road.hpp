// The multiplayer road over HTTP against a running brackmoor-compat: the
// private account calls, an alias, the stock start and join forms of the
// demo runtime's hollow lodge, connect, heartbeats with presence and the
// lobby list. Shared by the end-to-end road and the service benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "support/file_helpers.hpp"
#include "support/game_calls.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::testing::multiplayer_road {

using game_calls::call;
using game_calls::GAME;
using game_calls::HEARTBEAT;
using game_calls::Headers;
using game_calls::private_call;
inline const std::string API = "api.brackmoor.test";
inline const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";
inline const std::string PASSWORD = "correct horse battery";

// A stock form on the API host.
inline WireResponse api(std::uint16_t port, const std::string& target, const std::string& form = "") {
    return call(port, API, target, form, {{"Content-Type", "application/x-www-form-urlencoded"}});
}

inline WireResponse connect(std::uint16_t port, const std::string& session) {
    return call(port, GAME, CONNECT, "{}", {{"X-Qrn-Session", session}});
}

inline WireResponse heartbeat(std::uint16_t port, const std::string& session, const json::Value& body) {
    return call(port, GAME, HEARTBEAT, json::to_answer_json(body),
                {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}});
}

inline WireResponse revoke(std::uint16_t port, const std::string& bearer, const std::string& session) {
    return private_call(port, "/vessaline/v1/launch/revoke", R"({"session":")" + session + "\"}", bearer);
}

struct Hunter {
    std::string bearer;
    std::string account_id;
};

// Registers and signs in; an empty bearer when either is refused.
inline Hunter sign_up(std::uint16_t port, const std::string& username) {
    const WireResponse registered = private_call(
        port, "/vessaline/v1/register",
        R"({"username":")" + username + R"(","password":")" + PASSWORD + R"(","display_name":")" + username + "\"}");
    if (registered.status != 201) return {};
    const WireResponse login = private_call(port, "/vessaline/v1/login",
                                            R"({"username":")" + username + R"(","password":")" + PASSWORD + "\"}");
    if (login.status != 200) return {};
    const json::Value signed_in = json::parse(login.body);
    return {signed_in.at("session_token").as_string(), signed_in.at("account").at("id").as_string()};
}

// A fresh multiplayer alias of the hunter's session; empty when refused.
inline std::string alias(std::uint16_t port, const Hunter& hunter) {
    const WireResponse answer = private_call(port, "/vessaline/v1/multiplayer/oauth", "{}", hunter.bearer);
    return answer.status == 200 ? json::parse(answer.body).at("oauth_access_token").as_string() : std::string();
}

// A stock selector of the runtime configuration's bindings.
struct Stock {
    std::int64_t reserve = 0, start = 0, time = 0, loadout = 0;
    std::string loctype;
};

// The binding of the launcher's hollow lodge spawn (the demo binds it).
inline Stock hollow_lodge(const json::Value& runtime) {
    for (const json::Value& binding : runtime.at("selection_bindings").as_array()) {
        if (binding.at("launcher").at("spawn_id").as_string() != "spawn.hollow-lodge") continue;
        const json::Value& stock = binding.at("stock");
        return {stock.at("reserve").as_int64(), stock.at("start").as_int64(), stock.at("time").as_int64(),
                stock.at("loadout_id").as_int64(), stock.at("loctype").as_string()};
    }
    return {};
}

// A public lobby for up to eight players; `password` travels as it is.
inline std::string start_form(const std::string& token, const Stock& stock, const std::string& password) {
    return "oauth_access_token=" + token + "&start=" + std::to_string(stock.start) + "&loctype=" + stock.loctype +
           "&reserve=" + std::to_string(stock.reserve) + "&time=" + std::to_string(stock.time) +
           "&name=Fen+Hunt&description=&public_game=1&free_players=1&hs_min=&hs_max=&password=" + password +
           "&max_players=8&loadout_id=" + std::to_string(stock.loadout);
}

inline std::string join_form(const std::string& token, const Stock& stock, std::int64_t network_id,
                             const std::string& password) {
    return "oauth_access_token=" + token + "&start=" + std::to_string(stock.start) + "&loctype=" + stock.loctype +
           "&loadout_id=" + std::to_string(stock.loadout) + "&network_id=" + std::to_string(network_id) +
           "&password=" + password;
}

inline json::Value presence_event(std::uint64_t guid, std::uint16_t udp_port, const std::string& colour) {
    return json::Object{{"event", 29}, {"guid", std::to_string(guid)}, {"port", static_cast<std::int64_t>(udp_port)},
                        {"color", colour}};
}

// A host's first presence: the event and its own position entry, with the
// principal's fields as its connect showed them.
inline json::Value host_presence(std::uint64_t guid, std::uint16_t udp_port, const std::string& colour,
                                 const json::Value& connect_document) {
    const json::Value& network = connect_document.at("network");
    return json::Object{
        {"events", json::Array{presence_event(guid, udp_port, colour)}},
        {"player_positions",
         json::Array{json::Object{{"x", 120}, {"y", 4}, {"z", -75}, {"guid", std::to_string(guid)},
                                  {"color", colour}, {"avatar", ""}, {"handle", network.at("handle")},
                                  {"user_id", network.at("user_id")},
                                  {"hunterscore", connect_document.at("account").at("hunterscore")}}}}};
}

// A joiner's presence, positioned through the heartbeat's own fields.
inline json::Value joiner_presence(std::uint64_t guid, std::uint16_t udp_port, const std::string& colour) {
    return json::Object{
        {"events", json::Array{presence_event(guid, udp_port, colour)}}, {"xpos", 130}, {"ypos", 4}, {"zpos", -80}};
}

// The account's colour under the palette rule of the runtime configuration.
inline std::string palette_colour(const json::Value& runtime, const std::string& account_id) {
    const json::Array& palette = runtime.at("principal").at("color").at("palette").as_array();
    const std::string digest =
        crypto::sha256(std::string("brackmoor-veltane-runtime-color-policy-v1") + '\0' + account_id);
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head = (head << 8) | static_cast<unsigned char>(digest[i]);
    std::string colour = palette[head % palette.size()].as_string();
    for (char& c : colour) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return colour;
}

}  // namespace brackmoor::testing::multiplayer_road
