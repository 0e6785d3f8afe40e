/*
 * Checks a projected fresh-account profile against the source documents it came from, throwing on
 * the first broken rule and returning a small report when none is broken. The entry point bounds
 * the size of the five JSON trees, then builds an Inventory from the projected connect document.
 * The me document is compared with that Inventory, the account values with fixed expectations, and
 * last a probe identity is projected into copies that are searched for source identity texts. The
 * order matters: later checks read members without testing them because an earlier one has already
 * proved their shape.
 */
#include "server/launch/native_profile_preflight.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "shared/launch_catalog/checks.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::launch {
namespace {

using detail::has_exact_members;
using json::Array;
using json::Object;
using json::Value;

// Messages are fixed texts, so an error tells which group of rules failed without quoting a value
// from the profile.
[[noreturn]] void refuse(const char* message) { throw NativeProfilePreflightError(message); }

// The condition is evaluated before the call, so one that dereferences a pointer must guard it
// with && in the same expression or follow an earlier require on that pointer.
void require(bool ok, const char* message) {
    if (!ok) refuse(message);
}

constexpr const char* SHAPE = "native profile inventory has an unsupported shape";
constexpr const char* DEFINITION = "native profile inventory definition is invalid";
constexpr const char* WIDTH = "native profile numeric width is invalid";
constexpr const char* IDENTITY = "native profile item identity is invalid";
constexpr const char* INSTANCE = "native profile inventory instance is invalid";
constexpr const char* SLOTS = "native profile slot relation is invalid";
constexpr const char* DEFAULTS = "native profile required defaults are unavailable";
constexpr const char* CROSS_ROUTE = "native profile cross-route inventory is invalid";
constexpr const char* INCONSISTENT = "native profile account projection is inconsistent";
constexpr const char* BOUNDARY = "native profile source identity boundary is unavailable";
// Given to each json_values_equal call made through equal; the same figure as MAX_NODES, the size
// check_tree allows for a whole document.
constexpr std::size_t EQUAL_BUDGET = 2'000'000;

bool equal(const Value& a, const Value& b) { return state::json_values_equal(a, b, EQUAL_BUDGET); }

// Takes the result of find directly: a missing member, a value that is not an integer and one
// outside 0..2147483647 all come back empty. Zero is accepted, so callers that need at least 1
// test for it themselves.
std::optional<std::int64_t> native(const Value* v) {
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    const std::int64_t n = v->as_int64();
    if (n < 0 || n > preflight::MAX_NATIVE_INTEGER) return std::nullopt;
    return n;
}

// ^[1-9][0-9]{0,9}$ within 1..2^31-1.
std::optional<std::int64_t> guid_of(const Value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const std::string& t = v->as_string();
    // Ten digits reach at most 9999999999, so the int64 sum below cannot overflow. Refusing a
    // leading zero gives each number one spelling: "7" passes and "07" does not, so comparing the
    // parsed numbers is the same as comparing the texts.
    if (t.empty() || t.size() > 10 || t.front() == '0') return std::nullopt;
    std::int64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Needed besides the length limit: "2147483648" has ten digits and gets through the loop, but
    // is one above the limit.
    if (n > preflight::MAX_NATIVE_INTEGER) return std::nullopt;
    return n;
}

bool is_define(const Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& t = v->as_string();
    if (t.empty() || t.size() > 128) return false;
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The node counter is shared by the whole tree through the reference, while depth belongs to one
// branch and starts at 0 for the root. Both limits are tested before descending, which also bounds
// the recursion of this function. Exactly MAX_NODES nodes and a depth of exactly MAX_DEPTH still
// pass.
void walk(const Value& v, std::size_t depth, std::size_t& nodes) {
    if (++nodes > preflight::MAX_NODES || depth > preflight::MAX_DEPTH) refuse("native profile projection is too complex");
    switch (v.kind()) {
        case Value::Kind::array:
            for (const Value& e : v.as_array()) walk(e, depth + 1, nodes);
            return;
        case Value::Kind::object:
            for (const auto& [key, e] : v.as_object()) walk(e, depth + 1, nodes);
            return;
        case Value::Kind::number:
            // JSON has no form for NaN or infinity, so such a number could not be written out for
            // the digest or the identity search.
            if (!std::isfinite(v.as_double())) refuse("native profile projection has an unsupported value");
            return;
        default:
            return;
    }
}

// Has to run on a document before the other checks, which call find on the root and so need it to
// be an object.
void check_tree(const Value& v) {
    std::size_t nodes = 0;
    walk(v, 0, nodes);
    require(v.is_object(), "native profile projection has an unsupported shape");
}

// Both bounds are inclusive, and a null pointer counts as no list. A low of 1 refuses an empty
// list, a low of 0 allows it; the elements are not looked at.
bool is_list_of(const Value* v, std::size_t low) {
    return v != nullptr && v->is_array() && v->as_array().size() >= low && v->as_array().size() <= preflight::MAX_LIST;
}

// A list (empty allowed) of distinct native integers.
std::vector<std::int64_t> native_list(const Value* v) {
    // The list may be empty but not missing, so a caller with an optional member must test for it
    // first, as check_inventory does for allowedCombinationSlots.
    require(is_list_of(v, 0), DEFINITION);
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    for (const Value& e : v->as_array()) {
        const auto n = native(&e);
        require(n.has_value(), WIDTH);
        // The second member of the insert result is false for a repeated value, so [18, 18] is
        // refused.
        require(seen.insert(*n).second, DEFINITION);
        out.push_back(*n);
    }
    return out;
}

// null for an uncounted definition, else the count; nothing when invalid.
std::optional<Value> definition_units(const Value& definition) {
    // The result has two levels: an empty optional means invalid, while a null Value inside it
    // means valid but uncounted. A units of 30 returns 30, a missing or null one returns a null
    // Value, and 0 or -1 returns nothing.
    const Value* units = definition.find("units");
    if (units == nullptr || units->is_null()) return Value();
    if (!units->is_int64()) return std::nullopt;
    const std::int64_t n = units->as_int64();
    // Must come before the range test, which would refuse -2 as being below 1. It is treated just
    // like a missing units.
    if (n == -2) return Value();
    if (n < 1 || n > preflight::MAX_NATIVE_INTEGER) return std::nullopt;
    return *units;
}

struct Definition {
    std::int64_t item_id;
    std::int64_t client_type;
    std::int64_t cat;
    std::int64_t group;
    std::string define;
    std::vector<std::int64_t> allowed_slots;
    // The normalized result of definition_units, not the raw member: a definition with -2 holds
    // null here, and that is what its instance has to show.
    Value units;
    // Borrowed from the infos list of the projected connect document, which must outlive this
    // struct and stay unchanged. It gives access to members not copied here, such as arm_type.
    const Value* value;
};

struct Inventory {
    std::vector<Definition> definitions;
    // Maps an item id to an index in definitions. An index stays right when the vector grows and
    // moves its elements, where a pointer would not, but the entries must not be reordered or
    // removed.
    std::unordered_map<std::int64_t, std::size_t> by_item;
    Array instances;
    // Counts distinct slots other than 0, not items: two items sharing slot 32 add one.
    std::int64_t populated_slots = 0;
};

// Works in passes that build on each other: definitions are indexed first, then the source guids
// are gathered, and only then are the instances tested against both. The default clothing comes
// last because it needs the definitions and the ids of the items held.
Inventory check_inventory(const Value& projected_connect, const Value& source_connect) {
    const Value* inventory = projected_connect.find("inventory");
    const Value* source_inventory = source_connect.find("inventory");
    require(inventory != nullptr && inventory->is_object() && source_inventory != nullptr &&
                source_inventory->is_object(),
            SHAPE);
    const Value* infos = inventory->find("infos");
    const Value* items = inventory->find("items");
    const Value* source_items = source_inventory->find("items");
    require(is_list_of(infos, 1) && is_list_of(items, 1) && is_list_of(source_items, 1), SHAPE);

    Inventory out;
    std::unordered_set<std::string> defines;
    for (const Value& d : infos->as_array()) {
        require(d.is_object(), DEFINITION);
        std::int64_t numbers[5];
        // The order fixes the meaning of numbers[0] to numbers[3] when the Definition is filled in
        // below. The weight in numbers[4] is checked for width but not kept.
        const char* names[5] = {"item_id", "client_type", "cat", "group", "weight"};
        for (int i = 0; i < 5; ++i) {
            const auto n = native(d.find(names[i]));
            require(n.has_value(), WIDTH);
            numbers[i] = *n;
        }
        require(is_define(d.find("define")), DEFINITION);
        // The size taken before the push_back below is the index this definition is about to get.
        // A repeated item_id leaves the map unchanged and is refused.
        require(out.by_item.emplace(numbers[0], out.definitions.size()).second, DEFINITION);
        require(defines.insert(d.at("define").as_string()).second, DEFINITION);
        std::vector<std::int64_t> allowed = native_list(d.find("allowedSlots"));
        // Called for its checks alone; the returned list is dropped. The same goes for
        // allowedCombinationSlots, which may be absent but must be a proper list when present.
        native_list(d.find("fitItems"));
        if (d.find("allowedCombinationSlots") != nullptr) native_list(d.find("allowedCombinationSlots"));
        if (const Value* uses = d.find("usesCombinationSlots")) require(uses->is_bool(), DEFINITION);
        std::optional<Value> units = definition_units(d);
        require(units.has_value(), DEFINITION);
        out.definitions.push_back({numbers[0], numbers[1], numbers[2], numbers[3], d.at("define").as_string(),
                                   std::move(allowed), std::move(*units), &d});
    }

    // Guids are kept as numbers, so the overlap test on the projected items is a plain integer
    // lookup. A guid that repeats within the source is refused too.
    std::unordered_set<std::int64_t> source_guids;
    for (const Value& item : source_items->as_array()) {
        require(item.is_object(), SHAPE);
        const auto guid = guid_of(item.find("guid"));
        require(guid.has_value(), IDENTITY);
        require(source_guids.insert(*guid).second, SHAPE);
    }

    std::unordered_set<std::int64_t> guids;
    std::unordered_set<std::int64_t> item_ids;
    std::map<std::int64_t, std::int64_t> slot_counts;
    for (const Value& item : items->as_array()) {
        // The at calls for metadata and units further down rely on these members being there.
        require(has_exact_members(item, {"guid", "slot", "units", "item_id", "metadata"}), INSTANCE);
        const auto guid = guid_of(item.find("guid"));
        require(guid.has_value(), IDENTITY);
        const auto item_id = native(item.find("item_id"));
        const auto slot = native(item.find("slot"));
        require(item_id.has_value() && slot.has_value(), WIDTH);
        // Three rules in one test: the guid is new among the projected items, it does not occur in
        // the source inventory, and the item_id has no instance yet. The inserts also record the
        // values for the following rows.
        require(guids.insert(*guid).second && !source_guids.contains(*guid) && item_ids.insert(*item_id).second,
                INSTANCE);
        const auto found = out.by_item.find(*item_id);
        require(found != out.by_item.end(), INSTANCE);
        const Value& metadata = item.at("metadata");
        require(metadata.is_object() && metadata.as_object().empty(), INSTANCE);
        const Value& units = item.at("units");
        // An invalid number becomes 0 through value_or and so fails the test for at least 1. The
        // next line then demands agreement with the definition: 30 there needs 30 here, and an
        // uncounted definition needs null.
        const bool units_ok = units.is_null() || native(&units).value_or(0) >= 1;
        require(units_ok && equal(units, out.definitions[found->second].units), INSTANCE);
        // An item in slot 0 skips both the allowed-slot test and the sharing test, and is not
        // counted as filling a slot.
        if (*slot != 0) {
            const auto& allowed = out.definitions[found->second].allowed_slots;
            require(std::find(allowed.begin(), allowed.end(), *slot) != allowed.end(), SLOTS);
            // The map creates a missing entry as 0, so the first item in a slot gives 1. A second
            // item in slot 18 gives 2 and is refused, while in slot 32 it passes because that slot
            // is in MULTI_ITEM_SLOTS.
            const std::int64_t count = ++slot_counts[*slot];
            require(count == 1 || is_multi_item_slot(*slot), SLOTS);
        }
        out.instances.push_back(item);
    }
    // The ids are unique and each was found among the definitions, so equal sizes mean that every
    // definition has exactly one instance. Three definitions with two instances fail here.
    require(item_ids.size() == out.definitions.size(), INSTANCE);
    out.populated_slots = static_cast<std::int64_t>(slot_counts.size());

    struct Clothing {
        std::int64_t item_id;
        std::string_view define;
        std::int64_t slot;
        std::int64_t client_type;
        std::int64_t cat;
        std::int64_t group;
    };
    // Adding a row also means changing the literal 3 in validate_native_profile_preflight, which
    // appears both in the digested counts and in the returned report.
    static constexpr Clothing CLOTHING[] = {
        {188, "BASIC_TSHIRT_07", 18, 7, 0, 6},
        {39, "BASIC_PANTS_03", 19, 8, 0, 7},
        {59, "BASIC_BOOTS_02", 20, 9, 0, 8},
    };
    for (const Clothing& c : CLOTHING) {
        const auto found = out.by_item.find(c.item_id);
        require(found != out.by_item.end(), DEFAULTS);
        const Definition& d = out.definitions[found->second];
        // The definition must match the row in all its fields and list the slot as allowed. The
        // slot the instance is actually in is not compared, so the item may sit in slot 0.
        require(d.define == c.define && d.client_type == c.client_type && d.cat == c.cat && d.group == c.group &&
                    std::find(d.allowed_slots.begin(), d.allowed_slots.end(), c.slot) != d.allowed_slots.end() &&
                    item_ids.contains(c.item_id),
                DEFAULTS);
        // Only the BASIC_TSHIRT_07 row has client_type 7, so arm_type is demanded of that
        // definition alone.
        if (c.client_type == 7) {
            const Value* arm = d.value->find("arm_type");
            require(arm != nullptr && arm->is_int64() && (arm->as_int64() == 0 || arm->as_int64() == 1), DEFAULTS);
        }
    }
    return out;
}

// Rebuilds the items summary from the checked instances and compares it as a whole, so a missing,
// extra or different entry in the me document is refused.
void check_profile_inventory(const Value& me, const Inventory& inventory) {
    const Value* items = me.find("items");
    const Value* worlditems = me.find("worlditems");
    const Value* services = me.find("user_services");
    require(items != nullptr && items->is_object() && worlditems != nullptr && equal(*worlditems, Array{}) &&
                services != nullptr && equal(*services, Object{}),
            CROSS_ROUTE);
    Object summary;
    for (const Value& row : inventory.instances) {
        const Value& units = row.at("units");
        // Keyed by the item id as text: an uncounted item 188 gives "188": [1], and one with 30
        // units gives "188": [1, 30]. Item ids are already unique here, so no entry is
        // overwritten.
        summary.insert_or_assign(row.at("item_id").integer_text(),
                                 units.is_null() ? Value(Array{1}) : Value(Array{1, units}));
    }
    require(equal(*items, Value(std::move(summary))), CROSS_ROUTE);
}

// A missing member is not the same as a null one: expecting a null Value passes only if the member
// is present and null. An object that is not an object gives false instead of an error.
bool holds(const Value& object, std::string_view key, const Value& expected) {
    const Value* v = object.is_object() ? object.find(key) : nullptr;
    return v != nullptr && equal(*v, expected);
}

void check_account_values(const Value& connect, const Value& source_connect, const Value& me, const Value& poll) {
    // Proves that these members are objects, which the at calls below depend on. Members outside
    // this list, such as competitions and user_stats, are therefore read through holds or find.
    for (const char* key : {"account", "account_info", "wallet", "inventory", "skills", "boost"}) {
        const Value* v = connect.find(key);
        require(v != nullptr && v->is_object(), INCONSISTENT);
    }
    const Value* source_inventory = source_connect.find("inventory");
    require(source_inventory != nullptr && source_inventory->is_object(), INCONSISTENT);
    const Value& account = connect.at("account");
    for (const char* key : {"avatar", "avatar_id", "face"}) require(holds(account, key, Value(1000002)), INCONSISTENT);
    require(holds(account, "fullbody_avatar", Value(39089395)) && holds(account, "gender", Value(1)) &&
                holds(account, "hunterscore", Value(0)) && holds(account, "membership", Value(0)),
            INCONSISTENT);
    for (const char* key : {"account_state", "has_password", "user_group"}) {
        require(holds(connect.at("account_info"), key, Value(1)), INCONSISTENT);
    }
    // A list of required members, not the full document: other members of me are not refused here.
    // The items summary is left to check_profile_inventory and the identity fields to
    // check_identity.
    const Value me_expected = Object{{"ems", 0.0},
                                     {"friend_requests", 0},
                                     {"gender", 1},
                                     {"gms", 0.0},
                                     {"hunterscore", 0},
                                     {"licenseAccepted", 0},
                                     {"memberSince", 0},
                                     {"membershipExpires", -1},
                                     {"membershipTitle", "Hunter"},
                                     {"membershipType", "freeplay"},
                                     {"rank", 0},
                                     {"records", Object{}},
                                     {"unread_messages", 0},
                                     {"user_group", 1},
                                     {"user_services", Object{}},
                                     {"worlditems", Array{}}};
    for (const auto& [key, value] : me_expected.as_object()) require(holds(me, key, value), INCONSISTENT);
    // The avatar here is the one before ops.poll has run; check_identity compares it again
    // afterwards with default_avatar_route.
    const Value poll_expected = Object{{"avatar", ""}, {"counter", 0}, {"ems", 0.0},
                                       {"friend_requests", 0}, {"gms", 0.0}, {"unread_messages", 0}};
    for (const auto& [key, value] : poll_expected.as_object()) require(holds(poll, key, value), INCONSISTENT);
    const Value& wallet = connect.at("wallet");
    require(holds(wallet, "em", Value(0.0)) && holds(wallet, "gm", Value(0.0)), INCONSISTENT);
    // Skills, boost, competitions and user_stats are compared as whole values, so an extra member
    // inside one of them is refused, whereas the wallet test above looks only at em and gm.
    require(equal(connect.at("skills"), Object{{"weapon", Object{}}, {"tracking", Array{}}, {"spotting", Array{}}}) &&
                equal(connect.at("boost"), Object{{"default_inventory_capacity", 10000}, {"boost", Array{}}}) &&
                holds(connect, "competitions", Array{}) &&
                holds(connect, "user_stats",
                      Object{{"achievement_stats", Array{}},
                             {"first_time", 0},
                             {"bust_through_score", 0},
                             {"lane_bandit_score", 0},
                             {"user_stats", Object{{"distance", 0},
                                                   {"weapon", Object{}},
                                                   {"daily_missions", Object{}},
                                                   {"animal", Object{}},
                                                   {"duration", 0},
                                                   {"collectables", Object{}}}}}),
            INCONSISTENT);
    // Only the length of the source list is used. A source with four licences, whatever their
    // values, needs [1, 1, 1, 1] in the projection.
    const Value* source_licences = source_connect.find("spawn_licenses");
    const Value* licences = connect.find("spawn_licenses");
    require(is_list_of(source_licences, 1) && licences != nullptr && licences->is_array() &&
                licences->as_array().size() == source_licences->as_array().size(),
            INCONSISTENT);
    for (const Value& flag : licences->as_array()) require(equal(flag, Value(1)), INCONSISTENT);
    const Value* source_services = source_inventory->find("active_services");
    const Value* services = connect.at("inventory").find("active_services");
    require(source_services != nullptr && source_services->is_object() && !source_services->as_object().empty() &&
                source_services->as_object().size() <= preflight::MAX_LIST && services != nullptr &&
                services->is_object() && services->as_object().size() == source_services->as_object().size(),
            INCONSISTENT);
    // Together with the equal sizes tested above, finding each source name in the projection
    // proves that both objects have the same set of names. Each projected value must be 0,
    // whatever the source held.
    for (const auto& [name, value] : source_services->as_object()) require(holds(*services, name, Value(0)), INCONSISTENT);
}

// Follows one key for each part between dots. For "account.handle" the first turn looks up
// "account" and drops eight characters, and the second finds no dot and returns the value of
// "handle". A missing key, or a value on the way that is not an object, gives null.
const Value* at_path(const Value& root, std::string_view path) {
    const Value* v = &root;
    while (true) {
        const std::size_t dot = path.find('.');
        const std::string_view key = path.substr(0, dot);
        if (!v->is_object()) return nullptr;
        v = v->find(key);
        if (v == nullptr) return nullptr;
        if (dot == std::string_view::npos) return v;
        path.remove_prefix(dot + 1);
    }
}

// The places in the source documents that hold identity values. A path added here must exist in
// every source connect document, since collect_texts refuses a missing one.
constexpr std::string_view CONNECT_TEXT_PATHS[] = {
    "account_info.email", "account_info.facebook_id", "account_info.steam_id", "account_info.uuid",
    "account.avatar_url", "account.handle",           "account.hostname",      "network.handle",
    "network.ip"};
constexpr std::string_view ME_TEXT_PATHS[] = {"avatar", "handle", "hostname", "uuid"};
constexpr std::string_view CONNECT_NUMBER_PATHS[] = {"account_info.id",    "account_info.user_id", "account.account_id",
                                                     "account.user_id",    "network.host",         "network.user_id"};
constexpr std::string_view ME_NUMBER_PATHS[] = {"id"};

void collect_texts(const Value& root, std::span<const std::string_view> paths, std::vector<std::string>& out) {
    for (std::string_view path : paths) {
        const Value* v = at_path(root, path);
        // A missing path is refused and not skipped, because the later search would then cover
        // fewer identity values than the list promises. A member that is present but not a string,
        // such as a null, is passed over.
        require(v != nullptr, BOUNDARY);
        // The projected network.ip must hold this very address, so searching for it would refuse
        // every profile.
        if (!v->is_string() || v->as_string() == preflight::FIXED_ADDRESS) continue;
        // Texts under three code points are left out because they turn up by chance: "me" is
        // itself a key in the rendered text.
        const auto length = utf8::code_point_count(v->as_string());
        if (length && *length >= 3) out.push_back(v->as_string());
    }
}

// These numbers serve only to choose probe ids that differ from them; they are not searched for in
// the projected text. Zero, negative and non-integer values are ignored.
void collect_numbers(const Value& root, std::span<const std::string_view> paths, std::set<std::int64_t>& out) {
    for (std::string_view path : paths) {
        const Value* v = at_path(root, path);
        require(v != nullptr, BOUNDARY);
        if (v->is_int64() && v->as_int64() > 0) out.insert(v->as_int64());
    }
}

// The three projected documents come in by value because the projections change them in place; the
// caller's documents stay as they were.
void check_identity(const Value& source_connect, const Value& source_me, Value connect, Value me, Value poll,
                    const IdentityProjectionOps& ops) {
    std::vector<std::string> texts;
    collect_texts(source_connect, CONNECT_TEXT_PATHS, texts);
    collect_texts(source_me, ME_TEXT_PATHS, texts);
    std::set<std::int64_t> numbers;
    collect_numbers(source_connect, CONNECT_NUMBER_PATHS, numbers);
    collect_numbers(source_me, ME_NUMBER_PATHS, numbers);
    std::vector<std::int64_t> free;
    // Picks the two lowest numbers the source does not use: with 1 and 3 taken, the probe gets 2
    // and 4. The path lists give at most seven numbers, so both are found by 9.
    for (std::int64_t n = 1; n <= 1024 && free.size() < 2; ++n) {
        if (!numbers.contains(n)) free.push_back(n);
    }
    const char* unavailable = "native profile identity projection is unavailable";
    require(free.size() == 2, unavailable);
    for (const std::string& text : texts) {
        // A source text equal to a probe value would be found in the rendered text even after a
        // correct projection, so the search could prove nothing.
        require(text != preflight::PROBE_HANDLE && text != preflight::PROBE_HOSTNAME && text != preflight::PROBE_UUID,
                unavailable);
    }
    // The user id and the account id are different numbers, so a projection that swaps them fails
    // the comparisons below.
    PreflightIdentity probe{std::string(preflight::PROBE_ACCOUNT_ID), free[0], free[1], std::string(preflight::PROBE_UUID),
                            std::string(preflight::PROBE_HANDLE), std::string(preflight::PROBE_HOSTNAME)};
    try {
        // Tested up front so that no projection runs unless all three are set. The message is left
        // blank because the handler below catches this error too and puts its own fixed text in
        // place of any exception's.
        if (!ops.connect || !ops.me || !ops.poll) throw NativeProfilePreflightError("");
        ops.connect(connect, probe, preflight::PROBE_LOCALE);
        ops.me(me, probe, preflight::PROBE_LOCALE);
        ops.poll(poll);
    } catch (const std::exception&) {
        refuse("native profile identity projection is invalid");
    }
    const Value user_id(probe.legacy_user_id);
    const Value account_id(probe.legacy_account_id);
    const Value uuid(probe.uuid);
    const Value handle(probe.handle);
    const Value hostname(probe.hostname);
    const Value avatar(ops.default_avatar_route);
    // Looked up after the projections, which may have replaced these members. The pointers lead
    // into connect and must not be used once it is moved into the rendered object.
    const Value* info = connect.find("account_info");
    const Value* account = connect.find("account");
    const Value* network = connect.find("network");
    require(info != nullptr && account != nullptr && network != nullptr, INCONSISTENT);
    require(holds(*info, "id", account_id) && holds(*info, "user_id", user_id) && holds(*info, "uuid", uuid) &&
                holds(*info, "email", Value("")) && holds(*info, "steam_id", Value("")) &&
                holds(*info, "facebook_id", Value()) && holds(*account, "account_id", account_id) &&
                holds(*account, "user_id", user_id) && holds(*account, "handle", handle) &&
                holds(*account, "hostname", hostname) && holds(*account, "avatar_url", Value("")) &&
                holds(*network, "host", user_id) && holds(*network, "user_id", user_id) &&
                holds(*network, "ip", Value(preflight::FIXED_ADDRESS)) && holds(me, "id", user_id) &&
                holds(me, "uuid", uuid) && holds(me, "handle", handle) && holds(me, "hostname", hostname) &&
                holds(me, "avatar", avatar) && holds(poll, "avatar", avatar),
            INCONSISTENT);
    std::string rendered;
    try {
        // Rendering the three documents as one string lets a single search per text cover them
        // all, keys as well as values.
        rendered = json::to_digest_json(Object{{"connect", std::move(connect)}, {"me", std::move(me)}, {"poll", std::move(poll)}});
    } catch (const json::Error&) {
        refuse("native profile projection cannot be canonicalized");
    }
    for (const std::string& text : texts) {
        // A match inside a longer value counts, so a source handle that happens to be part of some
        // other text also leads to a refusal.
        require(rendered.find(text) == std::string::npos, "native profile retained a source identity marker");
    }
}

}  // namespace

// True for slot 0 as well, though check_inventory does not ask about it there.
bool is_multi_item_slot(std::int64_t slot) noexcept {
    return std::find(MULTI_ITEM_SLOTS.begin(), MULTI_ITEM_SLOTS.end(), slot) != MULTI_ITEM_SLOTS.end();
}

// Stores what it is given and checks nothing; the guarantees come from
// validate_native_profile_preflight, which builds the report only after its checks have passed.
NativeProfilePreflightReport::NativeProfilePreflightReport(std::int64_t definition_count, std::int64_t instance_count,
                                                           std::int64_t populated_slot_count,
                                                           std::int64_t default_clothing_count,
                                                           std::string aggregate_report_sha256,
                                                           PreflightEvidence evidence)
    : definition_count_(definition_count),
      instance_count_(instance_count),
      populated_slot_count_(populated_slot_count),
      default_clothing_count_(default_clothing_count),
      aggregate_report_sha256_(std::move(aggregate_report_sha256)),
      evidence_(std::move(evidence)) {}

Value NativeProfilePreflightReport::public_document() const {
    // The status, gates, scope and overlap count are constants: a failed rule throws, so
    // validate_native_profile_preflight returns no report for it. Hashing this document does not
    // give aggregate_report_sha256, which is taken over a separate object with other key names.
    return Object{
        {"schema", preflight::SCHEMA},
        {"status", "passed"},
        {"evidence", Object{{"exact_client_build_rules_applied", true},
                            {"inventory_catalogue_sha256", evidence_.inventory_catalogue_sha256},
                            {"webgui_bundle_sha256", evidence_.webgui_bundle_sha256}}},
        {"counts", Object{{"default_clothing_definitions", default_clothing_count_},
                          {"inventory_definitions", definition_count_},
                          {"inventory_instances", instance_count_},
                          {"populated_starting_slots", populated_slot_count_},
                          {"source_instance_overlaps", 0}}},
        {"gates", Object{{"account_identity_projection_clean", true},
                         {"cross_route_inventory_consistent", true},
                         {"definition_and_instance_ids_unique", true},
                         {"native_numeric_widths_valid", true},
                         {"required_default_clothing_available", true},
                         {"slot_definition_relations_valid", true}}},
        {"aggregate_report_sha256", aggregate_report_sha256_},
        {"scope", Object{{"account_values_included", false},
                         {"coordinates_included", false},
                         {"credentials_included", false},
                         {"item_identifiers_included", false},
                         {"local_paths_included", false},
                         {"response_bodies_included", false}}},
    };
}

NativeProfilePreflightReport validate_native_profile_preflight(const PreflightInputs& in,
                                                               const IdentityProjectionOps& identity,
                                                               const PreflightEvidence& evidence) {
    // The two digests are tested for form only, 64 uppercase hex digits; a lowercase one is
    // refused.
    require(in.client_build == preflight::EXACT_CLIENT_BUILD &&
                crypto::is_hex(evidence.webgui_bundle_sha256, 64, crypto::HexCase::upper) &&
                crypto::is_hex(evidence.inventory_catalogue_sha256, 64, crypto::HexCase::upper),
            "native profile exact-client evidence is unavailable");
    // All five trees are bounded before any of them is compared, copied or searched. Pointers are
    // used because an initializer list cannot hold references.
    for (const Value* input : {&in.source_connect, &in.source_me, &in.projected_connect, &in.projected_me,
                               &in.projected_poll}) {
        check_tree(*input);
    }
    // The result keeps pointers into in.projected_connect, so it must not outlive the documents
    // the caller passed.
    const Inventory inventory = check_inventory(in.projected_connect, in.source_connect);
    check_profile_inventory(in.projected_me, inventory);
    check_account_values(in.projected_connect, in.source_connect, in.projected_me, in.projected_poll);
    check_identity(in.source_connect, in.source_me, in.projected_connect, in.projected_me, in.projected_poll, identity);

    const auto definitions = static_cast<std::int64_t>(inventory.definitions.size());
    const auto instances = static_cast<std::int64_t>(inventory.instances.size());
    // Only the schema, evidence, counts and fixed gates go into the digest, so two profiles with
    // the same counts and evidence share one digest. Renaming a key here changes the digest for
    // all profiles.
    const Value report = Object{
        {"schema", preflight::SCHEMA},
        {"evidence", Object{{"inventoryCatalogueSha256", evidence.inventory_catalogue_sha256},
                            {"webguiBundleSha256", evidence.webgui_bundle_sha256}}},
        {"counts", Object{{"definitions", definitions},
                          {"instances", instances},
                          {"populatedSlots", inventory.populated_slots},
                          {"defaultClothing", 3}}},
        {"gates", Object{{"accountProjection", true},
                         {"crossRouteInventory", true},
                         {"identifiers", true},
                         {"numericWidths", true},
                         {"requiredDefaults", true},
                         {"slotRelations", true},
                         {"sourceInstanceOverlap", false}}},
    };
    std::string digest;
    try {
        // Uppercase, the same form that is demanded of the evidence digests.
        digest = crypto::sha256_hex(json::to_digest_json(report), crypto::HexCase::upper);
    } catch (const json::Error&) {
        refuse("native profile projection cannot be canonicalized");
    }
    return NativeProfilePreflightReport(definitions, instances, inventory.populated_slots, 3, std::move(digest), evidence);
}

}  // namespace brackmoor::server::launch
