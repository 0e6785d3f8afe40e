// The immutable identity of the new-account seed policy assigned to one
// account at registration: schema, policy id, digest format and content
// digest. It names a policy without depending on any policy's code.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::string_view DIGEST_FORMAT = "sha256-canonical-json-v1";

class AccountSeedPolicyReference {
public:
    // Validates every field; AccountSeedPolicyReferenceError otherwise.
    AccountSeedPolicyReference(std::string schema, std::string policy_id, std::string content_sha256,
                               std::string digest_format = std::string(DIGEST_FORMAT));

    const std::string& schema() const noexcept { return schema_; }
    const std::string& policy_id() const noexcept { return policy_id_; }
    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& digest_format() const noexcept { return digest_format_; }

    // {"schema", "policyId", "digestFormat", "contentSha256"} in that order.
    json::Value document() const;

    // Never shows the field values.
    std::string to_string() const { return "AccountSeedPolicyReference(<validated>)"; }

    friend bool operator==(const AccountSeedPolicyReference&, const AccountSeedPolicyReference&) = default;
    friend std::strong_ordering operator<=>(const AccountSeedPolicyReference&,
                                            const AccountSeedPolicyReference&) = default;

private:
    std::string schema_;
    std::string policy_id_;
    std::string content_sha256_;
    std::string digest_format_;
};

std::ostream& operator<<(std::ostream& out, const AccountSeedPolicyReference& reference);

// Parses the document form: exactly the four text members.
AccountSeedPolicyReference account_seed_policy_reference_from_document(const json::Value& value);

}  // namespace brackmoor::server::state

template <>
struct std::hash<brackmoor::server::state::AccountSeedPolicyReference> {
    std::size_t operator()(const brackmoor::server::state::AccountSeedPolicyReference& r) const noexcept;
};
