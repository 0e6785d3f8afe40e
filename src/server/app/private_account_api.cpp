#include "server/app/private_account_api.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/accounts/auth_abuse_control.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/app.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/transport.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"

namespace brackmoor::server {
namespace {

using accounts::UtcTime;

[[noreturn]] void refuse(int status, const char* code, HeaderList extra = {}) {
    throw PrivateRequestError(status, code, std::move(extra));
}

bool is_bearer_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_bearer_token(std::string_view text) {
    if (text.size() != accounts::SESSION_TOKEN_LENGTH) return false;
    for (char c : text) {
        if (!is_bearer_char(c)) return false;
    }
    return true;
}

bool has_keys(const json::Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
    return text;
}

bool consume(std::string_view& text, std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
}

// "application/json", optionally "; charset=utf-8" (the value bare or
// quoted), blanks around ";" and "=", letters in any case.
bool is_json_media_type(std::string_view value) {
    std::string lower = ascii::to_lower(trim(value));
    std::string_view rest = lower;
    if (!consume(rest, "application/json")) return false;
    rest = trim(rest);
    if (rest.empty()) return true;
    if (!consume(rest, ";")) return false;
    rest = trim(rest);
    if (!consume(rest, "charset")) return false;
    rest = trim(rest);
    if (!consume(rest, "=")) return false;
    rest = trim(rest);
    return rest == "utf-8" || rest == "\"utf-8\"";
}

std::optional<std::string> single_header(const std::map<std::string, std::vector<std::string>>& headers,
                                         const std::string& name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    if (found->second.size() != 1) refuse(400, "invalid_request");
    return found->second.front();
}

std::string required_bearer(const std::map<std::string, std::vector<std::string>>& headers) {
    std::optional<std::string> value = single_header(headers, "authorization");
    if (!value || value->substr(0, 7) != "Bearer " || !is_bearer_token(std::string_view(*value).substr(7))) {
        refuse(401, "authentication_failed");
    }
    return value->substr(7);
}

std::map<std::string, std::vector<std::string>> bounded_headers(const HeaderList& headers) {
    std::map<std::string, std::vector<std::string>> out;
    std::size_t lines = 0;
    std::size_t total = 0;
    for (const auto& [name, value] : headers) {
        if (++lines > MAX_PRIVATE_HEADER_LINES) refuse(431, "request_headers_too_large");
        if (name.empty() || name.size() > 64 || !is_http_token(name)) refuse(400, "invalid_request");
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) refuse(400, "invalid_request");
        if (!utf8::is_valid(value)) refuse(400, "invalid_request");
        if (value.size() > MAX_PRIVATE_HEADER_VALUE_BYTES) refuse(431, "request_headers_too_large");
        total += name.size() + value.size();
        if (total > MAX_PRIVATE_HEADER_BYTES) refuse(431, "request_headers_too_large");
        out[ascii::to_lower(name)].push_back(value);
    }
    return out;
}

json::Value private_json_body(std::string_view body) {
    if (body.empty()) refuse(400, "invalid_request");
    if (body.size() > MAX_PRIVATE_BODY_BYTES) refuse(413, "request_too_large");
    json::Value value;
    try {
        json::ReadOptions options;
        options.max_depth = MAX_PRIVATE_JSON_DEPTH;
        value = json::parse(body, options);
    } catch (const json::ParseError&) {
        refuse(400, "invalid_request");
    }
    if (!value.is_object()) refuse(400, "invalid_request");
    return value;
}

double seconds_of(UtcTime time) { return static_cast<double>(time.time_since_epoch().count()) / 1e6; }

json::Value account_value(const accounts::Account& account) {
    return json::Object{{"id", account.account_id()},
                        {"username", account.username()},
                        {"display_name", account.display_name()}};
}

Response session_answer(const accounts::IssuedSession& session, int status) {
    return private_json(json::Object{{"session_token", session.token()}, {"account", account_value(session.account())}},
                        status);
}

Response status_answer() { return private_json(json::Object{{"status", "ok"}}); }

std::optional<std::string_view> client_address_of(const RequestTransportContext* transport) {
    if (transport == nullptr) return std::nullopt;
    return transport->client_address();
}

std::optional<accounts::AdminTransportFacts> facts_of(const RequestTransportContext* transport) {
    if (transport == nullptr) return std::nullopt;
    return accounts::AdminTransportFacts{transport->peer_address(), transport->client_address(),
                                         transport->via_trusted_proxy()};
}

struct RouteRow {
    std::string_view path;
    std::string_view method;
};

}  // namespace

Response private_json(const json::Value& value, int status, const HeaderList& extra_headers) {
    Response response = detail::json(value, status);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Pragma", "no-cache");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.insert(response.headers.end(), extra_headers.begin(), extra_headers.end());
    return response;
}

PrivateAccountApi::PrivateAccountApi(PrivateAccountApiCollaborators collaborators) : c_(std::move(collaborators)) {
    if (!c_.account_service || c_.issued_sessions == nullptr) {
        throw std::invalid_argument("private account API requires an account service");
    }
}

Response PrivateAccountApi::handle(std::string_view method, std::string_view target, std::string_view path,
                                   const HeaderList& headers, std::string_view body,
                                   const RequestTransportContext* transport) {
    static constexpr std::pair<std::string_view, std::pair<std::string_view, Route>> ROUTES[] = {
        {"/vessaline/v1/register", {"POST", Route::register_}},
        {"/vessaline/v1/login", {"POST", Route::login}},
        {"/vessaline/v1/logout", {"POST", Route::logout}},
        {"/vessaline/v1/session/remember", {"POST", Route::remember}},
        {"/vessaline/v1/session/refresh", {"POST", Route::refresh}},
        {"/vessaline/v1/session/forget", {"POST", Route::forget}},
        {"/vessaline/v1/catalog", {"GET", Route::catalog}},
        {"/vessaline/v1/launch", {"POST", Route::launch}},
        {"/vessaline/v1/launch/revoke", {"POST", Route::launch_revoke}},
        {"/vessaline/v1/multiplayer/oauth", {"POST", Route::oauth}},
    };
    const auto* row = std::find_if(std::begin(ROUTES), std::end(ROUTES), [&](const auto& r) { return r.first == path; });
    if (row == std::end(ROUTES)) return detail::private_error(404, "not_found");
    if (method != row->second.first) {
        return detail::private_error(405, "method_not_allowed", {{"Allow", std::string(row->second.first)}});
    }
    try {
        return dispatch(row->second.second, target, headers, body, transport);
    } catch (const accounts::AuthenticationRateLimited& refused) {
        return detail::private_error(429, "too_many_requests",
                                     {{"Retry-After", std::to_string(refused.retry_after_seconds())}});
    } catch (const accounts::AuthenticationAbuseControlError&) {
        return detail::private_error(503, "temporarily_unavailable");
    } catch (const accounts::AuthenticationCapacityError&) {
        return detail::private_error(503, "temporarily_unavailable", {{"Retry-After", "1"}});
    } catch (const accounts::AccountStorageError&) {
        return detail::private_error(503, "service_unavailable");
    } catch (const detail::AccountStateUnavailable&) {
        return detail::private_error(503, "state_unavailable");
    } catch (const accounts::InvalidSessionError&) {
        return detail::private_error(401, "authentication_failed");
    } catch (const PrivateRequestError& refused) {
        return detail::private_error(refused.status(), refused.code(), refused.extra_headers());
    }
}

Response PrivateAccountApi::dispatch(Route route, std::string_view target, const HeaderList& raw_headers,
                                     std::string_view body, const RequestTransportContext* transport) {
    if (route == Route::register_ || route == Route::login) {
        std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder =
            c_.sign_in_recorder ? c_.sign_in_recorder() : nullptr;
        if (recorder) {
            std::optional<accounts::AdminTransportFacts> facts = facts_of(transport);
            if (!facts) refuse(503, "trusted_transport_unavailable");
            try {
                recorder->preflight(&*facts);
            } catch (const accounts::AdminTransportError&) {
                refuse(503, "trusted_transport_unavailable");
            }
        }
    }
    if (target.find_first_of("?#") != std::string_view::npos) refuse(400, "invalid_request");
    const Headers headers = bounded_headers(raw_headers);
    if (route == Route::catalog) {
        if (!body.empty()) refuse(400, "invalid_request");
        return catalog(headers);
    }
    std::optional<std::string> content_type = single_header(headers, "content-type");
    if (!content_type) refuse(415, "unsupported_media_type");
    if (!is_json_media_type(*content_type)) refuse(415, "unsupported_media_type");
    if (std::optional<std::string> encoding = single_header(headers, "content-encoding")) {
        std::string coding = ascii::to_lower(trim(*encoding));
        if (!coding.empty() && coding != "identity") refuse(415, "unsupported_media_type");
    }
    const json::Value value = private_json_body(body);
    const json::Object& object = value.as_object();
    switch (route) {
        case Route::register_: return registration(headers, object, transport);
        case Route::login: return login(headers, object, transport);
        case Route::logout: return logout(headers, object);
        case Route::remember: return remember(headers, object);
        case Route::refresh: return refresh(object);
        case Route::forget: return forget(object);
        case Route::launch: return launch(headers, value);
        case Route::launch_revoke: return launch_revoke(headers, object);
        case Route::oauth: return multiplayer_alias(headers, object, transport);
        case Route::catalog: break;
    }
    refuse(404, "not_found");
}

Response PrivateAccountApi::registration(const Headers& headers, const json::Object& body,
                                         const RequestTransportContext* transport) {
    if (headers.count("authorization")) refuse(400, "invalid_request");
    if (!has_keys(body, {"username", "password", "display_name"})) refuse(400, "invalid_request");
    const json::Value& username = body.at("username");
    const json::Value& password = body.at("password");
    const json::Value& display_name = body.at("display_name");
    if (!username.is_string() || !password.is_string() || !display_name.is_string()) refuse(400, "invalid_request");
    // A malformed request spends no budget: bad requests alone can never
    // close registration. What an account's existence decides comes after.
    try {
        accounts::AccountService::check_registration_fields(username.as_string(), password.as_string(),
                                                            display_name.as_string());
    } catch (const accounts::AccountValidationError&) {
        refuse(400, "invalid_request");
    }
    // Only a registration that creates an account keeps its place in the
    // process-wide window; a taken name spends its address's and network's.
    std::optional<accounts::AuthenticationAbuseControl::RegistrationAdmission> admission;
    if (c_.auth_abuse_control) admission.emplace(c_.auth_abuse_control->admit_registration(client_address_of(transport)));
    std::optional<accounts::IssuedSession> session;
    try {
        session = c_.account_service->register_with_session(username.as_string(), password.as_string(),
                                                            display_name.as_string(), accounts::DEFAULT_SESSION_TTL,
                                                            accounts::sign_in_network(client_address_of(transport)));
    } catch (const accounts::AccountValidationError&) {
        refuse(400, "invalid_request");
    } catch (const accounts::UsernameUnavailableError&) {
        refuse(409, "registration_unavailable");
    }
    if (admission) admission->created();
    if (c_.auth_abuse_control) c_.auth_abuse_control->remember_sign_in(username, client_address_of(transport));
    record_successful_sign_in(session->account().account_id(), transport, session->issued_at());
    return session_answer(*session, 201);
}

Response PrivateAccountApi::login(const Headers& headers, const json::Object& body,
                                  const RequestTransportContext* transport) {
    if (headers.count("authorization")) refuse(400, "invalid_request");
    if (!has_keys(body, {"username", "password"})) refuse(401, "authentication_failed");
    const json::Value& username = body.at("username");
    const json::Value& password = body.at("password");
    if (c_.auth_abuse_control) {
        // What the account keeps is read only when its backstop is spent.
        c_.auth_abuse_control->admit_login(username, client_address_of(transport));
    }
    if (!username.is_string() || !password.is_string()) refuse(401, "authentication_failed");
    std::optional<accounts::IssuedSession> session;
    try {
        session = c_.account_service->authenticate(username.as_string(), password.as_string(),
                                                   accounts::DEFAULT_SESSION_TTL,
                                                   accounts::sign_in_network(client_address_of(transport)));
    } catch (const accounts::AccountValidationError&) {
        refuse(401, "authentication_failed");
    } catch (const accounts::InvalidCredentialsError&) {
        refuse(401, "authentication_failed");
    }
    // This source's network signed the account in (and the account keeps
    // it): guesses from elsewhere no longer hold it back.
    if (c_.auth_abuse_control) c_.auth_abuse_control->remember_sign_in(username, client_address_of(transport));
    record_successful_sign_in(session->account().account_id(), transport, session->issued_at());
    return session_answer(*session, 200);
}

void PrivateAccountApi::record_successful_sign_in(const std::string& account_id,
                                                  const RequestTransportContext* transport, UtcTime issued_at) {
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder =
        c_.sign_in_recorder ? c_.sign_in_recorder() : nullptr;
    if (!recorder) return;
    // The bearer exists: a failure here is counted, never answered.
    std::optional<accounts::AdminTransportFacts> facts = facts_of(transport);
    try {
        if (!facts) throw accounts::AdminTransportError("admin transport context is invalid");
        recorder->record_successful_sign_in(account_id, &*facts, issued_at);
    } catch (...) {
        history_failures_.fetch_add(1);
    }
}

Response PrivateAccountApi::logout(const Headers& headers, const json::Object& body) {
    // {"end_minted_devices": true} ends the device credentials this bearer
    // minted too: a launcher letting go of a sign-in whose device answer it
    // never got ends the one the service may have made for it.
    const json::Value* minted = body.find("end_minted_devices");
    const bool minted_devices = minted != nullptr && minted->is_bool() && minted->as_bool();
    if (!body.empty() && !(body.size() == 1 && minted_devices)) refuse(400, "invalid_request");
    const std::string token = required_bearer(headers);
    std::optional<accounts::ActiveAccountSession> active = c_.account_service->active_session_for_token(token);
    if (!active) {
        // A bearer past its day (or ended) still ends what it minted when
        // asked: the launcher that could not tell the service at once (it
        // closed, or the service was silent) tells it at a later start.
        if (minted_devices) (void)c_.account_service->revoke_persistent_sessions_minted_by(token);
        refuse(401, "authentication_failed");
    }
    bool revoked = false;
    std::exception_ptr failure;
    try {
        revoked = c_.account_service->revoke_session_and_game_sessions(token, minted_devices);
    } catch (...) {
        failure = std::current_exception();
    }
    c_.issued_sessions->cancel_private_account_authority(active->account().account_id(), active->fingerprint());
    if (failure) std::rethrow_exception(failure);
    if (!revoked) refuse(401, "authentication_failed");
    return status_answer();
}

Response PrivateAccountApi::remember(const Headers& headers, const json::Object& body) {
    if (!body.empty()) refuse(400, "invalid_request");
    const std::string token = required_bearer(headers);
    std::optional<accounts::IssuedPersistentSession> issued = c_.account_service->issue_persistent_session(token);
    if (!issued) refuse(401, "authentication_failed");
    const auto seconds = std::chrono::floor<std::chrono::seconds>(issued->issued_at().time_since_epoch()).count();
    return private_json(json::Object{{"refresh_token", issued->token()}, {"issued_at", std::int64_t{seconds}}});
}

Response PrivateAccountApi::refresh(const json::Object& body) {
    if (!has_keys(body, {"refresh_token"}) || !body.at("refresh_token").is_string() ||
        !is_bearer_token(body.at("refresh_token").as_string())) {
        refuse(401, "authentication_failed");
    }
    std::optional<accounts::IssuedSession> session =
        c_.account_service->refresh_from_persistent_session(body.at("refresh_token").as_string());
    if (!session) refuse(401, "authentication_failed");
    return session_answer(*session, 200);
}

Response PrivateAccountApi::forget(const json::Object& body) {
    if (!has_keys(body, {"refresh_token"}) || !body.at("refresh_token").is_string() ||
        !is_bearer_token(body.at("refresh_token").as_string())) {
        refuse(400, "invalid_request");
    }
    (void)c_.account_service->revoke_persistent_session(body.at("refresh_token").as_string());
    return status_answer();
}

Response PrivateAccountApi::catalog(const Headers& headers) {
    const std::string token = required_bearer(headers);
    accounts::Account account = c_.account_service->require_account(token);
    if (!c_.account_launcher_catalog) refuse(503, "catalog_unavailable");
    launch::LauncherCatalog view = c_.account_launcher_catalog(account.account_id());
    return private_json(view.public_payload());
}

Response PrivateAccountApi::launch(const Headers& headers, const json::Value& body) {
    const std::string token = required_bearer(headers);
    std::optional<accounts::ActiveAccountSession> bearer = c_.account_service->active_session_for_token(token);
    if (!bearer) throw accounts::InvalidSessionError();
    const accounts::Account& account = bearer->account();
    if (!c_.account_launcher_catalog) refuse(503, "catalog_unavailable");
    launch::LauncherCatalog view = c_.account_launcher_catalog(account.account_id());
    std::optional<launch::FixedLaunchSelection> selection;
    try {
        selection = view.validate_launch_request(body);
    } catch (const launch::InvalidLaunchRequestError&) {
        refuse(400, "invalid_request");
    } catch (const launch::UnsupportedLaunchRequestError& unsupported) {
        throw PrivateRequestError(409, unsupported.code());
    }
    // The launcher's render-gate bridge marks the launch of its read session.
    bool gate_read = false;
    if (std::optional<std::string> mark = single_header(headers, "x-brackmoor-gate-read")) {
        if (*mark != "1") refuse(400, "invalid_request");
        gate_read = true;
    }
    LaunchTokens tokens = c_.issued_sessions->issue_private_launch(*bearer, *selection, gate_read);
    return private_json(json::Object{{"status", "ok"},
                                     {"session", tokens.session},
                                     {"access_token", tokens.access_token},
                                     {"refresh_token", tokens.refresh_token}});
}

Response PrivateAccountApi::launch_revoke(const Headers& headers, const json::Object& body) {
    const std::string token = required_bearer(headers);
    std::optional<accounts::ActiveAccountSession> active = c_.account_service->active_session_for_token(token);
    if (!active) refuse(401, "authentication_failed");
    std::optional<SessionId> session;
    if (has_keys(body, {"session"}) && body.at("session").is_string()) {
        session = SessionId::parse(body.at("session").as_string());
    }
    if (!session) refuse(400, "invalid_request");
    const std::string& account_id = active->account().account_id();
    std::exception_ptr failure;
    try {
        c_.issued_sessions->revoke_private_launch(account_id, *session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (c_.multiplayer_plane) {
        c_.multiplayer_plane->cancel_account_launch(session->value(), account_id, active->fingerprint());
    }
    if (failure) std::rethrow_exception(failure);
    return status_answer();
}

Response PrivateAccountApi::multiplayer_alias(const Headers& headers, const json::Object& body,
                                              const RequestTransportContext* transport) {
    if (!body.empty()) refuse(400, "invalid_request");
    const std::string token = required_bearer(headers);
    std::optional<accounts::ActiveAccountSession> active = c_.account_service->active_session_for_token(token);
    if (!active) refuse(401, "authentication_failed");
    if (!c_.multiplayer_oauth || !c_.multiplayer_plane || !c_.multiplayer_plane->account_bound()) {
        refuse(503, "multiplayer_unavailable");
    }
    if (transport == nullptr) refuse(503, "trusted_transport_unavailable");
    std::optional<double> now = c_.issued_sessions->session_clock();
    if (!now) refuse(503, "temporarily_unavailable");
    const double absolute_end = seconds_of(active->issued_at()) +
                                std::chrono::duration<double>(accounts::MAX_SESSION_TTL).count();
    if (absolute_end - *now < MULTIPLAYER_SESSION_SECONDS) refuse(401, "authentication_failed");
    std::string source;
    try {
        source = transport->require_ipv4_client();
    } catch (const RequestTransportError&) {
        refuse(503, "multiplayer_unavailable");
    }
    std::optional<ipv4::Octets> octets = ipv4::parse(source);
    if (!octets || ipv4::is_unusable(*octets)) refuse(503, "multiplayer_unavailable");
    if (c_.multiplayer_runtime && !c_.multiplayer_runtime->accepts_trusted_source_ipv4(source)) {
        refuse(503, "multiplayer_unavailable");
    }
    std::optional<accounts::ActiveAccountSession> renewed = c_.account_service->renew_active_session(token);
    if (!renewed) refuse(401, "authentication_failed");
    const double expires_at = std::min(seconds_of(renewed->expires_at()), *now + MULTIPLAYER_ALIAS_SECONDS);
    std::optional<multiplayer::IssuedMultiplayerOAuthAlias> alias;
    try {
        alias = c_.multiplayer_oauth->issue(renewed->account().account_id(), renewed->fingerprint(), source,
                                           expires_at);
    } catch (const std::exception&) {
        refuse(503, "multiplayer_unavailable");
    }
    return private_json(json::Object{{"oauth_access_token", alias->token()}, {"expires_at", alias->expires_at()}});
}

}  // namespace brackmoor::server
