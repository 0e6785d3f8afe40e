/*
 * Answers the page's single-player Play request and builds the bootstrap script that is served
 * with it. A request passes through GatePlay::handle into play, which checks method, media type,
 * sign-in and body before it asks the service for anything. The account's catalogue is then
 * fetched with the hunter's session, the selection is mapped onto it, and the resulting ids go to
 * the launch bridge. Each failure becomes a JSON reply map with its own HTTP status, so the page
 * reads one shape throughout.
 */
#include "launcher/accounts/gate_routes/gate_play.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/launch_selection_map.hpp"
#include "launcher/launcher_page_scripts.hpp"
#include "launcher/accounts/web_multiplayer/bridge_script.hpp"
#include "launcher/launch/web_settings.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

GatePageResponse reply_answer(int status, const LaunchReply& reply) {
    GatePageResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json::to_compact_json(reply.to_json());
    return response;
}

GatePageResponse refusal(int status, std::string_view reply_status, std::string_view message) {
    return reply_answer(status, LaunchReply{false, std::string(reply_status), std::string(message)});
}

// Internal to the decoding: play turns it into a 400, so it carries no text of its own.
class InvalidSelection : public std::exception {};

// One Play selection as the page sent it, checked without the catalogue.
struct PlaySelection {
    // Exactly one of the two is set once decode_selection returns; play tests only lodge and
    // otherwise dereferences world_item.
    std::optional<std::pair<std::string, std::int64_t>> lodge;  // (codename, lodge number)
    std::optional<std::int64_t> world_item;                      // guid
};

PlaySelection decode_selection(std::string_view body) {
    // The size bound comes before the parse, so an oversized body is never parsed.
    if (body.empty() || body.size() > MAX_PLAY_REQUEST_BYTES) throw InvalidSelection();
    Value value;
    try {
        value = json::parse(body);
    } catch (const json::Error&) {
        throw InvalidSelection();
    }
    if (!value.is_object()) throw InvalidSelection();
    const json::Object& object = value.as_object();
    PlaySelection selection;
    try {
        // The key count must match too: reserve and lodge plus a third key gives size 3, fits
        // neither form and is refused.
        if (object.size() == 2 && object.contains("reserve") && object.contains("lodge")) {
            selection.lodge = normalize_web_selection(object.at("reserve"), object.at("lodge"));
            // The lodge must belong to the reserve: an invalid selection, not
            // one the catalogue lacks.
            const auto& lodges = lodge_location_to_world_id();
            const auto lodge = lodges.find(selection.lodge->second);
            // The reserve lookup is dereferenced without an end test, so it relies on
            // normalize_web_selection returning only codenames that this map holds.
            if (lodge == lodges.end() ||
                lodge->second != reserve_shortname_to_world_id().find(selection.lodge->first)->second) {
                throw InvalidSelection();
            }
        } else if (object.size() == 1 && object.contains("worldItem")) {
            // Only the first part, the guid, is kept; the rest of the item does not take part in
            // the mapping.
            selection.world_item = normalize_web_world_item(object.at("worldItem")).first;
        } else {
            throw InvalidSelection();
        }
    } catch (const SelectionMappingError&) {
        throw InvalidSelection();
    }
    return selection;
}

}  // namespace

std::string_view play_hook_javascript() noexcept {
    return {generated::PLAY_HOOK_BYTES, sizeof generated::PLAY_HOOK_BYTES};
}

std::string served_page_bootstrap(std::string_view stock_bootstrap) {
    std::string text = restrict_offline_bootstrap_to_singleplayer(stock_bootstrap);
    // Searched after the narrowing, so the offset belongs to the text being edited. The second
    // search starts behind the first match and refuses a repeated boundary.
    const std::size_t at = text.find(RECOVERED_EMPTY_SETTINGS_METHODS);
    if (at == std::string::npos ||
        text.find(RECOVERED_EMPTY_SETTINGS_METHODS, at + RECOVERED_EMPTY_SETTINGS_METHODS.size()) != std::string::npos) {
        throw LauncherError("The launcher bootstrap settings boundary changed.");
    }
    text.replace(at, RECOVERED_EMPTY_SETTINGS_METHODS.size(), settings_methods_javascript());
    // The line breaks keep a last line without one, such as a trailing // comment, from swallowing
    // the script that follows.
    text += '\n';
    text += play_hook_javascript();
    text += '\n';
    text += borderless_settings_javascript();
    return text;
}

std::shared_ptr<GatePlay> GatePlay::unavailable(std::string bridge_error) {
    // The settings stay empty, store and client included; this works because play tests
    // bridge_error_ before it uses any of them.
    auto play = std::make_shared<GatePlay>(GatePlaySettings{});
    play->bridge_error_ = std::move(bridge_error);
    return play;
}

GatePlay::GatePlay(GatePlaySettings settings) : settings_(std::move(settings)) {}

std::optional<GatePageResponse> GatePlay::handle(const GateMountRequest& request) const {
    if (request.path != PLAY_PATH) return std::nullopt;
    try {
        return play(request);
    } catch (...) {
        return refusal(500, "error", GAME_NOT_STARTED);
    }
}

GatePageResponse GatePlay::play(const GateMountRequest& request) const {
    if (request.method != "POST") return refusal(405, "error", PLAY_INVALID_TEXT);
    if (bridge_error_) return refusal(503, "error", *bridge_error_);
    if (!media_type_is(request.content_type, "application/json")) return refusal(400, "invalid", PLAY_INVALID_TEXT);
    // Sign-in is settled before the body is decoded, so a guest with a malformed selection gets
    // 401, not 400. Without a store everybody counts as a guest.
    const std::optional<Value> account =
        settings_.store ? resolve_browser_account(*settings_.store, request) : std::nullopt;
    if (!account) return refusal(401, "error", PLAY_SIGN_IN_TEXT);
    PlaySelection selection;
    try {
        selection = decode_selection(request.body);
    } catch (const InvalidSelection&) {
        return refusal(400, "invalid", PLAY_INVALID_TEXT);
    }
    std::optional<AccountSession> session;
    try {
        session = detail::account_context(*account).session;
    } catch (const LauncherError&) {
        return refusal(401, "error", PLAY_SIGN_IN_TEXT);
    }

    // The previous hunt's kept session end runs first with her bearer: while
    // it holds, its own sentence answers, not what the catalogue would meet.
    {
        const Account& who = session->account();
        const LaunchRequest previous{session->token(), who.account_id(), who.username(), who.display_name()};
        if (const std::optional<LaunchReply> held = settings_.launches->previous_hunt_refusal(previous)) {
            // Status 200 although the hunt does not start: the reply map itself carries the
            // outcome.
            return reply_answer(200, *held);
        }
    }

    // The signed-in account's catalogue, checked as the bridge checks it. A
    // bearer the service refused is renewed once with the device credential.
    Value catalog;
    // At most two catalogue calls: a first refusal sets renewed and goes round again with the new
    // session, a second one finds it set and answers 502.
    for (bool renewed = false;;) {
        try {
            PrivateServerClient::Call call;
            call.path = "/vessaline/v1/catalog";
            call.session = &*session;
            // Set anew on each pass, so the repeated call uses the session that the renewal put in
            // place.
            call.capability = true;
            catalog = Value(settings_.client->request(call));
            (void)LaunchCatalog::from_payload(catalog);
            break;
        } catch (const AccountSessionRefusedError& e) {
            // Without a renewal function the first refusal is already final.
            if (renewed || !settings_.renew_refused) return refusal(502, "error", e.what());
            renewed = true;
            const BearerRenewalResult renewal = settings_.renew_refused(*account);
            if (renewal.kind == BearerRenewalResult::Kind::signed_out) return refusal(401, "error", PLAY_SIGN_IN_TEXT);
            if (renewal.kind != BearerRenewalResult::Kind::renewed) return refusal(502, "error", e.what());
            try {
                session = detail::account_context(*renewal.record).session;
            } catch (const LauncherError&) {
                return refusal(401, "error", PLAY_SIGN_IN_TEXT);
            }
        } catch (const LauncherError& e) {
            const std::string text(text::strip(sanitize_helper_output(e.what())));
            // The fallback covers an error whose text is empty once sanitized and stripped, so the
            // page always gets a sentence.
            return refusal(502, "error", text.empty() ? PLAY_CATALOG_TEXT : std::string_view(text));
        }
    }

    CompatLaunchSelection mapped;
    try {
        const Account& who = session->account();
        if (selection.lodge) {
            mapped = resolve_compat_selection(Value(selection.lodge->first), Value(selection.lodge->second), catalog,
                                              settings_.language);
        } else {
            // A placed item is first turned into its spawn id, which depends on the account as
            // well as the guid.
            mapped = resolve_world_item_selection(Value(settings_.world_item_spawn(who.account_id(), *selection.world_item)),
                                                  catalog, settings_.language);
        }
    } catch (const SelectionUnavailableError&) {
        // Kept apart from the mapping error below: here the hunt is merely not on offer, which is
        // a 409 and not a catalogue failure.
        return refusal(409, "unavailable", PLAY_UNAVAILABLE_TEXT);
    } catch (const SelectionMappingError&) {
        // The selection passed its own checks: the catalogue is what is wrong.
        return refusal(502, "error", PLAY_CATALOG_TEXT);
    }

    // Read only after the loop, because a renewal may have replaced the session; the launch then
    // carries the renewed token.
    const Account& who = session->account();
    LaunchRequest launch{session->token(), who.account_id(), who.username(), who.display_name(),
                         mapped.reserve_id,  mapped.spawn_id,  mapped.time_id};
    return reply_answer(200, settings_.launches->launch(launch));
}

}  // namespace brackmoor::launcher
