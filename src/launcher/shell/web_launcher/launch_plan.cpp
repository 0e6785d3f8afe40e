/*
 * Checks and carries the web content of one window session and makes the secret that goes with its
 * child process. A payload is built through one of the three factories, which fill a blank record
 * and hand it to the one constructor that enforces the rules. What gets through is therefore
 * complete, and the argument builder can dereference its optionals without checking again.
 */
#include "launcher/shell/web_launcher/launch_plan.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/windows_secure_directory.hpp"

#include <algorithm>

namespace brackmoor::launcher {

namespace {

// An absent digest counts as invalid, and so does one with lower-case letters, so a caller must
// convert to upper case first.
bool upper_hex64(const std::optional<std::string>& text) {
    return text && text->size() == 64 &&
           std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

WebPayload::WebPayload(Fields fields) : fields_(std::move(fields)) {
    const auto& f = fields_;
    // A single set field claims the form. A pack path without a digest counts as a pack and fails
    // the pinning check below, while a pack path together with fallback text counts as two forms
    // and fails here. A length of 0 is still a set field.
    const bool pack = f.web_pack || f.web_pack_sha256 || f.web_pack_length;
    const bool source = f.source_inputs.has_value();
    const bool fallback = f.fallback_page || f.fallback_page_sha256 || f.fallback_page_length || f.fallback_html;
    if (int(pack) + int(source) + int(fallback) != 1) {
        throw WebPayloadError("exactly one web payload form is required");
    }
    if (pack) {
        // The size limit is inclusive: exactly 8'589'934'592 bytes pass, one more is refused.
        if (!f.web_pack || !upper_hex64(f.web_pack_sha256) || !f.web_pack_length || *f.web_pack_length < 1 ||
            *f.web_pack_length > MAX_WEB_PACK_BYTES) {
            throw WebPayloadError("packaged web payload must be pinned");
        }
    }
    if (fallback) {
        if (!f.fallback_page || !upper_hex64(f.fallback_page_sha256) || !f.fallback_page_length ||
            *f.fallback_page_length < 1 || *f.fallback_page_length > static_cast<std::int64_t>(MAX_FALLBACK_PAGE_BYTES) || !f.fallback_html ||
            f.fallback_html->empty()) {
            throw WebPayloadError("packaged fallback page must be pinned");
        }
    }
}

WebPayload WebPayload::signed_pack(std::filesystem::path pack, std::string sha256, std::int64_t length) {
    Fields f;
    f.web_pack = std::move(pack);
    f.web_pack_sha256 = std::move(sha256);
    f.web_pack_length = length;
    return WebPayload(std::move(f));
}

WebPayload WebPayload::source(SourceWebInputs inputs) {
    Fields f;
    f.source_inputs = std::move(inputs);
    return WebPayload(std::move(f));
}

WebPayload WebPayload::fallback(std::filesystem::path page, std::string sha256, std::int64_t length,
                                std::string html) {
    Fields f;
    f.fallback_page = std::move(page);
    f.fallback_page_sha256 = std::move(sha256);
    f.fallback_page_length = length;
    f.fallback_html = std::move(html);
    return WebPayload(std::move(f));
}

std::vector<std::string> WebPayload::render_gate_arguments() const {
    const auto& f = fields_;
    if (is_signed_pack()) {
        return {"--web-pack", f.web_pack->string(), "--web-pack-sha256", *f.web_pack_sha256, "--web-pack-length",
                std::to_string(*f.web_pack_length)};
    }
    if (is_source()) {
        const auto& s = *f.source_inputs;
        std::vector<std::string> out = {"--export-root",    s.export_root.string(),    "--rewrite-root",
                                        s.rewrite_root.string(), "--bootstrap",     s.bootstrap.string(),
                                        "--bootstrap-after", s.bootstrap_after.string(), "--catalogue-seed",
                                        s.catalogue_seed.string(), "--tiles-dir",   s.tiles_dir.string()};
        // Repeats the flag before each path, so two extra captures give four arguments and an
        // empty list gives none. The order within a list is kept.
        const auto group = [&out](std::string_view flag, const std::vector<std::filesystem::path>& paths) {
            for (const auto& p : paths) {
                out.emplace_back(flag);
                out.push_back(p.string());
            }
        };
        group("--extra-capture", s.extra_captures);
        group("--flow-capture", s.flow_captures);
        group("--settings-corpus", s.settings_corpora);
        group("--settings-media-corpus", s.settings_media_corpora);
        return out;
    }
    throw WebPayloadError("the inert fallback never starts the render gate");
}

// 32 bytes are 256 bits, and at 6 bits a character 42 characters hold only 252, so the unpadded
// text is 43 long.
bool is_shutdown_token(std::string_view token) noexcept {
    return token.size() == 43 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

std::string new_shutdown_token() {
    return base64::url_encode(crypto::random_bytes(32), base64::Padding::without);
}

// The pointer itself stays set, so each copy of the plan still refers to the same lease, now
// closed.
void WebLaunchPlan::close_lease() const noexcept {
    if (state_lease) {
        state_lease->close();
    }
}

}  // namespace brackmoor::launcher
