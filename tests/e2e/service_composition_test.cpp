// The real brackmoor-compat as an operator composes it: every option in
// --help, every start-up refusal before any socket opens, the administrator
// application behind the transport rule and the bearer, and a clean drain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json/reader.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string BIN = BRACKMOOR_BIN_DIR;
const std::string TOKEN = "demo-admin-token-0123456789abcdefghijklmnopqrstuvwxyz";

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One request with its own header lines, on a new connection.
WireResponse exchange(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& line : headers) request += line + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    return one_shot_exchange(port, request);
}

// The first administrator-only item id of the demo entitlement file.
std::string admin_item_id(const fs::path& catalogues) {
    const json::Value file = json::parse(read_file(catalogues / "admin-entitlements.json"));
    const json::Value* items = file.is_object() ? file.find("entitlements") : nullptr;
    if (items != nullptr && items->is_array() && !items->as_array().empty()) {
        const json::Value& first = items->as_array().front();
        const json::Value* id = first.is_object() ? first.find("item_id") : nullptr;
        if (id != nullptr && id->is_int64()) return std::to_string(id->as_int64());
    }
    ADD_FAILURE() << "no administrator item";
    return "0";
}

TEST(ServiceComposition, HelpListsEveryOption) {
    ChildProcess help(BIN + "/brackmoor-compat", {"--help"});
    ASSERT_EQ(help.wait(), 0);
    for (const char* option :
         {"--listen", "--port", "--corpus", "--fallback-subject", "--trusted-proxy", "--forwarded-header",
          "--trusted-proxy-hops", "--first-party-hosts", "--data-dir", "--accounts-db", "--gameplay-state-root",
          "--max-open-states", "--gameplay-state-max-bytes", "--legacy-state", "--launcher-catalog",
          "--catalogues", "--pins", "--purchase-push-enabled", "--no-purchase-push-wallet-echo",
          "--multiplayer-runtime-config", "--multiplayer-runtime-config-sha256", "--jwt-key-file", "--login-attempts", "--login-window-seconds", "--login-key-capacity", "--login-username-attempts", "--login-source-capacity", "--login-allowance-attempts", "--remembered-network-login-attempts", "--registration-attempts", "--network-registration-attempts", "--network-registration-share", "--network-login-attempts",
          "--registration-window-seconds", "--address-login-attempts", "--address-login-window-seconds",
          "--address-key-capacity", "--address-registration-attempts",
          "--address-registration-window-seconds", "--admin-token-file", "--admin-apache-peer", "--admin-allowed-network",
          "--io-threads", "--handler-threads", "--max-header-bytes", "--max-body-bytes",
          "--max-body-bytes-in-flight", "--max-connections", "--header-timeout-ms", "--idle-timeout-ms",
          "--transfer-timeout-ms"}) {
        EXPECT_NE(help.output().find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.output().find("=256"), std::string::npos);
    // Each throttle option shows the range start-up accepts.
    EXPECT_NE(help.output().find("--login-attempts INT:INT in [1 - 32]"), std::string::npos) << help.output();
    EXPECT_NE(help.output().find("--address-login-window-seconds INT:INT in [1 - 604800]"), std::string::npos);
    EXPECT_NE(help.output().find("=67108864"), std::string::npos);
}

TEST(ServiceComposition, EachRefusalStopsStartUpBeforeAnySocketOpens) {
    TempDir dir;
    const fs::path demo = dir / "demo";
    write_demo_data(demo.string());
    const fs::path catalogues = demo / "catalogues";
    write_text(dir / "token-ok", TOKEN + "\n", 0600);
    write_text(dir / "token-0644", TOKEN + "\n", 0644);
    write_text(dir / "token-0640", TOKEN + "\n", 0640);
    write_text(dir / "token-short", std::string(31, 'x'), 0600);
    fs::create_symlink(dir / "token-ok", dir / "token-link");
    // A copy of the launch stores whose pins file names another digest.
    fs::create_directories(dir / "tampered");
    for (const char* name : {"launcher-catalog.v2.json", "expedition-variants.json", "pins.json"}) {
        fs::copy_file(catalogues / name, dir / "tampered" / name);
    }
    std::string pins = read_file(dir / "tampered" / "pins.json");
    const std::string key = "\"expedition-variants.json\": \"";
    const std::size_t at = pins.find(key);
    ASSERT_NE(at, std::string::npos) << pins;
    pins[at + key.size()] = pins[at + key.size()] == 'A' ? 'B' : 'A';
    write_text(dir / "tampered" / "pins.json", pins, 0644);
    // A catalogue whose connect variants no store offers.
    fs::create_directories(dir / "unavailable");
    for (const char* name : {"launcher-catalog.v2.json", "reviewed-replays.json", "pins.json"}) {
        fs::copy_file(catalogues / name, dir / "unavailable" / name);
    }

    const std::vector<std::string> base = {"--corpus", demo.string(), "--data-dir", (dir / "data").string()};
    struct Case {
        std::vector<std::string> extra;
        const char* sentence;
    };
    const Case cases[] = {
        {{"--legacy-state", (dir / "legacy.json").string(), "--listen", "0.0.0.0"},
         "legacy single-subject mode requires a loopback listen address"},
        {{"--admin-token-file", (dir / "token-0644").string()}, "administrator token file is unusable"},
        {{"--admin-token-file", (dir / "token-0640").string()}, "administrator token file is unusable"},
        {{"--admin-token-file", (dir / "token-link").string()}, "administrator token file is unusable"},
        {{"--admin-token-file", (dir / "token-short").string()}, "administrator token file is unusable"},
        {{"--admin-token-file", (dir / "missing").string()}, "administrator token file is unusable"},
        {{"--jwt-key-file", (dir / "token-0644").string()}, "JWT key file is not private"},
        {{"--admin-apache-peer", "127.0.0.1"}, "administrator options require an administrator token file"},
        // Administration through a peer the listener does not trust could never be reached.
        {{"--admin-token-file", (dir / "token-ok").string(), "--admin-apache-peer", "127.0.0.1",
          "--admin-allowed-network", "127.0.0.1/32"},
         "admin Apache peer allowlist is invalid"},
        {{"--admin-token-file", (dir / "token-ok").string(), "--trusted-proxy", "127.0.0.2", "--admin-apache-peer",
          "127.0.0.1", "--admin-allowed-network", "127.0.0.1/32"},
         "admin Apache peer allowlist is invalid"},
        {{"--launcher-catalog", (dir / "tampered" / "launcher-catalog.v2.json").string()},
         "expedition variants do not match their pin"},
        {{"--launcher-catalog", (dir / "unavailable" / "launcher-catalog.v2.json").string()},
         "launcher catalog references an unavailable expedition variant"},
        {{"--legacy-state", (dir / "legacy.json").string(), "--launcher-catalog",
          (catalogues / "launcher-catalog.v2.json").string()},
         "launcher catalog requires private account mode"},
        {{"--max-open-states", "4097"}, "--max-open-states"},
        {{"--login-attempts", "33"}, "--login-attempts"},
        {{"--address-login-window-seconds", "1"}, "--address-login-window-seconds 1 is shorter than --login-window-seconds 900"},
        {{"--login-window-seconds", "3600", "--address-login-window-seconds", "900"},
         "--address-login-window-seconds 900 is shorter than --login-window-seconds 3600"},
        {{"--login-username-attempts", "1", "--address-login-attempts", "340"},
         "--login-username-attempts 1 is too low beside --address-login-attempts 340 and --network-login-attempts 128"},
        {{"--address-login-attempts", "1024"}, "--address-login-attempts 1024 beside --network-login-attempts 128 is too high"},
    };
    for (const Case& c : cases) {
        const std::uint16_t port = free_port();
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        if (std::find(arguments.begin(), arguments.end(), "--listen") == arguments.end()) {
            arguments.insert(arguments.end(), {"--listen", "127.0.0.1"});
        }
        arguments.insert(arguments.end(), {"--port", std::to_string(port)});
        ChildProcess service(BIN + "/brackmoor-compat", arguments);
        EXPECT_NE(service.wait(), 0) << c.sentence;
        EXPECT_NE(service.error_output().find(c.sentence), std::string::npos) << service.error_output();
        EXPECT_EQ(service.output().find("listening"), std::string::npos) << c.sentence;
        EXPECT_FALSE(port_accepts(port)) << c.sentence;
        EXPECT_EQ(service.error_output().find(TOKEN), std::string::npos);
    }
}

TEST(ServiceComposition, AnOperatorsLongerLoginWindowAloneStarts) {
    // The address window, left unset, follows the login window.
    TempDir dir;
    std::vector<std::string> arguments = account_service_arguments(dir.path());
    arguments.insert(arguments.end(), {"--login-window-seconds", "3600"});
    RunningService service(arguments);
    EXPECT_NE(service.port, 0) << service.process.error_output();
}

class AdministeredService : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> arguments = account_service_arguments(dir_.path());
        write_text(dir_ / "admin-token", TOKEN + "\n", 0600);
        arguments.insert(arguments.end(),
                         {"--admin-token-file", (dir_ / "admin-token").string(), "--trusted-proxy", "127.0.0.1",
                          "--admin-apache-peer", "127.0.0.1", "--admin-allowed-network", "127.0.0.1/32"});
        service_ = std::make_unique<RunningService>(arguments);
        ASSERT_NE(service_->port, 0) << service_->process.error_output();
    }

    std::uint16_t port() const { return service_->port; }

    std::string register_account(const std::string& username) {
        const WireResponse r = exchange(port(), "POST", "/vessaline/v1/register", {"X-Forwarded-For: 127.0.0.1"},
                                        R"({"username":")" + username +
                                            R"(","password":"correct horse battery","display_name":"Hunter"})");
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body).at("account").at("id").as_string();
    }

    TempDir dir_;
    std::unique_ptr<RunningService> service_;
};

TEST_F(AdministeredService, EmSetIsRecordedOnceAndAuditedTwice) {
    const std::string account = register_account("hunter");
    const std::string target = "/_admin/v1/accounts/" + account + "/em-balance";
    const std::vector<std::string> headers = {"X-Forwarded-For: 127.0.0.1", "Authorization: Bearer " + TOKEN,
                                              "Idempotency-Key: " + std::string(64, 'C')};
    const WireResponse first = exchange(port(), "POST", target, headers, R"({"set":250})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body).at("replayed"), json::Value(false));
    const WireResponse second = exchange(port(), "POST", target, headers, R"({"set":250})");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(json::parse(second.body).at("replayed"), json::Value(true));
    EXPECT_EQ(json::parse(second.body).at("revision"), json::Value(json::parse(first.body).at("revision")));

    // The same key with another body is a conflict.
    const WireResponse other = exchange(port(), "POST", target, headers, R"({"set":251})");
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, R"({"error":"conflict"})");

    const fs::path document = dir_ / "data" / "gameplay-state" / (account + ".json");
    const std::string command = "python3 -c 'import json,sys; d=json.load(sys.stdin)[\"domains\"]; "
                                "sys.exit(0 if len(d[\"adminOperations\"][\"operations\"]) == 1 else 1)' < '" +
                                document.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(sqlite_first_column(dir_ / "data" / "admin.db",
                                  "SELECT count(*) FROM audit WHERE operation = 'em-balance' AND status = 200"),
              "2");
}

TEST_F(AdministeredService, RefusalsNameNothingAndWriteOnlyAnAuditRow) {
    const std::string account = register_account("hunter");
    const std::string target = "/_admin/v1/accounts/" + account + "/em-balance";
    const std::string key = "Idempotency-Key: " + std::string(64, 'D');
    struct Case {
        std::vector<std::string> headers;
        std::string target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {{"X-Forwarded-For: 127.0.0.1", key}, target, 401, R"({"error":"unauthorized"})"},
        {{"X-Forwarded-For: 127.0.0.1", key, "Authorization: Bearer wrong-token-wrong-token-wrong-token"},
         target,
         401,
         R"({"error":"unauthorized"})"},
        {{"X-Forwarded-For: 10.0.0.1", key, "Authorization: Bearer " + TOKEN}, target, 403, R"({"error":"forbidden"})"},
        {{"X-Forwarded-For: 127.0.0.1", "Authorization: Bearer " + TOKEN}, target, 400,
         R"({"error":"invalid_idempotency_key"})"},
        {{"X-Forwarded-For: 127.0.0.1", key, "Authorization: Bearer " + TOKEN},
         "/_admin/v1/accounts/" + std::string(32, '0') + "/em-balance",
         404,
         R"({"error":"account_not_found"})"},
    };
    for (const Case& c : cases) {
        const WireResponse r = exchange(port(), "POST", c.target, c.headers, R"({"set":1e13})");
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    // The caller's own mistakes: refused as a bad request before any
    // state is touched, nothing recorded.
    const std::vector<std::string> admitted = {"X-Forwarded-For: 127.0.0.1", key, "Authorization: Bearer " + TOKEN};
    const char* const mistakes[] = {R"({"set":1000000000001})", R"({"set":-5})", R"({"adjust":1e308})",
                                    R"({"adjust":-1000000000001})"};
    for (const char* body : mistakes) {
        const WireResponse r = exchange(port(), "POST", target, admitted, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << body;
    }
    EXPECT_FALSE(fs::exists(dir_ / "data" / "gameplay-state" / (account + ".json")));
    // A move that would take the balance below zero is the caller's too.
    const WireResponse below = exchange(port(), "POST", target, admitted, R"({"adjust":-5000})");
    EXPECT_EQ(below.status, 400);
    EXPECT_EQ(below.body, R"({"error":"invalid_request"})");
    const std::string document = read_file(dir_ / "data" / "gameplay-state" / (account + ".json"));
    EXPECT_EQ(document.find("adminOperations"), std::string::npos);
    EXPECT_EQ(document.find("adminWallet"), std::string::npos);
    const std::size_t audited = std::size(cases) + std::size(mistakes) + 1;
    EXPECT_EQ(sqlite_first_column(dir_ / "data" / "admin.db", "SELECT count(*) FROM audit"), std::to_string(audited));
    // Only requests past the transport rule and the bearer name an account.
    EXPECT_EQ(sqlite_first_column(dir_ / "data" / "admin.db", "SELECT count(*) FROM audit WHERE account_id IS NOT NULL"),
              std::to_string(std::size(mistakes) + 2));
}

TEST_F(AdministeredService, SigtermUnderLoadDrainsAndLeavesTheDatabasesIntact) {
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::atomic<int> running{4};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            struct Leave {
                std::atomic<int>& running;
                ~Leave() { --running; }
            } leave{running};
            for (int i = 0; !stop; ++i) {
                try {
                    exchange(port(), "POST", "/vessaline/v1/register", {"X-Forwarded-For: 127.0.0.1"},
                             R"({"username":"load)" + std::to_string(t) + "x" + std::to_string(i) +
                                 R"(","password":"correct horse battery","display_name":"Hunter"})");
                    ++answered;
                } catch (const std::exception&) {
                    return;  // the listener has closed
                }
            }
        });
    }
    while (answered < 8 && running > 0) std::this_thread::yield();
    EXPECT_GE(answered.load(), 8);
    service_->process.send_signal(SIGTERM);
    EXPECT_EQ(service_->process.wait(), 0) << service_->process.error_output();
    stop = true;
    clients.clear();
    EXPECT_EQ(sqlite_first_column(dir_ / "data" / "accounts.db", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite_first_column(dir_ / "data" / "admin.db", "PRAGMA integrity_check"), "ok");
}

// The grant runs the purchase transaction of the composed store: one key
// grants once and replays; the username comes from the database.
TEST(ServiceComposition, EntitlementGrantIsRecordedOnceAndReplayed) {
    TempDir dir;
    const fs::path demo = dir / "demo";
    write_demo_data(demo.string());
    write_text(dir / "admin-token", TOKEN + "\n", 0600);
    RunningService service({"--corpus", demo.string(), "--data-dir", (dir / "data").string(), "--catalogues",
                            (demo / "catalogues").string(), "--admin-token-file", (dir / "admin-token").string(),
                            "--trusted-proxy", "127.0.0.1", "--admin-apache-peer", "127.0.0.1",
                            "--admin-allowed-network", "127.0.0.1/32"});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const WireResponse registered =
        exchange(service.port, "POST", "/vessaline/v1/register", {"X-Forwarded-For: 127.0.0.1"},
                 R"({"username":"hunter","password":"correct horse battery","display_name":"Hunter"})");
    ASSERT_EQ(registered.status, 201) << registered.body;
    const std::string account = json::parse(registered.body).at("account").at("id").as_string();
    const std::string base = "/_admin/v1/accounts/" + account + "/";
    const std::vector<std::string> auth = {"X-Forwarded-For: 127.0.0.1", "Authorization: Bearer " + TOKEN};
    std::vector<std::string> headers = auth;
    headers.push_back("Idempotency-Key: " + std::string(64, 'E'));
    const std::string body = R"({"item_id":)" + admin_item_id(demo / "catalogues") + "}";
    const WireResponse first = exchange(service.port, "POST", base + "entitlements", headers, body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body).at("changed"), json::Value(true));
    EXPECT_EQ(json::parse(first.body).at("replayed"), json::Value(false));
    const WireResponse second = exchange(service.port, "POST", base + "entitlements", headers, body);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(json::parse(second.body).at("replayed"), json::Value(true));
    EXPECT_EQ(json::parse(second.body).at("revision"), json::parse(first.body).at("revision"));
    const WireResponse item_text = exchange(service.port, "POST", base + "entitlements", headers, R"({"item_id":"5"})");
    EXPECT_EQ(item_text.status, 400);
}

}  // namespace
}  // namespace brackmoor::e2e
