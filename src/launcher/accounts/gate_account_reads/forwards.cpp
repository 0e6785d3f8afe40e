/*
 * Carries a player's requests to the game service in three ways: a relayed request, a purchase and
 * a trophy image. Each public method hands a BridgeCalls record to its _through partner, which
 * does the work and turns failures, thrown ones included, into a reason code. The partners share
 * one path: refuse early, bind the credential to get a generation, acquire a session, send, then
 * check the reply before passing it on. A 401 that mentions invalid_session drops the cached
 * session and allows one more round.
 */
#include <algorithm>
#include <cmath>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/accounts/gate_account_reads/forwards.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Empty text does not count as digits, so a missing id, which field_text reads as "", is refused
// by the same test as a malformed one.
bool is_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text a form value reads as; a list (a repeated field) or any other
// kind reads as something no rule accepts.
std::optional<std::string> field_text(const Value* value) {
    // Absent and null both read as empty text, not as nullopt; nullopt is kept for kinds that
    // cannot be a form value, such as a list.
    if (value == nullptr || value->is_null()) return std::string();
    if (value->is_string()) return value->as_string();
    if (value->is_integer()) return value->integer_text();
    return std::nullopt;
}

std::string stripped(const std::string& text) {
    try {
        return std::string(text::strip(text));
    } catch (const std::exception&) {
        return text;  // not UTF-8: no rule accepts it anyway
    }
}

// Picks out the values that leave the wallet at its default: absent, null, false, "", 0, 0.0 and
// an empty list or object. An integer too large for int64 reaches the last line and counts as
// given.
bool is_falsy(const Value* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_bool()) return !value->as_bool();
    if (value->is_string()) return value->as_string().empty();
    if (value->is_int64()) return value->as_int64() == 0;
    if (value->is_double()) return value->as_double() == 0.0;
    if (value->is_array()) return value->as_array().empty();
    if (value->is_object()) return value->as_object().empty();
    return false;
}

// Length header: one to ten decimal digits without a leading zero, or "0".
std::optional<std::uint64_t> declared_length(std::string_view text) {
    // The ten-digit cap comes before the arithmetic, so the largest result is 9,999,999,999 and
    // the 64-bit sum below cannot overflow.
    if (text.empty() || text.size() > 10 || !is_ascii_digits(text)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    // Builds the number digit by digit: "1024" goes 1, 10, 102, 1024.
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Returns each value whose header name matches without regard to case, instead of the first one,
// so that the caller can refuse a reply that repeats a header.
std::vector<std::string> header_values(const platform::HttpHeaders& headers, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.push_back(value);
    }
    return values;
}

}  // namespace

std::string encode_form(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each pair writes at least its '=', so an empty string here means the first pair. A
        // purchase of five comes out as item_id=42&amount=5&wallet=GOLD.
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// Builds a new form from the few names it knows and drops the rest of the input. The values it
// lets through are digits or fixed words, which is what allows encode_form to skip escaping.
CanonicalWrite canonical_write_fields(std::string_view path, const Value& fields) {
    const bool bundle = path == BUY_BUNDLE_PATH;
    // This test comes before the path is fully checked, so a form that is not an object gives
    // bad_item even on a path that is neither purchase route.
    if (!fields.is_object()) return {std::nullopt, bundle ? "bad_bundle" : "bad_item"};
    if (bundle) {
        const std::optional<std::string> id = field_text(fields.find("bundle_id"));
        // The digits are checked on the stripped text, and the same stripped text is sent: " 42 "
        // becomes "42". A repeated field arrives as a list, which field_text answers with nullopt,
        // so it is refused here.
        if (!id || !is_ascii_digits(stripped(*id))) return {std::nullopt, "bad_bundle"};
        return {FormFields{{"bundle_id", stripped(*id)}}, "ok"};
    }
    if (path != BUY_PATH) return {std::nullopt, "unknown_route"};
    const std::optional<std::string> item = field_text(fields.find("item_id"));
    if (!item || !is_ascii_digits(stripped(*item))) return {std::nullopt, "bad_item"};
    std::string amount = "1";
    // Absent, null and "" keep the default of one. A blank such as " " counts as given, strips to
    // "" and is refused below.
    if (const Value* given = fields.find("amount"); given != nullptr && !given->is_null() &&
                                                    !(given->is_string() && given->as_string().empty())) {
        const std::optional<std::string> text = field_text(given);
        const std::string value = text ? stripped(*text) : std::string();
        // The comparison is on text, so the integer 5 and " 5 " both pass as "5", while "05" and
        // "2" do not.
        if (!text || (value != "1" && value != "5" && value != "10")) return {std::nullopt, "multiunit_unsupported"};
        amount = value;
    }
    std::string wallet = "GOLD";
    // The default is wider here than for amount: false, 0 and empty containers also mean GOLD. A
    // blank " " is not empty, so it strips to "" and ends as bad_wallet.
    if (const Value* given = fields.find("wallet"); !is_falsy(given)) {
        const std::optional<std::string> text = field_text(given);
        std::string value;
        if (text) {
            try {
                // Case is folded before the comparison, so "silver" is sent as "SILVER". Text that
                // cannot be folded throws, leaves the value empty and fails the test below.
                value = text::upper(stripped(*text));
            } catch (const std::exception&) {
                value.clear();
            }
        }
        if (value != "GOLD" && value != "SILVER") return {std::nullopt, "bad_wallet"};
        wallet = value;
    }
    return {FormFields{{"item_id", stripped(*item)}, {"amount", amount}, {"wallet", wallet}}, "ok"};
}

// ---- Forward ---------------------------------------------------------------------------

ForwardOutcome AccountReadProxy::forward(std::string_view path, std::string_view raw, const Value* account,
                                         std::optional<std::string_view> content_type, std::string_view method) {
    BridgeCalls calls;
    ForwardOutcome outcome = forward_through(path, raw, account, content_type, method, calls);
    // The returns in forward_through build their outcomes without calls, so the record is attached
    // here once, whichever return was taken.
    outcome.calls = calls;
    return outcome;
}

// Relays one request and returns the parsed body. The checks run in the order route, enabled,
// account, link, so an unknown path answers 404 even when the bridge is off or nobody is signed
// in.
ForwardOutcome AccountReadProxy::forward_through(std::string_view path, std::string_view raw, const Value* account,
                                                 std::optional<std::string_view> content_type, std::string_view method,
                                                 BridgeCalls& calls) {
    try {
        const std::optional<BridgeRoute> route = forward_route(path, method);
        if (!route) return {false, 404, std::nullopt, "unknown_route"};
        if (!enabled()) return {false, 503, std::nullopt, "disabled"};
        if (account == nullptr) return {false, 401, std::nullopt, "signed_out"};
        const BridgeAccount who = BridgeAccount::from_record(*account);
        if (!who.linked()) return {false, 401, std::nullopt, "no_compat_link"};
        // The generation goes with the linked id into the session calls below, which ties them to
        // the credential this request came with.
        const std::uint64_t generation = bind_credential(who.linked_id, who.bearer);
        std::string failed;  // the session a 401 invalid_session refused
    // The second round is entered only through the continue below; each other branch returns.
    for (int attempt = 0; attempt < 2; ++attempt) {
            OpenerResponse response;
            std::string session;
            try {
                // The first round passes false and a null pointer. The second passes true and the
                // session that was just refused.
                const std::optional<std::string> acquired =
                    acquire_session(who.linked_id, who.bearer, generation, attempt == 1, failed.empty() ? nullptr : &failed, &calls);
                if (!acquired) return {false, 503, std::nullopt, "no_game_session"};
                session = *acquired;
                platform::HttpHeaders headers = gameplay_headers(route->host, session);
                headers.emplace_back("Content-Type", std::string(content_type.value_or(DEFAULT_FORM_CONTENT_TYPE)));
                const bool post = route->method == "POST";
                // The raw body goes out only with a POST; for another method it is left out even
                // when the caller supplied one.
                response = opener_(std::string(route->method), gameplay_url(path), headers,
                                   post ? std::optional<std::string>(std::string(raw)) : std::nullopt, timeout_);
            } catch (const std::exception&) {
                return {false, 503, std::nullopt, "unreachable"};
            }
            // Applies to the first round only. A second refusal, or a 401 for another cause, falls
            // through to the next test and is reported as status_401.
            if (response.status == 401 && attempt == 0 && contains_bytes(response.body, "invalid_session")) {
                // The session is declared outside the inner try so that it is still at hand here,
                // after the send.
                forget_cached_session(who.linked_id, generation, session);
                failed = session;
                continue;
            }
            if (response.status != 200) {
                // The service's own status is passed on: a 429 gives status 429 and reason
                // status_429.
                return {false, response.status, std::nullopt, "status_" + std::to_string(response.status)};
            }
            // Size is tested before parsing, so an oversized body is never handed to the parser.
            if (response.body.size() > MAX_BODY_BYTES) return {false, 502, std::nullopt, "oversize"};
            std::optional<Value> parsed = parse_bridge_body(response.body);
            if (!parsed) return {false, 502, std::nullopt, "unparsable"};
            if (!route->shape(*parsed)) return {false, 502, std::nullopt, "bad_shape"};
            // A successful parse does not rule out infinities or NaN, so the whole tree is
            // searched before the body is handed on.
            if (holds_non_finite(*parsed)) return {false, 502, std::nullopt, "unparsable"};
            return {true, 200, std::move(parsed), "ok"};
        }
    } catch (...) {
        return {false, 503, std::nullopt, "unreachable"};
    }
    return {false, 503, std::nullopt, "unreachable"};
}

// ---- Purchase write-through ---------------------------------------------------------------

WriteOutcome AccountReadProxy::write(std::string_view path, const Value& fields, const Value* account) {
    BridgeCalls calls;
    WriteOutcome outcome = write_through(path, fields, account, calls);
    outcome.calls = calls;
    return outcome;
}

// Sends one purchase. The outcome is delivered only if the reply is a 200 holding an object whose
// success is true and whose price is a finite number; other endings carry a reason.
WriteOutcome AccountReadProxy::write_through(std::string_view path, const Value& fields, const Value* account,
                                             BridgeCalls& calls) {
    const std::string route_name(path);
    // Records the reason under the route and passes the outcome through, so a return can note and
    // answer in one step. The four refusals before the link check skip it and leave no note.
    const auto noted = [&](WriteOutcome outcome) {
        notes_->record(route_name, outcome.reason, "write");
        return outcome;
    };
    try {
        if (!enabled()) return {false, std::nullopt, "disabled"};
        if (!writes_enabled()) return {false, std::nullopt, "writes_disabled"};
        if (!is_write_path(path)) return {false, std::nullopt, "unknown_route"};
        if (account == nullptr) return {false, std::nullopt, "signed_out"};
        const BridgeAccount who = BridgeAccount::from_record(*account);
        if (!who.linked()) return noted({false, std::nullopt, "no_compat_link"});
        // The form is settled before a credential is bound or a session acquired, so a bad form is
        // refused without sending anything.
        const CanonicalWrite form = canonical_write_fields(path, fields);
        if (!form.fields) return noted({false, std::nullopt, form.reason});
        const std::string body = encode_form(*form.fields);
        try {
            const std::uint64_t generation = bind_credential(who.linked_id, who.bearer);
            std::string failed;  // the session a 401 invalid_session refused
    for (int attempt = 0; attempt < 2; ++attempt) {
                const std::optional<std::string> session =
                    acquire_session(who.linked_id, who.bearer, generation, attempt == 1, failed.empty() ? nullptr : &failed, &calls);
                if (!session) return noted({false, std::nullopt, "no_game_session"});
                platform::HttpHeaders headers = gameplay_headers(HostRole::api, *session);
                headers.emplace_back("Content-Type", std::string(DEFAULT_FORM_CONTENT_TYPE));
                // Sent once: the stock request has no idempotency token, so a
                // second send after a committed grant would charge again.
                const OpenerResponse response = opener_("POST", gameplay_url(path), headers, body, timeout_);
                // A 401 is retried only when it names invalid_session on the first round;
                // otherwise it ends as unauthorized.
                if (response.status == 401) {
                    // The service checks the session before it grants
                    // anything, so this retry cannot charge twice.
                    if (attempt == 0 && contains_bytes(response.body, "invalid_session")) {
                        forget_cached_session(who.linked_id, generation, *session);
                failed = *session;
                        continue;
                    }
                    return noted({false, std::nullopt, "unauthorized"});
                }
                if (response.status == 404) return noted({false, std::nullopt, "store_disabled"});
                if (response.status != 200) {
                    return noted({false, std::nullopt, "status_" + std::to_string(response.status)});
                }
                if (response.body.size() > MAX_WRITE_BODY_BYTES) return noted({false, std::nullopt, "oversize"});
                const std::optional<Value> parsed = parse_bridge_body(response.body);
                if (!parsed) return noted({false, std::nullopt, "unparsable"});
                if (!parsed->is_object()) return noted({false, std::nullopt, "bad_shape"});
                // The price is read before success is looked at, so that a refusal can still carry
                // the number the service quoted.
                std::optional<Value> price;
                // A price given as text, such as "100", is not taken, and neither is an infinite
                // or NaN double.
                if (const Value* given = parsed->find("price");
                    given != nullptr && (given->is_integer() || (given->is_double() && std::isfinite(given->as_double())))) {
                    price = *given;
                }
                const Value* success = parsed->find("success");
                // Success must be the boolean true. A missing member, 1 or "true" all count as a
                // refusal.
                if (success == nullptr || !success->is_bool() || !success->as_bool()) {
                    return noted({false, price, "refused"});
                }
                if (!price) return noted({false, std::nullopt, "bad_shape"});
                return noted({true, price, "ok"});
            }
        } catch (const BridgeTransportError&) {
            // The handler sits outside the loop, so a failed send is not repeated. The failure
            // alone does not tell whether the service had already acted on the purchase.
            return noted({false, std::nullopt, "unreachable"});
        } catch (const std::exception&) {
            return noted({false, std::nullopt, "exception"});
        }
    } catch (...) {
        // Catches what the inner handlers do not cover, such as a throw while reading the account
        // or checking the form. This ending is not noted.
        return {false, std::nullopt, "exception"};
    }
    return {false, std::nullopt, "exception"};
}

// ---- Trophy media -----------------------------------------------------------------------------

MediaOutcome AccountReadProxy::media(std::string_view target, const Value* account) {
    BridgeCalls calls;
    MediaOutcome outcome = media_through(target, account, calls);
    outcome.calls = calls;
    return outcome;
}

// Fetches one image and passes it on only if its type, length, cache rule, ETag and end markers
// agree with what the route promises. A reply that fails these checks becomes a 502, not a partial
// result.
MediaOutcome AccountReadProxy::media_through(std::string_view target, const Value* account, BridgeCalls& calls) {
    try {
        if (!is_trophy_media_image_route(target)) return {false, 404, std::nullopt, std::nullopt, "unknown_route"};
        if (!enabled()) return {false, 503, std::nullopt, std::nullopt, "disabled"};
        if (account == nullptr) return {false, 401, std::nullopt, std::nullopt, "signed_out"};
        const BridgeAccount who = BridgeAccount::from_record(*account);
        if (!who.linked()) return {false, 401, std::nullopt, std::nullopt, "no_compat_link"};
        // Takes up to 64 characters after the last slash and drops what follows them. It relies on
        // the route check above for the target's form. In quotes, this text is the ETag the reply
        // must carry.
        const std::string digest(target.substr(target.rfind('/') + 1, 64));
        const std::string etag = "\"" + digest + "\"";
        const std::uint64_t generation = bind_credential(who.linked_id, who.bearer);
        std::string failed;  // the session a 401 invalid_session refused
    for (int attempt = 0; attempt < 2; ++attempt) {
            MediaTransportResponse response;
            std::string session;
            try {
                const std::optional<std::string> acquired =
                    acquire_session(who.linked_id, who.bearer, generation, attempt == 1, failed.empty() ? nullptr : &failed, &calls);
                if (!acquired) return {false, 503, std::nullopt, std::nullopt, "no_game_session"};
                session = *acquired;
                platform::HttpHeaders headers = gameplay_headers(HostRole::api, session);
                headers.emplace_back("Accept", "image/jpeg");
                // The size limit is handed to the opener, and the body is measured again below.
                response = media_opener_(gameplay_url(target), headers, timeout_, MAX_TROPHY_MEDIA_BODY_BYTES);
            } catch (const std::exception&) {
                return {false, 503, std::nullopt, std::nullopt, "unreachable"};
            }
            if (response.status == 401) {
                if (attempt == 0 && contains_bytes(response.body, "invalid_session")) {
                    forget_cached_session(who.linked_id, generation, session);
                failed = session;
                    continue;
                }
                return {false, 401, std::nullopt, std::nullopt, "unauthorized"};
            }
            if (response.status == 404) return {false, 404, std::nullopt, std::nullopt, "not_found"};
            if (response.status != 200) {
                // Unlike forward, this answers 502 for an unexpected status and keeps the
                // service's number in the reason only: a 500 becomes 502 with status_500.
                return {false, 502, std::nullopt, std::nullopt, "status_" + std::to_string(response.status)};
            }
            const MediaOutcome bad_metadata{false, 502, std::nullopt, std::nullopt, "bad_metadata"};
            const auto types = header_values(response.headers, "Content-Type");
            // The match is exact and the header must occur once, so "image/jpeg; q=1" or a
            // repeated type is refused.
            if (types.size() != 1 || types[0] != "image/jpeg") return bad_metadata;
            const auto lengths = header_values(response.headers, "Content-Length");
            // Two Content-Length headers are refused even when they agree, since only a single one
            // is read.
            const std::optional<std::uint64_t> length =
                lengths.size() == 1 ? declared_length(lengths[0]) : std::nullopt;
            if (!length) return bad_metadata;
            const auto caches = header_values(response.headers, "Cache-Control");
            const auto immutable = std::count(caches.begin(), caches.end(), std::string(TROPHY_CACHE_CONTROL));
            const bool others_ok = std::all_of(caches.begin(), caches.end(), [](const std::string& value) {
                return value == TROPHY_CACHE_CONTROL || value == "no-store" || value == "no-store, max-age=0";
            });
            // The immutable rule must occur exactly once, with at most one no-store form beside
            // it. Immutable plus "no-store" passes; "no-store" alone fails, and so does immutable
            // twice.
            if (caches.empty() || caches.size() > 2 || immutable != 1 || !others_ok) return bad_metadata;
            const auto etags = header_values(response.headers, "ETag");
            // The comparison includes the quotes, so a weak tag starting with W/ does not match.
            if (etags.size() != 1 || etags[0] != etag) return bad_metadata;
            const std::uint64_t body_size = response.body.size();
            if (*length < 4 || *length > MAX_TROPHY_MEDIA_BODY_BYTES || *length != body_size) {
                // Tells the two failures apart: a declared 100 with 90 bytes received is
                // length_mismatch, while either number above the limit is oversize. A declared
                // length below 4 is also length_mismatch.
                const bool over = *length > MAX_TROPHY_MEDIA_BODY_BYTES || body_size > MAX_TROPHY_MEDIA_BODY_BYTES;
                return {false, 502, std::nullopt, std::nullopt, over ? "oversize" : "length_mismatch"};
            }
            const std::string& jpeg = response.body;
            // A JPEG starts with FF D8 and ends with FF D9. The casts matter because plain char
            // may be signed, and 0xFF would then compare as -1. Only these four bytes are looked
            // at; the image is not decoded.
            if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
                static_cast<unsigned char>(jpeg[1]) != 0xD8 || static_cast<unsigned char>(jpeg[jpeg.size() - 2]) != 0xFF ||
                static_cast<unsigned char>(jpeg[jpeg.size() - 1]) != 0xD9) {
                return {false, 502, std::nullopt, std::nullopt, "bad_jpeg"};
            }
            // The local jpeg refers to this same body, so it must not be used after the move.
            return {true, 200, std::move(response.body), etag, "ok"};
        }
    } catch (...) {
        return {false, 503, std::nullopt, std::nullopt, "unreachable"};
    }
    return {false, 503, std::nullopt, std::nullopt, "unreachable"};
}

}  // namespace brackmoor::launcher
