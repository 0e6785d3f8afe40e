// The local account's own legacy wire identity and the projections that put
// it into the captured connect, Me/me and Me/poll templates, clearing the
// capture account's personal data. Each projection changes the document in
// place and only replaces values of keys the template already holds.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "server/launch/native_profile_preflight.hpp"

namespace brackmoor::server {
struct IssuedGameSession;
namespace accounts {
class AccountService;
}
}  // namespace brackmoor::server

namespace brackmoor::server::app {

inline constexpr std::string_view PRIVATE_JWT_ISSUER = "brackmoor-veltane-vessaline";
inline constexpr std::size_t MAX_JWT_ID_CHARS = 128;

// The one error of the identity projections; the dispatcher answers it 503
// contract_unavailable.
class PrivateIdentityError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class PrivateGameplayIdentity {
public:
    // Checks every field (the identity check of every projection).
    PrivateGameplayIdentity(std::string local_account_id, std::int64_t legacy_user_id, std::int64_t legacy_account_id,
                            std::string uuid, std::string handle, std::string hostname);

    const std::string& local_account_id() const noexcept { return local_account_id_; }
    std::int64_t legacy_user_id() const noexcept { return legacy_user_id_; }
    std::int64_t legacy_account_id() const noexcept { return legacy_account_id_; }
    const std::string& uuid() const noexcept { return uuid_; }
    const std::string& handle() const noexcept { return handle_; }
    const std::string& hostname() const noexcept { return hostname_; }

    // Runs the identity check again; PrivateIdentityError when it fails.
    void check() const;
    std::string to_string() const { return "PrivateGameplayIdentity(<validated>)"; }
    bool operator==(const PrivateGameplayIdentity&) const = default;

private:
    std::string local_account_id_;
    std::int64_t legacy_user_id_;
    std::int64_t legacy_account_id_;
    std::string uuid_;
    std::string handle_;
    std::string hostname_;
};

void apply_private_identity_to_connect(json::Value& payload, const PrivateGameplayIdentity& identity,
                                       std::string_view locale);
void apply_private_identity_to_me(json::Value& payload, const PrivateGameplayIdentity& identity,
                                  std::string_view locale, const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
void apply_private_identity_to_poll(json::Value& payload, const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// The launcher token's `account_id` and `user_id` become the legacy numbers.
void apply_private_identity_to_orvane_token(json::Value& payload, const PrivateGameplayIdentity& identity);

// The claims of a locally minted user JWT, in their fixed order; nothing of
// a captured token is copied. `jwt_id`: 1..128 characters.
json::Value private_jwt_claims(const PrivateGameplayIdentity& identity, std::int64_t issued_at, std::int64_t expires_at,
                               std::string_view jwt_id);

// The identity of an issued game session: account id and user name from the
// record, the legacy numbers and UUID from the account service.
// PrivateIdentityError "private gameplay identity is unavailable" without a
// service, without an account on the record, or when the read fails.
PrivateGameplayIdentity private_gameplay_identity(const IssuedGameSession& record,
                                                  accounts::AccountService* account_service);

// The three projections as the testing policy's binding calls them.
launch::IdentityProjectionOps private_identity_projection_ops(const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

}  // namespace brackmoor::server::app
