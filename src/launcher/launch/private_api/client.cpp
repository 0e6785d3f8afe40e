/*
 * Talks to the private server over its JSON API, covering health, registration, sign-in, the
 * catalogue, multiplayer authorisation, launches and their revocation. The route methods check
 * their arguments where needed, fill a Call and pass it to the shared request routine, which sends
 * it through the opener and returns a JSON object for the method to check or turn into a record.
 * Registration or login comes first, because the AccountSession it yields supplies the bearer for
 * the later calls, and a launch also needs the catalogue. The client keeps only the endpoint and
 * the opener, so callers hold the session and pass it in each time.
 */
#include "launcher/launch/private_api/client.hpp"

#include <algorithm>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/launcher_error.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* REJECTED = "The private server rejected the launcher request.";
constexpr const char* METADATA = "The private server returned invalid HTTP metadata.";
constexpr const char* TOO_LARGE = "The private-server response is too large.";
constexpr const char* UNREACHABLE = "The private server is not reachable.";
constexpr const char* INCOMPLETE = "The private-server request could not be completed.";
constexpr const char* HEALTH = "The private service did not return the expected health response.";
constexpr const char* INVALID_SESSION = "The private server returned an invalid account session.";
constexpr const char* INVALID_PROFILE = "The private server returned an invalid account profile.";
constexpr const char* SIGN_IN_FAILED = "Private-server sign-in could not be completed.";
constexpr const char* CLEANUP_INVALID = "The private-server launch cleanup is invalid.";
constexpr const char* PROXY_ONLY =
    "The private server refuses requests that do not come through its trusted proxy. Its operator must run it "
    "without the administrator application, or the launcher must reach it through that proxy.";

constexpr std::size_t MAX_CONTENT_TYPE_CHARACTERS = 128;
constexpr std::int64_t MAX_HEALTH_CONTRACTS = 131'072;
constexpr long MAX_RETRY_AFTER_SECONDS = 604'800;

// Marked noreturn because the code after a failed check relies on control never coming back, such
// as reading a member once its type has been tested. It throws the base LauncherError, so callers
// cannot tell these refusals apart by type.
[[noreturn]] void refuse(const char* sentence) { throw LauncherError(sentence); }

bool has_exact_keys(const json::Object& object, std::initializer_list<std::string_view> keys) {
    // Equal sizes plus every listed key present rules out extra members, provided the list names
    // no key twice. With three keys expected, a fourth member fails here and a renamed one fails
    // in the search below.
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// The one Retry-After of an answer in whole seconds (1 to a week), or none.
std::optional<long> retry_after_seconds(const std::vector<std::string>& retry_after) {
    // A missing or repeated header gives no delay, so the caller falls back to "Try again later."
    if (retry_after.size() != 1) return std::nullopt;
    const std::string& value = retry_after.front();
    // Six digits are enough for the largest accepted value, 604800, and keep the sum below from
    // overflowing a long. "120" builds up as 1, 12, 120; "0", "030" and a date all give none, and
    // "604801" passes the digit loop but fails the cap after it.
    if (value.empty() || value.size() > 6 || value.front() == '0') return std::nullopt;
    long seconds = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds > MAX_RETRY_AFTER_SECONDS) return std::nullopt;
    return seconds;
}

// The `error` code of an error answer's body (`{"error":"..."}`), or "".
std::string error_code(const std::string& body) {
    // An error body may be anything, such as a proxy's HTML page, so a parse failure counts as
    // having no code and does not hide the HTTP error being handled.
    try {
        const json::Value parsed = json::parse(body);
        if (!parsed.is_object()) return {};
        const json::Value* code = parsed.as_object().find("error");
        return code != nullptr && code->is_string() ? code->as_string() : std::string();
    } catch (const json::Error&) {
        return {};
    }
}

// `lead` and when to try again: in the answer's Retry-After, or later.
std::string retry_text(std::string_view lead, const PrivateHttpError& error) {
    const std::optional<long> seconds = retry_after_seconds(error.header_values("Retry-After"));
    if (!seconds) return std::string(lead) + " Try again later.";
    return std::string(lead) + " Try again in " + std::to_string(*seconds) + (*seconds == 1 ? " second." : " seconds.");
}

// The same status means different things with and without a session: 403 after sign-in reads as an
// expired session, but during login as a wrong name or password. The request routine deals with
// 5xx, and with 401 on a call that carries a session, before it comes here.
std::string http_error_text(const PrivateHttpError& error, bool with_session) {
    switch (error.status()) {
        case 401:
        case 403:
            return with_session ? "The private-server account session has expired."
                                : "The private-server username or password was not accepted.";
        case 409: return with_session ? REJECTED : "That private-server username is already registered.";
        case 429: return retry_text("Too many private-server account requests.", error);
        default: return REJECTED;
    }
}

bool is_content_length(std::string_view value) {
    if (value.empty() || value.size() > 20) return false;
    // A lone "0" is a valid length, while "007" is refused, so each length has one accepted
    // spelling.
    if (value.size() > 1 && value.front() == '0') return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_username(std::string_view username) {
    if (!detail::is_username(username)) refuse("Usernames must be 3\u201332 letters, numbers, dots, dashes, or underscores.");
}

void check_password(std::string_view password) {
    // Length is counted in code points, so ten two-byte characters pass as 10 even though they
    // take 20 bytes. Invalid UTF-8 has no such count; its byte size stands in, so a password that
    // is both too short and malformed gets the length sentence, and only one of acceptable length
    // gets the Unicode one.
    const std::optional<std::size_t> count = utf8::code_point_count(password);
    const std::size_t length = count ? *count : password.size();
    if (length < 10 || length > 1024 || password.find('\0') != std::string_view::npos) {
        refuse("Private-server passwords must be between 10 and 1024 characters.");
    }
    if (!count) refuse("The private-server password contains invalid Unicode.");
}

std::string checked_display_name(std::string_view display_name) {
    constexpr const char* sentence = "Display names must be between 1 and 64 visible characters.";
    // Encoding is checked before normalising, and the display limit is applied to the NFC form,
    // because that is the text sent. A letter followed by a combining accent may therefore shrink
    // to one character before it is measured.
    if (!utf8::is_valid(display_name)) refuse(sentence);
    std::string nfc = text::to_nfc(display_name);
    if (!detail::is_display_text(nfc, 64)) refuse(sentence);
    return nfc;
}

AccountSession session_from_answer(const json::Object& answer) {
    // Exact key sets are checked before the lookups by name, so an answer with a missing or an
    // unexpected member is refused as a whole. The account is examined before the token, so when
    // both have the wrong type the profile sentence is the one reported.
    if (!has_exact_keys(answer, {"session_token", "account"})) refuse(INVALID_SESSION);
    const json::Value& account_value = answer.at("account");
    if (!account_value.is_object() || !has_exact_keys(account_value.as_object(), {"id", "username", "display_name"})) {
        refuse(INVALID_PROFILE);
    }
    const json::Value& id = account_value.at("id");
    const json::Value& username = account_value.at("username");
    const json::Value& display_name = account_value.at("display_name");
    if (!id.is_string() || !username.is_string() || !display_name.is_string()) refuse(INVALID_PROFILE);
    Account account(id.as_string(), username.as_string(), display_name.as_string());
    const json::Value& token = answer.at("session_token");
    if (!token.is_string()) refuse(INVALID_SESSION);
    return AccountSession(token.as_string(), std::move(account));
}

void expect_status_ok(const json::Object& answer, const char* sentence) {
    const json::Value* status = answer.find("status");
    // The size test makes {"status":"ok"} the sole accepted object; an additional member is
    // refused even when the status is right.
    if (answer.size() != 1 || status == nullptr || !status->is_string() || status->as_string() != "ok") {
        refuse(sentence);
    }
}

}  // namespace

PrivateServerClient::PrivateServerClient(PrivateServerEndpoint endpoint, PrivateOpener opener)
    : endpoint_(std::move(endpoint)), opener_(std::move(opener)) {
    // The header's default argument covers an omitted opener; this covers one passed explicitly
    // but empty, which would otherwise fail at the first request.
    if (!opener_) opener_ = private_opener();
}

// Works in a fixed order: limits of the call itself, sending, transport failures, status, content
// type, length, then JSON. The bounds and the request size are refused before anything is sent,
// and the body is parsed only once its framing has been accepted. The Call's session is a borrowed
// pointer that must stay valid until this returns.
json::Object PrivateServerClient::request(const Call& call) const {
    if (call.bound < 1 || call.bound > MAX_PRIVATE_API_RESPONSE_BYTES) refuse("The launcher response bound is invalid.");
    if (call.content_type) {
        const std::optional<std::size_t> count = utf8::code_point_count(*call.content_type);
        if (!count || *count < 1 || *count > MAX_CONTENT_TYPE_CHARACTERS) {
            refuse("The launcher content-type contract is invalid.");
        }
    }
    PrivateRequest request;
    request.method = call.method;
    request.url = endpoint_.url(call.path);
    // One byte beyond the bound is asked for so that an oversized body can be told from one that
    // fits exactly. With the health bound of 4096 the limit is 4097, and a body of 4097 bytes is
    // then refused as too large.
    request.read_limit = call.bound + 1;
    request.headers.emplace_back("Accept", "application/json");
    if (call.session != nullptr) request.headers.emplace_back("Authorization", "Bearer " + call.session->token());
    if (call.capability) {
        request.headers.emplace_back(std::string(NATIVE_LAUNCH_CAPABILITY_HEADER),
                                     std::string(NATIVE_LAUNCH_CAPABILITY_VALUE));
    }
    // An engaged body, even an empty object, is sent with a JSON Content-Type; an unset one adds
    // neither. The size limit applies to the serialised bytes, so escaping counts towards it.
    if (call.body) {
        std::string body = json::to_compact_json(*call.body);
        if (body.size() > MAX_PRIVATE_API_REQUEST_BYTES) refuse("The launcher request is too large.");
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }

    const bool with_session = call.session != nullptr;
    PrivateResponse response;
    try {
        response = opener_(request, call.timeout_seconds);
    } catch (const PrivateHttpError& error) {
        // Only a call that carried a bearer gets this type, which lets callers recognise an ended
        // session. A 401 to login has no session and falls through to the username or password
        // sentence.
        if (with_session && error.status() == 401) throw AccountSessionRefusedError();
        // The service cannot take the request now (a proxy in front of it
        // answers 500, 502 or 504 while it restarts; the service itself
        // 503); one that says when to come again (its password hashing at
        // capacity) is busy. None of these refused anything. One that admits
        // only requests through its trusted proxy never will from here.
        if (error.status() >= 500 && error.status() <= 599) {
            // Tested ahead of the retry wording, since waiting would not help here. Any other 503,
            // including one whose body cannot be parsed, goes on to the retry text.
            if (error.status() == 503 && error_code(error.body()) == "trusted_transport_unavailable") {
                throw PrivateServerUnavailableError(PROXY_ONLY);
            }
            // Busy needs both a 503 and a usable Retry-After. A 503 with "30" gives "The private
            // server is busy. Try again in 30 seconds.", while a 502 with the same header says it
            // cannot take requests now, with the same delay.
            const bool busy =
                error.status() == 503 && retry_after_seconds(error.header_values("Retry-After")).has_value();
            throw PrivateServerUnavailableError(retry_text(busy ? "The private server is busy."
                                                                : "The private server cannot take requests now.",
                                                           error));
        }
        throw LauncherError(http_error_text(error, with_session));
    } catch (const PrivateRequestCutError&) {
        throw LauncherClosingError();
    } catch (const PrivateConnectionError&) {
        throw PrivateServerUnreachableError(UNREACHABLE);
    } catch (const PrivateFramingError&) {
        refuse(METADATA);
    } catch (...) {
        // Anything else the opener throws becomes a fixed sentence, so its own text does not reach
        // the user. The errors thrown by the handlers above are not caught here, because sibling
        // handlers do not cover one another.
        refuse(INCOMPLETE);
    }

    // A successful status still has to be one the operation lists. Registration takes 200 and 201;
    // the other routes keep the default of 200, so a 201 to login is refused.
    if (std::find(call.accepted.begin(), call.accepted.end(), response.status) == call.accepted.end()) {
        refuse(REJECTED);
    }
    if (call.content_type) {
        const std::vector<std::string> types = response.header_values("Content-Type");
        // The comparison is exact, so "application/json" without the charset fails where the
        // charset is expected, as does a repeated header.
        if (types.size() != 1 || types.front() != *call.content_type) {
            refuse(call.content_type_refusal != nullptr ? call.content_type_refusal : METADATA);
        }
    }
    std::optional<std::size_t> declared;
    const std::vector<std::string> lengths = response.header_values("Content-Length");
    // The header is optional, but if present it must be single and well formed. Limiting it to
    // seven digits before conversion keeps std::stoul from throwing where unsigned long has 32
    // bits, and loses nothing, as the largest permitted bound, 1048576, has seven digits itself.
    if (!lengths.empty()) {
        if (lengths.size() != 1 || !is_content_length(lengths.front())) refuse(METADATA);
        // 20 digits may exceed any size_t; such a length is too large anyway.
        if (lengths.front().size() > 7 || std::stoul(lengths.front()) > call.bound) refuse(TOO_LARGE);
        declared = std::stoul(lengths.front());
    }
    const std::string& body = response.body;
    // Catches a body that was cut short or runs over, for example 80 bytes received where 120 were
    // declared. Without a declared length, the bound check that follows is the only limit on size.
    if (declared && body.size() != *declared) refuse(METADATA);
    if (body.size() > call.bound) refuse(TOO_LARGE);
    json::Value parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::Error&) {
        refuse("The private server returned invalid JSON.");
    }
    if (!parsed.is_object()) refuse("The private server returned an invalid response.");
    return std::move(parsed.as_object());
}

// Needs no session, so it can run before sign-in. There is one success value; every other outcome
// is thrown.
PrivateServiceHealth PrivateServerClient::check_health() const {
    Call call;
    call.path = "/health";
    call.bound = 4096;
    call.content_type = "application/json; charset=utf-8";
    call.content_type_refusal = HEALTH;
    const json::Object answer = request(call);
    // The lookups below depend on this key check, and each type test stands before the matching
    // read in the condition. A contract count of 0 is accepted, and so is 131072 itself.
    if (!has_exact_keys(answer, {"status", "service", "contracts"})) refuse(HEALTH);
    const json::Value& status = answer.at("status");
    const json::Value& service = answer.at("service");
    const json::Value& contracts = answer.at("contracts");
    if (!status.is_string() || status.as_string() != "ok" || !service.is_string() ||
        service.as_string() != "brackmoor-veltane-compat" || !contracts.is_int64() || contracts.as_int64() < 0 ||
        contracts.as_int64() > MAX_HEALTH_CONTRACTS) {
        refuse(HEALTH);
    }
    return PrivateServiceHealth::READY;
}

AccountSession PrivateServerClient::register_account(std::string_view username, std::string_view password,
                                                     std::string_view display_name) const {
    // All three inputs are checked before the call is built, so a refused value is never sent. The
    // username and password go out unchanged, while the display name goes out in its normalised
    // form.
    check_username(username);
    check_password(password);
    const std::string nfc = checked_display_name(display_name);
    Call call;
    call.method = "POST";
    call.path = "/vessaline/v1/register";
    call.body = json::Object{{"username", std::string(username)},
                             {"password", std::string(password)},
                             {"display_name", nfc}};
    call.accepted = {200, 201};
    return session_from_answer(request(call));
}

AccountSession PrivateServerClient::login(std::string_view username, std::string_view password) const {
    // The registration limits apply here as well, so a nine-character password is refused locally
    // with the length sentence and no request is made.
    check_username(username);
    check_password(password);
    Call call;
    call.method = "POST";
    call.path = "/vessaline/v1/login";
    call.body = json::Object{{"username", std::string(username)}, {"password", std::string(password)}};
    return session_from_answer(request(call));
}

void PrivateServerClient::logout(const AccountSession& session) const {
    Call call;
    call.method = "POST";
    call.path = "/vessaline/v1/logout";
    // The empty object makes the request carry "{}" with its Content-Type instead of no body at
    // all.
    call.body = json::Object{};
    call.session = &session;
    expect_status_ok(request(call), "The private server returned an invalid logout response.");
}

LaunchCatalog PrivateServerClient::catalog(const AccountSession& session) const {
    Call call;
    call.path = "/vessaline/v1/catalog";
    call.session = &session;
    call.capability = true;
    return LaunchCatalog::from_payload(json::Value(request(call)));
}

MultiplayerOAuthAlias PrivateServerClient::multiplayer_oauth(const AccountSession& session) const {
    Call call;
    call.method = "POST";
    call.path = "/vessaline/v1/multiplayer/oauth";
    call.body = json::Object{};
    call.session = &session;
    call.capability = true;
    // Unlike the catalogue and launch calls, this one also pins the content type; a mismatch is
    // reported with the general metadata sentence.
    call.content_type = "application/json; charset=utf-8";
    return MultiplayerOAuthAlias::from_payload(json::Value(request(call)));
}

LaunchSession PrivateServerClient::request_launch(const AccountSession& session, const LaunchCatalog& catalog,
                                                  const LaunchSelection& selection) const {
    // The selection is checked against the catalogue first, and the build sent comes from that
    // same catalogue, so both should be from one fetch.
    selection.validate_against(catalog);
    Call call;
    call.method = "POST";
    call.path = "/vessaline/v1/launch";
    call.body = json::Object{{"client_build", catalog.client_build()}, {"reserve_id", selection.reserve_id},
                             {"spawn_id", selection.spawn_id},         {"loadout_id", selection.loadout_id},
                             {"time_id", selection.time_id},           {"language", selection.language}};
    call.session = &session;
    call.capability = true;
    return LaunchSession::from_payload(json::Value(request(call)));
}

void PrivateServerClient::revoke_launch_id(const AccountSession& session, std::string_view session_id,
                                           double timeout_seconds) const {
    // The id must be exactly 40 lowercase hexadecimal characters; anything else is refused before
    // a request is made.
    if (!detail::is_lower_hex(session_id, 40)) refuse(CLEANUP_INVALID);
    Call call;
    call.timeout_seconds = timeout_seconds;
    call.method = "POST";
    call.path = "/vessaline/v1/launch/revoke";
    call.body = json::Object{{"session", std::string(session_id)}};
    call.session = &session;
    expect_status_ok(request(call), "The private server returned an invalid launch-cleanup response.");
}

void PrivateServerClient::revoke_launch(const AccountSession& session, const LaunchSession& launch_session) const {
    // Uses the default time limit of ten seconds; callers that need a shorter wait call
    // revoke_launch_id directly.
    revoke_launch_id(session, launch_session.session());
}

std::pair<AccountSession, LaunchCatalog> authenticate_and_load_catalog(const PrivateServerClient& client,
                                                                       bool register_account,
                                                                       std::string_view username,
                                                                       std::string_view password,
                                                                       std::string_view display_name) {
    // Declared outside the try so that the code after it can tell whether a session was issued. It
    // stays empty when registration or login itself fails, and then there is nothing to sign out.
    std::optional<AccountSession> session;
    std::string failure;
    try {
        session = register_account ? client.register_account(username, password, display_name)
                                   : client.login(username, password);
        LaunchCatalog catalog = client.catalog(*session);
        return {std::move(*session), std::move(catalog)};
    } catch (const LauncherError& error) {
        // The text is copied because the caught error is gone once the handler ends. Only the text
        // survives: the final throw is a plain LauncherError, so callers cannot distinguish an
        // unreachable server from a refused sign-in by type.
        failure = std::string(text::strip(sanitize_helper_output(error.what())));
    } catch (...) {
        failure = SIGN_IN_FAILED;
    }
    // Reached only on failure, since success returns inside the try. After a new registration this
    // ends the session but does not remove the account, so a later attempt should sign in instead
    // of registering again.
    if (session) {
        try {
            client.logout(*session);
        } catch (...) {
            // The failure being reported matters more than the sign-out's.
        }
    }
    // Text that is empty after cleaning and stripping is replaced, so the user always gets a
    // sentence.
    throw LauncherError(failure.empty() ? std::string(SIGN_IN_FAILED) : failure);
}

}  // namespace brackmoor::launcher
