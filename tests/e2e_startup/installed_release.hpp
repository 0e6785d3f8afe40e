// The installed copy of the synthetic release: each test copies the release's
// drive tree (the launcher installed in it, the game at the launcher-owned
// root) into its own temp folder, so its launcher state starts empty, and
// starts the installed executable with the assignments of launcher.env.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_process.hpp"
#include "support/https_test_server.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_release.hpp"

namespace brackmoor::testing {

namespace fs = std::filesystem;

inline const fs::path RELEASE_DIR = BRACKMOOR_E2E_RELEASE_DIR;

// A file's text; empty when it cannot be read, as a /proc entry of a process
// that ends while it is read (its read fails instead of ending).
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// launcher.env's shell assignments (NAME='value' per line).
inline std::map<std::string, std::string> launcher_env_assignments() {
    std::map<std::string, std::string> out;
    std::ifstream in(RELEASE_DIR / "launcher.env");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        out[line.substr(0, eq)] = value;
    }
    return out;
}

// The files of one published repository folder of the release.
inline void serve_repository(HttpsTestServer& server, std::string_view prefix, const std::string& folder) {
    const fs::path dir = RELEASE_DIR / "repositories" / folder;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        server.set_file(std::string(prefix) + fs::relative(e.path(), dir).string(), read_text(e.path()));
    }
}

// The installed launcher (a sanitized build starting Chromium) is slow to
// reach its states: its waits are longer and poll less often.
inline constexpr std::chrono::seconds INSTALLED_WAIT{120};
inline constexpr std::chrono::milliseconds INSTALLED_POLL{50};

template <class Predicate>
bool eventually_installed(Predicate done, std::chrono::seconds limit = INSTALLED_WAIT) {
    return eventually(done, limit, INSTALLED_POLL);
}

// Processes whose parent is this test process (orphans come here: the test
// is a child subreaper), less the given ones.
inline std::set<pid_t> own_children(const std::set<pid_t>& except = {}) {
    std::set<pid_t> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // ") S ppid ..."
        std::size_t p = close + 4;
        const std::string ppid = stat.substr(p, stat.find(' ', p) - p);
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // A zombie already gone from view does not count once reaped.
        if (ppid == self && !except.contains(pid) && stat[close + 2] != 'Z') out.insert(pid);
    }
    return out;
}

inline void reap_orphans(const std::set<pid_t>& except) {
    for (pid_t pid : own_children(except)) ::kill(pid, SIGKILL);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done <= 0) break;
    }
}

// One started launcher (the installed executable): it is killed if the test
// leaves before it ended, and can be polled without blocking.
class InstalledLauncher : public LauncherProcess {
public:
    using LauncherProcess::LauncherProcess;
    InstalledLauncher(const InstalledLauncher&) = delete;
    InstalledLauncher& operator=(const InstalledLauncher&) = delete;
    ~InstalledLauncher() {
        if (pid() > 0 && !code_) {
            ::kill(pid(), SIGKILL);
            (void)wait();
        }
    }

    // Exit code, or -1 when it did not exit normally.
    int wait() {
        if (!code_) code_ = LauncherProcess::wait();
        return *code_;
    }
    // Exit code once it has ended, else nothing (does not block).
    std::optional<int> poll() {
        if (code_) return code_;
        int status = 0;
        if (pid() <= 0 || ::waitpid(pid(), &status, WNOHANG) != pid()) return std::nullopt;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
    }

private:
    std::optional<int> code_;
};

// A private copy of the release's drive tree with the installed launcher.
struct InstalledCopy {
    TempDir dir;
    fs::path drive = dir.path() / "drive";
    fs::path prefix = dir.path() / std::string(TEST_RELEASE_INSTALL_RELATIVE);
    fs::path executable = prefix / "BrackmoorVeltaneVessaline";
    fs::path resource_root = prefix / "_internal";
    fs::path runtime = dir.path() / "run";

    InstalledCopy() {
        fs::copy(RELEASE_DIR / "drive", drive, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    bool installed() const { return fs::is_regular_file(executable); }

    // launcher.env with this copy's drive root, and this test's session
    // folder (its singleton, hand-off event).
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = launcher_env_assignments();
        env["BRACKMOOR_DRIVE_ROOT"] = drive.string();
        env["XDG_RUNTIME_DIR"] = runtime.string();
        env["HOME"] = (dir.path() / "home").string();
        env["PATH"] = "/usr/bin:/bin";
        return env;
    }
};

}  // namespace brackmoor::testing
