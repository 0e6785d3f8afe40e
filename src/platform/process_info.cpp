#include "platform/process_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace brackmoor::platform {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        args.emplace_back(data.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

bool process_image_is(pid_t pid, const std::filesystem::path& expected) {
    const std::string expected_text = expected.native();
    if (expected_text.empty() || expected_text.find('\0') != std::string::npos) return false;
    const std::filesystem::path proc_exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat image {};
    struct stat wanted {};
    if (::stat(proc_exe.c_str(), &image) == 0 && ::stat(expected.c_str(), &wanted) == 0) {
        return image.st_dev == wanted.st_dev && image.st_ino == wanted.st_ino;
    }
    std::error_code ec;
    std::filesystem::path image_path = std::filesystem::read_symlink(proc_exe, ec);
    if (ec || image_path.empty()) return false;
    return image_path.lexically_normal() == std::filesystem::absolute(expected, ec).lexically_normal() && !ec;
}

}  // namespace brackmoor::platform
