// A scripted account-bound multiplayer plane for the service-core tests: it
// answers from its fields and records every cancellation it is asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/multiplayer/account_launch_plane.hpp"

namespace brackmoor::server::testing {

struct FakeAccountLaunchPlane : multiplayer::AccountLaunchPlane {
    bool owns = false;
    bool revalidates = false;
    bool active = false;
    std::optional<multiplayer::LobbyHostAuthorization> host;
    std::vector<std::string> calls;

    bool account_bound() const override { return true; }
    bool owns_session(std::string_view) override { return owns; }
    bool revalidate_account_session(std::string_view, std::string_view, std::string_view, std::int64_t, bool,
                                    bool) override {
        return revalidates;
    }
    void cancel_launch(std::string_view) override { calls.push_back("cancel_launch"); }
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
};

}  // namespace brackmoor::server::testing
