// The one byte form of lodge and trophy-pool bodies: sorted keys, no
// whitespace, ASCII escapes, integral floats as integers, a final line
// feed. Its number rule is also how the lodge domain stores numbers.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::string_view LODGE_CONTENT_TYPE = "application/vnd.game.user.trophy_lodge.lodge+json";
inline constexpr std::string_view LODGE_COLLECTION_CONTENT_TYPE =
    "application/vnd.game.user.trophy_lodge.lodge+json; type=collection";

class TrophyLodgeWireError : public InvalidValueError {
public:
    explicit TrophyLodgeWireError(const char* message) : InvalidValueError(message) {}
};

// A float with an integral value becomes that exact integer (of any size,
// -0.0 becomes 0); other floats and every integer come back unchanged.
// "value is not a number" for anything else, "value is not finite" for NaN
// and infinities.
json::Value shortest_float(const json::Value& value);

// The encoded body; "document is not JSON-encodable" on any failure, with
// nothing rendered.
std::string encode_lodge_json(const json::Value& document);

}  // namespace brackmoor::server::state
