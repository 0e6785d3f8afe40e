// The demo new-account testing policy: its file under `catalogues/`, the
// names of its three pins in `catalogues/pins.json`, and the fixed demo
// texts whose digests stand in for the exact client build's evidence.
#pragma once

#include <string_view>

namespace brackmoor::devdata {

inline constexpr std::string_view DEMO_TESTING_POLICY_FILE = "new-account-testing-policy.json";
inline constexpr std::string_view DEMO_TESTING_POLICY_ID = "testing.starter-kit.demo-v1";
inline constexpr std::string_view TESTING_POLICY_PIN = "new-account-testing-policy";
inline constexpr std::string_view WEBGUI_BUNDLE_PIN = "native-profile-webgui-bundle";
inline constexpr std::string_view INVENTORY_CATALOGUE_PIN = "native-profile-inventory-catalogue";
inline constexpr std::string_view DEMO_WEBGUI_BUNDLE_TEXT = "brackmoor demo native profile web GUI bundle v1";
inline constexpr std::string_view DEMO_INVENTORY_CATALOGUE_TEXT = "brackmoor demo native profile inventory catalogue v1";

}  // namespace brackmoor::devdata
