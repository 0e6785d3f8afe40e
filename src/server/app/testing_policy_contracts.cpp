/*
 * Looks up one captured response by its key and passes on only status and body, or nullopt when
 * the store has no entry.
 */
#include "server/app/testing_policy_contracts.hpp"

namespace brackmoor::server::app {

std::optional<launch::CapturedResponse> ContractStoreResponses::find(std::string_view method, std::string_view host,
                                                                     std::string_view path) const {
    const ContractResponse* response = store_.find(ContractKeyView(method, host, path));
    if (response == nullptr) return std::nullopt;
    return launch::CapturedResponse{response->status, response->body};
}

}  // namespace brackmoor::server::app
