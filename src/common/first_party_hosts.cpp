/*
 * Builds the table of first-party domains and role hosts and answers whether a host belongs to it.
 * load_file reads the bytes under a size cap and hands them to parse, which checks the JSON shape
 * and passes plain strings to the constructor. The constructor checks the names themselves, so the
 * built-in table meets the same rules as an operator file. Faults of shape and of name both go
 * through invalid() and so share one sentence.
 */
#include "common/first_party_hosts.hpp"

#include <utility>

#include "common/files.hpp"
#include "common/json/reader.hpp"

namespace brackmoor {
namespace {

constexpr std::size_t MAX_TABLE_BYTES = 65'536;

// The order must match HostRole, whose numeric value indexes this array and hosts_ alike: photo is
// 5 in both. A missing entry would still compile and leave an empty key at the end.
constexpr std::array<std::string_view, HOST_ROLE_COUNT> ROLE_KEYS = {
    "api", "gameServer", "engineApi", "avatar", "static", "photo", "web", "news", "signUp",
};

[[noreturn]] void invalid() { throw FirstPartyHostsError("first-party host table is invalid"); }

bool inside(std::string_view host, std::string_view domain) noexcept {
    if (host == domain) return true;
    // The strict size test keeps the index below from wrapping. For "game.brackmoor.test" (19) and
    // "brackmoor.test" (14) it looks at index 4, the dot; "xbrackmoor.test" has 'x' at index 0 and
    // fails.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

const std::string& member_text(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_string()) invalid();
    return value->as_string();
}

}  // namespace

std::string_view host_role_key(HostRole role) noexcept {
    return ROLE_KEYS[static_cast<std::size_t>(role)];
}

bool is_dns_host_name(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    // Starting as if after a dot lets the label-start test below refuse a leading hyphen too.
    char previous = '.';
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
        if (c == '.') {
            // An empty label covers both a leading dot and "a..b".
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else {
            if (c == '-' && previous == '.') return false;
            if (++label > 63) return false;
        }
        previous = c;
    }
    // A trailing dot leaves label at 0, so it is refused here, as is a final hyphen.
    return label != 0 && previous != '-';
}

FirstPartyHosts::FirstPartyHosts(std::string first_party_domain, std::string beta_domain,
                                 std::array<std::string, HOST_ROLE_COUNT> hosts)
    : first_party_domain_(std::move(first_party_domain)),
      beta_domain_(std::move(beta_domain)),
      hosts_(std::move(hosts)) {
    // The checks read the members because the parameters have been moved from.
    if (!is_dns_host_name(first_party_domain_) || !is_dns_host_name(beta_domain_) ||
        first_party_domain_ == beta_domain_) {
        invalid();
    }
    for (const std::string& host : hosts_) {
        if (!is_dns_host_name(host) || !inside(host, first_party_domain_)) invalid();
    }
}

const FirstPartyHosts& FirstPartyHosts::defaults() {
    static const FirstPartyHosts table("brackmoor.test", "brackmoor-beta.test",
                                       {
                                           "api.brackmoor.test",
                                           "game.brackmoor.test",
                                           "engine.brackmoor.test",
                                           "avatars.brackmoor.test",
                                           "static.brackmoor.test",
                                           "photos.brackmoor.test",
                                           "www.brackmoor.test",
                                           "news.brackmoor.test",
                                           "signup.brackmoor.test",
                                       });
    return table;
}

FirstPartyHosts FirstPartyHosts::parse(std::string_view text) {
    json::Value document;
    try {
        document = json::parse(text);
    } catch (const json::Error&) {
        invalid();
    }
    if (!document.is_object()) invalid();
    const json::Object& root = document.as_object();
    // Exactly four members, with each of the four looked up by name, leaves no room for an unknown
    // one.
    if (root.size() != 4) invalid();
    const json::Value* schema = root.find("schemaVersion");
    if (schema == nullptr || !schema->is_int64() || schema->as_int64() != 1) invalid();
    const json::Value* hosts_value = root.find("hosts");
    if (hosts_value == nullptr || !hosts_value->is_object()) invalid();
    const json::Object& hosts_object = hosts_value->as_object();
    if (hosts_object.size() != HOST_ROLE_COUNT) invalid();
    std::array<std::string, HOST_ROLE_COUNT> hosts;
    // Filled by key, so the order of members in the file does not matter.
    for (std::size_t i = 0; i < HOST_ROLE_COUNT; ++i) hosts[i] = member_text(hosts_object, ROLE_KEYS[i]);
    return FirstPartyHosts(member_text(root, "firstPartyDomain"), member_text(root, "betaDomain"),
                           std::move(hosts));
}

FirstPartyHosts FirstPartyHosts::load_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = files::read_guarded(path, {.max_bytes = MAX_TABLE_BYTES}).bytes;
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::not_found) {
            throw FirstPartyHostsError("first-party host table was not found");
        }
        throw FirstPartyHostsError("first-party host table could not be read");
    }
    return parse(text);
}

bool FirstPartyHosts::contains(std::string_view normalized_host) const noexcept {
    // Bytes are compared as they stand, so "api.brackmoor.test." with its trailing dot would not
    // match.
    return inside(normalized_host, first_party_domain_) || inside(normalized_host, beta_domain_);
}

}  // namespace brackmoor
