/*
 * Runs a program under a keeper thread that forks it, traces it to its exec and alone can detach
 * it. HeldProcess::start waits on changed_ until phase_ leaves starting, then reads the program's
 * identity from /proc while it stands still. resume() only posts a request that the keeper carries
 * out, whereas poll() and kill_tree() work through the pidfd from the calling thread. mutex_
 * guards the phase, the request, the pidfd and the exit code that these threads share. close()
 * kills, reaps, joins the keeper and drops the pidfd, in that order.
 */
#include "platform/held_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace brackmoor::platform {

namespace {

// 0001-01-01 to 1970-01-01 in 100-nanosecond ticks.
constexpr std::int64_t UNIX_EPOCH_TICKS = 621'355'968'000'000'000;

// A pidfd goes on naming the same process even after its number is free for reuse, which a bare
// pid does not.
int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

const char* fault_text(HeldFault fault) {
    switch (fault) {
        case HeldFault::start_failed: return "held process could not be started";
        case HeldFault::tree_unbound:
            return "neither a PID namespace nor a user namespace can be created here, so the game's processes could "
                   "outlive the launcher";
        case HeldFault::identity: return "held process identity is unavailable";
        case HeldFault::release_failed: return "held process could not be released";
        case HeldFault::signal_failed: return "held process could not be signalled";
        case HeldFault::wait_failed: return "held process could not be waited for";
    }
    return "held process failed";
}

// si_status holds the exit status after CLD_EXITED and the signal number otherwise: exit(3) gives
// 3, death by SIGKILL (9) gives 137.
int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// The fields of /proc/<pid>/stat after the command name.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b)
    // S 1" yields the fields "S" and "1".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<std::int64_t> creation_ticks_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    // After the name: state is field 3, starttime field 22.
    if (!fields || fields->size() < 20) return std::nullopt;
    // The list begins at field 3, so field 22 sits at index 22 - 3 = 19, which is why at least 20
    // entries are required.
    const long long start_clock = std::stoll((*fields)[19]);
    std::ifstream stat("/proc/stat");
    std::string key;
    long long boot = -1;
    // Each pass reads a line's first word and drops the rest of the line; without a btime line,
    // boot stays -1 and no time is returned.
    while (stat >> key) {
        if (key == "btime") {
            stat >> boot;
            break;
        }
        std::string skip;
        std::getline(stat, skip);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot <= 0 || hz <= 0) return std::nullopt;
    // starttime counts clock ticks since boot: at 100 per second each is worth 100'000 units, so
    // 250 of them add 25'000'000, or 2.5 seconds. btime has whole seconds only, which limits how
    // exact the sum can be.
    return UNIX_EPOCH_TICKS + boot * 10'000'000LL + start_clock * (10'000'000LL / hz);
}

std::optional<char> state_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (!fields || fields->empty() || (*fields)[0].empty()) return std::nullopt;
    return (*fields)[0][0];
}

// Whether a stop signal waits for the thread or the process.
bool stop_signal_pending(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n - 1 in the masks of /proc, so where SIGSTOP is 19 it is bit 18.
    const unsigned long long stops = (1ULL << (SIGSTOP - 1)) | (1ULL << (SIGTSTP - 1)) | (1ULL << (SIGTTIN - 1)) |
                                     (1ULL << (SIGTTOU - 1));
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            seen = true;
            if (std::stoull(line.substr(7), nullptr, 16) & stops) return true;
        }
    }
    // If neither mask could be read the answer is true, so that keeper_main refuses the release
    // rather than guess.
    return !seen;
}

// Every process below `root`, found through the parent links of /proc.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> links;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            // Entries that are not wholly a positive number, such as "self", are no processes.
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            const auto fields = stat_fields(static_cast<pid_t>(pid));
            if (fields && fields->size() > 1) {
                links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(std::stol((*fields)[1])));
            }
        }
        ::closedir(dir);
    }
    std::vector<pid_t> found{root};
    // The list grows while it is walked, hence the index instead of iterators. With root 10 and
    // the links 11 under 10 and 12 under 11, it becomes 10, 11, 12; the root is then taken off the
    // front.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : links) {
            if (parent == found[i]) found.push_back(pid);
        }
    }
    found.erase(found.begin());
    return found;
}

bool write_proc_file(pid_t pid, const char* name, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text must go out in a single write; a short write counts as failure, as does an error
    // from close.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && whole;
}

// The child's user namespace maps only this process's own user and group,
// to themselves: the game keeps exactly the rights it would have had.
bool map_own_ids(pid_t pid) {
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // Each map line reads inside id, outside id, count, so user 1000 gives "1000 1000 1".
    return write_proc_file(pid, "setgroups", "deny") && write_proc_file(pid, "uid_map", uid + " " + uid + " 1\n") &&
           write_proc_file(pid, "gid_map", gid + " " + gid + " 1\n");
}

// For start failures before the pid is published: close() then finds no pidfd and could neither
// kill nor reap this child.
void kill_and_reap(pid_t pid) noexcept {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WALL) < 0 && errno == EINTR) {
    }
}

}  // namespace

HeldProcessError::HeldProcessError(HeldFault fault) : std::runtime_error(fault_text(fault)), fault_(fault) {}

std::unique_ptr<HeldProcess> HeldProcess::start(const fs::path& executable, const std::vector<std::string>& argv,
                                                const fs::path& working_directory,
                                                const std::vector<std::string>& environment) {
    if (argv.empty()) throw HeldProcessError(HeldFault::start_failed);
    std::unique_ptr<HeldProcess> process(new HeldProcess());
    HeldProcess* self = process.get();
    // The thread outlives this call, so it gets copies of the arguments. The raw pointer stays
    // good because the destructor joins the keeper before the members go.
    process->keeper_ = std::thread([self, executable, argv, working_directory, environment] {
        self->keeper_main(executable, argv, working_directory, environment);
    });
    std::unique_lock lock(process->mutex_);
    process->changed_.wait(lock, [&] { return process->phase_ != Phase::starting; });
    if (process->phase_ != Phase::held) {
        const HeldFault fault = process->phase_ == Phase::tree_unbound ? HeldFault::tree_unbound : HeldFault::start_failed;
        // close() takes mutex_ several times over, and the mutex is not recursive, so it must be
        // free here.
        lock.unlock();
        process->close();
        throw HeldProcessError(fault);
    }
    lock.unlock();
    // The child is stopped and not yet reaped, so its pid cannot pass to another process while
    // /proc is read, and the exec has already put the new image in place.
    const auto ticks = creation_ticks_of(process->pid_);
    std::error_code error;
    const fs::path image = fs::read_symlink("/proc/" + std::to_string(process->pid_) + "/exe", error);
    struct stat info {};
    // stat through the /proc link reaches the running file itself, even if another file now lies
    // at the path the link shows.
    if (!ticks || error || ::stat(("/proc/" + std::to_string(process->pid_) + "/exe").c_str(), &info) != 0) {
        process->close();
        throw HeldProcessError(HeldFault::identity);
    }
    process->creation_ticks_ = *ticks;
    process->image_path_ = image;
    process->image_device_ = info.st_dev;
    process->image_inode_ = info.st_ino;
    return process;
}

// The body of the keeper thread. The report pipe tells it how the child's setup went: bytes mean
// that a step or the exec failed, end of file that the child left no error. Then it publishes the
// held phase and serves requests until quit.
void HeldProcess::keeper_main(const fs::path& executable, const std::vector<std::string>& argv,
                              const fs::path& working_directory, const std::vector<std::string>& environment) {
    std::vector<char*> args;
    // Both pointer arrays are built before the fork, since the child of a threaded process must
    // not allocate memory. They point into the strings owned by the thread's copies.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    auto finish_start = [&](Phase phase) {
        std::lock_guard lock(mutex_);
        phase_ = phase;
        changed_.notify_all();
    };

    int report[2];
    // Close-on-exec is what signals success: a working exec shuts the child's write end, and the
    // parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return finish_start(Phase::start_failed);
    // Released by the keeper once the child's user namespace is mapped.
    int mapped[2] = {-1, -1};
    // Reads the descriptors as they are at the call, so an end closed earlier must be set to -1 or
    // it would be closed twice.
    auto close_pipes = [&] {
        for (int fd : {report[0], report[1], mapped[0], mapped[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    // The game becomes the first process of a PID namespace of its own (this
    // thread's next child only): when it dies, the kernel ends every process
    // in it, so its whole tree dies with it, and it dies with this thread.
    // Without the right to make one (no CAP_SYS_ADMIN), the game gets a user
    // namespace of its own too, in which that PID namespace can be made.
    // Where neither can be made, the game is not started at all.
    pid_t pid;
    if (::unshare(CLONE_NEWPID) == 0) {
        pid = ::fork();
    } else {
        if (::pipe2(mapped, O_CLOEXEC) != 0) {
            close_pipes();
            return finish_start(Phase::start_failed);
        }
        // With a null stack the raw clone behaves like fork, and SIGCHLD as exit signal lets the
        // child be waited for in the usual way.
        pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, nullptr, nullptr,
                                           nullptr, nullptr));
        // These errors mean that namespaces are forbidden, unsupported or used up; others, such as
        // a lack of memory, fall through to start_failed.
        if (pid < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS)) {
            close_pipes();
            return finish_start(Phase::tree_unbound);
        }
    }
    if (pid < 0) {
        close_pipes();
        return finish_start(Phase::start_failed);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::close(report[0]);
        // The child waits for its ids to be mapped before any other setup. It drops its own copy
        // of the write end first, or a keeper that died would never show as end of file.
        if (mapped[1] >= 0) {
            ::close(mapped[1]);
            char go = 0;
            ssize_t got;
            do {
                got = ::read(mapped[0], &go, 1);
            } while (got < 0 && errno == EINTR);
            if (got != 1) ::_exit(127);
        }
        // The death signal follows the forking thread; had it already gone,
        // the report pipe would have no reader left.
        pollfd reader{report[1], 0, 0};
        // The process group gets the child's pid as its id, which kill_tree relies on for
        // kill(-pid). The death signal is set before the poll, so a keeper that ends in between is
        // caught by one or the other.
        bool ok = ::setpgid(0, 0) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::poll(&reader, 1, 0) >= 0 &&
                  (reader.revents & (POLLERR | POLLHUP)) == 0;
        if (ok) {
            const int null = ::open("/dev/null", O_RDWR);
            ok = null >= 0 && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2;
            // A descriptor of 0 to 2 is itself one of the standard three and must stay open.
            if (ok && null > 2) ::close(null);
        }
        // The report pipe is close-on-exec: every other descriptor is closed here.
        ok = ok && ::syscall(SYS_close_range, 3U, ~0U, 2U /* CLOSE_RANGE_CLOEXEC */) == 0;
        ok = ok && ::chdir(working_directory.c_str()) == 0;
        // Being traced makes the successful exec below stop with SIGTRAP before the program's
        // first instruction.
        ok = ok && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
        if (ok) ::execve(executable.c_str(), args.data(), env.data());
        // Reached only when a step or the exec failed. The keeper acts on the arrival of bytes,
        // not on the number in them.
        const int code = errno;
        [[maybe_unused]] const auto n = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    if (mapped[1] >= 0) {
        ::close(mapped[0]);
        mapped[0] = -1;
        // The byte that frees the child is sent only after all three files were written.
        const bool released = map_own_ids(pid) && ::write(mapped[1], "1", 1) == 1;
        ::close(mapped[1]);
        mapped[1] = -1;
        if (!released) {
            close_pipes();
            kill_and_reap(pid);
            return finish_start(Phase::start_failed);
        }
    }
    ::close(report[1]);
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    bool held = false;
    // End of file also comes when the child died without reporting, so the wait below must still
    // show a SIGTRAP stop before it counts as held.
    if (n == 0) {
        pid_t got;
        do {
            got = ::waitpid(pid, &status, __WALL);
        } while (got < 0 && errno == EINTR);
        // EXITKILL has the kernel kill the program if the keeper ends while still tracing it; once
        // detached, the death signal set before the exec takes over.
        held = got == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP &&
               ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL)) == 0;
    }
    const int pidfd = held ? open_pidfd(pid) : -1;
    if (pidfd < 0) {
        kill_and_reap(pid);
        return finish_start(Phase::start_failed);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
        pidfd_ = pidfd;
        phase_ = Phase::held;
        changed_.notify_all();
    }
    // The keeper stays as long as the game: the game's death signal follows
    // this thread, and only this thread, its tracer, can release it.
    std::unique_lock lock(mutex_);
    for (;;) {
        // request_ is a single slot: resume is cleared before it is served, so it runs once, while
        // quit stays set and ends the thread.
        changed_.wait(lock, [&] { return request_ != Request::none; });
        if (request_ == Request::quit) return;
        request_ = Request::none;
        // A waiting stop signal would halt the program right after the detach, although phase_
        // said resumed.
        const bool in_exec_stop = phase_ == Phase::held && state_of(pid) == 't' && !stop_signal_pending(pid);
        // The null data argument passes no signal on, so the program never sees the SIGTRAP of its
        // exec.
        if (in_exec_stop && ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0) {
            phase_ = Phase::resumed;
        } else {
            send_pidfd_signal(pidfd, SIGKILL);
            phase_ = Phase::release_failed;
        }
        changed_.notify_all();
    }
}

HeldProcess::~HeldProcess() { close(); }

void HeldProcess::resume() {
    std::unique_lock lock(mutex_);
    // Release works once: after the first call the phase is resumed or release_failed, and a
    // further call throws.
    if (phase_ != Phase::held) throw HeldProcessError(HeldFault::release_failed);
    request_ = Request::resume;
    changed_.notify_all();
    changed_.wait(lock, [&] { return phase_ != Phase::held; });
    if (phase_ != Phase::resumed) throw HeldProcessError(HeldFault::release_failed);
}

std::optional<int> HeldProcess::poll() {
    std::lock_guard lock(mutex_);
    // An exit can be reaped only once, so the code is kept; another waitid would fail for want of
    // a child.
    if (exit_code_ || pidfd_ < 0) return exit_code_;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw HeldProcessError(HeldFault::wait_failed);
    // With WNOHANG a program still running gives success and leaves si_pid at 0, which is why info
    // starts zeroed.
    if (info.si_pid != 0) exit_code_ = exit_code_of(info);
    return exit_code_;
}

int HeldProcess::duplicate_handle() const {
    auto& self = const_cast<HeldProcess&>(*this);
    std::lock_guard lock(self.mutex_);
    if (exit_code_ || pidfd_ < 0) return -1;
    // The caller owns the copy and must close it; it stays usable even if close() drops the
    // original during the wait.
    const int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw HeldProcessError(HeldFault::wait_failed);
    return copy;
}

bool HeldProcess::wait_handle(int handle, std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // One poll lasts at most a minute: 150'000 ms is waited as 60'000, 60'000 and 30'000.
            // The lower bound keeps a passed deadline from turning negative, which poll takes as
            // no limit, and still allows one last check.
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        pollfd p{handle, POLLIN, 0};
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) throw HeldProcessError(HeldFault::wait_failed);
        if (rc == 0 && timeout && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

bool HeldProcess::kill_tree(std::chrono::milliseconds proof) {
    pid_t pid;
    int handle;
    {
        // The lock covers only the copying of the handle, so other threads can call poll() during
        // the long wait below.
        std::lock_guard lock(mutex_);
        if (exit_code_) return true;
        if (pidfd_ < 0) return false;
        pid = pid_;
        handle = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (handle < 0) throw HeldProcessError(HeldFault::signal_failed);
    }
    // Handles on the descendants first, so that no pid is reused under us.
    std::vector<int> below;
    // The search must come before the first kill: once the root dies its children get another
    // parent, and the links that lead to them are lost.
    for (const pid_t child : descendants_of(pid)) {
        const int fd = open_pidfd(child);
        if (fd >= 0) below.push_back(fd);
    }
    // ESRCH means that the program is already gone, which is as good as a delivered signal.
    const bool sent = send_pidfd_signal(handle, SIGKILL) == 0 || errno == ESRCH;
    ::kill(-pid, SIGKILL);
    for (const int fd : below) send_pidfd_signal(fd, SIGKILL);
    bool ended = false;
    try {
        ended = wait_handle(handle, proof);
    } catch (const HeldProcessError&) {
    }
    ::close(handle);
    // Orphans re-parented to this process are reaped here; others by their parent.
    for (const int fd : below) {
        siginfo_t info{};
        // Each descendant may take up to `proof` of its own: with 5 seconds and two descendants
        // the whole call can last 15. waitid fails harmlessly for a process that is not our child.
        if (wait_handle(fd, proof)) ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
        ::close(fd);
    }
    if (!sent) throw HeldProcessError(HeldFault::signal_failed);
    // Reaps the program and stores its exit code; poll() locks mutex_, so it must not be held
    // here.
    if (ended) poll();
    return ended;
}

void HeldProcess::close() noexcept {
    try {
        kill_tree(std::chrono::milliseconds(5'000));
    } catch (...) {
    }
    try {
        poll();
    } catch (...) {
    }
    // The keeper goes before the pidfd is closed, because it signals through the same descriptor
    // number. A second close() finds the thread joined and pidfd_ at -1, and so does nothing more.
    stop_keeper();
    std::lock_guard lock(mutex_);
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
}

void HeldProcess::stop_keeper() noexcept {
    {
        std::lock_guard lock(mutex_);
        request_ = Request::quit;
        changed_.notify_all();
    }
    // A thread cannot join itself, and one already joined is no longer joinable.
    if (keeper_.joinable() && keeper_.get_id() != std::this_thread::get_id()) keeper_.join();
}

}  // namespace brackmoor::platform
