/*
 * Opens a web payload pack, a ZIP file of stored members whose index lists objects by SHA-256 and
 * maps URLs, queries and paths to them. The constructor checks the file, its directory and its
 * index in a fixed order and fills the lookup maps; the object list comes before the resource
 * records because they are matched against it. The read methods look up an entry and pass it to
 * read_entry, which checks length and digest again before handing out the body. The mutex guards
 * the open archive; the maps stay unchanged after construction, so lookups take no lock.
 */
#include "launcher/shell/web_payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/shell/mirror_runtime/routes.hpp"

namespace brackmoor::launcher::web_payload {

namespace {

// Because it does not return, code after a failed check may use the checked value, such as an
// optional length, without testing it again.
[[noreturn]] void fail(const char* message) { throw WebPayloadError(message); }

constexpr std::size_t MAX_MEMBER_NAME_CHARS = 160;
// The smallest pack holds the index and one object, since an empty object list is refused.
constexpr std::size_t MIN_MEMBERS = 2;
constexpr std::size_t MAX_MEMBERS = 16384;
// One less than MAX_MEMBERS, which leaves room for the index: 16383 objects and the index make
// 16384 members.
constexpr std::size_t MAX_OBJECTS = 16383;
constexpr std::size_t MAX_ROUTES = 16384;
constexpr std::size_t MAX_SETTINGS = 128;
constexpr std::size_t MAX_TILES = 8192;
constexpr std::size_t MAX_INCLUDES = 64;
constexpr std::size_t MAX_URL_CHARS = 4096;
constexpr std::size_t DIGEST_CHUNK_BYTES = 1 << 20;

// Accepts relative ASCII paths with forward slashes. Each segment between slashes is checked by
// itself, so "a//b" fails on its empty middle segment and "a/../b" on "..". Backslash and colon
// are refused as well, since they have a path meaning on Windows.
bool valid_member_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > MAX_MEMBER_NAME_CHARS || !utf8::is_ascii(name)) return false;
    if (name.front() == '/' || name.back() == '/') return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view segment =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Takes lower-case hex, while the index writes digests in upper case; object_member_name converts
// between the two. With one accepted spelling, a digest has one possible member name.
bool is_object_member_name(std::string_view name) noexcept {
    constexpr std::string_view suffix = ".body";
    if (!name.starts_with(OBJECT_MEMBER_PREFIX) || !name.ends_with(suffix)) return false;
    std::string_view hex = name.substr(OBJECT_MEMBER_PREFIX.size());
    hex.remove_suffix(suffix.size());
    return crypto::is_hex(hex, 64, crypto::HexCase::lower);
}

bool is_upper_digest(const json::Value& value) {
    return value.is_string() && crypto::is_hex(value.as_string(), 64, crypto::HexCase::upper);
}

// Gives nothing for a value that is not an integer, is negative or exceeds MAX_OBJECT_BYTES. The
// lengths that later serve as read bounds therefore stay in a known range, and adding one to them
// cannot overflow.
std::optional<std::uint64_t> length_of(const json::Value& value) {
    if (!value.is_int64()) return std::nullopt;
    std::int64_t n = value.as_int64();
    if (n < 0 || static_cast<std::uint64_t>(n) > MAX_OBJECT_BYTES) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Expects text that is already lower case; an upper-case letter fails. The empty token is refused
// first because front() needs a character.
bool media_token(std::string_view token, std::size_t max_chars) noexcept {
    if (token.empty() || token.size() > max_chars) return false;
    auto lead = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lead(token.front())) return false;
    return std::all_of(token.begin() + 1, token.end(), [&](char c) {
        return lead(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
}

// Checks the type and subtype before the first semicolon; what follows only has to be printable
// ASCII. "Text/HTML; charset=utf-8" gives the media part "Text/HTML", lowered to "text/html" and
// split into "text" and "html". The lowered copy serves the check alone, and the entry keeps the
// spelling of the index.
bool valid_content_type(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.as_string();
    if (text.size() < 3 || text.size() > 256) return false;
    for (char c : text) {
        // Keeps out control characters such as CR and LF. Bytes from 0x80 up fail as well, as
        // negative values where char is signed and as values above 126 where it is not.
        if (c < 32 || c > 126) return false;
    }
    std::string_view media = std::string_view(text).substr(0, text.find(';'));
    while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    const std::string lower = ascii::to_lower(media);
    std::size_t slash = lower.find('/');
    if (slash == std::string::npos) return false;
    // The split is at the first slash, so "a/b/c" leaves "b/c" as the subtype and fails there,
    // because a slash is not a token character.
    return media_token(std::string_view(lower).substr(0, slash), 64) &&
           media_token(std::string_view(lower).substr(slash + 1), 128);
}

// <z>/<x>/<y>.jpg: 1-3, 1-10 and 1-10 decimal digits, no leading zero.
bool valid_tile_path(std::string_view path) noexcept {
    if (!path.ends_with(".jpg")) return false;
    path.remove_suffix(4);
    std::array<std::size_t, 3> max_digits = {3, 10, 10};
    for (std::size_t part = 0; part < 3; ++part) {
        std::size_t slash = path.find('/');
        // The first two numbers must be followed by a slash and the third must not. "1/2.jpg"
        // fails at the second number, where the slash is missing, and "1/2/3/4.jpg" at the third,
        // where one is left over.
        if ((part < 2) != (slash != std::string_view::npos)) return false;
        std::string_view number = path.substr(0, slash);
        // A single "0" passes but "07" does not, so a number has one spelling and a tile cannot be
        // listed under two paths.
        if (number.empty() || number.size() > max_digits[part] || (number.size() > 1 && number.front() == '0')) {
            return false;
        }
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return true;
}

// The local route of a valid source URL; nothing for any other value.
std::optional<std::string> source_url_route(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& url = value.as_string();
    if (url.empty() || url.size() > MAX_URL_CHARS) return std::nullopt;
    try {
        // Only MirrorRuntimeError means that the URL has no route. Other exceptions pass through,
        // and the constructor reports them as an invalid pack.
        return mirror_runtime::local_route_for_source_url(url);
    } catch (const mirror_runtime::MirrorRuntimeError&) {
        return std::nullopt;
    }
}

// True when the value is an object with exactly these keys.
bool has_exact_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
    // Equal sizes plus the presence of each key prove that there are no extra keys. This holds
    // only while the caller's list names no key twice.
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.as_object().contains(key); });
}

// Decodes bytes as UTF-8, each maximal ill-formed subpart becoming U+FFFD
// (the Unicode "maximal subpart" rule).
std::string decode_with_replacement(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // need is the number of continuation bytes that the lead byte calls for. It stays 0 for a
        // stray continuation byte and for leads that UTF-8 does not allow (0xC0, 0xC1 and 0xF5
        // up), which become one replacement each.
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // The narrowed ranges apply to the second byte only. After 0xE0 and 0xF0 they shut out
            // overlong forms, after 0xED the surrogates, and after 0xF4 values above U+10FFFF.
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        }
        // Counts the bytes that belong to this sequence. A byte that does not fit is not counted
        // and is looked at again as a new lead. E2 82 41 takes two bytes, gives one U+FFFD, and
        // then decodes 41 as "A".
        std::size_t taken = 1;
        bool complete = need > 0;
        for (std::size_t k = 1; complete && k <= need; ++k) {
            if (i + k >= bytes.size()) {
                complete = false;
                break;
            }
            auto b = static_cast<unsigned char>(bytes[i + k]);
            unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out.append(REPLACEMENT);
        }
        i += taken;
    }
    return out;
}

// "+" as space, then percent escapes (a malformed one stays as written).
std::string unquote_plus(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Tested on the raw text, before escapes are expanded, so "+" becomes a space while "%2B"
        // still yields a plus sign.
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && crypto::hex_digit_value(text[i + 1]) >= 0 &&
                   crypto::hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(crypto::hex_digit_value(text[i + 1]) * 16 + crypto::hex_digit_value(text[i + 2])));
            // Skips the two hex digits; the loop's own step moves past the percent sign.
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Decoding waits until the escapes are expanded because one character may span several of
    // them: "%C3%A9" is two bytes but one letter.
    return decode_with_replacement(bytes);
}

// Writes the one spelling that canonical keys use: a space as "+", letters, digits and "_.-~" as
// they are, and other bytes as upper-case escapes. The byte 0xC3 has the halves 12 and 3 and
// becomes "%C3". The unsigned copy keeps the shift from working on a negative char.
void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '-' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 0x0F]);
        }
    }
}

// ZIP fields are little-endian, so they are put together byte by byte, whatever the byte order or
// alignment rules of the host. The bytes 34 12 give 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Loops because pread may return fewer bytes than asked for. End of file before count bytes is a
// failure, and an interrupted call is repeated. The descriptor's own file position is neither used
// nor moved.
bool read_exactly_at(int fd, unsigned char* out, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Upper-case hex SHA-256 of a whole open file, read in 1 MiB chunks.
std::string file_sha256_hex(int fd) {
    crypto::Sha256 digest;
    std::string chunk(DIGEST_CHUNK_BYTES, '\0');
    std::uint64_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("web payload pack is invalid");
        if (n == 0) break;
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
    return crypto::hex_encode(digest.finish(), crypto::HexCase::upper);
}

}  // namespace

// The open file and its ZIP directory. libzip reads the members (and checks
// their CRC-32); it does not compare a member's local header with its
// central entry, so the local-header offsets are taken from the central
// directory here and each local header is checked before its member is read.
struct WebPayloadPack::Archive {
    // One size is enough because the constructor accepts only stored members, whose packed and
    // unpacked sizes are equal.
    struct Member {
        zip_uint64_t index = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::uint64_t local_offset = 0;
    };

    // The initial values mean "not open". The constructor can throw between the two opens, and the
    // destructor then releases just what was acquired.
    int fd = -1;
    zip_t* zip = nullptr;
    std::unordered_map<std::string, Member> members;

    ~Archive() {
        if (zip != nullptr) zip_discard(zip);
        if (fd >= 0) ::close(fd);
    }

    // Asks the open descriptor rather than the path, so the answer concerns the file that is being
    // read even if the path now leads elsewhere.
    files::FileIdentity identity() const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("web payload pack changed during review");
        return files::identity_of(st);
    }

    // Local-header offsets in central-directory order (no ZIP64: a pack is
    // far below its limits).
    std::vector<std::uint64_t> local_offsets(std::uint64_t file_size, std::size_t count) const {
        // Without an archive comment the end record is the last 22 bytes: in a file of 1000 bytes
        // it starts at 978. The constructor must therefore refuse a comment before it calls this.
        // The record's entry count has to equal the count from libzip, because the offsets are
        // later matched to members by position.
        constexpr std::size_t EOCD_BYTES = 22;
        unsigned char eocd[EOCD_BYTES];
        if (file_size < EOCD_BYTES || !read_exactly_at(fd, eocd, EOCD_BYTES, file_size - EOCD_BYTES) ||
            le32(eocd) != 0x06054b50u || le16(eocd + 10) != count) {
            fail("web payload pack is invalid");
        }
        std::uint64_t offset = le32(eocd + 16);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // An entry has 46 fixed bytes, then the name, the extra field and the comment, whose
            // lengths stand at 28, 30 and 32. With a 75-byte name and nothing else, the next entry
            // starts 121 bytes further on.
            unsigned char entry[46];
            if (!read_exactly_at(fd, entry, sizeof entry, offset) || le32(entry) != 0x02014b50u) {
                fail("web payload pack is invalid");
            }
            offsets.push_back(le32(entry + 42));
            offset += sizeof entry + le16(entry + 28) + le16(entry + 30) + le16(entry + 32);
        }
        return offsets;
    }

    // Compares the signature, the stored method and the name with the central directory's view.
    // Without the name check, an offset that leads to another member's header could go unnoticed.
    // A header cut off by the end of the file counts as a mismatch.
    bool local_header_agrees(const std::string& name, const Member& member) const {
        std::string header(30 + name.size(), '\0');
        auto* p = reinterpret_cast<unsigned char*>(header.data());
        if (!read_exactly_at(fd, p, header.size(), member.local_offset)) return false;
        if (le32(p) != 0x04034b50u || le16(p + 8) != 0 || le16(p + 26) != name.size()) return false;
        if (header.compare(30, name.size(), name) != 0) return false;
        // With a data descriptor (flag bit 3) the local sizes may be zero.
        if ((le16(p + 6) & 0x0008) == 0 &&
            (le32(p + 14) != member.crc || le32(p + 18) != member.size || le32(p + 22) != member.size)) {
            return false;
        }
        return true;
    }

    // At most `bound` + 1 bytes of a member; nothing when it cannot be read,
    // its CRC-32 fails or its local header disagrees.
    std::optional<std::string> read(const std::string& name, std::uint64_t bound) const {
        auto found = members.find(name);
        if (found == members.end() || !local_header_agrees(name, found->second)) return std::nullopt;
        zip_file_t* file = zip_fopen_index(zip, found->second.index, 0);
        if (file == nullptr) return std::nullopt;
        std::string data;
        bool ok = true;
        char buffer[65536];
        // Reading one byte past the bound shows that a member is longer than expected without
        // loading the rest. With a bound of 70000 the requests are 65536 and then 4465 bytes. If
        // the member has exactly 70000, a last request for one byte returns 0 and ends the loop.
        while (data.size() <= bound) {
            auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, bound + 1 - data.size()));
            zip_int64_t n = zip_fread(file, buffer, want);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        // The close result counts too: data that arrived in full is dropped when libzip reports an
        // error at the end.
        if (zip_fclose(file) != 0) ok = false;
        if (!ok) return std::nullopt;
        return data;
    }
};

// The constructor compares this output with the bytes it read, so an index value is accepted in a
// single byte form.
std::string canonical_index_bytes(const json::Value& value) {
    try {
        return json::to_ascii_canonical_json_line(value);
    } catch (const json::Error&) {
        fail("web payload index is invalid");
    }
}

// Gives one spelling to queries that mean the same. "s=a+b&a=%7e" decodes to s = "a b" and a =
// "~", is sorted by key, and comes out as "a=~&s=a+b". Nothing is returned for a field that is
// empty or lacks "=", for a repeated key, or when the key "s" is missing.
std::optional<std::string> canonical_settings_query(std::string_view query) {
    auto count = utf8::code_point_count(query);
    if (!count || *count < 1 || *count > MAX_QUERY_KEY_BYTES) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (true) {
        std::size_t amp = query.find('&', start);
        std::string_view field =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = field.find('=');
        // A doubled or trailing "&" produces an empty field and is refused here. An empty value,
        // as in "s=", is accepted.
        if (field.empty() || eq == std::string_view::npos) return std::nullopt;
        pairs.emplace_back(unquote_plus(field.substr(0, eq)), unquote_plus(field.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Sorting places equal keys next to each other, so the loop below finds repeats by looking at
    // neighbours. The keys are already decoded, so "a=1&%61=2" counts as a repeat.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool has_s = false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0 && pairs[i].first == pairs[i - 1].first) return std::nullopt;
        if (pairs[i].first == "s") has_s = true;
    }
    if (!has_s) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.push_back('&');
        append_form_encoded(out, pairs[i].first);
        out.push_back('=');
        append_form_encoded(out, pairs[i].second);
    }
    return out;
}

// Insists on upper case, the form used in the index and in the object map, and lowers it for the
// member name.
std::string object_member_name(std::string_view sha256) {
    if (!crypto::is_hex(sha256, 64, crypto::HexCase::upper)) fail("web payload object digest is invalid");
    return std::string(OBJECT_MEMBER_PREFIX) + ascii::to_lower(sha256) + ".body";
}

// Sets the name and leaves the other fields at their defaults, so equal names give equal records.
ZipMemberInfo deterministic_zip_info(std::string_view name) {
    if (!valid_member_name(name)) fail("web payload member path is invalid");
    ZipMemberInfo info;
    info.name = std::string(name);
    return info;
}

// Pins are optional; without a digest pin the pack as a whole is not hashed and verified_sha256_
// is not set here. A failed check throws, so no half-filled pack reaches the caller.
WebPayloadPack::WebPayloadPack(std::filesystem::path path, std::optional<std::string_view> expected_sha256,
                               std::optional<std::int64_t> expected_length)
    : path_(std::move(path)) {
    std::optional<std::string> pin;
    if (expected_sha256) {
        if (!crypto::is_hex(*expected_sha256, 64)) fail("web payload pack pin is invalid");
        // Raised to upper case because file_sha256_hex returns upper case and the two are compared
        // as text.
        pin = ascii::to_upper(*expected_sha256);
    }
    if (expected_length && *expected_length < 1) fail("web payload pack length pin is invalid");

    try {
        // Held locally until the last check has passed; a throw on the way closes the descriptor
        // and the ZIP handle through its destructor.
        auto archive = std::make_unique<Archive>();

        auto first = files::examine_entry(path_);
        // A link count above one means the same file can be reached by another name, so such a
        // pack is refused along with empty and oversized ones.
        if (!first || first->type != files::EntryType::regular || first->links != 1 || first->identity.size < 1 ||
            static_cast<std::uint64_t>(first->identity.size) > MAX_PACK_BYTES) {
            fail("web payload pack is invalid");
        }
        if (expected_length && *expected_length != first->identity.size) {
            fail("web payload pack length does not match");
        }

        // Windows would open the pack denying writes; Linux cannot, so the
        // identity is compared at three points and every body is verified
        // again when it is read.
        // O_NONBLOCK: a FIFO swapped in after the first look must not hang
        // the open; its identity then differs and it is refused.
        do {
            archive->fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (archive->fd < 0 && errno == EINTR);
        if (archive->fd < 0) fail("web payload pack is invalid");
        const files::FileIdentity opened = archive->identity();
        if (opened != first->identity) fail("web payload pack changed during review");
        pack_length_ = static_cast<std::uint64_t>(opened.size);

        if (pin) {
            // Hashes through the descriptor that later reads use, so the digest is not taken from
            // a different file at the same path.
            std::string digest = file_sha256_hex(archive->fd);
            if (!crypto::constant_time_equal(digest, *pin)) fail("web payload pack digest does not match");
            if (archive->identity() != opened) fail("web payload pack changed during review");
            verified_sha256_ = digest;
        }

        // libzip takes over the descriptor given to zip_fdopen, so it receives a duplicate and
        // archive->fd stays usable for fstat and pread. Both share one file position, which pread
        // leaves alone. If the open fails, the duplicate still has to be closed here.
        int dup_fd = ::fcntl(archive->fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0) fail("web payload pack is invalid");
        int zip_error = 0;
        archive->zip = zip_fdopen(dup_fd, ZIP_RDONLY, &zip_error);
        if (archive->zip == nullptr) {
            ::close(dup_fd);
            fail("web payload pack is invalid");
        }

        // 1. No archive comment.
        int comment_length = 0;
        zip_get_archive_comment(archive->zip, &comment_length, ZIP_FL_ENC_RAW);
        if (comment_length != 0) fail("web payload pack comment is not allowed");

        // 2. Member count.
        zip_int64_t count = zip_get_num_entries(archive->zip, 0);
        if (count < static_cast<zip_int64_t>(MIN_MEMBERS) || count > static_cast<zip_int64_t>(MAX_MEMBERS)) {
            fail("web payload pack inventory is invalid");
        }
        const auto offsets = archive->local_offsets(pack_length_, static_cast<std::size_t>(count));

        // 3. Every member, in central-directory order.
        std::set<std::string> folded_names;
        // The index i is used both for libzip and for offsets, which were collected in the same
        // central-directory order.
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
                st.name == nullptr) {
                fail("web payload pack is invalid");
            }
            std::string name(st.name);
            if (!valid_member_name(name)) fail("web payload member path is invalid");
            // Names are compared after case folding, so two members that differ only in case are
            // refused. The insert into members below therefore meets no existing key.
            if (!folded_names.insert(text::casefold(name)).second) fail("web payload pack has a duplicate member");
            // Stored, unencrypted members have equal packed and unpacked sizes, and the size limit
            // applies before a body is read.
            if (st.comp_method != ZIP_CM_STORE || st.encryption_method != ZIP_EM_NONE ||
                st.size > MAX_OBJECT_BYTES || st.comp_size != st.size) {
                fail("web payload pack member is invalid");
            }
            if (name != INDEX_MEMBER_NAME && !is_object_member_name(name)) {
                fail("web payload pack member path is invalid");
            }
            archive->members.emplace(
                name, Archive::Member{static_cast<zip_uint64_t>(i), st.size, st.crc, offsets[static_cast<std::size_t>(i)]});
        }

        // 4. The index.
        auto index_member = archive->members.find(std::string(INDEX_MEMBER_NAME));
        if (index_member == archive->members.end() || index_member->second.size > MAX_INDEX_BYTES) {
            fail("web payload index is unavailable");
        }
        auto index_bytes = archive->read(index_member->first, index_member->second.size);
        // read may return less than the listed size, or one byte more, so the exact length is
        // checked apart from success.
        if (!index_bytes || index_bytes->size() != index_member->second.size) fail("web payload index is unreadable");
        if (index_bytes->empty() || !utf8::is_ascii(*index_bytes)) fail("web payload index is invalid");
        json::Value index;
        try {
            index = json::parse(*index_bytes);
        } catch (const json::Error&) {
            fail("web payload index is invalid");
        }
        // Writing the parsed value out again and comparing bytes refuses other spellings of the
        // same content, such as extra blanks.
        if (!index.is_object() || canonical_index_bytes(index) != *index_bytes) {
            fail("web payload index is not canonical");
        }

        // 5. Schema.
        if (!has_exact_keys(index, {"backgrounds", "objects", "routes", "schema", "schemaVersion", "settings", "shell",
                                    "specials", "tiles"}) ||
            !index.at("schema").is_string() || index.at("schema").as_string() != PACK_SCHEMA ||
            !index.at("schemaVersion").is_int64() || index.at("schemaVersion").as_int64() != PACK_SCHEMA_VERSION) {
            fail("web payload index schema is invalid");
        }

        // 6. Objects.
        const json::Value& objects = index.at("objects");
        if (!objects.is_array() || objects.as_array().empty() || objects.as_array().size() > MAX_OBJECTS) {
            fail("web payload object inventory is invalid");
        }
        // Collects the index and the listed objects. A name is added only after it was found in
        // the archive, so equal counts in step 7 prove that nothing else is there: with three
        // objects, a fifth member would be unlisted.
        std::set<std::string> expected_members = {std::string(INDEX_MEMBER_NAME)};
        const std::string* previous = nullptr;
        for (const json::Value& record : objects.as_array()) {
            if (!has_exact_keys(record, {"length", "sha256"})) fail("web payload object record is invalid");
            if (!is_upper_digest(record.at("sha256"))) fail("web payload object digest is invalid");
            auto length = length_of(record.at("length"));
            if (!length) fail("web payload object length is invalid");
            const std::string& digest = record.at("sha256").as_string();
            // Strictly ascending order rules out duplicates as well as disorder. previous points
            // into the parsed index, which outlives these loops.
            if (previous != nullptr && !(*previous < digest)) fail("web payload object inventory is not canonical");
            previous = &digest;
            std::string member = object_member_name(digest);
            auto found = archive->members.find(member);
            if (found == archive->members.end() || found->second.size != *length) {
                fail("web payload object file is inconsistent");
            }
            objects_.emplace(digest, *length);
            expected_members.insert(std::move(member));
        }

        // 7. Nothing but the index and the listed objects.
        if (expected_members.size() != archive->members.size()) fail("web payload pack inventory is not exact");

        // Checks the fields that resource records share and returns the entry. It needs objects_
        // to be complete, so it is used only after step 6. Extra fields such as url or path are
        // only required to exist here; the caller checks their values.
        auto resource = [&](const json::Value& record, std::initializer_list<std::string_view> keys) {
            if (!has_exact_keys(record, keys)) fail("web payload resource record is invalid");
            if (!is_upper_digest(record.at("sha256"))) fail("web payload object digest is invalid");
            auto length = length_of(record.at("length"));
            if (!length) fail("web payload object length is invalid");
            if (!valid_content_type(record.at("contentType"))) fail("web payload content type is invalid");
            WebPayloadEntry entry{record.at("sha256").as_string(), *length, record.at("contentType").as_string()};
            auto object = objects_.find(entry.sha256);
            if (object == objects_.end() || object->second != entry.length) {
                fail("web payload resource references an unknown object");
            }
            return entry;
        };

        // 8. Routes.
        const json::Value& routes = index.at("routes");
        if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > MAX_ROUTES) {
            fail("web payload route inventory is invalid");
        }
        previous = nullptr;
        for (const json::Value& record : routes.as_array()) {
            WebPayloadEntry entry = resource(record, {"contentType", "length", "sha256", "url"});
            auto local_route = source_url_route(record.at("url"));
            if (!local_route) fail("web payload route URL is invalid");
            const std::string& url = record.at("url").as_string();
            // Compares the source URLs as listed, not the local routes made from them.
            if (previous != nullptr && !(*previous < url)) fail("web payload route inventory is not canonical");
            previous = &url;
            // Two different URLs can lead to the same local route, and then it would be unclear
            // which body to serve, so the pack is refused. The entry is copied here because the
            // insert into routes_ moves it away.
            if (!local_routes_.emplace(std::move(*local_route), entry).second) {
                fail("web payload local route collides");
            }
            routes_.emplace(url, std::move(entry));
        }

        // 9. Settings pages.
        const json::Value& settings = index.at("settings");
        if (!settings.is_array() || settings.as_array().size() > MAX_SETTINGS) {
            fail("web payload settings inventory is invalid");
        }
        previous = nullptr;
        for (const json::Value& record : settings.as_array()) {
            WebPayloadEntry entry = resource(record, {"contentType", "length", "queryKey", "sha256"});
            const json::Value& key = record.at("queryKey");
            // The listed key must equal its own canonical form, because read_settings looks up the
            // canonical form of a request; a key in another spelling could not be found. A key
            // with no canonical form compares unequal and is refused too.
            if (!key.is_string() || canonical_settings_query(key.as_string()) != key.as_string() ||
                (previous != nullptr && !(*previous < key.as_string()))) {
                fail("web payload settings inventory is not canonical");
            }
            previous = &key.as_string();
            settings_.emplace(key.as_string(), std::move(entry));
        }

        // 10. Backgrounds.
        const json::Value& backgrounds = index.at("backgrounds");
        backgrounds_ = resource(backgrounds, {"contentType", "length", "path", "sha256"});
        if (!backgrounds.at("path").is_string() || backgrounds.at("path").as_string() != BACKGROUNDS_PATH) {
            fail("web payload backgrounds path is invalid");
        }

        // 11. Tiles.
        const json::Value& tiles = index.at("tiles");
        if (!tiles.is_array() || tiles.as_array().size() > MAX_TILES) fail("web payload tile inventory is invalid");
        previous = nullptr;
        for (const json::Value& record : tiles.as_array()) {
            WebPayloadEntry entry = resource(record, {"contentType", "length", "path", "sha256"});
            const json::Value& tile = record.at("path");
            // The order is that of the text, not of the numbers: "10/0/0.jpg" comes before
            // "2/0/0.jpg". The type is tested first because as_string needs a string.
            if (!tile.is_string() || !valid_tile_path(tile.as_string()) ||
                (previous != nullptr && !(*previous < tile.as_string())) || entry.content_type != "image/jpeg") {
                fail("web payload tile inventory is not canonical");
            }
            previous = &tile.as_string();
            tiles_.emplace(tile.as_string(), std::move(entry));
        }

        // 12. The render gate's named documents.
        const json::Value& specials = index.at("specials");
        // The loop below reads a record for each entry of SPECIAL_NAMES, so a name added there
        // must be added to this key list as well.
        if (!has_exact_keys(specials, {SPECIAL_NAMES[0], SPECIAL_NAMES[1], SPECIAL_NAMES[2], SPECIAL_NAMES[3],
                                       SPECIAL_NAMES[4]})) {
            fail("web payload special inventory is invalid");
        }
        for (std::string_view name : SPECIAL_NAMES) {
            specials_.emplace(std::string(name), resource(specials.at(name), {"contentType", "length", "sha256"}));
        }

        // 13. The community shell's inputs.
        const json::Value& shell = index.at("shell");
        if (!has_exact_keys(shell, {"includeSourceUrls", "rewriteManifest"})) fail("web payload shell record is invalid");
        rewrite_manifest_ = resource(shell.at("rewriteManifest"), {"contentType", "length", "sha256"});
        const json::Value& includes = shell.at("includeSourceUrls");
        if (!includes.is_array() || includes.as_array().empty() || includes.as_array().size() > MAX_INCLUDES) {
            fail("web payload shell include list is invalid");
        }
        for (const json::Value& url : includes.as_array()) {
            // This also establishes that the value is a string, which the as_string calls below
            // depend on.
            if (!source_url_route(url)) fail("web payload route URL is invalid");
            // An include must be listed once and must be a known route, so its body is in the
            // pack. The list keeps the order of the index, unlike the sorted inventories above.
            if (std::find(include_source_urls_.begin(), include_source_urls_.end(), url.as_string()) !=
                    include_source_urls_.end() ||
                !routes_.contains(url.as_string())) {
                fail("web payload shell include list is invalid");
            }
            include_source_urls_.push_back(url.as_string());
        }

        if (archive->identity() != opened) fail("web payload pack changed during review");
        // From here on the pack counts as open, since closed and read_member test this pointer.
        archive_ = std::move(archive);
    } catch (const WebPayloadError&) {
        // Passes the specific message on; the handler below gives other exceptions, such as a
        // failed allocation, the general one.
        throw;
    } catch (const std::exception&) {
        fail("web payload pack is invalid");
    }
}

WebPayloadPack::~WebPayloadPack() { close(); }

// Waits for a member read in progress, because read_member holds the same mutex. Closing again
// finds a null pointer and does nothing.
void WebPayloadPack::close() noexcept {
    std::lock_guard lock(mutex_);
    archive_.reset();
}

// The answer can be out of date once the lock is released, so readers rely on the check inside
// read_member instead.
bool WebPayloadPack::closed() const {
    std::lock_guard lock(mutex_);
    return archive_ == nullptr;
}

std::string WebPayloadPack::read_member(const std::string& name, std::uint64_t length) const {
    std::optional<std::string> data;
    {
        // Holds the lock for the whole read, since close would otherwise free the ZIP handle in
        // the middle of it. Length and digest are checked by the caller after the lock is gone.
        std::lock_guard lock(mutex_);
        if (archive_ == nullptr) fail("web payload pack is closed");
        data = archive_->read(name, length);
    }
    if (!data) fail("web payload object is unreadable");
    return std::move(*data);
}

// Works on what the archive returns now, not on what the constructor saw, so a body changed on
// disk since then is refused. The length test also catches the extra byte that read delivers for
// an overlong member.
WebPayloadBody WebPayloadPack::read_entry(const WebPayloadEntry& entry) const {
    auto object = objects_.find(entry.sha256);
    if (object == objects_.end() || object->second != entry.length) {
        fail("web payload resource references an unknown object");
    }
    std::string data = read_member(object_member_name(entry.sha256), entry.length);
    if (data.size() != entry.length) fail("web payload object length does not match");
    if (!crypto::constant_time_equal(crypto::sha256_hex(data, crypto::HexCase::upper), entry.sha256)) {
        fail("web payload object digest does not match");
    }
    return WebPayloadBody{std::move(data), entry};
}

// A key that is not listed gives nothing, while a listed entry whose body cannot be read or
// verified throws. Callers can thus tell an absent resource from a damaged pack.
std::optional<WebPayloadBody> WebPayloadPack::read_found(const EntryMap& map, std::string_view key) const {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return read_entry(found->second);
}

std::optional<WebPayloadBody> WebPayloadPack::read_route(std::string_view url) const { return read_found(routes_, url); }

std::optional<WebPayloadBody> WebPayloadPack::read_local_route(std::string_view route) const {
    return read_found(local_routes_, route);
}

std::optional<WebPayloadBody> WebPayloadPack::read_special(std::string_view name) const {
    return read_found(specials_, name);
}

// The request may order or escape its fields differently from the index: "s=1&a=2" finds the entry
// listed as "a=2&s=1". A query without a canonical form is treated as not listed.
std::optional<WebPayloadBody> WebPayloadPack::read_settings(std::string_view query) const {
    auto key = canonical_settings_query(query);
    if (!key) return std::nullopt;
    return read_found(settings_, *key);
}

std::optional<WebPayloadBody> WebPayloadPack::read_tile(std::string_view path) const {
    if (!valid_tile_path(path)) return std::nullopt;
    return read_found(tiles_, path);
}

// Needs no lookup and has no empty result, because the constructor refuses a pack without this
// record.
WebPayloadBody WebPayloadPack::read_backgrounds() const { return read_entry(backgrounds_); }

// The body comes from a temporary, so its bytes are moved out rather than copied.
std::string WebPayloadPack::shell_manifest_bytes() const { return read_entry(rewrite_manifest_).data; }

}  // namespace brackmoor::launcher::web_payload
