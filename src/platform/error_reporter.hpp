// The native error box. On Linux the text goes to standard error; the box is
// also shown in the in-process window host, which decides when it is
// dismissed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_host.hpp"

namespace brackmoor::platform {

class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    // Shows one error text in a box titled `title`; returns once the box is
    // dismissed. May throw; callers that must never fail swallow it.
    virtual void show_error(std::string_view title, std::string_view text) = 0;
};

class LinuxErrorReporter final : public ErrorReporter {
public:
    // `stderr_fd` is the descriptor written to (standard error by default).
    explicit LinuxErrorReporter(WindowHost& host, int stderr_fd = 2);
    void show_error(std::string_view title, std::string_view text) override;

private:
    WindowHost& host_;
    int fd_;
};

// In-process reporter for tests: remembers each (title, text); can be told
// to fail so that callers' swallowing is observable.
class RecordingErrorReporter final : public ErrorReporter {
public:
    void show_error(std::string_view title, std::string_view text) override;
    std::vector<std::pair<std::string, std::string>> shown() const;
    void fail_next(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
    bool fail_ = false;
};

}  // namespace brackmoor::platform
