/*
 * Runs Chromium as a child process and turns its DevTools messages into calls on the caller's
 * handlers. run() holds the thread for the window's life: it starts the browser, queues the first
 * requests and then executes tasks one by one. A reader thread cuts the browser's pipe into
 * messages and posts each to dispatch(), which matches answers to waiting replies by id and passes
 * events to on_event(). Sessions, replies and the pipe's write end carry no lock and belong to
 * run()'s thread; the task queue and its two flags are guarded by mutex_. create_window() comes
 * before run(), and destroy() ends the loop, after which run() shuts the browser down.
 */
#include "platform/chromium_webview_host.hpp"

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "platform/child_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackmoor::platform {

namespace {

namespace fs = std::filesystem;

// Bounds the unfinished remainder that reader_loop() keeps after taking out the whole messages;
// going over it ends the connection and with it the window.
constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

// Where Chromium keeps each kind of site data below a profile folder.
struct KindFolders {
    // A single bit, tested against the caller's mask.
    std::uint32_t kind;
    std::vector<const char*> folders;
};
// Rows overlap on purpose of the lookup: a folder named by two chosen kinds is simply gone at the
// second removal, which is no error. "Service Worker" contains the CacheStorage folder, so
// removing service workers removes that too. Cookies have no row, so asking for them removes
// nothing.
const std::vector<KindFolders> KIND_FOLDERS = {
    {BROWSING_DATA_FILE_SYSTEMS, {"File System"}},
    {BROWSING_DATA_INDEXED_DB, {"IndexedDB"}},
    {BROWSING_DATA_LOCAL_STORAGE, {"Local Storage"}},
    {BROWSING_DATA_WEB_SQL, {"databases"}},
    {BROWSING_DATA_CACHE_STORAGE, {"Service Worker/CacheStorage"}},
    {BROWSING_DATA_ALL_DOM_STORAGE,
     {"File System", "IndexedDB", "Local Storage", "Session Storage", "databases", "WebStorage", "blob_storage",
      "Shared Dictionary", "shared_proto_db"}},
    {BROWSING_DATA_DISK_CACHE, {"Cache", "Code Cache", "GPUCache", "DawnGraphiteCache", "DawnWebGPUCache"}},
    {BROWSING_DATA_SERVICE_WORKERS, {"Service Worker"}},
};

// A browser that has already ended (its last window closed) must not take
// this process with it: SIGPIPE is held back for the write, and one it
// raised is taken off this thread before the mask is restored.
bool write_all(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours to take; it stays pending for
    // whoever it was meant for.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool written = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno == EPIPE && !already_pending) {
                const timespec none{0, 0};
                // The zero timeout takes a signal that is already there and never waits for one;
                // only an interrupted call is repeated.
                while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
            written = false;
            break;
        }
        // A pipe may accept only part of a message: of 100000 bytes with 65536 taken, the loop
        // goes on with the last 34464.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// A non-object, a missing key and a value that is not a string all read as the empty string, so
// callers test for empty where absence matters.
std::string text_of(const json::Value& object, std::string_view key) {
    const json::Value* value = object.is_object() ? object.find(key) : nullptr;
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

bool ChromiumWebViewHost::clear_profile_site_data(const fs::path& profile, std::uint32_t kinds) {
    bool ok = true;
    std::error_code ec;
    // Every profile below the folder ("Default", "Profile 1", ...).
    std::vector<fs::path> profiles;
    for (const auto& entry : fs::directory_iterator(profile, ec)) {
        // A "Preferences" entry marks a folder as a profile. Symbolic links are passed over, since
        // removing folders below one would delete data outside the given profile folder.
        if (entry.is_directory(ec) && !entry.is_symlink(ec) && fs::exists(entry.path() / "Preferences", ec)) {
            profiles.push_back(entry.path());
        }
    }
    // A profile folder that does not exist has nothing to remove and counts as success; other
    // errors stop here before anything is deleted.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    for (const KindFolders& kind : KIND_FOLDERS) {
        // The mask picks rows by bit: kinds = 5 (1 + 4) selects the rows for "File System" and
        // "Local Storage".
        if ((kinds & kind.kind) == 0) continue;
        for (const fs::path& base : profiles) {
            for (const char* folder : kind.folders) {
                // Each removal has its own error, so one stubborn folder makes the result false
                // without keeping the others from being removed. An absent folder is not an error.
                std::error_code remove_error;
                fs::remove_all(base / folder, remove_error);
                if (remove_error) ok = false;
            }
        }
    }
    return ok;
}

ChromiumWebViewHost::ChromiumWebViewHost(Options options) : options_(std::move(options)) {}

// run() joins both threads on its normal way out. Destroying a std::thread that is still joinable
// would terminate the program, hence the checks here.
ChromiumWebViewHost::~ChromiumWebViewHost() {
    if (reader_.joinable()) reader_.join();
    if (actions_.joinable()) actions_.join();
}

// Opens nothing yet: it checks the executable and keeps the spec, and the browser starts in run().
// The path must be absolute because the spawn never searches PATH.
bool ChromiumWebViewHost::create_window(const WebViewWindowSpec& spec) {
    if (!fs::is_regular_file(options_.executable) || !options_.executable.is_absolute()) return false;
    spec_ = spec;
    return true;
}

// Opening in append mode for each line means a line has been handed to the file before the next
// step runs, so a reader can follow the record while the window lives.
void ChromiumWebViewHost::record(const std::string& line) {
    if (!options_.record_file) return;
    std::ofstream out(*options_.record_file, std::ios::app);
    out << line << '\n';
}

// May be called from any thread. Tasks run in posting order on run()'s thread; those posted before
// run() wait in the queue, and those still queued once the window is destroyed are dropped.
void ChromiumWebViewHost::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
}

// running_ is never set back, so calls after the start return at once; a window destroyed before
// starting also releases the waiter.
void ChromiumWebViewHost::wait_until_running() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ || destroyed_; });
}

// An empty session addresses the browser itself, otherwise the message goes to that target. The
// call returns as soon as the bytes are written; the answer comes back later through dispatch().
// It uses next_id_ and replies_ without a lock, so it must run on run()'s thread.
void ChromiumWebViewHost::send(const std::string& method, json::Value params, const std::string& session,
                               Reply reply) {
    const std::int64_t id = next_id_++;
    json::Object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message.insert_or_assign("sessionId", session);
    // A request without a reply leaves no entry, and dispatch() drops its answer as unknown.
    if (reply) replies_.emplace(id, std::move(reply));
    std::string bytes = json::to_compact_json(json::Value(std::move(message)));
    bytes.push_back('\0');
    // A failed write means the browser cannot be reached, so the window ends; a reply stored for
    // this request then never runs. The caller's code still continues after this.
    if (to_browser_ < 0 || !write_all(to_browser_, bytes)) destroy();
}

void ChromiumWebViewHost::reader_loop(int fd) {
    pthread_setname_np(pthread_self(), "webview-devtools");
    std::string buffer;
    // The bytes before `scanned` hold no delimiter: a long message is
    // searched once, not again with every piece that arrives.
    std::size_t scanned = 0;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the browser's copies of the write end are closed. The destroy() after
        // the loop is posted, not called, so that messages already queued are dispatched first.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Example: "ab\0cd" yields "ab" and sets start and scanned to 3; the erase leaves "cd"
        // with scanned = 2. When "e\0" arrives, the search starts at index 2, finds the end at 3
        // and yields "cde".
        for (std::size_t end; (end = buffer.find('\0', scanned)) != std::string::npos;) {
            std::string message = buffer.substr(start, end - start);
            start = scanned = end + 1;
            post([this, message = std::move(message)] { dispatch(message); });
        }
        // One erase for the whole batch: removing each message on its own would move the remaining
        // bytes again every time.
        buffer.erase(0, start);
        scanned = buffer.size();
        if (buffer.size() > MAX_MESSAGE_BYTES) break;
    }
    ::close(fd);
    // The browser is gone (or spoke nonsense): the window has closed.
    post([this] { destroy(); });
}

// The test option's FIFO, held open for writing too so that a writer
// closing it never reads as its end; `stop` becomes readable at shutdown.
void ChromiumWebViewHost::action_loop(int fifo, int stop) {
    pthread_setname_np(pthread_self(), "webview-actions");
    std::string buffer;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Shutdown is a hang-up on this pipe, not data, so any event counts and not just POLLIN.
        // It is tested before the FIFO, so waiting scripts do not delay the end.
        if (fds[1].revents != 0) break;
        const ssize_t n = ::read(fifo, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            std::string script = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // Numbered here in reading order, starting at 1, and carried along with the script,
            // because scripts that await promises may settle in a different order.
            const std::int64_t ordinal = ++actions_read_;
            post([this, ordinal, script = std::move(script)] { evaluate_action(ordinal, script); });
        }
    }
    ::close(fifo);
}

void ChromiumWebViewHost::evaluate_action(std::int64_t ordinal, const std::string& script) {
    const std::string prefix = "evaluated " + std::to_string(ordinal) + " ";
    // With no page attached yet the script is not kept for later; its line is still recorded, so
    // every ordinal that is evaluated has an outcome.
    if (main_session_.empty()) {
        record(prefix + json::to_compact_json(json::Object{{"exception", "no page"}}));
        return;
    }
    // awaitPromise delays the answer until a returned promise settles, and returnByValue brings
    // the value itself as JSON in place of a reference to an object in the page.
    send("Runtime.evaluate",
         json::Object{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}},
         main_session_, [this, prefix](const json::Value& result) {
             json::Value outcome;
             const json::Value* thrown = result.is_object() ? result.find("exceptionDetails") : nullptr;
             const json::Value* remote = result.is_object() ? result.find("result") : nullptr;
             // When the browser answers with an error, dispatch() passes on a value that is no
             // object, so both lookups give null and the record says "no answer".
             if (thrown != nullptr || remote == nullptr || !remote->is_object()) {
                 std::string text = thrown != nullptr ? text_of(*thrown, "text") : "no answer";
                 // The exception's own description is more precise than the general text, so it
                 // wins when it is not empty.
                 if (const json::Value* e = thrown != nullptr ? thrown->find("exception") : nullptr) {
                     if (const std::string d = text_of(*e, "description"); !d.empty()) text = d;
                 }
                 outcome = json::Object{{"exception", text}};
             } else if (const json::Value* value = remote->find("value")) {
                 outcome = *value;
             }
             record(prefix + json::to_compact_json(outcome));
         });
}

void ChromiumWebViewHost::dispatch(const std::string& message) {
    // An exception thrown from here on, by a handler for instance, reaches the catch in run()'s
    // loop and closes the window.
    const json::Value value = json::parse(message);
    if (!value.is_object()) return;
    const std::string session = text_of(value, "sessionId");
    // An integer id marks an answer to send(); a message without one is an event.
    if (const json::Value* id = value.find("id"); id != nullptr && id->is_integer()) {
        // An id beyond 64 bits answers nothing this host sent.
        if (!id->is_int64()) return;
        const auto found = replies_.find(id->as_int64());
        if (found == replies_.end()) return;
        // Moved out and erased before the call, because a reply may send further requests and so
        // change replies_ while it runs; it also means that a second answer with the same id finds
        // nothing.
        Reply reply = std::move(found->second);
        replies_.erase(found);
        // An error answer has no "result". Its reply still runs, with an empty value, so replies
        // that care check is_object() first.
        const json::Value* result = value.find("result");
        reply(result != nullptr ? *result : json::Value());
        return;
    }
    const std::string method = text_of(value, "method");
    const json::Value* params = value.find("params");
    on_event(method, params != nullptr ? *params : json::Value(json::Object{}), session);
}

// A target's session is guarded before its first request: every request
// pauses, nested targets are held the same way, and only then does it run.
void ChromiumWebViewHost::guard_session(const std::string& session, bool resume) {
    guarded_sessions_.insert(session);
    send("Fetch.enable", json::Object{{"patterns", json::Array{json::Object{{"urlPattern", "*"}}}}}, session);
    // Auto-attach applies per session, so each guarded target has to ask for its own children. The
    // answers are not awaited: the requests go down one pipe in this order, with the resume last.
    send("Target.setAutoAttach",
         json::Object{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, session);
    if (resume) send("Runtime.runIfWaitingForDebugger", json::Object{}, session);
}

void ChromiumWebViewHost::on_event(const std::string& method, const json::Value& params, const std::string& session) {
    if (method == "Target.attachedToTarget") {
        const json::Value* info = params.find("targetInfo");
        const std::string child = text_of(params, "sessionId");
        if (info == nullptr || child.empty()) return;
        const std::string type = text_of(*info, "type");
        const std::string target = text_of(*info, "targetId");
        // Needs main_target_, which run() sets before it turns auto-attach on. Once main_session_
        // is filled, another attached page takes the new-window branch below.
        if (type == "page" && target == main_target_ && main_session_.empty()) {
            main_session_ = child;
            send("Page.enable", json::Object{}, main_session_);
            apply_background();
            guard_session(main_session_, true);
            // Called after the guard requests are written, so whatever the handler sends, such as
            // the first navigation, follows them on the pipe.
            if (handlers_->initialization_completed) handlers_->initialization_completed(true);
            return;
        }
        if (type == "page") {
            // A new window: closed before it loads anything.
            const bool handled = handlers_->new_window_requested && handlers_->new_window_requested();
            static_cast<void>(handled);
            send("Target.closeTarget", json::Object{{"targetId", target}});
            return;
        }
        // Targets that are not pages are guarded like the main page and then allowed to run.
        guard_session(child, true);
        return;
    }
    if (method == "Fetch.requestPaused") {
        request_paused(params, session);
        return;
    }
    if (method == "Target.targetInfoChanged") {
        // A committed top-level document changes the page target's URL.
        const json::Value* info = params.find("targetInfo");
        // For a string document, navigate_to_string() reports the load itself once the content is
        // set, so the address change to about:blank must not be reported here.
        if (info == nullptr || text_of(*info, "targetId") != main_target_ || main_session_.empty() ||
            string_document_) {
            return;
        }
        // A target between documents reports no URL: nothing has loaded yet.
        const std::string url = text_of(*info, "url");
        // This event also comes for changes other than the address, so an unchanged URL is
        // ignored. From about:blank to a first address gives one "loaded" line, and a repeated
        // event for that address gives none.
        if (url.empty() || url == current_url_) return;
        current_url_ = url;
        record("loaded " + url);
        if (handlers_->navigation_completed) handlers_->navigation_completed();
        return;
    }
    if (method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin") {
        if (handlers_->download_starting) handlers_->download_starting();
        return;
    }
    // The check for an empty main_target_ matters before the start is complete: a missing targetId
    // also reads as empty and would match.
    if (method == "Target.targetDestroyed" && text_of(params, "targetId") == main_target_ && !main_target_.empty()) {
        destroy();
        return;
    }
    if ((method == "Inspector.detached" && session == main_session_) ||
        (method == "Target.detachedFromTarget" && !main_session_.empty() &&
         text_of(params, "sessionId") == main_session_)) {
        destroy();
    }
}

// The window's colour where no page paints (before the first one, and
// behind a transparent one); recorded once the browser has taken it.
void ChromiumWebViewHost::apply_background() {
    const std::string& colour = spec_ ? spec_->background : std::string();
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (colour.size() != 7 || colour[0] != '#') return;
    std::int64_t rgb[3];
    for (int i = 0; i < 3; ++i) {
        // For "#1aF003" the pairs give 1 * 16 + 10 = 26, 15 * 16 + 0 = 240 and 0 * 16 + 3 = 3. A
        // character that is not a hex digit gives -1, and the browser's own colour is then left in
        // place.
        const int high = hex(colour[1 + 2 * i]), low = hex(colour[2 + 2 * i]);
        if (high < 0 || low < 0) return;
        rgb[i] = high * 16 + low;
    }
    send("Emulation.setDefaultBackgroundColorOverride",
         json::Object{{"color", json::Object{{"r", rgb[0]}, {"g", rgb[1]}, {"b", rgb[2]}, {"a", std::int64_t{1}}}}},
         main_session_, [this, colour](const json::Value& result) {
             if (result.is_object()) record("background " + colour);
         });
}

void ChromiumWebViewHost::fail_start() {
    if (handlers_->initialization_completed) handlers_->initialization_completed(false);
    destroy();
}

// A paused request stays paused until it is answered, so each path through here sends one answer:
// fail, fulfil or continue. The answer must go to the session that the event came from.
void ChromiumWebViewHost::request_paused(const json::Value& params, const std::string& session) {
    const std::string id = text_of(params, "requestId");
    const json::Value* request = params.find("request");
    const std::string url = request != nullptr ? text_of(*request, "url") : std::string();
    const bool document = text_of(params, "resourceType") == "Document";
    // A page's target id is also the id of its main frame, which tells the top-level document from
    // one in a subframe.
    const bool main_frame = session == main_session_ && text_of(params, "frameId") == main_target_;
    bool refused = false;
    std::optional<WebResourceResponse> response;
    try {
        // A handler result of true cancels. A top-level document that is not cancelled still goes
        // on to the resource handler once filtering is on.
        if (document && main_frame && handlers_->navigation_starting && handlers_->navigation_starting(url)) {
            refused = true;
        } else if (filtering_ && handlers_->web_resource_requested) {
            response = handlers_->web_resource_requested(url);
        }
    } catch (...) {
        // A handler that throws has not allowed the request, so it is refused and the window stays
        // open.
        refused = true;
    }
    if (refused) {
        record("cancelled " + url);
        send("Fetch.failRequest", json::Object{{"requestId", id}, {"errorReason", "Aborted"}}, session);
        return;
    }
    if (response) {
        json::Array headers;
        // Splits the header block at CRLF: "A: 1\r\nB:2" becomes A = "1" and B = "2". The last
        // line needs no CRLF, spaces before a value are dropped, and a line without a colon is
        // skipped.
        std::string_view lines = response->headers;
        while (!lines.empty()) {
            const std::size_t end = lines.find("\r\n");
            const std::string_view line = lines.substr(0, end);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                headers.push_back(json::Object{{"name", std::string(line.substr(0, colon))}, {"value", std::string(value)}});
            }
            if (end == std::string_view::npos) break;
            lines.remove_prefix(end + 2);
        }
        send("Fetch.fulfillRequest",
             json::Object{{"requestId", id},
                          {"responseCode", response->status},
                          {"responsePhrase", response->reason},
                          {"responseHeaders", std::move(headers)},
                          {"body", ""}},
             session);
        return;
    }
    send("Fetch.continueRequest", json::Object{{"requestId", id}}, session);
}

void ChromiumWebViewHost::run(const WebViewRunOptions& run_options, const WebViewHandlers& handlers) {
    // Borrowed, not copied: the handlers must stay alive until run() returns, which clears the
    // pointer.
    handlers_ = &handlers;
    // The profile: the caller's folder, cleaned before the browser opens
    // it, or a fresh private one removed afterwards.
    std::optional<fs::path> private_profile;
    fs::path profile;
    if (run_options.private_mode || !run_options.profile_directory) {
        // mkdtemp replaces the X characters in this string, so afterwards it holds the real path,
        // and creates the folder for this user alone.
        std::string tmpl = (fs::temp_directory_path() / "brackmoor-webview-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            handlers_ = nullptr;
            if (handlers.initialization_completed) handlers.initialization_completed(false);
            return;
        }
        private_profile = profile = tmpl;
    } else {
        profile = *run_options.profile_directory;
        std::error_code ec;
        fs::create_directories(profile, ec);
        // A failed cleanup does not stop the browser from starting; it is remembered and makes
        // clear_browsing_data() report failure.
        profile_cleaned_ = !ec && clear_profile_site_data(profile, options_.profile_cleanup_kinds);
    }

    int to_browser[2] = {-1, -1};
    int from_browser[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children; the browser gets its own copies
    // through the spawn options. The second pipe is not tried when the first fails, and -1 marks
    // what was never opened.
    bool started = ::pipe2(to_browser, O_CLOEXEC) == 0 && ::pipe2(from_browser, O_CLOEXEC) == 0;
    if (started) {
        std::vector<std::string> argv = {options_.executable.string(),
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile.string(),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-quic",
                                         "--disable-extensions",
                                         "--window-size=" + std::to_string(spec_ ? spec_->width : 800) + "," +
                                             std::to_string(spec_ ? spec_->height : 600)};
        if (options_.headless) {
            argv.insert(argv.end(), {"--headless", "--disable-gpu"});
        }
        if (options_.no_sandbox) argv.push_back("--no-sandbox");
        argv.push_back(options_.headless ? "about:blank" : "--app=about:blank");
        try {
            ChildSpawnOptions spawn_options;
            // The order matters: these become descriptors 3 and 4, where Chromium reads its
            // commands and writes its answers.
            spawn_options.inherited = {to_browser[0], from_browser[1]};
            browser_ = std::make_unique<PidfdProcess>(PidfdProcess::spawn(argv, spawn_options));
        } catch (const ChildProcessError&) {
            started = false;
        }
    }
    // The browser's ends must be closed here. While this process held a copy, reader_loop() would
    // never see the end of input, and a write to a dead browser would not fail with EPIPE.
    for (int fd : {to_browser[0], from_browser[1]}) {
        if (fd >= 0) ::close(fd);
    }
    to_browser_ = to_browser[1];
    if (started) {
        reader_ = std::thread([this, fd = from_browser[0]] { reader_loop(fd); });
    } else if (from_browser[0] >= 0) {
        ::close(from_browser[0]);
    }
    int stop_actions[2] = {-1, -1};
    if (started && options_.action_fifo) {
        // Opening for reading and writing does not wait for a writer to appear. The type is
        // checked on the opened descriptor, so it is the file in use that is tested.
        const int fifo = ::open(options_.action_fifo->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (fifo >= 0 && ::fstat(fifo, &info) == 0 && S_ISFIFO(info.st_mode) && ::pipe2(stop_actions, O_CLOEXEC) == 0) {
            actions_ = std::thread([this, fifo, stop = stop_actions[0]] { action_loop(fifo, stop); });
        } else if (fifo >= 0) {
            ::close(fifo);
        }
    }

    if (started) {
        // Only queued here; the task runs in the loop below, since send() and the replies belong
        // to that loop.
        post([this] {
            send("Browser.setDownloadBehavior", json::Object{{"behavior", "deny"}, {"eventsEnabled", true}});
            send("Target.setDiscoverTargets", json::Object{{"discover", true}});
            // The window's own page first; auto-attach then brings its
            // session (and every later target, held until guarded).
            send("Target.getTargets", json::Object{}, {}, [this](const json::Value& result) {
                const json::Value* infos = result.is_object() ? result.find("targetInfos") : nullptr;
                if (infos != nullptr && infos->is_array()) {
                    for (const json::Value& info : infos->as_array()) {
                        if (text_of(info, "type") == "page") {
                            main_target_ = text_of(info, "targetId");
                            // The blank page the browser opened with is no load
                            // of ours: only a later change of address counts.
                            current_url_ = text_of(info, "url");
                            break;
                        }
                    }
                }
                if (main_target_.empty()) {
                    fail_start();
                    return;
                }
                send("Target.setAutoAttach",
                     json::Object{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                     [this](const json::Value&) {
                         // An answer that arrives while no session is known counts as a failed
                         // start, so the main page's attach event has to be handled before it.
                         if (main_session_.empty()) fail_start();
                     });
            });
        });
    } else {
        post([this] {
            if (handlers_->initialization_completed) handlers_->initialization_completed(false);
            destroy();
        });
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    changed_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return destroyed_ || !tasks_.empty(); });
            // Checked before the queue, so tasks still waiting when the window is destroyed do not
            // run.
            if (destroyed_) break;
            // Taken out under the lock but run without it: tasks call post() and destroy(), which
            // lock the same mutex.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            destroy();
        }
    }

    // The window is gone: the browser ends, then its profile settles.
    if (to_browser_ >= 0) {
        // Written directly, since the loop has ended and no answer will be dispatched.
        std::string close = json::to_compact_json(json::Object{{"id", next_id_++}, {"method", "Browser.close"}});
        close.push_back('\0');
        write_all(to_browser_, close);
        ::close(to_browser_);
        to_browser_ = -1;
    }
    if (browser_) {
        try {
            // Three steps of up to five seconds each: the polite close, SIGTERM, then SIGKILL. The
            // reader thread still drains the pipe meanwhile, so the browser cannot block on a full
            // one while closing.
            if (!browser_->wait_for(std::chrono::seconds(5))) {
                browser_->terminate();
                if (!browser_->wait_for(std::chrono::seconds(5))) {
                    browser_->kill();
                    browser_->wait_for(std::chrono::seconds(5));
                }
            }
        } catch (const ChildProcessError&) {
        }
    }
    if (reader_.joinable()) reader_.join();
    if (actions_.joinable()) {
        ::close(stop_actions[1]);
        // The write end closed above wakes action_loop(); the read end stays open until the join
        // because that thread is still polling it.
        actions_.join();
        ::close(stop_actions[0]);
    }
    if (private_profile) {
        std::error_code ec;
        // Comes after the wait for the browser, which would otherwise still be writing into this
        // folder. Errors are ignored.
        fs::remove_all(*private_profile, ec);
    }
    handlers_ = nullptr;
}

void ChromiumWebViewHost::ready() {
    // A spec without a URL sends nothing. The page's session must be attached by now, since the
    // request is addressed to it.
    if (spec_ && spec_->url) {
        send("Page.navigate", json::Object{{"url", *spec_->url}}, main_session_);
    }
}

void ChromiumWebViewHost::add_resource_filter_all() {
    // Every request already pauses; from now on each also meets the
    // resource handler.
    filtering_ = true;
}

void ChromiumWebViewHost::clear_browsing_data(std::uint32_t kinds, std::function<void(bool ok)> done) {
    // The removal ran before the browser opened the profile; only the kinds
    // it covered count as cleared.
    const bool ok = profile_cleaned_ && (kinds & ~options_.profile_cleanup_kinds) == 0;
    // Posted, so the callback runs later on the loop and never inside this call.
    post([done = std::move(done), ok] { done(ok); });
}

void ChromiumWebViewHost::apply_settings(const WebViewSettings& settings) {
    // The DevTools setting is the reverse of ours: script = true sends value = false.
    send("Emulation.setScriptExecutionDisabled", json::Object{{"value", !settings.script}}, main_session_);
}

void ChromiumWebViewHost::delete_all_cookies() { send("Storage.clearCookies", json::Object{}); }

void ChromiumWebViewHost::navigate_to_string(const std::string& html) {
    string_document_ = true;
    // The handler is asked here because about:blank makes no network request that request_paused()
    // could put to it.
    const bool cancel = handlers_->navigation_starting && handlers_->navigation_starting("about:blank");
    if (cancel) return;
    // The steps are chained through replies: the content is set only after the navigation is
    // answered, as the document it replaces could otherwise be the old one.
    send("Page.navigate", json::Object{{"url", "about:blank"}}, main_session_, [this, html](const json::Value&) {
        send("Page.setDocumentContent", json::Object{{"frameId", main_target_}, {"html", html}}, main_session_,
             [this](const json::Value&) {
                 record("loaded about:blank");
                 if (handlers_->navigation_completed) handlers_->navigation_completed();
             });
    });
}

void ChromiumWebViewHost::load_url(const std::string& url) {
    // Posted so that other threads may call it; the session is read when the task runs, not now.
    post([this, url] { send("Page.navigate", json::Object{{"url", url}}, main_session_); });
}

void ChromiumWebViewHost::bring_to_front() {
    post([this] {
        // Tested inside the task, where main_session_ may be read; before the page is attached
        // there is nothing to raise.
        if (main_session_.empty()) return;
        send("Page.bringToFront", json::Object{}, main_session_);
        record("front");
    });
}

// May be called from any thread and more than once. It only sets the flag and wakes the waiters;
// run() ends the browser after the task in progress has returned.
void ChromiumWebViewHost::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return;
        destroyed_ = true;
    }
    changed_.notify_all();
}

}  // namespace brackmoor::platform
