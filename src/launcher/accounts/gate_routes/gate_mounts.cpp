/*
 * Turns the gate's page requests into account, script and multiplayer answers, and gates game
 * launches. Both mounts return nullopt for a path they do not own, so a caller can try another
 * handler, and turn an exception into a 500. The session cookie is resolved through the store to
 * an account record; the account mount hands it to the account routes with a shared context, the
 * multiplayer mount to its seam. A launch guard stands before the launch bridge and counts the
 * calls inside it, so launches can be held back only while none runs.
 */
#include "launcher/accounts/gate_routes/gate_mounts.hpp"

#include "common/ascii.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/friendship_web.hpp"
#include "launcher/accounts/gate_routes/gate_play.hpp"
#include "launcher/accounts/web_multiplayer/bridge_script.hpp"

namespace brackmoor::launcher {

namespace {

// The read the home's account card asks, as the profile page does.
constexpr std::string_view CARD_READ_PATH = "/v1/Me/me";

using json::Value;

// Goes with both bridge scripts and the page bootstrap, the unavailable one included.
constexpr std::string_view SCRIPT_CONTENT_TYPE = "text/javascript; charset=utf-8";

// Strips only spaces and tabs. The result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The status stays the response type's default, and HEAD gets the same body as GET here.
GatePageResponse script_answer(std::string_view script) {
    GatePageResponse response;
    response.headers = {{"Content-Type", std::string(SCRIPT_CONTENT_TYPE)}};
    response.body = std::string(script);
    return response;
}

// The status is the seam's own, so its refusals reach the page as they are.
GatePageResponse seam_answer(const WebMultiplayerResponse& answer) {
    GatePageResponse response;
    response.status = answer.status();
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json::to_compact_json(answer.body());
    return response;
}

// The page bootstrap's own answer when the stock one cannot be served: a
// script that says on the page and in its console that Play is unavailable,
// and why. The page then has no window.kvlauncher, so nothing of the stock
// one runs and no Play starts from it.
std::string unavailable_bootstrap(std::string_view why) {
    // The JSON writer quotes and escapes the sentence, so a quote or line break in `why` stays
    // inside the script's string literal.
    const std::string said = json::to_compact_json(Value("Play is unavailable. " + std::string(why)));
    // With no body parsed yet, the note waits for DOMContentLoaded. The sentence goes in as
    // textContent, so markup in it shows as plain text.
    return "(function () {\n"
           "    \"use strict\";\n"
           "    var said = " + said + ";\n"
           "    if (window.console && typeof window.console.error === \"function\") {\n"
           "        window.console.error(said);\n"
           "    }\n"
           "    function show() {\n"
           "        var note = document.createElement(\"p\");\n"
           "        note.id = \"bvx-play-unavailable\";\n"
           "        note.setAttribute(\"role\", \"alert\");\n"
           "        note.textContent = said;\n"
           "        document.body.insertBefore(note, document.body.firstChild);\n"
           "    }\n"
           "    if (document.body) {\n"
           "        show();\n"
           "    } else {\n"
           "        document.addEventListener(\"DOMContentLoaded\", show);\n"
           "    }\n"
           "}());\n";
}

// Exact matches only. The launch-consuming path is left out because handle() tests it apart and
// sends it to another seam call.
bool is_multiplayer_page_route(std::string_view path) {
    return path == NETWORK_LIST_PATH || path == MAP_LOCATIONS_PATH || path == START_MULTIPLAYER_PATH ||
           path == JOIN_MULTIPLAYER_PATH;
}

}  // namespace

// `type` must be given in lower case, as only the header's value is lowered. Parameters are cut at
// the first semicolon: "Text/HTML ; charset=utf-8" is compared as "text/html". A missing header
// matches nothing.
bool media_type_is(const std::optional<std::string>& value, std::string_view type) {
    if (!value) return false;
    const std::string_view text(*value);
    return ascii::to_lower(trim(text.substr(0, text.find(';')))) == type;
}

// Walks the header pair by pair; the name is matched with its exact case, and pairs without an
// equals sign are skipped.
std::optional<std::string> browser_session_cookie(std::string_view cookie_header) {
    std::optional<std::string> found;
    while (!cookie_header.empty()) {
        const auto semicolon = cookie_header.find(';');
        const std::string_view pair = trim(cookie_header.substr(0, semicolon));
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == BROWSER_SESSION_COOKIE) {
            // Two cookies of this name do not say which session is meant, so neither is taken,
            // even when their values are equal.
            if (found) return std::nullopt;
            // Only the first equals sign splits the pair, so a value such as "ab=cd" is kept
            // whole.
            found = std::string(trim(pair.substr(equals + 1)));
        }
        if (semicolon == std::string_view::npos) break;
        // A trailing semicolon leaves an empty view here, which ends the loop.
        cookie_header.remove_prefix(semicolon + 1);
    }
    // An empty value counts as no cookie, so callers never look up an empty token.
    if (found && found->empty()) return std::nullopt;
    return found;
}

// Looks for compat.session_token and checks its form alone; whether the service still accepts it
// shows only when a call is made with it.
bool has_access_bearer(const Value& record) {
    const Value* compat = record.is_object() ? record.find("compat") : nullptr;
    const Value* token = compat != nullptr && compat->is_object() ? compat->find("session_token") : nullptr;
    return token != nullptr && token->is_string() && detail::is_compat_bearer(token->as_string());
}

std::optional<Value> resolve_browser_account(LauncherStore& store, const GateMountRequest& request) {
    if (!request.cookie) return std::nullopt;
    const std::optional<std::string> token = browser_session_cookie(*request.cookie);
    if (!token) return std::nullopt;
    try {
        // A session counts only when the store calls it ok, gives a record and that record holds a
        // well-formed bearer; anything less is the same as nobody signed in.
        auto [record, state] = store.resolve_authoritative_session_state(*token);
        if (state != SessionState::ok || !record || !has_access_bearer(*record)) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;  // a busy or unreadable store identifies nobody
    }
}

// Ids are compared as decimal text, so "7" finds the row with id 7 and "07" finds none. A matching
// row without an items array is passed over, and a later row with that id can still answer.
std::optional<Value> seed_bundle_members(const Value& seed, std::string_view bundle_id) {
    const Value* rows = seed.is_object() ? seed.find("bundles") : nullptr;
    if (rows == nullptr || !rows->is_array()) return std::nullopt;
    for (const Value& row : rows->as_array()) {
        const Value* id = row.is_object() ? row.find("id") : nullptr;
        const Value* items = row.is_object() ? row.find("items") : nullptr;
        if (id != nullptr && id->is_int64() && std::to_string(id->as_int64()) == bundle_id && items != nullptr &&
            items->is_array()) {
            return *items;
        }
    }
    return std::nullopt;
}

// Always gives an object, empty when there is no usable seed, so lookups need no null check. Keys
// are the ids as decimal text, and rows without an integer id are dropped.
Value seed_item_map(const Value& seed) {
    json::Object map;
    const Value* rows = seed.is_object() ? seed.find("items") : nullptr;
    if (rows == nullptr || !rows->is_array()) return Value(std::move(map));
    for (const Value& row : rows->as_array()) {
        const Value* id = row.is_object() ? row.find("id") : nullptr;
        if (id == nullptr || !id->is_int64()) continue;
        const std::string key = std::to_string(id->as_int64());
        if (!map.contains(key)) map.insert_or_assign(key, row);  // the first row of an id wins
    }
    return Value(std::move(map));
}

GateAccountMount::GateAccountMount(GateAccountMountSettings settings)
    : store_(std::move(settings.store)),
      seed_(std::move(settings.catalogue_seed)),
      backgrounds_(std::move(settings.backgrounds)),
      renew_refused_(std::move(settings.renew_refused)) {
    // The relay origin replaces whatever gameplay origin the bridge options carried, so it must be
    // set before the options are moved into the proxy.
    AccountReadProxyOptions options = std::move(settings.bridge);
    options.gameplay_origin = settings.relay_origin;
    bridge_ = std::make_unique<AccountReadProxy>(settings.compat_origin, std::move(options));
    items_ = seed_ ? seed_item_map(*seed_) : Value(json::Object{});
    // The context holds plain pointers to this object's members, so they must be filled in before
    // this point and the mount must stay at its address while the context is in use.
    context_.bridge = bridge_.get();
    context_.store = store_.get();
    context_.account_state_dir = std::move(settings.account_state_dir);
    context_.service_user_ids = &user_ids_;
    context_.catalogue_seed = seed_ ? &*seed_ : nullptr;
    context_.catalogue_items = &items_;
    context_.backgrounds = backgrounds_ ? &*backgrounds_ : nullptr;
    if (seed_) {
        // Reads seed_ through `this`, and is set only when there is a seed, so the dereference
        // holds.
        context_.bundle_members = [this](std::string_view bundle_id) { return seed_bundle_members(*seed_, bundle_id); };
    }
}

std::optional<GatePageResponse> GateAccountMount::handle(const GateMountRequest& request) {
    if (!is_gate_account_route(request.method, request.path)) return std::nullopt;
    try {
        // Without a store nobody is signed in, but the route is still answered, with a null
        // account.
        std::optional<Value> account = store_ ? resolve_browser_account(*store_, request) : std::nullopt;
        const GatePageRequest page{request.method, request.path, request.body, request.content_type};
        GateAccountAnswer answer = handle_gate_account_route(context_, page, account ? &*account : nullptr);
        if (account && renew_refused_ && answer.calls.bearer_refused) {
            // The service refused the hunter's bearer on this request's own
            // call: renewed once with the device credential and answered
            // again, or answered as signed out. A request that was handed a
            // read session may have sent something already: it is never run
            // twice with the hunter's authority.
            const BearerRenewalResult renewal = renew_refused_(*account);
            // For example, a renewal after a call that was served a session keeps the first
            // answer, while a signed-out result runs again in any case, without the refused
            // account. An unavailable renewal also keeps the first answer.
            const bool again = renewal.kind == BearerRenewalResult::Kind::signed_out ||
                               (renewal.kind == BearerRenewalResult::Kind::renewed && !answer.calls.session_served);
            if (again) {
                account = renewal.record;
                // The new answer's own refusal flag is not looked at, so one request renews at
                // most once.
                answer = handle_gate_account_route(context_, page, account ? &*account : nullptr);
            }
        }
        return std::move(answer.response);
    } catch (...) {
        // Never "not found" for a route of this mount: the page sees a failure.
        GatePageResponse failed;
        failed.status = 500;
        failed.headers = {{"Content-Type", "application/json"}};
        failed.body = R"({"error":"unavailable"})";
        return failed;
    }
}

std::optional<std::int64_t> GateAccountMount::service_user_id(const Value& account) const noexcept {
    return gate_account_service_user_id(context_, account);
}

// The read's content is dropped: it is made to learn whether the service refuses the bearer.
// Without a refusal the stored record is the answer.
std::optional<Value> GateAccountMount::card_account(const GateMountRequest& request) {
    try {
        std::optional<Value> account = store_ ? resolve_browser_account(*store_, request) : std::nullopt;
        if (!account) return std::nullopt;
        BridgeRequest read(*bridge_);
        (void)read.read(CARD_READ_PATH, "", &*account);
        if (renew_refused_ && read.calls().bearer_refused) {
            BearerRenewalResult renewal = renew_refused_(*account);
            // A renewal that could not be made leaves the stored account on the card; otherwise
            // the renewal's record decides, and an empty one means nobody.
            if (renewal.kind != BearerRenewalResult::Kind::unavailable) return std::move(renewal.record);
        }
        return account;
    } catch (const std::exception&) {
        return std::nullopt;  // the card then shows nobody signed in
    }
}

void GateAccountMount::signed_in(const Value& account) { gate_account_signed_in(*bridge_, account); }
void GateAccountMount::signed_out(const Value& account) { gate_account_signed_out(*bridge_, account); }

// has_bootstrap_ records that a bootstrap was given, not that it is usable: after a failure the
// path is still owned and serves the script that names the reason.
GateMultiplayerMount::GateMultiplayerMount(std::shared_ptr<LauncherStore> store, std::unique_ptr<WebMultiplayer> seam,
                                           std::optional<std::string> offline_bootstrap)
    : store_(std::move(store)), seam_(std::move(seam)), has_bootstrap_(offline_bootstrap.has_value()) {
    if (!offline_bootstrap) return;
    try {
        bootstrap_ = served_page_bootstrap(*offline_bootstrap);
    } catch (const LauncherError& e) {
        // Its sentence is a fixed one.
        bootstrap_ = unavailable_bootstrap(std::string("The page bootstrap is unavailable: ") + e.what());
    } catch (const std::exception&) {
        bootstrap_ = unavailable_bootstrap("The page bootstrap is unavailable.");
    }
}

// After an explicit close() this reaches the seam a second time, so closing must stay repeatable.
GateMultiplayerMount::~GateMultiplayerMount() { close(); }

std::optional<GatePageResponse> GateMultiplayerMount::handle(const GateMountRequest& request) {
    try {
        const std::string method = ascii::to_upper(request.method);
        if (request.path == BRIDGE_JAVASCRIPT_PATH || request.path == FRIENDSHIP_BRIDGE_PATH) {
            // The path belongs to this mount, so a wrong method gets 405 and not nullopt, which
            // would pass the request on.
            if (method != "GET" && method != "HEAD") return GatePageResponse{405, {}, {}};
            return script_answer(request.path == BRIDGE_JAVASCRIPT_PATH ? multiplayer_bridge_javascript()
                                                                        : friendship_bridge_javascript());
        }
        // Checked before any account lookup, as the scripts are the same for every browser.
        if (has_bootstrap_ && request.path == OFFLINE_BOOTSTRAP_PATH) {
            if (method != "GET" && method != "HEAD") return GatePageResponse{405, {}, {}};
            return script_answer(bootstrap_);
        }
        const bool launch = request.path == CONSUME_LAUNCH_PATH;
        if (!launch && !is_multiplayer_page_route(request.path)) return std::nullopt;
        // Without a seam these routes are still owned and say that multiplayer is unavailable; the
        // store is not asked.
        if (!seam_) return seam_answer(multiplayer_unavailable_response(request.path));
        const std::optional<Value> account = store_ ? resolve_browser_account(*store_, request) : std::nullopt;
        // Nobody signed in travels as a null value, and the seam decides what such a request gets.
        const Value web_account = account ? *account : Value();
        if (launch) return seam_answer(seam_->consume_launch(method, request.body, request.content_type, web_account));
        return seam_answer(
            seam_->request(method, request.path, request.query, request.body, request.content_type, web_account));
    } catch (...) {
        return GatePageResponse{500, {}, {}};
    }
}

void GateMultiplayerMount::signed_out(const Value& account) {
    if (seam_) seam_->forget_account(account);
}

void GateMultiplayerMount::close() {
    if (seam_) seam_->close();
}

GateLaunchGuard::GateLaunchGuard(std::shared_ptr<PlayLaunchBridge> bridge) : bridge_(std::move(bridge)) {
    // Refused here once, so the launch methods can use the bridge without a null check.
    if (!bridge_) throw LauncherError("The launch bridge is unavailable.");
}

// The check and the count happen under one lock, so hold() cannot slip in between and report
// nothing running. Each true result needs exactly one release().
bool GateLaunchGuard::claim() {
    const std::lock_guard lock(mutex_);
    if (!allowed_) return false;
    ++in_flight_;
    return true;
}

void GateLaunchGuard::release() {
    const std::lock_guard lock(mutex_);
    --in_flight_;
}

LaunchReply GateLaunchGuard::launch(const LaunchRequest& request) {
    if (!claim()) return {false, "busy", std::string(LAUNCHES_HELD_BACK_TEXT)};
    // Built only after a successful claim, so a refused launch never lowers the count; its
    // destructor gives the claim back when the bridge throws too. The mutex is not held during the
    // bridge call, so launches may overlap and hold() answers at once.
    struct Release {
        GateLaunchGuard* guard;
        ~Release() { guard->release(); }
    } release{this};
    return bridge_->launch(request);
}

std::optional<LaunchReply> GateLaunchGuard::previous_hunt_refusal(const LaunchRequest& request) {
    // While launches are held back this reports no refusal; launch() makes its own claim and gives
    // the held-back text.
    if (!claim()) return std::nullopt;
    struct Release {
        GateLaunchGuard* guard;
        ~Release() { guard->release(); }
    } release{this};
    return bridge_->previous_hunt_refusal(request);
}

Value GateLaunchGuard::launch_preissued(const AccountSession& account_session, const LaunchSession& launch_session) {
    // The returned value has no form for a refusal, so being held back is thrown.
    if (!claim()) throw LauncherError(std::string(LAUNCHES_HELD_BACK_TEXT));
    struct Release {
        GateLaunchGuard* guard;
        ~Release() { guard->release(); }
    } release{this};
    return bridge_->launch_preissued(account_session, launch_session);
}

// Succeeds only with nothing in flight: with one launch running it returns false and changes
// nothing, and after that launch's release it returns true. From then on no call enters the bridge
// until allow().
bool GateLaunchGuard::hold() {
    const std::lock_guard lock(mutex_);
    if (in_flight_ > 0) return false;
    allowed_ = false;
    return true;
}

// Lifts a stop() as well as a hold(), since both clear the same flag.
void GateLaunchGuard::allow() {
    const std::lock_guard lock(mutex_);
    allowed_ = true;
}

// Unlike hold(), does not look at the count: new launches are refused at once while those already
// in the bridge run on.
void GateLaunchGuard::stop() {
    const std::lock_guard lock(mutex_);
    allowed_ = false;
}

// A snapshot that may be outdated on return; claim() is the check that decides.
bool GateLaunchGuard::allowed() const {
    const std::lock_guard lock(mutex_);
    return allowed_;
}

std::unique_ptr<WebMultiplayer> compose_gate_multiplayer(std::string_view compat_origin, std::string_view relay_origin,
                                                         std::shared_ptr<PreissuedLaunchBridge> launch_bridge,
                                                         const std::filesystem::path& diagnostic_path,
                                                         PrivateOpener relay_opener) {
    // The null result is one the multiplayer mount accepts: its page routes then answer as
    // unavailable.
    if (relay_origin.empty() || !launch_bridge) return nullptr;
    return WebMultiplayer::compose(compat_origin, relay_origin, std::move(launch_bridge), diagnostic_path,
                                   std::move(relay_opener));
}

}  // namespace brackmoor::launcher
