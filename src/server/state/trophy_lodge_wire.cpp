#include "server/state/trophy_lodge_wire.hpp"

#include <cmath>

#include "common/json/writer.hpp"
#include "common/numbers.hpp"

namespace brackmoor::server::state {

json::Value shortest_float(const json::Value& value) {
    if (value.is_integer()) return value;
    if (!value.is_double()) throw TrophyLodgeWireError("value is not a number");
    const double d = value.as_double();
    if (!std::isfinite(d)) throw TrophyLodgeWireError("value is not finite");
    if (std::trunc(d) != d) return value;
    return json::Value::integer_from_text(numbers::integral_double_text(d));
}

std::string encode_lodge_json(const json::Value& document) {
    // The writer's integral-float style is exactly the shortening walk, so
    // the document is rendered in one pass without a shortened copy.
    json::WriteOptions options;
    options.item_separator = ",";
    options.key_separator = ":";
    options.sort_keys = true;
    options.ensure_ascii = true;
    options.final_line_feed = true;
    options.float_style = json::FloatStyle::integral_as_integer;
    try {
        return json::write(document, options);
    } catch (const std::exception&) {
        throw TrophyLodgeWireError("document is not JSON-encodable");
    }
}

}  // namespace brackmoor::server::state
