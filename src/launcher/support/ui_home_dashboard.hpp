// The launcher's home dashboard: the four status vocabularies the support
// report records, a display name and a build identifier in, cards of fixed
// English copy out. Nothing here draws or holds a callback.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/support/support_report.hpp"
#include "launcher/support/ui_hunt_plan.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_HOME_DISPLAY_NAME_LENGTH = 64;
inline constexpr std::size_t MAX_HOME_BUILD_ID_LENGTH = 64;

enum class HomeTone { MUTED, INFO, SUCCESS, ERROR };
enum class HomeActionKey { HUNT_NOW, TROUBLESHOOTING, SETTINGS };
std::string_view to_string(HomeTone tone) noexcept;       // "muted", "info", "success", "error"
std::string_view to_string(HomeActionKey key) noexcept;   // "hunt-now", "troubleshooting", "settings"

struct HomeStatusPresentation {
    std::string eyebrow;
    std::string title;
    std::string detail;
    HomeTone tone = HomeTone::MUTED;
    bool operator==(const HomeStatusPresentation&) const = default;
};

struct HomeActionPresentation {
    HomeActionKey key = HomeActionKey::HUNT_NOW;
    std::string label;
    std::string detail;
    bool operator==(const HomeActionPresentation&) const = default;
};

struct HomeDashboardPresentation {
    std::string eyebrow;
    std::string title;
    std::string detail;
    HomeStatusPresentation account;
    HomeStatusPresentation install;
    HomeStatusPresentation service;
    HomeStatusPresentation private_service;
    HuntPlanPresentation hunt_plan;
    std::vector<HomeActionPresentation> actions;  // hunt-now, troubleshooting, settings
    bool operator==(const HomeDashboardPresentation&) const = default;
};

// HomePresentationTypeError for a state outside its vocabulary or a display
// name that is not UTF-8; HomePresentationError when a display name comes
// without a signed-in account, or a build identifier is missing or unsafe
// for a verified install, or given for any other install state.
HomeDashboardPresentation present_home_dashboard(HomeAccountState account_state, HomeInstallState install_state,
                                                 HomeServiceState service_state,
                                                 HomePrivateServiceState private_service_state,
                                                 HuntPlanPresentation hunt_plan,
                                                 const std::optional<std::string>& display_name = std::nullopt,
                                                 const std::optional<std::string>& verified_build_id = std::nullopt);

}  // namespace brackmoor::launcher
