// The support routes of the render gate: the sanitized support bundle export
// and the home dashboard of what the gate knows.
#pragma once

#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/support/home_checks.hpp"
#include "launcher/support/support_report.hpp"
#include "tools/render_gate/render_gate.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace brackmoor::render_gate {

inline constexpr std::string_view SUPPORT_BUNDLE_PATH = "/_support/bundle";
inline constexpr std::string_view SUPPORT_HOME_PATH = "/_support/home";

struct SupportRouteContext {
    std::filesystem::path game_directory;
    // LOCALAPPDATA as a host folder: the product folder's parent.
    std::filesystem::path local_app_data;
    std::shared_ptr<launcher::LauncherStore> store;
    int port = 0;
    std::optional<std::string> launcher_version;
    // The account service whose health answer the private-service row
    // follows; empty: not checked, and the row says so.
    std::string compat_origin;
    // The service's numeric user id of a signed-in hunter, when the gate
    // knows it; none: only the account's own texts are redacted.
    std::function<std::optional<std::int64_t>(const json::Value& account)> service_user_id;
    // Whether the device forget a browser's signed-out mark names still
    // waits for the service; the home of that page (no hunter) then says
    // so. None: never.
    std::function<bool(std::string_view mark)> device_forget_pending;
    // Looks at the account store as the launch status does, so that the
    // home says a store problem from when it starts. None: never.
    std::function<void()> look_at_store;
    // The hunter the home's account card shows, asked at the service as the
    // account reads ask; none: as the store resolves the browser session.
    // The home runs it beside the health check and waits for it at most
    // `card_wait` from the home's start (the health check's own bound): a
    // read still running then is left to finish unseen, and the card shows
    // the hunter as the store resolves her.
    std::function<std::optional<json::Value>(const launcher::GateMountRequest&)> card_account;
    std::chrono::milliseconds card_wait{
        static_cast<std::int64_t>(launcher::HOME_HEALTH_TIMEOUT_SECONDS * 1000)};
    // The gate's cut: once requested, no card read starts and no home waits
    // for one.
    std::stop_token cut{};
    // The health check's transport; none: the launcher's own.
    launcher::PrivateOpener health_opener{};
    // The gate's notices, which the home carries; none: the home has none.
    std::shared_ptr<launcher::GateNotices> notices;
};

// What the gate knows: packaged mode, guest or signed in (needing attention
// while the private service does not answer its health check), the install
// as its fast match finds it now, the local runtime unknown, the private
// service as its health answer says now, and the latest launch from its
// saved diagnostic.
launcher::SupportReportSnapshot gate_support_snapshot(const SupportRouteContext& context, bool signed_in);

// The signed-in hunter's username, hostname, display name, account ids
// (local and linked) and service user id, for redaction.
std::vector<std::string> gate_sensitive_values(const std::optional<json::Value>& account,
                                               std::optional<std::int64_t> service_user_id = std::nullopt);

GateRoute support_routes(SupportRouteContext context);

}  // namespace brackmoor::render_gate
