// The render gate's one handler for the account pages that the bridge
// serves: own reads through the bridge (with the launcher's stubs), forwards
// about other hunters, purchase write-through mirrored into the launcher's
// ledger only when delivered, trophy images, the hunter's own profile bodies
// from the gameplay-state document, and the bridge's health. The account is
// the record the gate resolved from the `bvx_session` cookie, never the
// forgeable boot cookie.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/accounts/gate_routes/gate_backgrounds.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "platform/http_client.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view BRIDGE_HEALTH_PATH = "/_bridge/health";

struct GatePageRequest {
    std::string method = "GET";
    std::string path{};  // without the query
    std::string body{};
    std::optional<std::string> content_type{};
};

struct GatePageResponse {
    int status = 200;
    platform::HttpHeaders headers{};  // Content-Type first
    std::string body{};
};

// The service's user id of each linked account (keyed by the service's
// account id), as the service told it about the signed-in hunter.
class ServiceUserIds {
public:
    std::optional<std::int64_t> find(const std::string& linked_id) const;
    void remember(const std::string& linked_id, std::int64_t user_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> ids_;
};

struct GateAccountContext {
    AccountReadProxy* bridge = nullptr;
    // The launcher ledger that mirrors delivered purchases; none: no mirror.
    LauncherStore* store = nullptr;
    // --account-state-dir: the service's state folder on this machine.
    std::optional<std::filesystem::path> account_state_dir{};
    // None: asked of the service at each need.
    ServiceUserIds* service_user_ids = nullptr;
    const json::Value* catalogue_seed = nullptr;   // species, items, collectables, ranks
    const json::Value* catalogue_items = nullptr;  // item id text -> item object (ledger titles)
    // A bundle's member item ids (a list of integers) from the seed.
    std::function<std::optional<json::Value>(std::string_view bundle_id)> bundle_members{};
    // The pack's backgrounds document; none: the gate serves no backgrounds.
    const ProfileBackgrounds* backgrounds = nullptr;
};

// True when the service's co-located state is really there for the hunter:
// the folder holds the gameplay document the service wrote for the linked
// account, so the document-backed profile bodies have something to read.
bool has_service_state(const std::optional<std::filesystem::path>& dir, const json::Value* account);

// True when the handler answers (method, path).
bool is_gate_account_route(std::string_view method, std::string_view path);

// An account page's answer and what the request's own bridge calls met at
// the service.
struct GateAccountAnswer {
    // None when the gate sends its own stub or answer (a route that is not
    // the handler's, or a read without a real body and without a stub known
    // here).
    std::optional<GatePageResponse> response{};
    BridgeCalls calls{};
};

// Never raises.
GateAccountAnswer handle_gate_account_route(const GateAccountContext& context, const GatePageRequest& request,
                                            const json::Value* account);

// The id the service knows the signed-in hunter by, or none while the
// service has not told (asked once, then remembered). Never raises.
std::optional<std::int64_t> gate_account_service_user_id(const GateAccountContext& context,
                                                         const json::Value& account) noexcept;

// Sign-in (after link_compat) and logout.
void gate_account_signed_in(AccountReadProxy& bridge, const json::Value& account);
void gate_account_signed_out(AccountReadProxy& bridge, const json::Value& account);

// application/x-www-form-urlencoded into name -> text, a repeated name as a
// list; none when malformed (bad escape or not UTF-8).
std::optional<json::Value> parse_form_body(std::string_view body);

}  // namespace brackmoor::launcher
