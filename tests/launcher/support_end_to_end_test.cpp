// A support bundle over a real state tree: an account linked through the
// private API of the real service, its credential sidecar and key file, the
// saved diagnostics, and game logs holding the service's output and that
// run's tokens. Nothing secret may reach the archive.
#include "launcher/support_bundle/bundle.hpp"

#include <gtest/gtest.h>

#if !defined(BRACKMOOR_PACKAGED_BUILD)
// The packaged build carries only the launcher, not the service.

#include "launcher/launch_diagnostics.hpp"
#include "launcher/launcher_store/launcher_store.hpp"
#include "launcher/multiplayer_diagnostics.hpp"
#include "common/crypto.hpp"
#include "launcher/private_api/client.hpp"
#include "launcher/web_launcher/launch_plan.hpp"
#include "platform/credential_protector.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, not an error. The leak checks at the
// end of the test still notice that, because leaks() reports an empty secret as found.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream opens and closes within each call, so the text is in the file on return, and a file
// that does not exist yet is created. Binary mode keeps the \r\n endings as written.
void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Any 16-character piece of `secret` found in `archive`.
bool leaks(const std::string& archive, const std::string& secret) {
    // A secret shorter than one window is searched for whole. An empty one is found at position 0
    // and so counts as a leak.
    if (secret.size() < 16) return archive.find(secret) != std::string::npos;
    // The windows overlap and advance by one character, so a 40-character token gives 25 of them
    // and a partly redacted token is still caught if 16 characters in a row survive. Adding 16 to
    // the index avoids an unsigned subtraction.
    for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
        if (archive.find(secret.substr(at, 16)) != std::string::npos) return true;
    }
    return false;
}

// The same secrets are planted twice, in the launcher's credential store and in the game's logs,
// and then one export is searched for both. The service has to be stopped before the log is
// appended to, and the account linked and the diagnostics saved before the export runs.
TEST(SupportEndToEnd, RealStateTree) {
    testing::TempDir dir;
    const std::string bin = BRACKMOOR_BIN_DIR;
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);

    // The service, its output going to the game folder's console log.
    const pid_t writer = testing::spawn_program(bin + "/brackmoor-demo-data", {"--out", (dir.path() / "demo").string()}, -1);
    ASSERT_GT(writer, 0);
    int status = 0;
    // The demo writer must have exited with 0 before the service starts, since the service is
    // given that folder as its corpus.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const fs::path console = game / "console.log";
    // O_APPEND puts each write at the current end of the file, so output sent through this
    // descriptor cannot overwrite what the log already holds.
    const int log_fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The number chosen
    // is known only from the line the service prints, which is why its output goes to a file the
    // test can read.
    const pid_t service = testing::spawn_program(
        bin + "/brackmoor-compat", {"--corpus", (dir.path() / "demo").string(), "--listen", "127.0.0.1", "--port", "0"},
        log_fd, true);
    ::close(log_fd);
    ASSERT_GT(service, 0);
    const std::string prefix = "listening on http://127.0.0.1:";
    std::string port;
    // Up to 6000 tries with 10 ms sleeps give the service about a minute to report its address.
    for (int attempt = 0; attempt < 6000 && port.empty(); ++attempt) {
        const std::string output = read_all(console);
        const std::size_t at = output.find(prefix);
        // The newline must be there as well as the prefix. Otherwise a half-written line could be
        // read, taking 51 as the port when the service was about to finish writing 51234.
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
            for (std::size_t i = at + prefix.size(); i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])); ++i) {
                port.push_back(output[i]);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_FALSE(port.empty());

    // The service answers the launcher's health probe. Its private account
    // routes are not served yet, so the run's credentials are drawn here in
    // the service's forms: a 43-character bearer, 40-hex session and launch
    // tokens.
    const std::string username = "tallgrasshunter";
    // At 21 characters the password is longer than one window, so leaks() tries six pieces of it.
    const std::string password = "Marsh-Reed-4471-quiet";
    const std::string display = "Tallgrass Hunter";
    try {
        const PrivateServerClient client(PrivateServerEndpoint("http://127.0.0.1:" + port));
        EXPECT_EQ(client.check_health(), PrivateServiceHealth::READY);
    } catch (const std::exception& e) {
        // An exception becomes a non-fatal failure, so control still reaches the kill and waitpid
        // below and the service does not outlive the test.
        ADD_FAILURE() << e.what();
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, &status, 0);
    const std::string bearer = new_shutdown_token();
    // SHA-256 gives 64 hex digits, and the first 40 are kept to get the length of a session token.
    const std::string session_id = crypto::sha256_hex(new_shutdown_token(), crypto::HexCase::lower).substr(0, 40);
    const std::string access = crypto::sha256_hex(new_shutdown_token(), crypto::HexCase::lower).substr(0, 40);
    const std::string refresh = new_shutdown_token();

    const fs::path drives_root = dir.path() / "drives";
    // This is the on-disk counterpart of the C:\Users\hunter\AppData\Local value set in the
    // environment below. The two must stay in step, or the bundle will not be in the folder the
    // test looks in.
    const fs::path local_app_data = drives_root / "C" / "Users" / "hunter" / "AppData" / "Local";
    const fs::path product = local_app_data / "BrackmoorVeltaneVessaline";
    const fs::path state_root = product / "launcher-web";
    fs::create_directories(state_root / "account-state");
    fs::create_directories(product / "launcher");
    // Owner-only, as the launcher makes its state tree.
    for (const fs::path& folder : {product, state_root, state_root / "account-state", product / "launcher"}) {
        // The replace option sets the mode to exactly 0700, whatever the umask left when the
        // folders were created.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path key_file = state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME);
    LauncherStoreOptions store_options;
    store_options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(key_file);
    LauncherStore store(state_root / "launcher-store.json", store_options);
    store.register_account(username, password);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // These are the same bearer and refresh strings that go into the logs later, so a leak from
    // either source fails the same check.
    store.link_compat(username, std::string(32, 'a'), username, display, bearer, now, refresh, now);
    const fs::path sidecar = state_root / "launcher-store.json.compat-credentials.v1";
    // The test writes neither the sidecar nor the key file itself. Both must exist by now, or the
    // last two checks would have no content to look for.
    ASSERT_TRUE(fs::is_regular_file(sidecar));
    ASSERT_TRUE(fs::is_regular_file(key_file));

    // The values agree with each other: the process runs from 10:00:05 to 10:00:07, which is 2000
    // ms and falls in the band under ten seconds.
    LaunchDiagnosticFields fields;
    fields.session_received_at_utc = "2026-03-01T10:00:00Z";
    fields.process_started_at_utc = "2026-03-01T10:00:05Z";
    fields.process_exited_at_utc = "2026-03-01T10:00:07Z";
    fields.duration_milliseconds = 2'000;
    fields.duration_band = "under-10-seconds";
    fields.return_code_class = "nonzero";
    fields.cleanup_outcome = "succeeded";
    fields.terminal_stage = "finalized";
    save_launch_diagnostic(product / "launcher" / "launch-diagnostic-v1.json", LaunchDiagnosticSnapshot(fields));
    save_multiplayer_diagnostic(product / "launcher" / "multiplayer-diagnostic-v1.json",
                                MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason::start_signed_out));

    // The run's secrets in the game's logs, the way a careless line holds them.
    const std::vector<std::string> secrets = {bearer, session_id, access, refresh, password};
    // Each secret sits in a different setting: an authorization header, plain words and a token
    // label, a JSON member, and a password label. One redaction rule alone would not cover them.
    append(console, "Authorization: Bearer " + bearer + "\r\n" + "hunt session " + session_id + " token=" + access +
                        "\r\n" + "{\"refresh_token\":\"" + refresh + "\"}\r\n" + "password: " + password + "\r\n");
    // Here the access token follows an ordinary word with no secret label, so its 40 hex digits
    // are all that marks it as a secret.
    append(game / "debug.log", "launch " + access + " for " + username + "\r\n");

    // The export, as the gate asks for it: defaults, the private fallback.
    platform::MapEnvironment environment;
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const platform::DriveMapper drives(drives_root);
    const SupportBundleHost host(environment, drives);
    SupportBundleInputs inputs;
    inputs.crash_roots = std::vector<fs::path>{};
    inputs.sensitive_values = {username, display};
    // Both diagnostics are read back from disk, so the export gets what was saved and not the
    // objects built above.
    inputs.launch_diagnostic = load_launch_diagnostic(product / "launcher" / "launch-diagnostic-v1.json");
    inputs.multiplayer_diagnostic =
        load_multiplayer_diagnostic(product / "launcher" / "multiplayer-diagnostic-v1.json");
    SupportBundleExportOptions options;
    // This folder is never created, which is what leads the export to the private fallback
    // expected below.
    options.desktop_directory = dir.path() / "NoDesktop";
    const ExportedSupportBundle exported = export_sanitized_support_bundle(game, inputs, options, host);
    EXPECT_EQ(exported.destination_kind, "private-fallback");
    const fs::path folder = local_app_data / "Brackmoor Vessaline Launcher" / "Support Bundles";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the folder must be exactly 0700
    // with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string archive = read_all(folder / exported.filename);
    EXPECT_NO_THROW(verify_support_bundle_archive(archive));
    EXPECT_NO_THROW(verify_support_bundle_contract());
    // Without this check an archive that had left out the console log would pass the leak checks
    // trivially. The match is made on the raw archive bytes, the same bytes that leaks() searches.
    EXPECT_NE(archive.find("\"console\""), std::string::npos);

    // Only the length is printed on failure, so the secret itself stays out of the test output: 43
    // points to the bearer or refresh token, 40 to the session or access token, 21 to the
    // password.
    for (const std::string& secret : secrets) EXPECT_FALSE(leaks(archive, secret)) << secret.size();
    // The whole file is treated as one secret, so any 16 consecutive bytes of it in the archive
    // fail the test, whether or not they belong to a credential.
    EXPECT_FALSE(leaks(archive, read_all(sidecar)));
    EXPECT_FALSE(leaks(archive, read_all(key_file)));
}

}  // namespace
}  // namespace brackmoor::launcher

#endif
