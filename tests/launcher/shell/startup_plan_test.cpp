/*
 * Tests how a web launch is planned from its inputs: which page is shown, which child command is
 * run, and which error text a refusal carries. The StartupPlan fixture builds a fake Windows drive
 * tree on disk and inputs() wires it to providers that succeed by default. Each test then breaks
 * or replaces one input and inspects the resulting plan or the error caught by error_of. Plans
 * that hold a state lease are closed before the state tree is used again. The last tests cover
 * update state without a verified install and the service health probe.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/ascii.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/startup_plan.hpp"
#include "support/install_tree.hpp"

namespace {

using namespace brackmoor;
using namespace brackmoor::testing;
namespace fs = std::filesystem;
using launcher::InstallDiscoveryResult;
using launcher::WebLaunchPlan;

// Builds a verified install from two spellings of one directory: drive_path as Windows would write
// it, and host as the real directory on the machine running the test.
launcher::DiscoveredInstall install_at(const std::string& drive_path, const fs::path& host) {
    return launcher::DiscoveredInstall(
        drive_path, host, {launcher::InstallSource::STEAM},
        launcher::InstallVerificationReport("build", launcher::VerificationMode::FAST, 1, 1, 1, 10, 10, {}, 0, false));
}

// Returns the text of a WebLauncherError, or an empty string if nothing was thrown. An exception
// of another type passes through and fails the test, so the launch code has to translate provider
// failures itself.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const launcher::WebLauncherError& e) {
        return e.what();
    }
    return "";
}

// Shares one drive tree, environment and discovery result between the helpers and the test body.
// Providers read these members when they are called, so a test may change them after inputs() has
// returned.
class StartupPlan : public ::testing::Test {
protected:
    StartupPlan() {
        resource = tree.host("C:\\Program Files\\Vessaline\\_internal");
        // The real page is copied from the source tree because the pin from inputs() carries a
        // fixed digest and length, which made-up content would not match.
        write_host_file(resource / launcher::FALLBACK_PAGE_RELATIVE_PATH,
                        slurp(fs::path(BRACKMOOR_SOURCE_DIR) / launcher::FALLBACK_PAGE_RELATIVE_PATH));
        write_host_file(resource / "tools" / launcher::RENDER_GATE_FILE_NAME, "gate");
        tree.make_directory("C:\\Users\\hunter\\AppData\\Local");
        tree.make_directory("C:\\Steam\\steamapps\\common\\Brackmoor");
        // The two D: directories exist but are not listed as installs here. Tests that need a
        // second install or a failed candidate add them to discovery themselves.
        tree.make_directory("D:\\Games\\Brackmoor");
        tree.make_directory("D:\\Old\\Brackmoor");
        env.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
        discovery.installs.push_back(install_at("C:\\Steam\\steamapps\\common\\Brackmoor",
                                                tree.host("C:\\Steam\\steamapps\\common\\Brackmoor")));
        pack = tree.host("C:\\Users\\hunter\\pack.pack");
        // Four bytes, matching the length of 4 that the payload provider reports for this pack.
        write_host_file(pack, "pack");
    }

    // Reads in binary mode so that the bytes stay exactly as stored; a pinned page must not have
    // its line endings translated.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Returns inputs that lead to the full render-gate launch. Pass false for source mode. The
    // lambdas capture the fixture, so the result must not outlive the test.
    launcher::WebLaunchInputs inputs(bool frozen = true) {
        launcher::WebLaunchInputs in{launcher::RuntimeLayout(resource, frozen), env, tree.drives()};
        in.discovery_provider = [this] {
            // Counted so that a test can prove discovery was not run at all, which the plan alone
            // would not show.
            ++discovery_calls;
            return discovery;
        };
        in.pack_pin_provider = [] {
            return launcher::FallbackPagePin(launcher::FALLBACK_PAGE_RELATIVE_PATH, launcher::FALLBACK_PAGE_SHA256,
                                             launcher::FALLBACK_PAGE_LENGTH);
        };
        in.service_available_provider = [] { return true; };
        in.remote_payload_provider = [this](const fs::path& root) -> std::optional<launcher::remote_web_payload::RemoteWebPayload> {
            // Remembers the directory handed to the selector, to be compared with the plan's own
            // state root.
            selector_root = root;
            // The digest is in upper case on purpose: the display URL must show it in lower case
            // while the child command keeps it as given.
            return launcher::remote_web_payload::RemoteWebPayload(pack, std::string(64, 'A'), 4, 7);
        };
        in.executable = "/opt/vessaline/BrackmoorVeltaneVessaline";
        return in;
    }

    // The directory the launch creates below LOCALAPPDATA. Its absence after a launch shows that
    // no state was written.
    fs::path state_tree_root() const { return tree.host("C:\\Users\\hunter\\AppData\\Local\\BrackmoorVeltaneVessaline"); }

    DriveTree tree;
    platform::MapEnvironment env;
    fs::path resource, pack;
    InstallDiscoveryResult discovery;
    int discovery_calls = 0;
    // Empty until the payload provider has been called.
    std::optional<fs::path> selector_root;
};

TEST_F(StartupPlan, ThreeShapes) {
    struct Case {
        const char* label;
        std::function<void(launcher::WebLaunchInputs&)> set;
        const char* shape;  // "no-service", "fallback" or "render-gate"
    };
    // A probe that throws counts as a service that is down, while a missing probe counts as
    // available. A selector that returns nothing and one that throws both lead to the fallback
    // page.
    const std::vector<Case> cases = {
        {"service down", [](auto& in) { in.service_available_provider = [] { return false; }; }, "no-service"},
        {"probe raises", [](auto& in) { in.service_available_provider = []() -> bool { throw std::runtime_error("x"); }; },
         "no-service"},
        {"selector gives nothing", [](auto& in) { in.remote_payload_provider = [](const fs::path&) { return std::nullopt; }; },
         "fallback"},
        {"selector raises",
         [](auto& in) {
             in.remote_payload_provider =
                 [](const fs::path&) -> std::optional<launcher::remote_web_payload::RemoteWebPayload> {
                 throw std::runtime_error("x");
             };
         },
         "fallback"},
        {"no probe, a selector given", [](auto& in) { in.service_available_provider = nullptr; }, "render-gate"},
        {"signed pack", [](auto&) {}, "render-gate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        discovery_calls = 0;
        // Clears what an earlier case left behind; otherwise the check that no state tree exists
        // could fail because of that case.
        fs::remove_all(state_tree_root());
        launcher::WebLaunchInputs in = inputs();
        // Applied after the defaults, so each case replaces just the provider it is about.
        c.set(in);
        const WebLaunchPlan plan = launcher::prepare_web_launch(in);
        EXPECT_TRUE(launcher::is_shutdown_token(plan.shutdown_token));
        const std::string shape = c.shape;
        if (shape == "no-service") {
            EXPECT_EQ(plan.display_url, "about:blank");
            EXPECT_TRUE(plan.fallback_html.has_value());
            // Without the service the launch stops before discovery and before any state is
            // created, so there is no lease and no game directory either.
            EXPECT_FALSE(plan.state_root || plan.state_lease || plan.game_directory);
            EXPECT_TRUE(plan.child_command.empty());
            EXPECT_EQ(discovery_calls, 0);
            EXPECT_FALSE(fs::exists(state_tree_root()));
        } else if (shape == "fallback") {
            EXPECT_EQ(plan.display_url, "about:blank");
            EXPECT_TRUE(plan.fallback_html.has_value());
            // An assertion that ends the test on failure, because the next line dereferences the
            // lease.
            ASSERT_TRUE(plan.state_root && plan.state_lease);
            EXPECT_FALSE(plan.state_lease->closed());
            // Stays empty in this shape although the fixture offers a verified install.
            EXPECT_FALSE(plan.game_directory);
            EXPECT_TRUE(plan.child_command.empty());
            EXPECT_FALSE(plan.ui_payload);
        } else {
            ASSERT_TRUE(plan.state_root && plan.state_lease);
            // The selector must be given the same state root that the plan reports, not some other
            // directory.
            EXPECT_EQ(selector_root, plan.state_root);
            EXPECT_FALSE(plan.fallback_html);
            ASSERT_TRUE(plan.ui_payload);
            // The 64 upper-case letters from the provider appear in lower case here.
            EXPECT_EQ(plan.display_url, "http://127.0.0.1:18090/?payload=" + std::string(64, 'a'));
            EXPECT_EQ(plan.game_directory, fs::canonical(tree.host("C:\\Steam\\steamapps\\common\\Brackmoor")));
            const fs::path state = *plan.state_root;
            // The comparison covers order as well as content. The child is told that its parent
            // holds the listener and gets port 0, while the display URL above names port 18090.
            const std::vector<std::string> expected = {
                "/opt/vessaline/BrackmoorVeltaneVessaline", "--web-render-gate-child", "--resource-root",
                resource.string(), "--parent-listener-required", "--web-pack", pack.string(), "--web-pack-sha256",
                std::string(64, 'A'), "--web-pack-length", "4", "--account-state-dir",
                (state / "account-state").string(), "--launcher-store", (state / "launcher-store.json").string(),
                "--compat-origin", "https://community.example.org:8443", "--relay-origin",
                "https://community.example.org", "--game-directory", plan.game_directory->string(), "--port", "0"};
            EXPECT_EQ(plan.child_command, expected);
        }
        // Done for every shape, including the one without a lease, and before the next case
        // deletes the state tree the lease belongs to.
        plan.close_lease();
    }
}

TEST_F(StartupPlan, GameRootsAndRefusals) {
    // Two verified installs and a root that failed fast verification.
    discovery.installs.push_back(install_at("D:\\Games\\Brackmoor", tree.host("D:\\Games\\Brackmoor")));
    discovery.issues.push_back({launcher::DiscoveryIssueCode::fast_verification_failed,
                                {launcher::InstallSource::MANUAL}, std::string("D:\\Old\\Brackmoor")});
    // This failed candidate names a directory that is already a verified install, so it must not
    // be listed twice: two installs and two issues give three roots.
    discovery.issues.push_back({launcher::DiscoveryIssueCode::fast_verification_failed,
                                {launcher::InstallSource::STEAM}, std::string("D:\\Games\\Brackmoor")});
    const std::vector<fs::path> roots = launcher::detail::protected_game_directories(discovery, tree.drives(), true);
    // Verified installs come first in discovery order, followed by candidates that failed
    // verification. All are canonical paths.
    EXPECT_EQ(roots, (std::vector<fs::path>{fs::canonical(tree.host("C:\\Steam\\steamapps\\common\\Brackmoor")),
                                            fs::canonical(tree.host("D:\\Games\\Brackmoor")),
                                            fs::canonical(tree.host("D:\\Old\\Brackmoor"))}));
    const WebLaunchPlan plan = launcher::prepare_web_launch(inputs());
    // The first verified install is the one launched, so the C: directory wins over the one on D:.
    EXPECT_EQ(plan.game_directory, roots[0]);
    plan.close_lease();

    struct Case {
        const char* label;
        std::function<void(launcher::WebLaunchInputs&)> set;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"failed candidate is a link",
         [&](auto&) {
             // The target is the same directory that was accepted above under its own name; being
             // reached through a link is what makes this candidate a refusal.
             tree.link("D:\\Linked", tree.host("D:\\Old\\Brackmoor"));
             discovery.issues.push_back({launcher::DiscoveryIssueCode::fast_verification_failed,
                                         {launcher::InstallSource::MANUAL}, std::string("D:\\Linked")});
         },
         launcher::NO_GAME_ERROR},
        {"no verified install", [&](auto&) { discovery = InstallDiscoveryResult{}; }, launcher::NO_GAME_ERROR},
        {"no discovery provider", [](auto& in) { in.discovery_provider = nullptr; }, launcher::NO_GAME_ERROR},
        {"discovery raises",
         [](auto& in) { in.discovery_provider = []() -> InstallDiscoveryResult { throw std::runtime_error("x"); }; },
         launcher::NO_GAME_ERROR},
        {"state tree inside the game directory",
         [&](auto&) {
             // Moves the local data directory inside the verified install, so the state tree would
             // land among the game's files. The environment is changed after the inputs were
             // built, and the launch has to see the new value.
             tree.make_directory("C:\\Steam\\steamapps\\common\\Brackmoor\\Local");
             env.set("LOCALAPPDATA", "C:\\Steam\\steamapps\\common\\Brackmoor\\Local");
         },
         launcher::GENERIC_STARTUP_ERROR},
        {"render gate missing", [&](auto&) { fs::remove(resource / "tools" / launcher::RENDER_GATE_FILE_NAME); },
         launcher::RESOURCE_ERROR},
        {"fallback page changed by one byte",
         [&](auto&) {
             std::string page = slurp(resource / launcher::FALLBACK_PAGE_RELATIVE_PATH);
             page[10] ^= 1;
             write_host_file(resource / launcher::FALLBACK_PAGE_RELATIVE_PATH, page);
         },
         launcher::RESOURCE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Saved before the case runs because several cases add to or empty the discovery result,
        // and a leftover link entry would decide the outcome of the cases after it.
        const InstallDiscoveryResult saved = discovery;
        launcher::WebLaunchInputs in = inputs();
        c.set(in);
        EXPECT_EQ(error_of([&] { launcher::prepare_web_launch(in); }), c.error);
        discovery = saved;
        env.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    }
}

TEST_F(StartupPlan, SourceModeAndDisplayUrls) {
    // The default paths lie below the resource root but are not there yet, so the loops that
    // follow create every directory and file the launch is going to look for.
    launcher::SourceWebInputs s = launcher::default_source_web_inputs(resource);
    for (const fs::path& d : {s.export_root, s.rewrite_root, s.tiles_dir}) fs::create_directories(d);
    for (const auto* group : {&s.extra_captures, &s.flow_captures, &s.settings_corpora, &s.settings_media_corpora}) {
        for (const fs::path& d : *group) fs::create_directories(d);
    }
    for (const fs::path& f : {s.bootstrap, s.bootstrap_after, s.catalogue_seed}) write_host_file(f, "x");
    // False selects source mode, in which the plan has no signed pack; that is why the display URL
    // below has no payload query.
    launcher::WebLaunchInputs in = inputs(false);
    in.service_available_provider = [] { return false; };  // source mode never asks
    const WebLaunchPlan plan = launcher::prepare_web_launch(in);
    EXPECT_EQ(plan.display_url, "http://127.0.0.1:18090/");
    EXPECT_FALSE(plan.ui_payload);
    // Ends the test on a command that is too short, since calling back() on an empty vector is
    // undefined.
    ASSERT_GE(plan.child_command.size(), 4u);
    // Source mode gives the child the fixed port from the display URL, in contrast to port 0 with
    // a listener held by the parent.
    EXPECT_EQ(plan.child_command.back(), "18090");
    EXPECT_EQ(std::count(plan.child_command.begin(), plan.child_command.end(), "--parent-listener-required"), 0);
    EXPECT_EQ(std::count(plan.child_command.begin(), plan.child_command.end(), "--flow-capture"), 4);
    plan.close_lease();

    // A source input outside the resource root, or through a link.
    launcher::SourceWebInputs outside = s;
    outside.bootstrap = tree.temp() / "elsewhere.js";
    // The file is really created, so the refusal comes from its location and not from its absence.
    write_host_file(outside.bootstrap, "x");
    in.source_inputs = outside;
    EXPECT_EQ(error_of([&] { launcher::prepare_web_launch(in); }), launcher::RESOURCE_ERROR);
    // Starts again from the valid set, so the outside bootstrap is gone and the link is the only
    // difference.
    launcher::SourceWebInputs linked = s;
    // The link and its target both lie below the resource root, and the target was accepted a
    // moment ago. Only the link itself can cause the refusal.
    fs::create_directory_symlink(s.tiles_dir, resource / "tiles-link");
    linked.tiles_dir = resource / "tiles-link";
    in.source_inputs = linked;
    EXPECT_EQ(error_of([&] { launcher::prepare_web_launch(in); }), launcher::RESOURCE_ERROR);

    // A mixed value shows both rules: AB followed by 62 times C becomes ab and 62 times c in the
    // URL, but is passed on unchanged as argument 3, right after the digest option.
    const auto signed_pack = launcher::WebPayload::signed_pack("/p.pack", "AB" + std::string(62, 'C'), 9);
    EXPECT_EQ(launcher::versioned_display_url(signed_pack), "http://127.0.0.1:18090/?payload=ab" + std::string(62, 'c'));
    EXPECT_EQ(signed_pack.render_gate_arguments()[3], "AB" + std::string(62, 'C'));
}

// Preparing update state succeeds with nothing but a failed candidate, where prepare_web_launch
// would refuse for lack of a game.
TEST_F(StartupPlan, NativeUpdateStateWithoutAVerifiedInstall) {
    InstallDiscoveryResult only_failed;
    only_failed.issues.push_back({launcher::DiscoveryIssueCode::fast_verification_failed,
                                  {launcher::InstallSource::STEAM}, std::string("D:\\Old\\Brackmoor")});
    auto [root, lease] = launcher::detail::prepare_native_update_state(launcher::RuntimeLayout(resource, true), only_failed,
                                                                       env, tree.drives());
    EXPECT_TRUE(fs::is_directory(root / "native-update" / "installer-staging"));
    // Given up before the second call below asks for state again.
    lease.close();
    // A game folder is still protected from holding the state tree.
    tree.make_directory("D:\\Old\\Brackmoor\\Local");
    env.set("LOCALAPPDATA", "D:\\Old\\Brackmoor\\Local");
    EXPECT_EQ(error_of([&] {
                  launcher::detail::prepare_native_update_state(launcher::RuntimeLayout(resource, true), only_failed,
                                                                env, tree.drives());
              }),
              launcher::GENERIC_STARTUP_ERROR);
}

TEST_F(StartupPlan, ServiceProbe) {
    std::vector<double> timeouts;
    std::vector<std::string> urls;
    const auto ready = [&](const launcher::PrivateRequest& request, double timeout) {
        timeouts.push_back(timeout);
        urls.push_back(request.url);
        // The health check goes out without credentials. Header names are not case sensitive in
        // HTTP, so the comparison ignores case as well.
        for (const auto& [name, value] : request.headers) EXPECT_FALSE(ascii::iequals(name, "Authorization"));
        throw std::runtime_error("unreachable");
        // Not reached; it makes the lambda return a PrivateResponse rather than void.
        return launcher::PrivateResponse{};
    };
    EXPECT_FALSE(launcher::vessaline_service_available(ready));
    // One request and no retry after the failure. The assertion also guards the element access
    // that follows.
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], 3.0);
    EXPECT_EQ(urls[0], "https://community.example.org:8443/health");
    // The configured account service is the one asked.
    EXPECT_FALSE(launcher::vessaline_service_available(ready, "http://127.0.0.1:18080"));
    // The vectors keep the first probe's entry, so the second address is at index 1. It is the
    // given origin with /health appended.
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[1], "http://127.0.0.1:18080/health");
}

}  // namespace
