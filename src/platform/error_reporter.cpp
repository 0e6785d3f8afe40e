/*
 * Delivers an error text to a descriptor and then to the window host, or records it in memory
 * under a lock for later inspection.
 */
#include "platform/error_reporter.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace brackmoor::platform {

LinuxErrorReporter::LinuxErrorReporter(WindowHost& host, int stderr_fd) : host_(host), fd_(stderr_fd) {}

void LinuxErrorReporter::show_error(std::string_view title, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write only ends the copy to the descriptor; the message box below is still
        // shown.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    host_.show_message_box(title, text);
}

void RecordingErrorReporter::show_error(std::string_view title, std::string_view text) {
    std::lock_guard lock(mutex_);
    // A failing call records nothing. The flag is not cleared here, so calls keep failing until
    // fail_next(false).
    if (fail_) throw std::runtime_error("error box failed");
    shown_.emplace_back(std::string(title), std::string(text));
}

std::vector<std::pair<std::string, std::string>> RecordingErrorReporter::shown() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, made under the lock, so the caller can walk it while other threads go on
    // reporting.
    return shown_;
}

void RecordingErrorReporter::fail_next(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

}  // namespace brackmoor::platform
