// The process's shell identity (application user model id). Linux desktops
// group windows by the application id their host sets on each window, so
// the Linux implementation hands the identity to the window host.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/window_host.hpp"

namespace brackmoor::platform {

// The identity call cannot be reached.
class ShellIdentityUnavailable : public std::runtime_error {
public:
    ShellIdentityUnavailable();  // "shell identity API is unavailable"
};

class ShellIdentityApi {
public:
    virtual ~ShellIdentityApi() = default;
    // Returns an HRESULT; throws ShellIdentityUnavailable when unreachable.
    virtual std::int32_t set_current_process_explicit_app_user_model_id(std::string_view id) = 0;
};

class WindowHostShellIdentity final : public ShellIdentityApi {
public:
    explicit WindowHostShellIdentity(WindowHost& host);
    std::int32_t set_current_process_explicit_app_user_model_id(std::string_view id) override;

private:
    WindowHost& host_;
};

// In-process double: answers a fixed HRESULT, or is unreachable when none
// is given; remembers the last identity it was asked to set.
class FixedShellIdentity final : public ShellIdentityApi {
public:
    explicit FixedShellIdentity(std::optional<std::int32_t> result);
    std::int32_t set_current_process_explicit_app_user_model_id(std::string_view id) override;
    const std::string& last_id() const { return last_id_; }

private:
    std::optional<std::int32_t> result_;
    std::string last_id_;
};

}  // namespace brackmoor::platform
