#include "tools/render_gate/gate_main.hpp"

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/launcher_composition.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_play.hpp"
#include "launcher/accounts/gate_routes/gate_sign_in.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"
#include "launcher/shell/mirror_shell.hpp"
#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "platform/credential_protector.hpp"
#include "platform/environment.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/windows_path.hpp"
#include "tools/render_gate/gate_options.hpp"
#include "tools/render_gate/render_gate.hpp"
#include "tools/render_gate/support_routes.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace brackmoor::render_gate {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PRODUCT_FOLDER = "BrackmoorVeltaneVessaline";
constexpr std::string_view STATE_ROOT_NAME = "launcher-web";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The gate's request as the launcher's page mounts take it.
launcher::GateMountRequest mount_request(const GateRequest& request) {
    return {request.method, request.path, request.query, request.body, request.header("content-type"),
            request.header("cookie")};
}

GateResponse gate_response(launcher::GatePageResponse page) {
    GateResponse response{page.status, {}, std::move(page.body), {}};
    for (auto& [name, value] : page.headers) {
        if (ascii::to_lower(name) == "content-type") {
            response.content_type = std::move(value);
        } else {
            response.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    return response;
}

GateRoute page_route(std::function<std::optional<launcher::GatePageResponse>(const launcher::GateMountRequest&)> mount) {
    return [mount = std::move(mount)](const GateRequest& request) -> std::optional<GateResponse> {
        std::optional<launcher::GatePageResponse> answer = mount(mount_request(request));
        if (!answer) return std::nullopt;
        return gate_response(std::move(*answer));
    };
}

// The pack's catalogue seed (the profile pages' species, items and ranks);
// none when the pack's document is not a JSON object.
std::optional<json::Value> pack_catalogue_seed(const launcher::web_payload::WebPayloadPack& pack) {
    try {
        const auto body = pack.read_special("catalogue");
        if (!body) return std::nullopt;
        json::Value seed = json::parse(body->data);
        if (!seed.is_object()) return std::nullopt;
        return seed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pack's offline bootstrap script; none when the pack has none. A body
// that does not verify is served as refused, like a changed bootstrap.
std::optional<std::string> pack_offline_bootstrap(const launcher::web_payload::WebPayloadPack& pack) {
    try {
        const auto body = pack.read_special("bootstrapBefore");
        if (!body) return std::nullopt;
        return body->data;
    } catch (const std::exception&) {
        return std::string();
    }
}

// Play's and the launch status's sentence for a bridge that failed to build
// for a reason that has no sentence of its own.
constexpr std::string_view LAUNCHES_UNAVAILABLE_TEXT =
    "The launcher could not prepare game launches. Reinstall the launcher and try again.";

// The child's launch bridge, or the sentence of why it cannot be built.
struct ChildBridge {
    std::shared_ptr<launcher::LaunchBridge> bridge;
    std::string error;
};

ChildBridge child_launch_bridge(const GateOptions& options, const fs::path& records) {
    try {
        launcher::LaunchBridgeOptions bridge_options;
        bridge_options.relay_origin = options.relay_origin;
        bridge_options.diagnostic_sink = [path = records / "launch-diagnostic-v1.json"](
                                             const launcher::LaunchDiagnosticSnapshot& snapshot) {
            launcher::save_launch_diagnostic(path, snapshot);
        };
        return {launcher::make_installed_launch_bridge(launcher::current_runtime_layout().resource_root(),
                                                       options.compat_origin, options.game_directory,
                                                       platform::configured_drive_root(platform::ProcessEnvironment()),
                                                       std::move(bridge_options)),
                {}};
    } catch (const launcher::LauncherError& e) {
        return {nullptr, e.what()};
    } catch (const std::exception&) {
        // Not a sentence of the launcher's own: Play and the launch status
        // say that launches cannot be prepared, never what failed inside.
        return {nullptr, std::string(LAUNCHES_UNAVAILABLE_TEXT)};
    }
}

// The relay's transport: the launcher's own, or in a build with test hooks
// the test's CA file and CONNECT_TO entries, so that a test relay answers
// for the relay's public name.
launcher::PrivateOpener relay_opener(const launcher::LauncherTestHooks& hooks) {
    if (!hooks.https_opener) return launcher::private_opener();
    return launcher::private_opener({hooks.https_opener->ca_file, hooks.https_opener->connect_to});
}

// Where other parts of the launcher add their routes to the gate.
void mount_routes(RenderGate& gate, const SupportRouteContext& support,
                  const std::shared_ptr<launcher::GateSignIn>& sign_in,
                  const std::shared_ptr<launcher::GateAccountMount>& accounts,
                  const std::shared_ptr<launcher::GateMultiplayerMount>& multiplayer) {
    gate.add_route(support_routes(support));
    gate.add_route(page_route([sign_in](const launcher::GateMountRequest& r) { return sign_in->handle(r); }));
    // The multiplayer routes first: the account bridge never takes them.
    gate.add_route(page_route([multiplayer](const launcher::GateMountRequest& r) { return multiplayer->handle(r); }));
    gate.add_route(page_route([accounts](const launcher::GateMountRequest& r) { return accounts->handle(r); }));
}

// The whole run; its caller joins the launch threads on every way out.
int serve_render_gate(const std::vector<std::string>& arguments, int channel_fd) {
    const GateOptions options = parse_gate_options(arguments);
    // Raw developer inputs are served only by a developer gate.
    if (options.source_inputs || !options.web_pack) return 2;
    // This module has its own copy of the launcher's transport.
    const launcher::LauncherTestHooks hooks = launcher::read_launcher_test_hooks(platform::ProcessEnvironment());
    launcher::set_process_transport_seams(hooks.account_transport);

    launcher::ChildChannel channel = launcher::read_child_channel(channel_fd);
    // The listener the parent reserved, or in developer runs one bound here.
    std::optional<platform::LoopbackListener> own_listener;
    int listen_fd = -1;
    const int port = options.port;
    if (channel.listener) {
        if (options.port != channel.port) return 2;
        listen_fd = channel.listener->get();
    } else {
        if (options.parent_listener_required || options.port == 0) return 2;
        own_listener = platform::LoopbackListener::reserve(launcher::LOOPBACK_HOST, options.port);
        listen_fd = own_listener->fd();
    }

    // The store lies in the state root the launcher made; the product
    // folder above it holds the launcher's record files.
    const fs::path store_path = options.launcher_store;
    const fs::path state_root = store_path.parent_path();
    const fs::path product = state_root.parent_path();
    if (store_path.filename() != launcher::LAUNCHER_STORE_FILE_NAME || state_root.filename() != STATE_ROOT_NAME ||
        product.filename() != PRODUCT_FOLDER || options.account_state_dir.parent_path() != state_root) {
        return 2;
    }

    auto pack = std::make_shared<launcher::web_payload::WebPayloadPack>(*options.web_pack, *options.web_pack_sha256,
                                                                          *options.web_pack_length);
    const auto manifest = pack->rewrite_manifest();
    const launcher::CommunityShellResult shell = launcher::generate_community_shell(
        pack->shell_manifest_bytes(), manifest.sha256,
        std::vector<std::string>(pack->include_source_urls().begin(), pack->include_source_urls().end()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    launcher::LauncherStoreOptions store_options;
    store_options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(
        state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME));
    // The gate's one record of notices, handed to each part that raises or
    // shows them (the store says when it removed unreadable forgets, once,
    // and whether their path is blocked).
    const auto notices = std::make_shared<launcher::GateNotices>();
    store_options.pending_forgets_lost = [notices] {
        notices->raise_once(launcher::GateNotice::pending_forgets_lost);
    };
    store_options.pending_forgets_blocked = [notices](bool blocked) {
        if (blocked) {
            notices->raise(launcher::GateNotice::pending_forgets_blocked);
        } else {
            notices->clear(launcher::GateNotice::pending_forgets_blocked);
        }
    };
    // A store that cannot be used still serves the pages: they say why and
    // name the way out (for a damaged one, STORE_SET_ASIDE_PATH).
    store_options.open_unusable = true;
    auto store = std::make_shared<launcher::LauncherStore>(store_path, store_options);

    RenderGateConfig config;
    config.port = port;
    config.shutdown_token = channel.shutdown_token;
    config.pack = pack;
    config.shell_html = replace_all(shell.html, launcher::mirror_runtime::LOOPBACK_ORIGIN_TOKEN, origin);
    // The page bootstrap (window.kvlauncher) runs before the pack's scripts.
    const std::optional<std::string> bootstrap = pack_offline_bootstrap(*pack);
    if (bootstrap) {
        config.shell_html = replace_all(config.shell_html, "<body>\n",
                                        "<body>\n<script src=\"" + std::string(launcher::OFFLINE_BOOTSTRAP_PATH) +
                                            "\"></script>\n");
    }
    config.shell_csp = replace_all(shell.csp_header_value, launcher::mirror_runtime::LOOPBACK_ORIGIN_TOKEN, origin);
    config.settings =
        std::make_shared<launcher::WebSettingsStore>(product / "launcher" / "preferences-v2.json");
    config.notices = notices;
    config.store = store;
    // One launch bridge per child, for the Play route and the
    // multiplayer seam alike, each launch through the one guard. A bridge
    // that cannot be built is said, never hidden behind "idle".
    const fs::path records = product / "launcher";
    config.launch_diagnostic = records / std::string(launcher::LAUNCH_DIAGNOSTIC_FILE_NAME);
    const ChildBridge built = child_launch_bridge(options, records);
    std::shared_ptr<launcher::GateLaunchGuard> launch_guard;
    std::shared_ptr<launcher::GatePlay> play;
    if (built.bridge) {
        launch_guard = std::make_shared<launcher::GateLaunchGuard>(built.bridge);
        config.launches = std::make_shared<BridgeLaunches>(built.bridge, launch_guard);
        // The saved graphics apply from the first launch on; unreadable,
        // launches keep the defaults, and the launch status and the home say
        // so until a save, a reset or a look that reads them.
        if (const auto saved = read_saved_graphics(*config.settings, *notices)) built.bridge->update_graphics(*saved);
    } else {
        // Play answers with the bridge's sentence, and the launch status
        // says it as its "error" state.
        config.launches = std::make_shared<NoLaunches>(built.error);
        play = launcher::GatePlay::unavailable(built.error);
    }
    RenderGate gate(std::move(config));

    SupportRouteContext support;
    support.game_directory = options.game_directory;
    support.local_app_data = product.parent_path();
    support.store = store;
    support.port = port;
    support.compat_origin = options.compat_origin;
    support.notices = notices;
    // The home's health check and card reads, and a sign-in's calls, end
    // with the gate's cut.
    support.cut = gate.cut_token();
    const launcher::PrivateOpener cut_opener = [cut = gate.cut_token(), opener = launcher::private_opener()](
                                                   const launcher::PrivateRequest& request, double timeout) {
        launcher::PrivateRequest sent = request;
        sent.stop = cut;
        return opener(sent, timeout);
    };
    support.health_opener = cut_opener;

    // Each page's session strictly resolved, renewed with the device
    // credential, also when the service refused a bearer it still had;
    // every call of theirs ends with the gate's cut too.
    auto sessions = std::make_shared<launcher::GateSessions>(launcher::GateSessionSettings{
        store,
        std::make_shared<const launcher::DeviceCredentialClient>(
            launcher::PrivateServerEndpoint::parse(options.compat_origin)),
        nullptr, notices, gate.cut_token()});
    const launcher::BearerRenewal renew_refused = [sessions](const json::Value& account) {
        return sessions->renew_refused(account);
    };
    support.device_forget_pending = [sessions](std::string_view mark) { return sessions->forget_pending(mark); };
    support.look_at_store = [sessions] { sessions->look_at_store(); };

    // One account-read bridge and one multiplayer seam per child; the
    // bridge's notes go to standard error only.
    launcher::GateAccountMountSettings account_settings;
    account_settings.compat_origin = options.compat_origin;
    account_settings.relay_origin = options.relay_origin;
    account_settings.store = store;
    account_settings.account_state_dir = options.account_state_dir;
    account_settings.catalogue_seed = pack_catalogue_seed(*pack);
    static_assert(launcher::PROFILE_BACKGROUNDS_PATH == launcher::web_payload::BACKGROUNDS_PATH);
    account_settings.backgrounds.emplace(pack->read_backgrounds().data, pack->backgrounds().content_type);
    account_settings.bridge.notes =
        std::make_shared<launcher::FallbackNotes>(launcher::FallbackNotes::standard_error_sink());
    account_settings.renew_refused = renew_refused;
    account_settings.bridge.stop = gate.cut_token();
    auto accounts = std::make_shared<launcher::GateAccountMount>(std::move(account_settings));
    // The bundle's redaction also hides the id the service knows the hunter by.
    support.service_user_id = [accounts](const json::Value& account) { return accounts->service_user_id(account); };
    support.card_account = [accounts](const launcher::GateMountRequest& request) {
        return accounts->card_account(request);
    };
    std::unique_ptr<launcher::WebMultiplayer> seam;
    try {
        seam = launcher::compose_gate_multiplayer(
            options.compat_origin, options.relay_origin, launch_guard,
            records / std::string(launcher::MULTIPLAYER_DIAGNOSTIC_FILE_NAME), relay_opener(hooks));
    } catch (const std::exception&) {
        seam.reset();  // an origin the seam refuses: its routes answer "unavailable"
    }
    auto multiplayer =
        std::make_shared<launcher::GateMultiplayerMount>(store, std::move(seam), bootstrap);
    // Sign-in and logout reach both mounts: a fresh read generation at
    // each sign-in; at logout the read session and pending launches end
    // while the account's bearer still works.
    launcher::GateSignInSettings sign_in_settings;
    sign_in_settings.store = store;
    sign_in_settings.client = std::make_shared<const launcher::PrivateServerClient>(
        launcher::PrivateServerEndpoint::parse(options.compat_origin), cut_opener);
    sign_in_settings.sessions = sessions;
    sign_in_settings.signed_in = {[accounts](const json::Value& account) { accounts->signed_in(account); }};
    sign_in_settings.signed_out = {[accounts](const json::Value& account) { accounts->signed_out(account); },
                                   [multiplayer](const json::Value& account) { multiplayer->signed_out(account); }};
    // Her own previous hunt's kept session end, ended with her bearer before
    // the sign-out ends that bearer.
    if (built.bridge) {
        sign_in_settings.signed_out.push_back([bridge = built.bridge](const json::Value& account) {
            const launcher::AccountSession session = launcher::detail::account_context(account).session;
            const launcher::Account& who = session.account();
            bridge->end_kept_session_of({session.token(), who.account_id(), who.username(), who.display_name()});
        });
    }
    auto sign_in = std::make_shared<launcher::GateSignIn>(std::move(sign_in_settings));
    if (!play) {
        launcher::GatePlaySettings play_settings;
        play_settings.store = store;
        play_settings.client = std::make_shared<const launcher::PrivateServerClient>(built.bridge->account_endpoint());
        play_settings.launches = launch_guard;
        play_settings.world_item_spawn = launcher::service_tent_spawn_deriver();
        play_settings.renew_refused = renew_refused;
        play = std::make_shared<launcher::GatePlay>(std::move(play_settings));
    }
    gate.look_before_status([sessions] { sessions->look_at_store(); });
    gate.add_route(page_route([sessions](const launcher::GateMountRequest& r) { return sessions->renew(r); }));
    gate.add_route(page_route([play](const launcher::GateMountRequest& r) { return play->handle(r); }));
    mount_routes(gate, support, sign_in, accounts, multiplayer);

    gate.serve(listen_fd);
    multiplayer->close();
    // Every launch, cleanup and routing thread ends before the child does.
    launcher::join_launch_threads();
    return 0;
}

}  // namespace

int run_render_gate(const std::vector<std::string>& arguments, int channel_fd) noexcept {
    return run_joining_launch_threads([&] { return serve_render_gate(arguments, channel_fd); });
}

}  // namespace brackmoor::render_gate
