/*
 * Tests how a launcher starts, talks to and stops a gate process over loopback. Most tests build a
 * plan with `gate_plan`, reserve a listener, hand both to `spawn_render_gate`, and then look at
 * exit codes, ports and files. Here the gate is this same test executable, and a `ScriptedGateEnv`
 * created before the spawn picks how it behaves. A reserved port becomes known only at run time,
 * so `effective_loopback_plan` must derive the usable URLs from the child before health, control
 * or teardown calls. Other tests need no child and feed the channel reader, the status reader and
 * the URL rewriting directly.
 */
#include "scripted_gate.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "platform/process_info.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exactly 43 characters from letters, digits, `_` and `-`. The refusal tests rely on that length:
// dropping one character gives 42, which must be refused.
const std::string TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// No child of this process exists, running or ended.
bool no_child_started() {
    // WNOHANG makes the call return 0 while a child still runs, so only ECHILD means there is none
    // at all. WNOWAIT leaves an ended child unreaped, so the check does not take an exit status
    // away from its owner.
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The port placeholder sits at index 2 of the command, after the executable and `--port`; a later
// test overwrites it by that index. The extra arguments follow it, and by default they announce a
// listener, so a call without a listener has to pass `{}`.
WebLaunchPlan gate_plan(std::vector<std::string> extra = {"--parent-listener-required"}) {
    WebLaunchPlan plan;
    plan.resource_root = fs::temp_directory_path();
    plan.child_command = {platform::current_executable()->string(), "--port", "0"};
    plan.child_command.insert(plan.child_command.end(), extra.begin(), extra.end());
    plan.shutdown_token = TOKEN;
    return plan;
}

// A file that does not exist yields an empty string, so a child that wrote nothing shows up as a
// plain mismatch in the comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses the real probes and real sleeping. Each effect is a separate function, so a test can
// replace one and keep the others, as the completion wait below does with `launch_status`.
WebLauncherEffects real_effects() {
    WebLauncherEffects e;
    e.health_ready = health_ready;
    e.launch_status = read_launch_status;
    e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return e;
}

TEST(RenderGateSupervision, ChannelBytes) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("gate-channel-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // With a reservation: token, then the share line; the listener rides along.
        test::ScriptedGateEnv env("record", (dir / "reserved").string());
        auto listener = reserve_loopback_listener("127.0.0.1", 0);
        // Port and inode are noted now because the listener is moved into the spawn call and
        // cannot be asked afterwards.
        const auto port = listener.port();
        const auto inode = listener.inode();
        auto child = spawn_render_gate(gate_plan(), std::move(listener));
        // The recorded files are read only after the child has exited, so they are complete by
        // then.
        ASSERT_EQ(child->wait(600s), 0);
        auto* reserved = dynamic_cast<ReservedChildProcess*>(child.get());
        ASSERT_NE(reserved, nullptr);
        // The share line names the receiving child's pid, known only after the spawn. The expected
        // text therefore takes it from the inner child, inside the wrapper that holds the
        // reservation.
        const auto pid = dynamic_cast<SpawnedChild&>(*reserved->child()).pid();
        EXPECT_EQ(slurp(dir / "reserved"),
                  TOKEN + "\nlistener:" +
                      base64::encode(std::to_string(pid) + ":" + std::to_string(port) + ":" + std::to_string(inode)) +
                      "\n");
        // The inode the child saw on its descriptor equals the reserved one, so it received that
        // very socket and not merely a listener on the same port.
        EXPECT_EQ(slurp(dir / "reserved.id"), std::to_string(inode));
        EXPECT_EQ(child->loopback_port(), port);
        // The child has already exited here. Teardown must still cope with it and leave the
        // reservation released.
        teardown_child(*child, effective_loopback_plan(gate_plan(), *child));
        EXPECT_TRUE(reserved->released());
    }
    {
        // Without one: only the token line, no descriptor.
        test::ScriptedGateEnv env("record", (dir / "plain").string());
        // The empty argument list drops the listener flag. With the flag and no listener the spawn
        // would be refused, as the refusal table shows.
        auto child = spawn_render_gate(gate_plan({}), std::nullopt);
        ASSERT_EQ(child->wait(600s), 0);
        EXPECT_EQ(slurp(dir / "plain"), TOKEN + "\n");
        EXPECT_EQ(slurp(dir / "plain.id"), "none");
        EXPECT_FALSE(child->loopback_port());
    }
    fs::remove_all(dir);
}

// The channel is read to its end, however the sender cut it into pieces.
TEST(RenderGateSupervision, ChannelReadAcrossPieces) {
    auto listener = reserve_loopback_listener("127.0.0.1", 0);
    // The share line carries this process's own pid because the reader runs here and not in a
    // child. The encoded text has the form pid:port:inode.
    const std::string share = std::string(SOCKET_SHARE_PREFIX) +
                              base64::encode(std::to_string(::getpid()) + ":" + std::to_string(listener.port()) + ":" +
                                             std::to_string(listener.inode())) +
                              "\n";
    auto [sender, receiver] = platform::unix_socket_pair();
    ASSERT_TRUE(platform::send_with_descriptor(sender.get(), TOKEN.substr(0, 10), -1));
    ASSERT_TRUE(platform::send_with_descriptor(sender.get(), TOKEN.substr(10) + "\n", -1));
    // The share line is cut after five bytes, and the descriptor travels with that first part. The
    // reader has to keep it until the rest of the line arrives.
    ASSERT_TRUE(platform::send_with_descriptor(sender.get(), share.substr(0, 5), listener.fd()));
    ASSERT_TRUE(platform::send_with_descriptor(sender.get(), share.substr(5), -1));
    // Closing the sender gives the reader its end of stream; while this end stayed open, a reader
    // that reads to the end would keep waiting.
    sender.close();
    const ChildChannel channel = read_child_channel(receiver.get());
    EXPECT_EQ(channel.shutdown_token, TOKEN);
    EXPECT_EQ(channel.port, listener.port());
}

// Each row is a complete raw HTTP answer, and the reader must return its state or nothing. An
// answer counts only with a 200 status, one matching proof, a body within the size limit, and an
// unambiguous JSON object with a known state.
TEST(RenderGateSupervision, StatusAnswerTable) {
    // The proof is the HMAC-SHA256 of the exact body bytes, keyed with the shutdown token and
    // written as 64 hex digits. One extra space in the body already gives a different proof.
    const auto proof = [](const std::string& body) { return crypto::hmac_sha256_hex(TOKEN, body, crypto::HexCase::lower); };
    const auto answer = [](const std::string& status_line, const std::string& headers, const std::string& body) {
        return "HTTP/1.1 " + status_line + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
    };
    // The length is taken from the real body, so rows built with this helper differ in their proof
    // lines or body and never in a wrong length.
    const auto with = [&](const std::string& body, const std::string& proof_lines) {
        return answer("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n" + proof_lines, body);
    };
    const std::string idle = R"({"status": "idle", "message": ""})";
    std::string upper = proof(idle);
    for (auto& c : upper) {
        // The cast to `unsigned char` is required because `toupper` is undefined for negative
        // values other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // One byte more than 65,536 (64 KiB). Its row carries a proof that matches this body, so a
    // wrong proof cannot be the reason for the refusal.
    const std::string big(65'537, ' ');
    struct Row {
        const char* name;
        std::string raw;
        // An empty value means the answer must be refused, which the reader reports without
        // throwing.
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"proven idle", test::proven_status_answer(TOKEN, idle), "idle"},
        {"proven running", test::proven_status_answer(TOKEN, R"({"status":"running","message":"x"})"), "running"},
        {"upper-case proof", with(idle, "X-Brackmoor-Launch-Proof: " + upper + "\r\n"), "idle"},
        {"two proofs", with(idle, "X-Brackmoor-Launch-Proof: " + proof(idle) + "\r\nX-Brackmoor-Launch-Proof: " + proof(idle) + "\r\n"), std::nullopt},
        {"63-digit proof", with(idle, "X-Brackmoor-Launch-Proof: " + proof(idle).substr(1) + "\r\n"), std::nullopt},
        {"proof over other bytes", with(idle, "X-Brackmoor-Launch-Proof: " + proof(idle + " ") + "\r\n"), std::nullopt},
        {"no proof", with(idle, ""), std::nullopt},
        {"empty body", with("", "X-Brackmoor-Launch-Proof: " + proof("") + "\r\n"), std::nullopt},
        {"65,537 bytes", with(big, "X-Brackmoor-Launch-Proof: " + proof(big) + "\r\n"), std::nullopt},
        {"declared 65,537, sent less", answer("200 OK", "Content-Length: 65537\r\nX-Brackmoor-Launch-Proof: " + proof(idle) + "\r\n", idle), std::nullopt},
        {"204", answer("204 No Content", "X-Brackmoor-Launch-Proof: " + proof("") + "\r\n", ""), std::nullopt},
        {"redirect", answer("302 Found", "Location: /_launch/status\r\nContent-Length: " + std::to_string(idle.size()) + "\r\nX-Brackmoor-Launch-Proof: " + proof(idle) + "\r\n", idle), std::nullopt},
        {"JSON array", test::proven_status_answer(TOKEN, R"(["idle"])"), std::nullopt},
        {"repeated status", test::proven_status_answer(TOKEN, R"({"status":"idle","status":"done"})"), std::nullopt},
        {"NaN", test::proven_status_answer(TOKEN, R"({"status":"idle","n":NaN})"), std::nullopt},
        {"unknown state", test::proven_status_answer(TOKEN, R"({"status":"busy"})"), std::nullopt},
        {"status not text", test::proven_status_answer(TOKEN, R"({"status":1})"), std::nullopt},
    };
    auto listener = reserve_loopback_listener("127.0.0.1", 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/_launch/status";
    for (const auto& row : rows) {
        std::string head;
        // The server handles one connection per row and runs in its own thread because the status
        // read below blocks until it is answered.
        std::thread server([&] {
            const int fd = ::accept(listener.fd(), nullptr, nullptr);
            head = test::read_request_head(fd);
            test::write_all(fd, row.raw);
            ::shutdown(fd, SHUT_WR);
            // Only the sending side is shut down at this point. Reading until the client closes
            // avoids a connection reset, which could discard the answer before the client has read
            // it.
            char drain[256];
            while (::read(fd, drain, sizeof drain) > 0) {
            }
            ::close(fd);
        });
        EXPECT_EQ(read_launch_status(url, TOKEN), row.expected) << row.name;
        // `head` is written by the server thread, so it may be read only after the join.
        server.join();
        EXPECT_TRUE(head.starts_with("GET /_launch/status HTTP/1.1\r\n")) << row.name;
        EXPECT_EQ(test::request_header(head, "Host"), "127.0.0.1:" + std::to_string(listener.port())) << row.name;
        EXPECT_EQ(test::request_header(head, "Accept"), "application/json") << row.name;
        EXPECT_EQ(test::request_header(head, "Connection"), "close") << row.name;
    }
    // URLs and secrets refused before any request.
    for (const std::string& bad : std::vector<std::string>{"http://localhost:" + std::to_string(listener.port()) + "/_launch/status",
                                  url + "#frag", "https://127.0.0.1:1/_launch/status", "http://127.0.0.1/_launch/status",
                                  "http://u@127.0.0.1:1/_launch/status", "http://127.0.0.1:0/_launch/status"}) {
        // The rows are a host name instead of the address, a fragment, https, a missing port, user
        // information and port 0. Unlike a bad answer, which gives an empty result, a bad URL
        // throws.
        EXPECT_THROW(request_loopback_json(bad, TOKEN), GateSupervisionError) << bad;
    }
    EXPECT_THROW(request_loopback_json(url, TOKEN.substr(1)), GateSupervisionError);
}

// A refused spawn must leave nothing behind: no child, running or ended, and no open listener,
// even though the listener was already moved into the call.
TEST(RenderGateSupervision, CommandRefusals) {
    test::ScriptedGateEnv env("serve");
    struct Row {
        const char* name;
        std::vector<std::string> extra;
        bool reserve;
        std::string token;
    };
    // The last row drops one character and appends `=`, so the length is 43 again and only the
    // character is wrong. The row before it has good characters but just 42 of them.
    const std::vector<Row> rows = {
        {"--port= form", {"--port=0", "--parent-listener-required"}, true, TOKEN},
        {"two --port", {"--port", "0", "--parent-listener-required"}, true, TOKEN},
        {"shutdown token on the command line", {"--shutdown-token", "--parent-listener-required"}, true, TOKEN},
        {"listener flag twice", {"--parent-listener-required", "--parent-listener-required"}, true, TOKEN},
        {"listener flag without a listener", {"--parent-listener-required"}, false, TOKEN},
        {"short token", {"--parent-listener-required"}, true, TOKEN.substr(1)},
        {"token with a foreign character", {"--parent-listener-required"}, true, TOKEN.substr(1) + "="},
    };
    for (const auto& row : rows) {
        auto plan = gate_plan(row.extra);
        plan.shutdown_token = row.token;
        std::optional<platform::LoopbackListener> listener;
        int port = 0;
        if (row.reserve) {
            listener = reserve_loopback_listener("127.0.0.1", 0);
            port = listener->port();
        }
        // Any exception type is accepted because these refusals need not share one; the state left
        // behind is what matters.
        EXPECT_ANY_THROW(spawn_render_gate(plan, std::move(listener))) << row.name;
        EXPECT_TRUE(no_child_started()) << row.name;
        if (row.reserve) {
            EXPECT_TRUE(test::port_has_no_listener(port)) << row.name;
        }
    }
    // A placeholder other than 0 or 18090 is refused by the port rewrite.
    auto plan = gate_plan({"--parent-listener-required"});
    // Index 2 is the value after `--port`, so the command now asks for 8080 while everything else
    // stays valid.
    plan.child_command[2] = "8080";
    auto listener = reserve_loopback_listener("127.0.0.1", 0);
    const int port = listener.port();
    EXPECT_THROW(spawn_render_gate(plan, std::move(listener)), GateSupervisionError);
    EXPECT_TRUE(no_child_started());
    EXPECT_TRUE(test::port_has_no_listener(port));
    try {
        spawn_render_gate(gate_plan({"--shutdown-token"}), std::nullopt);
        ADD_FAILURE();
    } catch (const WebLauncherError& e) {
        // The caller gets the generic startup sentence, which says nothing about the token option
        // that caused the refusal.
        EXPECT_EQ(std::string_view(e.what()), GENERIC_STARTUP_ERROR);
    }
}

// Teardown has three stages: a shutdown request, SIGTERM, then SIGKILL, each with its own timeout
// in that order. A death by signal is reported as 128 plus the signal number, so SIGTERM (15)
// gives 143 and SIGKILL (9) gives 137.
TEST(RenderGateSupervision, TeardownEscalates) {
    struct Row {
        const char* mode;
        int exit_code;
        TeardownTimeouts timeouts;
    };
    // The waits that must run out are short; the ones that end on an exit are long.
    const std::vector<Row> rows = {
        {"serve", 0, {600s, 600s, 600s}},
        {"ignore-shutdown", 128 + SIGTERM, {100ms, 600s, 600s}},
        {"ignore-term", 128 + SIGKILL, {100ms, 100ms, 600s}},
        {"big-shutdown", 128 + SIGTERM, {600s, 600s, 600s}},
    };
    for (const auto& row : rows) {
        test::ScriptedGateEnv env(row.mode);
        auto child = spawn_render_gate(gate_plan(), reserve_loopback_listener("127.0.0.1", 0));
        const int port = *child->loopback_port();
        const auto plan = effective_loopback_plan(gate_plan(), *child);
        EXPECT_EQ(plan.status_url, "http://127.0.0.1:" + std::to_string(port) + "/_launch/status");
        // Without this wait the shutdown request could arrive before the gate serves, and the
        // `serve` row might not end with 0.
        wait_for_health(*child, real_effects(), plan.status_url, plan.shutdown_token);
        // Shows that the port really was open, which gives the check after teardown its meaning.
        EXPECT_FALSE(test::port_has_no_listener(port)) << row.mode;
        teardown_child(*child, plan, row.timeouts);
        EXPECT_EQ(child->poll(), row.exit_code) << row.mode;
        EXPECT_TRUE(test::port_has_no_listener(port)) << row.mode;
    }
}

TEST(RenderGateSupervision, ControlRequestsAndWaits) {
    test::ScriptedGateEnv env("ignore-shutdown");
    auto child = spawn_render_gate(gate_plan(), reserve_loopback_listener("127.0.0.1", 0));
    const auto plan = effective_loopback_plan(gate_plan(), *child);
    wait_for_health(*child, real_effects(), plan.status_url, plan.shutdown_token);
    EXPECT_TRUE(request_ui_gate_control(plan, true));
    EXPECT_TRUE(request_ui_gate_control(plan, false));
    auto wrong = plan;
    // This token has a valid length and valid characters, so it passes the shape rules and the
    // refusal has to come from the gate.
    wrong.shutdown_token = std::string(43, 'A');
    EXPECT_FALSE(request_ui_gate_control(wrong, true));  // the gate answers 403
    auto odd = plan;
    odd.status_url += "?x=1";
    EXPECT_FALSE(request_ui_gate_control(odd, true));
    // The completion wait reads until a terminal state: the gate says "idle".
    int reads = 0;
    auto effects = real_effects();
    // The first two reads say "running" and the third asks the gate itself, so the wait must
    // finish after exactly three reads.
    effects.launch_status = [&](const std::string& url, const std::string& token) {
        ++reads;
        return reads < 3 ? std::optional<std::string>("running") : read_launch_status(url, token);
    };
    wait_for_launch_completion(*child, effects, plan.status_url, plan.shutdown_token);
    EXPECT_EQ(reads, 3);
    // The gate ignores the shutdown request in this mode, so the first wait must run out and is
    // kept to 100 ms.
    teardown_child(*child, plan, {100ms, 600s, 600s});
    // A child gone before health fails the wait with the bridge error.
    try {
        wait_for_health(*child, real_effects(), plan.status_url, plan.shutdown_token, 1);
        ADD_FAILURE();
    } catch (const WebLauncherError& e) {
        EXPECT_EQ(std::string_view(e.what()), BRIDGE_START_ERROR);
    }
}

// The listener's refusals keep their own sentences: a host no exclusive
// listener is made for, and a port another socket holds.
TEST(RenderGateSupervision, ListenerRefusalsKeepTheirSentences) {
    // Returns a marker text when nothing is thrown, so a missing refusal fails the comparison and
    // shows what happened. Exceptions of unrelated types are not caught.
    const auto refusal = [](std::string_view host, int port) {
        try {
            (void)reserve_loopback_listener(host, port);
        } catch (const GateSupervisionError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(refusal("127.0.0.2", 0), "exclusive listener sharing is unavailable");
    // Must stay alive until the second attempt, because it is what keeps the port taken.
    const platform::LoopbackListener held = reserve_loopback_listener("127.0.0.1", 0);
    EXPECT_EQ(refusal("127.0.0.1", held.port()), "exclusive listener identity is invalid");
}

// Only the port changes: query and fragment survive, and an empty path becomes `/`. The port
// 180900 begins with 18090, so a plain prefix match would wrongly accept it.
TEST(RenderGateSupervision, UrlRebasing) {
    EXPECT_EQ(url_with_loopback_port("http://127.0.0.1:18090/?payload=ab#f", 4242), "http://127.0.0.1:4242/?payload=ab#f");
    EXPECT_EQ(url_with_loopback_port("http://127.0.0.1:18090", 4242), "http://127.0.0.1:4242/");
    for (const char* bad : {"http://127.0.0.1:180900/", "http://localhost:18090/", "https://127.0.0.1:18090/",
                            "http://u@127.0.0.1:18090/"}) {
        EXPECT_THROW(url_with_loopback_port(bad, 4242), WebLauncherError) << bad;
    }
    // 65535 is the highest TCP port, so this value is the first one out of range.
    EXPECT_THROW(url_with_loopback_port("http://127.0.0.1:18090/", 65536), WebLauncherError);
}

}  // namespace
}  // namespace brackmoor::launcher
