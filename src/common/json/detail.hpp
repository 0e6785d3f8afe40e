// Internal access to Object for the reader.
#pragma once

#include "common/json/value.hpp"

namespace brackmoor::json::detail {

struct ObjectAccess {
    // Indexes the members; false when two share a key.
    static bool build_index(Object& object);
    // Takes the members as read. A repeated key gives false, or with
    // last_wins keeps its first position and its last value.
    static bool adopt(Object& object, Object::Members&& members, bool last_wins);
};

}  // namespace brackmoor::json::detail
