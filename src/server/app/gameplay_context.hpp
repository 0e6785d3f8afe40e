// The context a gameplay handler works in: the account's leased gameplay
// state chosen by the request's game session, with the account's identity,
// testing grant, catalogues in force, multiplayer binding and placed world
// items. A context is a scope: it holds the lease for exactly as long as it
// lives. In legacy single-subject mode every context is the one document and
// no session is checked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/response.hpp"
#include "server/app/session_id.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server {

class AccountWorld;
namespace accounts {
class AccountService;
}
namespace state {
class GameplayState;
}

struct GameplayRequestContext {
    state::GameplayState* state = nullptr;  // leased for the scope's lifetime
    std::optional<SessionId> session_id;
    std::optional<std::string> account_id;
    std::optional<std::string> username;
    std::optional<std::string> access_token_fingerprint;
    std::optional<std::string> locale;
    std::optional<app::PrivateGameplayIdentity> identity;
    std::optional<json::Value> testing_grant;
    std::optional<store::ItemUnitCatalog> item_unit_catalog;
    std::optional<store::WorldItemCatalog> world_item_catalog;
    std::optional<MultiplayerSessionBinding> multiplayer;
    std::optional<json::Value> world_items_snapshot;

    bool granted() const noexcept { return testing_grant.has_value(); }
};

// Holds the lease (or the legacy document) and the context built on it.
class GameplayContextScope {
public:
    GameplayContextScope(std::optional<state::AccountGameplayStateRegistry::Lease> lease,
                         std::shared_ptr<state::GameplayState> legacy_state, GameplayRequestContext context)
        : lease_(std::move(lease)), legacy_state_(std::move(legacy_state)), context_(std::move(context)) {}
    GameplayContextScope(GameplayContextScope&&) noexcept = default;
    GameplayContextScope& operator=(GameplayContextScope&&) = delete;

    const GameplayRequestContext& operator*() const noexcept { return context_; }
    const GameplayRequestContext* operator->() const noexcept { return &context_; }
    state::GameplayState& state() const noexcept { return *context_.state; }

private:
    std::optional<state::AccountGameplayStateRegistry::Lease> lease_;
    std::shared_ptr<state::GameplayState> legacy_state_;
    GameplayRequestContext context_;
};

struct GameplayContextsCollaborators {
    // Legacy single-subject mode: the one document, and no registry.
    std::shared_ptr<state::GameplayState> inventory_state;
    // Private account mode.
    std::shared_ptr<state::AccountGameplayStateRegistry> account_state_registry;
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<const AccountWorld> account_world;
    IssuedSessions* issued_sessions = nullptr;
    // The application's own catalogues (the legacy context's).
    std::shared_ptr<const store::ItemUnitCatalog> item_unit_catalog;
    std::shared_ptr<const store::WorldItemCatalog> world_item_catalog;
    // The captured connect and Me/me bodies an ungranted account's placed
    // world items must overlay onto; absent when not captured.
    std::optional<json::Value> connect_template;
    std::optional<json::Value> me_template;
};

// Failures: detail::InvalidGameSession, detail::AccountStateUnavailable,
// detail::BadRequest, detail::TemplateUnavailable (multiplayer authority
// outage) and app::PrivateIdentityError.
class GameplayContexts {
public:
    explicit GameplayContexts(GameplayContextsCollaborators collaborators) : c_(std::move(collaborators)) {}

    bool legacy_mode() const noexcept { return !c_.account_state_registry; }

    // Exactly one `X-Qrn-Session` line naming a connected session.
    GameplayContextScope connected_gameplay_context(const HeaderList& headers) const;
    // That header when well formed, else the launch access token of the form body.
    GameplayContextScope connected_or_launch_token_context(const HeaderList& headers, std::string_view body) const;
    // That header when well formed, else the one-key JSON body
    // {"oauth_access_token": ...}; a pending launch is accepted.
    GameplayContextScope connected_or_webgui_access_token_context(const HeaderList& headers,
                                                                  std::string_view body) const;
    // The core every context ends in; the connect pipeline calls it with the
    // record it authorised.
    GameplayContextScope lease_account_gameplay_context(const SessionId& session_id,
                                                        const IssuedSessionRecord& record) const;
    GameplayContextScope legacy_gameplay_context() const;

    const GameplayContextsCollaborators& collaborators() const noexcept { return c_; }

private:
    GameplayContextScope from_session(const SessionId& session_id) const;

    GameplayContextsCollaborators c_;
};

// The session id of the one well-formed `X-Qrn-Session` line (any letter
// case of the name, 1..256 characters, 40 lower-case hex); nothing otherwise.
std::optional<SessionId> well_formed_session_header(const HeaderList& headers);

}  // namespace brackmoor::server
