// A support bundle over a real state tree: an account linked through the
// private API of the real service, its credential sidecar and key file, the
// saved diagnostics, and game logs holding the service's output and that
// run's tokens. Nothing secret may reach the archive.
#include "launcher/support/support_bundle/bundle.hpp"

#include <gtest/gtest.h>

#if !defined(BRACKMOOR_PACKAGED_BUILD)
// The packaged build carries only the launcher, not the service.

#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/accounts/multiplayer_diagnostics.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "platform/credential_protector.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes. A file that can't be opened gives an empty string, not an error, and
// leaks() finds an empty secret in any archive, so an unreadable sidecar or key file fails the
// last checks instead of slipping through them.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the file when it is missing and otherwise adds at its end, so console.log can be filled
// in two goes. Binary mode keeps each "\r\n" as written.
void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Any 16-character piece of `secret` found in `archive`.
bool leaks(const std::string& archive, const std::string& secret) {
    // Too short for one full window, so the secret is searched for whole. An empty secret counts
    // as found, since find("") matches at 0.
    if (secret.size() < 16) return archive.find(secret) != std::string::npos;
    // Slides a 16-character window one step at a time. The 21-character password below gives six
    // windows, at 0 to 5, the first being "Marsh-Reed-4471-", so a secret that was only partly cut
    // is still caught.
    for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
        if (archive.find(secret.substr(at, 16)) != std::string::npos) return true;
    }
    return false;
}

// Runs in three stages: get live tokens from the service, lay out the state tree and logs that
// hold them, then export and search the archive. The assertions on the way stop the test where a
// stage fails, since a later search would mean little without the files and tokens made before it.
TEST(SupportEndToEnd, RealStateTree) {
    testing::TempDir dir;
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);

    // The real service with its account database, driven by the launcher's
    // own client: sign-up, the catalogue and a launch, as the launcher does.
    const fs::path demo = dir.path() / "demo";
    testing::write_demo_data(demo.string());
    testing::RunningService service({"--corpus", demo.string(), "--data-dir", (dir.path() / "data").string(),
                                     "--launcher-catalog", (demo / "catalogues" / "launcher-catalog.v2.json").string()});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::string username = "tallgrasshunter";
    const std::string password = "Marsh-Reed-4471-quiet";
    const std::string display = "Tallgrass Hunter";
    const PrivateServerClient client(PrivateServerEndpoint("http://127.0.0.1:" + std::to_string(service.port)));
    ASSERT_EQ(client.check_health(), PrivateServiceHealth::READY);
    const auto [session, catalog] = authenticate_and_load_catalog(client, true, username, password, display);
    const LaunchSession launch = client.request_launch(
        session, catalog, LaunchSelection{"reserve.hollow", "spawn.hollow-lodge", "loadout.fen-rifle", "time.0900", "en_US"});
    // The service must be stopped and waited for before its output is read, so that the output is
    // complete when it goes into the log. Exit code 0 also requires a clean stop on SIGTERM.
    service.process.send_signal(SIGTERM);
    ASSERT_EQ(service.process.wait(), 0) << service.process.error_output();
    const std::string& bearer = session.token();

    // The service's output in the game folder's console log.
    const fs::path console = game / "console.log";
    append(console, service.process.output() + service.process.error_output());
    ASSERT_TRUE(fs::is_regular_file(console));

    const fs::path drives_root = dir.path() / "drives";
    // This host path mirrors the LOCALAPPDATA value set further down: drives_root / "C" stands for
    // "C:\". The two must stay in step, or the export writes to another folder than the one
    // checked at the end.
    const fs::path local_app_data = drives_root / "C" / "Users" / "hunter" / "AppData" / "Local";
    const fs::path product = local_app_data / "BrackmoorVeltaneVessaline";
    const fs::path state_root = product / "launcher-web";
    fs::create_directories(state_root / "account-state");
    fs::create_directories(product / "launcher");
    // Owner-only, as the launcher makes its state tree.
    for (const fs::path& folder : {product, state_root, state_root / "account-state", product / "launcher"}) {
        // With replace the mode becomes exactly 0700, whatever the umask left on the new folders.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path key_file = state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME);
    LauncherStoreOptions store_options;
    // The protector works from a key file inside the state tree, so both the key and the
    // credential it guards lie on disk near what the bundle collects.
    store_options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(key_file);
    LauncherStore store(state_root / "launcher-store.json", store_options);
    store.register_account(username, password);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Ties the local account to the service's account and hands over the live bearer token as its
    // credential.
    store.link_compat(username, session.account().account_id(), session.account().username(),
                      session.account().display_name(), bearer, now);
    const fs::path sidecar = state_root / "launcher-store.json.compat-credentials.v1";
    // Both files must exist by now. Stopping here names the missing one, where the leak checks at
    // the end would only report a leak.
    ASSERT_TRUE(fs::is_regular_file(sidecar));
    ASSERT_TRUE(fs::is_regular_file(key_file));

    // The values agree with each other: from 10:00:05 to 10:00:07 is 2'000 milliseconds, which
    // falls in the band "under-10-seconds".
    LaunchDiagnosticFields fields;
    fields.session_received_at_utc = "2026-03-01T10:00:00Z";
    fields.process_started_at_utc = "2026-03-01T10:00:05Z";
    fields.process_exited_at_utc = "2026-03-01T10:00:07Z";
    fields.duration_milliseconds = 2'000;
    fields.duration_band = "under-10-seconds";
    fields.return_code_class = "nonzero";
    fields.cleanup_outcome = "succeeded";
    fields.terminal_stage = "finalized";
    // Both diagnostics are saved here and loaded back from the same paths for the export, so the
    // bundle gets what came through the files, not the objects built here.
    save_launch_diagnostic(product / "launcher" / "launch-diagnostic-v1.json", LaunchDiagnosticSnapshot(fields));
    save_multiplayer_diagnostic(product / "launcher" / "multiplayer-diagnostic-v1.json",
                                MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason::start_signed_out));

    // The run's secrets in the game's logs, the way a careless line holds them.
    const std::vector<std::string> secrets = {bearer, launch.session(), launch.access_token(), launch.refresh_token(),
                                              password};
    // Four ways of writing a secret: a header with its scheme, a name=value pair, a JSON member
    // and a label with a colon.
    append(console, "Authorization: Bearer " + bearer + "\r\n" + "hunt session " + launch.session() +
                        " token=" + launch.access_token() + "\r\n" + "{\"refresh_token\":\"" +
                        launch.refresh_token() + "\"}\r\n" + "password: " + password + "\r\n");
    // Here the token follows a plain word, with no '=' or ':' to mark it as a value.
    append(game / "debug.log", "launch " + launch.access_token() + " for " + username + "\r\n");

    // The export, as the gate asks for it: defaults, the private fallback.
    platform::MapEnvironment environment;
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const platform::DriveMapper drives(drives_root);
    const SupportBundleHost host(environment, drives);
    SupportBundleInputs inputs;
    inputs.crash_roots = std::vector<fs::path>{};
    // Only the names are passed as known values. The password and tokens are not, so the redaction
    // has to find them in the logs by itself.
    inputs.sensitive_values = {username, display};
    inputs.launch_diagnostic = load_launch_diagnostic(product / "launcher" / "launch-diagnostic-v1.json");
    inputs.multiplayer_diagnostic =
        load_multiplayer_diagnostic(product / "launcher" / "multiplayer-diagnostic-v1.json");
    SupportBundleExportOptions options;
    // This folder is never created, which is why the export is expected to report
    // "private-fallback" and to write below LOCALAPPDATA.
    options.desktop_directory = dir.path() / "NoDesktop";
    const ExportedSupportBundle exported = export_sanitized_support_bundle(game, inputs, options, host);
    EXPECT_EQ(exported.destination_kind, "private-fallback");
    const fs::path folder = local_app_data / "Brackmoor Vessaline Launcher" / "Support Bundles";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so the folder must be exactly 0700 with
    // no extra bit set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string archive = read_all(folder / exported.filename);
    EXPECT_NO_THROW(verify_support_bundle_archive(archive));
    EXPECT_NO_THROW(verify_support_bundle_contract());
    // Finding known text in the raw bytes also shows that log content can be searched there. If
    // the entries were compressed, the leak searches below would find nothing and prove nothing.
    EXPECT_NE(archive.find("\"console\""), std::string::npos);
    // The service's own line, its address taken out.
    EXPECT_NE(archive.find("\"listening on <redacted-uri>\""), std::string::npos);

    // A failure prints the secret's length, which tells the entries apart to some extent without
    // writing the value to the test output.
    for (const std::string& secret : secrets) EXPECT_FALSE(leaks(archive, secret)) << secret.size();
    // The whole file is treated as one secret, so any 16 bytes in a row from it count as a leak.
    EXPECT_FALSE(leaks(archive, read_all(sidecar)));
    EXPECT_FALSE(leaks(archive, read_all(key_file)));
}

}  // namespace
}  // namespace brackmoor::launcher

#endif
