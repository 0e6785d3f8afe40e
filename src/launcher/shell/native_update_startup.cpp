/*
 * Runs the update pass that decides whether the launcher may open, must yield to an installer or
 * must exit. run_frozen_native_update obtains the identity and the operations, then
 * run_native_update_startup takes them through check, second assessment, prompt, download and
 * hand-off in that order. native_update_effects_for_state binds those operations to one state root
 * and two message boxes. Exceptions from the operations end as a fixed failure text and EXIT, so
 * callers have only the result to act on.
 */
#include "launcher/shell/native_update_startup.hpp"

#include <stdexcept>

#include "launcher/shell/native_update_handoff.hpp"
#include "launcher/launch/runtime_layout.hpp"

namespace brackmoor::launcher::native_update {

namespace {

// This list is the filter for the error box: a text from elsewhere, such as an exception's
// message, is not displayed.
bool is_failure_text(std::string_view message) noexcept {
    return message == UPDATE_CHECK_FAILURE_MESSAGE || message == UPDATE_FAILURE_MESSAGE ||
           message == UPDATE_INCOMPATIBLE_MESSAGE;
}

// Reports the text, ignoring any error of the reporter, and ends the pass.
NativeStartupResult fail_with(const NativeUpdateStartupEffects& effects, std::string_view text) noexcept {
    try {
        effects.report_failure(text);
    } catch (...) {
    }
    return NativeStartupResult::EXIT;
}

}  // namespace

std::string_view to_string(NativeStartupResult result) noexcept {
    switch (result) {
        case NativeStartupResult::CONTINUE: return "continue";
        case NativeStartupResult::HANDOFF: return "handoff";
        case NativeStartupResult::EXIT: return "exit";
    }
    return "";
}

NativeUpdateStartupEffects::NativeUpdateStartupEffects(
    std::function<NativeUpdateCheck(const NativeReleaseIdentity&)> check_,
    std::function<bool(const NativeUpdateCandidate&)> prompt_,
    std::function<NativeInstallerArtifact(const NativeUpdateCandidate&)> download_,
    std::function<bool(const NativeInstallerArtifact&)> handoff_, std::function<void(std::string_view)> report_failure_)
    : check(std::move(check_)),
      prompt(std::move(prompt_)),
      download(std::move(download_)),
      handoff(std::move(handoff_)),
      report_failure(std::move(report_failure_)) {
    if (!check || !prompt || !download || !handoff || !report_failure) {
        throw std::invalid_argument("native update startup effects are invalid");
    }
}

// CONTINUE comes solely from a check that reports CURRENT. Once an update is on offer, the outcome
// is HANDOFF or EXIT.
NativeStartupResult run_native_update_startup(const NativeReleaseIdentity& current,
                                              const NativeUpdateStartupEffects& effects) noexcept {
    // An optional lets the result be assigned inside the try block and still be used after it.
    std::optional<NativeUpdateCheck> checked;
    try {
        checked = effects.check(current);
    } catch (...) {
        return fail_with(effects, UPDATE_CHECK_FAILURE_MESSAGE);
    }
    switch (checked->status()) {
        case NativeUpdateStatus::CURRENT: return NativeStartupResult::CONTINUE;
        case NativeUpdateStatus::UNAVAILABLE: return fail_with(effects, UPDATE_CHECK_FAILURE_MESSAGE);
        case NativeUpdateStatus::INCOMPATIBLE: return fail_with(effects, UPDATE_INCOMPATIBLE_MESSAGE);
        case NativeUpdateStatus::UPDATE_AVAILABLE: break;
    }
    // The other statuses have returned by now; this relies on an UPDATE_AVAILABLE check carrying a
    // candidate.
    const NativeUpdateCandidate& candidate = *checked->candidate();

    // Decided here again, whatever the check did.
    try {
        const NativeUpdateCheck again = assess_native_candidate(current, candidate);
        if (again.status() == NativeUpdateStatus::INCOMPATIBLE) return fail_with(effects, UPDATE_INCOMPATIBLE_MESSAGE);
        // Even CURRENT is a failure here, because it contradicts the check that has just offered
        // this candidate. Returning CONTINUE would let a disputed update be skipped.
        if (again.status() != NativeUpdateStatus::UPDATE_AVAILABLE) {
            return fail_with(effects, UPDATE_CHECK_FAILURE_MESSAGE);
        }
    } catch (...) {
        return fail_with(effects, UPDATE_CHECK_FAILURE_MESSAGE);
    }

    bool accepted = false;
    try {
        accepted = effects.prompt(candidate);
    } catch (...) {
        return fail_with(effects, UPDATE_CHECK_FAILURE_MESSAGE);
    }
    // Declining shows no failure text, yet it still ends the launcher.
    if (!accepted) return NativeStartupResult::EXIT;

    bool handed_off = false;
    try {
        // The artifact must live until handoff returns, so both calls share one try block. A throw
        // from either gives the same text.
        const NativeInstallerArtifact artifact = effects.download(candidate);
        handed_off = effects.handoff(artifact);
    } catch (...) {
        return fail_with(effects, UPDATE_FAILURE_MESSAGE);
    }
    // The built-in hand-off returns true or throws, but another supplied operation may return
    // false, and that counts as a failed installation.
    return handed_off ? NativeStartupResult::HANDOFF : fail_with(effects, UPDATE_FAILURE_MESSAGE);
}

// The candidate is deliberately unnamed: nothing from it, such as a version, gets into the
// displayed text.
std::string_view native_update_prompt_text(const NativeUpdateCandidate&) noexcept { return UPDATE_PROMPT_MESSAGE; }

bool prompt_windows_native_update(const NativeUpdateCandidate& candidate, platform::OkCancelPrompt& box) {
    int answer = 0;
    try {
        answer = box.ask(WINDOWS_APP_DISPLAY_NAME, native_update_prompt_text(candidate));
    } catch (const std::exception&) {
        throw std::runtime_error("native update prompt is unavailable");
    }
    if (answer == platform::PROMPT_OK) return true;
    if (answer == platform::PROMPT_CANCEL) return false;
    // An answer that is neither OK nor Cancel is not read as a refusal. In the start-up pass this
    // exception leads to the check-failure text and EXIT.
    throw std::runtime_error("native update prompt returned an invalid result");
}

void report_windows_native_update_failure(std::string_view message, platform::ErrorReporter& box) noexcept {
    if (!is_failure_text(message)) return;
    try {
        box.show_error(WINDOWS_APP_DISPLAY_NAME, message);
    } catch (...) {
    }
}

NativeUpdateStartupEffects native_update_effects_for_state(const std::filesystem::path& state_root,
                                                           platform::OkCancelPrompt& prompt_box,
                                                           platform::ErrorReporter& error_box,
                                                           const CheckOptions& check_options) {
    // Runs before any operation is built, so an invalid tree stops here and yields no record.
    const NativeUpdateDirectories dirs = validate_native_update_state(state_root);
    // The operations run after this function has returned. They therefore hold their own copies of
    // the state root, directories and options, and only the boxes are held by reference.
    return NativeUpdateStartupEffects(
        [state_root, check_options](const NativeReleaseIdentity& current) {
            // The captured options are const inside the lambda, so a copy takes the identity that
            // the pass supplies. That identity replaces whatever the caller had put in current.
            CheckOptions options = check_options;
            options.current = current;
            return check_native_update(state_root, options);
        },
        [&prompt_box](const NativeUpdateCandidate& candidate) {
            return prompt_windows_native_update(candidate, prompt_box);
        },
        [dirs, check_options](const NativeUpdateCandidate& candidate) {
            // The download goes to the same repository through the same opener as the check.
            const std::unique_ptr<tuf::Fetcher> fetcher = check_options.fetcher_factory();
            // The download gets a raw pointer; the fetcher stays owned by this lambda until the
            // call is over.
            return download_native_installer(candidate, dirs.targets, dirs.staging, fetcher.get());
        },
        [state_root](const NativeInstallerArtifact& artifact) { return handoff_native_installer(artifact, state_root); },
        [&error_box](std::string_view message) { report_windows_native_update_failure(message, error_box); });
}

NativeStartupResult run_frozen_native_update(const std::filesystem::path& state_root,
                                             const CurrentProvider& current_provider,
                                             const EffectsProvider& effects_provider,
                                             const FailureReporter& failure_reporter) noexcept {
    try {
        // Both providers run inside the try block, so an empty one, which throws
        // std::bad_function_call, is handled like any other failure.
        const NativeReleaseIdentity current = current_provider();
        const NativeUpdateStartupEffects effects = effects_provider(state_root);
        return run_native_update_startup(current, effects);
    } catch (...) {
        try {
            // The separate reporter is needed because the effects, with their own reporter, may
            // not exist yet. The pass itself is noexcept and reports its own failures, so the user
            // does not get a second message from here.
            failure_reporter(UPDATE_CHECK_FAILURE_MESSAGE);
        } catch (...) {
        }
        return NativeStartupResult::EXIT;
    }
}

}  // namespace brackmoor::launcher::native_update
