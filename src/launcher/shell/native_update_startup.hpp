// The mandatory native update pass at start-up: check, re-assess, ask once,
// download, hand over. Only four texts are ever shown: the prompt and the
// three failure texts. No path leads from an offered update to the user
// interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "launcher/shell/native_update.hpp"
#include "platform/error_reporter.hpp"
#include "platform/prompt.hpp"

namespace brackmoor::launcher::native_update {

enum class NativeStartupResult { CONTINUE, HANDOFF, EXIT };
std::string_view to_string(NativeStartupResult result) noexcept;

inline constexpr std::string_view UPDATE_PROMPT_MESSAGE =
    "There's a new launcher version available, would you like to install it?";
inline constexpr std::string_view UPDATE_CHECK_FAILURE_MESSAGE =
    "The launcher could not verify required updates. Check your internet connection and system date and time, then "
    "try again.";
inline constexpr std::string_view UPDATE_INCOMPATIBLE_MESSAGE =
    "A launcher update is required, but this version cannot install it. Download and run the latest launcher "
    "installer.";
inline constexpr std::string_view UPDATE_FAILURE_MESSAGE =
    "The required launcher update could not be installed. The launcher will now exit.";

// The five operations of the pass. Building it with an empty one throws
// std::invalid_argument("native update startup effects are invalid").
class NativeUpdateStartupEffects {
public:
    NativeUpdateStartupEffects(std::function<NativeUpdateCheck(const NativeReleaseIdentity&)> check,
                               std::function<bool(const NativeUpdateCandidate&)> prompt,
                               std::function<NativeInstallerArtifact(const NativeUpdateCandidate&)> download,
                               std::function<bool(const NativeInstallerArtifact&)> handoff,
                               std::function<void(std::string_view)> report_failure);

    std::function<NativeUpdateCheck(const NativeReleaseIdentity&)> check;
    std::function<bool(const NativeUpdateCandidate&)> prompt;
    std::function<NativeInstallerArtifact(const NativeUpdateCandidate&)> download;
    std::function<bool(const NativeInstallerArtifact&)> handoff;
    std::function<void(std::string_view)> report_failure;
};

// The state machine. Never raises.
NativeStartupResult run_native_update_startup(const NativeReleaseIdentity& current,
                                              const NativeUpdateStartupEffects& effects) noexcept;

std::string_view native_update_prompt_text(const NativeUpdateCandidate& candidate) noexcept;

// The OK/Cancel box titled WINDOWS_APP_DISPLAY_NAME: true for OK, false for
// Cancel; std::runtime_error "native update prompt is unavailable" when it
// cannot be shown, "native update prompt returned an invalid result" for any
// other answer.
bool prompt_windows_native_update(const NativeUpdateCandidate& candidate, platform::OkCancelPrompt& box);

// Shows one of the three failure texts in an error box; any other text
// shows nothing. Never raises.
void report_windows_native_update_failure(std::string_view message, platform::ErrorReporter& box) noexcept;

// The production operations for one state root; the tree is validated first
// and its error passes through. The boxes must outlive the record.
NativeUpdateStartupEffects native_update_effects_for_state(const std::filesystem::path& state_root,
                                                           platform::OkCancelPrompt& prompt_box,
                                                           platform::ErrorReporter& error_box,
                                                           const CheckOptions& check_options = {});

using CurrentProvider = std::function<NativeReleaseIdentity()>;
using EffectsProvider = std::function<NativeUpdateStartupEffects(const std::filesystem::path& state_root)>;
using FailureReporter = std::function<void(std::string_view)>;

// The production pass for one state root. Never raises: a failure to obtain
// the identity or the operations shows the check-failure text and gives EXIT.
NativeStartupResult run_frozen_native_update(const std::filesystem::path& state_root,
                                             const CurrentProvider& current_provider,
                                             const EffectsProvider& effects_provider,
                                             const FailureReporter& failure_reporter) noexcept;

}  // namespace brackmoor::launcher::native_update
