/*
 * Sets the shell identity either through a window host, whose exceptions become
 * ShellIdentityUnavailable, or as a fixed answer.
 */
#include "platform/shell_identity.hpp"

namespace brackmoor::platform {

ShellIdentityUnavailable::ShellIdentityUnavailable() : std::runtime_error("shell identity API is unavailable") {}

WindowHostShellIdentity::WindowHostShellIdentity(WindowHost& host) : host_(host) {}

std::int32_t WindowHostShellIdentity::set_current_process_explicit_app_user_model_id(std::string_view id) {
    try {
        host_.set_app_id(id);
    } catch (const std::exception&) {
        throw ShellIdentityUnavailable();
    }
    // 0 is S_OK; failure leaves by exception instead.
    return 0;
}

FixedShellIdentity::FixedShellIdentity(std::optional<std::int32_t> result) : result_(result) {}

std::int32_t FixedShellIdentity::set_current_process_explicit_app_user_model_id(std::string_view id) {
    // Stored before the throw, so an unreachable call still records its id.
    last_id_ = std::string(id);
    if (!result_) throw ShellIdentityUnavailable();
    return *result_;
}

}  // namespace brackmoor::platform
