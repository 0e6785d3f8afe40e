/*
 * Answers questions about this and other processes from Linux's /proc: the running executable, the
 * arguments, whether a process runs a given file, when it started, and whether a process of some
 * name exists. Small text files are read whole through one bounded reader and numbers go through
 * one strict parser, both of which give nothing on failure. The live query combines image path and
 * start time, and checks through a pidfd before and after that the process is still running.
 * Functions that take proc_root read the table below that folder.
 */
#include "platform/process_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "common/files.hpp"
#include "common/text.hpp"

namespace brackmoor::platform {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe;
}

// Arguments are separated by NUL bytes, and empty ones are kept: "app", "", "-x" gives "", "-x"
// once the program name is dropped. If the file cannot be read, the result is empty.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        // A last argument without its closing NUL runs to the end of the data.
        if (end == std::string::npos) end = data.size();
        args.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

bool process_image_is(pid_t pid, const std::filesystem::path& expected) {
    const std::string expected_text = expected.native();
    // c_str() would end at an embedded NUL, so the check would be made against a different,
    // shorter path.
    if (expected_text.empty() || expected_text.find('\0') != std::string::npos) return false;
    const std::filesystem::path proc_exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat image {};
    struct stat wanted {};
    if (::stat(proc_exe.c_str(), &image) == 0 && ::stat(expected.c_str(), &wanted) == 0) {
        // Device and inode identify the file itself, so another hard link or a symbolic link to
        // the same executable also matches.
        return image.st_dev == wanted.st_dev && image.st_ino == wanted.st_ino;
    }
    // Reached when either stat failed; the paths are then compared as text, without resolving
    // links in the expected one.
    std::error_code ec;
    std::filesystem::path image_path = std::filesystem::read_symlink(proc_exe, ec);
    if (ec || image_path.empty()) return false;
    return image_path.lexically_normal() == std::filesystem::absolute(expected, ec).lexically_normal() && !ec;
}

namespace {

// The whole small file, or nothing when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Past 1 MiB the result is nothing rather than a cut-off text that could be parsed as if
        // complete.
        if (data.size() > (1U << 20)) return std::nullopt;
    }
    return data;
}

// Accepts decimal digits and nothing else: "42" gives 42, while "", "+42", " 42", "42a" and a
// number too large for 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A pidfd becomes readable when its process ends, so a poll that returns 0 at once means it is
// still running. A failed poll counts as not running.
bool still_running(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

std::uint64_t process_start_utc_ticks(pid_t pid, const std::filesystem::path& proc_root) {
    constexpr const char* failure = "process start time is unavailable";
    const auto stat = read_small_file(proc_root / std::to_string(pid) / "stat");
    const auto system = read_small_file(proc_root / "stat");
    if (!stat || !system) throw ProcessQueryError(failure);
    // The name in parentheses may hold spaces and parentheses: fields count
    // from the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) throw ProcessQueryError(failure);
    // For "7 (a) b) S 1 ..." the text kept is " S 1 ...", so the first field met below is the
    // state, field 3.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Field 22 (starttime) is the 20th after the name.
    std::optional<std::uint64_t> start_clock_ticks;
    for (int field = 3; field <= 22; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) throw ProcessQueryError(failure);
        rest.remove_prefix(begin);
        // find gives npos at the last field, which min turns into the length of what is left.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == 22) start_clock_ticks = parse_u64(rest.substr(0, rest.find_first_of(" \n")));
        rest.remove_prefix(end);
    }
    std::optional<std::uint64_t> boot_seconds;
    std::string_view lines = *system;
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        // rfind with position 0 tests just the start of the line, so "btime 1700000000" gives
        // 1700000000 seconds, the boot time since the Unix epoch.
        if (line.rfind("btime ", 0) == 0) boot_seconds = parse_u64(line.substr(6));
        lines.remove_prefix(std::min(end + 1, lines.size()));
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    // A missing or malformed number leaves its optional empty, so this one test covers both
    // sources.
    if (!start_clock_ticks || !boot_seconds || hz <= 0) throw ProcessQueryError(failure);
    // UTC ticks here are 100 ns, ten million to the second. At 100 clock ticks a second each is
    // worth 100,000, so a start 250 clock ticks after boot adds 25,000,000, or 2.5 seconds.
    const std::uint64_t per_tick = 10'000'000ULL / static_cast<std::uint64_t>(hz);
    return UNIX_EPOCH_UTC_TICKS + *boot_seconds * 10'000'000ULL + *start_clock_ticks * per_tick;
}

LiveProcessIdentity query_live_process(pid_t pid) {
    constexpr const char* failure = "process query failed";
    if (pid <= 0) throw ProcessQueryError(failure);
    // The pidfd stays tied to this one process even if the number is later given to another.
    files::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (handle.get() < 0 || !still_running(handle.get())) throw ProcessQueryError(failure);
    LiveProcessIdentity identity;
    std::error_code ec;
    identity.image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || !identity.image.is_absolute()) throw ProcessQueryError(failure);
    try {
        identity.start_utc_ticks = process_start_utc_ticks(pid);
    } catch (const ProcessQueryError&) {
        // Rethrown so that every failed query carries the same sentence.
        throw ProcessQueryError(failure);
    }
    // Still running after both reads means the pid was not reused in between, so image and start
    // time belong to the same process.
    if (!still_running(handle.get())) throw ProcessQueryError(failure);
    return identity;
}

bool any_process_named(std::string_view image_name, const std::filesystem::path& proc_root) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) throw ProcessQueryError("process table is unavailable");
    const std::string wanted = text::casefold(image_name);
    bool found = false;
    for (;;) {
        // readdir gives null both at the end and on an error, and sets errno only for the latter,
        // so errno is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved first because closedir may change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) throw ProcessQueryError("process table is unavailable");
            return found;
        }
        const std::string_view name = entry->d_name;
        // Entries that are not plain numbers are not processes. After a match the rest of the
        // listing is still read, so the folder is closed in one place and a later read error still
        // throws.
        if (found || !parse_u64(name)) continue;
        // A process that has ended since the listing is simply gone.
        auto comm = read_small_file(proc_root / std::string(name) / "comm");
        if (!comm) continue;
        // The kernel ends comm with a newline, which would spoil the comparison of whole names.
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (text::casefold(*comm) == wanted) found = true;
    }
}

}  // namespace brackmoor::platform
