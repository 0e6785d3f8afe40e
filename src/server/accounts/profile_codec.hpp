// How display names are stored: the repository keeps the envelope that a
// profile codec makes of a name, never the name itself.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace brackmoor::server::accounts {

// The stored form of one display name; the payload is hidden and not compared.
struct ProfileEnvelope {
    std::string format;
    std::int64_t version = 0;
    std::optional<std::string> key_id;
    std::string payload;
    friend bool operator==(const ProfileEnvelope& a, const ProfileEnvelope& b) {
        return a.format == b.format && a.version == b.version && a.key_id == b.key_id;
    }
};
std::ostream& operator<<(std::ostream& out, const ProfileEnvelope&);

// AccountStorageError "profile protection envelope is invalid" unless every
// field keeps its rule.
void validate_profile_envelope(const ProfileEnvelope& envelope);

class ProfileCodec {
public:
    virtual ~ProfileCodec() = default;
    virtual ProfileEnvelope protect(const std::string& display_name) const = 0;
    virtual std::string reveal(const ProfileEnvelope& envelope) const = 0;
};

// The default codec: the NFC display name as UTF-8, format "plain-utf8" v1.
class PlaintextProfileCodec final : public ProfileCodec {
public:
    ProfileEnvelope protect(const std::string& display_name) const override;
    std::string reveal(const ProfileEnvelope& envelope) const override;
};

}  // namespace brackmoor::server::accounts
