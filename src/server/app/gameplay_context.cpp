#include "server/app/gameplay_context.hpp"

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/utf8.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/account_world.hpp"
#include "server/app/app.hpp"
#include "server/app/json_answers.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server {
namespace {

inline constexpr std::size_t MAX_WEBGUI_TOKEN_BODY = 256;

[[noreturn]] void invalid_session() { throw detail::InvalidGameSession(); }
[[noreturn]] void state_unavailable() { throw detail::AccountStateUnavailable(); }
[[noreturn]] void identity_unavailable() {
    throw app::PrivateIdentityError("private gameplay identity is unavailable");
}

// The one header value (1..256 characters), or nothing when missing,
// repeated, empty or over-long.
std::optional<std::string> single_session_header(const HeaderList& headers) {
    std::optional<std::string> value;
    for (const auto& [name, line] : headers) {
        if (ascii::to_lower(name) != "x-qrn-session") continue;
        if (value) return std::nullopt;
        value = line;
    }
    if (!value || value->empty()) return std::nullopt;
    const std::optional<std::size_t> length = utf8::code_point_count(*value);
    if (!length || *length > MAX_SESSION_HEADER_CHARS) return std::nullopt;
    return value;
}

// The revalidation of a multiplayer binding; an outage of the plane is the
// multiplayer authority's, answered 503 contract_unavailable.
bool revalidate(IssuedSessions& sessions, const SessionId& session_id, const IssuedSessionRecord& record,
                bool require_connected) {
    try {
        return sessions.revalidate_multiplayer_record(session_id, record, require_connected);
    } catch (const multiplayer::MultiplayerAuthorityUnavailable&) {
        throw detail::TemplateUnavailable();
    }
}

// The token of a body that is exactly {"oauth_access_token": "<40 lower hex>"}.
std::string webgui_access_token(std::string_view body) {
    if (body.empty() || body.size() > MAX_WEBGUI_TOKEN_BODY) throw detail::BadRequest();
    json::Value value;
    try {
        value = detail::read_strict_json(body);
    } catch (const json::ParseError&) {
        throw detail::BadRequest();
    }
    if (!value.is_object() || value.as_object().size() != 1) throw detail::BadRequest();
    const json::Value* token = value.as_object().find("oauth_access_token");
    if (token == nullptr || !token->is_string() || !is_launch_credential(token->as_string())) {
        throw detail::BadRequest();
    }
    return token->as_string();
}

}  // namespace

std::optional<SessionId> well_formed_session_header(const HeaderList& headers) {
    std::optional<std::string> value = single_session_header(headers);
    if (!value) return std::nullopt;
    return SessionId::parse(*value);
}

GameplayContextScope GameplayContexts::legacy_gameplay_context() const {
    if (!c_.inventory_state) state_unavailable();
    GameplayRequestContext context;
    context.state = c_.inventory_state.get();
    if (c_.item_unit_catalog) context.item_unit_catalog = *c_.item_unit_catalog;
    if (c_.world_item_catalog) context.world_item_catalog = *c_.world_item_catalog;
    return GameplayContextScope(std::nullopt, c_.inventory_state, std::move(context));
}

GameplayContextScope GameplayContexts::from_session(const SessionId& session_id) const {
    if (c_.issued_sessions == nullptr) invalid_session();
    IssuedSessionRecord record = c_.issued_sessions->active_issued_session(session_id);
    if (!record || !record->account_id || !record->connected) invalid_session();
    if (!revalidate(*c_.issued_sessions, session_id, record, true)) invalid_session();
    return lease_account_gameplay_context(session_id, record);
}

GameplayContextScope GameplayContexts::connected_gameplay_context(const HeaderList& headers) const {
    if (legacy_mode()) return legacy_gameplay_context();
    std::optional<SessionId> session_id = well_formed_session_header(headers);
    if (!session_id) invalid_session();
    return from_session(*session_id);
}

GameplayContextScope GameplayContexts::connected_or_launch_token_context(const HeaderList& headers,
                                                                         std::string_view body) const {
    if (legacy_mode()) return legacy_gameplay_context();
    std::optional<SessionId> session_id = well_formed_session_header(headers);
    if (!session_id && c_.issued_sessions != nullptr) {
        session_id = c_.issued_sessions->session_id_for_launch_access_token(body);
    }
    if (!session_id) invalid_session();
    return from_session(*session_id);
}

GameplayContextScope GameplayContexts::connected_or_webgui_access_token_context(const HeaderList& headers,
                                                                                std::string_view body) const {
    if (legacy_mode()) return legacy_gameplay_context();
    if (std::optional<SessionId> session_id = well_formed_session_header(headers)) return from_session(*session_id);
    const std::string token = webgui_access_token(body);
    if (c_.issued_sessions == nullptr) invalid_session();
    auto found = c_.issued_sessions->issued_session_for_private_access_token(token);
    if (!found) invalid_session();
    auto& [session_id, record] = *found;
    if (!revalidate(*c_.issued_sessions, session_id, record, record->connected)) invalid_session();
    if (c_.issued_sessions->current_record(session_id) != record) invalid_session();
    return lease_account_gameplay_context(session_id, record);
}

GameplayContextScope GameplayContexts::lease_account_gameplay_context(const SessionId& session_id,
                                                                      const IssuedSessionRecord& record) const {
    if (legacy_mode()) return legacy_gameplay_context();
    if (!record || !record->account_id) invalid_session();
    if (!record->username || !record->selection) identity_unavailable();
    // Resolved before any lease is taken.
    app::PrivateGameplayIdentity identity = app::private_gameplay_identity(*record, c_.account_service.get());
    if (!c_.account_world) state_unavailable();
    const std::string& account_id = *record->account_id;

    std::optional<state::AccountGameplayStateRegistry::Lease> lease;
    try {
        lease.emplace(c_.account_state_registry->lease(account_id));
    } catch (const std::exception&) {
        state_unavailable();
    }
    GameplayRequestContext context;
    context.state = &lease->state();
    context.session_id = session_id;
    context.account_id = account_id;
    context.username = record->username;
    context.access_token_fingerprint = record->access_token_fingerprint;
    context.locale = record->selection->language;
    context.identity = std::move(identity);
    context.multiplayer = record->multiplayer;

    AccountTestingCatalogs catalogs = c_.account_world->account_testing_catalogs(account_id, *context.state);
    context.testing_grant = std::move(catalogs.testing_grant);
    context.item_unit_catalog = std::move(catalogs.item_unit_catalog);
    context.world_item_catalog = std::move(catalogs.world_item_catalog);
    if (context.world_item_catalog) {
        json::Value domain = c_.account_world->world_items_projection(*context.state, context.account_id);
        try {
            if (context.granted()) {
                (void)context.world_item_catalog->placed_items(domain);
            } else {
                // The construction-time overlay check, run again on this domain.
                if (c_.connect_template) {
                    json::Value connect = *c_.connect_template;
                    store::apply_world_items_to_connect(connect, domain, *context.world_item_catalog);
                }
                if (c_.me_template) {
                    json::Value me = *c_.me_template;
                    store::apply_world_items_to_me(me, domain, *context.world_item_catalog);
                }
            }
        } catch (const std::exception&) {
            state_unavailable();
        }
        context.world_items_snapshot = std::move(domain);
    }
    return GameplayContextScope(std::move(lease), nullptr, std::move(context));
}

}  // namespace brackmoor::server
