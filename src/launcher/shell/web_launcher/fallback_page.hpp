// The no-connection fallback page: one inert page in the resource root, read
// only through a strict check of its compiled-in pin and of its own form.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>


namespace brackmoor::launcher {

inline constexpr std::size_t MAX_FALLBACK_PAGE_BYTES = 16384;

class FallbackPagePin {
public:
    // Refuses anything but the fixed relative path, 64 upper-case hex digits
    // and a length of 1 to MAX_FALLBACK_PAGE_BYTES with
    // std::invalid_argument("no-connection fallback pin is invalid").
    FallbackPagePin(std::string_view relative_path, std::string_view sha256, std::size_t length);

    const std::string& relative_path() const noexcept { return relative_path_; }
    const std::string& sha256() const noexcept { return sha256_; }
    std::size_t length() const noexcept { return length_; }
    bool operator==(const FallbackPagePin&) const = default;

private:
    std::string relative_path_;
    std::string sha256_;
    std::size_t length_;
};

// The pin compiled into this executable; packaged build only. Every failure
// is WebLauncherError with the resource error.
FallbackPagePin load_frozen_fallback_page_pin();

// Reads the page at `path` and checks it against `pin` and the form rules;
// gives its text. Every failure is WebLauncherError with the resource error.
std::string verify_fallback_page(const std::filesystem::path& path, const FallbackPagePin& pin);

}  // namespace brackmoor::launcher
