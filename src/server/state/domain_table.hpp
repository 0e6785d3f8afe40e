// The fixed table binding the document's 27 domain keys to their owners'
// normalisers, in the order the whole-document normalisation runs them.
#pragma once

#include <span>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::state::detail {

// Returns the canonical form of a domain value or throws an invalid-value
// error. The legacy allowance is passed to the inventory and world items.
using DomainNormalizer = json::Value (*)(json::Value value, bool legacy_allowance);

struct DomainEntry {
    std::string_view key;
    DomainNormalizer normalize;
};

std::span<const DomainEntry> domain_table() noexcept;
// nullptr when the key is not a domain of the document.
const DomainEntry* find_domain(std::string_view key) noexcept;

}  // namespace brackmoor::server::state::detail
