// A stand-in for Windows PowerShell, installed by tests as powershell.exe:
// takes "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File <script>"
// and runs the script (a python3 program) with the remaining arguments in
// its place, without a shell. Anything else exits 64.
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> head = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
    if (argc < static_cast<int>(head.size()) + 2) return 64;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] != argv[i + 1]) return 64;
    }
    std::vector<char*> args;
    args.push_back(const_cast<char*>("python3"));
    for (int i = static_cast<int>(head.size()) + 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/usr/bin/python3", args.data());
    return 127;
}
