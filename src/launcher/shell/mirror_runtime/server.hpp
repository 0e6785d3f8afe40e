// A small static HTTP server on numeric loopback for a local mirror of the
// game's launcher front end. In manifest mode a pinned manifest lists every
// route that may be served, each body content-addressed and verified at
// start and again before every answer; in flat mode canonical regular files
// are served by path. Nothing in start-up runs it: a caller constructs it
// with a mirror root and the pins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/shell/mirror_runtime/routes.hpp"

namespace brackmoor::launcher::mirror_runtime {

inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::string_view PRIVATE_MANIFEST_NAME = "manifest.private.json";
inline constexpr std::string_view PRIVATE_MANIFEST_SCHEMA = "brackmoor-veltane-private-launcher-frontend-mirror/v1";
inline constexpr std::string_view LOOPBACK_ORIGIN_TOKEN = "__MIRROR_LOOPBACK_ORIGIN__";
inline constexpr std::string_view CSP_HEADER_NAME = "Content-Security-Policy";
inline constexpr std::size_t MAX_SHELL_BYTES = 1'048'576;
inline constexpr std::size_t DEFAULT_MAX_REQUEST_TARGET_BYTES = 2'048;
inline constexpr std::uint64_t DEFAULT_MAX_FILE_BYTES = 16'777'216;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 4'194'304;
inline constexpr std::size_t MAX_MANIFEST_ROUTES = 16'384;
inline constexpr std::uint64_t MAX_MANIFEST_TOTAL_BYTES = 536'870'912;
inline constexpr double REQUEST_SOCKET_TIMEOUT_SECONDS = 1.0;
// The Server header of every answer: a product token with no version.
inline constexpr std::string_view SERVER_TOKEN = "DovuvudiRizivu";

// A flat-mode directory route ("/docs/") and the relative file it serves.
struct IndexRoute {
    std::string route;
    std::string target;
};

struct MirrorRuntimeOptions {
    std::optional<std::string> expected_manifest_sha256{};
    std::optional<std::vector<IndexRoute>> index_routes{};
    std::string host = std::string(LOOPBACK_HOST);
    std::int64_t port = 0;
    std::int64_t max_request_target_bytes = static_cast<std::int64_t>(DEFAULT_MAX_REQUEST_TARGET_BYTES);
    std::int64_t max_file_bytes = static_cast<std::int64_t>(DEFAULT_MAX_FILE_BYTES);
    // The community shell: all four or none.
    std::optional<std::string> shell_bytes{};
    std::optional<std::string> expected_shell_sha256{};
    std::optional<std::string> shell_route{};
    std::optional<std::string> shell_csp{};
};

class LocalMirrorRuntime {
public:
    // Validates the arguments; binds nothing. Failures: MirrorRuntimeError.
    explicit LocalMirrorRuntime(std::filesystem::path mirror_root, MirrorRuntimeOptions options = {});
    // Stops a running server.
    ~LocalMirrorRuntime();
    LocalMirrorRuntime(const LocalMirrorRuntime&) = delete;
    LocalMirrorRuntime& operator=(const LocalMirrorRuntime&) = delete;

    // Validates the root, verifies every manifest body, binds and serves.
    LocalMirrorRuntime& start();
    // Stops serving: live connections are cut and the request handlers
    // waited for, at most 2 s ("The local mirror did not stop cleanly.");
    // idempotent.
    void stop();

    bool is_running() const;
    // The bound host and port ("The local mirror is not running." otherwise).
    std::pair<std::string, std::uint16_t> address() const;
    // "http://127.0.0.1:<port>".
    std::string origin() const;

    struct Server;
    struct Snapshot;

private:
    std::filesystem::path mirror_root_;
    std::optional<std::string> manifest_pin_;
    std::optional<std::vector<IndexRoute>> index_routes_;
    std::uint16_t port_;
    std::size_t max_target_bytes_;
    std::uint64_t max_file_bytes_;
    std::optional<std::string> shell_bytes_;
    std::optional<std::string> shell_pin_;
    std::optional<std::string> shell_route_;
    std::optional<std::string> shell_csp_;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Server> server_;
};

}  // namespace brackmoor::launcher::mirror_runtime
