// A scripted account adapter and the stock forms for the control plane tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"

namespace brackmoor::server::multiplayer::testing::plane {

// The default client address: adapter principals carry it and register_host connects from it. A
// test that gives ScriptedAdapter another source must connect its host from that source itself.
inline const std::string SOURCE = "10.20.30.40";
inline constexpr std::int64_t RESERVE = 3;

// The id is spliced in unquoted, so it parses as a JSON number. The other fields are fixed, and
// two entries differ by id alone.
inline json::Value reserve_entry(std::int64_t id) {
    return json::parse(R"({"id":)" + std::to_string(id) +
                       R"(,"name":"Frost Ridge","species":[1,2],"border":[[0,0],[5,5]],"define":"RESERVE"})");
}

// The first 40 of the digest's 64 hex digits. The result depends on n alone, so launch_for can
// recompute it and needs no table of issued aliases.
inline std::string alias(int n) { return crypto::sha256_hex("alias:" + std::to_string(n), crypto::HexCase::lower).substr(0, 40); }

// Optional fields are sent present but empty, as in hs_max=. The password and hs_min go in
// unescaped, so a value holding & or + would change the form.
inline std::string start_body(int alias_n, std::string_view password = "", std::string_view extra_hs_min = "") {
    return "oauth_access_token=" + alias(alias_n) + "&start=1&loctype=LODGE&reserve=" + std::to_string(RESERVE) +
           "&time=600&name=Dawn+hunt&description=&public_game=1&free_players=0&hs_min=" + std::string(extra_hs_min) +
           "&hs_max=&password=" + std::string(password) + "&max_players=4&loadout_id=1";
}

// Start 1, LODGE and loadout 1 repeat start_body, so a joiner asks for the same place as the host.
inline std::string join_body(int alias_n, std::int64_t network_id, std::string_view password = "") {
    return "oauth_access_token=" + alias(alias_n) + "&start=1&loctype=LODGE&loadout_id=1&network_id=" +
           std::to_string(network_id) + "&password=" + std::string(password);
}

// Records how long the plane last said its session stands on the authority.
struct Lease final : AuthorityLease {
    // Const, because the authorization holds its lease through a pointer to const; hence the
    // mutable field. Atomic lets a test read it while another thread writes.
    void hold_until(double monotonic_seconds) const override { held_until = monotonic_seconds; }
    // Stays -1 until the first hold_until, so a test can tell "never held" from a real time.
    mutable std::atomic<double> held_until{-1};
};

// The adapter hands this out whatever the form asked: start_body sends time=600, yet time_id stays
// time.0900. Each call makes a new object, so compare contents, not pointers.
inline std::shared_ptr<const launch::FixedLaunchSelection> selection() {
    launch::FixedLaunchSelection s;
    s.client_build = "build";
    s.reserve_id = "reserve.3";
    s.spawn_id = "spawn.1";
    s.loadout_id = "loadout.1";
    s.time_id = "time.0900";
    s.language = "en";
    return std::make_shared<const launch::FixedLaunchSelection>(s);
}

// Account n: one account id, one account session, one principal.
inline AuthorizationHandle authorization_for(int n, double expires_at, std::string_view source = SOURCE) {
    // Values follow from n: account 2 has user id 2, handle "Hunter 2" and hunterscore 200.
    const MultiplayerPrincipal principal(crypto::sha256_hex("subject:" + std::to_string(n), crypto::HexCase::lower), n,
                                         "Hunter " + std::to_string(n), "", 100 * n, "a1b2c3", source, "GB", "EU");
    // The text prefixes keep the subject, account and session digests of one n apart. Each call
    // makes a new Lease, so two handles for one account do not share held_until.
    return std::make_shared<const MultiplayerAccountAuthorization>(
        crypto::sha256_hex("account:" + std::to_string(n), crypto::HexCase::lower).substr(0, 32),
        crypto::sha256("account-session:" + std::to_string(n)), source, expires_at, principal,
        std::make_shared<const Lease>());
}

// Authorises alias n as account n; revalidation answers by script.
class ScriptedAdapter final : public MultiplayerAccountSessionAdapter {
public:
    explicit ScriptedAdapter(const Clock& clock, std::string source = SOURCE) : clock_(clock), source_(std::move(source)) {}

    // The form is ignored and the token alone decides, so a test of form rules exercises the plane
    // and not this adapter.
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_start(std::string_view token, std::string_view,
                                                                       const StartMultiplayerForm&) override {
        return launch_for(token);
    }
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_join(std::string_view token, std::string_view,
                                                                      const JoinMultiplayerForm&,
                                                                      const AuthorizationHandle&,
                                                                      const StartMultiplayerForm&,
                                                                      const LobbyVersion&) override {
        return launch_for(token);
    }
    // Counted before the script runs, so a callback that throws is still counted. With no script
    // the answer is yes.
    bool revalidate(const AuthorizationHandle& authorization) override {
        ++revalidations;
        return on_revalidate ? on_revalidate(authorization) : true;
    }

    std::function<bool(const AuthorizationHandle&)> on_revalidate;
    std::atomic<int> revalidations{0};
    // Read when an account's handle is first made; a later change reaches only accounts that have
    // not launched yet.
    double lifetime = 3600;  // seconds of authority from the first launch

private:
    // Knows aliases 1 to 64; alias(65) or any other token gets null, which is the adapter's
    // refusal.
    std::shared_ptr<const AuthorizedMultiplayerLaunch> launch_for(std::string_view token) {
        for (int n = 1; n <= 64; ++n) {
            if (token == alias(n)) {
                std::lock_guard lock(mutex_);
                // One handle per account, so its start and its joins share one expiry and one
                // Lease. The lock spans lookup and creation, or two threads could each make a
                // handle.
                auto& handle = authorizations_[n];
                if (!handle) {
                    const double wall = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
                    handle = authorization_for(n, wall + lifetime, source_);
                }
                return std::make_shared<const AuthorizedMultiplayerLaunch>(handle, selection());
            }
        }
        return nullptr;
    }
    // Held by reference: the clock must outlive the adapter.
    const Clock& clock_;
    std::string source_;
    std::mutex mutex_;
    std::map<int, AuthorizationHandle> authorizations_;
};

// The guid is quoted as a string while the port is a number: guid 1 gives port 4001. The handle is
// not escaped, so it must hold no quote or backslash.
inline std::string host_presence(const MultiplayerPrincipal& who, std::uint64_t guid) {
    const std::string g = std::to_string(guid);
    return R"({"events":[{"event":29,"guid":")" + g + R"(","port":)" + std::to_string(4000 + guid) +
           R"(,"color":"0a0b0c"}],"player_positions":[{"x":1,"y":2,"z":3,"guid":")" +
           g + R"(","color":"0a0b0c","avatar":"","handle":")" + who.handle() + R"(","user_id":)" +
           std::to_string(who.user_id()) + R"(,"hunterscore":)" + std::to_string(who.hunterscore()) + "}]}";
}
// A joiner sends its own position in flat fields, not in player_positions. Ports start from 5000,
// so guid 1 gives 5001 beside a host's 4001.
inline std::string joiner_presence(std::uint64_t guid) {
    return R"({"events":[{"event":29,"guid":")" + std::to_string(guid) +
           R"(","port":)" + std::to_string(5000 + guid) + R"(,"color":"0a0b0c"}],"xpos":1,"ypos":2,"zpos":3})";
}

// Connects the host and registers its presence, so the lobby is listed.
inline void register_host(MultiplayerHttpControlPlane& plane, const MultiplayerLaunch& host, std::uint64_t guid = 1) {
    // Connecting comes before the heartbeat, and both use one source. The launch must carry a
    // binding, whose principal fills the presence.
    plane.connect_network(host.session(), SOURCE);
    if (!plane.observe_heartbeat(host.session(), host_presence(host.binding()->authorization->principal(), guid), SOURCE)) {
        throw std::runtime_error("host presence refused");
    }
}

}  // namespace brackmoor::server::multiplayer::testing::plane
