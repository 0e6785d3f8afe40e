/*
 * Calls the account service's session routes and turns their JSON answers into a credential, a
 * session or an error. Each call is built by post() and sent through a PrivateServerClient that
 * client() makes for that one call, wrapping the stored opener so that the stop token, the time
 * limit, a bare bearer and the two outcome flags apply at the transport. The flags matter because
 * the request routine above the transport reports failures as LauncherError without the status.
 * remember() reads `answered`, while refresh() and end_bearer() read `refused`, to decide what
 * such an error means.
 */
#include "launcher/accounts/gate_routes/device_credentials.hpp"

#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/launch/core/launcher_error.hpp"

#include <algorithm>

namespace brackmoor::launcher {

namespace {

using json::Value;

constexpr const char* INVALID_SESSION = "The private server returned an invalid account session.";
constexpr const char* INVALID_PROFILE = "The private server returned an invalid account profile.";
constexpr std::string_view SERVICE_LOGOUT_PATH = "/vessaline/v1/logout";

// Comparing the sizes first makes this a test for the exact set of keys, provided `keys` has no
// duplicates: an answer with session_token, account and one more member has size 3 against 2 and
// fails.
bool exactly(const json::Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (const std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// The session answer of session/refresh, as sign-in's: the profile first.
AccountSession session_of(const json::Object& answer) {
    // One extra member is refused like a missing one, so the at() calls below find their keys.
    if (!exactly(answer, {"session_token", "account"})) throw LauncherError(INVALID_SESSION);
    const Value& account = answer.at("account");
    if (!account.is_object() || !exactly(account.as_object(), {"id", "username", "display_name"})) {
        throw LauncherError(INVALID_PROFILE);
    }
    const json::Object& profile = account.as_object();
    for (const std::string_view key : {"id", "username", "display_name"}) {
        if (!profile.at(key).is_string()) throw LauncherError(INVALID_PROFILE);
    }
    // The token's type is tested after the profile, so an answer wrong in both reports the profile
    // sentence.
    const Value& token = answer.at("session_token");
    if (!token.is_string()) throw LauncherError(INVALID_SESSION);
    return AccountSession(token.as_string(), Account(profile.at("id").as_string(), profile.at("username").as_string(),
                                                     profile.at("display_name").as_string()));
}

// Leaves call.session unset; remember() fills it in, while end_bearer() passes its token through
// client() instead.
PrivateServerClient::Call post(std::string_view path, json::Object body) {
    PrivateServerClient::Call call;
    call.method = "POST";
    call.path = std::string(path);
    call.body = Value(std::move(body));
    return call;
}

// An answer that is exactly {"status": "ok"}.
bool is_ok_answer(const json::Object& answer) {
    const Value* status = answer.find("status");
    return answer.size() == 1 && status != nullptr && status->is_string() && status->as_string() == "ok";
}

}  // namespace

DeviceCredentialClient::DeviceCredentialClient(PrivateServerEndpoint endpoint, PrivateOpener opener)
    : endpoint_(std::move(endpoint)), opener_(opener ? std::move(opener) : private_opener()) {}

// The returned client keeps `refused`, `bearer` and `answered` as raw pointers, so what they point
// to must outlive the request. The callers here use the client within the expression that creates
// it.
PrivateServerClient DeviceCredentialClient::client(bool* refused, double timeout_seconds, const std::string* bearer,
                                                   std::stop_token stop, bool* answered) const {
    // The request routine folds every status into its sentences; a refusal
    // is told apart here, at the transport, which also bounds the call and
    // carries a bearer kept without its account.
    return PrivateServerClient(endpoint_, [opener = opener_, refused, timeout_seconds, bearer, stop, answered](
                                              const PrivateRequest& request, double timeout) {
        // The request arrives const, so the stop token and the header go on a copy.
        PrivateRequest sent = request;
        sent.stop = stop;
        if (bearer != nullptr) sent.headers.emplace_back("Authorization", "Bearer " + *bearer);
        try {
            // The shorter limit wins: a caller's 2 seconds beats a routine's 10, and a longer one
            // cannot stretch it.
            return opener(sent, std::min(timeout, timeout_seconds));
        } catch (const PrivateHttpError& error) {
            // Refused at its head: nothing was made. A 2xx answer is taken
            // to have made what was asked, whatever its body turns out to be.
            if (answered != nullptr) *answered = true;
            // Written just when the opener throws PrivateHttpError; a time-out or a normal return
            // leaves both flags as the caller set them, so they must start false.
            if (refused != nullptr) *refused = error.status() == 401 || error.status() == 403;
            throw;
        }
    });
}

DeviceCredential DeviceCredentialClient::remember(const AccountSession& session, std::stop_token stop) const {
    PrivateServerClient::Call call = post(SESSION_REMEMBER_PATH, {});
    call.session = &session;
    bool answered = false;
    json::Object answer;
    try {
        answer = client(nullptr, PRIVATE_API_TIMEOUT_SECONDS, nullptr, std::move(stop), &answered).request(call);
    } catch (const LauncherError&) {
        // No answer, or a 2xx one that cannot be used (a status, a type or
        // a body it does not take): the service may hold a credential that
        // nobody here does.
        if (!answered) throw DeviceCredentialUnansweredError();
        // A status did come back as an error, so the original LauncherError goes on and no
        // credential is presumed to exist.
        throw;
    }
    const Value* token = answer.find("refresh_token");
    const Value* issued = answer.find("issued_at");
    // exactly() has to come first: it proves both members exist before `token` and `issued` are
    // dereferenced.
    if (!exactly(answer, {"refresh_token", "issued_at"}) || !token->is_string() ||
        !detail::is_compat_bearer(token->as_string()) || !issued->is_int64() || issued->as_int64() <= 0) {
        throw DeviceCredentialUnansweredError();
    }
    return {token->as_string(), issued->as_int64()};
}

std::optional<AccountSession> DeviceCredentialClient::refresh(std::string_view refresh_token, bool& refused,
                                                              std::stop_token stop) const {
    // Cleared first so that none with `refused` false means a failure that says nothing about the
    // credential, such as a time-out, a 500 or a malformed session answer.
    refused = false;
    try {
        const auto call = post(SESSION_REFRESH_PATH, {{"refresh_token", std::string(refresh_token)}});
        return session_of(client(&refused, PRIVATE_API_TIMEOUT_SECONDS, nullptr, std::move(stop)).request(call));
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

void DeviceCredentialClient::forget(std::string_view refresh_token, double timeout_seconds,
                                    std::stop_token stop) const {
    const json::Object answer = client(nullptr, timeout_seconds, nullptr, std::move(stop))
                                    .request(post(SESSION_FORGET_PATH, {{"refresh_token", std::string(refresh_token)}}));
    // An answer other than the plain ok counts as a failure, so the caller does not take the
    // credential for forgotten.
    if (!is_ok_answer(answer)) throw LauncherError("The private server returned an invalid response.");
}

void DeviceCredentialClient::end(const AccountSession& session) const { client(nullptr).logout(session); }

void DeviceCredentialClient::end_bearer(const std::string& session_token, double timeout_seconds,
                                        std::stop_token stop) const {
    bool refused = false;
    try {
        const json::Object answer =
            client(&refused, timeout_seconds, &session_token, std::move(stop))
                .request(post(SERVICE_LOGOUT_PATH, {{"end_minted_devices", true}}));
        if (!is_ok_answer(answer)) throw LauncherError("The private server returned an invalid logout response.");
    } catch (const LauncherError&) {
        // A 401 sets `refused` and the call returns normally; a 500, a time-out or a malformed ok
        // answer leaves it false and is rethrown.
        if (!refused) throw;  // a bearer the service refuses has ended already
    }
}

}  // namespace brackmoor::launcher
