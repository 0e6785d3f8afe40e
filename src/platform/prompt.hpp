// The native OK/Cancel question box. Its answers are the message-box results:
// 1 for OK, 2 for Cancel (also Escape and closing the box); any other value
// is a box that failed.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::platform {

inline constexpr int PROMPT_OK = 1;
inline constexpr int PROMPT_CANCEL = 2;

class PromptUnavailable : public std::runtime_error {
public:
    PromptUnavailable() : std::runtime_error("prompt is unavailable") {}
};

class OkCancelPrompt {
public:
    virtual ~OkCancelPrompt() = default;
    // Shows a modal box (information icon, no owner) titled `title` and
    // returns once it is answered. PromptUnavailable when it cannot be shown.
    virtual int ask(std::string_view title, std::string_view text) = 0;
};

// A build without a window host that can show the box.
class UnavailablePrompt final : public OkCancelPrompt {
public:
    int ask(std::string_view, std::string_view) override { throw PromptUnavailable(); }
};

// In-process box: answers with a fixed result (or throws when told to) and
// remembers each question.
class ScriptedPrompt final : public OkCancelPrompt {
public:
    explicit ScriptedPrompt(int answer) : answer_(answer) {}
    void fail_with_unavailable(bool fail) {
        std::lock_guard lock(mutex_);
        unavailable_ = fail;
    }
    int ask(std::string_view title, std::string_view text) override {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(title, text);
        if (unavailable_) throw PromptUnavailable();
        return answer_;
    }
    std::vector<std::pair<std::string, std::string>> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    int answer_;
    bool unavailable_ = false;
    std::vector<std::pair<std::string, std::string>> asked_;
};

}  // namespace brackmoor::platform
