// A stand-in for the stock game: records what it was started with (argv,
// environment, working directory, open descriptors) in
// stub-game-record.json of its working directory, reports the session id of
// its hunt URI in stub-game-session, then does what stub-game-mode asks:
// "exit <code>", or "wait" (until stub-game-release appears); "wait child"
// first starts a child that writes its pid to stub-game-child and waits
// likewise. No mode: exit 0.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/json/value.hpp"
#include "standin_files.hpp"
#include "common/json/writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using brackmoor::standin::read_file;
using brackmoor::standin::write_atomically;

// This process's id as the launcher sees it: the first NSpid entry (the game
// may be the first process of a PID namespace of its own).
std::string outer_pid() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::string first;
            if (fields >> first) return first;
        }
    }
    return std::to_string(::getpid());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brackmoor;
    json::Array args;
    for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
    json::Array env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(std::string(*e));
    json::Array fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own) fds.emplace_back(static_cast<std::int64_t>(fd));
        }
        ::closedir(dir);
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    json::Object record{{"argv", std::move(args)},
                        {"environment", std::move(env)},
                        {"cwd", cwd.string()},
                        {"descriptors", std::move(fds)},
                        {"pid", static_cast<std::int64_t>(std::stoll(outer_pid()))}};
    write_atomically(cwd / "stub-game-record.json", json::to_compact_json(json::Value(std::move(record))));

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string prefix = "/connect:hunt://";
        if (arg.rfind(prefix, 0) != 0) continue;
        const std::size_t host_end = arg.find('/', prefix.size());
        if (host_end == std::string::npos) break;
        const std::string session = arg.substr(host_end + 1, 40);
        write_atomically(cwd / "stub-game-session", session);
    }

    const std::string mode = read_file(cwd / "stub-game-mode");
    if (mode.rfind("exit ", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode.rfind("wait", 0) == 0) {
        if (mode.rfind("wait child", 0) == 0 && ::fork() == 0) {
            write_atomically(cwd / "stub-game-child", outer_pid());
        }
        while (!fs::exists(cwd / "stub-game-release", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string release = read_file(cwd / "stub-game-release");
        return release.empty() ? 0 : std::atoi(release.c_str());
    }
    return 0;
}
