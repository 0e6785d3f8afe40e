// The captured contract store: the verified captured responses of the
// first-party hosts, indexed by (method, host, exact path), loaded once at
// start-up and never changed. Every generated answer starts from one of them
// and a request no generated handler answers is replayed from them.
//
// Nothing about a request is kept after loading except method, host and path;
// no error names a path, a URL, a header value or a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server {

inline constexpr std::size_t MAX_CONTRACT_ROOTS = 32;
inline constexpr std::size_t MAX_CONTRACT_MANIFEST_BYTES = 4'194'304;
inline constexpr std::size_t MAX_CONTRACT_FLOWS = 4'096;
inline constexpr std::int64_t MAX_CONTRACT_BODY_BYTES = 33'554'432;
inline constexpr std::int64_t MAX_CONTRACT_ROOT_DECLARED_BYTES = 268'435'456;
inline constexpr std::int64_t MAX_CONTRACT_KEPT_BYTES = 536'870'912;
inline constexpr std::string_view CONTRACT_MANIFEST_NAME = "manifest.private.json";
inline constexpr std::string_view ACCOUNT_SUBJECT_TAG = "brackmoor-veltane-account-v1";

// The one error of the loaders; its message is a fixed sentence.
class ContractLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that cannot be split as a URL reference (an authority with an
// unbalanced "[").
class UrlSplitError : public std::invalid_argument {
public:
    UrlSplitError() : std::invalid_argument("Invalid IPv6 URL") {}
};

// A lower-case DNS host without port, or "" for anything that is not one.
std::string normalize_host(std::string_view value);
// The path of a request target or URL, case and escapes kept, never empty.
// Throws UrlSplitError.
std::string normalize_path(std::string_view value);
// Whether a normalised host lies in the first-party or beta domain.
bool is_first_party_host(std::string_view host,
                         const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// The tagged fingerprint of a captured account id (decimal digits).
std::string subject_fingerprint_of(std::string_view decimal_id);

struct ContractKey {
    std::string method;  // upper case
    std::string host;    // normalised
    std::string path;    // normalised, case kept
    bool operator==(const ContractKey&) const = default;
};

// The same key over borrowed text: a request is looked up without copying.
struct ContractKeyView {
    std::string_view method;
    std::string_view host;
    std::string_view path;
    ContractKeyView(std::string_view m, std::string_view h, std::string_view p) noexcept
        : method(m), host(h), path(p) {}
    ContractKeyView(const ContractKey& key) noexcept : method(key.method), host(key.host), path(key.path) {}
    bool operator==(const ContractKeyView&) const = default;
};

struct ContractKeyHash {
    using is_transparent = void;
    std::size_t operator()(ContractKeyView key) const noexcept;
};

struct ContractKeyEqual {
    using is_transparent = void;
    bool operator()(ContractKeyView a, ContractKeyView b) const noexcept { return a == b; }
};

// One captured response, immutable.
struct ContractResponse {
    std::int64_t sequence = 0;
    std::string method;
    std::string host;
    std::string path;
    int status = 200;
    HeaderList headers;  // filtered, captured order and name case
    std::string body;    // bytes exactly as verified
};

class ContractStore {
public:
    // Later roots override earlier ones. `fallback_subject` is the subject
    // fingerprint used when no root holds a captured Me/me response.
    static ContractStore load_many(std::span<const std::filesystem::path> roots,
                                   std::optional<std::string> fallback_subject = std::nullopt,
                                   const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
    static ContractStore load(const std::filesystem::path& root,
                              std::optional<std::string> fallback_subject = std::nullopt,
                              const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

    // Normalises the method, the Host value and the request target; nullptr
    // when nothing is stored under that key. Never throws for a bad target.
    const ContractResponse* get(std::string_view method, std::string_view host,
                                std::string_view target) const;
    // For a key that is already normalised.
    const ContractResponse* find(ContractKeyView key) const;

    std::size_t count() const noexcept { return responses_.size(); }
    std::vector<ContractKey> routes() const;

    const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }
    const std::filesystem::path& root() const noexcept { return roots_.back(); }
    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }
    const FirstPartyHosts& hosts() const noexcept { return hosts_; }

    // Names only how many roots and responses there are.
    std::string to_string() const;

private:
    using Map = std::unordered_map<ContractKey, ContractResponse, ContractKeyHash, ContractKeyEqual>;
    ContractStore(std::vector<std::filesystem::path> roots, Map responses, std::string subject,
                  FirstPartyHosts hosts);

    std::vector<std::filesystem::path> roots_;
    Map responses_;
    std::string subject_fingerprint_;
    FirstPartyHosts hosts_;
};

namespace detail {

// Whether a captured Location value may be replayed.
bool location_is_replayable(std::string_view value, const FirstPartyHosts& hosts);

}  // namespace detail

}  // namespace brackmoor::server
