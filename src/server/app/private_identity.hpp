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

namespace brackmoor::server::app {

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

// The three projections as the testing policy's binding calls them.
launch::IdentityProjectionOps private_identity_projection_ops(const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

}  // namespace brackmoor::server::app
