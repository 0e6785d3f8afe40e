/*
 * Collects game logs and crash facts from disk and turns them into JSON records of redacted or
 * shape-checked text. Directory listings and lstat checks pick the candidates;
 * read_source_snapshot then reads a bounded piece and accepts it only if file and folder kept
 * their identity around the read. Log bytes go through log_tail, while report bytes become
 * key=value pairs, then named signatures, then fields filtered one by one. A source that cannot be
 * used mostly shows up as an availability word in its record, while a bad argument such as too
 * many crash roots throws. The folders that normalize_crash_roots returns are suitable input for
 * collect_crash_metadata.
 */
#include "launcher/support/support_bundle/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/support/support_bundle/text_decoding.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

// Being noreturn, it can end a switch case or a branch without a break or a return value after it.
[[noreturn]] void refuse(const char* sentence) { throw SupportBundleError(sentence); }

// Case-folded name; a name that is not UTF-8 keys as itself.
std::string fold(std::string_view name) {
    return utf8::is_valid(name) ? text::casefold(name) : std::string(name);
}

// Compares whole path components, so /a/../b is caught while a name such as a..b is not.
bool has_dotdot(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == ".."; });
}

// ---- Listing and entries -------------------------------------------------------

struct Entry {
    // The spelling on disk, needed to build a path that opens; the folded form serves only for
    // comparing and sorting.
    std::string name;
    std::string folded;
};

// Any word other than SOURCE_AVAILABLE comes with no entries. An empty folder is available with an
// empty list, so callers must test the word and not the list.
struct Listing {
    std::string_view word = SOURCE_AVAILABLE;
    std::vector<Entry> entries;
};

Listing list_directory(const fs::path& folder) {
    Listing listing;
    // Closes the handle on each of the early returns below.
    struct CloseDir {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) return {SOURCE_UNREADABLE, {}};
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // must be cleared before each call, or a value left by earlier work would look like a read
        // error.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return {SOURCE_UNREADABLE, {}};
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Tested before the entry is added: exactly MAX_DIRECTORY_ENTRIES names are accepted, and
        // one more gives up the whole listing instead of returning part of it.
        if (listing.entries.size() == MAX_DIRECTORY_ENTRIES) return {SOURCE_UNSAFE, {}};
        listing.entries.push_back({std::string(name), fold(name)});
    }
    // readdir promises no order. Sorting makes the choice among equal candidates repeatable, and
    // collect_game_logs relies on it to settle equal times. The raw name decides between names
    // that differ only in case.
    std::sort(listing.entries.begin(), listing.entries.end(), [](const Entry& a, const Entry& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });
    return listing;
}

enum class Kind { regular, directory };

struct EntryCheck {
    std::string_view word = SOURCE_AVAILABLE;
    std::int64_t modified_ns = 0;
};

// The entry's own metadata, never following a link.
EntryCheck check_entry(const fs::path& path, Kind kind) {
    struct stat st {};
    // Any failure counts as unreadable here, an entry that vanished since the listing included.
    if (::lstat(path.c_str(), &st) != 0) return {SOURCE_UNREADABLE, 0};
    const bool expected = kind == Kind::regular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) || !expected) return {SOURCE_UNSAFE, 0};
    return {SOURCE_AVAILABLE, files::identity_of(st).mtime_ns};
}

// ---- Bounded snapshot ----------------------------------------------------------

struct Attempt {
    // The snapshot is set only together with SOURCE_AVAILABLE; its default lets the failure paths
    // return just a word.
    std::string_view word;
    std::optional<SourceSnapshot> snapshot{};
};

// Equal identity, size and modification time are taken as the sign of unchanged content; the bytes
// themselves are not compared.
bool same_content(const files::FileIdentity& a, const files::FileIdentity& b) {
    return a.same_file(b) && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Turns a refused parent folder into an empty result, so that read_once can answer with a word
// instead of an exception.
std::optional<files::FileIdentity> parent_identity(const fs::path& parent) {
    try {
        return check_support_directory(parent, true);
    } catch (const SupportBundleError&) {
        return std::nullopt;
    }
}

// One attempt: examine the folder, then the name, open it, compare, read, and examine all three
// again. The order matters, since each later look is compared with an earlier one. SOURCE_UNSTABLE
// is the one failure word that makes read_source_snapshot try again.
Attempt read_once(const fs::path& file, std::size_t limit, ReadFrom from, const std::function<void()>& after_read) {
    const fs::path parent = file.parent_path();
    const std::optional<files::FileIdentity> folder = parent_identity(parent);
    if (!folder) return {SOURCE_UNSAFE};

    struct stat seen {};
    if (::lstat(file.c_str(), &seen) != 0) return {errno == ENOENT || errno == ENOTDIR ? SOURCE_UNSTABLE : SOURCE_UNREADABLE};
    // A link count other than 1 is refused because the same file may then also be reachable under
    // a name outside this folder.
    if (S_ISLNK(seen.st_mode) || !S_ISREG(seen.st_mode) || seen.st_nlink != 1) return {SOURCE_UNSAFE};
    const files::FileIdentity examined = files::identity_of(seen);

    // O_NOFOLLOW makes the open fail with ELOOP if the name became a link after the lstat above,
    // which is why ELOOP counts as unstable below. O_NONBLOCK keeps the open from waiting on a
    // FIFO put in the file's place.
    files::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return {errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? SOURCE_UNSTABLE : SOURCE_UNREADABLE};
    }
    struct stat opened_st {};
    if (::fstat(fd.get(), &opened_st) != 0) return {SOURCE_UNREADABLE};
    const files::FileIdentity opened = files::identity_of(opened_st);
    // fstat describes what was really opened. Comparing it with the earlier lstat catches a file
    // exchanged between the two calls.
    if (!S_ISREG(opened_st.st_mode) || !opened.same_file(examined)) return {SOURCE_UNSTABLE};

    const auto size = static_cast<std::uint64_t>(opened.size);
    // With a limit of 100 and a size of 250, wanted is 100 and the offset is 150 for
    // ReadFrom::end, or 0 for ReadFrom::start. A file within the limit is read whole either way.
    std::uint64_t offset = 0;
    std::uint64_t wanted = std::min<std::uint64_t>(size, limit);
    if (from == ReadFrom::end && size > limit) offset = size - limit;
    std::string data;
    data.reserve(static_cast<std::size_t>(wanted));
    // pread may return fewer bytes than asked. The next position is derived from what data already
    // holds, so the loop resumes right behind the last byte received and never asks for more than
    // wanted.
    while (data.size() < wanted) {
        char piece[SOURCE_READ_PIECE_BYTES];
        const std::size_t ask = std::min<std::uint64_t>(sizeof piece, wanted - data.size());
        const ssize_t n = ::pread(fd.get(), piece, ask, static_cast<off_t>(offset + data.size()));
        if (n < 0) {
            // A signal interrupted the call before any byte arrived; the same piece is asked for
            // again.
            if (errno == EINTR) continue;
            return {SOURCE_UNREADABLE};
        }
        // The file ended before the size seen at open. The loop has to stop here, as it would
        // otherwise ask forever; the comparisons below judge the result.
        if (n == 0) break;
        data.append(piece, static_cast<std::size_t>(n));
    }
    // The optional callback runs between the read and the second look, so a change to the file
    // made during it is still compared against the first look.
    if (after_read) after_read();

    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return {SOURCE_UNREADABLE};
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0) {
        return {errno == ENOENT || errno == ENOTDIR ? SOURCE_UNSTABLE : SOURCE_UNREADABLE};
    }
    // The folder is examined again because the file name is resolved through it: a folder
    // exchanged during the read could make the name lead elsewhere.
    const std::optional<files::FileIdentity> folder_after = parent_identity(parent);
    if (!folder_after) return {SOURCE_UNSAFE};
    // The open file shows writes during the read, the name shows a replacement, and the folder
    // shows an exchange of the parent. The folder is compared by identity alone, since its own
    // size and time may change whenever any file in it is created or removed.
    if (!same_content(files::identity_of(after), opened) || !same_content(files::identity_of(named), opened) ||
        !folder_after->same_file(*folder)) {
        return {SOURCE_UNSTABLE};
    }
    // Size and time come from the opened file, so they describe the file the bytes were read from.
    // The last member says that part of the file was left out, at the start or at the end
    // depending on `from`.
    return {SOURCE_AVAILABLE, SourceSnapshot{std::move(data), opened.size, opened.mtime_ns, size > limit}};
}

// ---- Text ------------------------------------------------------------------------

// An error report's text: UTF-16 by its mark, UTF-16LE when more than 32 of
// the first 512 bytes are NUL (a failure gives no text), else lossy UTF-8.
std::string decode_report_text(std::string_view bytes) {
    // An empty text yields no pairs, so such a report can then be recognised only by the name of
    // its folder.
    return support_text::decode_text(bytes, {512, 32, support_text::BadUtf16::empty});
}

using support_text::length_of;

// Counts characters, not bytes, and moves in whole characters, so a multi-byte character is never
// split. A byte that does not decode is stepped over singly and counts as one.
std::string cut(std::string_view utf8_text, std::size_t max_chars) {
    std::size_t pos = 0, count = 0;
    while (pos < utf8_text.size() && count < max_chars) {
        if (!utf8::decode(utf8_text, pos)) ++pos;
        ++count;
    }
    return std::string(utf8_text.substr(0, pos));
}

// ---- Error report fields ---------------------------------------------------------

struct ReportPairs {
    // The transparent comparator lets find look up a string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> order;  // keys in file order
};

// The first = splits a line, so a value may hold more of them: a=b=c gives key a and value b=c.
// Lines without one are ignored.
ReportPairs report_pairs(std::string_view text) {
    ReportPairs pairs;
    for (const std::string_view line : support_text::split_lines(text, 4'096)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(text::strip(line.substr(0, eq)));
        // The first line with a key wins and later ones are dropped, which keeps `order` free of
        // duplicates and in step with `values`. Keys are compared as written here, so spellings
        // that differ in case stay separate.
        if (key.empty() || length_of(key) > 128 || pairs.values.contains(key)) continue;
        pairs.values.emplace(key, cut(text::strip(line.substr(eq + 1)), 512));
        pairs.order.push_back(key);
    }
    return pairs;
}

// Changes only A to Z and keeps the byte length; other bytes, those of non-ASCII characters
// included, pass unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// sig[N].name / dynamicsig[N].value, as a whole, in any case: the index
// (folded prefix and digits as written) and whether it is the name.
std::optional<std::pair<std::string, bool>> signature_key(std::string_view key) {
    // For example, DynamicSig[12].Value becomes prefix dynamicsig and digits 12, and returns the
    // index dynamicsig12 with false.
    const std::string lower = ascii_lower(key);
    std::string_view rest = lower;
    std::string prefix;
    if (rest.starts_with("dynamicsig[")) prefix = "dynamicsig";
    else if (rest.starts_with("sig[")) prefix = "sig";
    else return std::nullopt;
    // Drops the prefix and the opening bracket.
    rest.remove_prefix(prefix.size() + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // All leading digits were counted, so an index of four digits is refused rather than
    // shortened.
    if (digits < 1 || digits > 3) return std::nullopt;
    // The prefix keeps sig[1] and dynamicsig[1] apart. Digits are not turned into a number, so 1
    // and 01 are different indexes as well.
    const std::string index = prefix + std::string(rest.substr(0, digits));
    rest.remove_prefix(digits);
    if (rest == "].name") return std::pair{index, true};
    if (rest == "].value") return std::pair{index, false};
    return std::nullopt;
}

// A report gives a signature's label and its value on separate lines tied by an index.
// Sig[0].Name=Application Name and Sig[0].Value=brackmoor.exe become one entry, "application name"
// to "brackmoor.exe". Either line may come first.
std::map<std::string, std::string, std::less<>> report_signatures(const ReportPairs& pairs) {
    struct Slot {
        // The position of the name line is kept because the order of the slots map is by text,
        // where sig10 comes before sig2.
        std::optional<std::pair<std::size_t, std::string>> name;  // line position, name
        std::optional<std::string> value;
    };
    std::map<std::string, Slot> slots;
    for (std::size_t i = 0; i < pairs.order.size(); ++i) {
        const std::string& key = pairs.order[i];
        const auto parsed = signature_key(key);
        if (!parsed) continue;
        Slot& slot = slots[parsed->first];
        // Keys that differ only in case reach the same slot; the later one in the file replaces
        // the earlier.
        if (parsed->second) slot.name = std::pair{i, pairs.values.at(key)};
        else slot.value = pairs.values.at(key);
    }
    std::vector<std::tuple<std::size_t, std::string, std::string>> named;
    for (const auto& [index, slot] : slots) {
        // A name without a value, or a value without a name, is dropped. Names are folded and
        // stripped because game_report_record looks them up in lower case.
        if (slot.name && slot.value) {
            named.emplace_back(slot.name->first, std::string(text::strip(fold(slot.name->second))), *slot.value);
        }
    }
    // Sorted by position, so that when two slots carry the same name the insertion below leaves
    // the value of the later name line.
    std::sort(named.begin(), named.end());
    std::map<std::string, std::string, std::less<>> signatures;
    for (auto& [position, name, value] : named) signatures.insert_or_assign(name, value);
    return signatures;
}

// The pointer leads into the map and is valid only while the map lives. Null for a missing key may
// be passed straight to safe_token and safe_module_name, which test for it.
const std::string* find(const std::map<std::string, std::string, std::less<>>& map, std::string_view key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Accepts ASCII letters, digits and the characters in `extra`; a byte of a non-ASCII character
// fails. An empty value passes, so emptiness has to be tested by the caller.
bool all_of_set(std::string_view value, std::string_view extra) {
    return std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// An empty text passes here too; the callers check the length themselves.
bool is_hex(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// A field's shape: its characters and its length bounds.
enum class Shape { event_type, version, module_name, hex_code, locale };

// The sizes are in bytes, which equal characters for whatever passes, since each shape admits
// ASCII only.
bool fits(std::string_view value, Shape shape) {
    switch (shape) {
        case Shape::event_type: return value.size() <= 64 && all_of_set(value, "._-");
        case Shape::version: return value.size() <= 64 && all_of_set(value, "., _+-");
        case Shape::module_name: return value.size() <= 96 && all_of_set(value, "._() +-");
        case Shape::locale: return value.size() <= 16 && all_of_set(value, "_-");
        case Shape::hex_code: {
            // Only a lower-case 0x is taken off. 0xc0000005 leaves eight digits and fits, while 0x
            // alone leaves none and fails. Sixteen digits with the prefix make 18 characters, the
            // maximum that callers pass for codes and offsets.
            const std::string_view digits = value.starts_with("0x") ? value.substr(2) : value;
            return !digits.empty() && digits.size() <= 16 && is_hex(digits);
        }
    }
    return false;
}

// A stripped value that matches its shape whole and is no longer than
// `maximum`, else nothing.
std::optional<std::string> safe_token(const std::string* value, Shape shape, std::size_t maximum) {
    if (value == nullptr) return std::nullopt;
    const std::string_view stripped = text::strip(*value);
    // Both bounds apply and the smaller one decides: an event type is called with 96 but its shape
    // stops at 64. A value that is too long is refused, not shortened.
    if (stripped.empty() || length_of(stripped) > maximum || !fits(stripped, shape)) return std::nullopt;
    return std::string(stripped);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// A run of letters and digits that reads like generated material rather than
// a word: long hex, or a mix of upper case, lower case and digits that
// switches class at every other character or more (real names such as
// GameOverlayRenderer64 or D3D12Core switch far less often, or are short).
bool token_like_word(std::string_view word) {
    // A number as long as an account or platform id.
    if (word.size() >= 14 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    // Asks for both a digit and a letter, so a long word that happens to use only a to f is not
    // caught by this test.
    if (word.size() >= 16 && is_hex(word) && std::any_of(word.begin(), word.end(), is_letter) &&
        !std::all_of(word.begin(), word.end(), is_letter)) {
        return true;
    }
    // Shorter runs have too few characters for the switch count to tell anything: D3D12Core has
    // nine and stops here.
    if (word.size() < 10) return false;
    // Class 2 stands for digits, which holds because holds_token_like_word passes only runs of
    // letters and digits.
    const auto kind = [](char c) { return c >= 'a' && c <= 'z' ? 0 : c >= 'A' && c <= 'Z' ? 1 : 2; };
    bool seen[3] = {false, false, false};
    std::size_t switches = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        seen[kind(word[i])] = true;
        if (i > 0 && kind(word[i]) != kind(word[i - 1])) ++switches;
    }
    // aB3xY7kQ2z has ten characters and nine switches: 18 is at least 9, so it counts as a token.
    // GameOverlayRenderer64 has 21 characters and six switches: 12 is less than 20, so it does
    // not.
    return seen[0] && seen[1] && seen[2] && switches * 2 >= word.size() - 1;
}

// Each run between other characters is judged alone, so punctuation, spaces and dots split a text
// before the length tests apply.
bool holds_token_like_word(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!is_alnum(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_alnum(text[end])) ++end;
        if (token_like_word(text.substr(at, end - at))) return true;
        at = end;
    }
    return false;
}

std::string without_spaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The bare names of the game's own executable.
bool is_game_name(std::string_view name) {
    // Folding and dropping spaces lets a spelling such as "Brackmoor Veltane.exe" match. The
    // comparison is with whole names, so a longer name that merely begins this way is not the
    // game.
    const std::string folded = without_spaces(fold(name));
    return folded == "brackmoor" || folded == "brackmoorveltane" || folded == "brackmoor.exe" ||
           folded == "brackmoorveltane.exe";
}

// An empty text is not a number, unlike the plain all_of test would say.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A module file name: a stem that starts with a letter or digit and one of
// a few module extensions (a shared object may carry version numbers after
// it: libfoo.so.6). Error reporting names every module by its file name, so
// a bare name is kept only when it is "unknown" or the game's own name and
// came alone: any other text may be a secret that no word test can tell
// from a name.
bool plausible_module_name(std::string_view name, bool from_path) {
    if (name.empty() || !is_alnum(name.front())) return false;
    // A slash before the name rules out a bare name, even the game's own.
    if (name.find('.') == std::string_view::npos) {
        return !from_path && (fold(name) == "unknown" || is_game_name(name));
    }
    const std::string folded = fold(name);
    // The parts are views into `folded`, which must stay unchanged while they are used.
    std::vector<std::string_view> parts;
    // The bound includes the end of the text so that a trailing dot yields a last empty part:
    // "a.dll." splits into a, dll and an empty one, and is refused below.
    for (std::size_t at = 0; at <= folded.size();) {
        const std::size_t end = std::min(folded.find('.', at), folded.size());
        parts.push_back(std::string_view(folded).substr(at, end - at));
        at = end + 1;
    }
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) return false;
    std::size_t last = parts.size() - 1;
    // libfoo.so.6 splits into libfoo, so and 6; the walk back over numbers stops at so, and the
    // name passes. For foo.6 it stops at foo, index 0, and the name is refused.
    if (all_digits(parts[last])) {
        while (last > 0 && all_digits(parts[last])) --last;
        return last > 0 && parts[last] == "so";
    }
    static constexpr std::string_view MODULE_EXTENSIONS[] = {"exe", "dll", "sys", "drv", "ocx", "cpl", "so"};
    return std::find(std::begin(MODULE_EXTENSIONS), std::end(MODULE_EXTENSIONS), parts[last]) !=
           std::end(MODULE_EXTENSIONS);
}

// Covers the standard and the URL-safe alphabet. The slash is a member, so a run can extend over
// path segments, while a dot, a colon or a backslash ends it.
bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

// Only the last segment of a module path is kept. It must be free of secret
// material, and so must the run of base64 characters that it ends across the
// slashes before it: a blob split by slashes into short runs would get past
// the secret passes piece by piece.
std::optional<std::string> safe_module_name(const std::string* value) {
    if (value == nullptr) return std::nullopt;
    const std::string raw(text::strip(*value));
    // Replacing one character by another keeps the length, so positions found in `path` are also
    // valid in `raw`, which still has its backslashes.
    std::string path = raw;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(name_start);
    // Tested on the whole name before its shape, so a name that holds a token is dropped entirely
    // and not returned in part.
    if (changed_by_secret_passes(name) || holds_token_like_word(name)) return std::nullopt;
    // The run ends at the first dot of the name and reaches back while base64 characters continue.
    // For /a/b/c.dll it is /a/b/c; for C:\x\ntdll.dll it is only ntdll, as the backslash stops it.
    const std::size_t stem_end = std::min(raw.find('.', name_start), raw.size());
    std::size_t run_start = name_start;
    while (run_start > 0 && is_base64_char(raw[run_start - 1])) --run_start;
    if (changed_by_secret_passes(std::string_view(raw).substr(run_start, stem_end - run_start))) return std::nullopt;
    auto kept = safe_token(&name, Shape::module_name, 96);
    if (kept && !plausible_module_name(*kept, slash != std::string::npos)) return std::nullopt;
    return kept;
}

// A kept text that a secret pass would change is not kept.
json::Value field(const std::optional<std::string>& value) {
    // Null stands for a field that was missing and for one that was refused; the record does not
    // tell which.
    if (!value || changed_by_secret_passes(*value)) return nullptr;
    return *value;
}

// An exception code or offset: at most 16 hex digits, a named safe form
// that the long-run pass would otherwise take for a token.
json::Value hex_field(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// The time is the one seen during discovery and serves to rank candidates. The record's own time
// comes from the snapshot, which may be newer.
struct CrashCandidate {
    fs::path path;
    std::string folded;
    std::int64_t modified_ns = 0;
};

// Returns nothing when the report does not belong to the game, which lets collect_crash_metadata
// go on to the next one.
std::optional<json::Value> game_report_record(const CrashCandidate& candidate, const SourceSnapshot& snapshot) {
    const std::string text = decode_report_text(snapshot.data);
    const ReportPairs pairs = report_pairs(text);
    const auto signatures = report_signatures(pairs);

    // Three sources are tried in turn. The next is used both when a key is missing and when its
    // value is refused by safe_module_name.
    std::optional<std::string> application = safe_module_name(find(pairs.values, "AppName"));
    if (!application) application = safe_module_name(find(pairs.values, "NsAppName"));
    if (!application) application = safe_module_name(find(signatures, "application name"));
    bool belongs = false;
    if (application) belongs = is_game_name(*application);
    if (!belongs) {
        // The folder name is the second sign, for reports whose application is missing, refused or
        // not the game: AppCrash_Brackmoor.exe_1 folds to a match. The application name in the
        // record is then whatever was found, or null.
        belongs = without_spaces(fold(candidate.path.parent_path().filename().native())).starts_with("appcrash_brackmoor");
    }
    if (!belongs) return std::nullopt;

    const std::string* fatal = find(pairs.values, "IsFatal");
    // Three states: true for exactly 1, false for exactly 0, and null for a missing key or any
    // other text.
    json::Value fatal_value = nullptr;
    if (fatal && *fatal == "1") fatal_value = true;
    if (fatal && *fatal == "0") fatal_value = false;
    const auto utc = source_utc_time(snapshot.modified_ns);
    return json::Value(json::Object{
        {"availability", std::string(SOURCE_AVAILABLE)},
        {"modifiedUtc", utc ? json::Value(*utc) : json::Value(nullptr)},
        {"eventType", field(safe_token(find(pairs.values, "EventType"), Shape::event_type, 96))},
        {"applicationName", field(application)},
        {"applicationVersion", field(safe_token(find(signatures, "application version"), Shape::version, 64))},
        {"faultModule", field(safe_module_name(find(signatures, "fault module name")))},
        {"faultModuleVersion", field(safe_token(find(signatures, "fault module version"), Shape::version, 64))},
        {"exceptionCode", hex_field(safe_token(find(signatures, "exception code"), Shape::hex_code, 18))},
        {"exceptionOffset", hex_field(safe_token(find(signatures, "exception offset"), Shape::hex_code, 18))},
        {"osVersion", field(safe_token(find(signatures, "os version"), Shape::version, 64))},
        {"locale", field(safe_token(find(signatures, "locale id"), Shape::locale, 16))},
        {"fatal", fatal_value},
    });
}

// Expects a name that is already folded, as Entry::folded is.
bool is_crash_file_name(std::string_view folded) { return folded == "report.wer" || folded.ends_with(".dmp"); }

// Looks into each root and one level of folders below it, because Windows Error Reporting keeps a
// report in a folder of its own while dumps may lie directly in the root. A root or folder that
// cannot be listed is skipped without a trace in the result.
std::vector<CrashCandidate> discover_crash_files(const std::vector<fs::path>& roots) {
    std::vector<CrashCandidate> found;
    for (const fs::path& root : roots) {
        const Listing listing = list_directory(root);
        if (listing.word != SOURCE_AVAILABLE) continue;
        for (const Entry& entry : listing.entries) {
            // The cap counts the findings of all roots together. Reaching it returns what was
            // found so far, unlike list_directory, which then returns nothing.
            if (found.size() >= MAX_DIRECTORY_ENTRIES) return found;
            const fs::path path = root / entry.name;
            struct stat st {};
            // Links are passed over before their type matters, so neither a linked file nor a
            // linked folder is followed.
            if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            if (S_ISREG(st.st_mode)) {
                if (is_crash_file_name(entry.folded)) {
                    found.push_back({path, entry.folded, files::identity_of(st).mtime_ns});
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) continue;
            const Listing inner = list_directory(path);
            if (inner.word != SOURCE_AVAILABLE) continue;
            for (const Entry& file : inner.entries) {
                if (found.size() >= MAX_DIRECTORY_ENTRIES) return found;
                if (!is_crash_file_name(file.folded)) continue;
                // The name alone is not enough: a folder or a link called x.dmp fails this check.
                const EntryCheck check = check_entry(path / file.name, Kind::regular);
                if (check.word == SOURCE_AVAILABLE) found.push_back({path / file.name, file.folded, check.modified_ns});
            }
        }
    }
    return found;
}

// ---- Game logs ---------------------------------------------------------------

json::Value unavailable_log(std::string_view kind, std::string_view word) {
    // A log without content has only these two keys, so readers must look at availability before
    // any other key.
    return json::Object{{"kind", std::string(kind)}, {"availability", std::string(word)}};
}

json::Value game_log_record(std::string_view kind, const fs::path& file, const SensitiveValues& sensitive_values) {
    // Read from the end, where a log that is appended to has its newest lines.
    const SourceRead read = read_source_snapshot(file, MAX_SOURCE_READ_BYTES, ReadFrom::end);
    if (!read.snapshot) return unavailable_log(kind, read.word);
    const SourceSnapshot& snapshot = *read.snapshot;
    // May stay empty for an available log, when no line has text left after redaction or the
    // snapshot held none.
    json::Array tail;
    for (std::string& line : log_tail(snapshot.data, snapshot.truncated, sensitive_values)) tail.emplace_back(std::move(line));
    const auto utc = source_utc_time(snapshot.modified_ns);
    return json::Object{{"availability", std::string(SOURCE_AVAILABLE)},
                        {"kind", std::string(kind)},
                        {"modifiedUtc", utc ? json::Value(*utc) : json::Value(nullptr)},
                        {"sourceSizeBand", std::string(source_size_band(snapshot.source_size))},
                        {"sourceTruncated", snapshot.truncated},
                        {"tail", std::move(tail)}};
}

}  // namespace

// ---- Folders -----------------------------------------------------------------

std::optional<files::FileIdentity> check_support_directory(const fs::path& path, bool required) {
    // A relative path or one with .. throws even when the directory is optional.
    if (!path.is_absolute() || has_dotdot(path)) refuse("support bundle directory is invalid");
    try {
        return files::check_direct_directory(path, required);
    } catch (const files::FileError& error) {
        // A bad path, a link or something that is not a directory throws whether or not the
        // directory is required; only the remaining kinds depend on `required`. The fixed
        // sentences replace the original error's text, as SupportBundleError promises. The first
        // cases need no break because refuse does not return.
        switch (error.kind()) {
            case files::FileErrorKind::invalid_path: refuse("support bundle directory is invalid");
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_directory: refuse("support bundle directory is indirect");
            default: break;
        }
        if (required) refuse("support bundle directory is unavailable");
        return std::nullopt;
    }
}

std::optional<fs::path> coerce_support_directory(const fs::path& value, bool required) {
    const std::string& text = value.native();
    // Tested before the file system is touched. For an optional directory these faults give an
    // empty result, whereas check_support_directory would throw for some of them.
    if (text.empty() || text.find('\0') != std::string::npos || length_of(text) > MAX_SUPPORT_DIRECTORY_CHARS ||
        !value.is_absolute() || has_dotdot(value)) {
        if (required) refuse("support bundle directory is invalid");
        return std::nullopt;
    }
    // Can still throw for an optional directory, for example when it is a link;
    // normalize_crash_roots catches that.
    if (!check_support_directory(value, required)) return std::nullopt;
    return value;
}

// ---- Bounded reads -------------------------------------------------------------

SourceRead read_source_snapshot(const fs::path& file, std::size_t limit, ReadFrom from,
                                const std::function<void()>& after_read) {
    // Thrown outside the try block, since the handler below would otherwise report this misuse as
    // an unreadable file.
    if (limit == 0) throw std::invalid_argument("snapshot limit must be a positive integer");
    try {
        // Two attempts at most. Only an unstable result leads to the second; every other failure
        // word is returned at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Attempt result = read_once(file, limit, from, after_read);
            if (result.snapshot) return {SOURCE_AVAILABLE, std::move(result.snapshot)};
            if (result.word != SOURCE_UNSTABLE) return {result.word, std::nullopt};
            // A file that vanished is not retried.
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) break;
        }
        return {SOURCE_UNSTABLE, std::nullopt};
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would also match it and report a
        // lack of memory as a property of the file.
        throw;
    } catch (const std::exception&) {
        // Also covers an exception thrown by the after_read callback.
        return {SOURCE_UNREADABLE, std::nullopt};
    }
}

// ---- Derived texts -----------------------------------------------------------

std::optional<std::string> source_utc_time(std::int64_t modified_ns) {
    using namespace std::chrono;
    // Division truncates towards zero, so times before 1970 need one second less to round down.
    // For -1 ns the quotient is 0 and the remainder negative, giving -1, which prints as
    // 1969-12-31T23:59:59Z.
    const std::int64_t seconds = modified_ns / 1'000'000'000 - (modified_ns % 1'000'000'000 < 0 ? 1 : 0);
    const sys_seconds instant{std::chrono::seconds(seconds)};
    // Rounds down to the day, so the remainder is never negative and the hours, minutes and
    // seconds stay within a normal clock's range.
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const int year = static_cast<int>(date.year());
    if (year < 1 || year > 9999) return std::nullopt;
    const hh_mm_ss<std::chrono::seconds> time(instant - day);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return std::string(buffer);
}

// Each upper bound is exclusive: 65,535 bytes is under-64-kib and 65,536 is already
// 64-kib-to-1-mib.
std::string_view source_size_band(std::int64_t size) {
    if (size <= 0) return "empty";
    if (size < 65'536) return "under-64-kib";
    if (size < 1'048'576) return "64-kib-to-1-mib";
    if (size < 16'777'216) return "1-to-16-mib";
    return "16-mib-or-more";
}

// ---- Game logs ---------------------------------------------------------------

json::Array collect_game_logs(const fs::path& game_directory, const SensitiveValues& sensitive_values) {
    // The result has one record each for console, debug and netlog, in that order, on both paths.
    // If the folder cannot be listed, all three carry the reason.
    const Listing listing = list_directory(game_directory);
    if (listing.word != SOURCE_AVAILABLE) {
        return {unavailable_log("console", listing.word), unavailable_log("debug", listing.word),
                unavailable_log("netlog", listing.word)};
    }
    json::Array records;
    for (const auto& [kind, file_name] : {std::pair<std::string_view, std::string_view>{"console", "console.log"},
                                          {"debug", "debug.log"}}) {
        // Collects every match because a case-sensitive file system can hold Console.log next to
        // console.log. Two or more are reported as unsafe instead of picking one.
        std::vector<const Entry*> named;
        for (const Entry& entry : listing.entries) {
            if (entry.folded == file_name) named.push_back(&entry);
        }
        if (named.empty()) {
            records.push_back(unavailable_log(kind, SOURCE_ABSENT));
        } else if (named.size() > 1) {
            records.push_back(unavailable_log(kind, SOURCE_UNSAFE));
        } else {
            const fs::path path = game_directory / named.front()->name;
            const EntryCheck check = check_entry(path, Kind::regular);
            records.push_back(check.word == SOURCE_AVAILABLE ? game_log_record(kind, path, sensitive_values)
                                                              : unavailable_log(kind, check.word));
        }
    }

    // Points into listing.entries, which is const and therefore does not move under it.
    const Entry* newest = nullptr;
    std::int64_t newest_ns = 0;
    bool any_failed = false;
    for (const Entry& entry : listing.entries) {
        if (!entry.folded.ends_with(".netlog")) continue;
        const EntryCheck check = check_entry(game_directory / entry.name, Kind::regular);
        if (check.word != SOURCE_AVAILABLE) {
            // A file that fails its check does not stop the search. The flag matters only when no
            // usable file is left, where it turns absent into unsafe.
            any_failed = true;
            continue;
        }
        // Entries come ordered by folded name, then name: a later one wins a tie.
        if (newest == nullptr || check.modified_ns >= newest_ns) {
            newest = &entry;
            newest_ns = check.modified_ns;
        }
    }
    if (newest == nullptr) {
        records.push_back(unavailable_log("netlog", any_failed ? SOURCE_UNSAFE : SOURCE_ABSENT));
    } else {
        records.push_back(game_log_record("netlog", game_directory / newest->name, sensitive_values));
    }
    return records;
}

// ---- Crash metadata ------------------------------------------------------------

std::vector<fs::path> default_windows_crash_roots(const platform::Environment& environment,
                                                  const platform::DriveMapper& drives) {
    // The paths are gathered in Windows form first, so duplicates are dropped before any is mapped
    // to the host.
    std::vector<std::string> windows;
    const auto add_from = [&](std::string_view variable, std::initializer_list<std::string_view> below) {
        const std::optional<std::string> base = environment.get(variable);
        // A variable that is unset, empty, relative or holds NUL adds no roots; the other variable
        // is still tried.
        if (!base || base->empty() || base->find('\0') != std::string::npos ||
            !platform::is_absolute_windows_path(*base)) {
            return;
        }
        std::string stem = *base;
        while (stem.size() > 3 && (stem.back() == '\\' || stem.back() == '/')) stem.pop_back();
        for (const std::string_view tail : below) {
            windows.push_back(stem + (stem.ends_with("\\") || stem.ends_with("/") ? "" : "\\") + std::string(tail));
        }
    };
    add_from("LOCALAPPDATA", {"CrashDumps", "Microsoft\\Windows\\WER\\ReportArchive"});
    add_from("PROGRAMDATA", {"Microsoft\\Windows\\WER\\ReportArchive"});

    std::vector<fs::path> roots;
    std::set<std::string> seen;
    for (const std::string& path : windows) {
        // Paths with the same key are scanned once; the first one keeps its place in the order.
        if (!seen.insert(platform::path_key(path)).second) continue;
        try {
            roots.push_back(drives.to_host(path));
        } catch (const std::exception&) {
            // A path this machine cannot map holds no crash of its own.
        }
    }
    return roots;
}

std::vector<fs::path> normalize_crash_roots(const std::optional<std::vector<fs::path>>& roots,
                                            const platform::Environment& environment,
                                            const platform::DriveMapper& drives) {
    if (roots && roots->size() > MAX_CRASH_ROOTS) refuse("too many crash roots");
    // Only a missing list selects the defaults. An empty list that was given stays empty and means
    // no crash search.
    const std::vector<fs::path> given = roots ? *roots : default_windows_crash_roots(environment, drives);
    std::vector<fs::path> usable;
    std::set<std::string> resolved_seen;
    for (const fs::path& root : given) {
        std::optional<fs::path> direct;
        try {
            direct = coerce_support_directory(root, false);
        } catch (const SupportBundleError&) {
            // One unusable root is left out and does not fail the call; only too many roots do
            // that.
            continue;
        }
        if (!direct) continue;
        // The resolved path serves only as the key for finding duplicates; the path that was given
        // is what gets returned. realpath allocates the text with malloc, hence the free deleter.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(direct->c_str(), nullptr), &std::free);
        if (!resolved) continue;
        if (!resolved_seen.insert(resolved.get()).second) continue;
        usable.push_back(*direct);
    }
    return usable;
}

CrashMetadata collect_crash_metadata(const std::vector<fs::path>& roots, bool include_dump_facts) {
    // The lists below hold pointers into this vector, so it must outlive them and not change.
    const std::vector<CrashCandidate> found = discover_crash_files(roots);

    std::vector<const CrashCandidate*> reports;
    for (const CrashCandidate& c : found) {
        if (c.folded == "report.wer") reports.push_back(&c);
    }
    // Newest first. Every entry here has the same folded name, so the stable sort leaves equal
    // times in the order of discovery.
    std::stable_sort(reports.begin(), reports.end(), [](const CrashCandidate* a, const CrashCandidate* b) {
        return a->modified_ns != b->modified_ns ? a->modified_ns > b->modified_ns : a->folded < b->folded;
    });
    // Cut after sorting, so the oldest reports are the ones dropped.
    if (reports.size() > MAX_WER_CANDIDATES) reports.resize(MAX_WER_CANDIDATES);

    CrashMetadata metadata{json::Object{{"availability", std::string(SOURCE_ABSENT)}}, nullptr};
    const CrashCandidate* selected = nullptr;
    for (const CrashCandidate* report : reports) {
        const SourceRead read = read_source_snapshot(report->path, MAX_WER_READ_BYTES, ReadFrom::start);
        // An unreadable report, like one of another program below, does not end the search; the
        // next older one is tried. If none fits, the record stays absent.
        if (!read.snapshot) continue;
        if (std::optional<json::Value> record = game_report_record(*report, *read.snapshot)) {
            metadata.wer = std::move(*record);
            selected = report;
            break;
        }
    }

    if (!include_dump_facts) {
        // Omitted says that dumps were not asked for, as distinct from absent, which says that
        // none was found.
        metadata.dump = json::Object{{"availability", std::string(SOURCE_OMITTED)}, {"rawIncluded", false}};
        return metadata;
    }
    metadata.dump = json::Object{{"availability", std::string(SOURCE_ABSENT)}, {"rawIncluded", false}};
    std::vector<const CrashCandidate*> dumps;
    for (const CrashCandidate& c : found) {
        if (!c.folded.ends_with(".dmp")) continue;
        // A dump counts as the game's by its own name or by lying in the folder of the selected
        // report. Without a selected report only the name decides.
        if (c.folded.starts_with("brackmoor") || (selected && c.path.parent_path() == selected->path.parent_path())) {
            dumps.push_back(&c);
        }
    }
    std::stable_sort(dumps.begin(), dumps.end(), [](const CrashCandidate* a, const CrashCandidate* b) {
        return a->modified_ns != b->modified_ns ? a->modified_ns > b->modified_ns : a->folded > b->folded;
    });
    for (const CrashCandidate* dump : dumps) {
        const SourceRead read = read_source_snapshot(dump->path, MAX_DUMP_READ_BYTES, ReadFrom::start);
        // MDMP is the signature that opens a Windows minidump. A file without it, or one that
        // cannot be read, is passed over for the next one.
        if (!read.snapshot || !read.snapshot->data.starts_with("MDMP")) continue;
        const auto utc = source_utc_time(read.snapshot->modified_ns);
        // Holds facts about the file only; the bytes read for the signature test are not put into
        // the record.
        metadata.dump = json::Object{{"availability", std::string(SOURCE_AVAILABLE)},
                                     {"format", "windows-minidump"},
                                     {"modifiedUtc", utc ? json::Value(*utc) : json::Value(nullptr)},
                                     {"sourceSizeBand", std::string(source_size_band(read.snapshot->source_size))},
                                     {"rawIncluded", false}};
        break;
    }
    return metadata;
}

}  // namespace brackmoor::launcher
