/*
 * Checks a page on disk against a compiled-in pin and hands back its text only if every check
 * passes. The pin comes first: load_frozen_fallback_page_pin builds it from constants, and its
 * constructor refuses malformed values, so the page check can rely on the pin's length and digest
 * format. The page then passes through file metadata, a guarded read, the digest and a text scan,
 * in that order. Both entry points turn every exception into the same resource error, so a caller
 * can't tell which check failed.
 */
#include "launcher/shell/web_launcher/fallback_page.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "launcher/launcher_fallback_page_pin.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"

namespace brackmoor::launcher {

namespace {

// The final newline is part of the match, so a page that ends in "</html>" alone is refused.
constexpr std::string_view PAGE_START = "<!doctype html>\n";
constexpr std::string_view PAGE_END = "</html>\n";
constexpr std::array<std::string_view, 3> POLICY_FRAGMENTS = {"default-src 'none'", "connect-src 'none'",
                                                              "script-src 'none'"};
// Matched against the lower-cased page.
constexpr std::array<std::string_view, 22> FORBIDDEN_MARKERS = {
    "<a ",      "<button", "<form",   "<iframe",  "<img",     "<input",      "<link",   "<script",
    "<video",   " href=",  " src=",   " action=", " onload=", " onclick=",   "@import", "url(",
    "http:",    "https:",  "javascript:", "/_auth/", "/_launch", "/v1/",
};

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

bool form_is_inert(std::string_view text) {
    if (!utf8::is_ascii(text)) return false;
    if (text.substr(0, PAGE_START.size()) != PAGE_START) return false;
    if (text.size() < PAGE_END.size() || text.substr(text.size() - PAGE_END.size()) != PAGE_END) return false;
    if (count_of(text, "<main>") != 1 || count_of(text, "</main>") != 1) return false;
    for (std::string_view fragment : POLICY_FRAGMENTS) {
        if (text.find(fragment) == std::string_view::npos) return false;
    }
    // The page is ASCII, so ASCII lower-casing is its full case folding.
    const std::string folded = ascii::to_lower(text);
    // One marker anywhere refuses the page, even in visible text or a comment, so wording such as
    // "http:" can't appear in it.
    return std::none_of(FORBIDDEN_MARKERS.begin(), FORBIDDEN_MARKERS.end(),
                        [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

std::string verify_or_throw(const std::filesystem::path& path, const FallbackPagePin& pin) {
    // Size, type and link count are settled before any byte is read.
    auto before = files::examine_entry(path);
    // The cast matches the signed size in the file identity; the pin's constructor caps the length
    // at MAX_FALLBACK_PAGE_BYTES, so it can't overflow.
    if (!before || before->type != files::EntryType::regular || before->links != 1 ||
        before->identity.size != static_cast<std::int64_t>(pin.length())) {
        throw WebLauncherError(RESOURCE_ERROR);
    }
    files::ReadOptions options;
    options.max_bytes = pin.length();
    options.single_link = true;
    // The guarded read looks at the path again after reading and refuses any
    // change of identity or a second link.
    files::ReadResult read = files::read_guarded(path, options);
    // Comparing with the identity taken before the read ties the bytes to the entry examined
    // above, so a file swapped in between is refused.
    if (read.bytes.size() != pin.length() || read.identity != before->identity) {
        throw WebLauncherError(RESOURCE_ERROR);
    }
    // Upper case is required here because the pin holds upper-case digits and the comparison is
    // exact.
    const std::string digest = crypto::sha256_hex(read.bytes, crypto::HexCase::upper);
    if (!crypto::constant_time_equal(digest, pin.sha256())) throw WebLauncherError(RESOURCE_ERROR);
    if (!form_is_inert(read.bytes)) throw WebLauncherError(RESOURCE_ERROR);
    // A member of a local isn't moved implicitly on return, so std::move saves a copy of the page.
    return std::move(read.bytes);
}

}  // namespace

FallbackPagePin::FallbackPagePin(std::string_view relative_path, std::string_view sha256, std::size_t length)
    : relative_path_(relative_path), sha256_(sha256), length_(length) {
    if (relative_path != FALLBACK_PAGE_RELATIVE_PATH ||
        !crypto::is_hex(sha256, 64, crypto::HexCase::upper) || length < 1 || length > MAX_FALLBACK_PAGE_BYTES) {
        throw std::invalid_argument("no-connection fallback pin is invalid");
    }
}

FallbackPagePin load_frozen_fallback_page_pin() {
    try {
        // This throw lands in the catch below and leaves as the same error, as does a failure of
        // the layout lookup or the pin's constructor.
        if (!current_runtime_layout().frozen()) throw WebLauncherError(RESOURCE_ERROR);
        return FallbackPagePin(FALLBACK_PAGE_RELATIVE_PATH, FALLBACK_PAGE_SHA256, FALLBACK_PAGE_LENGTH);
    } catch (...) {
        throw WebLauncherError(RESOURCE_ERROR);
    }
}

std::string verify_fallback_page(const std::filesystem::path& path, const FallbackPagePin& pin) {
    try {
        return verify_or_throw(path, pin);
    } catch (...) {
        throw WebLauncherError(RESOURCE_ERROR);
    }
}

}  // namespace brackmoor::launcher
