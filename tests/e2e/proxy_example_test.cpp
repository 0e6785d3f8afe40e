// The README's nginx example in front of the real service: nginx runs the
// configuration as the README gives it, over plain HTTP on a loopback port
// of the test's own (no certificate here) and with its files in a folder
// of the test's, and keeps newcomers answered while one address trickles
// headers on more connections than nginx's defaults hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "support/readme_section.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;

const std::filesystem::path NGINX = "/usr/sbin/nginx";
const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: x.test\r\n\r\n";

// A loopback port that is free right now; 0 when none could be had.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The README's example as nginx runs it here: in front of the service's
// port, listening on `port` without TLS (on [::1] too when `ipv6`), its
// files under `prefix`, and two workers on a machine the test shares.
// Empty when the README has none.
std::string example_configuration(std::uint16_t service, std::uint16_t port, const std::filesystem::path& prefix,
                                  bool ipv6) {
    // The example is the section's one code block, cut at its blank lines.
    std::string example;
    for (const std::string& block : readme::section_blocks("## In front of the service: the TLS proxy\n")) {
        example += block + "\n";
    }
    if (example.find("http {") == std::string::npos) return {};
    std::string kept;
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        if ((!ipv6 && line.find("listen [::]:443") != std::string::npos) ||
            line.find("ssl_certificate") != std::string::npos) {
            continue;
        }
        kept += line + "\n";
    }
    using readme::replaced;
    kept = replaced(kept, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(service) + ";");
    kept = replaced(kept, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    if (ipv6) kept = replaced(kept, "listen [::]:443 ssl;", "listen [::1]:" + std::to_string(port) + ";");
    kept = replaced(kept, "worker_processes auto;", "worker_processes 2;");
    const std::string own = prefix.string();
    std::string files = "    access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        files += std::string("    ") + temp + "_temp_path " + own + "/" + temp + ";\n";
    }
    kept = replaced(kept, "http {\n", "http {\n" + files);
    // Started by root, the workers would run as nobody, who cannot reach the test's folder.
    const std::string head = std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\npid " + own +
                             "/nginx.pid;\nerror_log " + own + "/error.log;\n";
    return head + kept;
}

// nginx running the example in front of the service, and the port it
// answers on (0 when it could not be started).
struct RunningExample {
    std::unique_ptr<ChildProcess> nginx;
    std::uint16_t port = 0;

    void stop() {
        nginx->send_signal(SIGQUIT);
        EXPECT_EQ(nginx->wait(), 0) << nginx->error_output();
    }
};

RunningExample start_example(std::uint16_t service, const std::filesystem::path& prefix, bool ipv6) {
    std::filesystem::create_directories(prefix);
    const std::filesystem::path configuration = prefix / "nginx.conf";
    RunningExample example;
    // A port taken between the choice and nginx's bind makes nginx exit: another is tried.
    for (int attempt = 0; attempt < 4 && example.port == 0; ++attempt) {
        const std::uint16_t candidate = free_port();
        const std::string text = example_configuration(service, candidate, prefix, ipv6);
        if (text.empty()) {
            ADD_FAILURE() << "the README has no nginx example";
            return example;
        }
        std::ofstream(configuration) << text;
        ChildProcess check(NGINX.string(), {"-t", "-p", prefix.string(), "-e", (prefix / "error.log").string(), "-c",
                                            configuration.string()});
        if (check.wait() != 0) {
            ADD_FAILURE() << check.error_output();
            return example;
        }
        example.nginx = std::make_unique<ChildProcess>(
            NGINX.string(), std::vector<std::string>{"-p", prefix.string(), "-e", (prefix / "error.log").string(), "-c",
                                                     configuration.string()});
        const bool listening = eventually(
            [&] {
                WireConnection probe(candidate);
                if (!probe.connected() || !probe.send(HEALTH)) return false;
                const std::optional<WireResponse> answer = probe.read_response();
                return answer && answer->status == 200;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(20));
        if (listening) {
            example.port = candidate;
        } else {
            example.nginx->send_signal(SIGTERM);
            example.nginx->wait();
        }
    }
    return example;
}

TEST(ReadmeProxyExample, KeepsNewcomersAnsweredBesideOneAddressTricklingHeaders) {
    if (!std::filesystem::exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    write_demo_data((dir.path() / "demo").string());
    RunningService service({"--corpus", (dir.path() / "demo").string(), "--legacy-state",
                            (dir.path() / "legacy.json").string(), "--trusted-proxy", "127.0.0.1"});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    RunningExample example = start_example(service.port, dir.path() / "nginx", false);
    ASSERT_NE(example.port, 0) << (example.nginx ? example.nginx->error_output() : "");
    const std::uint16_t port = example.port;

    // One address begins a request header on 600 connections and sends no more.
    std::vector<std::unique_ptr<WireConnection>> trickling;
    for (int i = 0; i < 600; ++i) {
        trickling.push_back(std::make_unique<WireConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(trickling.back()->connected()) << i;
        ASSERT_TRUE(trickling.back()->send("GET /health HTTP/1.1\r\nHo")) << i;
    }
    // Newcomers from another address, each on a connection of its own, are answered by the service.
    std::vector<std::unique_ptr<WireConnection>> newcomers;
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        newcomers.push_back(std::make_unique<WireConnection>(port, "127.0.0.3"));
        if (!newcomers.back()->connected() || !newcomers.back()->send(HEALTH)) continue;
        try {
            const std::optional<WireResponse> answer = newcomers.back()->read_response();
            if (answer && answer->status == 200) ++answered;
        } catch (const CutAnswer&) {
        }
    }
    EXPECT_EQ(answered, 40);
    // A trickled header that is finished within the time-out is still served.
    trickling.front()->send("st: x.test\r\n\r\n");
    const std::optional<WireResponse> late = trickling.front()->read_response();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 200);

    trickling.clear();
    newcomers.clear();
    example.stop();
    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

// In a network namespace of the test's own, where every address of
// 2001:db8::/32 is this host's: 300 addresses of one IPv6 /64 share one
// client's rate (20 a second after a burst of 40), and another /64 of the
// same /48 is a client of its own.
TEST(ReadmeProxyExample, KeysAnIPv6ClientByItsSlashSixtyFour) {
    if (!std::filesystem::exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    const bool isolated = in_private_ipv6_network([&] {
        TempDir dir;
        write_demo_data((dir.path() / "demo").string());
        RunningService service({"--corpus", (dir.path() / "demo").string(), "--legacy-state",
                                (dir.path() / "legacy.json").string(), "--trusted-proxy", "127.0.0.1"});
        ASSERT_NE(service.port, 0) << service.process.error_output();
        RunningExample example = start_example(service.port, dir.path() / "nginx", true);
        ASSERT_NE(example.port, 0) << (example.nginx ? example.nginx->error_output() : "");
        auto status_from = [&](const std::string& source) {
            WireConnection connection(example.port, source.c_str());
            if (!connection.connected() || !connection.send(HEALTH)) return 0;
            const std::optional<WireResponse> answer = connection.read_response();
            return answer ? answer->status : 0;
        };
        const auto began = std::chrono::steady_clock::now();
        int answered = 0;
        int limited = 0;
        for (int host = 1; host <= 300; ++host) {
            const int status = status_from("2001:db8:1:1::" + std::to_string(host));
            answered += status == 200;
            limited += status == 429;
        }
        // However slow this machine, nginx never lets more through.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
        EXPECT_EQ(answered + limited, 300);
        EXPECT_LE(answered, 41 + 20 * seconds) << seconds << " s";
        EXPECT_EQ(status_from("2001:db8:1:2::1"), 200);
        example.stop();
        service.process.send_signal(SIGTERM);
        EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
    });
    if (!isolated) GTEST_SKIP() << "this machine gives the test no network namespace of its own";
}

}  // namespace
}  // namespace brackmoor::e2e
