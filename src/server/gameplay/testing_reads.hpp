// The account-owned reads of the stock client answered from the captured
// answer's shape with the account's own data, the web host's login redirect
// with fresh cookies, and the news feed's JSONP answer under the caller's
// callback name.
//
// The caller authenticates (`/v1/Me/friends` also by its launch token body)
// and passes what the request context holds; handlers raise
// detail::BadRequest and detail::TemplateUnavailable for the dispatcher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "server/app/contracts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::launch {
class BoundNewAccountTestingPolicy;
}
namespace brackmoor::server::progression {
class SpeciesSymbolTable;
}
namespace brackmoor::server::state {
class GameplayState;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}

namespace brackmoor::server::gameplay {

struct TestingReadSources {
    const ContractStore& contracts;
    // Absent: a grant's reads are 503 contract_unavailable.
    const launch::BoundNewAccountTestingPolicy* policy = nullptr;
    bool achievements_enabled = false;
    bool statistics_enabled = false;
    bool skills_enabled = false;
    const progression::SpeciesSymbolTable* species_table = nullptr;
    // Its weapon ids widen the testing read of Skill/list.
    const store::PurchaseCatalog* catalog = nullptr;
};

// What the request context holds for these reads.
struct TestingReadAccount {
    std::optional<std::string> account_id;
    // The account's testing grant; null when none is assigned.
    json::Value testing_grant;
    // The leased state, read by the live overlays.
    const state::GameplayState* state = nullptr;
};

// Whether (method, host, path without query) is one of the ten reads.
bool is_testing_account_read(std::string_view method, std::string_view host, std::string_view path,
                             const FirstPartyHosts& hosts);

// `path` is the request's path as sent, without its query.
Response testing_account_read(const TestingReadSources& sources, std::string_view method, std::string_view host,
                              std::string_view path, const TestingReadAccount& account);

// The fresh-account projection of one captured answer (also the mission
// list and calendar's step).
json::Value project_testing_account_read(const TestingReadSources& sources, std::string_view method,
                                         std::string_view host, std::string_view path, const json::Value& captured,
                                         const TestingReadAccount& account);

// POST /login on the web host; `token_hex(n)` gives n secure random bytes as
// 2n lower-case hex digits.
Response www_login(const ContractStore& contracts, std::string_view host, std::string_view path,
                   const std::function<std::string(std::size_t)>& token_hex);

// GET /api/get_recent_posts on the news host; `target` as received.
Response news_jsonp(const ContractStore& contracts, std::string_view host, std::string_view path,
                    std::string_view target);

// "^[A-Za-z_$][A-Za-z0-9_$]{0,127}$".
bool is_jsonp_callback(std::string_view text) noexcept;

}  // namespace brackmoor::server::gameplay
