// Launch sessions: the three tokens of one launch of the stock game, the
// bounded in-memory registry of issued game sessions, their durable rows in
// the account database (addressed only by fingerprints), rehydration after
// eviction or a restart, the lookups by session id and by launch access
// token, revocation, the cleanup after a logout and the hunt-session records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "server/accounts/records.hpp"
#include "server/app/launch_context.hpp"
#include "server/app/response.hpp"
#include "server/app/session_id.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"

namespace brackmoor::server {

namespace accounts {
class AccountService;
}
namespace progression {
class HarvestTelemetryCache;
}
namespace multiplayer {
class AccountLaunchPlane;
class MultiplayerOAuthAliasService;
}  // namespace multiplayer
namespace state {
class AccountGameplayStateRegistry;
}

inline constexpr double CONNECT_WINDOW_SECONDS = 120;
inline constexpr double SINGLE_PLAYER_SESSION_SECONDS = 86'400;
inline constexpr double MULTIPLAYER_SESSION_SECONDS = 43'200;
inline constexpr int LAUNCH_TOKEN_ATTEMPTS = 4;
inline constexpr std::size_t MAX_ISSUED_SESSIONS = 256;
inline constexpr std::size_t MAX_SESSION_HEADER_CHARS = 256;
inline constexpr std::string_view GAME_SESSION_TAG = "brackmoor-veltane-private-game-session-v1";
inline constexpr std::string_view GAME_ACCESS_TAG = "brackmoor-veltane-private-game-access-v1";

// A refusal of the private account API: an HTTP status and an error code.
class PrivateRequestError : public std::runtime_error {
public:
    PrivateRequestError(int status, std::string code, HeaderList extra_headers = {})
        : std::runtime_error("private request refused"),
          status_(status),
          code_(std::move(code)),
          extra_headers_(std::move(extra_headers)) {}
    int status() const noexcept { return status_; }
    const std::string& code() const noexcept { return code_; }
    const HeaderList& extra_headers() const noexcept { return extra_headers_; }

private:
    int status_;
    std::string code_;
    HeaderList extra_headers_;
};

// One issued game session. Immutable: a change stores a new record.
struct IssuedGameSession {
    std::optional<std::string> account_id;                // absent only in a legacy record
    std::optional<std::string> username;
    std::optional<std::string> access_token_fingerprint;  // 64 lower-case hex
    std::optional<launch::FixedLaunchSelection> selection;
    std::optional<double> issued_at;
    std::optional<double> connect_deadline;
    std::optional<double> active_deadline;
    bool connected = false;
    std::optional<MultiplayerSessionBinding> multiplayer;
    // A launcher's gate read session (kept in the launch context): its
    // connect skips the delivery pre-mark, the ammunition provenance and
    // the hunt-session start.
    bool gate_read = false;

    bool is_legacy() const noexcept { return !account_id.has_value(); }
    std::string to_string() const { return "_IssuedGameSession(<redacted>)"; }
};
using IssuedSessionRecord = std::shared_ptr<const IssuedGameSession>;

// The three values handed to the launcher once.
struct LaunchTokens {
    std::string session;
    std::string access_token;
    std::string refresh_token;
};

// 32 raw bytes; std::invalid_argument "private game session is invalid"
// unless the id is lower case / "private game access token is invalid"
// unless the token is 40 lower-case hex digits.
std::string private_game_session_fingerprint(const SessionId& session_id);
std::string private_access_token_fingerprint(std::string_view token);  // 64 lower-case hex

// The one `X-Qrn-Session` value (any letter case of the name, 1..256
// characters); detail::BadRequest otherwise.
std::string required_heartbeat_session(const HeaderList& headers);
// The one `X-Qrn-Session` value when it is 40 hex digits of either case;
// otherwise nothing.
std::optional<SessionId> optional_local_heartbeat_session(const HeaderList& headers);

struct IssuedSessionsOptions {
    // The service clock: wall time as Unix seconds. Absent: the system clock.
    std::shared_ptr<const Clock> clock;
    // N random bytes as lower-case hex. Absent: crypto::token_hex.
    std::function<std::string(std::size_t)> token_hex;
    // The durable store; absent keeps sessions in memory only.
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<progression::HarvestTelemetryCache> harvest_telemetry;
    std::shared_ptr<multiplayer::AccountLaunchPlane> multiplayer_plane;
    std::shared_ptr<multiplayer::MultiplayerOAuthAliasService> multiplayer_oauth;
    std::shared_ptr<state::AccountGameplayStateRegistry> gameplay_states;
    // The state-free check that a restored selection is still offered to
    // the account; absent when no launcher catalogue is composed.
    std::function<bool(const launch::FixedLaunchSelection&, const std::string& account_id)> durable_selection_supported;
};

class IssuedSessions {
public:
    explicit IssuedSessions(IssuedSessionsOptions options);
    IssuedSessions(const IssuedSessions&) = delete;
    IssuedSessions& operator=(const IssuedSessions&) = delete;

    // Seconds since the epoch, or nothing when the clock fails or is unusable.
    std::optional<double> session_clock() const;

    // One single-player launch of the bearer's account; PrivateRequestError
    // 503 "temporarily_unavailable" or "service_unavailable" when it fails,
    // accounts::InvalidSessionError when the bearer is no longer live as the
    // durable row would be written (a logout or reset came first).
    LaunchTokens issue_private_launch(const accounts::ActiveAccountSession& bearer,
                                      const launch::FixedLaunchSelection& selection, bool gate_read = false);
    // A legacy record (legacy single-subject mode).
    void remember_issued_session(const SessionId& session_id);
    // Inserts or replaces (the connect commit, a multiplayer adoption).
    void store_issued_session(const SessionId& session_id, IssuedSessionRecord record);

    // The active record, rehydrated when needed; a connected account session
    // or an accepted legacy one. AccountStateUnavailable when the clock or
    // the durable store fails.
    IssuedSessionRecord active_issued_session(const SessionId& session_id);
    bool is_issued_session(const SessionId& session_id) { return active_issued_session(session_id) != nullptr; }
    // Runs `work` under the registry lock when the session is active, so no
    // launch can evict it (and its telemetry) meanwhile; false, running
    // nothing, otherwise. `work` takes no other lock of the registry's.
    bool with_active_issued_session(const SessionId& session_id, const std::function<void()>& work);
    // The in-memory record of this id, whatever its state (no rehydration).
    IssuedSessionRecord current_record(const SessionId& session_id) const;

    std::optional<std::pair<SessionId, IssuedSessionRecord>> issued_session_for_private_access_token(
        std::string_view token);
    // The session id of the launch access token in the `oauth_access_token`
    // field of a form body; nothing without one or when the lookup fails.
    std::optional<SessionId> session_id_for_launch_access_token(std::string_view body);

    // Never called with the registry lock held.
    bool revalidate_multiplayer_record(const SessionId& session_id, const IssuedSessionRecord& record,
                                       bool require_connected);
    // Strict account ownership; another account's id changes nothing.
    void revoke_private_launch(const std::string& account_id, const SessionId& session_id);
    void cancel_private_account_authority(const std::string& account_id, const std::string& account_session_fingerprint);
    // Forgets every issued session of the account, with its telemetry.
    void evict_account_sessions(const std::string& account_id);

    // The connect pipeline's two halves, each under the registry lock. The
    // record a connect may project (a pending launch, or a connected
    // multiplayer session reconnecting); nothing otherwise, evicting a
    // record past its deadlines. AccountStateUnavailable when the clock or
    // the durable store fails.
    IssuedSessionRecord authorize_game_connect(const SessionId& session_id);
    // Marks exactly the authorised record connected (durably first); false
    // when it was replaced, expired or refused by the durable store.
    bool commit_game_connect(const SessionId& session_id, const IssuedSessionRecord& expected);

    // Stores a new launch record and its durable row under the registry
    // lock; false, with nothing written, when any of the three tokens is
    // already a session id here. AccountError from the durable store
    // (InvalidSessionError when the launching account session, by its
    // fingerprint, is no longer live); std::invalid_argument when the
    // session is not 40 lower-case hex.
    bool store_new_launch(const LaunchTokens& tokens, IssuedSessionRecord record, const std::string& launch_context,
                          accounts::UtcTime issued_at, accounts::UtcTime connect_deadline,
                          accounts::UtcTime active_deadline, const std::string& launching_session);

    void record_hunt_session_start(const SessionId& session_id, const IssuedGameSession& record);
    void record_hunt_session_end(const std::string& account_id, const SessionId& session_id,
                                 std::optional<double> ended_at);
    std::int64_t hunt_session_time_us(std::optional<double> seconds) const;

    std::size_t size() const;

private:
    struct Entry {
        IssuedSessionRecord record;
        std::list<SessionId>::iterator position;
    };

    // What a rehydration read from the durable store: the record, or the
    // row to revoke, or neither (not found).
    struct DurableRead {
        IssuedSessionRecord record;
        bool revoke = false;
        std::string fingerprint, account_id;
        accounts::UtcTime now{};
    };

    // `rehydrated`: the record is the durable row as read, no change.
    void store_locked(const SessionId& session_id, IssuedSessionRecord record, bool rehydrated = false);
    // An explicit removal; drop_locked also serves the overflow.
    void evict_locked(const SessionId& session_id);
    void drop_locked(const SessionId& session_id);
    IssuedSessionRecord load_durable_locked(const SessionId& session_id);
    // Takes no lock of the registry's.
    DurableRead read_durable(const SessionId& session_id) const;
    IssuedSessionRecord active_locked(const SessionId& session_id);
    // Each request of a connected session's game is heard by the durable
    // store; false when the session gave way to a newcomer at a full bound
    // of game sessions (its game is then refused).
    bool heard_locked(const SessionId& session_id, double now) const;
    void touch_locked(Entry& entry);
    bool legacy_refused() const;
    bool outside_deadlines(const IssuedGameSession& record, double now) const;

    IssuedSessionsOptions options_;
    mutable std::mutex mutex_;
    std::list<SessionId> order_;  // least recently used first
    std::unordered_map<SessionId, Entry, SessionIdHash, std::equal_to<>> sessions_;
    // Counts every change but a rehydration's and an overflow's, so a
    // durable read made without the lock knows whether it is still current.
    std::uint64_t changes_ = 0;
    // Sessions whose connect is being written durably (without the lock),
    // each with whether an explicit removal came meanwhile.
    std::unordered_map<SessionId, bool, SessionIdHash, std::equal_to<>> connecting_;
    // Launches whose row is being written (without the lock): the account,
    // and whether its sessions were all let go meanwhile.
    struct Launching {
        std::string account_id;
        bool cancelled = false;
    };
    std::unordered_map<SessionId, Launching, SessionIdHash, std::equal_to<>> launching_;
    void cancel_launching_locked(const std::string& account_id);
};

}  // namespace brackmoor::server
