/*
 * Checks and carries the four strings that identify a seed policy. The constructor is the one
 * gate: the document parser tests only the shape and then constructs, so both ways in meet the
 * same field rules. All failures throw the same error without saying which field was wrong.
 * Writing a document and parsing it again gives an equal reference.
 */
#include "server/state/seed_policy_reference.hpp"

#include <ostream>

#include "common/crypto.hpp"

namespace brackmoor::server::state {
namespace {

// Explicit ranges keep the answer independent of the locale and refuse bytes outside ASCII.
bool lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 1 to 128 characters, first and last a lower-case letter or digit, the
// middle from the same alphabet plus `extra`.
bool is_name(std::string_view text, std::string_view extra) noexcept {
    if (text.empty() || text.size() > 128) return false;
    // With "._-" as extra, "a.b" is a name but ".a" and "a." are not. The empty check above must
    // come first, since front() and back() need a character.
    if (!lower_alnum(text.front()) || !lower_alnum(text.back())) return false;
    for (char c : text) {
        if (!lower_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// name "/v" version, version 1..999999999 without leading zeros.
bool is_schema(std::string_view text) noexcept {
    // Splits at the first slash; a second one would fall into the version and fail its digit test.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    if (!is_name(text.substr(0, slash), "._-")) return false;
    const auto rest = text.substr(slash + 1);
    // The upper limit is the "v" plus nine digits. "a/v10" passes, while "a/v" and "a/v01" are
    // refused.
    if (rest.size() < 2 || rest.size() > 10 || rest.front() != 'v') return false;
    const auto version = rest.substr(1);
    if (version.front() == '0') return false;
    for (char c : version) {
        if (!digit(c)) return false;
    }
    return true;
}

}  // namespace

AccountSeedPolicyReference::AccountSeedPolicyReference(std::string schema, std::string policy_id,
                                                       std::string content_sha256, std::string digest_format)
    : schema_(std::move(schema)),
      policy_id_(std::move(policy_id)),
      content_sha256_(std::move(content_sha256)),
      digest_format_(std::move(digest_format)) {
    // Tests the members, not the parameters, which have already been moved from. Throwing here
    // means no object comes into being with a bad field.
    if (!is_schema(schema_) || !is_name(policy_id_, "._:-") || !crypto::is_hex(content_sha256_, 64, crypto::HexCase::upper) ||
        digest_format_ != DIGEST_FORMAT) {
        throw AccountSeedPolicyReferenceError();
    }
}

json::Value AccountSeedPolicyReference::document() const {
    json::Object out;
    out.insert_or_assign("schema", schema_);
    out.insert_or_assign("policyId", policy_id_);
    out.insert_or_assign("digestFormat", digest_format_);
    out.insert_or_assign("contentSha256", content_sha256_);
    return json::Value(std::move(out));
}

std::ostream& operator<<(std::ostream& out, const AccountSeedPolicyReference& reference) {
    return out << reference.to_string();
}

AccountSeedPolicyReference account_seed_policy_reference_from_document(const json::Value& value) {
    static constexpr std::string_view keys[] = {"schema", "policyId", "digestFormat", "contentSha256"};
    if (!value.is_object()) throw AccountSeedPolicyReferenceError();
    const auto& object = value.as_object();
    // Four members in total plus the four lookups below leave no room for an extra key.
    if (object.size() != 4) throw AccountSeedPolicyReferenceError();
    for (auto key : keys) {
        const auto* member = object.find(key);
        if (member == nullptr || !member->is_string()) throw AccountSeedPolicyReferenceError();
    }
    // The constructor takes the content digest before the digest format, the reverse of the
    // document order. All are strings, so a swap would compile and then fail validation.
    return AccountSeedPolicyReference(object.at("schema").as_string(), object.at("policyId").as_string(),
                                      object.at("contentSha256").as_string(),
                                      object.at("digestFormat").as_string());
}

}  // namespace brackmoor::server::state

// Covers the same four strings that operator== compares, so equal references hash alike; a field
// added to one must not be left out of the other.
std::size_t std::hash<brackmoor::server::state::AccountSeedPolicyReference>::operator()(
    const brackmoor::server::state::AccountSeedPolicyReference& r) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(r.schema());
    for (const std::string* part : {&r.policy_id(), &r.content_sha256(), &r.digest_format()}) {
        // Mixing in shifted copies of the seed makes the result depend on the order of the fields.
        seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
