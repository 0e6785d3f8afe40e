/*
 * Turns captured response bodies into the catalogues that other parts of the server work with. A
 * loader gives nothing when the corpus lacks the capability, but stops through refuse when a body
 * is there and cannot be parsed or does not hold together. The world-item loader and the overlay
 * check both start from world_item_contract_payloads, so they accept the same pair of documents.
 * The purchase merge stands apart: it rewrites a body it is given and reports its failures as
 * PurchaseCatalogError.
 */
#include "server/app/catalogue_loaders.hpp"

#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/state/trophy_lodge_types.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {

namespace {

constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
constexpr std::string_view ME_PATH = "/v1/Me/me";
constexpr std::string_view MOUNT_TYPES_PATH = "/gameengine/trophylodge/slot/animal";
constexpr std::string_view LODGE_TEMPLATE_PREFIX = "/gameengine/trophylodge/lodge/";

// Being noreturn, it lets a loader end in a catch block without a return value. The caught
// exception's own text is dropped in favour of the fixed sentence.
[[noreturn]] void refuse(const char* sentence) { throw ApplicationConstructionError(sentence); }

// Strict UTF-8 and strict JSON: repeated keys and the non-finite constants
// are refused by the reader's defaults.
json::Value parse_strict(std::string_view body) { return json::parse(body); }

// An absent response and one with an empty body both count as not served. The status plays no part
// here, whereas lodge_engine_payload also demands 200.
const ContractResponse* served(const ContractStore& contracts, std::string_view method, HostRole role,
                               std::string_view path) {
    const ContractResponse* response = contracts.get(method, contracts.hosts().host(role), path);
    if (response == nullptr || response->body.empty()) return nullptr;
    return response;
}

bool is_array_member(const json::Value& object, std::string_view key) {
    const json::Value* member = object.is_object() ? object.find(key) : nullptr;
    return member != nullptr && member->is_array();
}

}  // namespace

// A body that is not JSON or not an object stops construction, while a missing inventory or an
// empty items list only turns the feature off.
std::optional<store::ItemUnitCatalog> load_item_unit_catalog(const ContractStore& contracts) {
    const ContractResponse* connect = served(contracts, "POST", HostRole::game_server, CONNECT_PATH);
    if (connect == nullptr) return std::nullopt;
    json::Value payload;
    try {
        payload = parse_strict(connect->body);
    } catch (const std::exception&) {
        refuse("captured connect contract is invalid JSON");
    }
    if (!payload.is_object()) refuse("captured connect contract is invalid");
    const json::Value* inventory = payload.find("inventory");
    const json::Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array() || items->as_array().empty()) return std::nullopt;
    // One item with a "units" key is enough to advertise the capability. With items
    // [{"id":1},{"id":2,"units":5}] the flag turns true at the second item, and from_connect must
    // then accept the whole payload.
    bool advertised = false;
    for (const json::Value& item : items->as_array()) {
        advertised = advertised || (item.is_object() && item.find("units") != nullptr);
    }
    if (!advertised) return std::nullopt;
    try {
        return store::ItemUnitCatalog::from_connect(payload);
    } catch (const std::exception&) {
        refuse("captured item-unit contract is inconsistent");
    }
}

// World items touch two documents, so the capability holds for both or for neither. If either body
// is not served, the result is nothing and the other one is not even parsed.
std::optional<std::pair<json::Value, json::Value>> world_item_contract_payloads(const ContractStore& contracts) {
    const ContractResponse* connect = served(contracts, "POST", HostRole::game_server, CONNECT_PATH);
    const ContractResponse* me = served(contracts, "POST", HostRole::api, ME_PATH);
    if (connect == nullptr || me == nullptr) return std::nullopt;
    std::pair<json::Value, json::Value> payloads;
    try {
        payloads.first = parse_strict(connect->body);
        payloads.second = parse_strict(me->body);
    } catch (const std::exception&) {
        refuse("world-item contract templates are invalid JSON");
    }
    const json::Value* inventory = payloads.first.is_object() ? payloads.first.find("inventory") : nullptr;
    const bool connect_capable = inventory != nullptr && inventory->is_object() && is_array_member(*inventory, "infos") &&
                                 is_array_member(*inventory, "items");
    const bool me_capable = is_array_member(payloads.second, "worlditems");
    if (!connect_capable && !me_capable) return std::nullopt;
    // If connect has the "infos" and "items" lists but the other document has no "worlditems"
    // list, the flags are true and false and construction stops here; with both false the line
    // above has already returned nothing.
    if (connect_capable != me_capable) refuse("world-item contract capability is incomplete");
    return payloads;
}

std::optional<store::WorldItemCatalog> load_world_item_catalog(const ContractStore& contracts) {
    const auto payloads = world_item_contract_payloads(contracts);
    if (!payloads) return std::nullopt;
    try {
        return store::WorldItemCatalog::from_payloads(payloads->first, &payloads->second);
    } catch (const std::exception&) {
        refuse("captured world-item contracts are inconsistent");
    }
}

// A dry run: the persisted state is laid over freshly parsed documents that are then thrown away,
// and only whether the overlays throw matters.
void validate_world_item_overlay(const ContractStore& contracts, const json::Value& persisted,
                                 const store::WorldItemCatalog& catalog) {
    auto payloads = world_item_contract_payloads(contracts);
    // The caller already holds a catalogue, so finding no payloads at this point is a failure and
    // not a feature that is switched off.
    if (!payloads) refuse("world-item contract capability disappeared");
    try {
        store::apply_world_items_to_connect(payloads->first, persisted, catalog);
        store::apply_world_items_to_me(payloads->second, persisted, catalog);
    } catch (const std::exception&) {
        refuse("persisted world-item state is incompatible");
    }
}

// Any status other than 200 counts as not served, so a captured error answer is never parsed as a
// catalogue. Once a body qualifies, bad JSON stops construction.
std::optional<json::Value> lodge_engine_payload(const ContractStore& contracts, std::string_view method,
                                                std::string_view host, std::string_view path) {
    const ContractResponse* response = contracts.get(method, host, path);
    if (response == nullptr || response->status != 200 || response->body.empty()) return std::nullopt;
    try {
        return parse_strict(response->body);
    } catch (const std::exception&) {
        refuse("a captured lodge engine catalogue is invalid JSON");
    }
}

// The mount-types document decides whether the feature exists at all; the lodge templates are
// optional one by one.
std::optional<community::LodgeSlotCatalog> load_lodge_slot_catalog(const ContractStore& contracts) {
    const std::string& host = contracts.hosts().host(HostRole::engine_api);
    std::optional<json::Value> mount_types = lodge_engine_payload(contracts, "GET", host, MOUNT_TYPES_PATH);
    if (!mount_types) return std::nullopt;
    std::vector<std::pair<std::int64_t, json::Value>> templates;
    for (const state::LodgeType& type : state::LODGE_TYPES) {
        // The engine id is appended in decimal, so id 7 asks for
        // "/gameengine/trophylodge/lodge/7". A lodge that is not served gets no entry, and each
        // entry carries its id so that gaps do not shift the others.
        const std::string path = std::string(LODGE_TEMPLATE_PREFIX) + std::to_string(type.lodge_engine_id);
        if (std::optional<json::Value> room = lodge_engine_payload(contracts, "GET", host, path)) {
            templates.emplace_back(type.lodge_engine_id, std::move(*room));
        }
    }
    try {
        return community::LodgeSlotCatalog::from_payloads(*mount_types, templates);
    } catch (const std::exception&) {
        refuse("captured lodge engine catalogues are inconsistent");
    }
}

// Works on a parsed copy and returns new text, so the captured body stays as it is. Whatever goes
// wrong inside the try block, including the two invalid_argument throws, reaches the caller as the
// same fixed sentence.
std::string merge_purchase_application_catalogue(std::string_view body, const store::PurchaseCatalog* catalog) {
    if (body.empty() || catalog == nullptr) throw store::PurchaseCatalogError("trusted Application catalogue is unavailable");
    std::string merged;
    try {
        json::Value document = parse_strict(body);
        const json::Value binding = catalog->application_binding_payload();
        if (!document.is_object() || !binding.is_object()) throw std::invalid_argument("not objects");
        for (const auto& [key, value] : binding.as_object()) {
            json::Value* member = document.find(key);
            // The binding may only replace members that the captured document already has; it
            // cannot add new ones.
            if (member == nullptr) throw std::invalid_argument("member missing");
            *member = value;  // in place: the captured member order stays
        }
        // Validated before suppression alters the document, so the check sees the binding members
        // just as they were written above.
        catalog->validate_application_binding(json::to_answer_json(document));
        launch::apply_application_species_suppression(document);
        merged = json::to_answer_json(document);
    } catch (const std::exception&) {
        throw store::PurchaseCatalogError("trusted Application catalogue cannot be normalized");
    }
    // The limit is inclusive: 33,554,432 bytes pass and one more is refused.
    if (merged.empty() || merged.size() > MAX_MERGED_APPLICATION_BYTES) {
        throw store::PurchaseCatalogError("trusted Application catalogue cannot be normalized");
    }
    return merged;
}

json::Object mapping_by_guid(const json::Value& mapping) {
    json::Object out;
    if (!mapping.is_array()) return out;
    for (const json::Value& row : mapping.as_array()) {
        if (!row.is_object()) continue;
        const json::Value* guid = row.find("item_guid");
        const json::Value* slot = row.find("slot_id");
        if (guid == nullptr || slot == nullptr) continue;
        std::string key;
        // The key is always text, so a GUID stored as the integer 42 and one stored as the string
        // "42" end up under the same key. Values of other types use their compact JSON, so true
        // becomes "true".
        if (guid->is_string()) {
            key = guid->as_string();
        } else if (guid->is_integer()) {
            key = guid->integer_text();
        } else {
            key = json::to_compact_json(*guid);
        }
        // When a GUID appears in several rows, the slot of the last one stands.
        out.insert_or_assign(key, *slot);
    }
    return out;
}

}  // namespace brackmoor::server
