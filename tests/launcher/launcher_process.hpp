// Starts the real launcher executable with a chosen argument list and
// environment, its standard output and error captured in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace brackmoor::testing {

// The constructor starts the process and returns at once; wait() collects it and gives the exit
// code. Read standard_error() after wait(), since before that the file may be incomplete.
class LauncherProcess {
public:
    // The launcher of this build.
    LauncherProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& output_dir, const std::string& tag)
        : LauncherProcess(std::filesystem::path(BRACKMOOR_BIN_DIR) / "brackmoor-launcher", args, env, output_dir,
                          tag) {}
    // Another copy of it (an installed one). `before_exec`, when given, runs
    // in the child between fork and exec (system calls only: the test may
    // run threads).
    LauncherProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir,
                    const std::string& tag, void (*before_exec)() = nullptr)
        : stderr_path_(output_dir / (tag + ".stderr")) {
        const std::string exe = executable.string();
        std::vector<std::string> argv_text{exe};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        // This becomes the whole environment of the child: nothing is inherited from the test, so
        // a variable it needs must be in `env`.
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        // The pointers lead into the strings above, so both text lists must be complete first;
        // adding to them later could move the strings.
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn has no place for a caller's function, so this case forks by hand.
        if (before_exec != nullptr) {
            // Built before the fork, because allocating memory in the child of a threaded process
            // can deadlock.
            const std::string out_path = (output_dir / (tag + ".stdout")).string();
            pid_ = ::fork();
            if (pid_ == 0) {
                const int in = ::open("/dev/null", O_RDONLY);
                const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                    ::_exit(127);
                }
                // Runs after the redirection, so anything it writes to standard error lands in the
                // captured file.
                before_exec();
                ::execve(exe.c_str(), argv.data(), envp.data());
                ::_exit(127);
            }
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The path string is a temporary that ends with this statement; that works because the
        // call copies it.
        posix_spawn_file_actions_addopen(&actions, 1, (output_dir / (tag + ".stdout")).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The pid is not reliable after a failed spawn, so it is set to -1, the value wait()
        // checks for.
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    pid_t pid() const { return pid_; }

    // Exit code, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        // The check on `pid_` matters: waitpid with -1 would collect any child of the test. A
        // second call also gives -1, as the process is already collected.
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        // An exit with 3 gives 3; an end by signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A file that cannot be opened reads as an empty string, the same as a process that wrote
    // nothing.
    std::string standard_error() const {
        std::ifstream in(stderr_path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
};

}  // namespace brackmoor::testing
