// The OK/Cancel question as a small web view window: the text and two
// buttons in an inert string document. A button is a link to a fixed answer
// address that the window refuses to load and reads as the answer; closing
// the window is Cancel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/prompt.hpp"
#include "platform/webview_host.hpp"

namespace brackmoor::platform {

inline constexpr std::string_view PROMPT_OK_ADDRESS = "https://prompt.invalid/ok";
inline constexpr std::string_view PROMPT_CANCEL_ADDRESS = "https://prompt.invalid/cancel";

class WebViewPrompt final : public OkCancelPrompt {
public:
    // Each question gets a host of its own; a factory that gives none makes
    // the prompt unavailable.
    using HostFactory = std::function<std::unique_ptr<WebViewHost>()>;
    explicit WebViewPrompt(HostFactory make_host);

    // PromptUnavailable when the window cannot be made or fails to start.
    int ask(std::string_view title, std::string_view text) override;

    // The document shown: `title` as its title, `text` escaped, the two buttons.
    static std::string document(std::string_view title, std::string_view text);

private:
    HostFactory make_host_;
};

}  // namespace brackmoor::platform
