#include "server/app/optional_launch_access_token_from_form.hpp"

#include <utility>
#include <vector>

#include "common/url_form.hpp"
#include "server/app/session_id.hpp"

namespace brackmoor::server {

std::optional<std::string> optional_launch_access_token_from_form(std::string_view body) {
    std::optional<std::vector<url_form::Field>> fields = url_form::decode(body, MAX_LAUNCH_ACCESS_TOKEN_FORM_FIELDS);
    if (!fields) return std::nullopt;
    std::string* token = nullptr;
    for (url_form::Field& field : *fields) {
        if (field.name != LAUNCH_ACCESS_TOKEN_FIELD) continue;
        // A repeated credential is never disambiguated.
        if (token) return std::nullopt;
        token = &field.value;
    }
    if (!token || !is_launch_credential(*token)) return std::nullopt;
    return std::move(*token);
}

}  // namespace brackmoor::server
