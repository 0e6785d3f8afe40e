// The one scan of a line's labels, separators and values: a sensitive label
// keeps its name and loses its value; the forms read before a label's own
// value (a form part named after a secret, curl's user).
#pragma once

#include <string>
#include <string_view>

#include "launcher/support/support_bundle/line_carry.hpp"

namespace brackmoor::launcher::redaction {

enum class Labels { secrets, identities };

// The line with the values of its secret labels, or of its identity labels,
// redacted; the secret scan follows `carry` from line to line.
std::string redact_labelled(std::string_view line, Labels which, Carry* carry = nullptr);

}  // namespace brackmoor::launcher::redaction
