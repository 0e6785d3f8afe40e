#include "server/app/private_identity.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/issued_sessions.hpp"
#include "common/uuid.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace brackmoor::server::app {
namespace {

using json::Value;

constexpr std::int64_t MAX_LEGACY_ID = 2'147'483'647;
constexpr double MAX_POLL_AMOUNT = 9'007'199'254'740'991.0;

[[noreturn]] void refuse(const std::string& message) { throw PrivateIdentityError(message); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_handle(std::string_view text) {
    if (text.size() < 3 || text.size() > 32 || !ascii_alnum(text.front())) return false;
    for (char c : text) {
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_canonical_uuid(const std::string& text) {
    try {
        return Uuid::parse(text).to_string() == text;
    } catch (const UuidError&) {
        return false;
    }
}

// ^[a-z]{2}_[A-Z]{2}$
void check_locale(std::string_view locale) {
    const auto l = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto u = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (locale.size() != 5 || !l(locale[0]) || !l(locale[1]) || locale[2] != '_' || !u(locale[3]) || !u(locale[4])) {
        refuse("private identity locale is invalid");
    }
}

void require_keys(const Value& object, std::initializer_list<std::string_view> keys, const char* label) {
    for (std::string_view key : keys) {
        if (!object.as_object().contains(key)) refuse(std::string(label) + " template is invalid");
    }
}

void set(Value& object, std::string_view key, Value value) { object.as_object().insert_or_assign(key, std::move(value)); }

bool is_counter(const Value& v) { return v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= MAX_LEGACY_ID; }

bool is_amount(const Value& v) {
    return v.is_double() && std::isfinite(v.as_double()) && v.as_double() >= 0.0 && v.as_double() <= MAX_POLL_AMOUNT;
}

}  // namespace

PrivateGameplayIdentity::PrivateGameplayIdentity(std::string local_account_id, std::int64_t legacy_user_id,
                                                 std::int64_t legacy_account_id, std::string uuid, std::string handle,
                                                 std::string hostname)
    : local_account_id_(std::move(local_account_id)),
      legacy_user_id_(legacy_user_id),
      legacy_account_id_(legacy_account_id),
      uuid_(std::move(uuid)),
      handle_(std::move(handle)),
      hostname_(std::move(hostname)) {
    check();
}

void PrivateGameplayIdentity::check() const {
    if (!launch::is_testing_account_id(local_account_id_)) refuse("local account ID is invalid");
    if (!is_handle(handle_)) refuse("local account handle is invalid");
    const bool ok = hostname_ == text::ascii_lower(handle_) && legacy_user_id_ >= 1 && legacy_user_id_ <= MAX_LEGACY_ID &&
                    legacy_account_id_ >= 1 && legacy_account_id_ <= MAX_LEGACY_ID &&
                    legacy_user_id_ != legacy_account_id_ && is_canonical_uuid(uuid_);
    if (!ok) refuse("private gameplay identity is invalid");
}

void apply_private_identity_to_connect(Value& payload, const PrivateGameplayIdentity& identity, std::string_view locale) {
    identity.check();
    check_locale(locale);
    if (!payload.is_object()) refuse("private identity template is invalid");
    Value* info = payload.find("account_info");
    Value* account = payload.find("account");
    Value* network = payload.find("network");
    if (info == nullptr || !info->is_object() || account == nullptr || !account->is_object() || network == nullptr ||
        !network->is_object()) {
        refuse("private identity template is invalid");
    }
    require_keys(*info,
                 {"id", "uuid", "email", "locale", "country", "user_id", "steam_id", "timezone", "facebook_id",
                  "email_verified", "share_on_facebook"},
                 "connect account info");
    require_keys(*account,
                 {"handle", "user_id", "hostname", "account_id", "avatar_url", "facebook_enabled", "share_on_facebook"},
                 "connect account");
    require_keys(*network, {"ip", "host", "handle", "user_id"}, "connect network");
    for (const char* key : {"country", "email", "steam_id", "timezone"}) set(*info, key, "");
    set(*info, "email_verified", 0);
    set(*info, "share_on_facebook", 0);
    set(*info, "facebook_id", Value());
    set(*info, "id", identity.legacy_account_id());
    set(*info, "user_id", identity.legacy_user_id());
    set(*info, "uuid", identity.uuid());
    set(*info, "locale", locale);
    set(*account, "account_id", identity.legacy_account_id());
    set(*account, "user_id", identity.legacy_user_id());
    set(*account, "handle", identity.handle());
    set(*account, "hostname", identity.hostname());
    set(*account, "avatar_url", "");
    set(*account, "facebook_enabled", false);
    set(*account, "share_on_facebook", false);
    set(*network, "handle", identity.handle());
    set(*network, "host", identity.legacy_user_id());
    set(*network, "user_id", identity.legacy_user_id());
    set(*network, "ip", "127.0.0.1");
}

void apply_private_identity_to_me(Value& payload, const PrivateGameplayIdentity& identity, std::string_view locale,
                                  const FirstPartyHosts& hosts) {
    identity.check();
    check_locale(locale);
    if (!payload.is_object()) refuse("Me/me identity template is invalid");
    require_keys(payload, {"id", "uuid", "avatar", "handle", "locale", "country", "hostname", "timezone", "continent"},
                 "Me/me identity");
    if (!state::is_local_avatar_route(payload.at("avatar"), hosts)) set(payload, "avatar", state::default_avatar_route(hosts));
    for (const char* key : {"continent", "country", "timezone"}) set(payload, key, "");
    set(payload, "handle", identity.handle());
    set(payload, "hostname", identity.hostname());
    set(payload, "uuid", identity.uuid());
    set(payload, "id", identity.legacy_user_id());
    set(payload, "locale", locale);
}

void apply_private_identity_to_poll(Value& payload, const FirstPartyHosts& hosts) {
    const bool ok = payload.is_object() && payload.as_object().size() == 6 && payload.find("counter") != nullptr &&
                    payload.find("friend_requests") != nullptr && payload.find("unread_messages") != nullptr &&
                    payload.find("ems") != nullptr && payload.find("gms") != nullptr &&
                    payload.find("avatar") != nullptr && is_counter(payload.at("counter")) &&
                    is_counter(payload.at("friend_requests")) && is_counter(payload.at("unread_messages")) &&
                    is_amount(payload.at("ems")) && is_amount(payload.at("gms")) && payload.at("avatar").is_string();
    if (!ok) refuse("Me/poll identity template is invalid");
    if (!state::is_local_avatar_route(payload.at("avatar"), hosts)) set(payload, "avatar", state::default_avatar_route(hosts));
}

void apply_private_identity_to_orvane_token(Value& payload, const PrivateGameplayIdentity& identity) {
    identity.check();
    if (!payload.is_object()) refuse("orvane token identity template is invalid");
    require_keys(payload, {"account_id", "user_id"}, "orvane token identity");
    set(payload, "account_id", identity.legacy_account_id());
    set(payload, "user_id", identity.legacy_user_id());
}

Value private_jwt_claims(const PrivateGameplayIdentity& identity, std::int64_t issued_at, std::int64_t expires_at,
                         std::string_view jwt_id) {
    identity.check();
    const std::optional<std::size_t> id_chars = utf8::code_point_count(jwt_id);
    if (issued_at < 0 || expires_at <= issued_at || !id_chars || *id_chars < 1 || *id_chars > MAX_JWT_ID_CHARS) {
        refuse("private JWT identity is invalid");
    }
    json::Object claims;
    claims.insert_or_assign("brackmoor_veltane_id", std::to_string(identity.legacy_user_id()));
    claims.insert_or_assign("iss", PRIVATE_JWT_ISSUER);
    claims.insert_or_assign("ip", "127.0.0.1");
    claims.insert_or_assign("jti", jwt_id);
    claims.insert_or_assign("exp", expires_at);
    claims.insert_or_assign("iat", issued_at);
    claims.insert_or_assign("nbf", issued_at);
    return Value(std::move(claims));
}

PrivateGameplayIdentity private_gameplay_identity(const IssuedGameSession& record,
                                                  accounts::AccountService* account_service) {
    if (account_service == nullptr || !record.account_id || !record.username) {
        refuse("private gameplay identity is unavailable");
    }
    std::optional<accounts::GameIdentity> game;
    try {
        game.emplace(account_service->get_game_identity(*record.account_id));
    } catch (const accounts::AccountError&) {
        refuse("private gameplay identity is unavailable");
    }
    return PrivateGameplayIdentity(*record.account_id, game->veltane_user_id(), game->veltane_account_id(),
                                   game->uuid(), *record.username, text::ascii_lower(*record.username));
}

launch::IdentityProjectionOps private_identity_projection_ops(const FirstPartyHosts& hosts) {
    auto identity_of = [](const launch::PreflightIdentity& p) {
        return PrivateGameplayIdentity(p.local_account_id, p.legacy_user_id, p.legacy_account_id, p.uuid, p.handle,
                                       p.hostname);
    };
    launch::IdentityProjectionOps ops;
    ops.connect = [identity_of](Value& payload, const launch::PreflightIdentity& p, std::string_view locale) {
        apply_private_identity_to_connect(payload, identity_of(p), locale);
    };
    ops.me = [identity_of, hosts](Value& payload, const launch::PreflightIdentity& p, std::string_view locale) {
        apply_private_identity_to_me(payload, identity_of(p), locale, hosts);
    };
    ops.poll = [hosts](Value& payload) { apply_private_identity_to_poll(payload, hosts); };
    ops.default_avatar_route = state::default_avatar_route(hosts);
    return ops;
}

}  // namespace brackmoor::server::app
