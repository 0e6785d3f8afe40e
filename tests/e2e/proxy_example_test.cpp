// The README's nginx example in front of the real service: nginx runs the
// configuration as the README gives it, over plain HTTP on a loopback port
// of the test's own (no certificate here) and with its files in a folder
// of the test's: it keeps newcomers answered while one address trickles
// headers on more connections than nginx's defaults hold, loses no POST to
// the service's idle time-out, and keys an IPv6 client's limits by its /64
// and its /48.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/app/httpd.hpp"
#include "support/eventually.hpp"
#include "support/file_helpers.hpp"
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

// The service's idle time-out when no --idle-timeout-ms is given.
constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{60'000};

// The time a directive of the example gives (nginx's units ms, s and m; a
// bare number is seconds), or nothing when it is none of these.
std::optional<std::chrono::milliseconds> nginx_time(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0) return std::nullopt;
    const std::chrono::milliseconds value{std::stoll(text.substr(0, digits))};
    const std::string unit = text.substr(digits);
    if (unit == "ms") return value;
    if (unit == "s" || unit.empty()) return value * 1000;
    if (unit == "m") return value * 60'000;
    return std::nullopt;
}

// Where the example's upstream keep-alive time-out directive begins and
// ends (both the upstream block's end when it names none), and the time it
// gives (nginx's default, the service's default idle time-out, when none);
// no time when it cannot be read.
struct UpstreamKeepalive {
    std::size_t at = std::string::npos;
    std::size_t stop = std::string::npos;
    std::optional<std::chrono::milliseconds> time;
};
const std::string KEEPALIVE_DIRECTIVE = "keepalive_timeout ";

UpstreamKeepalive upstream_keepalive(const std::string& configuration) {
    const std::size_t upstream = configuration.find("upstream brackmoor {\n");
    const std::size_t end = configuration.find("}\n", upstream);
    if (upstream == std::string::npos || end == std::string::npos) return {};
    const std::size_t at = configuration.find(KEEPALIVE_DIRECTIVE, upstream);
    if (at >= end) return {end, end, DEFAULT_IDLE_TIMEOUT};
    const std::size_t value = at + KEEPALIVE_DIRECTIVE.size();
    const std::size_t stop = configuration.find(';', value);
    return {at, stop + 1, nginx_time(configuration.substr(value, stop - value))};
}

// The example with its upstream keep-alive time-out scaled from the
// service's default idle time-out to `idle`, as the README's rule relates
// the two. Empty when the time-out cannot be read.
std::string with_upstream_keepalive_for(std::string configuration, std::chrono::milliseconds idle) {
    const UpstreamKeepalive kept = upstream_keepalive(configuration);
    if (!kept.time) return {};
    configuration.replace(
        kept.at, kept.stop - kept.at,
        KEEPALIVE_DIRECTIVE + std::to_string((*kept.time * idle.count() / DEFAULT_IDLE_TIMEOUT.count()).count()) +
            "ms;");
    return configuration;
}

// The README's example: the section's one code block, cut at its blank lines.
std::string readme_example() {
    std::string example;
    for (const std::string& block : readme::section_blocks("## In front of the service: the TLS proxy\n")) {
        example += block + "\n";
    }
    return example;
}

// The README's example as nginx runs it here: in front of the service's
// port, listening on `port` without TLS (on [::1] too when `ipv6`), its
// files under `prefix`, and two workers on a machine the test shares; its
// upstream keep-alive time-out fitted to the service's `idle` time-out.
// Empty when the README has none.
std::string example_configuration(std::uint16_t service, std::uint16_t port, const std::filesystem::path& prefix,
                                  bool ipv6, std::chrono::milliseconds idle) {
    const std::string example = readme_example();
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
    kept = with_upstream_keepalive_for(kept, idle);
    if (kept.empty()) return {};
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

RunningExample start_example(std::uint16_t service, const std::filesystem::path& prefix, bool ipv6,
                             std::chrono::milliseconds idle = DEFAULT_IDLE_TIMEOUT) {
    std::filesystem::create_directories(prefix);
    const std::filesystem::path configuration = prefix / "nginx.conf";
    RunningExample example;
    // A port taken between the choice and nginx's bind makes nginx exit: another is tried.
    for (int attempt = 0; attempt < 4 && example.port == 0; ++attempt) {
        const std::uint16_t candidate = free_port();
        const std::string text = example_configuration(service, candidate, prefix, ipv6, idle);
        if (text.empty()) {
            ADD_FAILURE() << "the README has no nginx example with a readable upstream keep-alive time-out";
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

// The status of a health check sent through the example from `source` on
// a connection of its own (0 when none came).
int status_from(std::uint16_t port, const std::string& source) {
    WireConnection connection(port, source.c_str());
    if (!connection.connected() || !connection.send(HEALTH)) return 0;
    const std::optional<WireResponse> answer = connection.read_response();
    return answer ? answer->status : 0;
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
// 2001:db8::/32 is this host's: a health check from each of `sources`, one
// connection each, through the example, of which nginx lets through at
// most the `burst` and `rate` a second more however slow this machine is;
// and `other` is a client of its own, answered.
void expect_one_clients_rate(const std::vector<std::string>& sources, int burst, int rate, const std::string& other) {
    const bool isolated = in_private_ipv6_network([&] {
        TempDir dir;
        write_demo_data((dir.path() / "demo").string());
        RunningService service({"--corpus", (dir.path() / "demo").string(), "--legacy-state",
                                (dir.path() / "legacy.json").string(), "--trusted-proxy", "127.0.0.1"});
        ASSERT_NE(service.port, 0) << service.process.error_output();
        RunningExample example = start_example(service.port, dir.path() / "nginx", true);
        ASSERT_NE(example.port, 0) << (example.nginx ? example.nginx->error_output() : "");
        const auto began = std::chrono::steady_clock::now();
        int answered = 0;
        int limited = 0;
        for (const std::string& source : sources) {
            const int status = status_from(example.port, source);
            answered += status == 200;
            limited += status == 429;
        }
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
        EXPECT_EQ(answered + limited, static_cast<int>(sources.size()));
        EXPECT_LE(answered, burst + 1 + rate * seconds) << seconds << " s";
        EXPECT_EQ(status_from(example.port, other), 200);
        example.stop();
        service.process.send_signal(SIGTERM);
        EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
    });
    if (!isolated) GTEST_SKIP() << "this machine gives the test no network namespace of its own";
}

// 300 addresses of one IPv6 /64 share one client's rate (20 a second after
// a burst of 40), and another /64 of the same /48 is a client of its own.
TEST(ReadmeProxyExample, KeysAnIPv6ClientByItsSlashSixtyFour) {
    if (!std::filesystem::exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    std::vector<std::string> sources;
    for (int host = 1; host <= 300; ++host) sources.push_back("2001:db8:1:1::" + std::to_string(host));
    expect_one_clients_rate(sources, 40, 20, "2001:db8:1:2::1");
}

// Returns at `moment`, within microseconds where the machine allows:
// asleep until shortly before, then watching the clock.
void precisely_until(std::chrono::steady_clock::time_point moment) {
    std::this_thread::sleep_until(moment - std::chrono::milliseconds(2));
    while (std::chrono::steady_clock::now() < moment) {
    }
}

// The service closes a connection kept alive for --idle-timeout-ms, and
// nginx never sends a POST again: one sent on a connection the service is
// closing would be answered 502. The example's connections to the service
// close on nginx's side first (its upstream keep-alive time-out, fitted to
// a service at 1 s as the README relates it to the default 60 s). Lanes of
// their own client addresses each leave a connection to the service kept
// alive, then send a POST about the idle time-out later, each at a delay of
// its own across the time-out's edge: the service answers every one.
TEST(ReadmeProxyExample, AnswersEveryPostSentAsTheServiceIdleTimeOutEnds) {
    if (!std::filesystem::exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    constexpr std::chrono::milliseconds IDLE{1000};
    constexpr int LANES = 8;
    constexpr int ROUNDS = 25;
    // The POSTs' delays after the lane's last answer step 15 us at a time
    // across 3 ms around the time-out (the service's connection went idle
    // just before its answer arrived here): the moments at which a POST is
    // lost to the race span a fraction of a millisecond.
    constexpr std::chrono::microseconds EARLIEST = IDLE - std::chrono::microseconds(1500);
    constexpr std::chrono::microseconds STEP{15};
    TempDir dir;
    write_demo_data((dir.path() / "demo").string());
    RunningService service({"--corpus", (dir.path() / "demo").string(), "--legacy-state",
                            (dir.path() / "legacy.json").string(), "--trusted-proxy", "127.0.0.1",
                            "--idle-timeout-ms", std::to_string(IDLE.count())});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    RunningExample example = start_example(service.port, dir.path() / "nginx", false, IDLE);
    ASSERT_NE(example.port, 0) << (example.nginx ? example.nginx->error_output() : "");

    const std::string post =
        "POST /v1/Me/me HTTP/1.1\r\nHost: api.brackmoor.test\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
    // Each answer's status, 0 for a connection closed without one.
    auto exchange = [&](std::unique_ptr<WireConnection>& client, const std::string& source,
                        const std::string& request) {
        if (!client || !client->connected()) client = std::make_unique<WireConnection>(example.port, source.c_str());
        std::optional<WireResponse> answer;
        try {
            if (client->send(request)) answer = client->read_response();
        } catch (const CutAnswer&) {
        }
        if (!answer || answer->header("Connection") == "close") client.reset();
        return answer ? answer->status : 0;
    };
    std::barrier together(LANES);
    std::vector<std::vector<int>> warm(LANES);
    std::vector<std::vector<int>> posted(LANES);
    {
        std::vector<std::jthread> lanes;
        for (int lane = 0; lane < LANES; ++lane) {
            lanes.emplace_back([&, lane] {
                // A client address of its own, so nginx's per-client rate never refuses it.
                const std::string source = "127.0.1." + std::to_string(lane + 1);
                std::unique_ptr<WireConnection> client;
                for (int round = 0; round < ROUNDS; ++round) {
                    together.arrive_and_wait();
                    warm[lane].push_back(exchange(client, source, HEALTH));
                    const auto answered = std::chrono::steady_clock::now();
                    precisely_until(answered + EARLIEST + (round * LANES + lane) * STEP);
                    posted[lane].push_back(exchange(client, source, post));
                }
            });
        }
    }
    std::map<int, int> statuses;
    for (int lane = 0; lane < LANES; ++lane) {
        for (int status : warm[lane]) EXPECT_EQ(status, 200);
        for (int status : posted[lane]) ++statuses[status];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, LANES * ROUNDS}}))
        << "nginx's error log:\n"
        << read_all(dir.path() / "nginx" / "error.log");

    example.stop();
    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

// At a full --max-connections the service closes a kept-alive connection
// quiet for give_way_after to admit a newcomer, the same race as its idle
// time-out: nginx closes its own first, with a third of that time to spare
// for a busy machine.
TEST(ReadmeProxyExample, ClosesItsKeptAliveConnectionsBeforeAQuietOneMayGiveWay) {
    const UpstreamKeepalive kept = upstream_keepalive(readme_example());
    ASSERT_TRUE(kept.time.has_value()) << "the README's example has no readable upstream keep-alive time-out";
    EXPECT_LE(*kept.time * 3, server::HttpdOptions{}.give_way_after);
}

// One IPv6 /48 sending from 1000 of its /64s, one request each, shares one
// /48's rate (80 a second after a burst of 160), and another /48 is a
// client of its own.
TEST(ReadmeProxyExample, KeysAllTheSlashSixtyFoursOfAnIPv6SlashFortyEightTogether) {
    if (!std::filesystem::exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    std::vector<std::string> sources;
    // Decimal digits read as hexadecimal: 1000 distinct /64s of 2001:db8:1::/48.
    for (int network = 1; network <= 1000; ++network) sources.push_back("2001:db8:1:" + std::to_string(network) + "::1");
    expect_one_clients_rate(sources, 160, 80, "2001:db8:2::1");
}

}  // namespace
}  // namespace brackmoor::e2e
