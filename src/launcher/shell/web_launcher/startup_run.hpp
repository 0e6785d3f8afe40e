// The visible launcher after the singleton claim: the native-update release
// gate, install discovery, the mandatory native update pass under a short
// state lease, the start-up plan and one window session. Every failure is one
// public text and exit 2; every normal end, and every end the native update
// decides, is 0.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/shell/native_update_startup.hpp"
#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/startup_plan.hpp"

namespace brackmoor::launcher {

using NativeUpdateRunner = std::function<native_update::NativeStartupResult(const std::filesystem::path& state_root)>;
using NativeUpdateStateProvider = std::function<std::pair<std::filesystem::path, LockedDirectoryTree>(
    const RuntimeLayout& layout, const InstallDiscoveryResult& discovery)>;

// What the run needs; every operation has to be given (the executable's
// composition gives the production ones).
struct StartupRunInputs {
    WebLauncherEffects effects;
    const platform::Environment& environ;
    const platform::DriveMapper& drives;
    std::function<RuntimeLayout()> layout;
    DiscoveryProvider discovery;
    NativeUpdateStateProvider native_update_state;
    NativeUpdateRunner native_update;
    std::function<bool()> release_gate;
    std::function<void(std::string_view public_text)> report_error;
    std::filesystem::path executable;
    // Optional replacements of the plan's own defaults.
    std::optional<SourceWebInputs> source_inputs{};
    PackPinProvider pack_pin_provider{};
    ServiceAvailableProvider service_available_provider{};
    RemotePayloadProvider pack_selector{};
    std::string account_origin = std::string(DEFAULT_ACCOUNT_ORIGIN);
    std::string relay_origin = std::string(DEFAULT_RELAY_ORIGIN);
};

// 0 or raises.
int run_launcher(const StartupRunInputs& inputs);

// 0 or 2; a non-empty argument list is 2 at once, without a box.
int startup_run_main(const std::vector<std::string>& argv, const StartupRunInputs& inputs) noexcept;

}  // namespace brackmoor::launcher
