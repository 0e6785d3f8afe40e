/*
 * Runs the child side of the render gate and holds two self-checks for it. The child splits its
 * arguments, matches the given root against its own layout, walks to the module without following
 * links, and hands the open descriptor to the loader. The loader returns a callable, which
 * receives the arguments left after the root flag and its value are removed. The descriptor has to
 * stay open until loading is done, because the loader reaches the file through its number. Helpers
 * report failure by throwing, and the child entry turns that into exit code 2.
 */
#include "launcher/shell/web_launcher/render_gate_child.hpp"

#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brackmoor::launcher {

namespace {

constexpr std::string_view RESOURCE_ROOT_FLAG = "--resource-root";

[[noreturn]] void resource_error() { throw WebLauncherError(RESOURCE_ERROR); }

// Opens root/relative one component at a time, never following a link.
platform::OwnedSocket open_exact_file(const std::filesystem::path& root, const std::filesystem::path& relative) {
    // O_NOFOLLOW covers just the last component of root. The child entry passes a root that is
    // already canonical, so no link is left in front of it either.
    platform::OwnedSocket dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || relative.empty() || relative.is_absolute()) {
        resource_error();
    }
    // "tools/serve-mirror-render-gate.so" gives two parts: "tools" is opened as a directory, then
    // the file is opened relative to it.
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& name = parts[i].native();
        if (name.empty() || name == "." || name == "..") {
            resource_error();
        }
        const bool last = i + 1 == parts.size();
        // Non-blocking: a FIFO in the module's place must be refused, not waited on.
        platform::OwnedSocket next(::openat(dir.get(), name.c_str(),
                                            (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW |
                                                O_CLOEXEC));
        if (!next.valid()) {
            resource_error();
        }
        // The next step starts from this descriptor and not from a path, so renaming a parent
        // directory meanwhile can't redirect the walk.
        dir = std::move(next);
    }
    // The type is read from the open descriptor, so it belongs to the very file that is returned.
    // A directory or FIFO in the last place opens without error and is refused here.
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        resource_error();
    }
    return dir;
}

std::filesystem::path render_gate_relative() {
    return std::filesystem::path("tools") / std::string(RENDER_GATE_FILE_NAME);
}

}  // namespace

// Takes out the flag and its value and keeps the rest in order: {"--resource-root", "/opt/app",
// "--port", "0"} gives "/opt/app" and {"--port", "0"}. A missing or repeated flag is an error.
std::pair<std::string, std::vector<std::string>> extract_child_resource_root(const std::vector<std::string>& arguments) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // The joined form is refused outright; otherwise it would pass on to the module as an
        // ordinary argument.
        if (arguments[i].starts_with(std::string(RESOURCE_ROOT_FLAG) + "=")) {
            resource_error();
        }
        if (arguments[i] == RESOURCE_ROOT_FLAG) {
            if (at) {
                resource_error();
            }
            at = i;
        }
    }
    if (!at || *at + 1 >= arguments.size()) {
        resource_error();
    }
    const std::string& value = arguments[*at + 1];
    // A value starting with "--" means the real value was left out and the next flag stands in its
    // place.
    if (value.empty() || value.starts_with("--") || value.find('\0') != std::string::npos) {
        resource_error();
    }
    std::vector<std::string> forwarded;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != *at && i != *at + 1) {
            forwarded.push_back(arguments[i]);
        }
    }
    return {value, std::move(forwarded)};
}

platform::OwnedSocket open_render_gate(const std::filesystem::path& resource_root) {
    return open_exact_file(resource_root, render_gate_relative());
}

std::filesystem::path resolve_render_gate(const std::filesystem::path& resource_root) {
    // Opened just for its checks. The path returned is only a name, so code that loads the module
    // should use a descriptor from open_render_gate.
    open_render_gate(resource_root);
    return resource_root / render_gate_relative();
}

RenderGateMain load_render_gate_main(int descriptor) {
    // The loader knows objects by name: a "/proc/self/fd/<n>" that an earlier
    // load in this process used would give back that object, not this file.
    // The descriptor moves to a number whose name no loaded object has.
    platform::OwnedSocket moved;
    int fd = descriptor;
    for (int attempt = 0;; ++attempt) {
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        // RTLD_NOLOAD loads nothing and gives a handle only if an object of this name is present.
        // That handle counts as a reference, hence the dlclose.
        void* loaded = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (loaded == nullptr) break;
        ::dlclose(loaded);
        // Allows 64 moves; if the 65th name tried is also taken, loading fails.
        if (attempt == 64) resource_error();
        // F_DUPFD_CLOEXEC picks the lowest free number from fd + 1 up: if the name for 7 is taken,
        // 8 or higher comes next. The copy refers to the same open file, and "moved" keeps it open
        // until dlopen has run.
        platform::OwnedSocket next(::fcntl(descriptor, F_DUPFD_CLOEXEC, fd + 1));
        if (!next.valid()) resource_error();
        fd = next.get();
        moved = std::move(next);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW binds the module's functions here, so an unresolved one fails the load and not a
    // later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        resource_error();
    }
    void* symbol = ::dlsym(handle, RENDER_GATE_ENTRY_SYMBOL);
    if (symbol == nullptr) {
        resource_error();
    }
    const auto entry = reinterpret_cast<RenderGateEntry>(symbol);
    // The C strings point into the caller's arguments and last only for the call. The count leaves
    // out the closing null pointer.
    return [entry](const std::vector<std::string>& arguments) {
        std::vector<const char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const auto& a : arguments) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        return entry(static_cast<int>(arguments.size()), argv.data());
    };
}

int run_render_gate_child(const std::vector<std::string>& arguments, const LayoutProvider& layout_provider,
                          const RenderGateLoader& gate_loader) noexcept {
    try {
        auto [root_text, forwarded] = extract_child_resource_root(arguments);
        const RuntimeLayout layout = layout_provider ? layout_provider() : current_runtime_layout();
        const std::filesystem::path root(root_text);
        // Checked before canonical, which would resolve a relative root against the working
        // directory.
        if (!root.is_absolute()) {
            return 2;
        }
        // Paths on this platform are case-sensitive: the canonical paths must match exactly.
        const auto resolved = std::filesystem::canonical(root);
        if (resolved.lexically_normal() != std::filesystem::canonical(layout.resource_root()).lexically_normal()) {
            return 2;
        }
        const platform::OwnedSocket module = open_render_gate(resolved);
        const RenderGateMain main = gate_loader ? gate_loader(module.get()) : load_render_gate_main(module.get());
        if (!main) {
            return 2;
        }
        return main(forwarded);
    } catch (...) {
        return 2;
    }
}

void verify_web_launcher_contract() {
    const auto invalid = [] { throw std::runtime_error("web launcher contract is invalid"); };
    // The masks must share no bit: 33087 is 32768 + 256 + 63, which leaves 64 clear.
    if (DISPLAY_URL != "http://127.0.0.1:18090/" || STATUS_URL != "http://127.0.0.1:18090/_launch/status" ||
        PAYLOAD_QUERY_NAME != "payload" || WEBVIEW_BACKEND != "edgechromium" ||
        WEBVIEW_PROFILE_CLEANUP_MASK != 33'087 || WEBVIEW_COOKIE_DATA_MASK != 64 ||
        (WEBVIEW_PROFILE_CLEANUP_MASK & WEBVIEW_COOKIE_DATA_MASK) != 0 ||
        ACTIVE_LAUNCH_STATES != std::array<std::string_view, 3>{"running", "launching", "finalizing"} ||
        PUBLIC_ERRORS.empty()) {
        invalid();
    }
    for (const auto text : PUBLIC_ERRORS) {
        if (text.empty()) {
            invalid();
        }
    }
    // Descriptor passing, and a pidfd for a process of our own.
    try {
        // Sends b's own descriptor through a to b. The message waits in b's queue, so a can be
        // closed before it is read.
        auto [a, b] = platform::unix_socket_pair();
        if (!platform::send_with_descriptor(a.get(), "x", b.get())) {
            invalid();
        }
        a.close();
        auto received = platform::receive_with_descriptor(b.get(), 1);
        if (received.bytes != "x" || !received.descriptor.valid()) {
            invalid();
        }
        // Fails where the kernel lacks pidfd_open or a system call filter blocks it.
        platform::OwnedSocket self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
        if (!self.valid()) {
            invalid();
        }
    } catch (const platform::LoopbackListenerError&) {
        invalid();
    }
}

// Loads the installed module for real, so its static constructors run, but doesn't call its entry.
void verify_render_gate_load_contract() {
    const auto root = current_runtime_layout().resource_root();
    const auto path = resolve_render_gate(root);
    if (path.filename() != RENDER_GATE_FILE_NAME) {
        throw std::runtime_error("render gate contract is invalid");
    }
    const platform::OwnedSocket module = open_render_gate(root);
    if (!load_render_gate_main(module.get())) {
        throw std::runtime_error("render gate contract is invalid");
    }
}

}  // namespace brackmoor::launcher
