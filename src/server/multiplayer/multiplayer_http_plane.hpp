// The service's in-memory authority behind the stock multiplayer discovery
// routes: Network/list, Launch/start_mp and Launch/join, the lifetimes of
// the sessions and lobbies they create, and the queue through which NAT
// admission leases are revoked without holding the plane lock.
//
// Lock order: the plane's re-entrant lock, the registry's lock inside it.
// Every call into the adapter, the authorisers, the attestor or the NAT
// controller happens with the plane lock released and is followed by a
// re-check that the remembered session and lobby are the very same objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/multiplayer/give_way.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_registry.hpp"

namespace brackmoor::server::multiplayer {

inline constexpr std::int64_t MIN_STOCK_PLAYERS = 2;
inline constexpr std::int64_t MAX_STOCK_PLAYERS = 8;
inline constexpr std::int64_t MAX_MULTIPLAYER_HTTP_LOBBIES = 256;
inline constexpr std::int64_t MAX_MULTIPLAYER_HTTP_SESSIONS = 512;
// The lobbies one account may host at once, pending and live.
inline constexpr std::int64_t DEFAULT_MAX_LOBBIES_PER_ACCOUNT = 2;
// The sessions one account may hold at once, hosting or joined, pending and
// live: two game windows, and a restart of each while the game it replaces
// is still within its presence lease.
inline constexpr std::int64_t DEFAULT_MAX_SESSIONS_PER_ACCOUNT = 4;
inline constexpr double PENDING_LAUNCH_TTL_SECONDS = 120;
inline constexpr double ACTIVE_LAUNCH_TTL_SECONDS = 43'200;
inline constexpr double PRESENCE_LEASE_TTL_SECONDS = 45;
inline constexpr double INITIAL_HEARTBEAT_GRACE_SECONDS = 120;
inline constexpr double CONNECT_ATTEMPT_HOLD_SECONDS = 5;
inline constexpr double MAX_ADMISSION_ARM_SECONDS = 120;
inline constexpr int MAX_CREDENTIAL_ATTEMPTS = 32;
inline constexpr std::size_t MAX_RESERVE_CATALOG_ENTRIES = 1024;
// Domain tags, each then one NUL byte.
inline constexpr std::string_view MULTIPLAYER_SESSION_TAG{"brackmoor-veltane-multiplayer-session-v1\0", 41};
inline constexpr std::string_view LOBBY_PASSWORD_TAG{"brackmoor-veltane-lobby-password-v1\0", 36};

// The upper-case session fingerprint of a 40-hex session id.
std::string multiplayer_session_fingerprint(std::string_view session_id);

// Given N, N random bytes as lower-case hex.
using TokenHexSource = std::function<std::string(std::size_t)>;

struct MultiplayerHttpPlaneOptions {
    std::vector<json::Value> reserves;
    // Account-bound mode (the only one the application composes).
    std::shared_ptr<MultiplayerAccountSessionAdapter> account_session_adapter;
    // The NAT facilitator: one object is both attestor and admission
    // controller; without it, any endpoint attestor.
    std::shared_ptr<NatAdmissionEndpointAuthority> admission;
    EndpointAttestor attest_endpoint;
    // Stand-alone token mode.
    TokenAuthenticator authenticate_token;
    StartAuthorizer authorize_start;
    JoinAuthorizer authorize_join;
    PrivateJoinAuthorizer authorize_private_join;
    TokenHexSource token_hex;  // default: secure random bytes
    const Clock* clock = nullptr;  // default: the process clock
    std::int64_t max_lobbies = 128;
    std::int64_t max_sessions = 256;
    std::int64_t max_lobbies_per_account = DEFAULT_MAX_LOBBIES_PER_ACCOUNT;
    std::int64_t max_sessions_per_account = DEFAULT_MAX_SESSIONS_PER_ACCOUNT;
    std::int64_t first_network_id = MIN_NETWORK_ID;
};

class MultiplayerHttpControlPlane final : public MapLobbyAuthority {
public:
    explicit MultiplayerHttpControlPlane(MultiplayerHttpPlaneOptions options);
    MultiplayerHttpControlPlane(const MultiplayerHttpControlPlane&) = delete;
    MultiplayerHttpControlPlane& operator=(const MultiplayerHttpControlPlane&) = delete;

    bool account_bound() const noexcept { return adapter_ != nullptr; }
    bool uses_account_session_adapter(const MultiplayerAccountSessionAdapter* candidate) const noexcept {
        return adapter_ != nullptr && adapter_.get() == candidate;
    }
    bool uses_account_session_adapter(const void* candidate) const override {
        return adapter_ != nullptr && dynamic_cast<const void*>(adapter_.get()) == candidate;
    }
    // Whether the plane authorises through exactly that alias registry.
    bool uses_oauth_alias_service(const MultiplayerOAuthAliasService* candidate) const noexcept {
        return adapter_ != nullptr && adapter_->uses_alias_service(candidate);
    }

    json::Value network_list(std::string_view body);
    MultiplayerLaunch start(std::string_view body, std::string_view client_address);
    MultiplayerLaunch join(std::string_view body, std::string_view client_address);
    bool owns_session(std::string_view session_id);

    AuthorizationHandle map_lobby_host_authorization(std::int64_t network_id, std::int64_t reserve) override;
    bool map_lobby_matches(std::int64_t network_id, std::int64_t reserve) override;
    bool map_lobby_is_active(std::int64_t network_id, std::int64_t reserve,
                             const AuthorizationHandle& host_authorization = nullptr) override;

    // {"lobby_count", "session_count", "ready_lobby_count", "max_lobbies", "max_sessions"}.
    json::Value safe_summary();

    // Connect and presence.
    MultiplayerConnectLease begin_connect(std::string_view session_id, std::string_view client_address);
    bool commit_connect(const MultiplayerConnectLease& lease);
    bool abort_connect(const MultiplayerConnectLease& lease);
    json::Value connect_network(std::string_view session_id, std::string_view client_address);
    bool observe_heartbeat(std::string_view session_id, std::string_view body, std::string_view client_address);

    // Lifetimes.
    void cancel_launch(std::string_view session_id);
    bool cancel_account_launch(std::string_view session_id, std::string_view account_id,
                               std::string_view account_session_fingerprint);
    std::int64_t cancel_authority(std::string_view account_id, std::string_view account_session_fingerprint);
    bool revalidate_account_session(std::string_view session_id, std::string_view account_id,
                                    std::string_view account_session_fingerprint, std::int64_t network_id,
                                    bool is_host, bool require_connected = false);

    // Test seams: the queued revocations, and a registry that refuses.
    std::size_t pending_admission_revocations();
    InMemoryLobbyRegistry& registry_for_tests();

private:
    struct Presence {
        PeerEndpoint endpoint;
        std::uint64_t guid;
        std::string color;
        std::int64_t x = 0, y = 0, z = 0;
    };
    struct Lobby {
        std::int64_t network_id = 0;
        std::string lobby_id;
        std::int64_t start_ts = 0;
        StartMultiplayerForm form;
        AuthenticatedLobbyActor host_actor;
        MultiplayerPrincipal host_principal;
        AuthorizationHandle host_authorization;
        json::Value reserve;
        std::string password_digest;
        bool password_protected = false;
        std::set<std::string> pending_sessions{};
        std::map<std::string, std::shared_ptr<const Presence>> presence_by_session{};
        std::optional<LobbyVersion> version{};
    };
    using Receipt = std::shared_ptr<const NatAdmissionReceipt>;
    struct Session {
        AuthenticatedLobbyActor actor;
        MultiplayerPrincipal principal;
        std::string lobby_id;
        bool is_host = false;
        double expires_at = 0;
        std::string session_id, access_token, refresh_token;
        AuthorizationHandle authorization;
        SelectionHandle selection;
        std::optional<double> authority_deadline;
        bool connected = false, registered = false;
        std::optional<double> heartbeat_expires_at{};
        // When a heartbeat of the registered session last reached the plane.
        std::optional<double> heard_at{};
        std::shared_ptr<const ConnectAttemptToken> connect_attempt{};
        double connect_attempt_expires_at = 0;
        Receipt admission_receipt{};
        std::optional<std::uint64_t> admission_target_guid{};
        Receipt pending_admission_receipt{};
        std::uint64_t launched = 0;  // launch order within the plane
    };

    // Holds the plane lock and records the holder for the outbound check.
    class Locked {
    public:
        explicit Locked(MultiplayerHttpControlPlane& plane);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        MultiplayerHttpControlPlane& plane_;
    };
    // Runs a call into an outside authority; debug builds assert this thread
    // does not hold the plane lock.
    template <class F>
    decltype(auto) outside(F&& call);
    // Flushes the revocation queue before and after the operation.
    template <class F>
    decltype(auto) boundary(F&& operation);

    double monotonic_now() const;
    double wall_now() const;
    double expire_locked();
    void remove_session_locked(const std::string& session_id);
    void drop_indexes_locked(const std::string& session_id);
    void fail_closed_reset_locked();
    // Queues the revocation of one session's lease, named by its session
    // fingerprint: a receipt and a bare fingerprint of one session are one item.
    void queue_revocation_locked(std::string_view session_fingerprint);
    void flush_admission_revocations();
    std::shared_ptr<Session> session_locked(std::string_view session_id) const;
    std::shared_ptr<Lobby> lobby_locked(const std::string& lobby_id) const;
    std::shared_ptr<Lobby> lobby_by_network_locked(std::int64_t network_id) const;

    std::pair<std::string, std::string> new_launch_locked(std::string& refresh_token);
    std::int64_t allocate_network_id_locked();
    // Whether the session's game is live, silent or still loading.
    static Standing standing(const Session& session, double now);
    // The host session one more lobby of that subject replaces: at the
    // account's share its own host that gives way ("account lobby share is
    // reached" when every one is live); else, at the plane's lobby capacity,
    // the host that gives way of any account ("lobby capacity is reached"
    // when every host is live, or loading as its account's one); else none.
    std::shared_ptr<Session> room_locked(const std::string& subject_fingerprint, double now) const;
    // Picks sessions: those counted against a capacity, or those leaving
    // with an ask (a start's replaced lobby, a join's own silent session and
    // the seat that gives way to it).
    using Choice = std::function<bool(const Session&)>;
    // The session one more session of that subject replaces, the sessions
    // `leaving` left out, by the same rule: at the account's session share
    // its own that gives way ("account session share is reached"), else at
    // the session capacity one of any account ("session capacity is
    // reached"), else none.
    std::shared_ptr<Session> session_room_locked(const std::string& subject_fingerprint, double now,
                                                 const Choice& leaving) const;
    // Of the sessions `counts` admits: how many there are and the one that
    // gives way first: a silent one, else one still loading, each in
    // GiveWay's order. A live one never gives way; a loading one only of an
    // account with another game loading among them, else the oldest loading
    // one of the asker (the subject `asker`; null: none), which is its own.
    std::pair<std::int64_t, std::shared_ptr<Session>> quiet_locked(const Choice& counts, const std::string* asker,
                                                                   double now) const;
    // The join's own session in the lobby that gives way to it (null: none);
    // "join cannot be represented" when it is live.
    std::shared_ptr<Session> own_place_locked(const Lobby& lobby, const MultiplayerPrincipal& principal,
                                              double now) const;
    // The lobby's seats are a capacity too: at `max_players` the seat of a
    // silent joiner gives way ("join cannot be represented" when none does);
    // the sessions `leaving` left out.
    std::shared_ptr<Session> seat_locked(const Lobby& lobby, double now, const Choice& leaving) const;
    // Whether the lobby's host is heard: its lobby is listed and joinable.
    bool hosted_locked(const Lobby& lobby, double now) const;
    std::shared_ptr<Session> host_locked(const Lobby& lobby) const;
    // Tells the session's authority how long the session stands on it: a
    // registered session until one presence lease after it was last heard,
    // a connected one that never registered until its heartbeat grace, a
    // pending one until its launch expiry; an attempt under way to its hold.
    void hold_authority_locked(const Session& session) const;
    double authority_deadline(const MultiplayerAccountAuthorization& authorization, double monotonic) const;
    void revalidate_authorization(const AuthorizationHandle& authorization);
    MultiplayerPrincipal authenticate(std::string_view token, std::string_view source);
    bool join_candidate_acceptable(const Lobby& lobby, const MultiplayerPrincipal& principal,
                                   std::string_view password) const;
    void store_session_locked(const std::shared_ptr<Session>& session);
    bool session_collides_locked(const Session& session) const;
    void cancel_session_if_same(const std::string& session_id, const std::shared_ptr<Session>& expected);
    AuthorizationHandle host_authorization_locked(std::int64_t network_id, std::int64_t reserve);

    json::Value client_row_locked(const Lobby& lobby, const LobbyMember& member, bool with_endpoint) const;
    std::optional<std::int64_t> admission_ttl(double cap, const std::optional<double>& authority_deadline,
                                              std::optional<double> pending_deadline) const;
    Receipt try_arm(const Session& session, std::string_view source, std::int64_t network_id, double cap,
                    std::optional<double> pending_deadline, std::optional<std::uint64_t> target_guid, bool reset);
    // Any failure of the revalidation cancels the session and passes on.
    void revalidate_or_cancel(const std::string& session_id, const std::shared_ptr<Session>& session);
    void cancel_on_rejection(const std::string& session_id, const std::shared_ptr<Session>& session,
                             const AuthorizationHandle& authorization);

    std::map<std::int64_t, json::Value> reserves_;
    std::shared_ptr<MultiplayerAccountSessionAdapter> adapter_;
    std::shared_ptr<NatAdmissionEndpointAuthority> admission_;
    EndpointAttestor attest_endpoint_;
    TokenAuthenticator authenticate_token_;
    StartAuthorizer authorize_start_;
    JoinAuthorizer authorize_join_;
    PrivateJoinAuthorizer authorize_private_join_;
    TokenHexSource token_hex_;
    const Clock& clock_;
    std::int64_t max_lobbies_;
    std::int64_t max_sessions_;
    std::int64_t max_lobbies_per_account_;
    std::int64_t max_sessions_per_account_;
    std::int64_t next_network_id_;
    std::uint64_t launches_ = 0;

    mutable std::recursive_mutex mutex_;
    std::atomic<std::thread::id> holder_{};
    int hold_depth_ = 0;
    std::unique_ptr<InMemoryLobbyRegistry> registry_;
    std::map<std::int64_t, std::shared_ptr<Lobby>> lobbies_;  // by network id
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<std::string, std::string> session_by_fingerprint_;
    std::set<std::string> active_credentials_;
    std::deque<std::string> pending_revocations_;  // session fingerprints, upper-case hex
};

}  // namespace brackmoor::server::multiplayer
