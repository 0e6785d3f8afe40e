// A scripted render gate for the supervision tests: the test executable
// itself, started with BRACKMOOR_SCRIPTED_GATE set, reads the private child
// channel and answers the loopback protocol as its mode says, so the tests
// drive real children that behave well or badly on purpose.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace brackmoor::test {

// Reads one request head from `fd` (at most 16 KiB); empty on failure.
std::string read_request_head(int fd);
// The value of a header in a request head (case-blind name), or empty.
std::string request_header(const std::string& head, const std::string& name);
// Writes all bytes; false on failure.
bool write_all(int fd, const std::string& bytes);
// A status answer for `body` with a proof keyed by `token`.
std::string proven_status_answer(const std::string& token, const std::string& body);

// True when nothing listens on the port: a connection is refused.
inline bool port_has_no_listener(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// Sets the scripted gate's mode (and record file) for children started
// while it lives.
class ScriptedGateEnv {
public:
    explicit ScriptedGateEnv(const std::string& mode, const std::string& record = {},
                             const char* status_after_prepare = nullptr) {
        if (status_after_prepare != nullptr) {
            setenv("BRACKMOOR_SCRIPTED_GATE_STATUS_AFTER_PREPARE", status_after_prepare, 1);
        }
        setenv("BRACKMOOR_SCRIPTED_GATE", mode.c_str(), 1);
        if (!record.empty()) {
            setenv("BRACKMOOR_SCRIPTED_GATE_RECORD", record.c_str(), 1);
        }
    }
    ~ScriptedGateEnv() {
        unsetenv("BRACKMOOR_SCRIPTED_GATE");
        unsetenv("BRACKMOOR_SCRIPTED_GATE_RECORD");
        unsetenv("BRACKMOOR_SCRIPTED_GATE_STATUS_AFTER_PREPARE");
    }
};

// Runs the scripted gate when the environment asks for it (never returns
// then); does nothing otherwise.
void run_scripted_gate_if_asked();

}  // namespace brackmoor::test
