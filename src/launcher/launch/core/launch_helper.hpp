// The legacy local launch through the PowerShell script
// tools/start-local-game.ps1: a readiness list that changes nothing, the
// shell-free command line, a run that reads the script's redacted output,
// and a start that keeps the script alive for the length of the game.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view LOCAL_GAME_STARTED_MARKER = "LOCAL GAME STARTED";

std::vector<std::string> check_readiness(const LauncherConfig& config, const LaunchEffects& effects);

// `powershell_executable`: an absolute host path; none means the system
// PowerShell through the drive mapper (never a PATH search).
std::vector<std::string> build_launch_command(const LauncherConfig& config, const LaunchEffects& effects,
                                              const std::optional<std::filesystem::path>& powershell_executable =
                                                  std::nullopt);

std::string run_launch_helper(const LauncherConfig& config, const LaunchEffects& effects,
                              const std::optional<std::filesystem::path>& powershell_executable = std::nullopt);

std::shared_ptr<platform::SpawnedProcess> start_launch_helper_process(
    const LauncherConfig& config, const LaunchEffects& effects,
    const std::optional<std::filesystem::path>& powershell_executable = std::nullopt);

}  // namespace brackmoor::launcher
