/*
 * Serves HTTP on a listening socket it is handed, one thread and one request to a connection,
 * until a control request sets the shutdown flag. Each worker reads a request by a deadline,
 * passes it through respond() and sends the answer by a second deadline. respond() checks host,
 * method and origin first, then tries the gate's own paths, then the added routes in order. The
 * status, settings and account store paths share one set of notices, which they raise and clear as
 * they find things. Added routes and the status look are kept without a lock, so they must be set
 * before serve() starts.
 */
#include "tools/render_gate/render_gate.hpp"

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/gate_routes/store_failures.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/shell/web_launcher/gate_supervision.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brackmoor::render_gate {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Both times cover the whole request or the whole answer. A client that sends one byte every four
// seconds gains no extra time.
constexpr std::chrono::seconds REQUEST_TIME{5};
constexpr std::chrono::seconds ANSWER_TIME{5};
// The accept loop looks at the shutdown flag between polls, so an idle gate notices a shutdown
// within about 100 ms.
constexpr std::chrono::milliseconds ACCEPT_POLL{100};
constexpr std::string_view STATUS_PATH = "/_launch/status";

// Converts by pointer and length, since Boost's view may be a type of its own. The result borrows
// the parser's memory and must not outlive it.
std::string_view as_view(boost::beast::string_view text) { return {text.data(), text.size()}; }

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// A HEAD answer keeps the length its GET would have: a 12 byte body gives "Content-Length: 12" and
// no body. A 204 has neither length nor body, as HTTP requires. "Connection: close" tells the
// client that no second request is read here.
std::string answer_bytes(const GateResponse& response, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.status != 204) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    if (!head_only && response.status != 204) out += response.body;
    return out;
}

// Sends the whole view or answers false, when time runs out or the peer is gone. A partial send
// only shortens the view, and the loop goes on with the rest.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // Rounded up, so 0.3 ms left polls for 1 ms. Rounding down would give 0 and end the send
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;
        // MSG_NOSIGNAL turns a vanished client into an error here, where SIGPIPE would by default
        // end the process. MSG_DONTWAIT keeps the waiting in poll, which knows the deadline.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads and parses one request by the deadline. Nothing when the client
// went away or took too long; a 400 or 413 answer for bytes that are not a
// request this gate takes.
struct ReadOutcome {
    // At most one of the two is set. With neither, the connection is closed without an answer.
    std::optional<GateRequest> request;
    std::optional<GateResponse> refusal;
};

// Feeds the parser what has arrived and waits for more only when it cannot go on. A body over the
// limit gives 413. Other parse errors, a head over its limit among them, give 400.
ReadOutcome read_request(int fd, Clock::time_point deadline) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_BYTES));
    parser.body_limit(MAX_REQUEST_BODY_BYTES);
    // Lets one put go on from the head into the body when both are already in the buffer.
    parser.eager(true);
    std::string buffer;
    char chunk[8192];
    while (!parser.is_done()) {
        boost::beast::error_code ec;
        if (!buffer.empty()) {
            const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
            // The parser may use only part of the buffer. The rest stays and is offered again
            // together with the next bytes.
            buffer.erase(0, used);
            if (ec == http::error::body_limit) return {std::nullopt, GateResponse::empty(413)};
            if (ec && ec != http::error::need_more) return {std::nullopt, GateResponse::empty(400)};
            if (parser.is_done()) break;
            // Progress without an error means the rest of the request may already be in the
            // buffer. Polling now could wait for bytes the client has no reason to send.
            if (!ec && used > 0) continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return {};
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero means the client closed its side before the request was whole, so there is nothing
        // to answer.
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto& message = parser.get();
    GateRequest request;
    request.method = std::string(as_view(message.method_string()));
    request.target = std::string(as_view(message.target()));
    const auto question = request.target.find('?');
    // Without a '?' the whole target is the path. "/_launch/status?x=1" splits into
    // "/_launch/status" and "x=1". Nothing is percent-decoded, so routes compare the path as it
    // was sent.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
        // Names are lowered once here, which is why lookups must pass lower-case names. A repeated
        // field keeps each of its values, so that header() and respond() can notice the
        // repetition.
        request.headers.emplace(ascii::to_lower(as_view(field.name_string())), std::string(as_view(field.value())));
    }
    request.body = message.body();
    return {std::move(request), std::nullopt};
}

}  // namespace

// Answers only for a field sent exactly once. A field sent twice looks absent, so a caller for
// whom absence is acceptable must count the field first, as respond() does for POST.
std::optional<std::string> GateRequest::header(std::string_view lower_name) const {
    const auto [first, last] = headers.equal_range(std::string(lower_name));
    if (first == last || std::next(first) != last) return std::nullopt;
    return first->second;
}

// Browsers set Sec-Fetch-Site themselves and do not let page scripts change it. A typed address
// sends "none" and counts as no page, as does a client that leaves the field out.
bool read_by_page(const GateRequest& request) {
    const std::optional<std::string> site = request.header("sec-fetch-site");
    return site && ascii::to_lower(*site) == "same-origin";
}

void add_gate_notices(json::Object& answer, launcher::GateNotices& raised, bool to_page) {
    // The actions first: a notice said once is cleared by the telling.
    json::Array remedies;
    // Only the unreadable notice offers the reset. A blocked file gets none, since
    // reset_settings() cannot clear it either.
    if (raised.raised(launcher::GateNotice::graphics_unreadable)) {
        remedies.emplace_back(std::string(launcher::RESET_DISPLAY_SETTINGS_REMEDY));
    }
    for (const std::string_view remedy : launcher::store_remedies(raised)) remedies.emplace_back(std::string(remedy));
    std::vector<std::string> said = to_page ? raised.tell() : raised.sentences();
    // Leaves the answer without both keys, so remedies are not shown without a sentence that
    // explains them.
    if (said.empty()) return;
    json::Array notices;
    for (std::string& sentence : said) notices.emplace_back(std::move(sentence));
    answer.insert_or_assign("notices", std::move(notices));
    if (!remedies.empty()) answer.insert_or_assign("remedies", std::move(remedies));
}

// Keeps the two graphics notices exclusive. A good read clears both, and a failed one raises the
// notice that fits and clears the other, so a file that goes from unreadable to blocked changes
// its notice. Nothing is answered when the read failed.
std::optional<launcher::GraphicsSettings> read_saved_graphics(const launcher::WebSettingsStore& settings,
                                                              launcher::GateNotices& notices) {
    try {
        launcher::GraphicsSettings saved = settings.load_graphics();
        notices.clear(launcher::GateNotice::graphics_unreadable);
        notices.clear(launcher::GateNotice::graphics_blocked);
        return saved;
    } catch (const std::exception&) {
        const bool blocked = settings.blocked();
        const auto [raised, cleared] =
            blocked ? std::pair{launcher::GateNotice::graphics_blocked, launcher::GateNotice::graphics_unreadable}
                    : std::pair{launcher::GateNotice::graphics_unreadable, launcher::GateNotice::graphics_blocked};
        notices.raise(raised);
        notices.clear(cleared);
        return std::nullopt;
    }
}

GateResponse GateResponse::json(int status, std::string body) {
    return GateResponse{status, "application/json", std::move(body), {}};
}

RenderGate::RenderGate(RenderGateConfig config)
    : config_(std::move(config)),
      origin_("http://127.0.0.1:" + std::to_string(config_.port)),
      host_("127.0.0.1:" + std::to_string(config_.port)) {
    if (!config_.launches) config_.launches = std::make_shared<NoLaunches>();
    if (!config_.notices) config_.notices = std::make_shared<launcher::GateNotices>();
}

BridgeLaunches::BridgeLaunches(std::shared_ptr<launcher::LaunchBridge> bridge,
                               std::shared_ptr<launcher::GateLaunchGuard> guard)
    : bridge_(std::move(bridge)), guard_(std::move(guard)) {}

LaunchStatusRecord BridgeLaunches::status() {
    // One snapshot is taken and its fields are passed by position. The last three are flags, so
    // swapping two of them would still compile.
    launcher::LaunchStatus status = bridge_->status();
    return {std::move(status.status), std::move(status.message), std::move(status.cause),
            status.failed_before_session, status.session_issued, status.session_ended};
}

void BridgeLaunches::update_graphics(const launcher::GraphicsSettings& settings) { bridge_->update_graphics(settings); }

// Order of adding is order of asking: the first route that gives an answer wins, and later ones
// are not called.
void RenderGate::add_route(GateRoute route) { routes_.push_back(std::move(route)); }

// The look runs on a connection's thread at each status read, so two reads at once can run it side
// by side.
void RenderGate::look_before_status(std::function<void()> look) { status_look_ = std::move(look); }

GateResponse RenderGate::respond(const GateRequest& request) {
    // Only this listener's own authority: anything else is a page that
    // reached the port under another name (DNS rebinding included).
    const auto host = request.header("host");
    // The match is exact, so "localhost:8080" is refused as well. Refusing Transfer-Encoding
    // leaves Content-Length as the one way to send a body.
    if (!host || *host != host_ || request.headers.count("transfer-encoding") != 0) {
        return GateResponse::empty(400);
    }
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head && request.method != "POST") return GateResponse::empty(405);
    if (request.method == "POST") {
        // A state change only from the gate's own pages: a foreign page may
        // reach a loopback port, but it cannot hide where it comes from.
        if (request.headers.count("origin") > 1 || request.headers.count("sec-fetch-site") > 1) {
            return GateResponse::empty(403);
        }
        const auto origin = request.header("origin");
        const auto site = request.header("sec-fetch-site");
        if ((origin && *origin != origin_) || (site && ascii::to_lower(*site) == "cross-site")) {
            return GateResponse::empty(403);
        }
    }
    try {
        if (auto own = own_route(request)) return *own;
        for (const GateRoute& route : routes_) {
            if (auto answer = route(request)) return *answer;
        }
    } catch (...) {
        // What a route throws becomes a plain 500 without its text, and the worker can still
        // answer.
        return GateResponse::empty(500);
    }
    return GateResponse::empty(404);
}

// Nothing means the path is not the gate's own and the added routes may try it. A path that
// matches is answered here even when the method is wrong, so an added route cannot take it over.
std::optional<GateResponse> RenderGate::own_route(const GateRequest& request) {
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (request.path == STATUS_PATH) {
        if (!read) return GateResponse::empty(405);
        // What the notices say is looked at again while they say it (and
        // the store at the first read), so they start and end with it.
        if (status_look_) status_look_();
        // The saved file is read again only while a graphics notice stands. Once it reads well,
        // the launches get its settings too, so a file repaired by hand takes effect without a
        // save.
        if (config_.settings && (config_.notices->raised(launcher::GateNotice::graphics_unreadable) ||
                                 config_.notices->raised(launcher::GateNotice::graphics_blocked))) {
            if (const auto saved = read_saved_graphics(*config_.settings, *config_.notices)) {
                config_.launches->update_graphics(*saved);
            }
        }
        const LaunchStatusRecord record = config_.launches->status();
        json::Object status{{"status", record.status}, {"message", record.message}};
        if (config_.launch_diagnostic) {
            const launcher::LaunchDiagnosticPresentation latest =
                launcher::present_saved_launch_diagnostic(*config_.launch_diagnostic);
            json::Object shown{{"message", latest.message}, {"tone", latest.tone}};
            // What the child knows of why the latest launch failed, when
            // the saved record is that launch's own.
            if (record.cause && !record.failed_before_session) shown.insert_or_assign("detail", *record.cause);
            status.insert_or_assign("latest", std::move(shown));
        }
        // The text depends on how far the attempt came: no session issued, one issued and ended,
        // or one issued and not known to have ended.
        if (record.failed_before_session) {
            // Its own attempt: never mixed into an earlier launch's record.
            const std::string_view said = !record.session_issued ? REFUSED_ATTEMPT_TEXT
                                          : record.session_ended ? REFUSED_ISSUED_ATTEMPT_TEXT
                                                                 : REFUSED_UNENDED_ATTEMPT_TEXT;
            status.insert_or_assign("attempt", json::Object{{"message", std::string(said)},
                                                            {"tone", "error"},
                                                            {"detail", record.cause.value_or(record.message)}});
        }
        // This must come before the body is written out, because the proof below covers the final
        // bytes.
        add_gate_notices(status, *config_.notices, read_by_page(request));
        std::string body = json::to_compact_json(std::move(status));
        GateResponse answer = GateResponse::json(200, body);
        // The HMAC is keyed with the shutdown token and taken over the exact body, so a reader who
        // holds the token can tell that this gate wrote the answer. A change to the body after
        // this point would break the proof.
        answer.headers.emplace_back(std::string(launcher::LAUNCH_PROOF_HEADER),
                                    crypto::hmac_sha256_hex(config_.shutdown_token, body, crypto::HexCase::lower));
        return answer;
    }
    if (request.path == launcher::SHUTDOWN_CONTROL_PATH || request.path == launcher::UI_UPDATE_PREPARE_PATH ||
        request.path == launcher::UI_UPDATE_CANCEL_PATH) {
        if (request.method != "POST") return GateResponse::empty(405);
        return control(request);
    }
    if (request.path == "/") {
        if (!read) return GateResponse::empty(405);
        const std::string payload_query =
            std::string(launcher::PAYLOAD_QUERY_NAME) + "=" + ascii::to_lower(config_.pack->verified_sha256().value_or(""));
        // The one query taken is the digest of the pack being served, in lower case. A page
        // address made for another pack gets 404 and not this pack's page.
        if (!request.query.empty() && request.query != payload_query) return GateResponse::empty(404);
        GateResponse answer{200, "text/html; charset=utf-8", config_.shell_html, {}};
        answer.headers.emplace_back("Content-Security-Policy", config_.shell_csp);
        return answer;
    }
    if (request.path.starts_with("/_mirror/")) {
        if (!read) return GateResponse::empty(405);
        std::optional<launcher::web_payload::WebPayloadBody> body;
        try {
            // The full path, prefix included, is the key. A pack that fails to read gives 500,
            // while a path it does not hold gives 404.
            body = config_.pack->read_local_route(request.path);
        } catch (const launcher::web_payload::WebPayloadError&) {
            return GateResponse::empty(500);
        }
        if (!body) return GateResponse::empty(404);
        return GateResponse{200, body->entry.content_type, std::move(body->data), {}};
    }
    if (request.path == launcher::SETTINGS_CURRENT_PATH) return settings(request);
    if (request.path == launcher::SETTINGS_RESET_PATH) return reset_settings(request);
    // Without a store the path falls through to the added routes, and to 404 when none takes it.
    if (request.path == STORE_SET_ASIDE_PATH && config_.store) return set_aside_store(request);
    return std::nullopt;
}

GateResponse RenderGate::control(const GateRequest& request) {
    const auto token = request.header(ascii::to_lower(launcher::SHUTDOWN_TOKEN_HEADER));
    // The comparison takes the same time wherever the first difference lies, so timing tells
    // nothing about the token. These requests carry no body, and one that does is refused like a
    // wrong token.
    if (!token || !crypto::constant_time_equal(*token, config_.shutdown_token) || !request.body.empty()) {
        return GateResponse::empty(403);
    }
    if (request.path == launcher::SHUTDOWN_CONTROL_PATH) {
        // The flag is set last. serve() acts on it alone, so by the time its loop ends the
        // launches have been told to stop.
        config_.launches->stop_launches();
        cut_.request_stop();
        shutdown_.store(true);
    } else if (request.path == launcher::UI_UPDATE_CANCEL_PATH) {
        // Undoes the hold that a prepare request took, so that launches may start again.
        config_.launches->allow_launches();
    } else if (!config_.launches->hold_launches()) {
        // A launch is starting: not drained, and never waited for.
        return GateResponse::empty(409);
    }
    return GateResponse::empty(204);
}

GateResponse RenderGate::settings(const GateRequest& request) {
    // respond() lets only GET, HEAD and POST through, so what passes this branch is a save.
    if (request.method == "GET" || request.method == "HEAD") {
        try {
            return GateResponse::json(200, json::to_compact_json(config_.settings->current_payload()));
        } catch (const std::exception&) {
            return GateResponse::empty(500);
        }
    }
    // A missing action header compares unequal and is refused too. Browsers do not let a foreign
    // page send such a header without asking this server first.
    if (!launcher::media_type_is(request.header("content-type"), "application/json") ||
        request.header(ascii::to_lower(launcher::SETTINGS_ACTION_HEADER)) != std::string(launcher::SETTINGS_ACTION_VALUE)) {
        return GateResponse::empty(400);
    }
    try {
        // Saving comes first. If it throws, the launches keep their settings and the notices stay
        // as they were. Afterwards the launches and the answer both use what was saved, not the
        // raw body.
        const launcher::GraphicsSettings saved = config_.settings->save_payload(request.body);
        config_.launches->update_graphics(saved);
        config_.notices->clear(launcher::GateNotice::graphics_unreadable);
        config_.notices->clear(launcher::GateNotice::graphics_blocked);
        return GateResponse::json(200, json::to_compact_json(launcher::graphics_to_web_settings(saved)));
    } catch (const launcher::WebSettingsError&) {
        return GateResponse::empty(400);
    }
}

// The way out of unreadable saved settings: asked for as a save is, and
// answered with the defaults it saved.
GateResponse RenderGate::reset_settings(const GateRequest& request) {
    if (request.method != "POST") return GateResponse::empty(405);
    // The body is compared byte for byte, so the same JSON with an extra space is refused.
    if (!launcher::media_type_is(request.header("content-type"), "application/json") ||
        request.header(ascii::to_lower(launcher::SETTINGS_ACTION_HEADER)) !=
            std::string(launcher::SETTINGS_RESET_ACTION_VALUE) ||
        request.body != launcher::SETTINGS_RESET_BODY) {
        return GateResponse::empty(400);
    }
    const auto refused = [](int status, std::string_view said) {
        return GateResponse::json(status,
                                  json::to_compact_json(json::Object{{"ok", false}, {"message", std::string(said)}}));
    };
    try {
        const launcher::GraphicsSettings defaults = config_.settings->reset_graphics();
        // As after a save, running launches get the new values and both graphics notices end.
        config_.launches->update_graphics(defaults);
        config_.notices->clear(launcher::GateNotice::graphics_unreadable);
        config_.notices->clear(launcher::GateNotice::graphics_blocked);
        return GateResponse::json(200, json::to_compact_json(launcher::graphics_to_web_settings(defaults)));
    } catch (const launcher::WebSettingsBlockedError&) {
        // Only a person can move what stands there: the answer and the
        // notices say what to do.
        config_.notices->raise(launcher::GateNotice::graphics_blocked);
        // With the unreadable notice gone, the status answer stops offering a reset that has just
        // failed.
        config_.notices->clear(launcher::GateNotice::graphics_unreadable);
        return refused(409, launcher::gate_notice_text(launcher::GateNotice::graphics_blocked));
    } catch (const launcher::WebSettingsError&) {
        return refused(500, "The display settings could not be reset.");
    }
}

// The way out of a damaged account store, asked for as the settings reset
// is. The answer's sentence says what was done, or why nothing was.
GateResponse RenderGate::set_aside_store(const GateRequest& request) {
    if (request.method != "POST") return GateResponse::empty(405);
    // Media type, action header and body must all match, and the body is exactly "{}".
    if (!launcher::media_type_is(request.header("content-type"), "application/json") ||
        request.header(ascii::to_lower(STORE_ACTION_HEADER)) != std::string(STORE_SET_ASIDE_ACTION_VALUE) ||
        request.body != "{}") {
        return GateResponse::empty(400);
    }
    const auto answer = [](int status, bool ok, std::string message) {
        return GateResponse::json(status, json::to_compact_json(json::Object{{"ok", ok}, {"message", std::move(message)}}));
    };
    try {
        bool device_kept = false;
        bool device_unknown = false;
        // An empty result means nothing was moved. The two flags are filled by the call and matter
        // only for the sentence built below.
        const std::optional<std::filesystem::path> kept = config_.store->set_aside_damaged(&device_kept, &device_unknown);
        // Read (or moved aside) under the store lock: no notice of the
        // store's file stands.
        launcher::note_store_usable(*config_.notices, false);
        // An empty store starts where a full one stood.
        if (kept) config_.notices->clear(launcher::GateNotice::store_full);
        if (!kept) {
            return answer(409, false,
                          "The launcher's account store is neither damaged nor too full, so nothing was set aside.");
        }
        // The store never follows a link at its name: the copy is in its own folder.
        const std::string name = kept->filename().string();
        // The suffix in the kept name is what tells a full store from a damaged one here.
        const bool full = name.find(launcher::FULL_STORE_SUFFIX) != std::string::npos;
        std::string said = std::string(full ? "The full" : "The damaged") + " account store was kept as " + name +
                           " in the launcher's data folder, and an empty store starts. Sign in again.";
        // What the damaged file linked is known by its hunter alone now.
        if (device_kept) {
            said += " " + std::string(device_unknown ? SET_ASIDE_DEVICE_UNKNOWN_TEXT : SET_ASIDE_DEVICE_KEPT_TEXT);
        }
        return answer(200, true, std::move(said));
    } catch (const launcher::LauncherStoreError& e) {
        // What stands there is said as the pages say it, with the action
        // that fits it.
        return answer(launcher::store_failure_telling(e.kind()).status, false, launcher::store_failure_sentence(e));
    }
}

// Runs on a worker thread, where an escaping exception would end the whole process, so all of them
// stop here. It does not close the descriptor: serve()'s worker does that under its lock.
void RenderGate::handle_connection(int fd) noexcept {
    try {
        ReadOutcome outcome = read_request(fd, Clock::now() + REQUEST_TIME);
        std::optional<std::string> bytes;
        if (outcome.refusal) {
            bytes = answer_bytes(*outcome.refusal, false);
        } else if (outcome.request) {
            bytes = answer_bytes(respond(*outcome.request), outcome.request->method == "HEAD");
        }
        // The answer's time starts after respond() is done, so a slow route does not use it up.
        // Closing only the sending side marks the end of the answer for the client.
        if (bytes && send_all(fd, *bytes, Clock::now() + ANSWER_TIME)) ::shutdown(fd, SHUT_WR);
    } catch (...) {
    }
}

// Blocks until the shutdown flag is set, and leaves the listening socket open for its owner. The
// workers hold references to the locals below, so each one must be joined before this returns.
void RenderGate::serve(int listen_fd) {
    std::mutex mutex;
    std::condition_variable settled;
    // The open connections, kept so the end of the run can cut them. Under the mutex, its size
    // equals the running count.
    std::set<int> live;
    struct Worker {
        std::thread thread;
        // Shared by the worker and its list entry. It tells reap() which threads can be joined
        // without holding up the accept loop.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    std::size_t running = 0;
    const auto reap = [&workers](bool all) {
        for (auto it = workers.begin(); it != workers.end();) {
            // With `all` set, the join waits for a worker that is still busy. Without it, only
            // workers that have finished are collected.
            if (all || it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    };
    while (!shutdown_.load()) {
        reap(false);
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(ACCEPT_POLL.count())) <= 0) continue;
        // Close-on-exec keeps a program started meanwhile from inheriting the client's connection
        // and holding it open.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex);
            // Over the limit, the connection is closed without an answer. No thread is spent on
            // it.
            if (running >= MAX_CONNECTIONS) {
                ::close(fd);
                continue;
            }
            // Counted before the thread exists, so a burst of connections cannot pass the limit
            // while threads are still starting.
            ++running;
            live.insert(fd);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            workers.push_back(Worker{std::thread([this, fd, done, &mutex, &settled, &live, &running] {
                                         // Linux allows 15 characters for a thread name, and this
                                         // one has 11.
                                         pthread_setname_np(pthread_self(), "render-gate");
                                         handle_connection(fd);
                                         // Forgetting and closing the descriptor happen under one
                                         // lock. Otherwise its number could be given to something
                                         // new while still listed, and the final cut would hit the
                                         // wrong one.
                                         std::lock_guard lock(mutex);
                                         live.erase(fd);
                                         ::close(fd);
                                         --running;
                                         done->store(true);
                                         settled.notify_all();
                                     }),
                                     done});
        } catch (const std::system_error&) {
            // No thread was started, so the worker's own cleanup will not run and is done here
            // instead. The gate goes on serving.
            std::lock_guard lock(mutex);
            live.erase(fd);
            ::close(fd);
            --running;
        }
    }
    {
        // Cut what is still open; the shutdown answer itself was sent before
        // the flag was read here.
        std::unique_lock lock(mutex);
        // Gives open connections up to one second to finish by themselves, and goes on at once
        // when none is left.
        settled.wait_for(lock, std::chrono::seconds(1), [&] { return running == 0; });
        // Shutting down wakes a worker waiting on its client, which then closes the descriptor
        // itself. Closing it here would close it twice.
        for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    }
    reap(true);
}

}  // namespace brackmoor::render_gate
