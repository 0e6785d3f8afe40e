/*
 * Tests the start-up update pass, first with scripted operations that record each call, then with
 * the production operations against a signed repository on loopback HTTPS. The pass runs check,
 * prompt, download and hand-off in that order and stops at the first step that fails or leaves
 * nothing more to do. It ends in CONTINUE, EXIT or HANDOFF, which the tests compare with the steps
 * taken and the failure texts reported. Further tests cover the fixed message box texts and the
 * release gate. Tests on the repository fixture run the pass several times over one state tree, so
 * their later expectations build on the earlier runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "launcher/shell/native_update_policy.hpp"
#include "launcher/shell/native_update_startup.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "native_update_fixture.hpp"
#include "platform/error_reporter.hpp"
#include "platform/prompt.hpp"

namespace {

using namespace brackmoor::testing;
namespace platform = brackmoor::platform;
using nu::NativeStartupResult;
using nu::NativeUpdateStatus;

// Builds a candidate whose parts agree with each other: length 10 in both places, and one 64-digit
// digest, written in lower case in the target and in upper case in the constructor argument. Only
// the identity varies between callers.
nu::NativeUpdateCandidate candidate_of(const nu::NativeReleaseIdentity& identity) {
    brackmoor::launcher::tuf::TargetFile target;
    target.path = std::string(nu::TARGET_NAME);
    target.length = 10;
    target.hashes = {{"sha256", std::string(64, 'a')}};
    return nu::NativeUpdateCandidate(identity, std::string(64, 'A'), 10, {1, 1}, {1, 1}, target);
}

// Records every operation the pass asks for.
struct Script {
    // The defaults describe a run without trouble: the release is current, and every later step
    // would succeed. A case therefore overrides only the step it is about.
    std::function<nu::NativeUpdateCheck()> check = [] { return nu::NativeUpdateCheck(NativeUpdateStatus::CURRENT); };
    std::function<bool()> prompt = [] { return true; };
    std::function<void()> download = [] {};
    std::function<bool()> handoff = [] { return true; };
    bool reporter_throws = false;

    std::vector<std::string> calls;
    std::vector<std::string> reported;

    // The callbacks capture this Script, so it must stay in place for as long as the effects are
    // used. Each one records its name before it runs the scripted function, so a step that throws
    // still appears in calls. The functions are looked up at call time, not copied here.
    nu::NativeUpdateStartupEffects effects() {
        return nu::NativeUpdateStartupEffects(
            [this](const nu::NativeReleaseIdentity&) {
                calls.push_back("check");
                return check();
            },
            [this](const nu::NativeUpdateCandidate&) {
                calls.push_back("prompt");
                return prompt();
            },
            [this](const nu::NativeUpdateCandidate& c) {
                calls.push_back("download");
                download();
                // The path is made up; the scripted hand-off ignores the artifact and opens no
                // file.
                return nu::NativeInstallerArtifact("/cache/installer", c);
            },
            [this](const nu::NativeInstallerArtifact&) {
                calls.push_back("handoff");
                return handoff();
            },
            [this](std::string_view text) {
                // Recorded before the throw, so that reported lists the text even when the
                // reporter fails.
                reported.emplace_back(text);
                if (reporter_throws) throw std::runtime_error("box failed");
            });
    }
};

TEST(NativeUpdateStartup, StateMachine) {
    // The check claims UPDATE_AVAILABLE whatever the sequence is, so the pass has to compare the
    // candidate with the running release 40 itself. Sequence 41 is newer and goes on to the
    // prompt; 40 and 12 are not and end the pass there.
    const auto available = [](std::int64_t seq) {
        return [seq] { return nu::NativeUpdateCheck(NativeUpdateStatus::UPDATE_AVAILABLE, candidate_of(release(seq))); };
    };
    const std::string CHECK(nu::UPDATE_CHECK_FAILURE_MESSAGE), INCOMPATIBLE(nu::UPDATE_INCOMPATIBLE_MESSAGE),
        FAILURE(nu::UPDATE_FAILURE_MESSAGE);
    // The expected calls and reported texts are compared as whole lists, so an extra, missing or
    // reordered step fails the case.
    struct Case {
        const char* label;
        std::function<void(Script&)> set;
        NativeStartupResult result;
        std::vector<std::string> calls;
        std::vector<std::string> reported;
    };
    // The reported text depends on how far the pass got. Trouble up to and including the prompt
    // gives CHECK, trouble from the download on gives FAILURE, and an incompatible release gives
    // INCOMPATIBLE at either assessment. Only a current release continues into the launcher.
    const std::vector<Case> cases = {
        {"current", [](Script&) {}, NativeStartupResult::CONTINUE, {"check"}, {}},
        {"unavailable", [](Script& s) { s.check = [] { return nu::NativeUpdateCheck(NativeUpdateStatus::UNAVAILABLE); }; },
         NativeStartupResult::EXIT, {"check"}, {CHECK}},
        {"incompatible",
         [](Script& s) { s.check = [] { return nu::NativeUpdateCheck(NativeUpdateStatus::INCOMPATIBLE); }; },
         NativeStartupResult::EXIT, {"check"}, {INCOMPATIBLE}},
        {"check raises", [](Script& s) { s.check = []() -> nu::NativeUpdateCheck { throw std::runtime_error("x"); }; },
         NativeStartupResult::EXIT, {"check"}, {CHECK}},
        {"accepted and handed off", [&](Script& s) { s.check = available(41); }, NativeStartupResult::HANDOFF,
         {"check", "prompt", "download", "handoff"}, {}},
        {"declined",
         [&](Script& s) {
             // Declining is a decision, not a failure: nothing is reported, yet the result is
             // EXIT, so the old release does not start.
             s.check = available(41);
             s.prompt = [] { return false; };
         },
         NativeStartupResult::EXIT, {"check", "prompt"}, {}},
        {"prompt raises",
         [&](Script& s) {
             // A prompt that throws is kept apart from one that gives false. Both end in EXIT, but
             // only the throw is reported, with the fixed CHECK text and not the exception's own
             // sentence.
             s.check = available(41);
             s.prompt = []() -> bool { throw std::runtime_error("native update prompt returned an invalid result"); };
         },
         NativeStartupResult::EXIT, {"check", "prompt"}, {CHECK}},
        {"re-assessment finds it not newer", [&](Script& s) { s.check = available(40); }, NativeStartupResult::EXIT,
         {"check"}, {CHECK}},
        {"re-assessment finds it older", [&](Script& s) { s.check = available(12); }, NativeStartupResult::EXIT,
         {"check"}, {CHECK}},
        {"re-assessment raises (equivocal)", [&](Script& s) {
             // The sequence is 40, as in the running release, but a second identity value is given
             // explicitly. The claimed update is turned down before the user is asked.
             s.check = [] {
                 return nu::NativeUpdateCheck(NativeUpdateStatus::UPDATE_AVAILABLE, candidate_of(release(40, "20260901")));
             };
         },
         NativeStartupResult::EXIT, {"check"}, {CHECK}},
        {"re-assessment finds it incompatible",
         [&](Script& s) {
             // Built by hand because candidate_of fixes both pairs at {1, 1}. Here the first pair
             // is {2, 3}, and although sequence 41 is newer, the pass stops before the prompt with
             // the INCOMPATIBLE text.
             s.check = [] {
                 brackmoor::launcher::tuf::TargetFile t;
                 t.path = std::string(nu::TARGET_NAME);
                 t.length = 10;
                 t.hashes = {{"sha256", std::string(64, 'a')}};
                 return nu::NativeUpdateCheck(
                     NativeUpdateStatus::UPDATE_AVAILABLE,
                     nu::NativeUpdateCandidate(release(41), std::string(64, 'A'), 10, {2, 3}, {1, 1}, t));
             };
         },
         NativeStartupResult::EXIT, {"check"}, {INCOMPATIBLE}},
        {"download raises",
         [&](Script& s) {
             // The user has already accepted at this point, so the text changes from CHECK to
             // FAILURE. No hand-off is tried without an artifact.
             s.check = available(41);
             s.download = [] { throw nu::NativeUpdateError("native installer could not be cached"); };
         },
         NativeStartupResult::EXIT, {"check", "prompt", "download"}, {FAILURE}},
        {"hand-off gives false",
         [&](Script& s) {
             // A hand-off that gives false counts the same as one that throws in the next case:
             // EXIT with one FAILURE text.
             s.check = available(41);
             s.handoff = [] { return false; };
         },
         NativeStartupResult::EXIT, {"check", "prompt", "download", "handoff"}, {FAILURE}},
        {"hand-off raises",
         [&](Script& s) {
             s.check = available(41);
             s.handoff = []() -> bool { throw std::runtime_error("native installer did not accept the bounded handoff"); };
         },
         NativeStartupResult::EXIT, {"check", "prompt", "download", "handoff"}, {FAILURE}},
    };
    // The whole table runs twice. A reporter that throws must change neither the result nor the
    // calls, and the failure text must still be reported just once, without a second attempt.
    for (bool reporter_throws : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (reporter_throws ? " (reporter throws)" : ""));
            // A fresh Script for each case keeps the recorded calls and overrides of one case out
            // of the next.
            Script script;
            script.reporter_throws = reporter_throws;
            c.set(script);
            EXPECT_EQ(nu::run_native_update_startup(release(40), script.effects()), c.result);
            EXPECT_EQ(script.calls, c.calls);
            EXPECT_EQ(script.reported, c.reported);
        }
    }
}

// The constructor refuses an empty function, so a missing operation shows up when the effects are
// built and not halfway through a pass. The other arguments come from a complete record, which
// leaves the null as the only cause of the throw. The first and the last position are tried.
TEST(NativeUpdateStartup, EffectsRecordsMustBeComplete) {
    Script s;
    auto e = s.effects();
    EXPECT_THROW(nu::NativeUpdateStartupEffects(e.check, e.prompt, e.download, e.handoff, nullptr), std::invalid_argument);
    EXPECT_THROW(nu::NativeUpdateStartupEffects(nullptr, e.prompt, e.download, e.handoff, e.report_failure),
                 std::invalid_argument);
}

// The pass must end in EXIT when it cannot get as far as a normal check, and an exception from the
// reporter must not escape to the caller.
TEST(NativeUpdateStartup, FrozenPassFailsClosedOnMissingIdentityOrTree) {
    std::vector<std::string> reported;
    // Keeps the text and then throws, so each failing run below also shows that a broken message
    // box does not change the result.
    const auto reporter = [&](std::string_view text) {
        reported.emplace_back(text);
        throw std::runtime_error("box failed");
    };
    Script script;
    // No compiled-in identity (source mode).
    EXPECT_EQ(nu::run_frozen_native_update(
                  "/state", [] { return nu::load_frozen_native_release_identity(false); },
                  [&](const fs::path&) { return script.effects(); }, reporter),
              NativeStartupResult::EXIT);
    // An invalid native-update tree.
    TempDir tmp;
    // The identity loads this time, so the exit has to come from the state root, a new temp folder
    // in which this test sets up nothing. The factory builds the production operations, not the
    // scripted ones.
    EXPECT_EQ(nu::run_frozen_native_update(
                  tmp.path(), [] { return release(40); },
                  [](const fs::path& root) {
                      platform::ScriptedPrompt prompt(platform::PROMPT_OK);
                      platform::RecordingErrorReporter errors;
                      return nu::native_update_effects_for_state(root, prompt, errors);
                  },
                  reporter),
              NativeStartupResult::EXIT);
    // Two failing runs give two texts, one each, and both are the check-failure text.
    EXPECT_EQ(reported, (std::vector<std::string>(2, std::string(nu::UPDATE_CHECK_FAILURE_MESSAGE))));
    // The missing identity stopped the first run before any scripted operation. This must be
    // tested before the last run, which uses the same script and records its check.
    EXPECT_TRUE(script.calls.empty());
    // With both, the pass runs.
    EXPECT_EQ(nu::run_frozen_native_update(
                  "/state", [] { return release(40); }, [&](const fs::path&) { return script.effects(); }, reporter),
              NativeStartupResult::CONTINUE);
}

// Release details and internal error sentences must stay out of the boxes: the prompt text is the
// same for releases 41 and 99, and the failure box accepts only known texts.
TEST(NativeUpdateStartup, BoxesShowOnlyTheFixedTexts) {
    const auto c = candidate_of(release(41));
    EXPECT_EQ(nu::native_update_prompt_text(c), nu::UPDATE_PROMPT_MESSAGE);
    EXPECT_EQ(nu::native_update_prompt_text(candidate_of(release(99))), nu::UPDATE_PROMPT_MESSAGE);

    // Gives the message of a thrown runtime_error, or an empty string when nothing was thrown.
    // Comparing it with a full sentence therefore also proves the throw. Other exception types
    // pass through and fail the test.
    const auto sentence_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // Only the OK and Cancel codes are answers. The codes 0 and 7 must throw, so that a box that
    // went wrong is not taken for a user who declined.
    platform::ScriptedPrompt ok(platform::PROMPT_OK), cancel(platform::PROMPT_CANCEL), failed(0), odd(7);
    EXPECT_TRUE(nu::prompt_windows_native_update(c, ok));
    EXPECT_FALSE(nu::prompt_windows_native_update(c, cancel));
    EXPECT_EQ(sentence_of([&] { nu::prompt_windows_native_update(c, failed); }),
              "native update prompt returned an invalid result");
    EXPECT_EQ(sentence_of([&] { nu::prompt_windows_native_update(c, odd); }),
              "native update prompt returned an invalid result");
    // A prompt that cannot be shown has its own sentence, different from the one for an invalid
    // code.
    platform::UnavailablePrompt none;
    EXPECT_EQ(sentence_of([&] { nu::prompt_windows_native_update(c, none); }), "native update prompt is unavailable");
    // One call asks exactly once, with the application's display name as title and the fixed text
    // as body.
    ASSERT_EQ(ok.asked().size(), 1u);
    EXPECT_EQ(ok.asked()[0].first, brackmoor::launcher::WINDOWS_APP_DISPLAY_NAME);
    EXPECT_EQ(ok.asked()[0].second, nu::UPDATE_PROMPT_MESSAGE);

    platform::RecordingErrorReporter errors;
    // Five texts go in and three boxes come out. The prompt text and the internal TUF sentence are
    // dropped, because only the three failure texts may be shown.
    for (std::string_view text : {nu::UPDATE_CHECK_FAILURE_MESSAGE, nu::UPDATE_FAILURE_MESSAGE,
                                  nu::UPDATE_INCOMPATIBLE_MESSAGE, nu::UPDATE_PROMPT_MESSAGE,
                                  std::string_view("native TUF target is invalid")}) {
        nu::report_windows_native_update_failure(text, errors);
    }
    const auto shown = errors.shown();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& [title, text] : shown) EXPECT_EQ(title, brackmoor::launcher::WINDOWS_APP_DISPLAY_NAME);
    // The call after this stands bare, so an exception from the failing box would fail the test.
    errors.fail_next(true);
    nu::report_windows_native_update_failure(nu::UPDATE_FAILURE_MESSAGE, errors);  // never raises
}

// Without an argument the gate answers for the built-in state, which must be enabled. The value 7
// is forced in by a cast; the policy check must throw on it and not treat it as deferred.
TEST(NativeUpdateStartup, ReleaseGate) {
    EXPECT_TRUE(nu::native_update_release_enabled());
    EXPECT_FALSE(nu::native_update_release_enabled(nu::NativeUpdateReleaseState::DEFERRED));
    EXPECT_EQ(nu::verify_native_update_release_policy(), nu::NativeUpdateReleaseState::ENABLED);
    EXPECT_THROW(nu::verify_native_update_release_policy(static_cast<nu::NativeUpdateReleaseState>(7)),
                 std::runtime_error);
}

}  // namespace

namespace {

// The production operations over a real signed repository on loopback HTTPS.
class NativeUpdateStartupProduction : public NativeRepositoryFixture {
protected:
    // Runs the pass as release 40 with the fixture's clock, opener and state tree. The operations
    // and the outer reporter share one errors object, so a failure box from either side ends up in
    // the same list.
    nu::NativeStartupResult run(platform::OkCancelPrompt& prompt) {
        return nu::run_frozen_native_update(
            state_root, [] { return release(40); },
            [&](const fs::path& root) { return nu::native_update_effects_for_state(root, prompt, errors, options()); },
            [&](std::string_view text) { nu::report_windows_native_update_failure(text, errors); });
    }
    // Lists the texts of every run so far in the test, since errors is not reset between runs.
    // After several runs a test looks at the last entry.
    std::vector<std::string> shown_texts() const {
        std::vector<std::string> out;
        for (const auto& [title, text] : errors.shown()) out.push_back(text);
        return out;
    }
    platform::RecordingErrorReporter errors;
};

// The runs share one state tree and one server, so their order matters: cancel must come before
// the first download for the zero request count to mean anything, and the repeated start needs the
// cache left by the accepted run.
TEST_F(NativeUpdateStartupProduction, CheckPromptDownloadAndHandoff) {
    const std::string installer = "synthetic installer of release 41";
    publish_release(installer, release(41));
    // The same name as put_installer builds, so it serves both as the request suffix to count and
    // as the expected file name in the cache.
    const std::string cached = brackmoor::crypto::sha256_hex(installer, brackmoor::crypto::HexCase::lower) + "." + std::string(nu::TARGET_NAME);

    // Cancel: nothing is fetched and nothing is shown.
    platform::ScriptedPrompt cancel(platform::PROMPT_CANCEL);
    EXPECT_EQ(run(cancel), NativeStartupResult::EXIT);
    EXPECT_EQ(cancel.asked().size(), 1u);
    EXPECT_TRUE(errors.shown().empty());
    EXPECT_EQ(requests_for(cached), 0u);

    // OK: the installer is downloaded into the cache; a source build cannot
    // hand over, so the update-failure text ends start-up.
    platform::ScriptedPrompt ok(platform::PROMPT_OK);
    EXPECT_EQ(run(ok), NativeStartupResult::EXIT);
    // The cancelled run showed nothing, so the list holds exactly this one text.
    EXPECT_EQ(shown_texts(), std::vector<std::string>{std::string(nu::UPDATE_FAILURE_MESSAGE)});
    // The exact listing also shows that no partial or temporary file stays behind beside the
    // installer.
    EXPECT_EQ(entries_of(targets), std::vector<std::string>{cached});
    EXPECT_EQ(requests_for(cached), 1u);

    // The next start uses the verified cache without a new download.
    EXPECT_EQ(run(ok), NativeStartupResult::EXIT);
    // The count covers the whole test, so staying at 1 means that this run sent no further request
    // for the installer.
    EXPECT_EQ(requests_for(cached), 1u);

    // A prompt that cannot be shown is a check failure.
    platform::UnavailablePrompt none;
    EXPECT_EQ(run(none), NativeStartupResult::EXIT);
    // Only the last text is compared, because the two accepted runs before it each left an
    // update-failure text in the list.
    EXPECT_EQ(shown_texts().back(), nu::UPDATE_CHECK_FAILURE_MESSAGE);
}

// The published release has the same sequence as the running one, so start-up continues without a
// box. The second run shows that an earlier good check does not carry over: with the server
// stopped, the same state tree leads to EXIT.
TEST_F(NativeUpdateStartupProduction, CurrentOrUnreachable) {
    publish_release("installer of release 40", release(40));
    platform::ScriptedPrompt ok(platform::PROMPT_OK);
    EXPECT_EQ(run(ok), NativeStartupResult::CONTINUE);
    EXPECT_TRUE(ok.asked().empty());
    EXPECT_TRUE(errors.shown().empty());

    server.stop();
    EXPECT_EQ(run(ok), NativeStartupResult::EXIT);
    // The first run reported nothing, so one text in the list means that the failed check was
    // reported once.
    EXPECT_EQ(shown_texts(), std::vector<std::string>{std::string(nu::UPDATE_CHECK_FAILURE_MESSAGE)});
    // The same prompt object served both runs, so an empty list shows that the user was asked in
    // neither.
    EXPECT_TRUE(ok.asked().empty());
}

}  // namespace
