// The bridge's forwards (website requests about friends and other hunters),
// its purchase write-through and its trophy media fetch. Each answers with an
// outcome record and never raises. The operations are members of
// AccountReadProxy; the outcome types and the pure form check live here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "launcher/accounts/gate_account_reads/reads.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_WRITE_BODY_BYTES = 8'192;
inline constexpr std::size_t MAX_TROPHY_MEDIA_BODY_BYTES = 6'291'456;
inline constexpr std::string_view TROPHY_CACHE_CONTROL = "public, max-age=31536000, immutable";

struct ForwardOutcome {
    bool delivered = false;
    int status = 0;
    std::optional<json::Value> body{};
    std::string reason{};
    BridgeCalls calls{};
};

struct WriteOutcome {
    bool delivered = false;
    std::optional<json::Value> price{};  // the service's number
    std::string reason{};
    BridgeCalls calls{};
};

struct MediaOutcome {
    bool delivered = false;
    int status = 0;
    std::optional<std::string> body{};
    std::optional<std::string> etag{};
    std::string reason{};
    BridgeCalls calls{};
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct CanonicalWrite {
    std::optional<FormFields> fields{};
    std::string reason{};  // "ok" with fields
};

// The purchase form as the service is sent it: buy {item_id, amount,
// wallet}, buyBundle {bundle_id}. `fields` is the browser's parsed form, an
// object of name -> text (a repeated name as a list).
CanonicalWrite canonical_write_fields(std::string_view path, const json::Value& fields);

// "a=b&c=d" of ASCII fields that need no escaping.
std::string encode_form(const FormFields& fields);

}  // namespace brackmoor::launcher
