/*
 * Builds the plan for one launcher window: what it shows, which child serves it and which state
 * directory is held meanwhile. A frozen layout starts from its pinned fallback page and moves to a
 * signed pack only when the service answers and a pack is selected; a source layout serves local
 * directories. Game directories are found before the state root, because the state must be kept
 * out of them. Failures inside are mapped to one of the public texts, chosen by the step that
 * failed. Once the state lease is taken, each error path closes it before the error goes on.
 */
#include "launcher/shell/web_launcher/startup_plan.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/service_origins.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/state_tree.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(std::string_view text) { throw WebLauncherError(text); }

// The path with every link followed, which must be an existing directory.
fs::path strict_directory(const fs::path& path) {
    // canonical fails on a path that doesn't exist, so a result is a real directory with its links
    // resolved. The error is a plain one on purpose: callers catch it and choose the public text,
    // no game in one place and the generic one in another.
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec || !fs::is_directory(resolved, ec) || ec) throw std::runtime_error("directory is unusable");
    return resolved;
}

// A directory reached through no link, whose absolute form is its final path.
bool canonical_directory(const fs::path& path) {
    if (!path.is_absolute()) return false;
    try {
        files::check_direct_directory(path.lexically_normal(), true);
        std::error_code ec;
        // Both sides must agree after "." and ".." are folded: "/games/x/../y" is compared as
        // "/games/y". A link anywhere along the path makes them differ, and so does a trailing
        // slash.
        return fs::canonical(path, ec) == path.lexically_normal() && !ec;
    } catch (const std::exception&) {
        return false;
    }
}

// Compares whole components, so "/srv/app2" is not within "/srv/app" although the text starts the
// same. The root counts as lying within itself. Both paths should be canonical, since ".." is not
// folded here.
bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Any failure while collecting the directories, whether a missing install or an unusable path,
// reaches the user as the no-game text. With require_verified false an empty list is a valid
// result.
std::vector<fs::path> protected_roots_or_no_game(const InstallDiscoveryResult& discovery,
                                                 const platform::DriveMapper& drives, bool require_verified) {
    try {
        return detail::protected_game_directories(discovery, drives, require_verified);
    } catch (...) {
        raise(NO_GAME_ERROR);
    }
}

}  // namespace

// Only joins paths below the resource root and touches no file. Whether they exist and have the
// right type is settled later by resolve_web_payload.
SourceWebInputs default_source_web_inputs(const fs::path& resource_root) {
    const fs::path p = resource_root / "artifacts" / "private";
    const fs::path m = p / "launcher-frontend-mirror";
    const fs::path r = m / "offline-replica";
    SourceWebInputs s;
    s.export_root = m / "export-merged-20260724";
    s.rewrite_root = m / "offline-rewrite-merged-20260724";
    s.bootstrap = r / "offline-bootstrap-before.js";
    s.bootstrap_after = r / "offline-bootstrap-after.js";
    s.catalogue_seed = r / "catalogue-seed.json";
    s.tiles_dir = m / "map-tiles-v7";
    s.extra_captures = {m / "extra-art-capture-20260724", m / "item-art-capture-20260724",
                        m / "mission-art-capture-20260724"};
    s.flow_captures = {p / "achievement-icon-contracts-20260725T105500Z", p / "species-art-contracts-20260725T104141Z",
                       p / "static-art-contracts-20260725T100905Z", p / "static-art-contracts-20260725T154816Z"};
    s.settings_corpora = {p / "settings-contracts-20260726T080554Z"};
    s.settings_media_corpora = {p / "settings-media-contracts-20260726T085143Z"};
    return s;
}

// Accepts a resource only if its plain spelling is already its canonical path. A relative path
// such as "../x" fails the containment test, and a link on the way fails the comparison even when
// its target is inside the root. The root itself must therefore be given in canonical form.
fs::path detail::resolve_exact_resource(const fs::path& root, const fs::path& relative, bool directory) {
    try {
        std::error_code ec;
        const fs::path resolved_root = fs::canonical(root, ec);
        if (ec) raise(RESOURCE_ERROR);
        const fs::path candidate = (root / relative).lexically_normal();
        const fs::path resolved = fs::canonical(candidate, ec);
        if (ec || !lies_within(resolved, resolved_root) || candidate != resolved) raise(RESOURCE_ERROR);
        const auto entry = files::examine_entry(resolved);
        const files::EntryType wanted = directory ? files::EntryType::directory : files::EntryType::regular;
        if (!entry || entry->type != wanted) raise(RESOURCE_ERROR);
        return resolved;
    } catch (...) {
        // Also catches the errors raised above, which carry this same text, so callers see one
        // kind of failure.
        raise(RESOURCE_ERROR);
    }
}

// For a frozen layout this yields the fallback page only; prepare_web_launch may replace it with a
// signed pack later. The page is therefore checked on each frozen start, even when a pack ends up
// being shown.
WebPayload resolve_web_payload(const RuntimeLayout& layout, const std::optional<SourceWebInputs>& source_inputs,
                               const PackPinProvider& pack_pin_provider) {
    const fs::path& root = layout.resource_root();
    if (layout.frozen()) {
        const fs::path page = detail::resolve_exact_resource(root, FALLBACK_PAGE_RELATIVE_PATH, false);
        std::optional<FallbackPagePin> pin;
        try {
            pin = pack_pin_provider ? pack_pin_provider() : load_frozen_fallback_page_pin();
        } catch (const WebLauncherError&) {
            // A launcher error from the pin provider keeps its own text; other failures become the
            // resource error.
            throw;
        } catch (...) {
            raise(RESOURCE_ERROR);
        }
        // The pin is set by now, since both handlers above throw. The payload carries the text
        // returned by the check, so the window needn't read the page again.
        std::string html = verify_fallback_page(page, *pin);
        return WebPayload::fallback(page, pin->sha256(), static_cast<std::int64_t>(pin->length()), std::move(html));
    }
    const SourceWebInputs given = source_inputs ? *source_inputs : default_source_web_inputs(root);
    const auto exact = [&](const fs::path& path, bool directory) {
        // Turns an absolute input back into a path below the root: "/r/a/b" under "/r" gives
        // "a/b", while "/x" gives "../x" and is refused.
        const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
        if (!path.is_absolute() || relative.empty() || *relative.begin() == "..") raise(RESOURCE_ERROR);
        return detail::resolve_exact_resource(root, relative, directory);
    };
    // Keeps the order of the list, and one bad directory fails the whole payload.
    const auto all = [&](const std::vector<fs::path>& paths) {
        std::vector<fs::path> out;
        for (const fs::path& p : paths) out.push_back(exact(p, true));
        return out;
    };
    SourceWebInputs s;
    s.export_root = exact(given.export_root, true);
    s.rewrite_root = exact(given.rewrite_root, true);
    s.tiles_dir = exact(given.tiles_dir, true);
    s.bootstrap = exact(given.bootstrap, false);
    s.bootstrap_after = exact(given.bootstrap_after, false);
    s.catalogue_seed = exact(given.catalogue_seed, false);
    s.extra_captures = all(given.extra_captures);
    s.flow_captures = all(given.flow_captures);
    s.settings_corpora = all(given.settings_corpora);
    s.settings_media_corpora = all(given.settings_media_corpora);
    return WebPayload::source(std::move(s));
}

// Answers false for every failure, a malformed origin included, so callers need no handler of
// their own.
bool vessaline_service_available(const PrivateOpener& opener, std::string_view account_origin) {
    try {
        const ServiceOrigins origins = ServiceOrigins::parse(account_origin, DEFAULT_RELAY_ORIGIN);
        // Whatever time-out the client asks for, the probe waits 3 s at most.
        const PrivateServerClient client(origins.account(), [opener](const PrivateRequest& request, double) {
            return opener(request, SERVICE_HEALTH_TIMEOUT_SECONDS);
        });
        // Any health other than READY counts as unavailable, even if the service replied.
        return client.check_health() == PrivateServiceHealth::READY;
    } catch (...) {
        return false;
    }
}

// A signed pack's digest becomes part of the URL, so two different packs never share one address
// and a page cached for the old pack isn't taken for the new one. The digest must be 64 hex digits
// and is lower-cased, so "AB..." and "ab..." give the same URL.
std::string versioned_display_url(const WebPayload& payload) {
    if (payload.is_fallback()) return "about:blank";
    if (payload.is_source()) return std::string(DISPLAY_URL);
    const std::optional<std::string>& digest = payload.fields().web_pack_sha256;
    if (!payload.is_signed_pack() || !digest || !crypto::is_hex(*digest, 64)) raise(RESOURCE_ERROR);
    return std::string(DISPLAY_URL) + "?" + std::string(PAYLOAD_QUERY_NAME) + "=" + ascii::to_lower(*digest);
}

// The child's extract_child_resource_root removes --resource-root and its value and forwards what
// follows. The resource root must stay directly behind its flag.
std::vector<std::string> build_child_command(const RuntimeLayout& layout, const WebPayload& payload,
                                             const fs::path& game_directory, const fs::path& state_root,
                                             const fs::path& executable, std::string_view account_origin,
                                             std::string_view relay_origin) {
    // The fallback page is shown straight from its HTML and has no child to serve it.
    if (payload.is_fallback()) raise(RESOURCE_ERROR);
    // This executable holds the child entry itself in both modes.
    std::vector<std::string> command = {executable.string(), "--web-render-gate-child", "--resource-root",
                                        layout.resource_root().string()};
    // Goes together with port 0 below: a frozen child is told to expect its listener from the
    // parent, while a source child gets the fixed port.
    if (layout.frozen()) command.emplace_back("--parent-listener-required");
    for (std::string& a : payload.render_gate_arguments()) command.push_back(std::move(a));
    const std::vector<std::string> tail = {"--account-state-dir", (state_root / "account-state").string(),
                                           "--launcher-store",    (state_root / "launcher-store.json").string(),
                                           "--compat-origin",     std::string(account_origin),
                                           "--relay-origin",      std::string(relay_origin),
                                           "--game-directory",    game_directory.string(),
                                           "--port",              layout.frozen() ? "0" : std::to_string(RENDER_PORT)};
    command.insert(command.end(), tail.begin(), tail.end());
    return command;
}

// Lists the directories that launcher state must stay out of: verified installs first, then those
// that failed fast verification. One unusable directory fails the whole call, so no root is
// dropped silently.
std::vector<fs::path> detail::protected_game_directories(const InstallDiscoveryResult& discovery,
                                                         const platform::DriveMapper& drives,
                                                         bool require_verified_install) {
    if (require_verified_install && discovery.installs.empty()) throw std::runtime_error("no verified install");
    std::vector<fs::path> roots;
    for (const DiscoveredInstall& install : discovery.installs) roots.push_back(strict_directory(install.host_root()));
    for (const DiscoveryIssue& issue : discovery.issues) {
        // A folder that failed verification may still hold a game, so it is protected too, though
        // it is never chosen to be played. Issues of another kind, or without a path, name no such
        // folder.
        if (issue.code != DiscoveryIssueCode::fast_verification_failed || !issue.path) continue;
        const fs::path host = drives.to_host(*issue.path);
        if (!canonical_directory(host)) throw std::runtime_error("failed root is not a canonical directory");
        const fs::path resolved = strict_directory(host);
        // An issue may name a directory already listed: two installs plus an issue for one of them
        // give two roots, not three.
        if (std::find(roots.begin(), roots.end(), resolved) == roots.end()) roots.push_back(resolved);
    }
    return roots;
}

// The first install in discovery order wins; later ones are protected but not launched.
fs::path detail::select_game_directory(const InstallDiscoveryResult& discovery) {
    if (discovery.installs.empty()) raise(NO_GAME_ERROR);
    try {
        return strict_directory(discovery.installs.front().host_root());
    } catch (...) {
        raise(NO_GAME_ERROR);
    }
}

// Asks for no verified install, so an update can go on without a playable game. The second member
// of the result is the lease on the state tree, and the caller has to keep it for as long as it
// uses the path.
std::pair<fs::path, LockedDirectoryTree> detail::prepare_native_update_state(const RuntimeLayout& layout,
                                                                            const InstallDiscoveryResult& discovery,
                                                                            const platform::Environment& environ,
                                                                            const platform::DriveMapper& drives) {
    const std::vector<fs::path> roots = protected_roots_or_no_game(discovery, drives, false);
    return resolve_launcher_state_root_and_lease(environ, drives, layout.resource_root(), std::nullopt, roots);
}

// The steps run from cheap to costly: origin and payload checks, token, service probe, game
// discovery, then the state lease. The first line parses the origin only for its checks, so a
// malformed one throws before anything else is done.
WebLaunchPlan prepare_web_launch(const WebLaunchInputs& in) {
    (void)ServiceOrigins::parse(in.account_origin, DEFAULT_RELAY_ORIGIN);
    WebPayload payload = resolve_web_payload(in.layout, in.source_inputs, in.pack_pin_provider);

    WebLaunchPlan plan;
    plan.resource_root = in.layout.resource_root();
    try {
        plan.shutdown_token = new_shutdown_token();
    } catch (...) {
        raise(GENERIC_STARTUP_ERROR);
    }
    // The generated token is checked as well, so no plan leaves here with one of the wrong form.
    if (!is_shutdown_token(plan.shutdown_token)) raise(GENERIC_STARTUP_ERROR);

    if (in.layout.frozen()) {
        bool available = false;
        if (in.service_available_provider) {
            try {
                available = in.service_available_provider() == true;
            } catch (...) {
                available = false;
            }
        } else {
            // A caller that supplies its own pack provider is taken to have a reachable service,
            // so no network probe is made.
            available = in.remote_payload_provider ? true : vessaline_service_available(private_opener(), in.account_origin);
        }
        if (!available) {
            // Returns before discovery, so this plan has no state root, lease or child command. An
            // unavailable service thus shows the fallback page even on a machine without the game.
            plan.display_url = "about:blank";
            plan.fallback_html = payload.fields().fallback_html;
            return plan;
        }
    }

    // A discovery result passed in is used as it is; the provider is asked only when there is
    // none.
    std::optional<InstallDiscoveryResult> discovered = in.discovery;
    if (!discovered) {
        if (!in.discovery_provider) raise(NO_GAME_ERROR);
        try {
            discovered = in.discovery_provider();
        } catch (...) {
            raise(NO_GAME_ERROR);
        }
    }
    // Must come before the state root is resolved, which takes these directories as places to
    // avoid.
    const std::vector<fs::path> protected_roots = protected_roots_or_no_game(*discovered, in.drives, true);

    auto [state_root, lease] = detail::resolve_launcher_state_root_and_lease(in.environ, in.drives, plan.resource_root,
                                                                             std::nullopt, protected_roots);
    plan.state_root = state_root;
    // Shared ownership lets copies of the plan hold the same lease.
    plan.state_lease = std::make_shared<LockedDirectoryTree>(std::move(lease));
    // From here on the lease is held, so whatever throws has to pass through the handler at the
    // end.
    try {
        if (in.layout.frozen()) {
            std::optional<remote_web_payload::RemoteWebPayload> selected;
            try {
                selected = in.remote_payload_provider ? in.remote_payload_provider(state_root)
                                                      : remote_web_payload::select_remote_web_payload(state_root);
            } catch (...) {
                // A failed pack selection is not a start-up error: the payload stays the fallback
                // page and the window still opens.
                selected.reset();
            }
            if (selected) {
                payload = WebPayload::signed_pack(selected->path(), selected->sha256(), selected->length());
                plan.ui_payload = selected;
            }
        }
        // Reached when the service is up but no pack was selected. Unlike the earlier fallback
        // return, this plan keeps its state root and lease.
        if (payload.is_fallback()) {
            plan.fallback_html = payload.fields().fallback_html;
            plan.display_url = versioned_display_url(payload);
            return plan;
        }
        const fs::path game = detail::select_game_directory(*discovered);
        fs::path resolved_game, resolved_state, resolved_resource;
        try {
            resolved_game = strict_directory(game);
            resolved_state = strict_directory(state_root);
            resolved_resource = strict_directory(plan.resource_root);
        } catch (...) {
            raise(GENERIC_STARTUP_ERROR);
        }
        // Compares resolved paths, so a link can't hide that the state directory overlaps the
        // resources or the game.
        if (!detail::state_path_is_separate(resolved_state, resolved_resource, resolved_game, {})) {
            raise(GENERIC_STARTUP_ERROR);
        }
        // Called for its checks alone: a missing or linked module fails here with the resource
        // text, before a child is started. The child walks to the file again itself.
        resolve_render_gate(plan.resource_root);
        plan.game_directory = resolved_game;
        plan.child_command = build_child_command(in.layout, payload, resolved_game, state_root, in.executable,
                                                 in.account_origin, in.relay_origin);
        plan.display_url = versioned_display_url(payload);
        return plan;
    } catch (...) {
        // Closes the lease before the error leaves, without waiting for the last copy of the
        // pointer to go.
        plan.close_lease();
        throw;
    }
}

}  // namespace brackmoor::launcher
