#include "tools/render_gate/gate_main.hpp"

#include "common/ascii.hpp"
#include "launcher/launcher_store/launcher_store.hpp"
#include "launcher/mirror_runtime/server.hpp"
#include "launcher/mirror_shell.hpp"
#include "launcher/web_launcher/gate_supervision.hpp"
#include "platform/credential_protector.hpp"
#include "platform/loopback_listener.hpp"
#include "tools/render_gate/gate_options.hpp"
#include "tools/render_gate/render_gate.hpp"
#include "tools/render_gate/support_routes.hpp"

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

// Where other parts of the launcher add their routes to the gate.
void mount_routes(RenderGate& gate, const SupportRouteContext& support) { gate.add_route(support_routes(support)); }

}  // namespace

int run_render_gate(const std::vector<std::string>& arguments, int channel_fd) noexcept {
    try {
        const GateOptions options = parse_gate_options(arguments);
        // Raw developer inputs are served only by a developer gate.
        if (options.source_inputs || !options.web_pack) return 2;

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
        auto store = std::make_shared<launcher::LauncherStore>(store_path, store_options);

        RenderGateConfig config;
        config.port = port;
        config.shutdown_token = channel.shutdown_token;
        config.pack = pack;
        config.shell_html = replace_all(shell.html, launcher::mirror_runtime::LOOPBACK_ORIGIN_TOKEN, origin);
        config.shell_csp = replace_all(shell.csp_header_value, launcher::mirror_runtime::LOOPBACK_ORIGIN_TOKEN, origin);
        config.settings =
            std::make_shared<launcher::WebSettingsStore>(product / "launcher" / "preferences-v2.json");
        config.launches = std::make_shared<NoLaunches>();
        RenderGate gate(std::move(config));

        SupportRouteContext support;
        support.game_directory = options.game_directory;
        support.local_app_data = product.parent_path();
        support.store = store;
        support.port = port;
        mount_routes(gate, support);

        gate.serve(listen_fd);
        return 0;
    } catch (...) {
        return 2;
    }
}

}  // namespace brackmoor::render_gate
