// The strict reading of an application/x-www-form-urlencoded body that every
// form the service accepts shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::url_form {

struct Field {
    std::string name;
    std::string value;
};

// The fields of a UTF-8 body split on "&": at most max_fields of them (one
// more than the count of "&"; an empty body has none), each a non-empty
// "name=value" (empty values kept), "+" read as a blank and percent escapes
// decoded to bytes that must form UTF-8 again. Nothing when any of that
// fails; duplicate names are the caller's concern.
std::optional<std::vector<Field>> decode(std::string_view body, std::size_t max_fields);

}  // namespace brackmoor::url_form
