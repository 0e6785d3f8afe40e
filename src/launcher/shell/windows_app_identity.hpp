// The launcher process's fixed shell identity, set before any window or
// child process exists so the shell groups its windows under one identity.
#pragma once

#include <stdexcept>

#include "platform/shell_identity.hpp"

namespace brackmoor::launcher {

class WindowsAppIdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets WINDOWS_APP_USER_MODEL_ID through `shell32`. An unreachable call is
// "the Windows launcher identity API is unavailable"; an HRESULT with its
// severity bit set is "Windows rejected the launcher application identity".
void configure_windows_app_identity(platform::ShellIdentityApi& shell32);

}  // namespace brackmoor::launcher
