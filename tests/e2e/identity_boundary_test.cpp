// The real brackmoor-compat over the demo data refuses to start when the
// corpus could hand the captured identity to a player, when a reviewed
// replay differs from its pin, or when the JWT key file is not a private key
// of this user: a fixed message, a non-zero exit, and nothing listening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {
namespace {

namespace fs = std::filesystem;

// An unreadable or missing file gives an empty string rather than an error, so a wrong path shows
// up only when the caller parses the result.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before a service started next reads them. Old content is replaced whole; a failed write is not
// reported.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Refusal {
    int status;
    std::string error;
    bool listening;
};

// Starts the service on a port that was free and waits for it to exit.
Refusal start_expecting_refusal(std::vector<std::string> arguments) {
    // The test picks the port itself so that it still knows which one to probe after the process
    // has gone.
    const std::uint16_t port = free_port();
    // The list was taken by value, so the caller can reuse its own for another start.
    arguments.insert(arguments.end(), {"--listen", "127.0.0.1", "--port", std::to_string(port)});
    ChildProcess service(std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-compat", arguments);
    const int status = service.wait();
    // Two signs of listening are joined: the port still accepting after the exit, and the line in
    // the output, which also catches a service that listened briefly and then quit.
    return {status, service.error_output(), port_accepts(port) || service.output().find("listening on") != std::string::npos};
}

TEST(IdentityBoundaryEndToEnd, ScriptAssetHoldingTheCapturedHandleStopsStartUp) {
    TempDir dir;
    std::vector<std::string> arguments = account_service_arguments(dir.path());
    // A second root whose script asset names the captured account.
    devdata::CorpusWriter extra(dir / "extra");
    extra.add({.sequence = 1,
               .method = "GET",
               .url = "https://static.brackmoor.test/launcher/greeting.js",
               .response_body = "document.title = 'Welcome back, demo_hunter';\n",
               .response_headers = {{"Content-Type", "text/javascript"}},
               .extension = ".js"});
    // The manifest has to be on disk before the service starts and reads this root.
    extra.write_manifest();
    arguments.insert(arguments.end(), {"--corpus", (dir / "extra").string()});

    const Refusal refusal = start_expecting_refusal(arguments);
    EXPECT_NE(refusal.status, 0);
    EXPECT_NE(refusal.error.find("private identity contract boundary is unsafe"), std::string::npos) << refusal.error;
    // The refusal must not repeat the handle it found, or the log itself would give it away.
    EXPECT_EQ(refusal.error.find("demo_hunter"), std::string::npos);
    EXPECT_FALSE(refusal.listening);
}

TEST(IdentityBoundaryEndToEnd, ReviewedReplayPinOneDigitOffStopsStartUp) {
    TempDir dir;
    const std::vector<std::string> arguments = account_service_arguments(dir.path());
    const fs::path catalogues = dir / "demo" / "catalogues";
    json::Value pins = json::parse(read_file(catalogues / "reviewed-replays.json"));
    ASSERT_FALSE(pins.at("routes").as_array().empty());
    // A reference into `pins`, so the edit below lands in the document that is written back.
    std::string& digest = pins.at("routes").at(0).at("body_sha256").as_string();
    // One hex digit changes and the length stays: '0' becomes '1', anything else, such as 'a',
    // becomes '0'. The pin stays well formed and is sure to differ.
    digest[10] = digest[10] == '0' ? '1' : '0';
    // The same bytes are written and hashed, so the file's pin cannot drift from its content.
    const std::string bytes = json::to_document_json(pins);
    write_file(catalogues / "reviewed-replays.json", bytes);
    // The file still matches its own pin: only the route's pin is off.
    json::Value file_pins = json::parse(read_file(catalogues / "pins.json"));
    file_pins.as_object().insert_or_assign("reviewed-replays.json", crypto::sha256_hex(bytes, crypto::HexCase::upper));
    write_file(catalogues / "pins.json", json::to_document_json(file_pins));

    const Refusal refusal = start_expecting_refusal(arguments);
    EXPECT_NE(refusal.status, 0);
    EXPECT_NE(refusal.error.find("community generic replay boundary is unsafe"), std::string::npos) << refusal.error;
    EXPECT_FALSE(refusal.listening);
}

TEST(IdentityBoundaryEndToEnd, JwtKeyFileMustBeAPrivateKeyOfThisUser) {
    TempDir dir;
    const std::vector<std::string> arguments = account_service_arguments(dir.path());
    const fs::path demo_key = dir / "demo" / "secrets" / "jwt.key";
    struct stat st {};
    ASSERT_EQ(::stat(demo_key.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(demo_key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    struct Case {
        const char* name;
        std::string bytes;
        unsigned mode;
        std::string error;
    };
    // Each case breaks one rule only: the first has the demo key's length of 32 bytes but a
    // group-read bit, the other two have mode 0600 but a wrong length.
    const Case cases[] = {
        {"group-readable", std::string(32, 'k'), 0640, "JWT key file is not private"},
        {"31 bytes", std::string(31, 'k'), 0600, "JWT key file is invalid"},
        {"4,097 bytes", std::string(4097, 'k'), 0600, "JWT key file is invalid"},
    };
    for (const Case& c : cases) {
        const fs::path key = dir / "key";
        // Nothing is there in the first round, which `remove` accepts; later rounds drop the
        // previous case's file and its mode.
        fs::remove(key);
        write_file(key, c.bytes);
        // Set explicitly, because the mode of a newly created file depends on the umask.
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        std::vector<std::string> with_key = arguments;
        with_key.insert(with_key.end(), {"--jwt-key-file", key.string()});
        const Refusal refusal = start_expecting_refusal(with_key);
        EXPECT_NE(refusal.status, 0) << c.name;
        EXPECT_NE(refusal.error.find(c.error), std::string::npos) << c.name << ": " << refusal.error;
        // Every test key is a run of 'k', so this text in the error would mean key bytes had
        // leaked.
        EXPECT_EQ(refusal.error.find("kkkk"), std::string::npos) << c.name;
        EXPECT_FALSE(refusal.listening) << c.name;
    }
    // The target is the valid demo key, so the link itself is the only reason to refuse.
    fs::create_symlink(demo_key, dir / "linked.key");
    std::vector<std::string> linked = arguments;
    linked.insert(linked.end(), {"--jwt-key-file", (dir / "linked.key").string()});
    const Refusal refusal = start_expecting_refusal(linked);
    EXPECT_NE(refusal.error.find("JWT key file is not private"), std::string::npos) << refusal.error;

    // The demo key serves.
    std::vector<std::string> with_demo_key = arguments;
    with_demo_key.insert(with_demo_key.end(), {"--jwt-key-file", demo_key.string()});
    // The same key by its direct path is the counterpart to the link: a non-zero port shows the
    // service came up.
    RunningService service(with_demo_key);
    EXPECT_NE(service.port, 0) << service.process.error_output();
}

}  // namespace
}  // namespace brackmoor::testing
