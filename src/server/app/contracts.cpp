/*
 * Turns captured HTTP exchanges on disk into an in-memory table of replayable responses, keyed by
 * method, host and path. Each root directory holds a manifest whose flows are checked, whose
 * wanted bodies are read and hashed, and whose results are merged root by root. The roots must
 * agree on one account subject, and a root that names a source must match the identity of a
 * selected one. A broken rule ends the load with a ContractLoadError, so a store exists only when
 * the whole set fits. Lookups bring a request into the same normal form as the loaded keys, and so
 * find their match by plain equality.
 */
#include "server/app/contracts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"

namespace brackmoor::server {
namespace fs = std::filesystem;

namespace {

// ---- URL splitting --------------------------------------------------------

struct UrlParts {
    std::string scheme;  // lower case, empty when absent
    bool has_authority = false;
    std::string authority;
    std::string path;
};

// Plain ranges, because std::isalpha depends on the locale and is undefined for negative char
// values.
bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Empty text is refused, so a colon with nothing after it does not count as a port.
bool all_digits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Splits a URL reference the way the common URL libraries do: leading control
// characters and spaces and every tab, CR and LF are dropped; a scheme and a
// "//" authority are taken off when present; the fragment and the query go.
UrlParts split_url(std::string_view value) {
    // Only the front is trimmed of spaces; a trailing space stays in the path.
    std::size_t start = 0;
    while (start < value.size() && static_cast<unsigned char>(value[start]) <= 0x20) ++start;
    std::string_view rest = value.substr(start);
    // Declared at function scope because rest may point into it until the path is copied out at
    // the end.
    std::string cleaned;  // only when there is something to drop
    if (rest.find_first_of("\t\r\n") != std::string_view::npos) {
        cleaned.reserve(rest.size());
        for (char c : rest) {
            if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
        }
        rest = cleaned;
    }
    UrlParts parts;
    const std::size_t colon = rest.find(':');
    // The first byte must be a letter, so "/a:b" has no scheme. The text before the colon must
    // also be made of scheme characters: "a/b:c" stays a path, while "a.b:80/x" reads as scheme
    // "a.b" and path "80/x".
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            parts.scheme = ascii::to_lower(scheme);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        // The search starts after the two slashes. For "//h/p?q" it stops at index 3, so the
        // authority is "h" and the rest is "/p?q".
        const std::size_t end = rest.find_first_of("/?#", 2);
        const std::string_view authority = rest.substr(2, end == std::string_view::npos ? rest.npos : end - 2);
        // One kind of bracket without the other marks a broken IPv6 literal. Only their presence
        // is compared, not their order or number.
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close) throw UrlSplitError();
        parts.has_authority = true;
        parts.authority = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // A missing mark gives npos, and substr(0, npos) keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    parts.path = std::string(rest);
    return parts;
}

// Host and port of an authority, the user information dropped.
struct HostPort {
    std::string host;  // lower case; empty when absent
    bool has_port_separator = false;
    std::string port;
};

HostPort split_authority(std::string_view authority) {
    // The last "@" ends the user information, so "u@x@h:80" gives host "h" and port "80".
    const std::size_t at = authority.rfind('@');
    std::string_view info = at == std::string_view::npos ? authority : authority.substr(at + 1);
    HostPort out;
    std::string_view host;
    std::string_view after;
    // A bracketed address holds colons of its own, so the port is looked for only after the "]":
    // "[::1]:80" gives host "::1" and port "80". Without this branch the first colon would cut the
    // address.
    if (info.find('[') != std::string_view::npos) {
        const std::size_t open = info.find('[');
        const std::size_t close = info.find(']', open);
        host = info.substr(open + 1, close == std::string_view::npos ? info.npos : close - open - 1);
        after = close == std::string_view::npos ? std::string_view{} : info.substr(close + 1);
        if (after.starts_with(':')) {
            out.has_port_separator = true;
            out.port = std::string(after.substr(1));
        }
    } else {
        const std::size_t colon = info.find(':');
        host = info.substr(0, colon);
        if (colon != std::string_view::npos) {
            // Set even when no digits follow, so that "h:" can be told from "h";
            // location_is_replayable refuses the former.
            out.has_port_separator = true;
            out.port = std::string(info.substr(colon + 1));
        }
    }
    out.host = ascii::to_lower(host);
    return out;
}

// ---- Captured header filter -----------------------------------------------

constexpr std::string_view REPLAYED_HEADERS[] = {
    "etag",
    "vary",
    "expires",
    "location",
    "content-type",
    "accept-ranges",
    "cache-control",
    "content-range",
    "last-modified",
    "content-language",
    "content-disposition",
    "access-control-max-age",
    "access-control-allow-origin",
    "access-control-allow-headers",
    "access-control-allow-methods",
    "access-control-expose-headers",
    "access-control-allow-credentials",
};

// Exactly what the listener writes in a header line: a tab, or a byte of
// 0x20 and above other than 0x7F. A captured value with any other control
// character would make every answer of its route a 500.
bool is_writable_field(std::string_view text) noexcept {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // range test, although they may be written.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

// A malformed pair or an unlisted name is skipped and does not fail the load. What is kept holds
// its captured order, spelling and repeats; the lower-case copy serves only the comparisons.
HeaderList filter_headers(const json::Value* headers, const FirstPartyHosts& hosts) {
    HeaderList kept;
    if (headers == nullptr || !headers->is_array()) return kept;
    for (const json::Value& pair : headers->as_array()) {
        if (!pair.is_array() || pair.as_array().size() != 2) continue;
        const json::Value& name = pair.as_array()[0];
        const json::Value& value = pair.as_array()[1];
        if (!name.is_string() || !value.is_string()) continue;
        const std::string lower = ascii::to_lower(name.as_string());
        if (std::find(std::begin(REPLAYED_HEADERS), std::end(REPLAYED_HEADERS), lower) ==
            std::end(REPLAYED_HEADERS)) {
            continue;
        }
        if (!is_writable_field(name.as_string()) || !is_writable_field(value.as_string())) continue;
        if (lower == "location" && !detail::location_is_replayable(value.as_string(), hosts)) continue;
        kept.emplace_back(name.as_string(), value.as_string());
    }
    return kept;
}

// ---- Loading ---------------------------------------------------------------

[[noreturn]] void fail(const std::string& sentence) { throw ContractLoadError(sentence); }

// Four upper-case digests that tie a corpus to one account capture. They are compared as a whole,
// so each side has to use the same letter case.
struct SourceIdentity {
    std::string manifest_sha256;
    std::string credential_request_sha256;
    std::string account_response_sha256;
    std::string subject_sha256;
    bool operator==(const SourceIdentity&) const = default;
};

struct RootResult {
    fs::path root;
    std::unordered_map<ContractKey, ContractResponse, ContractKeyHash> responses;
    std::optional<std::string> subject;
    // What this root itself captured: set only when it holds a flow of the subject route.
    std::optional<SourceIdentity> identity;
    // What this root says it was derived from; load_many looks for it among the identities of all
    // the selected roots.
    std::optional<SourceIdentity> binding;
};

// Resolves a leading "~" as a shell does. "~/c" uses HOME, or the password database when HOME is
// unset or empty; "~svc/c" has its slash at index 4, so the user is "svc" and that account's home
// is looked up. An unknown user leaves home empty and fails the load.
fs::path expand_user(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    const std::size_t slash = text.find('/');
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
            home = env;
        } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) {
            home = entry->pw_dir;
        }
    } else if (const passwd* entry = ::getpwnam(user.c_str()); entry != nullptr) {
        home = entry->pw_dir;
    }
    if (home.empty()) fail("private contract root could not be resolved");
    // The slash itself is left out, because joining an absolute path with operator/ would replace
    // home instead of extending it.
    return slash == std::string::npos ? fs::path(home) : fs::path(home) / text.substr(slash + 1);
}

// Absolute, links followed as far as the path exists.
std::optional<fs::path> resolve(const fs::path& path) {
    std::error_code ec;
    // Made absolute first because weakly_canonical can return a relative path when the leading
    // element does not exist, and lies_inside needs both sides in the same form.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Compares whole path elements, so "/a/bc" is not inside "/a/b" as a text prefix test would say.
// Both paths must already be resolved, since ".." is compared here as an ordinary name. A path
// equal to the root counts as inside.
bool lies_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// A missing member and one of the wrong type both give nullopt, so the callers test once for both.
std::optional<std::int64_t> integer_of(const json::Value* value) {
    if (value == nullptr || !value->is_int64()) return std::nullopt;
    return value->as_int64();
}

// The pointer borrows from the JSON value, as does that of object_of; neither may outlive the
// parsed manifest.
const std::string* text_of(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return nullptr;
    return &value->as_string();
}

const json::Object* object_of(const json::Value* value) {
    if (value == nullptr || !value->is_object()) return nullptr;
    return &value->as_object();
}

// The sentences that differ between the two sides of a flow, so that one routine can check request
// and response bodies alike.
struct BodyTexts {
    const char* path_invalid;
    const char* path_escapes;
    const char* unavailable;  // the sequence follows
};

constexpr BodyTexts RESPONSE_TEXTS = {"contract response body path is invalid",
                                      "contract body path escapes its private fixture root",
                                      "contract response body for sequence "};
constexpr BodyTexts REQUEST_TEXTS = {"contract request body path is invalid",
                                     "contract request body path escapes its fixture root",
                                     "contract request body for sequence "};

// Reads one body file inside the root and checks its length and digest. The
// length was already bounded by check_declared_lengths.
std::string read_verified_body(const fs::path& root, const std::string& body_file, std::int64_t length,
                               const std::string& sha256_upper, std::int64_t sequence,
                               const BodyTexts& texts) {
    // A system call would stop reading the name at the NUL, and the file opened could differ from
    // the name that was checked.
    if (body_file.find('\0') != std::string::npos) fail(texts.path_invalid);
    const fs::path relative(body_file);
    // Joining an absolute path to the root would discard the root.
    if (relative.is_absolute()) fail(texts.path_escapes);
    // Links and ".." are followed before the containment test, so a link inside the root that
    // leads out of it is refused too.
    const std::optional<fs::path> path = resolve(root / relative);
    if (!path) fail(texts.path_invalid);
    if (!lies_inside(*path, root)) fail(texts.path_escapes);

    const std::string prefix = texts.unavailable + std::to_string(sequence);
    std::string bytes;
    try {
        // The declared length is also the read limit, so a longer file ends as too_large. The cast
        // relies on the length not being negative.
        bytes = files::read_guarded(*path, {.max_bytes = static_cast<std::size_t>(length)}).bytes;
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::too_large) fail(prefix + " has the wrong length");
        fail(prefix + " is unavailable");
    }
    // Catches the file that is shorter than declared, which the read limit lets through.
    if (static_cast<std::int64_t>(bytes.size()) != length) fail(prefix + " has the wrong length");
    // An exact text comparison: the caller must pass the digest in upper case, and an empty one
    // never verifies.
    if (sha256_upper.empty() || crypto::sha256_hex(bytes, crypto::HexCase::upper) != sha256_upper) {
        fail(prefix + " failed verification");
    }
    return bytes;
}

// Every declared body length is checked, and the root's total, before any
// body is opened.
void check_declared_lengths(const json::Array& flows) {
    // Each length is bounded before it is added and the total is tested after each addition, so
    // the sum passes the budget by at most one body before the load stops.
    std::int64_t total = 0;
    for (const json::Value& flow : flows) {
        // Flows and sides of the wrong shape are passed over here because load_flow refuses them
        // later.
        if (!flow.is_object()) continue;
        for (const char* side : {"request", "response"}) {
            const json::Object* object = object_of(flow.as_object().find(side));
            if (object == nullptr) continue;
            const json::Value* length = object->find("bodyLength");
            // A missing length is no error yet: load_flow needs it for the response, and
            // request_body_digest for the request of a subject flow.
            if (length == nullptr) continue;
            if (!length->is_int64() || length->as_int64() < 0 || length->as_int64() > MAX_CONTRACT_BODY_BYTES) {
                fail("private contract manifest has an invalid body length");
            }
            total += length->as_int64();
            if (total > MAX_CONTRACT_ROOT_DECLARED_BYTES) {
                fail("private contract manifest exceeds the body safety budget");
            }
        }
    }
}

// No binding at all is fine and gives nullopt; one that is present but malformed fails the load.
std::optional<SourceIdentity> read_source_binding(const json::Object& manifest) {
    const json::Value* value = manifest.find("sourceBinding");
    if (value == nullptr) return std::nullopt;
    // The order matters: the loop below reads entries 1 to 4 into digests 0 to 3, which then fill
    // SourceIdentity in its field order.
    static constexpr const char* KEYS[] = {"schemaVersion", "sourceManifestSha256",
                                           "sourceCredentialRequestSha256", "sourceAccountResponseSha256",
                                           "sourceSubjectSha256"};
    const json::Object* binding = object_of(value);
    // Five members that include all five keys leave no room for an unknown one.
    if (binding == nullptr || binding->size() != 5 ||
        !std::all_of(std::begin(KEYS), std::end(KEYS), [&](const char* k) { return binding->contains(k); })) {
        fail("derived contract source binding has an unsupported shape");
    }
    const std::optional<std::int64_t> schema = integer_of(binding->find("schemaVersion"));
    if (!schema || *schema != 1) fail("derived contract source binding has an unsupported schema");
    std::string digests[4];
    for (int i = 0; i < 4; ++i) {
        const std::string* text = text_of(binding->find(KEYS[i + 1]));
        if (text == nullptr || !crypto::is_hex(*text, 64)) {
            fail("derived contract source binding has an invalid hash");
        }
        // The manifest may use either case; the digests computed while loading are upper case, and
        // the comparison is exact.
        digests[i] = ascii::to_upper(*text);
    }
    return SourceIdentity{digests[0], digests[1], digests[2], digests[3]};
}

// Expects a key that load_flow has normalised, with the method in upper case. The path is matched
// without regard to case or trailing slashes, so "/V1/Me/Me/" counts; the key itself keeps its
// spelling.
bool is_subject_route(const ContractKey& key, const FirstPartyHosts& hosts) {
    if (key.method != "POST" || key.host != hosts.host(HostRole::api)) return false;
    std::string path = ascii::to_lower(key.path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path == "/v1/me/me";
}

std::string subject_of_body(std::string_view body) {
    json::Value value;
    try {
        value = json::parse(body);
    } catch (const json::Error&) {
        fail("authenticated account response is not unambiguous UTF-8 JSON");
    }
    if (!value.is_object()) fail("authenticated account response is not an object");
    const json::Value* id = value.as_object().find("id");
    if (id == nullptr || !id->is_integer()) fail("authenticated account response has no valid numeric id");
    // The id is handled as decimal text, which is what the fingerprint hashes. Zero and negative
    // ids are refused.
    const std::string digits = id->integer_text();
    if (digits.empty() || digits[0] == '-' || digits == "0") {
        fail("authenticated account response has no valid numeric id");
    }
    return subject_fingerprint_of(digits);
}

// Used only for flows of the subject route; the request bodies of other flows are never opened.
std::string request_body_digest(const fs::path& root, const json::Object& flow, std::int64_t sequence) {
    const json::Object* request = object_of(flow.find("request"));
    if (request == nullptr) fail("authenticated account flow has no request metadata");
    const std::string* file = text_of(request->find("bodyFile"));
    const std::optional<std::int64_t> length = integer_of(request->find("bodyLength"));
    const std::string* digest = text_of(request->find("bodySha256"));
    if (file == nullptr || !length || digest == nullptr) {
        fail("authenticated account request has malformed body metadata");
    }
    const std::string body =
        read_verified_body(root, *file, *length, ascii::to_upper(*digest), sequence, REQUEST_TEXTS);
    return crypto::sha256_hex(body, crypto::HexCase::upper);
}

struct LoadedFlow {
    ContractKey key;
    ContractResponse response;
};

// nullopt for a flow that is not replayable.
std::optional<LoadedFlow> load_flow(const fs::path& root, const json::Value& value, const FirstPartyHosts& hosts) {
    // Malformed metadata fails the whole load, even in a flow that would have been left out for
    // its host or status.
    if (!value.is_object()) fail("private contract manifest contains an invalid flow");
    const json::Object& flow = value.as_object();
    const json::Object* request = object_of(flow.find("request"));
    const json::Object* response = object_of(flow.find("response"));
    if (request == nullptr || response == nullptr) fail("private contract manifest contains an incomplete flow");

    const std::optional<std::int64_t> sequence = integer_of(flow.find("sequence"));
    const std::optional<std::int64_t> status = integer_of(response->find("statusCode"));
    const std::string* method = text_of(request->find("method"));
    const std::string* body_file = text_of(response->find("bodyFile"));
    const std::optional<std::int64_t> length = integer_of(response->find("bodyLength"));
    const std::string* digest = text_of(response->find("bodySha256"));
    const std::string* url = text_of(request->find("url"));
    if (!sequence || !status || method == nullptr || body_file == nullptr || !length || digest == nullptr ||
        url == nullptr) {
        fail("private contract manifest contains malformed metadata");
    }
    ContractKey key;
    try {
        const UrlParts parts = split_url(*url);
        key.host = normalize_host(split_authority(parts.authority).host);
        key.path = normalize_path(parts.path);
    } catch (const UrlSplitError&) {
        fail("private contract manifest contains malformed metadata");
    }
    key.method = ascii::to_upper(*method);
    // HTTP gives these statuses no body: such a capture could never be replayed faithfully.
    const bool bodiless = (*status >= 100 && *status <= 199) || *status == 204 || *status == 304;
    if (bodiless && *length > 0) {
        fail("contract response body for sequence " + std::to_string(*sequence) + " is not allowed for its status");
    }
    // Flows for other hosts, and statuses outside 200 to 399, are left out here before their body
    // file is opened.
    if (!hosts.contains(key.host) || *status < 200 || *status > 399) return std::nullopt;

    LoadedFlow loaded;
    loaded.response.body = read_verified_body(root, *body_file, *length, ascii::to_upper(*digest), *sequence,
                                              RESPONSE_TEXTS);
    loaded.response.sequence = *sequence;
    // Copies, because the key is moved out only after the response has taken its parts.
    loaded.response.method = key.method;
    loaded.response.host = key.host;
    loaded.response.path = key.path;
    loaded.response.status = static_cast<int>(*status);
    loaded.response.headers = filter_headers(response->find("headers"), hosts);
    loaded.key = std::move(key);
    return loaded;
}

RootResult load_root(const fs::path& given, const FirstPartyHosts& hosts) {
    const std::optional<fs::path> root = resolve(expand_user(given));
    if (!root) fail("private contract root could not be resolved");
    // The manifest may itself be a link, so its resolved path must still lie inside the root.
    const std::optional<fs::path> manifest_path = resolve(*root / CONTRACT_MANIFEST_NAME);
    if (!manifest_path || !lies_inside(*manifest_path, *root)) fail("private contract manifest path is invalid");

    std::string manifest_bytes;
    try {
        manifest_bytes = files::read_guarded(*manifest_path, {.max_bytes = MAX_CONTRACT_MANIFEST_BYTES}).bytes;
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::not_found) fail("private contract manifest was not found");
        fail("private contract manifest could not be read");
    }
    json::Value manifest;
    try {
        manifest = json::parse(manifest_bytes);
    } catch (const json::Error&) {
        fail("private contract manifest could not be read");
    }
    const std::optional<std::int64_t> schema =
        manifest.is_object() ? integer_of(manifest.as_object().find("schemaVersion")) : std::nullopt;
    if (!schema || *schema != 1) fail("unsupported private contract manifest schema");
    const json::Value* flows = manifest.as_object().find("flows");
    if (flows == nullptr || !flows->is_array()) fail("private contract manifest has no flow list");
    if (flows->as_array().size() > MAX_CONTRACT_FLOWS) fail("private contract manifest has too many flows");
    // Must come before any flow is loaded: read_verified_body turns the declared length into an
    // unsigned read limit without checking it again.
    check_declared_lengths(flows->as_array());

    RootResult result;
    result.root = *root;
    result.binding = read_source_binding(manifest.as_object());
    // Taken over the raw bytes, so even a change of white space in the manifest gives another
    // identity.
    const std::string manifest_sha256 = crypto::sha256_hex(manifest_bytes, crypto::HexCase::upper);

    std::optional<std::int64_t> identity_sequence;
    for (const json::Value& flow : flows->as_array()) {
        std::optional<LoadedFlow> loaded = load_flow(*root, flow, hosts);
        if (!loaded) continue;
        // Runs before the key and response are moved into the map below, since it still reads
        // both.
        if (is_subject_route(loaded->key, hosts)) {
            const std::string subject = subject_of_body(loaded->response.body);
            if (result.subject && *result.subject != subject) {
                fail("a private contract root contains different account subjects");
            }
            result.subject = subject;
            const std::int64_t sequence = loaded->response.sequence;
            SourceIdentity identity{manifest_sha256, request_body_digest(*root, flow.as_object(), sequence),
                                    crypto::sha256_hex(loaded->response.body, crypto::HexCase::upper), subject};
            // The capture with the highest sequence gives the root its identity: sequences 5, 9, 7
            // leave that of 9. On a tie the later entry wins, as it does for the responses.
            if (!identity_sequence || sequence >= *identity_sequence) {
                identity_sequence = sequence;
                result.identity = std::move(identity);
            }
        }
        // Within one root the highest sequence wins, whatever the order of the list. For one key,
        // 3, 8, 5 leaves 8: 3 <= 8 replaces, 8 <= 5 does not. Equal sequences leave the later
        // entry.
        auto existing = result.responses.find(loaded->key);
        if (existing == result.responses.end()) {
            result.responses.emplace(std::move(loaded->key), std::move(loaded->response));
        } else if (existing->second.sequence <= loaded->response.sequence) {
            existing->second = std::move(loaded->response);
        }
    }
    if (result.responses.empty()) fail("private contract manifest has no replayable responses");
    return result;
}

}  // namespace

// ---- Host and path forms ---------------------------------------------------

std::string normalize_host(std::string_view value) {
    // An empty result means that the value is no usable host name. "A.Test.:443" is lowered, loses
    // its port to become "a.test.", and then its final dot to become "a.test"; the dot shows up
    // only once the port is gone, hence the second trimming.
    std::string host;
    try {
        host = std::string(text::strip(value));
    } catch (const text::TextError&) {
        return "";
    }
    host = ascii::to_lower(host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    // A port of digits only goes; anything else left over (spaces, a second
    // colon) fails the DNS name check.
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos && all_digits(std::string_view(host).substr(colon + 1))) {
        host.erase(colon);
        while (!host.empty() && host.back() == '.') host.pop_back();
    }
    return is_dns_host_name(host) ? host : "";
}

// Takes a bare path or a whole URL, drops query and fragment, and keeps the letter case:
// "v1/x?y=1" gives "/v1/x". Throws UrlSplitError when the brackets of an authority do not match.
std::string normalize_path(std::string_view value) {
    std::string path = split_url(value).path;
    if (path.empty()) return "/";
    if (path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

bool is_first_party_host(std::string_view host, const FirstPartyHosts& hosts) { return hosts.contains(host); }

std::string subject_fingerprint_of(std::string_view decimal_id) {
    // Upper case, like the explicit subject after load_many has converted it, so that the two can
    // be compared as text.
    return crypto::tagged_sha256_hex(ACCOUNT_SUBJECT_TAG, decimal_id, crypto::HexCase::upper);
}

// Accepts a path on the same host, or an absolute http or https URL to a first-party host. The
// checks on single characters come first and hold for both forms.
bool detail::location_is_replayable(std::string_view value, const FirstPartyHosts& hosts) {
    if (value.empty()) return false;
    try {
        if (text::strip(value).size() != value.size()) return false;
    } catch (const text::TextError&) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // The backslash is refused because many clients read it as a slash, which would turn "/\h"
        // into a reference to another host.
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
        // The length test comes first and guards the two reads after it: "%4" has size 2, so 0 + 2
        // >= 2 refuses it, while "%41" goes on to the digit checks.
        if (c == '%' && (i + 2 >= value.size() || crypto::hex_digit_value(value[i + 1]) < 0 ||
                         crypto::hex_digit_value(value[i + 2]) < 0)) {
            return false;
        }
    }
    // A second slash would make it "//host", which names another host without a scheme.
    if (value[0] == '/') return value.size() == 1 || value[1] != '/';

    UrlParts parts;
    try {
        parts = split_url(value);
    } catch (const UrlSplitError&) {
        return false;
    }
    // Also refuses relative references such as "x/y", which have no scheme.
    if (parts.scheme != "http" && parts.scheme != "https") return false;
    if (!parts.has_authority || parts.authority.empty()) return false;
    // Checked here because split_authority would silently drop the user information.
    if (parts.authority.find('@') != std::string::npos) return false;
    const HostPort host_port = split_authority(parts.authority);
    const std::string host = normalize_host(host_port.host);
    if (host.empty() || !hosts.contains(host)) return false;
    if (host_port.has_port_separator) {
        // The order matters: digits only and at most five of them keep std::stoi from throwing, as
        // 99999 is the largest value it can meet. An empty port is refused as well.
        if (!all_digits(host_port.port) || host_port.port.size() > 5 || std::stoi(host_port.port) > 65535) {
            return false;
        }
    }
    return true;
}

// ---- The store ---------------------------------------------------------------

std::size_t ContractKeyHash::operator()(ContractKeyView key) const noexcept {
    const std::hash<std::string_view> hash;
    std::size_t h = hash(key.method);
    // Multiplying before each XOR makes the position count, so swapping host and path normally
    // gives another hash. Overflow wraps, as size_t is unsigned.
    h = h * 1'000'003 ^ hash(key.host);
    h = h * 1'000'003 ^ hash(key.path);
    return h;
}

// Stores what load_many has already checked and checks nothing itself.
ContractStore::ContractStore(std::vector<fs::path> roots, Map responses, std::string subject, FirstPartyHosts hosts)
    : roots_(std::move(roots)),
      responses_(std::move(responses)),
      subject_fingerprint_(std::move(subject)),
      hosts_(std::move(hosts)) {}

ContractStore ContractStore::load(const fs::path& root, std::optional<std::string> fallback_subject,
                                  const FirstPartyHosts& hosts) {
    // Views the single root as a span of one; the reference outlives the call.
    return load_many(std::span<const fs::path>(&root, 1), std::move(fallback_subject), hosts);
}

ContractStore ContractStore::load_many(std::span<const fs::path> roots, std::optional<std::string> fallback_subject,
                                       const FirstPartyHosts& hosts) {
    if (roots.size() > MAX_CONTRACT_ROOTS) fail("too many private contract roots were selected");

    std::vector<fs::path> resolved;
    Map responses;
    std::int64_t kept_bytes = 0;
    std::vector<std::string> subjects;
    std::vector<SourceIdentity> identities;
    std::vector<SourceIdentity> bindings;
    for (const fs::path& root : roots) {
        RootResult result = load_root(root, hosts);
        for (const auto& [key, response] : result.responses) {
            // Counted per root before merging, so a route held by two roots with 10 bytes each
            // adds 20, although only one body is kept.
            kept_bytes += static_cast<std::int64_t>(response.body.size());
        }
        if (kept_bytes > MAX_CONTRACT_KEPT_BYTES) fail("private contract responses exceed the in-memory safety limit");
        // A later root replaces the same route of an earlier one whatever their sequences, which
        // are compared only within a root. The order of the roots is therefore their precedence.
        for (auto& [key, response] : result.responses) responses.insert_or_assign(key, std::move(response));
        if (result.subject) subjects.push_back(*result.subject);
        if (result.identity) identities.push_back(*result.identity);
        if (result.binding) bindings.push_back(*result.binding);
        resolved.push_back(std::move(result.root));
    }
    if (resolved.empty()) fail("at least one private contract root is required");
    if (responses.empty()) fail("private contract manifests have no replayable responses");
    for (const std::string& subject : subjects) {
        if (subject != subjects.front()) fail("private contract roots describe different account subjects");
    }
    // Checked only after all roots are loaded, so a derived root may be listed before its source.
    for (const SourceIdentity& binding : bindings) {
        if (std::find(identities.begin(), identities.end(), binding) == identities.end()) {
            fail("a derived contract corpus does not match its selected account source");
        }
    }
    if (fallback_subject) {
        // Validated even when a captured subject exists, then raised to upper case for the
        // comparison below.
        if (!crypto::is_hex(*fallback_subject, 64)) fail("explicit subject binding is not a SHA-256 fingerprint");
        *fallback_subject = ascii::to_upper(*fallback_subject);
    }
    // A captured subject takes precedence and an explicit one may only confirm it; the explicit
    // one stands alone when no root captured any.
    std::string subject;
    if (!subjects.empty()) {
        subject = subjects.front();
        if (fallback_subject && *fallback_subject != subject) {
            fail("explicit subject binding does not match the captured account subject");
        }
    } else if (fallback_subject) {
        subject = *fallback_subject;
    } else {
        fail("private contracts have no authenticated account subject; a deterministic fallback is required for "
             "synthetic fixtures");
    }
    return ContractStore(std::move(resolved), std::move(responses), std::move(subject), hosts);
}

// Normalises its arguments as load_flow does, so the method and host may come in any case and the
// target may carry a query. A target that cannot be split is a miss, not an error.
const ContractResponse* ContractStore::get(std::string_view method, std::string_view host,
                                           std::string_view target) const {
    ContractKey key;
    try {
        key.path = normalize_path(target);
    } catch (const UrlSplitError&) {
        return nullptr;
    }
    key.method = ascii::to_upper(method);
    key.host = normalize_host(host);
    return find(key);
}

// Expects a key already in normal form. The pointer leads into the store's own map, so it must not
// be used after the store is gone.
const ContractResponse* ContractStore::find(ContractKeyView key) const {
    const auto it = responses_.find(key);
    return it == responses_.end() ? nullptr : &it->second;
}

// Returns copies in the map's own order; a caller that needs a stable order has to sort them.
std::vector<ContractKey> ContractStore::routes() const {
    std::vector<ContractKey> keys;
    keys.reserve(responses_.size());
    for (const auto& [key, response] : responses_) keys.push_back(key);
    return keys;
}

// Gives counts only, so the subject fingerprint and the root paths stay out of any text built from
// it.
std::string ContractStore::to_string() const {
    return "ContractStore(roots=" + std::to_string(roots_.size()) + ", responses=" + std::to_string(responses_.size()) +
           ")";
}

}  // namespace brackmoor::server
