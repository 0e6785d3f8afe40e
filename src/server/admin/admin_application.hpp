// The administrator HTTP application: mounted in front of every other gate,
// it answers /_admin/v1/accounts/{account_id}/... for requests that came
// through a trusted proxy peer from an allowed network and carry the
// operator's bearer token. Every request, refused or not, leaves one audit
// row; nothing else is written for a refusal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/app/app.hpp"

namespace brackmoor::server {
class AdminOperations;
namespace accounts {
class AccountService;
class AdminAccessPolicy;
}  // namespace accounts
}  // namespace brackmoor::server

namespace brackmoor::server::admin {

class AdminStore;

inline constexpr std::string_view ADMIN_PREFIX = "/_admin/";
inline constexpr std::size_t ADMIN_TOKEN_MIN_BYTES = 32;
inline constexpr std::size_t ADMIN_TOKEN_MAX_BYTES = 256;
inline constexpr std::size_t ADMIN_MAX_BODY_BYTES = 4096;

// "administrator token is invalid" (its text is never shown).
class AdminTokenError : public std::invalid_argument {
public:
    AdminTokenError() : std::invalid_argument("administrator token is invalid") {}
};

// The operator's token, held only as its SHA-256: 32 to 256 printable ASCII
// characters (one final line feed of the file is not part of it).
class AdminToken {
public:
    static AdminToken from_secret(std::string_view secret);
    // Constant time over the digests.
    bool matches(std::string_view presented) const;
    std::string to_string() const { return "AdminToken(<redacted>)"; }

private:
    explicit AdminToken(std::string digest) : digest_(std::move(digest)) {}
    std::string digest_;
};

struct AdminApplicationCollaborators {
    std::shared_ptr<const accounts::AdminAccessPolicy> policy;
    std::shared_ptr<const AdminToken> token;
    std::shared_ptr<AdminStore> store;
    std::shared_ptr<accounts::AccountService> account_service;
    // The protocol application's account operations.
    std::shared_ptr<const AdminOperations> operations;
    std::shared_ptr<const Clock> clock;
};

class AdminHttpApplication final : public AdminApplication {
public:
    explicit AdminHttpApplication(AdminApplicationCollaborators collaborators);

    bool handles(std::string_view target) override;
    Response handle(std::string_view method, std::string_view host, std::string_view target,
                    const HeaderList& headers, std::string_view body,
                    const RequestTransportContext* transport) override;

private:
    AdminApplicationCollaborators c_;
};

// The request digest an Idempotency-Key is bound to: upper-case SHA-256 of
// the method, the path and the body, each preceded by its length.
std::string admin_request_sha256(std::string_view method, std::string_view path, std::string_view body);

}  // namespace brackmoor::server::admin
