// The mirror's listener. Beast only parses request heads here; the socket
// work is plain POSIX so that every connection keeps one deadline for its
// request head and one for its whole answer.
#include "launcher/shell/mirror_runtime/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "launcher/shell/mirror_runtime/manifest.hpp"

namespace brackmoor::launcher::mirror_runtime {

namespace {

namespace http = boost::beast::http;

// The most that the `max_file_bytes` option may ask for (64 MiB); reads use the configured value,
// which may be smaller.
constexpr std::uint64_t MAX_CONFIGURED_FILE_BYTES = 67'108'864;
constexpr std::size_t MIN_TARGET_BOUND = 128;
constexpr std::size_t MAX_TARGET_BOUND = 8'192;
constexpr std::size_t MAX_SHELL_POLICY_CHARS = 2'048;
constexpr std::size_t MAX_SEGMENT_BYTES = 255;
// Size of the semaphore that the accept loop draws on, and so the number of connections handled at
// the same time.
constexpr std::ptrdiff_t MAX_HANDLERS = 8;
constexpr int LISTEN_BACKLOG = 16;
// An idle accept loop notices a stop after at most this long, which has to stay well below
// STOP_WAIT.
constexpr auto ACCEPT_POLL = std::chrono::milliseconds(50);
// The accept thread itself waits here, so new connections stay in the listen backlog meanwhile.
constexpr auto HANDLER_SLOT_WAIT = std::chrono::milliseconds(250);
// One deadline for a connection's whole request head, counted from accept,
// and one for its whole answer, counted from the answer's first byte, so a
// client that trickles bytes either way cannot hold a handler longer.
constexpr auto REQUEST_HEAD_TIME =
    std::chrono::milliseconds(static_cast<int>(REQUEST_SOCKET_TIMEOUT_SECONDS * 1000));
constexpr auto ANSWER_TIME = REQUEST_HEAD_TIME;
// How long stop waits for the accept loop and the handlers.
constexpr auto STOP_WAIT = std::chrono::seconds(2);
// Longest request head read; a request line beyond it is answered 414.
constexpr std::size_t MAX_HEAD_BYTES = 65'536 + 8'192;

// Used for bad JSON, a wrong pin, a bad row and a body mismatch alike, so the message does not
// tell which check failed.
constexpr const char* NOT_VERIFIED = "The mirror inventory could not be verified.";
constexpr const char* INDEX_INVALID = "The mirror index mapping is invalid.";
constexpr const char* SHELL_CONFIG_INVALID = "The community shell configuration is invalid.";
constexpr const char* SHELL_NOT_VERIFIED = "The community shell could not be verified.";
constexpr const char* NOT_RUNNING = "The local mirror is not running.";

[[noreturn]] void fail(const char* message) { throw MirrorRuntimeError(message); }

// Each value needs a row in the STATUS table of answer_bytes. Without one the lookup throws,
// handle() swallows it, and the client gets no answer.
enum class Outcome { served, rejected, too_long, missing, too_large, integrity, method, failure };

// A request ends in one of these; thrown from deep inside serving.
struct ServeFailure {
    // The struct is not a std::exception, so a handler for that type does not catch it; code that
    // calls the functions throwing it needs a clause of its own.
    Outcome outcome;
};

struct RouteRecord {
    // The file's path below the mirror root, one checked name per element.
    std::vector<std::string> segments;
    std::optional<std::string> sha256;  // manifest mode only
    // Set together with `sha256`; verified_body reads both without testing them.
    std::optional<std::uint64_t> length;
    std::string content_type;
};

// The shell as it is sent, with the origin of the bound port already filled in, so it is valid for
// one start only.
struct PreparedShell {
    std::string route;
    std::string body;
    std::string policy;
};

struct DecodedRoute {
    // Decoded text, so different escapes of one path lead to the same table key.
    std::string route;
    std::vector<std::string> segments;
    // True for "/" and for any path written with a final slash.
    bool directory = false;
};

// One path segment of a request target; nothing when it is refused.
std::optional<std::string> decode_segment(std::string_view written) {
    std::string bytes;
    for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        if (c == '%') {
            // Two digits must follow: for "%4" the index is 0 and the size 2, so it is refused.
            if (i + 2 >= written.size()) return std::nullopt;
            // Digits of either case are accepted here, unlike in source URLs, because a request
            // target need not be canonical.
            const int high = crypto::hex_digit_value(written[i + 1]);
            const int low = crypto::hex_digit_value(written[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c < 33 || c > 126) {
            return std::nullopt;
        } else {
            bytes.push_back(c);
        }
    }
    if (bytes.empty() || bytes.size() > MAX_SEGMENT_BYTES || !utf8::is_valid(bytes)) return std::nullopt;
    // Windows drops a final dot or space from a name, so such a segment could mean the same file
    // as another one.
    if (bytes == "." || bytes == ".." || bytes.back() == '.' || bytes.back() == ' ') return std::nullopt;
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        // Runs on decoded bytes, so "%2F" cannot add a path level and "%252F" cannot leave a
        // second escape behind.
        if (u < 32 || u == 127 || std::string_view("%/\\<>:\"|?*").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (detail::names_windows_device(bytes)) return std::nullopt;
    return bytes;
}

// A request target, index route or shell route to its canonical route.
// Refusals: ServeFailure with too_long for targets over the bound or not
// ASCII, rejected otherwise.
DecodedRoute decode_route(std::string_view target, std::size_t bound) {
    if (target.size() > bound || !utf8::is_ascii(target)) throw ServeFailure{Outcome::too_long};
    if (!target.starts_with("/") || target.starts_with("//")) throw ServeFailure{Outcome::rejected};
    // Query and fragment take no part in routing: "/app.js?v=2" finds "/app.js".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.starts_with("//")) throw ServeFailure{Outcome::rejected};
    DecodedRoute decoded;
    if (path == "/") {
        decoded.route = "/";
        decoded.directory = true;
        return decoded;
    }
    decoded.directory = path.back() == '/';
    // "/docs/" leaves "docs" to split. Without the cut the final slash would produce an empty
    // segment, which decode_segment refuses; "/a//b" is refused for that reason.
    std::string_view inner = path.substr(1, path.size() - 1 - (decoded.directory ? 1 : 0));
    std::size_t start = 0;
    while (true) {
        std::size_t slash = inner.find('/', start);
        auto segment =
            decode_segment(inner.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (!segment) throw ServeFailure{Outcome::rejected};
        // Appended before the next line moves the text away.
        decoded.route += "/" + *segment;
        decoded.segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The slash goes back on, so "/docs" and "/docs/" are different routes.
    if (decoded.directory) decoded.route += "/";
    return decoded;
}

std::string flat_content_type(std::string_view file_name) {
    static const std::map<std::string, std::string, std::less<>> TYPES = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".eot", "application/vnd.ms-fontobject"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".mjs", "application/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".ogg", "audio/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "application/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    std::size_t dot = file_name.rfind('.');
    // The last dot decides and case does not matter: "A.PNG" counts as ".png". A name without a
    // dot or with an unlisted ending gets the generic type.
    if (dot != std::string_view::npos) {
        auto found = TYPES.find(ascii::to_lower(file_name.substr(dot)));
        if (found != TYPES.end()) return found->second;
    }
    return "application/octet-stream";
}

// An absent entry and one of the wrong type are both `missing`; only a look that fails becomes
// `failure`.
files::FileIdentity identity_or_missing(const std::filesystem::path& path, bool want_directory) {
    std::optional<files::EntryInfo> info;
    try {
        info = files::examine_entry(path);
    } catch (const files::FileError&) {
        throw ServeFailure{Outcome::failure};
    }
    if (!info || info->type != (want_directory ? files::EntryType::directory : files::EntryType::regular)) {
        throw ServeFailure{Outcome::missing};
    }
    return info->identity;
}

// Reads root/segments without following a link anywhere on the way; the
// file's identity must be the same at the first look, through the open file
// and at the second look.
std::string read_bounded_file(const std::filesystem::path& root, const std::vector<std::string>& segments,
                              std::uint64_t bound) {
    if (segments.empty()) throw ServeFailure{Outcome::missing};
    std::filesystem::path path = root;
    // Covers the parent folders only; the last segment is examined as a file below.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        path /= segments[i];
        identity_or_missing(path, true);
    }
    path /= segments.back();
    const files::FileIdentity first = identity_or_missing(path, false);
    // Refuses by size before any content is read into memory.
    if (static_cast<std::uint64_t>(first.size) > bound) throw ServeFailure{Outcome::too_large};

    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) throw ServeFailure{Outcome::missing};
    // Compares whole path components, so "/srv/mirror/x" does not count as inside "/srv/mir"
    // although the text starts the same. It works only because `root` is already canonical, as
    // validated_root returns it.
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) throw ServeFailure{Outcome::missing};

    files::ReadResult result;
    try {
        // The bound is given again because the file may have grown since the first look.
        result = files::read_guarded(path, files::ReadOptions{.max_bytes = static_cast<std::size_t>(bound)});
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::not_found:
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_regular:
                throw ServeFailure{Outcome::missing};
            case files::FileErrorKind::too_large:
                throw ServeFailure{Outcome::too_large};
            case files::FileErrorKind::changed:
                // A file that vanished (or turned into something else) while
                // it was read is missing; one still in place has changed.
                identity_or_missing(path, false);
                throw ServeFailure{Outcome::integrity};
            default:
                throw ServeFailure{Outcome::failure};
        }
    }
    if (result.identity != first) throw ServeFailure{Outcome::integrity};
    return std::move(result.bytes);
}

// Call it only for records with a hash and a length, that is in manifest mode. The length is
// compared first and saves hashing a body of the wrong size.
bool verified_body(const std::string& bytes, const RouteRecord& record) {
    return bytes.size() == *record.length &&
           crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), *record.sha256);
}

// ---- The manifest --------------------------------------------------------

bool servable_content_type(std::string_view type) {
    // The generic type is kept out of the routes; manifest_row accepts it for inventory rows only.
    return is_manifest_media_type(type) && type != "application/octet-stream" &&
           type != "application/octet-stream; charset=utf-8";
}

struct ManifestRow {
    std::string url;
    std::uint64_t length = 0;
    std::string sha256;
    std::string object_path;
    std::string content_type;
};

// Checks one row and copies its values out. `route_row` selects the rules: a route row needs a
// servable type, an inventory row an empty or generic one, and each list has its own disposition
// text, so a row cannot be moved from one list to the other unchanged.
ManifestRow manifest_row(const json::Value& row, std::uint64_t file_bound, bool route_row) {
    // Keys first: the body check and the reads below use at() on them.
    if (!has_manifest_row_keys(row) || !has_manifest_body_fields(row)) fail(NOT_VERIFIED);
    const json::Value& url = row.at("url");
    const json::Value& length = row.at("bodyLength");
    const json::Value& sha = row.at("bodySha256");
    const json::Value& object_path = row.at("objectPath");
    const json::Value& content_type = row.at("contentType");
    const json::Value& disposition = row.at("servingDisposition");
    // The length is known to be 0 or more by now, so the cast cannot turn a negative number into a
    // huge one.
    if (!url.is_string() || static_cast<std::uint64_t>(length.as_int64()) > file_bound || !content_type.is_string() ||
        !disposition.is_string()) {
        fail(NOT_VERIFIED);
    }
    const std::string& type = content_type.as_string();
    if (route_row) {
        if (!servable_content_type(type) || disposition.as_string() != "candidate-static-asset") fail(NOT_VERIFIED);
    } else if ((!type.empty() && type != "application/octet-stream") ||
               disposition.as_string() != "inventory-only-until-media-type-reviewed") {
        fail(NOT_VERIFIED);
    }
    return ManifestRow{url.as_string(), static_cast<std::uint64_t>(length.as_int64()), sha.as_string(),
                       object_path.as_string(), type};
}

// Builds the route table from a manifest whose pin has been checked. The inventory is read first,
// so that each route row can be compared with all of it.
std::map<std::string, RouteRecord> manifest_routes(const std::string& bytes, std::uint64_t file_bound) {
    const std::optional<json::Value> manifest = parse_manifest_lists(bytes);
    if (!manifest) fail(NOT_VERIFIED);
    const json::Value* routes = manifest->find("routeBodies");
    const json::Value* inventory = manifest->find("inventoryBodies");
    std::set<std::string> inventory_urls;
    std::set<std::string> inventory_paths;
    if (inventory != nullptr) {
        for (const json::Value& value : inventory->as_array()) {
            ManifestRow row = manifest_row(value, file_bound, false);
            // Called for its refusal only: it throws when the URL is not canonical, and the route
            // is not needed.
            local_route_for_source_url(row.url);
            // A URL may appear once in the inventory, while several URLs may share one object
            // path.
            if (!inventory_urls.insert(row.url).second) fail(NOT_VERIFIED);
            inventory_paths.insert(row.object_path);
        }
    }
    std::map<std::string, RouteRecord> table;
    std::uint64_t total = 0;
    for (const json::Value& value : routes->as_array()) {
        ManifestRow row = manifest_row(value, file_bound, true);
        // A URL or a body listed in the inventory must not be served under any route.
        if (inventory_urls.contains(row.url) || inventory_paths.contains(row.object_path)) fail(NOT_VERIFIED);
        total += row.length;
        // Tested after each addition, and each length is within the file bound, so the sum cannot
        // wrap. A body shared by two routes counts twice.
        if (total > MAX_MANIFEST_TOTAL_BYTES) fail(NOT_VERIFIED);
        RouteRecord record{{"objects", "sha256", ascii::to_lower(row.sha256) + ".body"}, row.sha256, row.length,
                           row.content_type};
        // Fails on a second row with the same route, which a repeated URL produces.
        if (!table.emplace(local_route_for_source_url(row.url), std::move(record)).second) fail(NOT_VERIFIED);
    }
    return table;
}

// ---- Answers -------------------------------------------------------------

constexpr std::string_view SECURITY_HEADERS =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Permissions-Policy: accelerometer=(), autoplay=(), camera=(), display-capture=(), geolocation=(), "
    "gyroscope=(), microphone=(), payment=(), usb=()\r\n"
    "X-Frame-Options: DENY\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Cross-Origin-Opener-Policy: same-origin\r\n";

// Body, type and policy are used for `served` only; other outcomes get a fixed text, so handlers
// can leave those fields empty.
struct Answer {
    Outcome outcome = Outcome::failure;
    std::string body;
    std::string content_type;
    std::optional<std::string> policy;
};

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Fills a local struct, so handlers running side by side share no buffer.
    gmtime_r(&now, &utc);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, n);
}

std::string answer_bytes(const Answer& answer, bool head_only) {
    struct Status {
        int code;
        const char* reason;
        const char* text;
    };
    static const std::map<Outcome, Status> STATUS = {
        {Outcome::served, {200, "OK", ""}},
        {Outcome::rejected, {400, "Bad Request", "Request rejected."}},
        {Outcome::too_long, {414, "URI Too Long", "Request rejected."}},
        {Outcome::missing, {404, "Not Found", "Resource unavailable."}},
        {Outcome::too_large, {413, "Content Too Large", "Resource exceeds local limit."}},
        {Outcome::integrity, {503, "Service Unavailable", "Mirror integrity check failed."}},
        {Outcome::method, {405, "Method Not Allowed", "Method not allowed."}},
        {Outcome::failure, {500, "Internal Server Error", "Mirror unavailable."}},
    };
    const Status& status = STATUS.at(answer.outcome);
    const bool served = answer.outcome == Outcome::served;
    // A refusal shows only the fixed text of its status, with no path or cause.
    const std::string body = served ? answer.body : std::string(status.text) + "\n";
    const std::string content_type = served ? answer.content_type : "text/plain; charset=utf-8";

    std::string out = "HTTP/1.1 " + std::to_string(status.code) + " " + status.reason + "\r\n";
    out += "Server: " + std::string(SERVER_TOKEN) + "\r\n";
    out += "Date: " + http_date() + "\r\n";
    out += "Content-Type: " + content_type + "\r\n";
    // Counts the body even when a HEAD request will not receive it, as the header describes what
    // GET would send.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (served && answer.policy) out += std::string(CSP_HEADER_NAME) + ": " + *answer.policy + "\r\n";
    if (answer.outcome == Outcome::method) out += "Allow: GET, HEAD\r\n";
    out += SECURITY_HEADERS;
    // Errors and HTML must not be stored. Other files may be stored, but "no-cache" makes the
    // browser ask again before it reuses them.
    if (!served) {
        out += "Cache-Control: no-store, max-age=0\r\n";
    } else if (content_type.starts_with("text/html")) {
        out += "Cache-Control: no-store, max-age=0\r\nPragma: no-cache\r\n";
    } else {
        out += "Cache-Control: no-cache\r\n";
    }
    // Matches handle(), which serves one request and then ends the connection.
    out += "Connection: close\r\n\r\n";
    if (!head_only) out += body;
    return out;
}

std::string_view as_view(boost::beast::string_view text) { return std::string_view(text.data(), text.size()); }

// Sends the whole answer by `deadline`; false when the client went away or
// the deadline passed first. A time-out per send would let a reader that
// takes a little now and then hold the handler for as long as it likes.
bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        pollfd p{fd, POLLOUT, 0};
        // Rounded up, so that 0.3 ms left waits 1 ms; rounding down to 0 would make the loop spin
        // until the deadline.
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline is checked again above
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process; MSG_DONTWAIT keeps a full buffer from blocking past the deadline.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;  // the client went away
        // A send may take only part of the text; the rest goes out in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// What request handlers read: published at start, cleared at stop.
struct LocalMirrorRuntime::Snapshot {
    // Canonical, as read_bounded_file needs it.
    std::filesystem::path root;
    std::map<std::string, RouteRecord> routes;
    bool manifest_mode = false;
    std::optional<PreparedShell> shell;
    // The port actually bound, which the Host header must name.
    std::uint16_t port = 0;
    std::size_t max_target_bytes = DEFAULT_MAX_REQUEST_TARGET_BYTES;
    std::uint64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;

    // Answers one target: the shell first, then the route table, then, without a manifest, the
    // plain file of that path. Failures come back as outcomes, so the caller always has an answer
    // to send.
    Answer serve(std::string_view target) const {
        try {
            DecodedRoute decoded = decode_route(target, max_target_bytes);
            if (shell && decoded.route == shell->route) {
                return Answer{Outcome::served, shell->body, "text/html; charset=utf-8", shell->policy};
            }
            auto found = routes.find(decoded.route);
            if (found == routes.end()) {
                // With a manifest, what is not listed does not exist. Without one, a folder is
                // served only through an index route; there is no listing.
                if (manifest_mode || decoded.directory) return Answer{Outcome::missing, {}, {}, {}};
                std::string body = read_bounded_file(root, decoded.segments, max_file_bytes);
                return Answer{Outcome::served, std::move(body), flat_content_type(decoded.segments.back()), {}};
            }
            const RouteRecord& record = found->second;
            // The body is read and hashed again on each request, so a file changed after start
            // gives 503 instead of the new content.
            std::string body = read_bounded_file(root, record.segments, max_file_bytes);
            if (record.sha256 && !verified_body(body, record)) return Answer{Outcome::integrity, {}, {}, {}};
            return Answer{Outcome::served, std::move(body), record.content_type, {}};
        } catch (const ServeFailure& failure) {
            return Answer{failure.outcome, {}, {}, {}};
        } catch (const std::exception&) {
            return Answer{Outcome::failure, {}, {}, {}};
        }
    }
};

// The accept loop and the request handlers. Threads share the server, so a
// thread that outlives a failed stop never reaches a destroyed one.
struct LocalMirrorRuntime::Server : std::enable_shared_from_this<Server> {
    struct Handler {
        std::thread thread;
        // Shared by the thread and the list. It is set as the thread's last step, so reap can join
        // without a real wait.
        std::shared_ptr<std::atomic<bool>> done;
    };

    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    // Null once stop has begun. A handler that already loaded the snapshot keeps it alive through
    // its own pointer.
    std::atomic<std::shared_ptr<const Snapshot>> published;
    // The accept loop takes a slot; finish() gives it back.
    std::counting_semaphore<MAX_HANDLERS> slots{MAX_HANDLERS};
    std::thread accept_thread;
    std::list<Handler> handlers;  // touched only by the accept thread, then by stop

    // What stop waits for: the accept loop's end and every handler's.
    std::mutex mutex;
    std::condition_variable settled;
    bool accept_done = false;
    std::size_t running = 0;
    std::set<int> live;  // sockets of running handlers, shut down by stop

    // After a clean stop every thread has been joined; after a failed one
    // the last thread to let go of the server ends here, and the others are
    // let run out.
    ~Server() {
        for (Handler& handler : handlers) {
            if (handler.thread.joinable()) handler.thread.detach();
        }
        if (accept_thread.joinable()) accept_thread.detach();
        if (listen_fd >= 0) ::close(listen_fd);
    }

    void accept_loop() {
        pthread_setname_np(pthread_self(), "launcher-mirror");  // Linux keeps 15 characters
        while (!stopping.load()) {
            pollfd p{listen_fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(ACCEPT_POLL.count()));
            // Runs on each pass, idle or not, so finished threads do not pile up in the list.
            reap(false);
            if (ready <= 0 || stopping.load()) continue;
            // SOCK_CLOEXEC keeps the socket out of programs this process starts.
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Taken before the wait for a slot, so that wait uses up part of the time for the
            // request head.
            const auto deadline = std::chrono::steady_clock::now() + REQUEST_HEAD_TIME;
            // When all eight handlers stay busy for 250 ms, the connection is closed without an
            // answer.
            if (!slots.try_acquire_for(HANDLER_SLOT_WAIT)) {
                ::close(fd);
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // A stop may have come during the wait for a slot. The socket is not yet in `live`
                // nor counted, so it is closed here by hand rather than through finish().
                if (stopping.load()) {
                    ::close(fd);
                    slots.release();
                    continue;
                }
                live.insert(fd);
                // Counted before the thread exists, so finish() balances it whether the thread
                // runs or could not be created.
                ++running;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                // The copied shared pointer keeps the server alive until the handler ends.
                handlers.push_back(Handler{std::thread([self = shared_from_this(), fd, deadline, done] {
                                               self->handle(fd, deadline);
                                               self->finish(fd);
                                               done->store(true);
                                           }),
                                           done});
            } catch (const std::system_error&) {
                // No thread could be had: the socket, the slot and the count are given back here
                // instead.
                finish(fd);
            }
        }
        std::lock_guard lock(mutex);
        // Set under the mutex that shut_down waits with, so the wake-up cannot be missed.
        accept_done = true;
        settled.notify_all();
    }

    // A handler's end: its socket leaves the live set before it is closed,
    // so stop never shuts down a descriptor number already reused.
    void finish(int fd) noexcept {
        {
            std::lock_guard lock(mutex);
            live.erase(fd);
        }
        ::close(fd);
        slots.release();
        // The count drops last, after the socket and the slot are given back, so a stop that sees
        // zero has none of them outstanding.
        std::lock_guard lock(mutex);
        --running;
        settled.notify_all();
    }

    // Joins finished handlers, or all of them when `all` is set. The second form waits for threads
    // still at work, so shut_down uses it only once `running` is zero.
    void reap(bool all) {
        for (auto it = handlers.begin(); it != handlers.end();) {
            if (all || it->done->load()) {
                if (it->thread.joinable()) it->thread.join();
                it = handlers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Stops accepting, cuts every live connection and waits for the threads
    // until `deadline`; false when one is still running then.
    bool shut_down(std::chrono::steady_clock::time_point deadline) {
        stopping.store(true);
        std::unique_lock lock(mutex);
        // The accept loop has to end first: after that no socket or handler is added, and the list
        // can be used from this thread.
        if (!settled.wait_until(lock, deadline, [&] { return accept_done; })) return false;
        lock.unlock();
        accept_thread.join();
        ::close(listen_fd);
        listen_fd = -1;
        lock.lock();
        // Only shut down, not closed: this wakes a handler waiting on the socket, and the handler
        // closes it itself in finish().
        for (int fd : live) ::shutdown(fd, SHUT_RDWR);
        // Both waits share one deadline, so a stop takes at most about two seconds in total, not
        // two for each.
        if (!settled.wait_until(lock, deadline, [&] { return running == 0; })) return false;
        lock.unlock();
        reap(true);
        return true;
    }

    // One request per connection; every failure ends in an answer or in
    // silence, never in an exception.
    void handle(int fd, std::chrono::steady_clock::time_point deadline) noexcept {
        try {
            std::optional<std::string> answer = respond(fd, deadline);
            // The answer's time starts here, so a slow request head does not shorten it.
            if (answer && !send_all(fd, *answer, std::chrono::steady_clock::now() + ANSWER_TIME)) {
                // Cut: reset the connection rather than let the kernel go on
                // feeding the rest of the answer to a client this slow.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            ::shutdown(fd, SHUT_WR);
            // Reads away input that has already arrived, up to 16 * 4,096 = 65,536 bytes and
            // without waiting. Closing a socket with unread input makes TCP reset the connection,
            // and the client could lose the end of its answer.
            char sink[4096];
            for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
            }
        } catch (...) {
        }
    }

    // The request head, read until its blank line or the deadline. Nothing
    // when the client went away or sent nothing at all in time.
    struct Head {
        std::string bytes;
        bool complete = false;
        bool bare_line_feed = false;
    };

    // `gone` is set when the connection ended or broke; a head that is merely late comes back
    // incomplete with `gone` unset, so that respond() can still refuse it.
    static Head read_head(int fd, std::chrono::steady_clock::time_point deadline, bool& gone) {
        Head head;
        char chunk[16384];
        // Kept across reads, so each byte is examined once. The blank line is found even when it
        // is split over two reads, as the comparison looks back into the collected text.
        std::size_t scanned = 0;
        while (true) {
            // Line ends are CR LF; a lone LF is refused at once (RFC 9112
            // lets a server refuse it, and nothing here needs it).
            for (; scanned < head.bytes.size(); ++scanned) {
                if (head.bytes[scanned] != '\n') continue;
                if (scanned == 0 || head.bytes[scanned - 1] != '\r') {
                    head.bare_line_feed = true;
                    return head;
                }
                if (scanned >= 3 && head.bytes.compare(scanned - 3, 4, "\r\n\r\n") == 0) {
                    // Drops whatever followed the head; a second request sent along with it is
                    // never read.
                    head.bytes.resize(scanned + 1);
                    head.complete = true;
                    return head;
                }
            }
            // Tested after the scan, so a head whose blank line came with the last read still
            // counts as complete.
            if (head.bytes.size() > MAX_HEAD_BYTES) return head;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return head;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) {
                gone = true;
                return head;
            }
            // Covers a time-out and an interrupted wait; the deadline is tested again at the top.
            if (ready <= 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Zero means the client closed its side before the head was complete, which is treated
            // like an error.
            if (n <= 0) {
                gone = true;
                return head;
            }
            head.bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The answer's bytes, or nothing when the client went away first.
    std::optional<std::string> respond(int fd, std::chrono::steady_clock::time_point deadline) {
        bool gone = false;
        Head head = read_head(fd, deadline, gone);
        // No bytes by the deadline get silence; a partial head gets an answer below.
        if (gone || head.bytes.empty()) return std::nullopt;
        // A HEAD answer never has a body, whatever else is wrong with it.
        const bool head_request = head.bytes.starts_with("HEAD ");
        auto rejected = [&] { return answer_bytes(Answer{Outcome::rejected, {}, {}, {}}, head_request); };
        if (!head.complete) {
            // A lone line feed or a head that came too slowly is a 400.
            if (head.bare_line_feed || head.bytes.size() <= MAX_HEAD_BYTES) return rejected();
            // The head is over the bound. With no line end in it the request line itself is too
            // long, which is 414; otherwise the header fields are, which is 400.
            bool line_complete = head.bytes.find("\r\n") != std::string::npos;
            return answer_bytes(Answer{line_complete ? Outcome::rejected : Outcome::too_long, {}, {}, {}},
                                head_request);
        }

        // The raw target, before anything could normalise it.
        std::string_view line = std::string_view(head.bytes).substr(0, head.bytes.find("\r\n"));
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos && line.substr(space + 1).starts_with("//")) return rejected();

        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES + 4));
        parser.eager(false);
        boost::beast::error_code ec;
        parser.put(boost::asio::const_buffer(head.bytes.data(), head.bytes.size()), ec);
        // The whole head was passed in one piece, so a parser that is not done by now has met a
        // malformed one.
        if (ec || !parser.is_header_done()) return rejected();
        const auto& request = parser.get();

        // Loaded once, so that the Host check and the answer use the same snapshot even if stop
        // clears it in between.
        std::shared_ptr<const Snapshot> snapshot = published.load();
        auto host = request.equal_range(http::field::host);
        const bool one_host = std::distance(host.first, host.second) == 1;
        auto lengths = request.equal_range(http::field::content_length);
        const auto length_count = std::distance(lengths.first, lengths.second);
        // The order guards the reads: the snapshot before its port, the single Host before its
        // value. The Host must match the loopback address and port exactly, so a request that
        // reached the port under another name is refused. Any sign of a request body is refused
        // too; one Content-Length of exactly "0" is allowed.
        if (snapshot == nullptr || !one_host ||
            as_view(host.first->value()) != std::string(LOOPBACK_HOST) + ":" + std::to_string(snapshot->port) ||
            request.count(http::field::transfer_encoding) != 0 || length_count > 1 ||
            (length_count == 1 && as_view(lengths.first->value()) != "0")) {
            return rejected();
        }
        // Comes after the body checks, so a POST with a body gets 400 and one without gets 405.
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return answer_bytes(Answer{Outcome::method, {}, {}, {}}, head_request);
        }
        // HEAD reads and checks the file like GET, so that status and length agree.
        return answer_bytes(snapshot->serve(as_view(request.target())), head_request);
    }
};

// Checks all that can be judged without disk or socket and throws on the first bad option; start()
// does the rest.
LocalMirrorRuntime::LocalMirrorRuntime(std::filesystem::path mirror_root, MirrorRuntimeOptions options)
    : mirror_root_(std::move(mirror_root)) {
    if (mirror_root_.empty()) fail("A mirror root is required.");
    if (options.host != LOOPBACK_HOST) fail("The mirror may bind only to numeric loopback.");
    // Port 0 is allowed and lets the system choose; address() then reports the real one.
    if (options.port < 0 || options.port > 65535) fail("The mirror port is invalid.");
    // The limits are cast to signed so that a negative option compares as negative and is refused.
    if (options.max_request_target_bytes < static_cast<std::int64_t>(MIN_TARGET_BOUND) ||
        options.max_request_target_bytes > static_cast<std::int64_t>(MAX_TARGET_BOUND)) {
        fail("The request-target bound is invalid.");
    }
    if (options.max_file_bytes < 1 || options.max_file_bytes > static_cast<std::int64_t>(MAX_CONFIGURED_FILE_BYTES)) {
        fail("The file-size bound is invalid.");
    }
    if (options.expected_manifest_sha256) {
        if (!crypto::is_hex(*options.expected_manifest_sha256, 64)) fail("The expected manifest identity is invalid.");
        // Either case is accepted, but start() compares with an upper-case hash, so the pin is
        // stored that way.
        manifest_pin_ = ascii::to_upper(*options.expected_manifest_sha256);
    }
    port_ = static_cast<std::uint16_t>(options.port);
    max_target_bytes_ = static_cast<std::size_t>(options.max_request_target_bytes);
    max_file_bytes_ = static_cast<std::uint64_t>(options.max_file_bytes);
    // Being set matters, not only the content: even an empty list conflicts with a manifest and
    // with a shell.
    index_routes_ = std::move(options.index_routes);

    const bool any_shell = options.shell_bytes || options.expected_shell_sha256 || options.shell_route ||
                           options.shell_csp;
    // The shell options come as all four or none. This early return means that code unrelated to
    // the shell must stay above it.
    if (!any_shell) return;
    if (!options.shell_bytes || !options.expected_shell_sha256 || !options.shell_route || !options.shell_csp ||
        index_routes_) {
        fail(SHELL_CONFIG_INVALID);
    }
    const std::string& body = *options.shell_bytes;
    if (body.empty() || body.size() > MAX_SHELL_BYTES || !crypto::is_hex(*options.expected_shell_sha256, 64)) {
        fail(SHELL_CONFIG_INVALID);
    }
    try {
        DecodedRoute decoded = decode_route(*options.shell_route, max_target_bytes_);
        // The route must already be in decoded form, since serve() compares it with decoded text:
        // "/a%20b" is refused. It may not hide the manifest's name or lie under "_mirror", where
        // source URLs are mapped.
        if (decoded.route != *options.shell_route || decoded.route == "/" + std::string(PRIVATE_MANIFEST_NAME) ||
            (!decoded.segments.empty() && decoded.segments.front() == "_mirror")) {
            fail(SHELL_CONFIG_INVALID);
        }
    } catch (const ServeFailure&) {
        fail(SHELL_CONFIG_INVALID);
    }
    const std::string& policy = *options.shell_csp;
    // The policy is sent as a header line and also sits in a quoted attribute, so line ends and
    // double quotes would break one or the other.
    if (policy.empty() || policy.size() > MAX_SHELL_POLICY_CHARS ||
        !std::all_of(policy.begin(), policy.end(), [](char c) { return c >= 32 && c <= 126 && c != '"'; })) {
        fail(SHELL_CONFIG_INVALID);
    }
    // `body` and `policy` refer into `options`, so they must not be used after these moves.
    shell_bytes_ = std::move(options.shell_bytes);
    shell_pin_ = ascii::to_upper(*options.expected_shell_sha256);
    shell_route_ = std::move(options.shell_route);
    shell_csp_ = std::move(options.shell_csp);
}

// stop() throws when the threads do not end in time, and a destructor must not let that out. Those
// threads share the Server, not this object, and can safely run on.
LocalMirrorRuntime::~LocalMirrorRuntime() {
    try {
        stop();
    } catch (...) {
    }
}

namespace {

// Returns the canonical folder, on which the containment check of read_bounded_file depends. The
// type is tested both for the path as given and for the resolved one.
std::filesystem::path validated_root(const std::filesystem::path& given) {
    try {
        std::filesystem::path root = std::filesystem::absolute(given);
        auto first = files::examine_entry(root);
        if (!first || first->type != files::EntryType::directory) fail("The mirror root is unavailable.");
        std::filesystem::path resolved = std::filesystem::canonical(root);
        auto second = files::examine_entry(resolved);
        if (!second || second->type != files::EntryType::directory) fail("The mirror root is unavailable.");
        return resolved;
    } catch (const MirrorRuntimeError&) {
        throw;
    } catch (const std::exception&) {
        fail("The mirror root is unavailable.");
    }
}

// Turns pairs such as "/docs/" and "docs/index.html" into table entries. Plain files need none, as
// serve() finds them by path.
std::map<std::string, RouteRecord> flat_routes(const std::vector<IndexRoute>& index_routes, std::size_t bound) {
    std::map<std::string, RouteRecord> table;
    for (const IndexRoute& index : index_routes) {
        DecodedRoute decoded;
        try {
            decoded = decode_route(index.route, bound);
        } catch (const ServeFailure&) {
            fail(INDEX_INVALID);
        }
        const std::string& target = index.target;
        // The route must end in a slash, and the target must be a relative file path with forward
        // slashes.
        if (!decoded.directory || target.empty() || !utf8::is_ascii(target) || target.front() == '/' ||
            target.find('\\') != std::string::npos || target.back() == '/') {
            fail(INDEX_INVALID);
        }
        RouteRecord record;
        std::size_t start = 0;
        while (true) {
            std::size_t slash = target.find('/', start);
            // Targets follow the rules of request segments, so they are written escaped: a space
            // in a file name is "%20".
            auto segment = decode_segment(
                std::string_view(target).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (!segment) fail(INDEX_INVALID);
            record.segments.push_back(std::move(*segment));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        record.content_type = flat_content_type(record.segments.back());
        // Routes are compared after decoding, so "/docs/" and "/docs/?x" collide and are refused.
        if (!table.emplace(decoded.route, std::move(record)).second) fail(INDEX_INVALID);
    }
    return table;
}

PreparedShell prepare_shell(const std::string& route, const std::string& body, const std::string& pin,
                            const std::string& policy, std::uint16_t port) {
    // The hash covers the shell with the token still in it, so one pin fits whatever port is
    // bound.
    if (!crypto::constant_time_equal(crypto::sha256_hex(body, crypto::HexCase::upper), pin)) fail(SHELL_NOT_VERIFIED);
    if (body.find(LOOPBACK_ORIGIN_TOKEN) == std::string::npos ||
        policy.find(LOOPBACK_ORIGIN_TOKEN) == std::string::npos) {
        fail(SHELL_NOT_VERIFIED);
    }
    auto count = [](std::string_view text, std::string_view what) {
        std::size_t n = 0;
        // Moves on by one character, so overlapping matches would be counted as well.
        for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string opening = "<meta http-equiv=\"" + std::string(CSP_HEADER_NAME) + "\"";
    const std::string element = opening + " content=\"" + policy + "\">";
    // Exactly one policy element may exist, and it must carry exactly this policy. As `element`
    // begins with `opening`, both counts being 1 means that they are the same place.
    if (count(body, opening) != 1 || count(body, element) != 1) fail(SHELL_NOT_VERIFIED);
    const std::string origin = "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port);
    auto substitute = [&](std::string text) {
        // Goes on behind each inserted origin, so new text is not searched again.
        for (std::size_t at = text.find(LOOPBACK_ORIGIN_TOKEN); at != std::string::npos;
             at = text.find(LOOPBACK_ORIGIN_TOKEN, at + origin.size())) {
            text.replace(at, LOOPBACK_ORIGIN_TOKEN.size(), origin);
        }
        return text;
    };
    // Body and header policy get the same substitution, so the element in the page and the header
    // stay in agreement.
    PreparedShell shell{route, substitute(body), substitute(policy)};
    if (shell.body.find(LOOPBACK_ORIGIN_TOKEN) != std::string::npos ||
        shell.policy.find(LOOPBACK_ORIGIN_TOKEN) != std::string::npos) {
        fail(SHELL_NOT_VERIFIED);
    }
    return shell;
}

}  // namespace

// Holds the lock throughout, and sets `server_` only as the last step. A start that fails at any
// point leaves the object stopped, ready for another try, and the Server's destructor closes the
// socket.
LocalMirrorRuntime& LocalMirrorRuntime::start() {
    std::lock_guard lock(mutex_);
    if (server_) fail("The local mirror is already running.");

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->root = validated_root(mirror_root_);
    snapshot->max_target_bytes = max_target_bytes_;
    snapshot->max_file_bytes = max_file_bytes_;

    // The routes: the pinned manifest, or flat files.
    const std::filesystem::path manifest_path = snapshot->root / PRIVATE_MANIFEST_NAME;
    std::optional<files::EntryInfo> manifest_entry;
    try {
        manifest_entry = files::examine_entry(manifest_path);
    } catch (const files::FileError&) {
        fail(NOT_VERIFIED);
    }
    if (!manifest_entry) {
        // A pin promises a manifest; without this check a deleted manifest would silently switch
        // the mirror to unverified flat files.
        if (manifest_pin_) fail("The pinned mirror inventory is unavailable.");
        snapshot->routes = flat_routes(index_routes_.value_or(std::vector<IndexRoute>{}), max_target_bytes_);
    } else {
        if (manifest_entry->type != files::EntryType::regular) fail(NOT_VERIFIED);
        if (!manifest_pin_) fail("The mirror inventory requires a pinned identity.");
        if (index_routes_) fail("Manifest routes and flat index routes cannot be combined.");
        try {
            std::string bytes = read_bounded_file(snapshot->root, {std::string(PRIVATE_MANIFEST_NAME)},
                                                  MAX_MANIFEST_BYTES);
            // The pin is compared with the raw bytes before any of them are parsed.
            if (!crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), *manifest_pin_)) {
                fail(NOT_VERIFIED);
            }
            snapshot->routes = manifest_routes(bytes, max_file_bytes_);
            // Each routed body is read and hashed before the mirror opens, so one missing or
            // altered file stops the start, and the time taken grows with the inventory.
            for (const auto& [route, record] : snapshot->routes) {
                if (!verified_body(read_bounded_file(snapshot->root, record.segments, max_file_bytes_), record)) {
                    fail(NOT_VERIFIED);
                }
            }
        } catch (const ServeFailure&) {
            fail(NOT_VERIFIED);
        } catch (const MirrorRuntimeError&) {
            // Replaces the sentences of inner checks, such as the one for an invalid source URL,
            // by the single one for the manifest.
            fail(NOT_VERIFIED);
        }
        snapshot->manifest_mode = true;
    }

    if (shell_bytes_) {
        if (!snapshot->manifest_mode) fail("The community shell requires the pinned mirror inventory.");
        // serve() looks at the shell first, so a manifest route of the same name would never be
        // reached.
        if (snapshot->routes.contains(*shell_route_)) fail("The community shell route is not available.");
    }

    auto server = std::make_shared<Server>();
    server->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server->listen_fd < 0 || ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server->listen_fd, LISTEN_BACKLOG) != 0) {
        fail("The local mirror could not bind to loopback.");
    }
    // Reads back the address in use, because with port 0 the number is known only after the bind.
    // The shell needs it, so the socket already listens before the shell is ready; early
    // connections wait in the backlog until the accept loop runs.
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(server->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0 ||
        bound.sin_family != AF_INET || bound.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        fail("The local mirror did not bind to numeric loopback.");
    }
    server->port = ntohs(bound.sin_port);
    snapshot->port = server->port;

    if (shell_bytes_) {
        snapshot->shell = prepare_shell(*shell_route_, *shell_bytes_, *shell_pin_, *shell_csp_, server->port);
    }

    // Published before the accept thread exists, so the first request cannot meet an empty
    // snapshot.
    server->published.store(std::move(snapshot));
    try {
        // `raw` is a shared pointer of its own and keeps the server alive as long as the loop
        // runs.
        server->accept_thread = std::thread([raw = server] { raw->accept_loop(); });
    } catch (const std::system_error&) {
        fail("The local mirror could not start.");
    }
    server_ = std::move(server);
    return *this;
}

// Takes the server out under the lock and waits without it, so is_running() and address() do not
// block for the length of a stop. Without a running server it does nothing. After a throw the
// object already counts as stopped.
void LocalMirrorRuntime::stop() {
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
        if (!server) return;
        // Requests that have not loaded the snapshot yet are answered with 400 from here on.
        server->published.store(nullptr);
    }
    // On failure the threads still share the server and end on their own.
    if (!server->shut_down(std::chrono::steady_clock::now() + STOP_WAIT)) {
        fail("The local mirror did not stop cleanly.");
    }
}

bool LocalMirrorRuntime::is_running() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

std::pair<std::string, std::uint16_t> LocalMirrorRuntime::address() const {
    std::lock_guard lock(mutex_);
    if (!server_) fail(NOT_RUNNING);
    return {std::string(LOOPBACK_HOST), server_->port};
}

// Takes no lock of its own: address() locks, and throws when the mirror is not running.
std::string LocalMirrorRuntime::origin() const {
    return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(address().second);
}

}  // namespace brackmoor::launcher::mirror_runtime
