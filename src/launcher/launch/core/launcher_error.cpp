#include "launcher/launch/core/launcher_error.hpp"

#include "common/ascii.hpp"

namespace brackmoor::launcher {

namespace {

constexpr std::string_view REDACTED = "{redacted}";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_url_safe(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool is_blank(char c) {
    // White space as a regular expression's \s sees it in ASCII text.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool label_at(std::string_view text, std::size_t pos, std::string_view label) {
    return text.size() - pos >= label.size() && ascii::iequals(text.substr(pos, label.size()), label);
}

std::string redact_token_paths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t label_length = 0;
        if (label_at(text, i, "access_token/")) label_length = 13;
        else if (label_at(text, i, "refresh_token/")) label_length = 14;
        if (label_length != 0) {
            std::size_t end = i + label_length;
            while (end < text.size() && text[end] != '/' && !is_blank(text[end])) ++end;
            if (end > i + label_length) {
                out.append(text.substr(i, label_length));
                out.append(REDACTED);
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Replaces every maximal run of `member` characters of exactly `length`.
template <typename Member>
std::string redact_runs(std::string_view text, std::size_t length, Member member) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!member(text[i])) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && member(text[end])) ++end;
        if (end - i == length) {
            out.append(REDACTED);
        } else {
            out.append(text.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string sanitize_helper_output(std::string_view value) {
    std::string text = redact_token_paths(value);
    text = redact_runs(text, 40, is_hex);
    return redact_runs(text, 43, is_url_safe);
}

}  // namespace brackmoor::launcher
