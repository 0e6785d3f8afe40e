#include "server/app/handshakes.hpp"

#include <chrono>
#include <utility>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"

namespace brackmoor::server {
namespace {

using brackmoor::json::Object;
using brackmoor::json::Value;

constexpr std::string_view JWT_FORM_PREFIX = "oauth_access_token=";

// The one-key JSON form shared by the user-JWT and web GUI readers.
std::optional<std::string> json_access_token(std::string_view body) {
    if (body.empty() || body.size() > MAX_ACCESS_TOKEN_JSON_BODY_BYTES) return std::nullopt;
    Value value;
    try {
        value = detail::read_strict_json(body);
    } catch (const brackmoor::json::Error&) {
        return std::nullopt;
    }
    if (!value.is_object() || value.as_object().size() != 1) return std::nullopt;
    const Value* token = value.find(LAUNCH_ACCESS_TOKEN_FIELD);
    if (token == nullptr || !token->is_string() || !is_launch_credential(token->as_string())) return std::nullopt;
    return token->as_string();
}

Value legacy_default_claims() {
    Object claims;
    claims.insert_or_assign("brackmoor_veltane_id", "local");
    claims.insert_or_assign("iss", LEGACY_JWT_ISSUER);
    return Value(std::move(claims));
}

void set(Value& object, std::string_view key, Value value) { object.as_object().insert_or_assign(key, std::move(value)); }

}  // namespace

std::string base64url(std::string_view bytes) { return base64::url_encode(bytes, base64::Padding::without); }

std::string base64url_decode(std::string_view text) { return base64::url_decode(text, base64::Padding::without); }

std::string base64url_json(const Value& value) { return base64url(brackmoor::json::to_launch_context_json(value)); }

JwtSigner::JwtSigner(std::string key) : key_(std::move(key)) {
    if (key_.empty()) key_ = crypto::random_bytes(JWT_KEY_BYTES);
}

JwtSigner::~JwtSigner() {
    // Best effort: the key bytes do not outlive the signer in this buffer.
    volatile char* p = key_.data();
    for (std::size_t i = 0; i < key_.size(); ++i) p[i] = 0;
}

std::string JwtSigner::sign(const Value& claims) const {
    if (!claims.is_object()) throw std::invalid_argument("JWT claims are invalid");
    static const std::string header = base64url_json(Object{{"alg", "HS256"}, {"typ", "JWT"}});
    std::string token = header;
    token += '.';
    token += base64url_json(claims);
    std::string signature = crypto::hmac_sha256(key_, token);
    token += '.';
    token += base64url(signature);
    return token;
}

Value captured_jwt_claims(const Value& captured_token) {
    if (!captured_token.is_string()) return legacy_default_claims();
    const std::string& token = captured_token.as_string();
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        return legacy_default_claims();
    }
    std::string middle = token.substr(first + 1, second - first - 1);
    while (middle.size() % 4 != 0) middle += '=';
    try {
        Value claims = brackmoor::json::parse(base64::url_decode(middle, base64::Padding::with),
                                             brackmoor::json::ReadOptions::lax());
        if (claims.is_object()) return claims;
    } catch (const std::exception&) {
        // Not base64url JSON: the defaults below.
    }
    return legacy_default_claims();
}

std::string required_private_jwt_access_token(std::string_view body) {
    if (body.size() == JWT_FORM_PREFIX.size() + 40 && body.starts_with(JWT_FORM_PREFIX) &&
        is_launch_credential(body.substr(JWT_FORM_PREFIX.size()))) {
        return std::string(body.substr(JWT_FORM_PREFIX.size()));
    }
    // A body that starts like the form but is not exactly it is not read as JSON either.
    if (std::optional<std::string> token = json_access_token(body)) return std::move(*token);
    throw detail::BadRequest();
}

std::string required_webgui_json_access_token(std::string_view body) {
    if (std::optional<std::string> token = json_access_token(body)) return std::move(*token);
    throw detail::BadRequest();
}

Handshakes::Handshakes(HandshakeCollaborators collaborators) : c_(std::move(collaborators)) {
    if (c_.contracts == nullptr || !c_.signer) throw std::invalid_argument("handshake composition is invalid");
    if (!c_.clock) c_.clock = std::shared_ptr<const Clock>(&default_clock(), [](const Clock*) {});
    if (!c_.token_hex) c_.token_hex = [](std::size_t n) { return crypto::token_hex(n); };
    if (!c_.jwt_id) c_.jwt_id = [] { return uuid4().to_string(); };
}

std::int64_t Handshakes::now_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(c_.clock->now().time_since_epoch()).count();
}

std::string Handshakes::fresh_token() const { return c_.token_hex(20); }

Response Handshakes::orvane_token(const detail::RouteRequest& request) const {
    std::optional<detail::TemplateJson> tmpl;
    if (c_.open_connected) {
        const HandshakeCaller caller = c_.open_connected(request.headers);
        tmpl.emplace(detail::template_json(*c_.contracts, "GET", request.host, request.exact_path,
                                           detail::ExpectedJson::object));
        if (!caller.identity) throw app::PrivateIdentityError("private gameplay identity is unavailable");
        app::apply_private_identity_to_orvane_token(tmpl->value, *caller.identity);
    } else {
        tmpl.emplace(detail::template_json(*c_.contracts, "GET", request.host, request.exact_path,
                                           detail::ExpectedJson::object));
    }
    set(tmpl->value, "access_token", fresh_token());
    set(tmpl->value, "refresh_token", fresh_token());
    set(tmpl->value, "expires", now_seconds() + LAUNCHER_TOKEN_LIFETIME_SECONDS);
    set(tmpl->value, "err", 0);
    return detail::json(tmpl->value, 200, &tmpl->contract);
}

Response Handshakes::launch_start(const detail::RouteRequest& request) const {
    detail::TemplateJson tmpl =
        detail::template_json(*c_.contracts, "POST", request.host, request.exact_path, detail::ExpectedJson::object);
    set(tmpl.value, "access_token", fresh_token());
    set(tmpl.value, "refresh_token", fresh_token());
    const std::optional<SessionId> session = SessionId::parse_any_case(fresh_token());
    if (!session) throw detail::TemplateUnavailable();
    set(tmpl.value, "session", session->value());
    if (tmpl.value.find("status") == nullptr) set(tmpl.value, "status", "ok");
    if (c_.remember_legacy_session) c_.remember_legacy_session(*session);
    return detail::json(tmpl.value, 200, &tmpl.contract);
}

Response Handshakes::user_jwt(const detail::RouteRequest& request) const {
    if (c_.open_connected) {
        std::optional<app::PrivateGameplayIdentity> identity;
        {
            const HandshakeCaller caller = c_.open_connected(request.headers);
            const std::string token = required_private_jwt_access_token(request.body);
            const std::string presented = private_access_token_fingerprint(token);
            if (!caller.access_token_fingerprint ||
                !crypto::constant_time_equal(*caller.access_token_fingerprint, presented)) {
                throw detail::InvalidGameSession();
            }
            if (!caller.identity) throw app::PrivateIdentityError("private gameplay identity is unavailable");
            identity = caller.identity;
        }
        detail::TemplateJson tmpl = detail::template_json(*c_.contracts, "POST", request.host, request.exact_path,
                                                          detail::ExpectedJson::object);
        const std::int64_t now = now_seconds();
        const Value claims = app::private_jwt_claims(*identity, now, now + JWT_LIFETIME_SECONDS, c_.jwt_id());
        return detail::json(Object{{"token", c_.signer->sign(claims)}}, 200, &tmpl.contract);
    }
    detail::TemplateJson tmpl =
        detail::template_json(*c_.contracts, "POST", request.host, request.exact_path, detail::ExpectedJson::object);
    const std::int64_t now = now_seconds();
    const Value* captured = tmpl.value.find("token");
    Value claims = captured_jwt_claims(captured != nullptr ? *captured : Value());
    set(claims, "iat", now);
    set(claims, "nbf", now);
    set(claims, "exp", now + JWT_LIFETIME_SECONDS);
    set(claims, "jti", c_.jwt_id());
    set(claims, "ip", "127.0.0.1");
    set(tmpl.value, "token", c_.signer->sign(claims));
    return detail::json(tmpl.value, 200, &tmpl.contract);
}

void Handshakes::add_routes(std::vector<detail::GeneratedRoute>& rows) const {
    const auto exact = [](std::string_view path) {
        return [route = detail::dispatch_route(path)](std::string_view candidate) { return candidate == route; };
    };
    rows.push_back({"GET", HostRole::game_server, exact(ORVANE_TOKEN_PATH),
                    [this](const detail::RouteRequest& r) { return orvane_token(r); }});
    rows.push_back({"POST", HostRole::api, exact(LAUNCH_START_PATH),
                    [this](const detail::RouteRequest& r) { return launch_start(r); }});
    for (HostRole host : {HostRole::api, HostRole::game_server}) {
        rows.push_back({"POST", host, exact(USER_JWT_PATH),
                        [this](const detail::RouteRequest& r) { return user_jwt(r); }});
    }
}

}  // namespace brackmoor::server
