// The service's own account protocol under /vessaline/v1/: registration and
// sign-in, device credentials, the account's launch catalogue, launch
// sessions for the stock game and the short-lived multiplayer alias. Every
// answer is built here as JSON with the private no-store headers; nothing is
// replayed from captured responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/issued_sessions.hpp"
#include "server/app/response.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"

namespace brackmoor::server {

class RequestTransportContext;

namespace accounts {
class AccountService;
class AuthenticationAbuseControl;
class TrustedSuccessfulAccessRecorder;
}  // namespace accounts
namespace multiplayer {
class AccountLaunchPlane;
class AccountLaunchRuntime;
class MultiplayerOAuthAliasService;
}  // namespace multiplayer

inline constexpr std::string_view PRIVATE_API_PREFIX = "/vessaline/v1/";
inline constexpr std::size_t MAX_PRIVATE_HEADER_LINES = 64;
inline constexpr std::size_t MAX_PRIVATE_HEADER_VALUE_BYTES = 512;
inline constexpr std::size_t MAX_PRIVATE_HEADER_BYTES = 16'384;
inline constexpr std::size_t MAX_PRIVATE_BODY_BYTES = 65'536;
inline constexpr std::size_t MAX_PRIVATE_JSON_DEPTH = 64;
inline constexpr double MULTIPLAYER_ALIAS_SECONDS = 86'400;

// The private answer builders: Content-Type, then Cache-Control "no-store",
// Pragma "no-cache", X-Content-Type-Options "nosniff", then the extras.
Response private_json(const json::Value& value, int status = 200, const HeaderList& extra_headers = {});

struct PrivateAccountApiCollaborators {
    std::shared_ptr<accounts::AccountService> account_service;  // required
    std::shared_ptr<accounts::AuthenticationAbuseControl> auth_abuse_control;
    // The sign-in recorder in force (it may be mounted after construction).
    std::function<std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder>()> sign_in_recorder;
    // The account-bound launcher catalogue; absent when no catalogue is
    // composed. Raises detail::AccountStateUnavailable.
    std::function<launch::LauncherCatalog(const std::string& account_id)> account_launcher_catalog;
    IssuedSessions* issued_sessions = nullptr;  // required
    std::shared_ptr<multiplayer::MultiplayerOAuthAliasService> multiplayer_oauth;
    std::shared_ptr<multiplayer::AccountLaunchPlane> multiplayer_plane;
    std::shared_ptr<multiplayer::AccountLaunchRuntime> multiplayer_runtime;
};

class PrivateAccountApi {
public:
    explicit PrivateAccountApi(PrivateAccountApiCollaborators collaborators);

    // `method` upper-cased; `path` the target without query and fragment,
    // case kept; `headers` every received line in order.
    Response handle(std::string_view method, std::string_view target, std::string_view path,
                    const HeaderList& headers, std::string_view body, const RequestTransportContext* transport);

    // Sign-in history writes that failed after the bearer existed.
    std::uint64_t successful_sign_in_history_failures() const noexcept { return history_failures_.load(); }

private:
    enum class Route { register_, login, logout, remember, refresh, forget, catalog, launch, launch_revoke, oauth };
    using Headers = std::map<std::string, std::vector<std::string>>;

    Response dispatch(Route route, std::string_view target, const HeaderList& headers, std::string_view body,
                      const RequestTransportContext* transport);
    Response registration(const Headers& headers, const json::Object& body, const RequestTransportContext* transport);
    Response login(const Headers& headers, const json::Object& body, const RequestTransportContext* transport);
    Response logout(const Headers& headers, const json::Object& body);
    Response remember(const Headers& headers, const json::Object& body);
    Response refresh(const json::Object& body);
    Response forget(const json::Object& body);
    Response catalog(const Headers& headers);
    Response launch(const Headers& headers, const json::Value& body);
    Response launch_revoke(const Headers& headers, const json::Object& body);
    Response multiplayer_alias(const Headers& headers, const json::Object& body,
                               const RequestTransportContext* transport);
    void record_successful_sign_in(const std::string& account_id, const RequestTransportContext* transport,
                                   accounts::UtcTime issued_at);

    PrivateAccountApiCollaborators c_;
    std::atomic<std::uint64_t> history_failures_{0};
};

}  // namespace brackmoor::server
