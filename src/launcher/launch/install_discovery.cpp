/*
 * Finds installed copies of the game and keeps those that pass fast verification.
 * discover_game_installs drives one Discovery: manual, launcher-owned and Steam paths end up in
 * add_candidate, which resolves each to its final drive form and merges duplicates by path key,
 * and verify then consumes the run. A Steam root first goes through the VDF tokenizer and parser,
 * which yield further libraries and the app's install directory. A problem with a single path or
 * Steam file becomes an issue in the result, while too many input paths or candidates throw
 * InstallDiscoveryError.
 */
#include "launcher/launch/install_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/digits.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// Does not return, so callers may read a checked value straight after the failing branch.
[[noreturn]] void fail(const char* sentence) { throw InstallDiscoveryError(sentence); }

// ---- Path texts ------------------------------------------------------------------

void require_path_text(std::string_view text) {
    // An empty optional means the text passed; a fault is turned into its own sentence below.
    const auto fault = platform::check_absolute_path_text(text);
    if (!fault) return;
    switch (*fault) {
        case platform::PathTextFault::invalid: fail("path text is invalid");
        case platform::PathTextFault::network_or_device: fail("network and device paths are unsupported");
        case platform::PathTextFault::traversal: fail("path traversal is unsupported");
        case platform::PathTextFault::ambiguous: fail("path spelling is ambiguous");
        case platform::PathTextFault::not_absolute: fail("path must be an absolute non-root path");
    }
}

// A value an issue may carry as its path.
bool showable(std::string_view value) {
    // Length is counted in code points, not bytes. When this is false the callers still record the
    // issue, but without its path.
    const auto chars = utf8::code_point_count(value);
    return chars && *chars >= 1 && *chars <= MAX_PATH_CHARS && value.find('\0') == std::string_view::npos &&
           text::is_printable(value);
}

// Strips trailing separators from base so that exactly one backslash stands between the parts:
// "D:\Games\" and "game" give "D:\Games\game", and "D:\" and "Steam" give "D:\Steam". The name is
// appended as given.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    out += '\\';
    out += name;
    return out;
}

// ---- VDF -------------------------------------------------------------------------

enum class TokenKind { open, close, string };

// For a string token, text holds the content without quotes and with escapes already resolved; for
// a brace it is empty.
struct Token {
    TokenKind kind;
    std::string text;
};

// Turns the whole text into a flat token list before any structure is looked at. Only braces,
// quoted strings, whitespace and // comments are accepted, so an unquoted word fails. Empty data
// fails as well, so an absent file has to be handled before this call.
std::vector<Token> tokenize_vdf(std::string_view data) {
    if (data.empty() || data.size() > MAX_VDF_BYTES) fail("VDF size is invalid");
    // A byte order mark is allowed only at the very start. Data holding nothing else would leave
    // no tokens, which document() refuses.
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    if (!utf8::is_valid(data)) fail("VDF encoding is invalid");

    std::vector<Token> tokens;
    auto push = [&](Token token) {
        // Tested before the push, so the list never grows past MAX_VDF_TOKENS.
        if (tokens.size() == MAX_VDF_TOKENS) fail("VDF token count exceeds the supported bound");
        tokens.push_back(std::move(token));
    };
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t next = pos;
        // Moves next past one code point while pos stays put, so a character that is not
        // whitespace can still be examined as a byte below.
        const auto cp = utf8::decode(data, next);
        if (!cp) fail("VDF encoding is invalid");
        if (text::is_whitespace(*cp)) {
            pos = next;
            continue;
        }
        const char c = data[pos];
        if (c == '/' && pos + 1 < data.size() && data[pos + 1] == '/') {
            // The comment stops before the line break, which the next pass skips as whitespace;
            // without a line break it runs to the end of the data. Slashes inside a quoted string
            // are consumed by the string loop and do not reach this test.
            const std::size_t end = data.find_first_of("\r\n", pos);
            pos = end == std::string_view::npos ? data.size() : end;
            continue;
        }
        if (c == '{' || c == '}') {
            push({c == '{' ? TokenKind::open : TokenKind::close, {}});
            ++pos;
            continue;
        }
        if (c != '"') fail("VDF contains an unsupported token");

        std::string value;
        ++pos;
        bool closed = false;
        while (pos < data.size()) {
            // Comparing single bytes is enough here: in valid UTF-8 neither a quote nor a
            // backslash byte occurs inside a multi-byte sequence.
            const char d = data[pos];
            if (d == '"') {
                closed = true;
                ++pos;
                break;
            }
            if (d == '\\') {
                // Only an escaped quote or an escaped backslash is accepted. The file must spell a
                // path as D:\\Games, which is stored as D:\Games; a single backslash before the G
                // fails, as does a backslash that is the last byte.
                if (pos + 1 >= data.size() || (data[pos + 1] != '"' && data[pos + 1] != '\\')) {
                    fail("VDF escape is invalid");
                }
                value.push_back(data[pos + 1]);
                pos += 2;
                continue;
            }
            value.push_back(d);
            ++pos;
        }
        if (!closed) fail("VDF string is not closed");
        // The explicit length 3 keeps the leading NUL in the search set; a plain literal would end
        // at that NUL and search for nothing.
        if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos || !text::is_printable(value)) {
            fail("VDF string is invalid");
        }
        // The count is read without a test because the data was validated above and strings are
        // cut only at ASCII bytes, so value is still valid UTF-8.
        if (*utf8::code_point_count(value) > MAX_VDF_STRING_CHARS) fail("VDF string exceeds the supported bound");
        push({TokenKind::string, std::move(value)});
    }
    return tokens;
}

// Recursive descent over the token list. All nesting levels share at_ and entries_, so a parent
// continues where its child object stopped and the entry bound covers the whole document. at_ is
// not rewound, so one parser serves one document() call.
class VdfParser {
public:
    explicit VdfParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<detail::VdfNode> document() {
        if (tokens_.empty()) fail("VDF document is invalid");
        std::vector<detail::VdfNode> pairs = object_body(0);
        return pairs;
    }

private:
    // Pairs until the closing brace (depth > 0) or the end of the text (depth 0).
    std::vector<detail::VdfNode> object_body(std::size_t depth) {
        std::vector<detail::VdfNode> pairs;
        // One set for each object: "Path" and "path" side by side fail, while the same key may
        // appear again in a nested or sibling object.
        std::unordered_set<std::string> keys;
        for (;;) {
            if (at_ == tokens_.size()) {
                if (depth > 0) fail("VDF object is not closed");
                return pairs;
            }
            const Token& key = tokens_[at_];
            if (key.kind == TokenKind::close) {
                if (depth == 0) fail("VDF has an unexpected closing brace");
                ++at_;
                return pairs;
            }
            if (key.kind == TokenKind::open) fail("VDF key is invalid");
            ++at_;
            if (!keys.insert(text::casefold(key.text)).second) fail("VDF contains duplicate keys");
            if (at_ == tokens_.size()) fail("VDF value is missing");
            detail::VdfNode node;
            node.key = key.text;
            const Token& value = tokens_[at_];
            if (value.kind == TokenKind::close) fail("VDF value is invalid");
            ++at_;
            if (value.kind == TokenKind::string) {
                node.text = value.text;
            } else {
                // Top-level pairs are at depth 0, so their object values open depth 1. Testing
                // before the call also bounds the recursion and with it the stack.
                if (depth + 1 > MAX_VDF_DEPTH) fail("VDF nesting exceeds the supported bound");
                node.is_object = true;
                node.children = object_body(depth + 1);
            }
            // Counted once the value is complete, so children are counted before their parent: an
            // object holding two text pairs adds three entries.
            if (++entries_ > MAX_VDF_ENTRIES) fail("VDF entry count exceeds the supported bound");
            pairs.push_back(std::move(node));
        }
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
    std::size_t entries_ = 0;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) { return text::casefold(a) == text::casefold(b); }

// Requires exactly one top-level pair, whose value is an object. The result refers into document,
// so the caller must keep that vector alive while using it; both Steam parsers hold it in a local.
const detail::VdfNode& single_root(const std::vector<detail::VdfNode>& document, std::string_view name) {
    if (document.size() != 1 || !document[0].is_object || !equals_ignoring_case(document[0].key, name)) {
        fail("VDF root object is invalid");
    }
    return document[0];
}

}  // namespace

// ---- Records -------------------------------------------------------------------------

std::string_view to_text(InstallSource source) noexcept {
    switch (source) {
        case InstallSource::MANUAL: return "manual";
        case InstallSource::STEAM: return "steam";
        case InstallSource::LAUNCHER_OWNED: return "launcher_owned";
    }
    // Fallback for a value that matches no case; the function is noexcept, so it returns a name
    // instead of throwing.
    return "manual";
}

std::string_view to_text(DiscoveryIssueCode code) noexcept {
    switch (code) {
        case DiscoveryIssueCode::invalid_path: return "invalid_path";
        case DiscoveryIssueCode::path_unavailable: return "path_unavailable";
        case DiscoveryIssueCode::unsafe_path: return "unsafe_path";
        case DiscoveryIssueCode::steam_library_file_invalid: return "steam_library_file_invalid";
        case DiscoveryIssueCode::steam_app_manifest_invalid: return "steam_app_manifest_invalid";
        case DiscoveryIssueCode::fast_verification_failed: return "fast_verification_failed";
    }
    return "invalid_path";
}

DiscoveredInstall::DiscoveredInstall(std::string root, fs::path host_root, std::vector<InstallSource> sources,
                                     InstallVerificationReport verification)
    : root_(std::move(root)),
      host_root_(std::move(host_root)),
      sources_(std::move(sources)),
      verification_(std::move(verification)) {
    // The arguments have been moved from by now, so the checks read the member. A throw here means
    // no DiscoveredInstall exists with a failed or non-fast report; Discovery::verify asks for
    // FAST and tests matches() before constructing one.
    if (!verification_.matches()) fail("a discovered install must pass fast verification");
    if (verification_.mode() != VerificationMode::FAST) fail("a discovered install must use fast verification");
}

namespace detail {

// Searches direct children only, ignoring case. The parser refuses keys that fold to the same
// text, so at most one child of a parsed object matches. The pointer refers into this node and
// lives no longer than it.
const VdfNode* VdfNode::find(std::string_view name) const {
    const std::string folded = text::casefold(name);
    for (const VdfNode& child : children) {
        if (text::casefold(child.key) == folded) return &child;
    }
    return nullptr;
}

std::vector<VdfNode> parse_vdf(std::string_view data) { return VdfParser(tokenize_vdf(data)).document(); }

}  // namespace detail

// ---- Steam files -----------------------------------------------------------------

std::vector<std::string> parse_steam_library_folders(std::string_view data) {
    const std::vector<detail::VdfNode> document = detail::parse_vdf(data);
    const detail::VdfNode& root = single_root(document, "libraryfolders");

    std::vector<std::string> paths;
    std::unordered_set<std::string> keys;
    std::size_t records = 0;
    for (const detail::VdfNode& record : root.children) {
        // Library records have numbers as keys; entries with other keys are skipped, not refused.
        if (!all_ascii_digits(record.key)) continue;
        // Counted before duplicates are dropped, so repeated paths use up the bound too.
        if (++records > MAX_STEAM_LIBRARIES) fail("Steam library count exceeds the supported bound");
        std::string path;
        // Two layouts are accepted: the path as the record's own text, or an object with a "path"
        // entry.
        if (!record.is_object) {
            path = record.text;
        } else {
            const detail::VdfNode* value = record.find("path");
            if (!value || value->is_object) fail("Steam library path is missing");
            path = value->text;
        }
        // One unacceptable path text rejects the whole list. A well-formed path that cannot be
        // resolved is not noticed here; steam_root reports it and goes on with the others.
        require_path_text(path);
        // File order is kept, and of several spellings with the same key the first one stays.
        if (keys.insert(platform::path_key(path)).second) paths.push_back(std::move(path));
    }
    if (paths.empty()) fail("Steam library list has no usable entries");
    return paths;
}

std::string parse_steam_app_manifest(std::string_view data) {
    const std::vector<detail::VdfNode> document = detail::parse_vdf(data);
    const detail::VdfNode& root = single_root(document, "appstate");
    const detail::VdfNode* appid = root.find("appid");
    // The id is compared as text, without converting it to a number.
    if (!appid || appid->is_object || appid->text != STEAM_APP_ID) fail("Steam app manifest identifies another app");
    const detail::VdfNode* dir = root.find("installdir");
    if (!dir || dir->is_object) fail("Steam app install directory is invalid");
    const std::string& name = dir->text;
    const auto chars = utf8::code_point_count(name);
    // The name becomes a single component between "common" and "game" in steam_root, so
    // separators, a colon, "." and ".." are refused; otherwise the joined path could leave the
    // library. The length 4 keeps the NUL in the search set.
    if (!chars || *chars < 1 || *chars > MAX_INSTALL_DIR_CHARS || !text::is_printable(name) || name == "." ||
        name == ".." || name.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos) {
        fail("Steam app install directory is invalid");
    }
    return name;
}

// ---- Default roots -----------------------------------------------------------------

namespace {

std::vector<std::string> defaults(const platform::Environment& environ,
                                  const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    std::vector<std::string> roots;
    std::unordered_set<std::string> keys;
    for (const auto& [variable, below] : entries) {
        const auto value = environ.get(variable);
        // A returned fault counts as true, so an unset variable and one without an acceptable
        // absolute path are both passed over without an issue.
        if (!value || platform::check_absolute_path_text(*value)) continue;
        std::string root = join(*value, below);
        // Two variables can name the same folder: if both Program Files variables hold "C:\Program
        // Files", common_steam_roots returns "C:\Program Files\Steam" once.
        if (keys.insert(platform::path_key(root)).second) roots.push_back(std::move(root));
    }
    return roots;
}

}  // namespace

std::vector<std::string> common_steam_roots(const platform::Environment& environ) {
    return defaults(environ, {{"PROGRAMFILES(X86)", "Steam"}, {"PROGRAMFILES", "Steam"}});
}

std::vector<std::string> common_launcher_owned_roots(const platform::Environment& environ) {
    return defaults(environ, {{"LOCALAPPDATA", "BrackmoorVeltaneVessaline\\client\\game"},
                              {"PROGRAMFILES", "Brackmoor Veltane Vessaline\\game"},
                              {"PROGRAMFILES(X86)", "Brackmoor Veltane Vessaline\\game"}});
}

// ---- Discovery -------------------------------------------------------------------

namespace {

struct Resolved {
    std::string text;  // the final form, a drive path
    fs::path host;
    // The path_key of text; candidates and libraries are compared by this field, not by their
    // spelling.
    std::string key;
};

// The part of an absolute drive path below its drive, as a relative host path.
fs::path below_drive(std::string_view text) {
    fs::path below;
    std::string current;
    // Starts after the three drive characters and runs one step past the end so the last component
    // is added too. Empty pieces are dropped: "D:\Games\\Sub\" gives Games/Sub, and "D:\" gives an
    // empty path.
    for (std::size_t i = 3; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\\' || text[i] == '/') {
            if (!current.empty()) below /= current;
            current.clear();
        } else {
            current.push_back(text[i]);
        }
    }
    return below;
}

// Walks a checked drive path from its drive without following links.
files::ComponentWalk walk_drive_path(const platform::DriveMapper& drives, std::string_view text,
                                     files::WalkFinal final) {
    // The first three characters are taken as the drive, as in "D:\", so text must have passed the
    // absolute path check or be built from a path that did.
    const fs::path anchor = drives.to_host(text.substr(0, 3));
    return files::walk_components(anchor, below_drive(text), final);
}

std::variant<Resolved, DiscoveryIssueCode> resolve_existing_directory(const platform::DriveMapper& drives,
                                                                      std::string_view value) {
    if (platform::check_absolute_path_text(value)) return DiscoveryIssueCode::invalid_path;
    try {
        const files::ComponentWalk walk = walk_drive_path(drives, value, files::WalkFinal::directory);
        // A link met on the walk is refused instead of followed; any other early stop, such as a
        // missing component, counts as unavailable. add_candidate and steam_root depend on this
        // difference, since they may keep silent only about path_unavailable.
        if (walk.stop == files::WalkStop::link) return DiscoveryIssueCode::unsafe_path;
        if (!walk.complete()) return DiscoveryIssueCode::path_unavailable;
        // Given a null buffer, realpath allocates the result with malloc, so it must be released
        // with std::free.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(walk.at.c_str(), nullptr), &std::free);
        if (!real) return DiscoveryIssueCode::path_unavailable;
        const fs::path host(real.get());
        const auto final_form = drives.to_windows(host);
        // The real host path must map back to the same key as the requested text. A directory that
        // turns out to lie elsewhere is refused even though the walk met no link.
        if (!final_form || platform::path_key(value) != platform::path_key(*final_form)) {
            return DiscoveryIssueCode::unsafe_path;
        }
        return Resolved{*final_form, host, platform::path_key(*final_form)};
    } catch (const platform::DriveMappingError&) {
        return DiscoveryIssueCode::path_unavailable;
    } catch (const files::FileError&) {
        return DiscoveryIssueCode::path_unavailable;
    }
}

// A Steam control file: its bytes, nothing when it is missing, or a code.
struct ControlFile {
    // At most one of the two fields is set. With both empty, steam_root carries on without
    // recording an issue.
    std::optional<std::string> bytes;
    std::optional<DiscoveryIssueCode> failure;
};

ControlFile read_optional_control_file(const platform::DriveMapper& drives, const std::string& file,
                                       const std::string& directory) {
    ControlFile out;
    // The added backslash makes this a test for a whole directory name: without it, "D:\Steam"
    // would also be a prefix of "D:\Steam2\x.vdf".
    const std::string dir_key = platform::path_key(directory) + '\\';
    if (!platform::path_key(file).starts_with(dir_key)) {
        out.failure = DiscoveryIssueCode::unsafe_path;
        return out;
    }
    try {
        const std::size_t cut = file.find_last_of("\\/");
        const files::ComponentWalk parent =
            walk_drive_path(drives, std::string_view(file).substr(0, cut), files::WalkFinal::directory);
        if (parent.stop == files::WalkStop::link) {
            out.failure = DiscoveryIssueCode::unsafe_path;
            return out;
        }
        // An incomplete parent, for instance when there is no steamapps directory, leaves both
        // fields empty and so is not a failure.
        if (!parent.complete()) return out;

        const fs::path host = parent.at / file.substr(cut + 1);
        std::optional<files::EntryInfo> entry;
        try {
            entry = files::examine_entry(host);
        } catch (const files::FileError&) {
            out.failure = DiscoveryIssueCode::unsafe_path;
            return out;
        }
        if (!entry) return out;

        const files::ComponentWalk own = walk_drive_path(drives, file, files::WalkFinal::regular);
        // The entry was there at the check above, so missing now means it went away in between;
        // that is reported, not treated as an absent file.
        if (own.stop == files::WalkStop::missing) {
            out.failure = DiscoveryIssueCode::path_unavailable;
            return out;
        }
        if (!own.complete()) {
            out.failure = DiscoveryIssueCode::unsafe_path;
            return out;
        }
        // Reads under the same size bound that tokenize_vdf applies. An empty file becomes a
        // failure below, so bytes is never empty when it is set.
        files::ReadResult read = files::read_guarded(host, {.max_bytes = MAX_VDF_BYTES});
        if (read.bytes.empty()) {
            out.failure = DiscoveryIssueCode::unsafe_path;
            return out;
        }
        out.bytes = std::move(read.bytes);
        return out;
    } catch (const platform::DriveMappingError&) {
        out.failure = DiscoveryIssueCode::path_unavailable;
    } catch (const files::FileError&) {
        out.failure = DiscoveryIssueCode::unsafe_path;
    }
    return out;
}

struct Candidate {
    Resolved where;
    // In the order they were found, without repeats.
    std::vector<InstallSource> sources;
};

// State of one discovery run. Candidates must all be added before verify, which hands out result_
// and ends the run. The drive mapper is held by reference and must outlive this object.
class Discovery {
public:
    explicit Discovery(const platform::DriveMapper& drives) : drives_(drives) {}

    void issue(DiscoveryIssueCode code, std::vector<InstallSource> sources, std::optional<std::string> path) {
        // Once the list is full, further issues are only counted, so the result still shows that
        // some were left out.
        if (result_.issues.size() < MAX_DISCOVERY_ISSUES) {
            result_.issues.push_back({code, std::move(sources), std::move(path)});
        } else {
            ++result_.omitted_issue_count;
        }
    }

    void add_candidate(const std::string& value, InstallSource source, bool report_missing) {
        auto outcome = resolve_existing_directory(drives_, value);
        if (auto* code = std::get_if<DiscoveryIssueCode>(&outcome)) {
            // A missing built-in default is no issue, so report_missing is false for those and
            // true for paths given by the caller or derived from a Steam manifest. Other codes are
            // recorded in both cases.
            if (*code == DiscoveryIssueCode::path_unavailable && !report_missing) return;
            issue(*code, {source}, showable(value) ? std::optional<std::string>(value) : std::nullopt);
            return;
        }
        Resolved& where = std::get<Resolved>(outcome);
        for (Candidate& known : candidates_) {
            // A directory found again keeps its first position and only gains the new source: a
            // manual path that Steam also leads to ends up with MANUAL, STEAM.
            if (known.where.key == where.key) {
                if (std::find(known.sources.begin(), known.sources.end(), source) == known.sources.end()) {
                    known.sources.push_back(source);
                }
                return;
            }
        }
        // Duplicates have returned above, so only distinct directories count. This throw leaves
        // the whole run, not just the current path.
        if (candidates_.size() == MAX_DISCOVERY_CANDIDATES) fail("install candidate count exceeds the supported bound");
        candidates_.push_back({std::move(where), {source}});
    }

    // The count spans all Steam roots of the run, with one probe for each resolved root and one
    // for each new library. Exceeding it here ends the run.
    void count_probe() {
        if (++probes_ > MAX_STEAM_LIBRARY_PROBES) fail("Steam library probe count exceeds the supported bound");
    }

    void steam_root(const std::string& value, bool report_missing) {
        auto outcome = resolve_existing_directory(drives_, value);
        if (auto* code = std::get_if<DiscoveryIssueCode>(&outcome)) {
            if (*code == DiscoveryIssueCode::path_unavailable && !report_missing) return;
            issue(*code, {InstallSource::STEAM}, showable(value) ? std::optional<std::string>(value) : std::nullopt);
            return;
        }
        const Resolved root = std::get<Resolved>(std::move(outcome));
        count_probe();

        // The root is itself a library, so its own app manifest is looked up even when the library
        // list is absent or broken.
        std::vector<Resolved> libraries = {root};
        const std::string library_file = join(join(root.text, "steamapps"), "libraryfolders.vdf");
        try {
            const ControlFile file = read_optional_control_file(drives_, library_file, root.text);
            // Thrown only to reach the catch below, so a file that cannot be read and one that
            // cannot be parsed give the same issue.
            if (file.failure) throw InstallDiscoveryError("Steam library file is unsafe");
            if (file.bytes) {
                for (const std::string& path : parse_steam_library_folders(*file.bytes)) {
                    auto library = resolve_existing_directory(drives_, path);
                    if (auto* code = std::get_if<DiscoveryIssueCode>(&library)) {
                        // Only this library is skipped; the rest of the list is still processed.
                        issue(*code, {InstallSource::STEAM}, path);
                        continue;
                    }
                    Resolved& where = std::get<Resolved>(library);
                    bool known = false;
                    // Libraries are compared by key, so a root that appears in its own list is not
                    // probed twice.
                    for (const Resolved& seen : libraries) known = known || seen.key == where.key;
                    if (known) continue;
                    // Tested before counting and thrown inside the try, so unlike count_probe it
                    // cuts the list short and does not end the run.
                    if (probes_ + 1 > MAX_STEAM_LIBRARY_PROBES) {
                        throw InstallDiscoveryError("Steam library probe count exceeds the supported bound");
                    }
                    ++probes_;
                    libraries.push_back(std::move(where));
                }
            }
        } catch (const InstallDiscoveryError&) {
            // Libraries collected before the error stay in the list and are still searched below.
            issue(DiscoveryIssueCode::steam_library_file_invalid, {InstallSource::STEAM}, library_file);
        }

        for (const Resolved& library : libraries) {
            const std::string steamapps = join(library.text, "steamapps");
            const std::string manifest_file = join(steamapps, STEAM_APP_MANIFEST);
            const ControlFile file = read_optional_control_file(drives_, manifest_file, library.text);
            std::string install_dir;
            // No manifest and no failure means the app is not registered in this library, which is
            // not an issue.
            if (!file.failure && !file.bytes) continue;
            try {
                if (file.failure) throw InstallDiscoveryError("Steam app manifest is unsafe");
                install_dir = parse_steam_app_manifest(*file.bytes);
            } catch (const InstallDiscoveryError&) {
                issue(DiscoveryIssueCode::steam_app_manifest_invalid, {InstallSource::STEAM}, manifest_file);
                continue;
            }
            // For a library "D:\Steam" and install directory "Foo" this is
            // "D:\Steam\steamapps\common\Foo\game". The call stands outside the try, so an
            // exceeded candidate bound ends the run instead of being recorded as an invalid
            // manifest.
            add_candidate(join(join(join(steamapps, "common"), install_dir), "game"), InstallSource::STEAM, true);
        }
    }

    // The && qualifier makes callers write std::move(run), because result_ is moved out and the
    // object must not be used for another run.
    InstallDiscoveryResult verify(const InstallManifest& manifest) && {
        for (const Candidate& candidate : candidates_) {
            // Counted before verification, so candidates that fail are included.
            ++result_.examined_candidate_count;
            try {
                InstallVerificationReport report =
                    verify_install(drives_, candidate.where.text, manifest, VerificationMode::FAST);
                // Files that do not match give fast_verification_failed, while a verification that
                // throws gives unsafe_path; either way the next candidate is still examined.
                if (report.matches()) {
                    result_.installs.emplace_back(candidate.where.text, candidate.where.host, candidate.sources,
                                                  std::move(report));
                } else {
                    issue(DiscoveryIssueCode::fast_verification_failed, candidate.sources, candidate.where.text);
                }
            } catch (const InstallVerificationError&) {
                issue(DiscoveryIssueCode::unsafe_path, candidate.sources, candidate.where.text);
            }
        }
        return std::move(result_);
    }

private:
    const platform::DriveMapper& drives_;
    std::vector<Candidate> candidates_;
    std::size_t probes_ = 0;
    InstallDiscoveryResult result_;
};

void check_list_bound(const std::vector<std::string>& values, const char* sentence) {
    if (values.size() > MAX_DISCOVERY_PATHS) fail(sentence);
}

}  // namespace

InstallDiscoveryResult discover_game_installs(const platform::DriveMapper& drives,
                                              const std::vector<std::string>& manual_paths,
                                              const std::optional<std::vector<std::string>>& steam_roots,
                                              const std::optional<std::vector<std::string>>& launcher_owned_roots,
                                              const platform::Environment& environ,
                                              const std::optional<InstallManifest>& manifest) {
    // Bounds come first, so an oversized list throws before the manifest is loaded or a path is
    // examined.
    check_list_bound(manual_paths, "manual_paths exceeds the supported bound");
    if (steam_roots) check_list_bound(*steam_roots, "steam_roots exceeds the supported bound");
    if (launcher_owned_roots)
        check_list_bound(*launcher_owned_roots, "launcher_owned_roots exceeds the supported bound");
    // The bundled manifest is loaded only when the caller passed none. It stays in this local
    // because pinned refers to it until verify returns.
    const std::optional<InstallManifest> loaded =
        manifest ? std::nullopt : std::optional(load_bundled_install_manifest());
    const InstallManifest& pinned = manifest ? *manifest : *loaded;

    Discovery run(drives);
    // The order of these three loops sets the order of candidates and of the sources listed for
    // each: manual, launcher-owned, Steam.
    for (const std::string& path : manual_paths) run.add_candidate(path, InstallSource::MANUAL, true);
    const std::vector<std::string> owned =
        launcher_owned_roots ? *launcher_owned_roots : common_launcher_owned_roots(environ);
    // has_value() is true only for a list given by the caller, so missing defaults stay silent. An
    // empty list still replaces the defaults and searches nothing.
    for (const std::string& path : owned)
        run.add_candidate(path, InstallSource::LAUNCHER_OWNED, launcher_owned_roots.has_value());
    const std::vector<std::string> steam = steam_roots ? *steam_roots : common_steam_roots(environ);
    for (const std::string& path : steam) run.steam_root(path, steam_roots.has_value());
    return std::move(run).verify(pinned);
}

}  // namespace brackmoor::launcher
