// The testing policy's view of the captured contract store: captured
// responses by (method, host, path) under the store's host table.
#pragma once

#include <optional>
#include <string_view>

#include "server/contracts.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::server::app {

class ContractStoreResponses final : public launch::CapturedResponses {
public:
    // Borrows the store, which must outlive this view.
    explicit ContractStoreResponses(const ContractStore& store) : store_(store) {}

    std::optional<launch::CapturedResponse> find(std::string_view method, std::string_view host,
                                                 std::string_view path) const override;
    const FirstPartyHosts& hosts() const override { return store_.hosts(); }

private:
    const ContractStore& store_;
};

}  // namespace brackmoor::server::app
