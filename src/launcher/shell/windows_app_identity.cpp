/*
 * Turns both ways the identity call can fail, an exception or a negative HRESULT, into one error
 * type with a fixed message.
 */
#include "launcher/shell/windows_app_identity.hpp"

#include "launcher/launch/runtime_layout.hpp"

namespace brackmoor::launcher {

void configure_windows_app_identity(platform::ShellIdentityApi& shell32) {
    std::int32_t hresult = 0;
    try {
        hresult = shell32.set_current_process_explicit_app_user_model_id(WINDOWS_APP_USER_MODEL_ID);
    } catch (const std::exception&) {
        throw WindowsAppIdentityError("the Windows launcher identity API is unavailable");
    }
    // HRESULT is signed: 0 and 1 pass, while 0x80070005 is negative and throws.
    if (hresult < 0) throw WindowsAppIdentityError("Windows rejected the launcher application identity");
}

}  // namespace brackmoor::launcher
