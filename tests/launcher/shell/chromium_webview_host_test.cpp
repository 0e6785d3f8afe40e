// The guarded window on Debian's Chromium, headless, with pages served by
// loopback test servers: what a page may not do, what it may not reach, and
// which site data survives a new run.
#include "launcher/shell/web_launcher/render_gate_child.hpp"
#include "launcher/shell/web_launcher/webview_guard.hpp"
#include "platform/chromium_webview_host.hpp"
#include "platform/webview_prompt.hpp"

#include <gtest/gtest.h>

#ifndef BRACKMOOR_PACKAGED_BUILD

#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using platform::ChromiumWebViewHost;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedAnswer;

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits until the host's record holds `line`; the window closing first fails.
class Record {
public:
    explicit Record(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }
    bool has(const std::string& line) const {
        const auto lines = lines_of(file_);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    fs::path file_;
};

// Polls a state the browser reaches on its own (the safety net aside).
bool eventually(const std::function<bool()>& state) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ChromiumWebViewHost::Options headless(const fs::path& record) {
    ChromiumWebViewHost::Options options;
    options.headless = true;
    options.no_sandbox = true;  // the tests run as root
    options.profile_cleanup_kinds = WEBVIEW_PROFILE_CLEANUP_MASK;
    options.record_file = record;
    return options;
}

// A page server whose requests a test can wait for.
class Pages {
public:
    explicit Pages(std::function<ScriptedAnswer(const RecordedRequest&)> answer)
        : server_([this, answer = std::move(answer)](const RecordedRequest& request) {
              {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(request.target);
              }
              changed_.notify_all();
              return answer(request);
          }) {}

    int port() const { return server_.port(); }
    std::string origin() const { return server_.origin(); }
    // Blocks until a request for `target` came (the test's safety net aside).
    bool wait_for(const std::string& target) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(seen_.begin(), seen_.end(), target) != seen_.end();
        });
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool saw_prefix(const std::string& prefix) const {
        for (const auto& target : seen()) {
            if (target.starts_with(prefix)) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    RecordingHttpServer server_;
};

ScriptedAnswer html(std::string body) {
    return ScriptedAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                          std::move(body), std::nullopt};
}
ScriptedAnswer text(std::string body) {
    return ScriptedAnswer{200, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, std::move(body),
                          std::nullopt};
}

// Opens the guarded main window on `url` and closes it once `until` was
// requested and `also` (a state the host records on its own) holds.
void run_window(ChromiumWebViewHost& host, Pages& pages, const std::string& url, const std::string& until,
                const fs::path& storage, const std::function<bool()>& also = {}) {
    std::thread closer([&] {
        const bool seen = pages.wait_for(until);
        std::string all;
        for (const auto& target : pages.seen()) all += target + " ";
        EXPECT_TRUE(seen) << until << " among " << all;
        if (also) {
            EXPECT_TRUE(eventually(also));
        }
        host.destroy();
    });
    try {
        open_edge_webview(host, url, "Guarded", storage, nullptr);
    } catch (...) {
        host.destroy();
        closer.join();
        throw;
    }
    closer.join();
}

TEST(ChromiumWebViewHost, PageCannotOpenWindows) {
    testing::TempDir dir;
    Pages pages([](const RecordedRequest& request) {
        if (request.target == "/") {
            return html("<!doctype html><script>"
                        "const w = window.open('/popup', '_blank');"
                        "fetch('/after');"
                        "</script>");
        }
        return text("ok");
    });
    ChromiumWebViewHost host(headless(dir.path() / "record"));
    const Record record(dir.path() / "record");
    // The browser's answer to the colour may be read after the page's last
    // request reached the server: the window stays open until it is.
    run_window(host, pages, pages.origin() + "/", "/after", dir.path() / "profile",
               [&] { return record.has("background #101412"); });
    EXPECT_FALSE(pages.saw_prefix("/popup"));
    EXPECT_TRUE(record.has("loaded " + pages.origin() + "/"));
    EXPECT_FALSE(record.has("loaded "));
    // The window's own colour shows where no page paints.
    EXPECT_TRUE(record.has("background #101412"));
}

// The browser ending on its own (its last window closed) ends the window
// run; the host's last words to a browser already gone must not end this
// process with SIGPIPE.
TEST(ChromiumWebViewHost, ABrowserThatEndedDoesNotTakeTheHostWithIt) {
    testing::TempDir dir;
    Pages pages([](const RecordedRequest&) { return html("<!doctype html><p>page</p>"); });
    ChromiumWebViewHost host(headless(dir.path() / "record"));
    std::thread killer([&] {
        ASSERT_TRUE(pages.wait_for("/"));
        // The browser is this process's child named chromium.
        const std::string self = " " + std::to_string(::getpid()) + " ";
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends while its entry is read fails the read
            // instead of ending it: it is no browser of ours any more.
            std::string stat;
            try {
                std::ifstream in(e.path() / "stat");
                stat.assign(std::istreambuf_iterator<char>(in), {});
            } catch (const std::ios_base::failure&) {
                continue;
            }
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(chromium") == std::string::npos) continue;
            if (stat.compare(close + 3, self.size(), self) == 0) ::kill(std::stoi(name), SIGKILL);
        }
    });
    try {
        open_edge_webview(host, pages.origin() + "/", "Guarded", dir.path() / "profile", nullptr);
    } catch (...) {
    }
    killer.join();
    host.bring_to_front();
    SUCCEED();
}

TEST(ChromiumWebViewHost, ForeignOriginRequestsAreRefused) {
    testing::TempDir dir;
    Pages other([](const RecordedRequest&) { return text("foreign"); });
    const std::string foreign = other.origin();
    Pages pages([&](const RecordedRequest& request) {
        if (request.target == "/") {
            return html("<!doctype html><img src='" + foreign + "/image.png'><script>"
                        "fetch('" + foreign + "/fetch').catch(() => 0).then(() =>"
                        " fetch('/page.html')).then(r => fetch('/fetched?status=' + r.status))"
                        ".then(() => { location.href = '/page.html'; });"
                        "</script>");
        }
        if (request.target == "/page.html") return html("<!doctype html><p>pack page</p>");
        return text("ok");
    });
    const Record record(dir.path() / "record");
    ChromiumWebViewHost host(headless(record.file()));
    std::thread closer([&] {
        EXPECT_TRUE(pages.wait_for("/fetched?status=200"));
        // The top-level navigation to the pack page is cancelled, not loaded.
        EXPECT_TRUE(eventually([&] { return record.has("cancelled " + pages.origin() + "/page.html"); }));
        host.destroy();
    });
    open_edge_webview(host, pages.origin() + "/", "Guarded", dir.path() / "profile", nullptr);
    closer.join();
    EXPECT_TRUE(other.seen().empty());
    EXPECT_FALSE(record.has("loaded " + pages.origin() + "/page.html"));
    const auto seen = pages.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/page.html"), 1);
}

TEST(ChromiumWebViewHost, SiteDataClearedCookiesKept) {
    testing::TempDir dir;
    const fs::path storage = dir.path() / "webview-storage";
    Pages pages([](const RecordedRequest& request) {
        if (request.target == "/" || request.target.starts_with("/?")) {
            return html(
                "<!doctype html><script>"
                "if (new URLSearchParams(location.search).get('payload') === null) {"
                " localStorage.setItem('kept', 'yes'); document.cookie = 'hunter=1; max-age=3600; path=/';"
                " const open = indexedDB.open('hunts', 1);"
                " open.onupgradeneeded = () => open.result.createObjectStore('s');"
                " open.onsuccess = () => { const t = open.result.transaction('s', 'readwrite');"
                "  t.objectStore('s').put(1, 'k'); t.oncomplete = () => fetch('/stored'); };"
                "} else {"
                " const report = '/report?ls=' + localStorage.getItem('kept') + '&cookie=' +"
                "  encodeURIComponent(document.cookie);"
                " indexedDB.databases().then(list => fetch(report + '&idb=' + list.length));"
                "}</script>");
        }
        return text("ok");
    });
    {
        ChromiumWebViewHost host(headless(dir.path() / "record"));
        run_window(host, pages, pages.origin() + "/", "/stored", storage);
    }
    {
        ChromiumWebViewHost host(headless(dir.path() / "record"));
        const std::string url = pages.origin() + "/?payload=" + std::string(64, 'a');
        run_window(host, pages, url, "/report?ls=null&cookie=hunter%3D1&idb=0", storage);
    }
}

TEST(ChromiumWebViewHost, FallbackWindowIsInert) {
    testing::TempDir dir;
    Pages pages([](const RecordedRequest&) { return text("no"); });
    const std::string page = "<!doctype html><title>offline</title><script>fetch('" +
                             pages.origin() + "/script'); window.open('" + pages.origin() +
                             "/popup');</script><p>No connection.</p>";
    const Record record(dir.path() / "record");
    ChromiumWebViewHost host(headless(record.file()));
    std::thread closer([&] {
        host.wait_until_running();
        EXPECT_TRUE(eventually([&] { return record.has("loaded about:blank"); }));
        host.destroy();
    });
    open_edge_fallback_webview(host, page, "Offline");
    closer.join();
    EXPECT_TRUE(pages.seen().empty());
}

// The update question in a real window: an answer address is read, never
// loaded; closing the window is Cancel.
TEST(ChromiumWebViewHost, PromptWindowAnswersAndClosing) {
    const struct {
        const char* name;
        std::optional<std::string_view> address;  // none: the window is closed
        int answer;
    } rows[] = {
        {"ok", platform::PROMPT_OK_ADDRESS, platform::PROMPT_OK},
        {"cancel", platform::PROMPT_CANCEL_ADDRESS, platform::PROMPT_CANCEL},
        {"closed", std::nullopt, platform::PROMPT_CANCEL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const Record record(dir.path() / "record");
        std::atomic<ChromiumWebViewHost*> live{nullptr};
        platform::WebViewPrompt prompt([&] {
            auto host = std::make_unique<ChromiumWebViewHost>(headless(record.file()));
            live = host.get();
            return host;
        });
        std::atomic<bool> over{false};
        std::thread hand([&] {
            EXPECT_TRUE(eventually(
                [&] { return over.load() || (live.load() != nullptr && record.has("loaded about:blank")); }));
            if (over.load()) return;
            if (row.address) {
                live.load()->load_url(std::string(*row.address));
            } else {
                live.load()->destroy();
            }
        });
        // A prompt that fails must still let the hand go before the row ends.
        int answer = -1;
        try {
            answer = prompt.ask("Brackmoor Vessaline Launcher", "Install <now>?");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        over = true;
        hand.join();
        EXPECT_EQ(answer, row.answer);
        for (const std::string& line : lines_of(record.file())) EXPECT_EQ(line.find("loaded https:"), std::string::npos);
    }
}

// The test hook's action FIFO: each line runs in the page as a user gesture
// and its settled value (or its exception) is recorded under its ordinal; a
// writer closing the FIFO ends nothing, and the window closes with it open.
TEST(ChromiumWebViewHost, ActionLinesRunInThePageAndTheirAnswersAreRecorded) {
    testing::TempDir dir;
    Pages pages([](const RecordedRequest& request) {
        if (request.target == "/") {
            return html("<!doctype html><button id='b'>Play</button><script>"
                        "document.getElementById('b').addEventListener('click', function () {"
                        " fetch('/clicked'); });</script>");
        }
        return text("ok");
    });
    const Record record(dir.path() / "record");
    const fs::path fifo = dir.path() / "actions";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChromiumWebViewHost::Options options = headless(record.file());
    options.action_fifo = fifo;
    ChromiumWebViewHost host(options);
    const auto act = [&](const std::string& script) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string line = script + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    };
    std::thread closer([&] {
        EXPECT_TRUE(pages.wait_for("/"));
        EXPECT_TRUE(eventually([&] { return record.has("loaded " + pages.origin() + "/"); }));
        act("new Promise(function (done) { if (document.readyState === 'complete') { done(1); } else { "
            "window.addEventListener('load', function () { done(1); }); } })");
        // The click goes once the page has said it is loaded, never into a
        // page still on its way in.
        EXPECT_TRUE(eventually([&] { return record.has("evaluated 1 1"); }));
        act("document.getElementById('b').click()");
        EXPECT_TRUE(pages.wait_for("/clicked"));
        act("Promise.resolve({answer: 41 + 1})");
        act("missing.member");
        EXPECT_TRUE(eventually([&] {
            const auto lines = lines_of(record.file());
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.starts_with(R"(evaluated 4 {"exception":"ReferenceError: missing is not defined)");
            });
        }));
        host.destroy();
    });
    open_edge_webview(host, pages.origin() + "/", "Guarded", dir.path() / "profile", nullptr);
    closer.join();
    EXPECT_TRUE(record.has("evaluated 1 1"));
    EXPECT_TRUE(record.has("evaluated 2 null"));
    EXPECT_TRUE(record.has("evaluated 3 {\"answer\":42}"));
}

// A stand-in browser on the DevTools pipe whose first reply carries an id
// beyond 64 bits: no reply of this host, so it is ignored and the window
// starts as usual.
TEST(ChromiumWebViewHost, AForeignReplyIdBeyond64BitsIsIgnored) {
    testing::TempDir dir;
    const fs::path browser = dir.path() / "browser";
    std::ofstream(browser) << R"PY(#!/usr/bin/python3
import json, os, sys
def send(message): os.write(4, json.dumps(message).encode() + b"\0")
buffer = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk: break
    buffer += chunk
    while b"\0" in buffer:
        raw, buffer = buffer.split(b"\0", 1)
        message = json.loads(raw)
        method = message.get("method")
        if method == "Browser.close": sys.exit(0)
        if method == "Target.getTargets":
            send({"id": 2 ** 70, "result": {}})
            send({"id": message["id"], "result": {"targetInfos": [{"type": "page", "targetId": "T1", "url": "about:blank"}]}})
            continue
        if method == "Target.setAutoAttach" and "sessionId" not in message:
            send({"method": "Target.attachedToTarget", "params": {"sessionId": "S1", "targetInfo": {"type": "page", "targetId": "T1"}}})
        send({"id": message["id"], "result": {}})
)PY";
    fs::permissions(browser, fs::perms::owner_all);
    ChromiumWebViewHost::Options options;
    options.executable = browser;
    ChromiumWebViewHost host(options);
    platform::WebViewWindowSpec spec;
    spec.title = "Stand-in";
    spec.url = "http://127.0.0.1:1/";
    ASSERT_TRUE(host.create_window(spec));
    std::optional<bool> started;
    platform::WebViewHandlers handlers;
    handlers.initialization_completed = [&](bool ok) {
        started = ok;
        host.destroy();
    };
    host.run({"edgechromium", false, true, std::nullopt}, handlers);
    EXPECT_EQ(started, std::optional<bool>(true));
}

}  // namespace
}  // namespace brackmoor::launcher

#endif  // BRACKMOOR_PACKAGED_BUILD
