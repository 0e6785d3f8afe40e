// The home dashboard and the hunt plan summary: fixed copy per state, the
// cleaned display texts, and each refused combination.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launcher/support/ui_home_dashboard.hpp"
#include "launcher/support/ui_hunt_plan.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

using testing::refusal;
using std::nullopt;

// The constants are std::string objects so that a literal can be joined to them with +; two bare
// literals cannot be added. Outside ASCII each one takes several bytes, which matters wherever a
// length is counted.
const std::string NO_BREAK_SPACE = "\u00a0";
const std::string ZERO_WIDTH_SPACE = "\u200b";       // Cf
const std::string LINE_SEPARATOR = "\u2028";         // Zl
const std::string PRIVATE_USE = "\ue000";            // Co
const std::string UNASSIGNED = "\U000e0080";         // Cn
const std::string EM_SPACE = "\u2003";               // Zs

// The table pins the order of the cleaning steps as well as their results: characters are dropped
// first, then runs of plain spaces collapse and the ends are trimmed, and the cut comes last. For
// "abc   def" with limit 4, collapsing gives "abc def" and the first four code points are "abc ".
// Cutting before trimming would give "abc" instead.
TEST(SupportPresentation, TextCleaning) {
    struct Case {
        const char* name;
        std::string given;
        std::size_t limit;
        std::string shown;
    };
    // The parentheses matter: with braces, {100, 'n'} would be read as a list of two characters
    // instead of a hundred copies of 'n'.
    const std::string hundred(100, 'n');
    const Case cases[] = {
        {"tab removed, not turned into a space", "Red\tStag", 64, "RedStag"},
        {"no-break and other spaces removed", "Red" + NO_BREAK_SPACE + EM_SPACE + "Stag", 64, "RedStag"},
        {"format, separator, private and unassigned removed",
         ZERO_WIDTH_SPACE + "A" + LINE_SEPARATOR + PRIVATE_USE + UNASSIGNED + "B", 64, "AB"},
        {"runs of spaces collapse and surrounding ones go", "   Red    Stag  ", 64, "Red Stag"},
        {"cut to the limit in code points", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"a cut may leave a trailing space", "abc   def", 4, "abc "},
        {"100 printable characters keep their first 64", hundred, 64, hundred.substr(0, 64)},
        {"only control characters and spaces", "\x01 \x7f \t\n", 64, ""},
        {"letters of every script stay", "\u00c5sa \u65e5\u672c", 64, "\u00c5sa \u65e5\u672c"},
    };
    for (const Case& c : cases) {
        // The case name is streamed into the failure message, since the loop reports the same
        // source line for every row. EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(clean_display_text(c.given, c.limit), c.shown) << c.name;
    }
}

// Walks the three states a plan can show here: signed out, all four choices made, and signed in
// with some missing. The state follows from the signed-in flag and from how many choices still
// hold text after cleaning, so blank input counts as no choice.
TEST(SupportPresentation, HuntPlanStates) {
    // The choices and the build are left at their defaults here. Signed out is accepted only in
    // this form, as HuntPlanRefusals shows.
    const HuntPlanPresentation signed_out = present_hunt_plan(false);
    EXPECT_EQ(signed_out.state, HuntPlanState::SIGNED_OUT);
    EXPECT_EQ(signed_out.tone, HuntPlanTone::MUTED);
    EXPECT_EQ(signed_out.eyebrow, "NEXT HUNT");
    EXPECT_EQ(signed_out.mode, "SINGLE PLAYER");
    EXPECT_EQ(signed_out.title, "Sign in to plan a hunt");
    EXPECT_EQ(signed_out.detail,
              "Your private-server catalogue will provide the available reserve, spawn point, equipment, and start "
              "time.");
    EXPECT_EQ(signed_out.build_note, "Catalogue build appears after sign-in.");
    // ASSERT rather than EXPECT: with an empty list the loop below would run zero times and pass
    // without checking anything.
    ASSERT_EQ(signed_out.choices.size(), 4u);
    for (const HuntPlanChoice& choice : signed_out.choices) {
        EXPECT_EQ(choice.value, "Not selected");
        EXPECT_FALSE(choice.selected);
    }

    // The arguments run reserve, spawn point, equipment, start time, build. The first three are
    // deliberately untidy: the outer spaces go, "North\tgate" closes up to "Northgate" because a
    // tab is removed rather than replaced, and the double space before ".243" becomes one.
    const HuntPlanPresentation ready =
        present_hunt_plan(true, "  Hirschfelden ", "North\tgate", "Rifle  .243", "Dawn", "51836027");
    EXPECT_EQ(ready.state, HuntPlanState::READY);
    EXPECT_EQ(ready.tone, HuntPlanTone::SUCCESS);
    EXPECT_EQ(ready.title, "Your hunt is planned");
    EXPECT_EQ(ready.detail, "4 of 4 launch choices selected. Review them before Play.");
    EXPECT_EQ(ready.build_note, "CATALOGUE BUILD 51836027");
    // Each row is label, cleaned value, selected flag. The whole vectors are compared, so the
    // order of the rows is fixed too.
    const std::vector<HuntPlanChoice> rows = {{"RESERVE", "Hirschfelden", true},
                                              {"SPAWN POINT", "Northgate", true},
                                              {"EQUIPMENT", "Rifle .243", true},
                                              {"START TIME", "Dawn", true}};
    EXPECT_EQ(ready.choices, rows);

    // Reserve and spawn given, loadout absent, start time only control
    // characters and spaces: two of four.
    const HuntPlanPresentation partial = present_hunt_plan(true, "Hirschfelden", "Lake", nullopt, "\x01 \x02  ");
    // One missing choice is enough for INCOMPLETE. The start time "\x01 \x02  " was passed, but it
    // cleans to nothing and so counts the same as the absent loadout, leaving 2 of 4.
    EXPECT_EQ(partial.state, HuntPlanState::INCOMPLETE);
    EXPECT_EQ(partial.tone, HuntPlanTone::INFO);
    EXPECT_EQ(partial.title, "Complete your hunt setup");
    EXPECT_EQ(partial.detail, "2 of 4 launch choices selected. Choose every option before Play.");
    // A missing build changes only this note; it is not one of the four counted choices.
    EXPECT_EQ(partial.build_note, "Catalogue build unavailable");
    const std::vector<HuntPlanChoice> partial_rows = {{"RESERVE", "Hirschfelden", true},
                                                      {"SPAWN POINT", "Lake", true},
                                                      {"EQUIPMENT", "Not selected", false},
                                                      {"START TIME", "Not selected", false}};
    EXPECT_EQ(partial.choices, partial_rows);

    // Signed in with nothing chosen still gives the counting text with 0, not the signed-out
    // wording.
    EXPECT_EQ(present_hunt_plan(true).detail, "0 of 4 launch choices selected. Choose every option before Play.");
    // A build of only a tab and a space cleans to nothing and is treated as absent, so the note
    // never shows the heading with an empty number.
    EXPECT_EQ(present_hunt_plan(true, nullopt, nullopt, nullopt, nullopt, "\t ").build_note,
              "Catalogue build unavailable");
    // Plan values are cut at 128 code points, twice the 64 allowed for a display name in the
    // dashboard heading.
    EXPECT_EQ(present_hunt_plan(true, std::string(200, 'r')).choices[0].value, std::string(128, 'r'));
}

// Two kinds of refusal are kept apart by exception type: HomePresentationError for values that do
// not fit together, HomePresentationTypeError for a value that is not valid text. The messages are
// compared in full, so rewording one breaks this test.
TEST(SupportPresentation, HuntPlanRefusals) {
    const std::string signed_out = "signed-out hunt plans cannot contain selections";
    // Any value, even one that cleans to nothing, is a selection when signed out.
    EXPECT_EQ(refusal<HomePresentationError>([] { present_hunt_plan(false, "Hirschfelden"); }), signed_out);
    // The empty start time is still a value that was passed. The signed-out rule asks whether an
    // argument is present, while the signed-in count asks whether anything is left after cleaning.
    EXPECT_EQ(refusal<HomePresentationError>([] { present_hunt_plan(false, nullopt, nullopt, nullopt, ""); }),
              signed_out);
    // The build alone triggers the refusal as well, although it is not one of the four choices.
    EXPECT_EQ(refusal<HomePresentationError>(
                  [] { present_hunt_plan(false, nullopt, nullopt, nullopt, nullopt, "51836027"); }),
              signed_out);
    // The byte 0xff cannot occur in UTF-8. The message names the offending parameter, here the
    // spawn point. The pair 0xc0 0x80 below is an overlong form of NUL, also invalid, and reaches
    // the function whole because neither byte is zero.
    EXPECT_EQ(refusal<HomePresentationTypeError>([] { present_hunt_plan(true, nullopt, "\xff"); }),
              "spawn must be text or null");
    // A text that is not UTF-8 is refused as such before the signed-out rule.
    EXPECT_EQ(refusal<HomePresentationTypeError>(
                  [] { present_hunt_plan(false, nullopt, nullopt, nullopt, nullopt, "\xc0\x80"); }),
              "client_build must be text or null");
}

// Checks the four status cards one at a time. The signed-out plan is used for signed-in accounts
// too, which works because the dashboard does not compare the plan with the account state.
TEST(SupportPresentation, DashboardCards) {
    const auto plan = present_hunt_plan(false);
    // Name and build default to absent, since a name is accepted only with SIGNED_IN and a build
    // only with VERIFIED.
    const auto dashboard_of = [plan](HomeAccountState a, HomeInstallState i, HomeServiceState s,
                                     HomePrivateServiceState p, std::optional<std::string> name = nullopt,
                                     std::optional<std::string> build = nullopt) {
        return present_home_dashboard(a, i, s, p, plan, name, build);
    };
    using A = HomeAccountState;
    using I = HomeInstallState;
    using S = HomeServiceState;
    using P = HomePrivateServiceState;

    // Both cards are held by value, so a row keeps its card after the temporary dashboard it was
    // taken from is gone.
    struct Row {
        const char* name;
        HomeStatusPresentation shown;
        HomeStatusPresentation expected;
    };
    // The defaults are states that need no further argument, so a row names only the states up to
    // the one it tests. VERIFIED cannot go through here because it requires a build; that row
    // calls dashboard_of directly.
    const auto base = [&](A a, I i = I::UNVERIFIED, S s = S::UNKNOWN, P p = P::UNKNOWN) {
        return dashboard_of(a, i, s, p);
    };
    // The shown cards are computed while this array is built, before the first comparison, so an
    // exception in one row would end the test without naming it. A name of a tab and a no-break
    // space cleans to nothing and gives the same card as no name, while "Ada\tLund" becomes
    // "AdaLund".
    const Row rows[] = {
        {"account guest", base(A::GUEST).account,
         {"ACCOUNT", "Guest", "No private-server account is active.", HomeTone::MUTED}},
        {"account working", base(A::WORKING).account,
         {"ACCOUNT", "Account action in progress", "The launcher is completing the current account action.",
          HomeTone::INFO}},
        {"account attention", base(A::ATTENTION).account,
         {"ACCOUNT", "Account needs attention", "Open Hunt Now for the current account or launch message.",
          HomeTone::ERROR}},
        {"account signed in, no name", base(A::SIGNED_IN).account,
         {"ACCOUNT", "Signed in", "Private-server hunt options are available.", HomeTone::SUCCESS}},
        {"account signed in, name cleaning to nothing",
         dashboard_of(A::SIGNED_IN, I::UNVERIFIED, S::UNKNOWN, P::UNKNOWN, "\t" + NO_BREAK_SPACE).account,
         {"ACCOUNT", "Signed in", "Private-server hunt options are available.", HomeTone::SUCCESS}},
        {"account signed in, name", dashboard_of(A::SIGNED_IN, I::UNVERIFIED, S::UNKNOWN, P::UNKNOWN, "Ada\tLund").account,
         {"ACCOUNT", "AdaLund", "Private-server hunt options are available.", HomeTone::SUCCESS}},
        {"install unverified", base(A::GUEST, I::UNVERIFIED).install,
         {"PRESERVED INSTALL", "Full check pending",
          "Run the read-only full verification before relying on this install.", HomeTone::MUTED}},
        {"install checking", base(A::GUEST, I::CHECKING).install,
         {"PRESERVED INSTALL", "Checking files", "A bounded install check is in progress.", HomeTone::INFO}},
        {"install fast match", base(A::GUEST, I::FAST_MATCH).install,
         {"PRESERVED INSTALL", "Supported install found",
          "A fast immutable-file check passed; full verification is pending.", HomeTone::INFO}},
        {"install attention", base(A::GUEST, I::ATTENTION).install,
         {"PRESERVED INSTALL", "Install needs attention",
          "Open Troubleshooting for the latest read-only check result.", HomeTone::ERROR}},
        {"install verified", dashboard_of(A::GUEST, I::VERIFIED, S::UNKNOWN, P::UNKNOWN, nullopt, "steam-51836027.v1").install,
         {"PRESERVED INSTALL", "Build verified",
          "Supported build steam-51836027.v1 passed the full immutable-file check.", HomeTone::SUCCESS}},
        {"service unknown", base(A::GUEST, I::UNVERIFIED, S::UNKNOWN).service,
         {"LOCAL COMPATIBILITY", "Readiness unknown", "Refresh local status after changing runtime settings.",
          HomeTone::MUTED}},
        {"service checking", base(A::GUEST, I::UNVERIFIED, S::CHECKING).service,
         {"LOCAL COMPATIBILITY", "Checking readiness",
          "The game, compatibility service, and local routing are being checked.", HomeTone::INFO}},
        {"service attention", base(A::GUEST, I::UNVERIFIED, S::ATTENTION).service,
         {"LOCAL COMPATIBILITY", "Local path needs attention",
          "Open Troubleshooting for the latest bounded readiness result.", HomeTone::ERROR}},
        {"service ready", base(A::GUEST, I::UNVERIFIED, S::READY).service,
         {"LOCAL COMPATIBILITY", "Local path ready",
          "The preserved local compatibility path passed its readiness check.", HomeTone::SUCCESS}},
        {"private unknown", base(A::GUEST, I::UNVERIFIED, S::UNKNOWN, P::UNKNOWN).private_service,
         {"PRIVATE SERVICE", "Not checked", "Check the selected private service before signing in.",
          HomeTone::MUTED}},
        {"private checking", base(A::GUEST, I::UNVERIFIED, S::UNKNOWN, P::CHECKING).private_service,
         {"PRIVATE SERVICE", "Checking service", "A bounded credential-free readiness check is in progress.",
          HomeTone::INFO}},
        {"private unavailable", base(A::GUEST, I::UNVERIFIED, S::UNKNOWN, P::UNAVAILABLE).private_service,
         {"PRIVATE SERVICE", "Service unavailable", "The selected service did not return expected vessaline health.",
          HomeTone::ERROR}},
        {"private ready", base(A::GUEST, I::UNVERIFIED, S::UNKNOWN, P::READY).private_service,
         {"PRIVATE SERVICE", "Service ready", "The selected service returned expected vessaline health.",
          HomeTone::SUCCESS}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.shown, row.expected) << row.name;
    }
}

// Varies only the account state and name, with the other three states held fixed, to show that the
// heading follows the account while the plan and the actions are carried alongside.
TEST(SupportPresentation, DashboardHeadingAndActions) {
    using A = HomeAccountState;
    // A plan with one choice made, distinct from the signed-out one, so the comparison in the loop
    // would notice a plan that was rebuilt or dropped. It is accepted with a guest account as
    // well.
    const auto plan = present_hunt_plan(true, "Hirschfelden");
    const auto dashboard = [&](A account, std::optional<std::string> name = nullopt) {
        return present_home_dashboard(account, HomeInstallState::FAST_MATCH, HomeServiceState::READY,
                                      HomePrivateServiceState::READY, plan, name);
    };
    struct Heading {
        const char* name;
        HomeDashboardPresentation shown;
        std::string title;
        std::string detail;
    };
    // The name is cut to 64 code points before it is joined to "Welcome back, ", so the prefix
    // does not use up any of the limit: 100 letters in, 64 shown. Without a name the comma goes
    // too.
    const Heading headings[] = {
        {"signed in with a name", dashboard(A::SIGNED_IN, std::string(100, 'x')), "Welcome back, " + std::string(64, 'x'),
         "Review the current hunt plan and local vessaline readiness."},
        {"signed in without a name", dashboard(A::SIGNED_IN), "Welcome back",
         "Review the current hunt plan and local vessaline readiness."},
        {"working", dashboard(A::WORKING), "Preparing your vessaline session",
         "The launcher is completing the current account action."},
        {"attention", dashboard(A::ATTENTION), "One launcher item needs attention",
         "Use the status cards below to open the relevant page."},
        {"guest", dashboard(A::GUEST), "Welcome to the vessaline launcher",
         "Sign in to plan a hunt, or review the local preserved install."},
    };
    for (const Heading& h : headings) {
        EXPECT_EQ(h.shown.eyebrow, "VESSALINE HOME") << h.name;
        EXPECT_EQ(h.shown.title, h.title) << h.name;
        EXPECT_EQ(h.shown.detail, h.detail) << h.name;
        EXPECT_EQ(h.shown.hunt_plan, plan) << h.name;
    }
    // The vector comparison fixes the order of the actions as well as their texts.
    const std::vector<HomeActionPresentation> actions = {
        {HomeActionKey::HUNT_NOW, "Plan a hunt", "Sign in, choose a reserve and equipment, then launch the client."},
        {HomeActionKey::TROUBLESHOOTING, "Check installation",
         "Review service readiness, find the game, or verify preserved files."},
        {HomeActionKey::SETTINGS, "Display settings", "Review validated native graphics choices for this launcher."},
    };
    EXPECT_EQ(dashboard(A::GUEST).actions, actions);
    // The text form is lower case with a hyphen in place of the underscore, so code that matches
    // on these strings depends on this exact spelling.
    EXPECT_EQ(to_string(HomeActionKey::HUNT_NOW), "hunt-now");
    EXPECT_EQ(to_string(HomeTone::ERROR), "error");
}

// Covers which combinations the dashboard refuses and which refusal wins when several apply. Name
// and build are judged by presence: a guest's name of one tab is refused even though a signed-in
// account may pass a name that cleans to nothing.
TEST(SupportPresentation, DashboardRefusals) {
    using A = HomeAccountState;
    using I = HomeInstallState;
    const auto plan = present_hunt_plan(false);
    // Returns a callable instead of making the call, so that the exception is raised inside
    // refusal and not while the table is being built.
    const auto attempt = [&](A account, I install, std::optional<std::string> name, std::optional<std::string> build) {
        // Captured by copy because the closure runs after attempt has returned, when its
        // parameters no longer exist.
        return [=] {
            present_home_dashboard(account, install, HomeServiceState::UNKNOWN, HomePrivateServiceState::UNKNOWN,
                                   plan, name, build);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string expected;
    };
    // A verified install gives this one message whether the build is absent, empty, too long or
    // contains a space.
    const std::string needs_safe = "a verified install requires a safe build identifier";
    const std::string only_verified = "a build identifier is valid only for a verified install";
    const std::string only_signed_in = "display_name is valid only for a signed-in account";
    // The length limit is pinned from both sides: 64 letters are accepted, 65 refused. With
    // FAST_MATCH even a well-formed build is refused, and an empty one for UNVERIFIED gets the
    // same message, because only its presence counts there.
    const Case cases[] = {
        {"guest with a name", attempt(A::GUEST, I::UNVERIFIED, "Ada", nullopt), only_signed_in},
        {"guest with a name cleaning to nothing", attempt(A::GUEST, I::UNVERIFIED, "\t", nullopt), only_signed_in},
        {"working with an empty name", attempt(A::WORKING, I::UNVERIFIED, "", nullopt), only_signed_in},
        {"verified without a build", attempt(A::GUEST, I::VERIFIED, nullopt, nullopt), needs_safe},
        {"verified build with a space", attempt(A::GUEST, I::VERIFIED, nullopt, "51836027 v1"), needs_safe},
        {"verified empty build", attempt(A::GUEST, I::VERIFIED, nullopt, ""), needs_safe},
        {"verified build one past its limit", attempt(A::GUEST, I::VERIFIED, nullopt, std::string(65, 'a')),
         needs_safe},
        {"verified build of 64 accepted", attempt(A::GUEST, I::VERIFIED, nullopt, std::string(64, 'a')),
         "accepted"},
        {"build for a fast match", attempt(A::GUEST, I::FAST_MATCH, nullopt, "51836027"), only_verified},
        {"empty build for an unverified install", attempt(A::GUEST, I::UNVERIFIED, nullopt, ""), only_verified},
        // The name rule comes before the build rules.
        {"guest name and bad build", attempt(A::GUEST, I::VERIFIED, "Ada", "bad id"), only_signed_in},
    };
    for (const Case& c : cases) {
        // For a call that throws nothing, refusal gives the text "accepted", which lets the
        // passing case share the table with the refused ones.
        EXPECT_EQ(refusal<HomePresentationError>(c.action), c.expected) << c.name;
    }

    // A separate table is needed because the expected exception type is a template argument of
    // refusal and cannot vary from row to row.
    struct TypeCase {
        const char* name;
        // std::function gives the differing lambda types below one common type, so they can sit in
        // the same array.
        std::function<void()> action;
        std::string expected;
    };
    // The last row's bytes 0xed 0xa0 0x80 would encode the surrogate U+D800, which UTF-8 forbids.
    // Its account is SIGNED_IN so that the rule about names on other accounts cannot be what
    // refuses it.
    const TypeCase type_cases[] = {
        {"account", [&] {
             // The cast makes a value that matches no enumerator; 9 serves the same purpose in the
             // rows below.
             present_home_dashboard(static_cast<A>(9), I::UNVERIFIED, HomeServiceState::UNKNOWN,
                                    HomePrivateServiceState::UNKNOWN, plan);
         },
         "account_state must be HomeAccountState"},
        {"install before service", [&] {
             // Install and service are both out of range here, and the install message must win,
             // which fixes the order of those two checks.
             present_home_dashboard(A::GUEST, static_cast<I>(9), static_cast<HomeServiceState>(9),
                                    HomePrivateServiceState::UNKNOWN, plan);
         },
         "install_state must be HomeInstallState"},
        {"service", [&] {
             present_home_dashboard(A::GUEST, I::UNVERIFIED, static_cast<HomeServiceState>(9),
                                    HomePrivateServiceState::UNKNOWN, plan);
         },
         "service_state must be HomeServiceState"},
        {"private service", [&] {
             present_home_dashboard(A::GUEST, I::UNVERIFIED, HomeServiceState::UNKNOWN,
                                    static_cast<HomePrivateServiceState>(9), plan);
         },
         "private_service_state must be HomePrivateServiceState"},
        {"display name not UTF-8", attempt(A::SIGNED_IN, I::UNVERIFIED, "Ada\xed\xa0\x80", nullopt),
         "display_name must be text or null"},
    };
    for (const TypeCase& c : type_cases) {
        EXPECT_EQ(refusal<HomePresentationTypeError>(c.action), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
