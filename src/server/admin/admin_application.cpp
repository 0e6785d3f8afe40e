/*
 * Answers administrator HTTP requests about one account: reading its economy, granting an item,
 * changing the em balance, deleting gameplay state and resetting the password. A request passes
 * the transport policy, the bearer token, the path, the method, the account lookup and, where the
 * route asks for one, the idempotency key before its operation runs. Most failed checks throw a
 * Refusal, which handle turns into a JSON error at its end. Each response goes through one lambda
 * that appends an audit row, filled in step by step as the checks pass.
 */
#include "server/admin/admin_application.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/io_error.hpp"
#include "common/json/reader.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/accounts/errors.hpp"
#include "server/admin/admin_store.hpp"
#include "server/admin/admin_operations.hpp"
#include "server/app/private_account_api.hpp"
#include "server/app/transport.hpp"
#include "server/state/admin_operation_domain.hpp"
#include "server/state/admin_wallet_domain.hpp"

namespace brackmoor::server::admin {

namespace {

constexpr std::string_view ACCOUNTS_PREFIX = "/_admin/v1/accounts/";

// A refusal answered in the private JSON error form.
struct Refusal {
    int status;
    // Kept as a bare pointer while the exception travels, so it must be a string literal or
    // something that lives as long.
    const char* code;
};

// Cuts at the first ? or #, so "/_admin?x=1" gives "/_admin"; with neither, the search gives npos
// and the whole target is returned. Through it, handles claims targets with a query, which handle
// then refuses itself.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The value of the one header of this name; none when absent or repeated.
std::optional<std::string_view> single_header(const HeaderList& headers, std::string_view name, bool& repeated) {
    // A repeated header still yields its last value, so callers must test `repeated` as well as
    // the result.
    std::optional<std::string_view> found;
    // Reset on entry because handle passes the same variable for both of its header lookups.
    repeated = false;
    for (const auto& [key, value] : headers) {
        if (!ascii::iequals(key, name)) continue;
        if (found) repeated = true;
        found = value;
    }
    return found;
}

// Takes 5 as well as 5.5, since JSON integers and doubles arrive as different kinds; a string such
// as "5" is refused with 400.
double number_of(const json::Value& value) {
    if (value.is_int64()) return static_cast<double>(value.as_int64());
    if (value.is_double()) return value.as_double();
    throw Refusal{400, "invalid_request"};
}

// The body of a write: a strict JSON object with exactly these members.
json::Object body_object(std::string_view body, std::initializer_list<std::string_view> allowed) {
    // Checked before parsing, so an oversized body costs no parse and gets 413 instead of 400.
    if (body.size() > ADMIN_MAX_BODY_BYTES) throw Refusal{413, "request_too_large"};
    json::Value value;
    try {
        json::ReadOptions options;
        options.max_depth = 8;
        value = json::parse(body, options);
    } catch (const std::exception&) {
        throw Refusal{400, "invalid_request"};
    }
    // The names in `allowed` are alternatives: with "set" and "adjust", {"set": 5} passes, while
    // an object holding both, or an empty one, is refused. Callers rely on the single member when
    // they dereference begin().
    if (!value.is_object() || value.as_object().size() != 1) throw Refusal{400, "invalid_request"};
    for (const auto& [key, member] : value.as_object()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) throw Refusal{400, "invalid_request"};
    }
    return value.as_object();
}

// Microseconds since the clock's epoch, so 1.5 seconds gives 1500000. A null clock means the
// system clock.
std::int64_t now_us(const Clock* clock) {
    const auto now = clock != nullptr ? clock->now() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

}  // namespace

AdminToken AdminToken::from_secret(std::string_view secret) {
    // Drops a single trailing newline, as a secret read from a text file often has. A second one
    // stays and is refused below.
    if (!secret.empty() && secret.back() == '\n') secret.remove_suffix(1);
    if (secret.size() < ADMIN_TOKEN_MIN_BYTES || secret.size() > ADMIN_TOKEN_MAX_BYTES) throw AdminTokenError();
    for (char c : secret) {
        // Accepts printable ASCII without the space. Bytes from 0x80 up are refused whether char
        // is signed, where they are negative, or unsigned, where they exceed 0x7e.
        if (c < 0x21 || c > 0x7e) throw AdminTokenError();
    }
    return AdminToken(crypto::sha256_hex(secret, crypto::HexCase::lower));
}

// Compares digests, so both sides have the same length however long the presented token is. The
// hex case must stay the one from_secret uses, or no token would match.
bool AdminToken::matches(std::string_view presented) const {
    return crypto::constant_time_equal(crypto::sha256_hex(presented, crypto::HexCase::lower), digest_);
}

// Each part is preceded by its length, so bytes cannot move from one part to the next unnoticed:
// "ab" and "c" frame as 2:ab1:c, "a" and "bc" as 1:a2:bc. The body counts byte for byte, so the
// same JSON with other spacing gives another digest.
std::string admin_request_sha256(std::string_view method, std::string_view path, std::string_view body) {
    std::string framed;
    for (std::string_view part : {method, path, body}) {
        framed += std::to_string(part.size());
        framed += ':';
        framed += part;
    }
    return crypto::sha256_hex(framed, crypto::HexCase::upper);
}

AdminHttpApplication::AdminHttpApplication(AdminApplicationCollaborators collaborators)
    : c_(std::move(collaborators)) {
    // The clock is not required here, because now_us falls back to the system clock.
    if (!c_.policy || !c_.token || !c_.store || !c_.account_service || !c_.operations) {
        throw std::invalid_argument("administrator application is invalid");
    }
}

bool AdminHttpApplication::handles(std::string_view target) {
    const std::string_view path = path_of(target);
    // The bare "/_admin" is claimed too; handle answers it with 404 once transport and bearer have
    // passed.
    return path == "/_admin" || path.starts_with(ADMIN_PREFIX);
}

Response AdminHttpApplication::handle(std::string_view method, std::string_view, std::string_view target,
                                      const HeaderList& headers, std::string_view body,
                                      const RequestTransportContext* transport) {
    AuditRow audit;
    audit.at_us = now_us(c_.clock.get());
    // At most 16 bytes of the method are kept, which bounds what a caller can put into the audit
    // row.
    audit.method = std::string(method.substr(0, 16));
    // Stays "-" in the row when the request is refused before a route is matched.
    audit.operation = "-";
    // Works on `audit` by reference, so a row carries whatever was filled in by then; fields must
    // be set before the call. A response of 400 or above goes out even when its row cannot be
    // stored.
    auto answer = [&](Response response) {
        audit.status = response.status;
        try {
            c_.store->append_audit(audit);
        } catch (const AdminStoreError&) {
            // An operation that cannot be audited is not answered as done.
            if (response.status < 400) return detail::private_error(503, "audit_unavailable");
        }
        return response;
    };
    try {
        // The transport rule first, then the bearer.
        if (transport == nullptr) throw Refusal{403, "forbidden"};
        const accounts::AdminTransportFacts facts{transport->peer_address(), transport->client_address(),
                                                  transport->via_trusted_proxy()};
        try {
            c_.policy->authorize(&facts);
        } catch (const accounts::AdminTransportError&) {
            throw Refusal{403, "forbidden"};
        }
        bool repeated = false;
        const std::optional<std::string_view> authorization = single_header(headers, "Authorization", repeated);
        constexpr std::string_view SCHEME = "Bearer ";
        // The length test comes first: a bare "Bearer " has 7 bytes and is refused as having no
        // token, and the later substr calls always start within the value.
        if (!authorization || repeated || authorization->size() <= SCHEME.size() ||
            !ascii::iequals(authorization->substr(0, SCHEME.size()), SCHEME) ||
            !c_.token->matches(authorization->substr(SCHEME.size()))) {
            // Answered directly because a Refusal has no room for the WWW-Authenticate header.
            return answer(detail::private_error(401, "unauthorized", {{"WWW-Authenticate", "Bearer"}}));
        }

        // Refusing a query or fragment makes the target and the path the same, so routing and the
        // request digest see identical text. Coming after the bearer check, this and the later
        // answers reach only callers holding the token.
        if (target.find_first_of("?#") != std::string_view::npos) throw Refusal{400, "invalid_request"};
        const std::string_view path = target;
        if (!path.starts_with(ACCOUNTS_PREFIX)) throw Refusal{404, "not_found"};
        const std::string_view rest = path.substr(ACCOUNTS_PREFIX.size());
        // Splits at the first slash; a further one stays in the operation, so "economy/" matches
        // no route and gets 404.
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) throw Refusal{404, "not_found"};
        const std::string account_id(rest.substr(0, slash));
        const std::string_view operation = rest.substr(slash + 1);
        if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) throw Refusal{404, "not_found"};
        struct RouteRow {
            std::string_view name;
            std::string_view method;
            // Whether the route demands an Idempotency-Key, not whether it changes anything: the
            // gameplay-state and password routes do change state and have false here.
            bool write;
        };
        static constexpr RouteRow ROUTES[] = {{"economy", "GET", false},
                                              {"entitlements", "POST", true},
                                              {"em-balance", "POST", true},
                                              {"gameplay-state", "DELETE", false},
                                              {"password", "PUT", false}};
        const RouteRow* route = nullptr;
        for (const RouteRow& row : ROUTES) {
            if (row.name == operation) route = &row;
        }
        if (route == nullptr) throw Refusal{404, "not_found"};
        // Set before the method check, so a 405 is audited under the operation's name.
        audit.operation = std::string(route->name);
        if (method != route->method) throw Refusal{405, "method_not_allowed"};

        // The account must exist before any lease is taken.
        std::optional<accounts::Account> account;
        try {
            // A failed lookup gives 503 and a missing account 404, so a storage failure is not
            // mistaken for an unknown account.
            account = c_.account_service->account_by_id(account_id);
        } catch (const std::exception&) {
            throw Refusal{503, "state_unavailable"};
        }
        if (!account) throw Refusal{404, "account_not_found"};
        // Filled in only once the account is known to exist; a request for an unknown id leaves
        // its row without one.
        audit.account_id = account_id;

        std::string operation_id;
        if (route->write) {
            const std::optional<std::string_view> key = single_header(headers, "Idempotency-Key", repeated);
            if (!key || repeated || !crypto::is_hex(*key, 64, crypto::HexCase::upper)) {
                throw Refusal{400, "invalid_idempotency_key"};
            }
            operation_id = std::string(*key);
            // Recorded before the operation runs, so a failed write carries its key in the audit
            // row too.
            audit.operation_id = operation_id;
        }

        if (route->name == "economy") {
            if (!body.empty()) throw Refusal{400, "invalid_request"};
            const AdminEconomy economy = c_.operations->admin_gameplay_economy(account_id);
            json::Array owned;
            for (const std::string& id : economy.owned_item_ids) owned.emplace_back(id);
            return answer(private_json(json::Value(json::Object{{"em", json::Value(economy.em_balance)},
                                                                {"ownedItemIds", json::Value(std::move(owned))},
                                                                {"revision", json::Value(economy.revision)}})));
        }
        if (route->name == "entitlements") {
            const json::Object request = body_object(body, {"item_id"});
            const json::Value& item_id = request.begin()->second;
            if (!item_id.is_int64()) throw Refusal{400, "invalid_request"};
            // The grant's username is the database's, never the request's.
            const AdminPurchaseMutationResult result = c_.operations->admin_grant_entitlement(
                account_id, account->username(), item_id.as_int64(), operation_id,
                admin_request_sha256(method, path, body));
            // Must precede answer, which stores the audit row as it stands at that moment.
            audit.replayed = result.replayed;
            return answer(private_json(json::Value(json::Object{{"changed", json::Value(result.changed)},
                                                                {"revision", json::Value(result.revision)},
                                                                {"replayed", json::Value(result.replayed)}})));
        }
        if (route->name == "em-balance") {
            const json::Object request = body_object(body, {"set", "adjust"});
            // Both names refer into `request`, which has to outlive them. body_object has already
            // limited the mode to "set" or "adjust", so whatever is not "set" below is an
            // adjustment.
            const auto& [mode, amount_value] = *request.begin();
            const double amount = number_of(amount_value);
            const std::string digest = admin_request_sha256(method, path, body);
            const AdminWalletResult result =
                mode == "set" ? c_.operations->admin_set_em_balance(account_id, amount, operation_id, digest)
                              : c_.operations->admin_adjust_em_balance(account_id, amount, operation_id, digest);
            audit.replayed = result.replayed;
            return answer(private_json(json::Value(json::Object{{"beforeEm", json::Value(result.before_em)},
                                                                {"afterEm", json::Value(result.after_em)},
                                                                {"revision", json::Value(result.revision)},
                                                                {"replayed", json::Value(result.replayed)}})));
        }
        if (route->name == "gameplay-state") {
            if (!body.empty()) throw Refusal{400, "invalid_request"};
            const bool removed = c_.operations->admin_delete_gameplay_state(account_id);
            return answer(private_json(json::Value(json::Object{{"removed", json::Value(removed)}})));
        }
        // password: the bearers live before the reset lose their runtime too.
        const json::Object request = body_object(body, {"password"});
        const json::Value& password = request.begin()->second;
        if (!password.is_string()) throw Refusal{400, "invalid_request"};
        std::vector<std::string> fingerprints;
        try {
            // Read before the password changes, so a failure here answers 503 with the old
            // password still in place.
            fingerprints = c_.account_service->live_session_fingerprints(account_id);
            c_.account_service->reset_password(account->username(), password.as_string());
        } catch (const accounts::AccountValidationError&) {
            throw Refusal{400, "invalid_password"};
        } catch (const std::exception&) {
            throw Refusal{503, "state_unavailable"};
        }
        // Reached only after the reset has succeeded. It stands outside the try above, so its
        // errors are mapped by the handlers at the end of handle and not all turned into 503.
        c_.operations->admin_invalidate_account_runtime(account_id, fingerprints);
        return answer(private_json(json::Value(json::Object{{"status", json::Value("ok")}})));
    } catch (const Refusal& refusal) {
        // Like the handlers below, it sends a fixed status and code, never the exception's own
        // text, and goes through answer so that the failure is audited.
        return answer(detail::private_error(refusal.status, refusal.code));
    } catch (const state::AdminOperationEvidenceConflictError&) {
        return answer(detail::private_error(409, "conflict"));
    } catch (const state::AdminEmAmountError&) {
        return answer(detail::private_error(400, "invalid_request"));
    } catch (const AdminGrantItemError&) {
        return answer(detail::private_error(400, "invalid_request"));
    } catch (const detail::AccountStateUnavailable&) {
        return answer(detail::private_error(503, "state_unavailable"));
    } catch (const IoError&) {
        return answer(detail::private_error(500, "state_write_failed"));
    } catch (...) {
        // Anything unlisted still leaves its audit row.
        return answer(detail::private_error(500, "internal_error"));
    }
}

}  // namespace brackmoor::server::admin
