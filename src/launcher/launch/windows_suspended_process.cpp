#include "launcher/launch/windows_suspended_process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace fs = std::filesystem;

namespace brackmoor::launcher {

namespace {

constexpr const char* EXECUTABLE_INVALID = "The game executable path is invalid.";
constexpr const char* EXECUTABLE_UNAVAILABLE = "The game executable is unavailable.";
constexpr const char* CWD_INVALID = "The game working directory is invalid.";
constexpr const char* CWD_UNAVAILABLE = "The game working directory is unavailable.";
constexpr const char* ARGUMENTS_INVALID = "The game process arguments are invalid.";
constexpr const char* ENVIRONMENT_INVALID = "The game process environment is invalid.";
constexpr const char* ENVIRONMENT_AMBIGUOUS = "The game process environment is ambiguous.";
constexpr const char* NOT_CREATED = "The suspended game process could not be created.";
constexpr const char* JOB_NOT_CREATED = "The exact game lifetime job could not be created.";
constexpr const char* TIME_UNAVAILABLE = "The game process creation time is unavailable.";
constexpr const char* IMAGE_UNAVAILABLE = "The game process image path is unavailable.";
constexpr const char* UNEXPECTED_IMAGE = "Windows created a process from an unexpected executable.";
constexpr const char* HANDLE_UNAVAILABLE = "The suspended game handle is unavailable.";
constexpr const char* ALREADY_RESUMED = "The suspended game was already resumed.";
constexpr const char* NOT_RELEASED = "The suspended game thread could not be released exactly once.";
constexpr const char* WAITER_INVALID = "The launcher cleanup outcome waiter is invalid.";
constexpr const char* WAITER_UNBINDABLE = "The launcher cleanup outcome waiter cannot be bound.";
constexpr const char* STATE_UNAVAILABLE = "The game process state is unavailable.";
constexpr const char* WAIT_HANDLE_UNAVAILABLE = "The game process handle is unavailable.";
constexpr const char* WAIT_NOT_RETAINED = "The exact game process wait handle could not be retained.";
constexpr const char* WAIT_FAILED = "Waiting for the game process failed.";
constexpr const char* EXIT_UNCONFIRMED = "The game process exit could not be confirmed.";
constexpr const char* TERMINATION_UNCONFIRMED = "The suspended game process did not confirm termination.";
constexpr const char* PID_INVALID = "The game process identifier is invalid.";

constexpr auto TERMINATION_PROOF = std::chrono::milliseconds(5'000);

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Absolute, NUL-free, resolved with links followed; `directory` as asked.
fs::path checked_path(const fs::path& value, bool directory, const char* invalid, const char* unavailable) {
    if (value.empty() || !value.is_absolute() || has_nul(value.native())) throw SuspendedProcessError(invalid);
    std::error_code error;
    const fs::path resolved = fs::canonical(value, error);
    if (error) throw SuspendedProcessError(unavailable);
    const fs::file_status status = fs::status(resolved, error);
    if (error || (directory ? !fs::is_directory(status) : !fs::is_regular_file(status))) {
        throw SuspendedProcessError(unavailable);
    }
    return resolved;
}

}  // namespace

ProcessWaitTimeout::ProcessWaitTimeout(std::vector<std::string> args, double timeout_seconds)
    : std::runtime_error("Timed out waiting for the game process."), args_(std::move(args)),
      timeout_seconds_(timeout_seconds) {}

std::vector<std::string> suspended_environment_block(const std::map<std::string, std::string>& environment) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& [key, value] : environment) {
        if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value) ||
            !utf8::is_valid(key) || !utf8::is_valid(value)) {
            throw SuspendedProcessError(ENVIRONMENT_INVALID);
        }
        records.emplace_back(text::casefold(key), key + "=" + value);
    }
    std::sort(records.begin(), records.end());
    std::vector<std::string> block;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && records[i].first == records[i - 1].first) throw SuspendedProcessError(ENVIRONMENT_AMBIGUOUS);
        block.push_back(records[i].second);
    }
    return block;
}

std::string exact_pid_process_mode(std::int64_t process_id) {
    if (process_id < 1 || process_id > 4'294'967'295LL) throw SuspendedProcessError(PID_INVALID);
    return "local:" + std::to_string(process_id);
}

std::shared_ptr<SuspendedWindowsProcess> create_suspended_windows_process(
    const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& cwd,
    const std::map<std::string, std::string>& environment) {
    const fs::path program = checked_path(executable, false, EXECUTABLE_INVALID, EXECUTABLE_UNAVAILABLE);
    const fs::path directory = checked_path(cwd, true, CWD_INVALID, CWD_UNAVAILABLE);
    std::vector<std::string> argv{program.string()};
    for (const std::string& argument : arguments) {
        if (has_nul(argument)) throw SuspendedProcessError(ARGUMENTS_INVALID);
        argv.push_back(argument);
    }
    const std::vector<std::string> block = suspended_environment_block(environment);

    std::unique_ptr<platform::HeldProcess> held;
    try {
        held = platform::HeldProcess::start(program, argv, directory, block);
    } catch (const platform::HeldProcessError& error) {
        switch (error.fault()) {
            case platform::HeldFault::identity: throw SuspendedProcessError(TIME_UNAVAILABLE);
            case platform::HeldFault::tree_unbound: throw SuspendedProcessError(JOB_NOT_CREATED, error.what());
            default: throw SuspendedProcessError(NOT_CREATED);
        }
    }
    // From here a failed check ends the held process before the error leaves.
    std::error_code error;
    const fs::path image = fs::canonical(held->image_path(), error);
    if (error) {
        held->close();
        throw SuspendedProcessError(IMAGE_UNAVAILABLE);
    }
    struct stat expected {};
    if (::stat(program.c_str(), &expected) != 0 || expected.st_dev != held->image_device() ||
        expected.st_ino != held->image_inode()) {
        held->close();
        throw SuspendedProcessError(UNEXPECTED_IMAGE);
    }
    std::shared_ptr<SuspendedWindowsProcess> process(new SuspendedWindowsProcess());
    process->pid_ = static_cast<std::uint32_t>(held->pid());
    process->creation_ticks_ = held->creation_ticks();
    process->image_path_ = image;
    process->args_.push_back(program.string());
    process->args_.insert(process->args_.end(), arguments.size(), std::string(REDACTED_ARGUMENT));
    process->process_ = std::move(held);
    return process;
}

SuspendedWindowsProcess::~SuspendedWindowsProcess() {
    try {
        close();
    } catch (...) {
    }
}

bool SuspendedWindowsProcess::resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
}

void SuspendedWindowsProcess::resume() {
    std::lock_guard lock(mutex_);
    if (closed_ || !process_) throw SuspendedProcessError(HANDLE_UNAVAILABLE);
    if (resumed_) throw SuspendedProcessError(ALREADY_RESUMED);
    try {
        process_->resume();
    } catch (const platform::HeldProcessError&) {
        // close() ends the game and proves its exit; that exit is kept, so a
        // later terminate or wait reports it instead of an unconfirmed end.
        process_->close();
        try {
            returncode_ = process_->poll();
        } catch (const platform::HeldProcessError&) {
        }
        process_.reset();
        closed_ = true;
        throw SuspendedProcessError(NOT_RELEASED);
    }
    resumed_ = true;
}

void SuspendedWindowsProcess::bind_launcher_cleanup_waiter(std::function<bool()> waiter) {
    if (!waiter) throw SuspendedProcessError(WAITER_INVALID);
    std::lock_guard lock(mutex_);
    if (closed_ || resumed_ || waiter_) throw SuspendedProcessError(WAITER_UNBINDABLE);
    waiter_ = std::move(waiter);
}

bool SuspendedWindowsProcess::wait_for_launcher_cleanup() {
    std::function<bool()> waiter;
    {
        std::lock_guard lock(mutex_);
        waiter = waiter_;
    }
    if (!waiter) return false;
    try {
        return waiter();
    } catch (...) {
        return false;
    }
}

std::optional<int> SuspendedWindowsProcess::poll() {
    std::lock_guard lock(mutex_);
    if (returncode_) return returncode_;
    if (closed_ || !process_) return returncode_;
    try {
        returncode_ = process_->poll();
    } catch (const platform::HeldProcessError&) {
        throw SuspendedProcessError(STATE_UNAVAILABLE);
    }
    return returncode_;
}

int SuspendedWindowsProcess::wait_for(std::optional<double> timeout_seconds) {
    std::optional<std::chrono::milliseconds> limit;
    if (timeout_seconds) {
        if (!std::isfinite(*timeout_seconds) || *timeout_seconds < 0) {
            throw std::invalid_argument("The wait timeout is invalid.");
        }
        const double ms = std::min(std::ceil(*timeout_seconds * 1000.0), 4'294'967'294.0);
        limit = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    int handle = -1;
    {
        std::lock_guard lock(mutex_);
        if (returncode_) return *returncode_;
        if (closed_ || !process_) throw SuspendedProcessError(WAIT_HANDLE_UNAVAILABLE);
        try {
            handle = process_->duplicate_handle();
        } catch (const platform::HeldProcessError&) {
            throw SuspendedProcessError(WAIT_NOT_RETAINED);
        }
        if (handle < 0) {
            returncode_ = process_->poll();
            if (returncode_) return *returncode_;
            throw SuspendedProcessError(WAIT_NOT_RETAINED);
        }
    }
    bool ended = false;
    try {
        ended = platform::HeldProcess::wait_handle(handle, limit);
    } catch (const platform::HeldProcessError&) {
        ::close(handle);
        throw SuspendedProcessError(WAIT_FAILED);
    }
    ::close(handle);
    if (!ended) throw ProcessWaitTimeout(args_, *timeout_seconds);
    std::lock_guard lock(mutex_);
    if (!returncode_ && process_) {
        try {
            returncode_ = process_->poll();
        } catch (const platform::HeldProcessError&) {
            throw SuspendedProcessError(WAIT_FAILED);
        }
    }
    if (!returncode_) throw SuspendedProcessError(WAIT_FAILED);
    return *returncode_;
}

int SuspendedWindowsProcess::terminate() {
    std::lock_guard lock(mutex_);
    if (returncode_) return *returncode_;
    if (closed_ || !process_) throw SuspendedProcessError(EXIT_UNCONFIRMED);
    try {
        // An exit already there is read, not caused.
        returncode_ = process_->poll();
        if (returncode_) return *returncode_;
        if (!process_->kill_tree(TERMINATION_PROOF)) throw SuspendedProcessError(TERMINATION_UNCONFIRMED);
        returncode_ = process_->poll();
    } catch (const platform::HeldProcessError&) {
        throw SuspendedProcessError(TERMINATION_UNCONFIRMED);
    }
    if (!returncode_) throw SuspendedProcessError(TERMINATION_UNCONFIRMED);
    return *returncode_;
}

void SuspendedWindowsProcess::close() {
    std::unique_ptr<platform::HeldProcess> process;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        process = std::move(process_);
        if (process && !returncode_) {
            try {
                returncode_ = process->poll();
            } catch (...) {
            }
        }
    }
    // Ends whatever still runs, resumed or not, as the kill-on-close job does.
    if (process) process->close();
}

}  // namespace brackmoor::launcher
