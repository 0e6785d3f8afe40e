// What one window session needs, gathered before any child or window
// exists: the web payload in one of its three forms and the launch plan.
#pragma once

#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/web_launcher/fallback_page.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher {

class LockedDirectoryTree;

inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr int RENDER_PORT = 18090;
inline constexpr std::string_view DISPLAY_URL = "http://127.0.0.1:18090/";
inline constexpr std::string_view STATUS_URL = "http://127.0.0.1:18090/_launch/status";
inline constexpr std::string_view PAYLOAD_QUERY_NAME = "payload";
inline constexpr std::int64_t MAX_WEB_PACK_BYTES = 8'589'934'592;

// The record's value error; its message is one of the fixed sentences below.
class WebPayloadError : public std::invalid_argument {
public:
    explicit WebPayloadError(const char* sentence) : std::invalid_argument(sentence) {}
};

struct SourceWebInputs {
    std::filesystem::path export_root, rewrite_root, tiles_dir;
    std::filesystem::path bootstrap, bootstrap_after, catalogue_seed;
    std::vector<std::filesystem::path> extra_captures, flow_captures, settings_corpora, settings_media_corpora;
    bool operator==(const SourceWebInputs&) const = default;
};

// Exactly one of three forms, checked when built.
class WebPayload {
public:
    struct Fields {
        std::optional<std::filesystem::path> web_pack{};
        std::optional<std::string> web_pack_sha256{};
        std::optional<std::int64_t> web_pack_length{};
        std::optional<SourceWebInputs> source_inputs{};
        std::optional<std::filesystem::path> fallback_page{};
        std::optional<std::string> fallback_page_sha256{};
        std::optional<std::int64_t> fallback_page_length{};
        std::optional<std::string> fallback_html{};
    };
    // Throws WebPayloadError with the sentence of the first rule broken.
    explicit WebPayload(Fields fields);

    static WebPayload signed_pack(std::filesystem::path pack, std::string sha256, std::int64_t length);
    static WebPayload source(SourceWebInputs inputs);
    static WebPayload fallback(std::filesystem::path page, std::string sha256, std::int64_t length, std::string html);

    bool is_signed_pack() const noexcept { return fields_.web_pack.has_value(); }
    bool is_source() const noexcept { return fields_.source_inputs.has_value(); }
    bool is_fallback() const noexcept { return fields_.fallback_page.has_value(); }
    const Fields& fields() const noexcept { return fields_; }

    // The payload's part of the child command; the fallback form throws
    // WebPayloadError("the inert fallback never starts the render gate").
    std::vector<std::string> render_gate_arguments() const;

private:
    Fields fields_;
};

// 43 characters of [A-Za-z0-9_-].
bool is_shutdown_token(std::string_view token) noexcept;
// 32 secure random bytes in URL-safe base64 without padding.
std::string new_shutdown_token();

// Immutable once built; copies share the lease. The command, the token and
// the fallback text are never printed.
struct WebLaunchPlan {
    std::filesystem::path resource_root{};
    std::optional<std::filesystem::path> game_directory{};
    std::optional<std::filesystem::path> state_root{};
    std::vector<std::string> child_command{};
    std::shared_ptr<LockedDirectoryTree> state_lease{};
    std::string shutdown_token{};
    std::string display_url{DISPLAY_URL};
    std::string status_url{STATUS_URL};
    std::optional<std::string> fallback_html{};
    std::optional<remote_web_payload::RemoteWebPayload> ui_payload{};

    // Closes the lease when the plan holds one; safe to call repeatedly.
    void close_lease() const noexcept;
};

}  // namespace brackmoor::launcher
