/*
 * Builds the mirror's content security policy and renders it as a meta element.
 * build_mirror_csp_policy lays a fixed list of directives around one origin token, and
 * MirrorCspPolicy checks both the token and the joined text on construction.
 * render_csp_meta_element checks its text again because it takes a policy from any caller. Every
 * refusal here is a MirrorCspError with a fixed sentence.
 */
#include "launcher/shell/mirror_csp.hpp"

#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace {

[[noreturn]] void fail(const char* sentence) { throw MirrorCspError(sentence); }

// Letters, digits and ._~:/%+- only: no space, comma or semicolon (no extra
// source or directive) and no double quote (no way out of the attribute).
bool is_token(std::string_view token) {
    if (token.empty() || token.size() > MAX_LOOPBACK_ORIGIN_TOKEN_CHARS) return false;
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("._~:/%+-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The order of the checks decides which sentence a policy with several problems gets.
void check_shape(std::string_view policy) {
    if (policy.empty()) fail("The CSP policy is empty or not a string.");
    // Counts code points, or bytes when no such count can be had. Text that passes the whole check
    // is ASCII, where the two are equal; 2,048 passes and 2,049 does not.
    const std::size_t chars = utf8::code_point_count(policy).value_or(policy.size());
    if (chars > MAX_CSP_POLICY_BYTES) fail("The CSP policy exceeds its byte bound.");
    if (policy.find('"') != std::string_view::npos) fail("The CSP policy must not contain a double quote.");
    for (char c : policy) {
        const auto byte = static_cast<unsigned char>(c);
        // The range keeps the space that separates sources but refuses tabs, line ends and the
        // bytes of non-ASCII characters.
        if (byte < 32 || byte > 126) fail("The CSP policy must be printable ASCII.");
    }
}

}  // namespace

std::string MirrorCspDirective::render() const {
    std::string out = name;
    for (const std::string& source : sources) {
        out += ' ';
        out += source;
    }
    return out;
}

MirrorCspPolicy::MirrorCspPolicy(std::string loopback_origin_token, std::vector<MirrorCspDirective> directives)
    : loopback_origin_token_(std::move(loopback_origin_token)), directives_(std::move(directives)) {
    if (!is_token(loopback_origin_token_)) fail("The loopback origin token is invalid.");
    // Checks the joined text, so an empty directive list is refused as an empty policy.
    check_shape(policy());
}

std::string MirrorCspPolicy::policy() const {
    std::string out;
    for (const MirrorCspDirective& directive : directives_) {
        // Two directives give "default-src 'none'; base-uri 'none'".
        if (!out.empty()) out += "; ";
        out += directive.render();
    }
    return out;
}

std::optional<MirrorCspDirective> MirrorCspPolicy::directive(std::string_view name) const {
    for (const MirrorCspDirective& directive : directives_) {
        if (directive.name == name) return directive;
    }
    return std::nullopt;
}

std::string MirrorCspPolicy::meta_element() const { return render_csp_meta_element(policy()); }

MirrorCspPolicy build_mirror_csp_policy(std::string_view loopback_origin_token) {
    // Refuses a bad token before anything is built; the constructor repeats the check for callers
    // that bring their own directives.
    if (!is_token(loopback_origin_token)) fail("The loopback origin token is invalid.");
    const std::string token(loopback_origin_token);
    std::vector<MirrorCspDirective> directives;
    for (const char* name :
         {"default-src", "base-uri", "object-src", "frame-src", "frame-ancestors", "form-action", "worker-src"}) {
        directives.push_back({name, {"'none'"}});
    }
    directives.push_back({"connect-src", {token}});
    directives.push_back({"script-src", {token, "'unsafe-eval'"}});
    directives.push_back({"style-src", {token, "'unsafe-inline'"}});
    directives.push_back({"img-src", {token, "data:"}});
    directives.push_back({"font-src", {token}});
    return MirrorCspPolicy(token, std::move(directives));
}

std::string build_mirror_csp(std::string_view loopback_origin_token) {
    return build_mirror_csp_policy(loopback_origin_token).policy();
}

std::string render_csp_meta_element(std::string_view policy) {
    // The policy goes into the attribute unescaped, so this check is what keeps it inside the
    // quotes.
    check_shape(policy);
    // prepare_shell in the mirror server searches the shell body for an element of exactly this
    // form, so spacing and attribute order must stay the same in both places.
    std::string out = "<meta http-equiv=\"";
    out += CSP_HEADER_NAME;
    out += "\" content=\"";
    out += policy;
    out += "\">";
    return out;
}

}  // namespace brackmoor::launcher
