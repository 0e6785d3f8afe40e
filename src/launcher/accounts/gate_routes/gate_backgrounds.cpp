/*
 * Parses the captured backgrounds document once, at construction, and keeps the original text
 * beside the parsed tree and a set of the ids it lists. The set decides whether a hunter's choice
 * still counts. A listed choice is marked in a copy of the tree, so the stored document stays as
 * it was for the next hunter, and any other choice falls back to the captured text or the
 * document's own active flag.
 */
#include "launcher/accounts/gate_routes/gate_backgrounds.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

std::optional<std::int64_t> element_id(const Value& element) {
    const Value* id = element.is_object() ? element.find("id") : nullptr;
    if (id == nullptr || !id->is_int64()) return std::nullopt;
    return id->as_int64();
}

}  // namespace

ProfileBackgrounds::ProfileBackgrounds(std::string body, std::string content_type)
    : body_(std::move(body)), content_type_(std::move(content_type)) {
    try {
        document_ = json::parse(body_);
    } catch (const std::exception&) {
        return;  // served as captured
    }
    // Stays empty when the body did not parse or holds no list, so has() then refuses every
    // choice.
    if (const Value* list = elements()) {
        for (const Value& element : list->as_array()) {
            if (const auto id = element_id(element)) ids_.insert(*id);
        }
    }
}

const Value* ProfileBackgrounds::elements() const {
    if (!document_) return nullptr;
    if (document_->is_array()) return &*document_;
    const Value* list = document_->is_object() ? document_->find("backgrounds") : nullptr;
    return list != nullptr && list->is_array() ? list : nullptr;
}

const Value* ProfileBackgrounds::active(std::optional<std::int64_t> chosen) const {
    const Value* list = elements();
    if (list == nullptr) return nullptr;
    if (chosen && has(*chosen)) {
        for (const Value& element : list->as_array()) {
            // An element without an integer id yields nullopt, which cannot equal the set choice.
            if (element_id(element) == chosen) return &element;
        }
    }
    for (const Value& element : list->as_array()) {
        const Value* flag = element.is_object() ? element.find("active") : nullptr;
        if (flag != nullptr && flag->is_bool() && flag->as_bool()) return &element;
    }
    return nullptr;
}

std::string ProfileBackgrounds::served(std::optional<std::int64_t> chosen) const {
    // Past this check the id is in the set, which proves that the document parsed and has a list,
    // so the unchecked accesses below hold.
    if (!chosen || !has(*chosen)) return body_;
    Value document = *document_;
    Value& list = document.is_array() ? document : document.as_object().at("backgrounds");
    for (Value& element : list.as_array()) {
        if (!element.is_object()) continue;
        // With ids 0 and 7 and choice 7, element 0 gets false and element 7 true.
        element.as_object().insert_or_assign("active", element_id(element) == chosen);
    }
    return json::to_compact_json(document);
}

std::string ProfileBackgrounds::background_text(std::optional<std::int64_t> chosen) const {
    const Value* element = active(chosen);
    const Value* url = element != nullptr ? element->find("url") : nullptr;
    return url != nullptr && url->is_string() ? url->as_string() : std::string();
}

}  // namespace brackmoor::launcher
