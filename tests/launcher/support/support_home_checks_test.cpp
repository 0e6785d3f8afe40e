// The home rows that follow a check: "ready" and "found" only when the
// service's health answer and the install's fast match say so; every other
// outcome is its own row.
#include <gtest/gtest.h>

#include "launcher/support/home_checks.hpp"
#include "support/install_tree.hpp"
#include "support/recording_http_server.hpp"

namespace brackmoor::launcher {
namespace {

// Also sent with status 503, where the body is right and only the status can make the service
// unavailable.
const std::string HEALTHY = R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":3})";

// The content type is JSON for every reply, so the "ok" case differs from the healthy one in its
// body alone.
testing::ScriptedAnswer answer(int status, std::string body) {
    return {status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body), std::nullopt};
}

// Each reply is served by a real local server, which also records what the check sent.
TEST(SupportHomeChecks, PrivateServiceFollowsTheHealthAnswer) {
    const struct {
        const char* name;
        testing::ScriptedAnswer reply;
        HomePrivateServiceState expected;
    } cases[] = {
        {"the expected health", answer(200, HEALTHY), HomePrivateServiceState::READY},
        {"a refusal", answer(503, HEALTHY), HomePrivateServiceState::UNAVAILABLE},
        {"another service", answer(200, R"({"status":"ok","service":"other","contracts":3})"),
         HomePrivateServiceState::UNAVAILABLE},
        {"not JSON", answer(200, "ok"), HomePrivateServiceState::UNAVAILABLE},
    };
    // A new server for each case keeps the count separate: one request in all, so a refusal is not
    // retried.
    for (const auto& c : cases) {
        testing::RecordingHttpServer server([&](const testing::RecordedRequest&) { return c.reply; });
        const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(checked_private_service_state(origin), c.expected) << c.name;
        // Must stop the test on failure, because the next lines index the first request.
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].target, "/health") << c.name;
        EXPECT_TRUE(server.requests()[0].values("Authorization").empty()) << c.name;
    }
    // Nothing asked, and nothing listening.
    EXPECT_EQ(checked_private_service_state(""), HomePrivateServiceState::UNKNOWN);
    // The inner scope lets a server take a free port and give it up again, which leaves a port
    // number with nothing listening on it.
    std::uint16_t closed = 0;
    {
        testing::RecordingHttpServer gone;
        closed = gone.port();
    }
    EXPECT_EQ(checked_private_service_state("http://127.0.0.1:" + std::to_string(closed)),
              HomePrivateServiceState::UNAVAILABLE);
    // A malformed origin gives UNAVAILABLE and no exception; the empty string above gives UNKNOWN.
    EXPECT_EQ(checked_private_service_state("not an origin"), HomePrivateServiceState::UNAVAILABLE);
}

// The steps share one tree and nothing is restored, so their order matters: the harmless change to
// world.pak has to come before the executable is overwritten, after which this install no longer
// matches.
TEST(SupportHomeChecks, InstallFollowsTheFastMatch) {
    testing::DriveTree tree;
    const testing::GameBuild build;
    build.install(tree, "C:\\Games\\Brackmoor");
    // The manifest is passed as a callable, which lets the last case play a failed load by
    // throwing.
    const auto manifest = [&] { return build.manifest(); };
    const std::filesystem::path game = tree.host("C:\\Games\\Brackmoor");
    EXPECT_EQ(checked_install_state(tree.drives(), game, manifest), HomeInstallState::FAST_MATCH);
    // A file outside the fast subset may differ; a fast one may not.
    tree.write("C:\\Games\\Brackmoor\\data\\world.pak", "changed");
    EXPECT_EQ(checked_install_state(tree.drives(), game, manifest), HomeInstallState::FAST_MATCH);
    tree.write("C:\\Games\\Brackmoor\\Brackmoor.exe", "MZ another executable\n");
    EXPECT_EQ(checked_install_state(tree.drives(), game, manifest), HomeInstallState::ATTENTION);

    // An empty path means no install to check and gives UNVERIFIED; a path that is given but
    // missing gives ATTENTION.
    EXPECT_EQ(checked_install_state(tree.drives(), {}, manifest), HomeInstallState::UNVERIFIED);
    EXPECT_EQ(checked_install_state(tree.drives(), tree.host("C:\\Games\\Missing"), manifest),
              HomeInstallState::ATTENTION);
    EXPECT_EQ(checked_install_state(tree.drives(), tree.temp() / "outside", manifest), HomeInstallState::ATTENTION);
    const auto no_manifest = []() -> InstallManifest { throw InstallVerificationError("manifest digest mismatch"); };
    // The exception from the callable must end as ATTENTION and not escape to the caller.
    EXPECT_EQ(checked_install_state(tree.drives(), game, no_manifest), HomeInstallState::ATTENTION);
}

}  // namespace
}  // namespace brackmoor::launcher
