/*
 * Asks an OK/Cancel question by showing one script-free page in a fresh window and reading the
 * address of the clicked link. ask builds the handlers and blocks in run: initialization loads the
 * document, the first about:blank lets it show, and an answer address sets the result and ends the
 * window. The handlers share ask's local variables by reference, so they are valid only during
 * that call. A host that cannot be made, run or started ends in PromptUnavailable.
 */
#include "platform/webview_prompt.hpp"

namespace brackmoor::platform {

WebViewPrompt::WebViewPrompt(HostFactory make_host) : make_host_(std::move(make_host)) {}

namespace {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: R&D
// becomes R&amp;D. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string escaped_html(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

// The title element names the window: Chromium titles a window by its document.
std::string WebViewPrompt::document(std::string_view title, std::string_view text) {
    const std::string escaped = escaped_html(text);
    // The policy blocks all resource loads and scripts; inline styles are excepted because the
    // style element below needs them.
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + escaped_html(title) + "</title>"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
           "<style>body{font:14px sans-serif;margin:24px}p{margin:0 0 24px}nav{text-align:right}"
           "a{display:inline-block;min-width:72px;padding:6px 12px;margin-left:8px;border:1px solid #888;"
           "text-align:center;color:inherit;text-decoration:none}</style></head><body><p>" +
           escaped + "</p><nav><a href=\"" + std::string(PROMPT_OK_ADDRESS) + "\">OK</a><a href=\"" +
           std::string(PROMPT_CANCEL_ADDRESS) + "\">Cancel</a></nav></body></html>\n";
}

int WebViewPrompt::ask(std::string_view title, std::string_view text) {
    std::unique_ptr<WebViewHost> host;
    try {
        // An empty factory, a null host and a factory that throws all lead to the same
        // PromptUnavailable.
        host = make_host_ ? make_host_() : nullptr;
    } catch (...) {
        host.reset();
    }
    if (!host) throw PromptUnavailable();

    const std::string html = document(title, text);
    // Starts as Cancel, so a window closed without a click needs no handling of its own.
    int answer = PROMPT_CANCEL;
    bool failed = false;
    bool shown = false;
    // Called from handlers and from a catch block, so a throwing destroy must not escape; leaving
    // a noexcept lambda would terminate the process.
    const auto end_window = [&]() noexcept {
        try {
            host->destroy();
        } catch (...) {
        }
    };
    WebViewHandlers handlers;
    handlers.initialization_completed = [&](bool success) {
        if (!success) {
            failed = true;
            end_window();
            return;
        }
        // Caught here because a host may swallow what a handler throws, as the in-process loop
        // does; failed carries the fact past run.
        try {
            WebViewSettings settings;
            settings.accelerator_keys = settings.context_menus = settings.script_dialogs = settings.dev_tools = false;
            settings.builtin_error_page = settings.script = settings.web_message = settings.status_bar = false;
            settings.swipe = settings.zoom = false;
            host->apply_settings(settings);
            // Settings and filter go in before the document, so they already hold when it loads.
            host->add_resource_filter_all();
            host->navigate_to_string(html);
        } catch (...) {
            failed = true;
            end_window();
        }
    };
    // Only the document itself loads; an answer address is read, never loaded.
    handlers.navigation_starting = [&](const std::string& uri) {
        // Only the first about:blank passes; once shown is set, a second one is cancelled like
        // other addresses.
        if (!shown && uri == "about:blank") {
            shown = true;
            return false;
        }
        if (uri == PROMPT_OK_ADDRESS || uri == PROMPT_CANCEL_ADDRESS) {
            answer = uri == PROMPT_OK_ADDRESS ? PROMPT_OK : PROMPT_CANCEL;
            end_window();
        }
        return true;
    };
    handlers.navigation_completed = [] {};
    handlers.new_window_requested = [] { return true; };
    handlers.download_starting = [] { return true; };
    handlers.web_resource_requested = [](const std::string&) {
        return std::optional<WebResourceResponse>(WebResourceResponse{403, "Forbidden", ""});
    };

    WebViewWindowSpec spec;
    spec.title = std::string(title);
    spec.html = html;
    spec.width = 480;
    spec.height = 200;
    spec.min_width = 360;
    spec.min_height = 160;
    spec.resizable = false;
    try {
        if (!host->create_window(spec)) throw PromptUnavailable();
        // Blocks until the window is destroyed. The options ask for a private session with
        // debugging off and no profile directory.
        host->run({"edgechromium", false, true, std::nullopt}, handlers);
    } catch (...) {
        throw PromptUnavailable();
    }
    // A normal return from run does not prove the question was seen. Failed initialization sets
    // failed, and a window destroyed before its document was let through leaves shown false; both
    // throw instead of passing for Cancel.
    if (failed || !shown) throw PromptUnavailable();
    return answer;
}

}  // namespace brackmoor::platform
