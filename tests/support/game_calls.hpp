// One HTTP exchange with a running brackmoor-compat, as the game and the
// private API send it; no test framework, so tools and benchmarks share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/wire_client.hpp"

namespace brackmoor::testing::game_calls {

using Headers = std::vector<std::pair<std::string, std::string>>;
inline const std::string GAME = "game.brackmoor.test";
inline const std::string HEARTBEAT = "/json/vur-01-00/Quarn_GameClient/heartbeat";

inline WireResponse call(std::uint16_t port, const std::string& host, const std::string& target,
                         const std::string& body, const Headers& headers = {}, const std::string& method = "POST") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

inline WireResponse private_call(std::uint16_t port, const std::string& target, const std::string& body,
                                 const std::string& bearer = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return call(port, "127.0.0.1", target, body, headers);
}

}  // namespace brackmoor::testing::game_calls
