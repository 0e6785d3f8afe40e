// A child process of a built program with its standard output and error
// captured, and a minimal HTTP/1.1 client for talking to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/wire_client.hpp"

namespace brackmoor::testing {

class ChildProcess {
public:
    // Starts the program with the arguments (no shell, no PATH search).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line starting with `prefix` arrives;
    // the line, or nothing when the output ends first or `limit` passes.
    std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::seconds limit);

    void send_signal(int signal_number);
    pid_t pid() const { return pid_; }
    // Waits for the exit and gives the exit status (128 + signal when killed).
    int wait();
    // The exit status once the program has exited, or nothing when it is
    // still running after `limit` (a guard against a hung test, not a timed
    // expectation).
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Everything written to standard error (after wait()).
    const std::string& error_output() const { return stderr_text_; }
    const std::string& output() const { return stdout_text_; }

private:
    void drain();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_text_;
    std::string stderr_text_;
    std::optional<int> status_;
};

using HttpAnswer = WireResponse;

// One request on a new connection ("Connection: close"), the answer read to
// the end. `host` is sent as the Host header, then `headers` in order.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& host,
                        const std::string& target, const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// The headers without the framing ones the listener adds (Content-Length,
// Connection).
std::vector<std::pair<std::string, std::string>> without_framing(
    const std::vector<std::pair<std::string, std::string>>& headers);

// A running brackmoor-compat listening on 127.0.0.1, its port read from the
// address it prints (0 when it did not start).
struct RunningService {
    explicit RunningService(std::vector<std::string> arguments);
    ChildProcess process;
    std::uint16_t port = 0;
};

// Writes the demo data (corpus and the rest) with brackmoor-demo-data.
void write_demo_data(const std::string& root, const std::vector<std::string>& extra = {});

// Writes the demo data under `dir`/demo and gives the service's arguments
// for a real account database in `dir`/data and the demo launcher catalogue.
std::vector<std::string> account_service_arguments(const std::filesystem::path& dir);

// The first column of the first row the sqlite3 program prints for `sql`
// on a database opened read-only ("?" when it cannot run).
std::string sqlite_first_column(const std::filesystem::path& database, const std::string& sql);

// A loopback port that was free a moment ago.
std::uint16_t free_port();
// Whether anything accepts connections on the loopback port.
bool port_accepts(std::uint16_t port);

}  // namespace brackmoor::testing
