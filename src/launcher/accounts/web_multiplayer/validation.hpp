// Validation of what the launcher's web pages send to the multiplayer
// routes, before any network call: the signed-in account, the browser's
// form fields, each route's exact field set, typed values and, for hosting,
// the stock host binding resolved against the account's catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "launcher/accounts/multiplayer_api/host_selection.hpp"
#include "launcher/launch/private_api/records.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_BROWSER_FORM_BYTES = 4096;
inline constexpr std::size_t MAX_BROWSER_FIELDS = 32;
inline constexpr std::size_t MAX_BROWSER_VALUE_BYTES = 4096;

// The signed-in launcher account with its account-service session. The
// binding (64 lower-case hex) names the pair; neither is ever printed.
struct MultiplayerAccountContext {
    std::string binding;
    AccountSession session;
};

// Field name to value, in arrival order, each name once.
using BrowserFields = std::vector<std::pair<std::string, std::string>>;

// The spawn option id under which the service publishes an account's owned
// tent: (account-service account id, tent item guid) -> id.
using TentSpawnDeriver = std::function<std::string(const std::string& account_id, std::int64_t item_guid)>;
using CatalogFetcher = std::function<LaunchCatalog(const AccountSession& session)>;

namespace detail {

// The launcher account record (`id` and its `compat` member) to a context.
MultiplayerAccountContext account_context(const json::Value& web_account);

// GET or POST, the raw query without '?', the body and its Content-Type.
BrowserFields browser_fields(std::string_view method, std::string_view query, std::string_view body,
                             const std::optional<std::string>& content_type);

void require_fields(const BrowserFields& fields, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional);
// The field set of one of the four stock routes ("/v1/Network/list" ...).
void require_route_fields(const BrowserFields& fields, std::string_view route);

std::int64_t decimal_field(const BrowserFields& fields, std::string_view name, std::int64_t minimum,
                           std::int64_t maximum);
std::optional<std::int64_t> nullable_decimal_field(const BrowserFields& fields, std::string_view name,
                                                   std::int64_t minimum, std::int64_t maximum);
bool boolean_field(const BrowserFields& fields, std::string_view name);

bool form_content_type(const std::optional<std::string>& value);
bool plain_text_content_type(const std::optional<std::string>& value);

// The host binding of a start request: a fixed lodge from the table, or
// an owned tent through `deriver` (none: no tents).
StaticHostSelector browser_host_selector(const AccountSession& session, const BrowserFields& fields,
                                         std::string_view language, const TentSpawnDeriver& deriver,
                                         const CatalogFetcher& catalog);

}  // namespace detail
}  // namespace brackmoor::launcher
