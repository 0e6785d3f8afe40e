/*
 * Turns a child copy of the test executable into a small HTTP server on a listening socket it was
 * handed. A static initialiser looks for a mode in the environment before main runs and, if there
 * is one, enters a function that never returns. Record mode saves what arrived on descriptor 0 and
 * exits; the other modes read a listener and a token from that channel, then serve one connection
 * at a time. Status answers carry a keyed proof of their body, while control requests must present
 * the token itself.
 */
#include "scripted_gate.hpp"

#include "common/crypto.hpp"
#include "launcher/shell/web_launcher/gate_supervision.hpp"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackmoor::test {

// Reads one byte per call so that nothing beyond the blank line is taken from the socket. A peer
// that closes early, or 16384 bytes without the blank line, gives an empty string rather than a
// partial head.
std::string read_request_head(int fd) {
    std::string head;
    char c;
    while (head.size() < 16384) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) {
            return {};
        }
        head.push_back(c);
        if (head.ends_with("\r\n\r\n")) {
            return head;
        }
    }
    return {};
}

std::string request_header(const std::string& head, const std::string& name) {
    std::string lower_head = head;
    // The leading CRLF ties the name to the start of a line, so asking for "Token" cannot match
    // inside "X-Token". Lower-casing keeps byte lengths, so a position found in the lowered copy
    // also fits `head`, from which the value is cut in its original case.
    std::string lower_name = "\r\n" + name + ":";
    for (auto* s : {&lower_head, &lower_name}) {
        for (auto& ch : *s) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    const auto at = lower_head.find(lower_name);
    if (at == std::string::npos) {
        return {};
    }
    auto start = at + lower_name.size();
    while (start < head.size() && head[start] == ' ') {
        ++start;
    }
    return head.substr(start, head.find("\r\n", start) - start);
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return; without it SIGPIPE would
        // end the process. A short send just moves `done` forward.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string proven_status_answer(const std::string& token, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nX-Brackmoor-Launch-Proof: " + crypto::hmac_sha256_hex(token, body, crypto::HexCase::lower) +
           "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

void write_file_atomically(const std::string& path, const std::string& bytes) {
    {
        // The inner scope closes and flushes the stream before the rename, so a reader waiting for
        // `path` does not find a half-written file.
        std::ofstream out(path + ".part", std::ios::binary);
        out << bytes;
    }
    std::rename((path + ".part").c_str(), path.c_str());
}

[[noreturn]] void scripted_gate(const std::string& mode) {
    const char* record = std::getenv("BRACKMOOR_SCRIPTED_GATE_RECORD");
    if (mode == "record") {
        // The exact channel bytes and the identity of the descriptor received.
        auto received = platform::receive_with_descriptor(0, 4096);
        std::string identity = "none";
        if (received.descriptor.valid()) {
            struct stat st {};
            fstat(received.descriptor.get(), &st);
            // An inode number is the same in whichever process holds the descriptor, so a test can
            // compare it with its own fstat result.
            identity = std::to_string(st.st_ino);
        }
        // The identity goes first: once the record file appears, its ".id" companion is already
        // there.
        write_file_atomically(std::string(record) + ".id", identity);
        write_file_atomically(record, received.bytes);
        _exit(0);
    }
    launcher::ChildChannel channel;
    try {
        channel = launcher::read_child_channel(0);
    } catch (...) {
        _exit(2);
    }
    if (!channel.listener) {
        _exit(2);
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
    }
    const std::string initial = std::getenv("BRACKMOOR_SCRIPTED_GATE_STATUS") ? std::getenv("BRACKMOOR_SCRIPTED_GATE_STATUS") : "idle";
    // A Play that lands while a drain is asked for: prepare turns the status
    // to this, cancel turns it back.
    const char* after_prepare = std::getenv("BRACKMOOR_SCRIPTED_GATE_STATUS_AFTER_PREPARE");
    std::string status = initial;
    for (;;) {
        const int fd = ::accept(channel.listener->get(), nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        const std::string head = read_request_head(fd);
        // Status requests ignore this result. They are answered for any caller, with the token
        // used as the proof's key and not sent.
        const bool authorised = request_header(head, "X-Brackmoor-Shutdown-Token") == channel.shutdown_token;
        bool exit_after = false;
        std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (head.starts_with("GET /_launch/status ")) {
            answer = proven_status_answer(channel.shutdown_token, "{\"status\": \"" + status + "\", \"message\": \"\"}");
        } else if (head.starts_with("POST /_control/shutdown ") && authorised) {
            if (mode == "big-shutdown") {
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\nConnection: close\r\n\r\n" + std::string(1025, 'x');
            } else {
                answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                // Other modes, such as "ignore-term", acknowledge the shutdown with 204 and keep
                // running.
                exit_after = mode == "serve";
            }
        } else if (head.starts_with("POST /_control/ui-update/") && authorised) {
            answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            if (after_prepare != nullptr) {
                status = head.starts_with("POST /_control/ui-update/prepare ") ? after_prepare : initial;
            }
        }
        write_all(fd, answer);
        ::shutdown(fd, SHUT_WR);
        // Waits for the peer to close. Closing a TCP socket with unread input can send a reset,
        // which may destroy the answer before the peer reads it.
        char drain[256];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
        ::close(fd);
        if (exit_after) {
            _exit(0);
        }
    }
}

}  // namespace

void run_scripted_gate_if_asked() {
    if (const char* mode = std::getenv("BRACKMOOR_SCRIPTED_GATE")) {
        scripted_gate(mode);
    }
}

namespace {
// Static start-up hook: the child copy of the test executable becomes the gate.
[[maybe_unused]] const bool scripted_gate_hook = (run_scripted_gate_if_asked(), true);
}  // namespace

}  // namespace brackmoor::test
