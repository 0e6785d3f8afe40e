#include "server/gameplay/testing_reads.hpp"

#include <new>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "server/app/contracts.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/route_support.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_account_reads.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {

namespace {

constexpr std::string_view ME_FRIENDS = "/v1/me/friends";

[[noreturn]] void unavailable() { throw detail::TemplateUnavailable(); }

bool is_route(const launch::AccountReadKey& key, std::string_view method, HostRole role, std::string_view path,
              const FirstPartyHosts& hosts) {
    return key == launch::canonical_account_read_key(method, hosts.host(role), path);
}

json::Value captured_json(const ContractResponse& captured) {
    return route_support::unavailable_on_failure<detail::TemplateUnavailable>(
        [&] { return json::parse(captured.body); });
}

}  // namespace

bool is_testing_account_read(std::string_view method, std::string_view host, std::string_view path,
                             const FirstPartyHosts& hosts) {
    const launch::AccountReadKey key = launch::canonical_account_read_key(method, host, path);
    for (const launch::AccountReadKey& route : launch::testing_account_read_dispatch_routes(hosts)) {
        if (route == key) return true;
    }
    return false;
}

json::Value project_testing_account_read(const TestingReadSources& sources, std::string_view method,
                                         std::string_view host, std::string_view path, const json::Value& captured,
                                         const TestingReadAccount& account) {
    if (!sources.policy || account.testing_grant.is_null() || !account.account_id) unavailable();
    const FirstPartyHosts& hosts = sources.contracts.hosts();
    const launch::AccountReadKey key = launch::canonical_account_read_key(method, host, path);
    try {
        json::Value result = sources.policy->project_account_read(
            launch::AccountReadRoute{std::string(method), std::string(host), std::string(path)}, captured,
            account.testing_grant, *account.account_id);
        const bool achievements = is_route(key, "POST", HostRole::api, "/v1/Achievement/stats", hosts);
        const bool statistics = is_route(key, "POST", HostRole::api, "/v1/Statistics/total", hosts);
        const bool skills = is_route(key, "POST", HostRole::api, "/v1/Skill/list", hosts);
        if ((achievements || statistics || skills) && !account.state) unavailable();
        if (sources.achievements_enabled && achievements) {
            const json::Value progression = account.state->progression_snapshot();
            const json::Value statistics_state = account.state->statistics_snapshot();
            progression::AchievementStatsSources from;
            if (sources.statistics_enabled) from.statistics_state = &statistics_state;
            from.species_table = sources.species_table;
            result = progression::project_achievement_stats_read(progression, from);
        }
        if (sources.statistics_enabled && statistics) {
            const json::Value collectables = account.state->collectables_snapshot();
            result = progression::project_statistics_total_read(account.state->statistics_snapshot(), &collectables);
        }
        if (sources.skills_enabled && skills) {
            std::optional<progression::WeaponItemIds> weapons;
            std::vector<std::int64_t> weapon_ids;
            if (sources.catalog) {
                const auto ids = sources.catalog->weapon_item_ids();
                weapon_ids.assign(ids.begin(), ids.end());
                weapons = progression::WeaponItemIds(weapon_ids);
            }
            result = progression::project_skill_list_read(account.state->skills_snapshot(), weapons);
        }
        return result;
    } catch (const detail::TemplateUnavailable&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
}

Response testing_account_read(const TestingReadSources& sources, std::string_view method, std::string_view host,
                              std::string_view path, const TestingReadAccount& account) {
    const ContractResponse* captured = sources.contracts.get(method, host, path);
    if (!captured) unavailable();
    const json::Value payload = captured_json(*captured);
    const launch::AccountReadKey key = launch::canonical_account_read_key(method, host, path);
    if (account.testing_grant.is_null()) {
        if (key.path != ME_FRIENDS) return Response{captured->status, captured->headers, captured->body};
        // The captured friend list is another account's: never replayed.
        const json::Value neutral = route_support::unavailable_on_failure<detail::TemplateUnavailable>([&] {
            return launch::project_testing_account_read(
                json::Array{json::Value(std::string(method)), json::Value(std::string(host)),
                            json::Value(std::string(path))},
                payload, sources.contracts.hosts());
        });
        return detail::json(neutral, 200, captured);
    }
    return detail::json(project_testing_account_read(sources, method, host, path, payload, account), 200, captured);
}

Response www_login(const ContractStore& contracts, std::string_view host, std::string_view path,
                   const std::function<std::string(std::size_t)>& token_hex) {
    const ContractResponse* captured = contracts.get("POST", host, path);
    if (!captured) unavailable();
    Response response{captured->status, captured->headers, captured->body};
    const std::string attributes = "; Max-Age=31536000; Path=/; Domain=" + contracts.hosts().first_party_domain() +
                                   "; HttpOnly";
    response.headers.emplace_back("Set-Cookie", "PHPSESSID=" + token_hex(16) + "; Path=/");
    response.headers.emplace_back("Set-Cookie", "hunter=" + token_hex(48) + attributes);
    response.headers.emplace_back("Set-Cookie", "returning=1" + attributes);
    return response;
}

bool is_jsonp_callback(std::string_view text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        if (!letter && (i == 0 || c < '0' || c > '9')) return false;
    }
    return true;
}

Response news_jsonp(const ContractStore& contracts, std::string_view host, std::string_view path,
                    std::string_view target) {
    const std::size_t question = target.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    const auto fields = form_fields::read(query, form_fields::NEWS_QUERY);
    if (!fields || form_fields::count(*fields, "callback") != 1) throw detail::BadRequest();
    const std::string& callback = *form_fields::first_value(*fields, "callback");
    if (!is_jsonp_callback(callback)) throw detail::BadRequest();
    const ContractResponse* captured = contracts.get("GET", host, path);
    if (!captured) unavailable();
    const std::string& body = captured->body;
    const std::size_t open = body.find('(');
    if (open == std::string::npos || open == 0 || body.back() != ')' ||
        !is_jsonp_callback(std::string_view(body).substr(0, open))) {
        unavailable();
    }
    return Response{captured->status, captured->headers, callback + body.substr(open)};
}

}  // namespace brackmoor::server::gameplay
