/*
 * Runs child programs in two ways: as a shared SpawnedProcess that several threads may poll, wait
 * for and signal, and through run_process, which captures both outputs and returns when the
 * program is done. In the shared form the mutex covers each use of the process handle, but waiters
 * block on a duplicate descriptor with the mutex free. run_process keeps its process to itself and
 * needs no lock; one deadline covers both reading the output and waiting for the exit.
 */
#include "platform/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace brackmoor::platform {

namespace {

// Returns normally on a time-out as well as on readiness, so callers must poll the process
// afterwards to learn which it was.
void wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        throw ChildProcessError("child process could not be waited for");
    }
}

}  // namespace

void redact_argument_list(std::vector<std::string>& argv, const std::string& placeholder) {
    if (argv.empty()) return;
    // A lone program name gains a placeholder too, so a redacted list has at least two entries.
    if (argv.size() == 1) argv.push_back(placeholder);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // Overwrites the old characters at their full length first, since a shorter placeholder
        // would replace only the front of the buffer.
        argv[i].assign(argv[i].size(), '\0');
        argv[i] = placeholder;
    }
}

// pid_ is declared before process_ and so is initialised first, which lets it read the pid before
// `process` is moved from. Keep that order in the class.
SpawnedProcess::SpawnedProcess(PidfdProcess process, std::vector<std::string> argv)
    : pid_(process.pid()), process_(std::move(process)), argv_(std::move(argv)) {}

std::shared_ptr<SpawnedProcess> SpawnedProcess::start(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options) {
    ChildSpawnOptions spawn;
    spawn.working_directory = options.working_directory;
    spawn.environment = options.environment;
    PidfdProcess process = PidfdProcess::spawn(argv, spawn);
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(std::move(process), argv));
}

std::optional<int> SpawnedProcess::poll() {
    std::lock_guard lock(mutex_);
    return process_.poll();
}

std::optional<int> SpawnedProcess::wait_for(std::chrono::milliseconds timeout) {
    int handle;
    {
        std::lock_guard lock(mutex_);
        if (const auto code = process_.poll()) return code;
        // Duplicated under the lock and waited on without it, so terminate, kill and poll from
        // other threads are not held up by a waiter.
        handle = process_.duplicate_handle();
        if (handle < 0) return process_.poll();
    }
    files::Fd owned(handle);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Measured before the wait, so a last check follows the deadline. A time-out of 90,000 ms
        // waits about 60,000, then 30,000, then 0 before giving up; a negative one checks once
        // with a slice of 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Blocks in slices so a negative or huge time-out stays in range.
        const auto slice = std::min<std::int64_t>(std::max<std::int64_t>(left.count(), 0), 60'000);
        wait_readable(owned.get(), static_cast<int>(slice));
        std::lock_guard lock(mutex_);
        if (const auto code = process_.poll()) return code;
        if (left.count() <= 0) return std::nullopt;
    }
}

int SpawnedProcess::wait() {
    int handle;
    {
        std::lock_guard lock(mutex_);
        if (const auto code = process_.poll()) return *code;
        handle = process_.duplicate_handle();
    }
    files::Fd owned(handle);
    for (;;) {
        if (owned.get() >= 0) wait_readable(owned.get(), -1);
        std::lock_guard lock(mutex_);
        if (const auto code = process_.poll()) return *code;
        // Without a duplicate there is nothing to block on, and looping would spin.
        if (owned.get() < 0) throw ChildProcessError("child process could not be waited for");
    }
}

void SpawnedProcess::terminate() {
    std::lock_guard lock(mutex_);
    process_.terminate();
}

void SpawnedProcess::kill() {
    std::lock_guard lock(mutex_);
    process_.kill();
}

std::vector<std::string> SpawnedProcess::arguments() const {
    std::lock_guard lock(mutex_);
    return argv_;
}

void SpawnedProcess::redact_arguments(const std::string& placeholder) {
    std::lock_guard lock(mutex_);
    redact_argument_list(argv_, placeholder);
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ChildProcessError("child process could not be started");
    files::Fd out_read(out_pipe[0]);
    files::Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw ChildProcessError("child process could not be started");
    files::Fd err_read(err_pipe[0]);
    files::Fd err_write(err_pipe[1]);

    ChildSpawnOptions spawn;
    spawn.working_directory = options.working_directory;
    spawn.environment = options.environment;
    spawn.standard_output = out_write.get();
    spawn.standard_error = err_write.get();
    // Whatever the program starts stays in its group and ends with it.
    spawn.new_process_group = true;
    PidfdProcess process = PidfdProcess::spawn(argv, spawn);
    // The parent's write ends must go, because a pipe reports end of file only once every write
    // end is closed.
    out_write.reset();
    err_write.reset();

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    files::Fd* streams[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.standard_output, &result.standard_error};
    char buffer[16'384];
    // Ends when both pipes are closed, not when the program exits. A descendant that keeps an
    // inherited output open holds the loop until the time-out.
    while (out_read.get() >= 0 || err_read.get() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            process.kill_group();
            process.wait_for(std::chrono::milliseconds(10'000));
            throw ProcessTimeoutError();
        }
        pollfd fds[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (streams[i]->get() >= 0) {
                fds[count] = pollfd{streams[i]->get(), POLLIN, 0};
                // Maps poll slots back to streams: once standard output is closed, slot 0 holds
                // standard error and which[0] is 1.
                which[count++] = i;
            }
        }
        const int rc = ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (rc < 0 && errno != EINTR) {
            process.kill_group();
            throw ChildProcessError("child process could not be waited for");
        }
        for (nfds_t k = 0; rc > 0 && k < count; ++k) {
            // Hang-up and error events are read as well, since the read is what reveals the end of
            // the stream.
            if (fds[k].revents == 0) continue;
            const int i = which[k];
            const ssize_t n = ::read(streams[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                // With 1,040,000 bytes kept, room is 8,576, so a full read of 16,384 is cut to
                // that. Reading goes on at the cap so the child does not block on a full pipe.
                const std::size_t room = MAX_CAPTURED_OUTPUT_BYTES - std::min(MAX_CAPTURED_OUTPUT_BYTES, sinks[i]->size());
                sinks[i]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[i]->reset();
            }
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Closed outputs do not prove an exit, so the wait uses what is left of the same deadline, or
    // 0 if it has passed.
    const auto code = process.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!code) {
        process.kill_group();
        process.wait_for(std::chrono::milliseconds(10'000));
        throw ProcessTimeoutError();
    }
    result.exit_code = *code;
    return result;
}

}  // namespace brackmoor::platform
