// The shape of the private mirror manifest that both the mirror server and
// the community shell read, so the two accept exactly the same documents.
// Each reader keeps its own row rules and its own refusal sentence.
#pragma once

#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::launcher::mirror_runtime {

// The parsed manifest when it is an object with the private schema,
// schemaVersion 1, 1..MAX_MANIFEST_ROUTES "routeBodies" and, when present,
// at most as many "inventoryBodies"; nothing otherwise. Rows are not read.
std::optional<json::Value> parse_manifest_lists(std::string_view bytes);

// An object with exactly the seven row keys.
bool has_manifest_row_keys(const json::Value& row);

// The body fields of a row: a bodyLength of 0 or more, an upper-case
// SHA-256 bodySha256, the objectPath derived from it and a sourceClass text
// of 1..128 characters. Keys must have been checked first.
bool has_manifest_body_fields(const json::Value& row);

// "<type>/<subtype>", each [a-z0-9][a-z0-9!#$&^_.+-]{0,63}, with an optional
// "; charset=utf-8".
bool is_manifest_media_type(std::string_view type);

}  // namespace brackmoor::launcher::mirror_runtime
