#include "launcher/launch/core/launch_helper.hpp"

#include "common/text.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "launcher/launch/remote_relay.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

void require_ready(const LauncherConfig& config, const LaunchEffects& effects) {
    const auto problems = check_readiness(config, effects);
    if (problems.empty()) return;
    std::string text;
    for (const auto& problem : problems) {
        if (!text.empty()) text += ' ';
        text += problem;
    }
    throw LauncherError(text);
}

}  // namespace

std::vector<std::string> check_readiness(const LauncherConfig& config, const LaunchEffects& effects) {
    std::vector<std::string> problems;
    const auto collect = [&](auto&& check) {
        try {
            check();
        } catch (const LauncherError& error) {
            problems.emplace_back(error.what());
        }
    };
    collect([&] { verify_supported_install_fast(config, effects); });
    collect([&] { check_server_health(config, effects); });
    collect([&] { check_routing_state(config, effects, false); });
    return problems;
}

std::vector<std::string> build_launch_command(const LauncherConfig& config, const LaunchEffects& effects,
                                              const std::optional<fs::path>& powershell_executable) {
    config.validate(effects);
    std::error_code ec;
    if (!fs::is_regular_file(config.launch_helper(), ec)) throw LauncherError("The vessaline launch helper is missing.");
    fs::path powershell;
    if (powershell_executable) {
        if (!powershell_executable->is_absolute()) throw LauncherError("The vessaline launch helper could not be run.");
        powershell = *powershell_executable;
    } else {
        try {
            powershell = system_powershell_executable(*effects.drives);
        } catch (...) {
            throw LauncherError("The vessaline launch helper could not be run.");
        }
    }
    return {powershell.string(),
            "-NoProfile",
            "-NonInteractive",
            "-ExecutionPolicy",
            "Bypass",
            "-File",
            config.launch_helper().string(),
            "-Language",
            config.language(),
            "-GameDirectory",
            config.game_directory(),
            "-CompatibilityServerPort",
            std::to_string(config.compatibility_server_port())};
}

std::string run_launch_helper(const LauncherConfig& config, const LaunchEffects& effects,
                              const std::optional<fs::path>& powershell_executable) {
    require_ready(config, effects);
    const auto command = build_launch_command(config, effects, powershell_executable);
    platform::RunOptions options;
    options.working_directory = config.repository_root();
    options.timeout = std::chrono::seconds(30);
    platform::RunResult result;
    try {
        result = effects.run_process(command, options);
    } catch (...) {
        throw LauncherError("The vessaline launch helper could not be run.");
    }
    const std::string output = sanitize_helper_output(result.standard_output + result.standard_error);
    if (result.exit_code != 0) {
        throw LauncherError("The vessaline launch helper rejected the launch. " + std::string(text::strip(output)));
    }
    if (output.find(LOCAL_GAME_STARTED_MARKER) == std::string::npos) {
        throw LauncherError("The vessaline launch helper exited without starting the game.");
    }
    return output;
}

std::shared_ptr<platform::SpawnedProcess> start_launch_helper_process(const LauncherConfig& config,
                                                                      const LaunchEffects& effects,
                                                                      const std::optional<fs::path>& powershell_executable) {
    require_ready(config, effects);
    auto command = build_launch_command(config, effects, powershell_executable);
    command.emplace_back("-Wait");
    platform::SpawnOptions options;
    options.working_directory = config.repository_root();
    try {
        return effects.start_process(command, options);
    } catch (...) {
        throw LauncherError("The vessaline launch helper could not be started.");
    }
}

}  // namespace brackmoor::launcher
