// The three handshakes the stock launcher and game make before and during a
// hunt (the launcher token, the legacy launch start and the user JWT), the
// HS256 signer of the JWT, and the body forms in which the stock clients
// present their launch access token.
//
// Every answer starts from the captured contract of its route and keeps its
// status and headers. The fresh tokens and the JWT are answers only: the
// service never stores, checks or logs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/app/optional_launch_access_token_from_form.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/response.hpp"
#include "server/app/session_id.hpp"

namespace brackmoor::server {

inline constexpr std::size_t JWT_KEY_BYTES = 32;
inline constexpr std::size_t MIN_JWT_KEY_FILE_BYTES = 32;
inline constexpr std::size_t MAX_JWT_KEY_FILE_BYTES = 4'096;
inline constexpr std::int64_t JWT_LIFETIME_SECONDS = 1'800;
inline constexpr std::int64_t LAUNCHER_TOKEN_LIFETIME_SECONDS = 86'400;
inline constexpr std::size_t MAX_ACCESS_TOKEN_JSON_BODY_BYTES = 256;
inline constexpr std::string_view LEGACY_JWT_ISSUER = "brackmoor-veltane-compat";

inline constexpr std::string_view ORVANE_TOKEN_PATH = "/json/vur-01-00/OrvaneLauncher/token";
inline constexpr std::string_view LAUNCH_START_PATH = "/v1/Launch/start";
inline constexpr std::string_view USER_JWT_PATH = "/v1/user/jwt";

// base64url without padding, and its strict inverse (base64::Base64Error).
std::string base64url(std::string_view bytes);
std::string base64url_decode(std::string_view text);
// One JWT segment: the value as sorted, compact, pure-ASCII JSON, base64url.
std::string base64url_json(const brackmoor::json::Value& value);

// The HS256 signer of locally minted JWTs. The key never leaves it.
class JwtSigner {
public:
    // An empty key means 32 fresh bytes of the secure random source, so
    // tokens minted before a restart no longer verify after it.
    explicit JwtSigner(std::string key = {});
    ~JwtSigner();
    JwtSigner(const JwtSigner&) = delete;
    JwtSigner& operator=(const JwtSigner&) = delete;

    // header "." claims "." signature; `claims` must be an object.
    std::string sign(const brackmoor::json::Value& claims) const;
    std::string to_string() const { return "JwtSigner(<redacted>)"; }

private:
    std::string key_;
};

// The claims of a captured token (three segments, the middle one base64url
// JSON of an object, padding restored); the legacy default claims otherwise.
brackmoor::json::Value captured_jwt_claims(const brackmoor::json::Value& captured_token);

// The user JWT's access token: exactly "oauth_access_token=" and 40
// lower-case hex digits (59 bytes), or the one-key JSON form below.
// detail::BadRequest for anything else.
std::string required_private_jwt_access_token(std::string_view body);
// The web GUI form: 1..256 bytes of strict JSON, an object whose only key
// `oauth_access_token` holds 40 lower-case hex digits. detail::BadRequest.
std::string required_webgui_json_access_token(std::string_view body);

// What the account-mode handshakes need of the caller's connected gameplay
// context, read while its lease is held and kept after it ends.
struct HandshakeCaller {
    std::optional<app::PrivateGameplayIdentity> identity;
    std::optional<std::string> access_token_fingerprint;  // 64 lower-case hex
};

struct HandshakeCollaborators {
    const ContractStore* contracts = nullptr;
    std::shared_ptr<const Clock> clock;                  // absent: the system clock
    std::function<std::string(std::size_t)> token_hex;   // absent: crypto::token_hex
    std::function<std::string()> jwt_id;                 // absent: a fresh UUID version 4
    std::shared_ptr<const JwtSigner> signer;             // required
    // Present in account mode: opens the connected gameplay context of the
    // request's session header (detail::InvalidGameSession,
    // detail::AccountStateUnavailable), reads the caller and releases it.
    std::function<HandshakeCaller(const HeaderList&)> open_connected;
    // Present only when neither a launcher catalogue nor a gameplay-state
    // registry is composed: remembers a legacy launch start's session.
    std::function<void(const SessionId&)> remember_legacy_session;
};

class Handshakes {
public:
    explicit Handshakes(HandshakeCollaborators collaborators);

    Response orvane_token(const detail::RouteRequest& request) const;
    Response launch_start(const detail::RouteRequest& request) const;
    Response user_jwt(const detail::RouteRequest& request) const;

    // Appends the three routes' rows to the generated-handler table.
    void add_routes(std::vector<detail::GeneratedRoute>& rows) const;

private:
    std::int64_t now_seconds() const;
    std::string fresh_token() const;

    HandshakeCollaborators c_;
};

}  // namespace brackmoor::server
