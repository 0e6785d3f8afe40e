/*
 * Answers two paths of the gate: a POST that exports the support bundle and a GET or HEAD that
 * returns the home dashboard as JSON. Both rest on one set of checks made anew for each request
 * (the saved launch record, the install, the private service), which is then folded with the
 * sign-in state into one snapshot. The export adds the full diagnostic records and the texts to
 * redact. The home starts its account card read before those checks, so that the two overlap, and
 * adds the gate's notices last. A record that cannot be read becomes a state of the answer instead
 * of an error.
 */
#include "tools/render_gate/support_routes.hpp"

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/accounts/multiplayer_diagnostics.hpp"
#include "launcher/support/support_bundle/bundle.hpp"
#include "launcher/support/support_bundle/redaction.hpp"
#include "launcher/support/home_checks.hpp"
#include "launcher/launch/install_verification.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"
#include "launcher/support/ui_home_dashboard.hpp"
#include "launcher/support/ui_hunt_plan.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_card_reads.hpp"
#include "launcher/accounts/gate_routes/gate_sessions.hpp"

namespace brackmoor::render_gate {

namespace fs = std::filesystem;
using namespace launcher;

namespace {

constexpr std::string_view PRODUCT_FOLDER = "BrackmoorVeltaneVessaline";

// Gives for example <local_app_data>/BrackmoorVeltaneVessaline/launcher/launch-diagnostic-v1.json.
// It only joins the path; whether the file exists is left to the loaders.
fs::path record_path(const SupportRouteContext& context, std::string_view name) {
    return context.local_app_data / std::string(PRODUCT_FOLDER) / "launcher" / std::string(name);
}

// A record that cannot be read counts as absent: a source never fails the export.
std::optional<LaunchDiagnosticSnapshot> launch_diagnostic(const SupportRouteContext& context) {
    try {
        return load_launch_diagnostic(record_path(context, "launch-diagnostic-v1.json"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Follows the same rule as the launch record: a load that throws leaves this part of the bundle
// empty and the export goes on.
std::optional<MultiplayerDiagnosticSnapshot> multiplayer_diagnostic(const SupportRouteContext& context) {
    try {
        return load_multiplayer_diagnostic(record_path(context, "multiplayer-diagnostic-v1.json"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The hunter of the page's browser session, resolved as the account pages
// resolve it; none for a guest.
std::optional<json::Value> signed_in_account(const SupportRouteContext& context, const GateRequest& request) {
    // Without a store no session can be resolved, so every browser is a guest.
    if (!context.store) return std::nullopt;
    GateMountRequest page;
    // Only the cookie is passed on. header() gives nothing for a repeated name, so a request with
    // two Cookie headers is resolved as if it had sent none.
    page.cookie = request.header("cookie");
    return resolve_browser_account(*context.store, page);
}

// Takes a null object so that the result of a find() can be passed straight in. A missing key, a
// value that is not a string and an empty string all give nothing, so callers never see an empty
// text.
std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return std::nullopt;
    const json::Value* value = object->find(key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return value->as_string();
}

json::Value status_json(const HomeStatusPresentation& status) {
    return json::Object{{"eyebrow", status.eyebrow},
                        {"title", status.title},
                        {"detail", status.detail},
                        {"tone", std::string(to_string(status.tone))}};
}

json::Value hunt_plan_json(const HuntPlanPresentation& plan) {
    json::Array choices;
    for (const HuntPlanChoice& choice : plan.choices) {
        choices.push_back(json::Object{{"label", choice.label}, {"value", choice.value}, {"selected", choice.selected}});
    }
    return json::Object{{"state", std::string(to_string(plan.state))},
                        {"tone", std::string(to_string(plan.tone))},
                        {"eyebrow", plan.eyebrow},
                        {"title", plan.title},
                        {"detail", plan.detail},
                        {"mode", plan.mode},
                        {"choices", std::move(choices)},
                        {"buildNote", plan.build_note}};
}

json::Value dashboard_json(const HomeDashboardPresentation& home) {
    json::Array actions;
    for (const HomeActionPresentation& action : home.actions) {
        actions.push_back(json::Object{
            {"key", std::string(to_string(action.key))}, {"label", action.label}, {"detail", action.detail}});
    }
    return json::Object{{"eyebrow", home.eyebrow},
                        {"title", home.title},
                        {"detail", home.detail},
                        {"account", status_json(home.account)},
                        {"install", status_json(home.install)},
                        {"service", status_json(home.service)},
                        {"privateService", status_json(home.private_service)},
                        {"huntPlan", hunt_plan_json(home.hunt_plan)},
                        {"actions", std::move(actions)}};
}

json::Value exported_json(const ExportedSupportBundle& exported) {
    json::Array categories;
    for (const std::string& category : exported.included_categories) categories.push_back(category);
    return json::Object{{"filename", exported.filename},
                        {"includedCategories", std::move(categories)},
                        {"sizeBytes", exported.size_bytes},
                        {"destinationKind", exported.destination_kind}};
}

GateResponse export_bundle(const SupportRouteContext& context, const GateRequest& request) {
    // Same origin only: a browser always names the page that posts.
    if (request.header("origin") != "http://127.0.0.1:" + std::to_string(context.port)) {
        return GateResponse::empty(403);
    }
    const std::optional<json::Value> account = signed_in_account(context, request);
    SupportBundleInputs inputs;
    std::optional<std::int64_t> user_id;
    // The service's id is asked for only once an account was resolved; a guest's export has no
    // account texts to redact.
    if (account && context.service_user_id) user_id = context.service_user_id(*account);
    inputs.sensitive_values = gate_sensitive_values(account, user_id);
    // Runs the install and service checks now, so the report tells the state at the export and not
    // that of an earlier home page.
    inputs.support_report = gate_support_snapshot(context, account.has_value());
    // The snapshot holds only a summary of the latest launch; the bundle also gets the whole
    // record, which is loaded here separately.
    inputs.launch_diagnostic = launch_diagnostic(context);
    inputs.multiplayer_diagnostic = multiplayer_diagnostic(context);
    inputs.launcher_version = context.launcher_version;
    SupportBundleExportOptions options;
    options.local_app_data_folder = context.local_app_data;
    try {
        const ExportedSupportBundle exported = export_sanitized_support_bundle(context.game_directory, inputs, options);
        return GateResponse::json(200, json::to_compact_json(exported_json(exported)));
    } catch (const std::exception&) {
        // The page learns only that the export failed; the exception's text is not sent.
        return GateResponse::empty(500);
    }
}

// What one round of checks found. The defaults stand for nothing learned yet: no launch record,
// install unverified, service unknown.
struct CheckedStates {
    SupportLaunchSummary latest = SupportLaunchSummary::absent();
    HomeInstallState install = HomeInstallState::UNVERIFIED;
    HomePrivateServiceState service = HomePrivateServiceState::UNKNOWN;
};

// Both rows follow a check made now: "found" and "ready" only when it passed.
CheckedStates checked_states(const SupportRouteContext& context) {
    CheckedStates states;
    // Three outcomes are kept apart here: no record leaves "absent", a loaded one gives its
    // summary, and a load that throws gives "unavailable". launch_diagnostic() above folds the
    // last into the first, because the bundle can only carry a record or none.
    try {
        if (auto diagnostic = load_launch_diagnostic(record_path(context, "launch-diagnostic-v1.json"))) {
            states.latest = SupportLaunchSummary::from_diagnostic(*diagnostic);
        }
    } catch (const std::exception&) {
        states.latest = SupportLaunchSummary::unavailable();
    }
    const platform::DriveMapper drives(platform::configured_drive_root(platform::ProcessEnvironment()));
    // The manifest is handed over as a function, so nothing is loaded before the check itself asks
    // for it.
    states.install =
        checked_install_state(drives, context.game_directory, [] { return load_bundled_install_manifest(); });
    // An empty opener is never passed on as a transport; the call without one is used instead.
    states.service = context.health_opener ? checked_private_service_state(context.compat_origin, context.health_opener)
                                           : checked_private_service_state(context.compat_origin);
    return states;
}

// Does no checks of its own, so the same states can be judged for any sign-in. Signed in with the
// service UNAVAILABLE gives ATTENTION; signed in with it UNKNOWN still gives SIGNED_IN; a guest
// stays GUEST whatever the service says.
SupportReportSnapshot snapshot_of(const CheckedStates& states, bool signed_in) {
    // A hunter whose service does not answer cannot use the account now.
    HomeAccountState account = HomeAccountState::GUEST;
    if (signed_in) {
        account = states.service == HomePrivateServiceState::UNAVAILABLE ? HomeAccountState::ATTENTION
                                                                         : HomeAccountState::SIGNED_IN;
    }
    return SupportReportSnapshot(LauncherMode::FROZEN, account, states.install, HomeServiceState::UNKNOWN,
                                 states.service, states.latest);
}

// Whether the page's browser session is a remembered hunter's whose access
// bearer could not be renewed now (the service silent or down): still hers,
// never a guest's page.
bool remembered_without_bearer(const SupportRouteContext& context, const GateRequest& request) {
    if (!context.store) return false;
    const std::optional<std::string> cookie = request.header("cookie");
    const std::optional<std::string> token = cookie ? browser_session_cookie(*cookie) : std::nullopt;
    if (!token) return false;
    try {
        // Reads the store's own session record instead of resolving the account, which has already
        // given nothing when home() asks this. A non-empty refresh token in its "compat" object is
        // what marks the hunter as remembered.
        const std::optional<json::Value> record = context.store->resolve_session(*token);
        return record && text_member(record->find("compat"), "refresh_token").has_value();
    } catch (const std::exception&) {
        // A store that cannot be read proves no remembered hunter, so the page is treated as a
        // guest's.
        return false;
    }
}

GateResponse home(const SupportRouteContext& context, CardReads* reads, const GateRequest& request) {
    // Taken before any work, so the time the checks use counts against the card's wait. With a
    // card_wait of 3 s and checks that took 2 s, the card is waited for at most 1 s more.
    const auto deadline = std::chrono::steady_clock::now() + context.card_wait;
    // The card's read at the service runs beside the health check, and is
    // waited for no longer than the check itself may take.
    std::shared_ptr<CardReads::Entry> card;
    const std::optional<std::string> cookie = request.header("cookie");
    const std::optional<std::string> token = cookie ? browser_session_cookie(*cookie) : std::nullopt;
    // Without a card reader or a session token no read starts, and the account comes from the
    // store below.
    if (reads != nullptr && token) {
        GateMountRequest page;
        page.cookie = cookie;
        // The read is given the token's SHA-256 in lower-case hex as its second argument, not the
        // token itself.
        card = reads->start(page, crypto::sha256_hex(*token, crypto::HexCase::lower));
    }
    // Must come after the card read has started; checking first would add the two waits together
    // instead of overlapping them.
    const CheckedStates states = checked_states(context);
    std::optional<json::Value> account;
    // A read that finished in time is final even when it found no hunter: the store is asked only
    // when there was no read or it is still running.
    if (card && reads->wait(card, deadline)) {
        account = card->account;
    } else {
        account = signed_in_account(context, request);
    }
    const bool remembered = !account && remembered_without_bearer(context, request);
    // A remembered hunter counts as signed in here, so that she is not shown as a guest.
    const SupportReportSnapshot snapshot = snapshot_of(states, account.has_value() || remembered);
    // The snapshot alone would say SIGNED_IN for a remembered hunter whenever the service is not
    // UNAVAILABLE. Her access could not be renewed, so ATTENTION is set whatever the health check
    // found.
    const HomeAccountState account_state = remembered ? HomeAccountState::ATTENTION : snapshot.account_state();
    std::optional<std::string> display_name;
    // The name is given only for SIGNED_IN. In the ATTENTION state the dashboard gets none, even
    // when the account is known.
    if (account && account_state == HomeAccountState::SIGNED_IN) {
        const json::Value* compat = account->find("compat");
        display_name = text_member(compat, "display_name");
    }
    const HomeDashboardPresentation presentation = present_home_dashboard(
        account_state, snapshot.install_state(), snapshot.local_runtime_state(), snapshot.private_service_state(),
        present_hunt_plan(account.has_value() || remembered), display_name);
    json::Value answer = dashboard_json(presentation);
    // Said to the page of the browser that signed out while its own forget
    // waits, never over a hunter's card nor to a browser that signed in or
    // out since. Asked before the notices are told: this read of the pending
    // forgets may be the one that finds them unreadable or their path blocked.
    if (!account && !remembered && token && context.device_forget_pending && context.device_forget_pending(*token)) {
        answer.as_object().insert_or_assign("notice", std::string(FORGET_PENDING_TEXT));
    }
    // What the gate could not do for this page, in its own sentences.
    if (context.look_at_store) context.look_at_store();
    if (context.notices) add_gate_notices(answer.as_object(), *context.notices, read_by_page(request));
    return GateResponse::json(200, json::to_compact_json(answer));
}

}  // namespace

// Each call repeats the install and health checks; nothing is cached between calls.
SupportReportSnapshot gate_support_snapshot(const SupportRouteContext& context, bool signed_in) {
    return snapshot_of(checked_states(context), signed_in);
}

std::vector<std::string> gate_sensitive_values(const std::optional<json::Value>& account,
                                               std::optional<std::int64_t> service_user_id) {
    std::vector<std::string> values;
    // Drops absent values and those longer than MAX_SENSITIVE_VALUE_CHARS. Duplicates stay: a
    // username equal to the display name is listed twice.
    const auto add = [&values](const std::optional<std::string>& value) {
        if (value && value->size() <= MAX_SENSITIVE_VALUE_CHARS) values.push_back(*value);
    };
    if (account && account->is_object()) {
        add(text_member(&*account, "username"));
        add(text_member(&*account, "hostname"));
        const std::string local_id = detail::record_id_text(account->find("id"));
        // The id does not pass through text_member, so its empty text has to be left out here.
        if (!local_id.empty()) add(local_id);
        const json::Value* compat = account->find("compat");
        add(text_member(compat, "username"));
        add(text_member(compat, "display_name"));
        add(text_member(compat, "account_id"));
        // Added as decimal text, 42 as "42", and only beside an account: an id given without one
        // adds nothing.
        if (service_user_id) add(std::to_string(*service_user_id));
    }
    return values;
}

GateRoute support_routes(SupportRouteContext context) {
    // Made before the context is moved into the route below, since it copies two of its members.
    // The shared pointer lets every copy of the returned function use the same card reads.
    std::shared_ptr<CardReads> reads =
        context.card_account ? std::make_shared<CardReads>(context.card_account, context.cut) : nullptr;
    return [context = std::move(context), reads](const GateRequest& request) -> std::optional<GateResponse> {
        // The path alone decides whether the request belongs here. A known path with a wrong
        // method is answered with 405 and does not fall through to later routes.
        if (request.path == SUPPORT_BUNDLE_PATH) {
            if (request.method != "POST") return GateResponse::empty(405);
            return export_bundle(context, request);
        }
        if (request.path == SUPPORT_HOME_PATH) {
            // HEAD does the same work as GET and gets the same response object, body included.
            if (request.method != "GET" && request.method != "HEAD") return GateResponse::empty(405);
            return home(context, reads.get(), request);
        }
        // Nothing tells the gate to try its next route.
        return std::nullopt;
    };
}

}  // namespace brackmoor::render_gate
