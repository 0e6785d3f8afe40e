// The render gate's authenticated bridge to the compatibility service. The
// service's /v1 routes take only a connected game session, so the bridge
// spends the signed-in account's access bearer once to mint its own "gate
// read session" (catalogue, launch, connect, as a game client would, but
// marked as a gate read so nothing is added to the hunter's history),
// caches it for 23 hours and sends it on every read, forward, write and
// media request of that account. Credential generations keep work started
// under a stale bearer from committing anything. Once built, the bridge
// never raises: every answer is an outcome record (a read's holds a body or
// none), which also says what the request's own calls met at the service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/gate_account_reads/forwards.hpp"
#include "launcher/accounts/gate_account_reads/reads.hpp"
#include "launcher/accounts/gate_account_reads/routes.hpp"
#include "launcher/launch/private_api/endpoint.hpp"
#include "platform/http_client.hpp"

namespace brackmoor::launcher {

inline constexpr double SESSION_MAX_AGE_SECONDS = 82'800.0;
inline constexpr double BRIDGE_TIMEOUT_SECONDS = 2.5;
inline constexpr double BRIDGE_MINT_TIMEOUT_SECONDS = 8.0;
// The most body bytes the standard opener hands back: one past the largest
// body any caller accepts, so "oversize" can be told.
inline constexpr std::size_t BRIDGE_OPENER_READ_LIMIT = 4'194'305;
// Sent on the mint's launch request: the service then issues a gate read
// session, whose connect starts no hunt and changes no gameplay state.
inline constexpr std::string_view GATE_READ_HEADER = "X-Brackmoor-Gate-Read";
inline constexpr std::string_view ORIGINAL_HOST_HEADER_NAME = "X-Brackmoor-Original-Host";
inline constexpr std::string_view SESSION_HEADER = "X-Qrn-Session";

// A transport failure of an opener (refused, reset, timeout, name
// resolution). Any other exception an opener raises counts as "exception".
class BridgeTransportError : public std::runtime_error {
public:
    BridgeTransportError() : std::runtime_error("bridge transport failed") {}
};

struct OpenerResponse {
    int status = 0;
    std::string body{};
};

// opener(method, URL, headers, body or none, timeout seconds).
using BridgeOpener = std::function<OpenerResponse(const std::string& method, const std::string& url,
                                                  const platform::HttpHeaders& headers,
                                                  const std::optional<std::string>& body, double timeout)>;

struct MediaTransportResponse {
    int status = 0;
    platform::HttpHeaders headers{};
    std::string body{};
};

// media_opener(URL, headers, timeout seconds, max bytes).
using MediaOpener = std::function<MediaTransportResponse(const std::string& url, const platform::HttpHeaders& headers,
                                                         double timeout, std::size_t max_bytes)>;

// One request through the launcher's private transport (no proxy, no
// redirect): the status and at most BRIDGE_OPENER_READ_LIMIT body bytes,
// error statuses included. BridgeTransportError on a transport failure, and
// when `stop` is requested (the exchange is then cut within about a second).
OpenerResponse standard_opener(const std::string& method, const std::string& url,
                               const platform::HttpHeaders& headers, const std::optional<std::string>& body,
                               double timeout, std::stop_token stop = {});
// One GET keeping only Content-Type, Content-Length, Cache-Control and ETag
// (every value, grouped in that order) and at most max_bytes + 1 body bytes;
// for an error status the body is kept only for 401 (at most 4,097 bytes).
// Cut by `stop` as standard_opener is.
MediaTransportResponse standard_media_opener(const std::string& url, const platform::HttpHeaders& headers,
                                             double timeout, std::size_t max_bytes, std::stop_token stop = {});

// Counts of (route, reason), a ring of the recent non-ok events, and at most
// max_prints printed lines. Lines carry only static routes and reasons.
class FallbackNotes {
public:
    using Sink = std::function<void(std::string_view line)>;

    explicit FallbackNotes(Sink sink = {}, std::size_t max_prints = 40, std::size_t history = 64);

    // kind "read" or "write" chooses the printed lead.
    void record(std::string_view route, std::string_view reason, std::string_view kind = "read");
    // {"counts": [{"route", "reason", "n"}...] by route then reason,
    //  "recent": [{"route", "reason"}...] oldest first}
    json::Value snapshot() const;

    // Writes each line and a line feed to standard error.
    static Sink standard_error_sink();

private:
    mutable std::mutex mutex_;
    Sink sink_;
    std::size_t max_prints_;
    std::size_t history_;
    std::size_t printed_ = 0;
    std::map<std::pair<std::string, std::string>, std::int64_t> counts_;
    std::deque<std::pair<std::string, std::string>> recent_;
};

struct AccountReadProxyOptions {
    // Defaults to the account origin.
    std::optional<std::string> gameplay_origin{};
    BridgeOpener opener{};             // default: standard_opener
    MediaOpener media_opener{};        // default: standard_media_opener
    bool enabled = true;
    bool writes_enabled = true;
    double timeout = BRIDGE_TIMEOUT_SECONDS;
    double mint_timeout = BRIDGE_MINT_TIMEOUT_SECONDS;
    const Clock* clock = nullptr;      // monotonic time; default the system clock
    std::shared_ptr<FallbackNotes> notes{};  // default: a fresh one without sink
    // The first-party hosts named in X-Brackmoor-Original-Host.
    const FirstPartyHosts* hosts = nullptr;
    // The owner's cut (the render gate's, at shutdown): once requested, the
    // standard openers' calls in flight end within about a second and no
    // call of any opener starts; each then fails as a transport failure.
    std::stop_token stop{};
};

// The identities the bridge takes from a launcher account record.
struct BridgeAccount {
    std::string linked_id;  // empty: not linked
    std::string bearer;
    std::string health_key;  // empty: nothing is recorded
    std::vector<std::string> aliases;
    bool linked() const noexcept { return !linked_id.empty() && !bearer.empty(); }

    static BridgeAccount from_record(const json::Value& record);
};

class AccountReadProxy {
public:
    // LauncherError when an origin is refused.
    explicit AccountReadProxy(std::string_view compat_origin, AccountReadProxyOptions options = {});
    ~AccountReadProxy();
    AccountReadProxy(const AccountReadProxy&) = delete;
    AccountReadProxy& operator=(const AccountReadProxy&) = delete;

    bool enabled() const noexcept { return enabled_.load(); }
    void set_enabled(bool value) noexcept { enabled_.store(value); }
    bool writes_enabled() const noexcept { return writes_enabled_.load(); }
    void set_writes_enabled(bool value) noexcept { writes_enabled_.store(value); }
    FallbackNotes& notes() noexcept { return *notes_; }

    // ---- Sign-in and logout -------------------------------------------
    // After a successful sign-in: a fresh generation and fresh health.
    void note_auth_recovered(const json::Value& account);
    // At logout: drops the account's session, bodies, health and
    // generation, and revokes the session at the service.
    void forget_account(const json::Value& account, bool revoke = true);

    // ---- Reads --------------------------------------------------------
    // The service's body, a replayed last-good body, or none (send the
    // stub), with what the read's own calls met.
    ReadOutcome read(std::string_view path, std::string_view raw, const json::Value* account,
                     const json::Value* stub = nullptr, std::optional<std::string_view> content_type = std::nullopt,
                     std::string_view method = "POST");
    bool note_read_state(std::string_view account_key, std::string_view path, std::string_view state,
                         std::string_view reason, std::optional<std::uint64_t> generation = std::nullopt);
    json::Value health_snapshot(const json::Value* account);

    // ---- Forwards, writes, media --------------------------------------
    // Each outcome also says what its own calls met.
    ForwardOutcome forward(std::string_view path, std::string_view raw, const json::Value* account,
                           std::optional<std::string_view> content_type = std::nullopt,
                           std::string_view method = "POST");
    WriteOutcome write(std::string_view path, const json::Value& fields, const json::Value* account);
    MediaOutcome media(std::string_view target, const json::Value* account);

    // ---- Shared by reads and forwards ---------------------------------
    std::uint64_t bind_credential(const std::string& linked_id, const std::string& bearer, bool force_new = false,
                                  bool reset_health = false);
    // The cached or a newly minted session; none when the mint failed or
    // the generation was superseded. A mint's transport failure is raised.
    // force_new replaces the cached session only when it is `failed` (when
    // given): a racing retry reuses the session another retry just minted.
    // `calls` (when given) is told what the acquisition met.
    std::optional<std::string> acquire_session(const std::string& linked_id, const std::string& bearer,
                                               std::uint64_t generation, bool force_new,
                                               const std::string* failed = nullptr, BridgeCalls* calls = nullptr);
    // Drops the cached session only when it is this generation's and this
    // very session, so two racing retries never drop a fresh one.
    void forget_cached_session(const std::string& linked_id, std::uint64_t generation, const std::string& session_id);
    bool generation_is_current(const std::string& linked_id, std::uint64_t generation);
    void clear_recovered_session_failures(const std::string& health_key);
    // True when the service refused this record's access bearer (401) at the
    // latest mint of its current generation: the bearer must be renewed.
    bool bearer_refused(const json::Value& account);

private:
    struct CachedSession {
        std::string id;
        double minted_at = 0;
        std::uint64_t generation = 0;
    };
    struct Verdict {
        std::string state;
        std::string reason;
        std::optional<std::uint64_t> generation;
    };
    struct Attempt;  // one request's result inside reads and forwards

    double now_seconds() const;
    std::pair<std::optional<std::string>, std::string> mint(const std::string& bearer);
    bool generation_is_current_locked(const std::string& linked_id, std::uint64_t generation) const;
    void clear_recovered_locked(const std::string& health_key);
    void record_verdict_locked(const std::string& health_key, std::string_view path, std::string_view state,
                               std::string_view reason, std::optional<std::uint64_t> generation);
    // The request headers of a gameplay-origin request.
    platform::HttpHeaders gameplay_headers(HostRole host, const std::string& session) const;
    std::string gameplay_url(std::string_view path) const;

    // reads.cpp
    struct FetchResult;
    FetchResult fetch(const BridgeAccount& who, std::uint64_t generation, std::string_view path,
                      const BridgeRoute& route, std::string_view raw, std::string_view content_type,
                      const json::Value* stub, BridgeCalls& calls);
    // The public operations' work; each tells `calls` what its own calls met.
    std::optional<json::Value> read_through(std::string_view path, std::string_view raw, const json::Value* account,
                                            const json::Value* stub, std::optional<std::string_view> content_type,
                                            std::string_view method, BridgeCalls& calls);
    // forwards.cpp
    ForwardOutcome forward_through(std::string_view path, std::string_view raw, const json::Value* account,
                                   std::optional<std::string_view> content_type, std::string_view method,
                                   BridgeCalls& calls);
    WriteOutcome write_through(std::string_view path, const json::Value& fields, const json::Value* account,
                               BridgeCalls& calls);
    MediaOutcome media_through(std::string_view target, const json::Value* account, BridgeCalls& calls);

    PrivateServerEndpoint account_origin_;
    PrivateServerEndpoint gameplay_origin_;
    BridgeOpener opener_;
    MediaOpener media_opener_;
    std::atomic<bool> enabled_;
    std::atomic<bool> writes_enabled_;
    double timeout_;
    double mint_timeout_;
    const Clock& clock_;
    std::shared_ptr<FallbackNotes> notes_;
    FirstPartyHosts hosts_;
    std::string fingerprint_key_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::pair<std::string, std::uint64_t>> generations_;
    std::uint64_t generation_counter_ = 0;
    std::map<std::string, CachedSession> sessions_;
    std::set<std::pair<std::string, std::uint64_t>> minting_;
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, json::Value>> last_good_;
    std::map<std::string, std::map<std::string, Verdict>> route_health_;
    std::map<std::string, std::pair<std::uint64_t, std::string>> mint_health_;
};

// One page request's use of the bridge. Its reads, forwards, writes and
// media go to the bridge and add what their own calls met at the service to
// the request's record, so a route cannot lose "this request's own bearer
// was refused", which decides whether the request may run again with a
// renewed bearer. Used by one request's thread.
class BridgeRequest {
public:
    explicit BridgeRequest(AccountReadProxy& bridge) noexcept : bridge_(bridge) {}
    BridgeRequest(const BridgeRequest&) = delete;
    BridgeRequest& operator=(const BridgeRequest&) = delete;

    ReadOutcome read(std::string_view path, std::string_view raw, const json::Value* account,
                     const json::Value* stub = nullptr, std::optional<std::string_view> content_type = std::nullopt,
                     std::string_view method = "POST");
    ForwardOutcome forward(std::string_view path, std::string_view raw, const json::Value* account,
                           std::optional<std::string_view> content_type = std::nullopt,
                           std::string_view method = "POST");
    WriteOutcome write(std::string_view path, const json::Value& fields, const json::Value* account);
    MediaOutcome media(std::string_view target, const json::Value* account);

    // What every call made through this handle met, merged.
    const BridgeCalls& calls() const noexcept { return calls_; }
    AccountReadProxy& bridge() const noexcept { return bridge_; }

private:
    AccountReadProxy& bridge_;
    BridgeCalls calls_{};
};

namespace detail {

// The six-key launch body of a catalogue (json.dumps defaults), or none.
std::optional<std::string> build_launch_body(const json::Value& catalogue);
// 40 lower-case hex digits.
bool is_gate_session_id(std::string_view text) noexcept;
// A record's id as text: a string as it is, an integer (never a boolean) in
// decimal; empty for anything else.
std::string record_id_text(const json::Value* value);

}  // namespace detail

}  // namespace brackmoor::launcher
