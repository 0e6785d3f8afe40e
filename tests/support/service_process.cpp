/*
 * Starts built programs as child processes, collects what they print, and offers helpers for
 * running and querying the service in tests. ChildProcess reads both pipes through
 * read_available() into two growing strings, and its waiting methods keep reading so that a child
 * never stalls on a full pipe. Once the child is reaped, its exit status is cached and its pid is
 * not signalled or waited for again. RunningService builds on this: it fills in default options,
 * starts the service and takes the port from the line it prints.
 */
#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace brackmoor::testing {
namespace {

// Does one read of up to 4096 bytes. End of output or a real error closes the descriptor and sets
// it to -1, which the callers' loops take as finished; an interrupted or empty read leaves it open
// for the next poll.
void read_available(int& fd, std::string& out) {
    if (fd < 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the started program. dup2() in the child makes
    // copies without that flag, so just standard output and error survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers borrow from program and arguments, which outlive the exec call; execv needs the
    // closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child leaves through _exit() if the exec fails, skipping the parent's exit handlers and
    // buffered output; wait() then gives 127.
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends by now; while it held them, reading would never reach
    // end of output.
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    // A child still unreaped is killed and then reaped, so no process or zombie outlives the
    // object.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Local to the call, so each call searches from the start of the collected output and can find
    // a line that arrived earlier.
    std::size_t scanned = 0;
    while (true) {
        // Takes complete lines only: "listening on ht" stays in the buffer until its newline
        // arrives, and scanned then still points at its first character.
        for (std::size_t end; (end = stdout_text_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
            const std::string line = stdout_text_.substr(scanned, end - scanned);
            if (line.rfind(prefix, 0) == 0) {
                scanned = end + 1;
                return line;
            }
        }
        // Checked after the scan, so lines that came in just before the output ended are still
        // matched.
        if (stdout_fd_ < 0) return std::nullopt;
        // Recomputed on every pass, so output that doesn't match, or an interrupted poll, does not
        // extend the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        // Standard error is read here as well, or a child filling that pipe would block before
        // printing the awaited line.
        if (::poll(fds, stderr_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count())) > 0) {
            if (fds[0].revents != 0) read_available(stdout_fd_, stdout_text_);
            if (stderr_fd_ >= 0 && fds[1].revents != 0) read_available(stderr_fd_, stderr_text_);
        }
    }
}

void ChildProcess::send_signal(int signal_number) {
    // After reaping, the system may give the pid to another process, so a finished child is not
    // signalled.
    if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

void ChildProcess::drain() {
    while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
        // poll() ignores a negative descriptor and gives it zero revents, so a closed pipe can
        // stay in the array. After an interrupted call revents are still the zeros set here, and
        // the loop goes round again.
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) read_available(stdout_fd_, stdout_text_);
        if (fds[1].revents != 0) read_available(stderr_fd_, stderr_text_);
    }
}

int ChildProcess::wait() {
    if (status_) return *status_;
    // Drained before waitpid(): a child blocked on a full pipe would never exit.
    drain();
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

// Polls for the exit without blocking. Running out of time returns nothing and leaves the child
// running, so the caller may wait again, signal it or let the destructor kill it.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int raw = 0;
        // Gives 0 while the child runs. It comes before the deadline check, so even a zero limit
        // looks once.
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            drain();  // the pipes end with the program
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // Keeps the pipes flowing while it waits, so a chatty exit never blocks.
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        // The 5 ms timeout paces the loop, also when both pipes are closed and poll() has nothing
        // to watch.
        if (::poll(fds, 2, 5) > 0) {
            if (fds[0].revents != 0) read_available(stdout_fd_, stdout_text_);
            if (fds[1].revents != 0) read_available(stderr_fd_, stderr_text_);
        }
    }
}

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& host,
                        const std::string& target, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // The length is sent for an empty body too, as 0. HEAD is flagged to the exchange because its
    // answer has no body, whatever Content-Length it names.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request, method == "HEAD");
}

namespace {

// Appends defaults for options the test left out. Names are compared as whole elements, so an
// option and its value must be separate strings: "--port", "8080" is recognised, "--port=8080" is
// not.
std::vector<std::string> listening_on_any_port(std::vector<std::string> arguments) {
    // On 127.0.0.1 unless the test names another loopback address.
    if (std::find(arguments.begin(), arguments.end(), "--listen") == arguments.end()) {
        arguments.insert(arguments.end(), {"--listen", "127.0.0.1"});
    }
    // On any free port unless the test names one (a service restarted where
    // its clients look for it).
    if (std::find(arguments.begin(), arguments.end(), "--port") == arguments.end()) {
        arguments.insert(arguments.end(), {"--port", "0"});
    }
    // Every test client shares the loopback address and its network, which
    // may hold its share of the process-wide registration window: each gets
    // twenty registrations an hour unless the test says otherwise.
    for (const auto& [option, value] : {std::pair{"--address-registration-attempts", "20"},
                                        std::pair{"--network-registration-attempts", "20"},
                                        std::pair{"--network-registration-share", "20"},
                                        std::pair{"--registration-attempts", "80"}}) {
        // Each limit is judged on its own: a test passing only "--registration-attempts" still
        // gets the other three defaults.
        if (std::find(arguments.begin(), arguments.end(), option) == arguments.end()) {
            arguments.insert(arguments.end(), {option, value});
        }
    }
    return arguments;
}

}  // namespace

RunningService::RunningService(std::vector<std::string> arguments)
    : process(std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-compat", listening_on_any_port(std::move(arguments))) {
    const std::optional<std::string> line = process.wait_for_line("listening on ", std::chrono::seconds(120));
    // No such line within 120 seconds, or output that ended first, leaves port at 0 instead of
    // throwing, so tests must check it.
    if (!line) return;
    // "listening on http://127.0.0.1:PORT", or "http://[::1]:PORT" on IPv6.
    const std::size_t colon = line->rfind(':');
    if (line->rfind("listening on http://", 0) == 0 && colon != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));
    }
}

void write_demo_data(const std::string& root, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"--out", root};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildProcess writer(std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-demo-data", arguments);
    // wait() has read standard error to its end, so the message holds the program's full
    // complaint.
    if (writer.wait() != 0) throw std::runtime_error("demo data could not be written: " + writer.error_output());
}

std::vector<std::string> account_service_arguments(const std::filesystem::path& dir) {
    const std::filesystem::path demo = dir / "demo";
    write_demo_data(demo.string());
    // The demo data is already written at this point, while the data folder is only named here.
    return {"--corpus", demo.string(), "--data-dir", (dir / "data").string(), "--launcher-catalog",
            (demo / "catalogues" / "launcher-catalog.v2.json").string()};
}

std::vector<std::pair<std::string, std::string>> without_framing(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& header : headers) {
        std::string name = header.first;
        // Lowercases a copy for comparison, so kept headers retain their spelling and order. The
        // cast matters because tolower() is undefined for negative char values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "content-length" && name != "connection") kept.push_back(header);
    }
    return kept;
}

std::string sqlite_first_column(const std::filesystem::path& database, const std::string& sql) {
    const std::string command = "sqlite3 -readonly '" + database.string() + "' \"" + sql + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    // This marks a failure of popen() itself. Otherwise the result is what the command printed,
    // less its trailing newlines, so a query should select a single value.
    if (pipe == nullptr) return "?";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind() picks a free one, which getsockname() then
    // reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port comes in network byte order; unconverted, 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    return ntohs(address.sin_port);
}

bool port_accepts(std::uint16_t port) { return WireConnection(port).connected(); }

}  // namespace brackmoor::testing
