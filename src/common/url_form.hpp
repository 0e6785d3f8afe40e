// The one reader of application/x-www-form-urlencoded text (request bodies
// and query strings). Each form the service accepts is a policy of it.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::url_form {

struct Field {
    std::string name;
    std::string value;
};

// How one dialect reads its text. The text is split on "&" and "+" reads as
// a blank; percent escapes decode to bytes that must form UTF-8 again.
struct Policy {
    // Counted as one more than the number of "&" before any decoding (an
    // empty text has no fields).
    std::size_t max_fields = 0;
    // The longest accepted text in bytes.
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // Strict: every field needs "=" and an empty field ("a=1&&b=2") is
    // refused. Lenient: a field without "=" reads as an empty value and an
    // empty field is skipped.
    bool require_equals = true;
    // False: a field with an empty value is refused.
    bool keep_blank_values = true;
    // True: the raw text must be ASCII (escapes may still decode to UTF-8).
    bool ascii_only = false;
};

// The fields in order, or nothing when the text breaks the policy;
// duplicate names are the caller's concern.
std::optional<std::vector<Field>> decode(std::string_view text, const Policy& policy);

// The strict UTF-8 policy with at most max_fields fields and no byte bound.
std::optional<std::vector<Field>> decode(std::string_view body, std::size_t max_fields);

}  // namespace brackmoor::url_form
