// A scripted account-bound multiplayer plane for the service-core tests: it
// answers from its fields and records every call that changes it.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/multiplayer/account_launch_plane.hpp"

namespace brackmoor::server::testing {

// Tests set the fields, hand the plane to the code under test and then read calls and
// open_attempts. By default it owns no session, revalidates nothing, has no lobby host and refuses
// each launch body, so a test must switch on whatever authority it needs; only commits starts as
// true.
struct FakeAccountLaunchPlane : multiplayer::AccountLaunchPlane {
    bool owns = false;
    bool revalidates = false;
    bool active = false;
    std::optional<multiplayer::LobbyHostAuthorization> host;
    // Method names in call order, without their arguments. The queries about ownership,
    // revalidation and lobby hosts leave no entry.
    std::vector<std::string> calls;
    // The alias registry the plane authorises through (none by default).
    const multiplayer::MultiplayerOAuthAliasService* aliases = nullptr;
    // Connect: the projection a begun attempt carries, and the commit's answer.
    json::Value network_projection = json::Object{};
    // When false, commit_connect refuses and leaves the attempt open, so the caller still has to
    // abort it.
    bool commits = true;
    // One up for each begin_connect, one down for a successful commit or an abort. Begin, refused
    // commit and abort give 1, 1, 0; an abort after a successful commit would give -1, which
    // exposes an attempt closed twice.
    int open_attempts = 0;
    // Lobby routes: the next answers (unset: the plane refuses the body).
    json::Value lobbies = json::Array{};
    std::function<multiplayer::MultiplayerLaunch(std::string_view body)> launch;
    // Called before each revalidation answer (a test may withdraw authority).
    std::function<void()> on_revalidate;
    int failing_cancels = 0;  // the next cancel_launch calls that throw

    bool account_bound() const override { return true; }
    bool uses_oauth_alias_service(const multiplayer::MultiplayerOAuthAliasService* candidate) const override {
        // Compares identity, not content. The null check matters because aliases is null by
        // default, and null would otherwise match null.
        return candidate != nullptr && candidate == aliases;
    }
    bool owns_session(std::string_view) override { return owns; }
    bool revalidate_account_session(std::string_view, std::string_view, std::string_view, std::int64_t, bool,
                                    bool) override {
        // The hook runs before revalidates is read, so a test can flip the field and change this
        // very answer.
        if (on_revalidate) on_revalidate();
        return revalidates;
    }
    void cancel_launch(std::string_view) override {
        // Recorded before the throw, so a failed cancel is listed as well. With failing_cancels at
        // 1, a cancel and its retry leave two entries, and only the first throws.
        calls.push_back("cancel_launch");
        if (failing_cancels > 0) {
            --failing_cancels;
            throw std::runtime_error("multiplayer plane failed");
        }
    }
    // Neither this nor cancel_account_launch is touched by failing_cancels.
    void cancel_authority(std::string_view, std::string_view) override { calls.push_back("cancel_authority"); }
    void cancel_account_launch(std::string_view, std::string_view, std::string_view) override {
        calls.push_back("cancel_account_launch");
    }
    std::optional<multiplayer::LobbyHostAuthorization> lobby_host_authorization(std::int64_t, std::int64_t) override {
        return host;
    }
    bool lobby_active_under(std::int64_t, std::int64_t, const multiplayer::LobbyHostAuthorization&) override {
        return active;
    }
    multiplayer::MultiplayerConnectLease begin_connect(std::string_view session_id,
                                                       std::string_view client_address) override {
        calls.push_back("begin_connect");
        ++open_attempts;
        // The lease takes the projection as it stands now, so network_projection has to be set
        // before the connect begins. Each attempt gets a newly made token.
        return multiplayer::MultiplayerConnectLease(session_id, client_address, network_projection,
                                                    std::make_shared<const multiplayer::ConnectAttemptToken>(),
                                                    nullptr, std::nullopt);
    }
    bool commit_connect(const multiplayer::MultiplayerConnectLease&) override {
        calls.push_back("commit_connect");
        if (commits) --open_attempts;
        return commits;
    }
    bool abort_connect(const multiplayer::MultiplayerConnectLease&) override {
        calls.push_back("abort_connect");
        // Counts down without checking that an attempt is open, and always reports success.
        --open_attempts;
        return true;
    }
    json::Value network_list(std::string_view) override {
        calls.push_back("network_list");
        return lobbies;
    }
    multiplayer::MultiplayerLaunch start(std::string_view body, std::string_view) override {
        // Recorded before the body is judged, so a refused start still appears in calls.
        calls.push_back("start");
        if (!launch) throw multiplayer::InvalidMultiplayerRequest("multiplayer request is invalid");
        return launch(body);
    }
    multiplayer::MultiplayerLaunch join(std::string_view body, std::string_view) override {
        calls.push_back("join");
        // Start and join share the one launch function; only the entry in calls tells which of
        // them ran.
        if (!launch) throw multiplayer::InvalidMultiplayerRequest("multiplayer request is invalid");
        return launch(body);
    }
};

}  // namespace brackmoor::server::testing
