/*
 * Checks the web view prompt and its focus handling against an in-process host. A prompt gets its
 * host from a factory, and a script tells that host which addresses the page navigates to or which
 * step fails; ask() turns this into an answer or an exception. The focus test sends requests
 * through the fronting host, which looks among the base host's windows and then among the tracked
 * web views, and reads the result from the host's records.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/webview_front.hpp"
#include "platform/webview_prompt.hpp"

namespace {

namespace platform = brackmoor::platform;
using Script = platform::InProcessWebViewHost::Script;

struct PromptRow {
    const char* name;
    Script script;
    std::optional<int> answer;  // none: unavailable
};

TEST(WebViewPrompt, AnswersClosingAndFailures) {
    Script ok;
    ok.page_navigations = {std::string(platform::PROMPT_OK_ADDRESS)};
    ok.close_after_loads = 0;
    Script cancel;
    cancel.page_navigations = {std::string(platform::PROMPT_CANCEL_ADDRESS)};
    cancel.close_after_loads = 0;
    Script closed;  // the user closes the window after it shows
    Script elsewhere;  // a foreign address is refused and is no answer
    elsewhere.page_navigations = {"https://example.org/"};
    Script no_window;
    no_window.create_ok = false;
    Script no_start;
    no_start.initialization_ok = false;
    const PromptRow rows[] = {
        {"ok", ok, platform::PROMPT_OK},           {"cancel", cancel, platform::PROMPT_CANCEL},
        {"closed", closed, platform::PROMPT_CANCEL}, {"foreign link then closed", elsewhere, platform::PROMPT_CANCEL},
        {"no window", no_window, std::nullopt},    {"start-up failed", no_start, std::nullopt},
    };
    for (const PromptRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The lambda holds its own copy of the script and builds a new host on each call, so no
        // state passes from one row to the next.
        platform::WebViewPrompt prompt([script = row.script] {
            return std::make_unique<platform::InProcessWebViewHost>(script);
        });
        if (row.answer) {
            EXPECT_EQ(prompt.ask("Brackmoor Vessaline Launcher", "Install?"), *row.answer);
        } else {
            EXPECT_THROW(prompt.ask("Brackmoor Vessaline Launcher", "Install?"), platform::PromptUnavailable);
        }
    }
    // A factory that yields a null host counts as unavailable too, so ask() has to test the
    // pointer before using it.
    platform::WebViewPrompt none([] { return std::unique_ptr<platform::WebViewHost>(); });
    EXPECT_THROW(none.ask("t", "x"), platform::PromptUnavailable);
}

TEST(WebViewPrompt, TheDocumentEscapesTheTextAndLoadsNothing) {
    const std::string html = platform::WebViewPrompt::document("Brackmoor <Vessaline>", "a <b> & \"c\" 'd'");
    EXPECT_NE(html.find("a &lt;b&gt; &amp; &quot;c&quot; &#39;d&#39;"), std::string::npos);
    // The window is named after the launcher.
    EXPECT_NE(html.find("<title>Brackmoor &lt;Vessaline&gt;</title>"), std::string::npos);
    // The escaped form being present would not rule out a second, raw copy elsewhere in the page,
    // so the raw tag is looked for as well.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

TEST(WebViewWindows, AFocusRequestReachesATrackedWindowWhileItLives) {
    platform::RecordingWindowHost base;
    platform::WebViewWindows windows;
    platform::FrontingWindowHost host(base, windows);
    const std::vector<std::string> titles = {"Main", "Prompt"};

    Script script;
    script.close_after_loads = 0;
    auto inner = std::make_unique<platform::InProcessWebViewHost>(script);
    // Taken before the move because inner is null afterwards. The pointer stays usable only while
    // tracked owns the host, so nothing reads it after the reset below.
    platform::InProcessWebViewHost* seen = inner.get();
    std::unique_ptr<platform::WebViewHost> tracked = windows.track(std::move(inner));
    EXPECT_FALSE(host.bring_to_front(titles)) << "no window made yet";

    platform::WebViewWindowSpec spec;
    spec.title = "Prompt";
    ASSERT_TRUE(tracked->create_window(spec));
    EXPECT_FALSE(host.bring_to_front(std::vector<std::string>{"Other"}));
    EXPECT_TRUE(host.bring_to_front(titles));
    // A single "front" after two requests shows that the one for "Other" never reached this
    // window.
    EXPECT_EQ(seen->records(), (std::vector<std::string>{"create Prompt", "front"}));

    // A window of the base host comes first.
    base.open_window("Main");
    EXPECT_TRUE(host.bring_to_front(titles));
    // Still two records: the base window took the request and the web view was left alone.
    EXPECT_EQ(seen->records().size(), 2u);

    // The base window has to go first, or it would answer for "Main" and hide whether the
    // destroyed web view is still found.
    base.close_window(1);
    tracked->destroy();
    EXPECT_FALSE(host.bring_to_front(titles));
    tracked.reset();
    EXPECT_FALSE(host.bring_to_front(titles));
}

}  // namespace
