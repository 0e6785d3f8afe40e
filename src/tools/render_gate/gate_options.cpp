/*
 * Turns the child's argument list into a GateOptions, or throws with no partial result. A first
 * pass collects the single-value flags in a map and refuses a second use of one. Counting the
 * flags found then decides between the pack form and the source form, and a mixture is refused.
 * Only after that are the values both forms need taken and checked. Each refusal made here goes
 * through invalid(), so the caller sees one error that names no flag or value.
 */
#include "tools/render_gate/gate_options.hpp"

#include "common/crypto.hpp"
#include "launcher/shell/web_launcher/launch_plan.hpp"

#include <charconv>
#include <map>
#include <set>
#include <string_view>

namespace brackmoor::render_gate {

namespace {

// Being noreturn lets a caller go on as if its check had passed, as required() does when it reads
// the value after it.
[[noreturn]] void invalid() { throw GateOptionsError(); }

const std::set<std::string_view> SINGLE_VALUE_FLAGS = {
    "--web-pack",       "--web-pack-sha256",   "--web-pack-length", "--export-root",    "--rewrite-root",
    "--bootstrap",      "--bootstrap-after",   "--catalogue-seed",  "--tiles-dir",      "--account-state-dir",
    "--launcher-store", "--compat-origin",     "--relay-origin",    "--game-directory", "--port",
};
const std::set<std::string_view> REPEATED_FLAGS = {
    "--extra-capture", "--flow-capture", "--settings-corpus", "--settings-media-corpus"};
const std::set<std::string_view> SOURCE_FLAGS = {"--export-root", "--rewrite-root", "--bootstrap",
                                                  "--bootstrap-after", "--catalogue-seed", "--tiles-dir"};

// Takes plain digits only: "0" and "8080" pass, "080", "+80" and "-1" do not. An int64 has at most
// nineteen digits, and from_chars refuses a nineteen-digit number that is still too large, such as
// 9999999999999999999.
std::int64_t decimal(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) invalid();
    for (char c : text) {
        if (c < '0' || c > '9') invalid();
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) invalid();
    return value;
}

}  // namespace

GateOptions parse_gate_options(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string, std::less<>> single;
    bool repeated_seen = false;
    GateOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--parent-listener-required") {
            if (options.parent_listener_required) invalid();
            options.parent_listener_required = true;
            continue;
        }
        const bool one = SINGLE_VALUE_FLAGS.contains(flag);
        const bool many = REPEATED_FLAGS.contains(flag);
        // A joined flag such as "--port=80" is in neither set and ends here, as does a last flag
        // without its value.
        if ((!one && !many) || i + 1 >= arguments.size()) invalid();
        const std::string& value = arguments[++i];
        // "--port --game-directory" means the port was left out, so the second flag is not taken
        // as its value.
        if (value.empty() || value.starts_with("--") || value.find('\0') != std::string::npos) invalid();
        if (many) {
            // The value itself is dropped. That one came is remembered, because the pack form
            // below refuses it.
            repeated_seen = true;
            continue;
        }
        if (!single.emplace(flag, value).second) invalid();
    }
    const auto take = [&](std::string_view flag) -> std::optional<std::string> {
        const auto found = single.find(flag);
        if (found == single.end()) return std::nullopt;
        return found->second;
    };
    const auto required = [&](std::string_view flag) {
        auto value = take(flag);
        if (!value) invalid();
        return *value;
    };

    std::size_t source_count = 0;
    for (std::string_view flag : SOURCE_FLAGS) source_count += single.count(flag);
    const std::size_t pack_count = single.count("--web-pack") + single.count("--web-pack-sha256") +
                                   single.count("--web-pack-length");
    // The pack form needs its three flags and no source input at all. Two pack flags, or three
    // beside one "--tiles-dir", fall through to the refusal.
    if (pack_count == 3 && source_count == 0 && !repeated_seen) {
        options.web_pack = std::filesystem::path(required("--web-pack"));
        const std::string digest = required("--web-pack-sha256");
        if (!crypto::is_hex(digest, 64)) invalid();
        for (char c : digest) {
            if (c >= 'a' && c <= 'f') invalid();  // the command carries the upper-case pin
        }
        options.web_pack_sha256 = digest;
        options.web_pack_length = decimal(required("--web-pack-length"), 1, launcher::MAX_WEB_PACK_BYTES);
    } else if (pack_count == 0 && source_count == SOURCE_FLAGS.size()) {
        options.source_inputs = true;
    } else {
        invalid();
    }
    options.account_state_dir = required("--account-state-dir");
    options.launcher_store = required("--launcher-store");
    options.compat_origin = required("--compat-origin");
    options.relay_origin = required("--relay-origin");
    options.game_directory = required("--game-directory");
    // The range check comes before the cast, so the value fits an int. Port 0 is accepted.
    options.port = static_cast<int>(decimal(required("--port"), 0, 65535));
    for (const auto& path : {options.account_state_dir, options.launcher_store, options.game_directory}) {
        if (!path.is_absolute()) invalid();
    }
    return options;
}

}  // namespace brackmoor::render_gate
