// The start-up proof that the captured account's identity reaches no
// player. The identity projections replace a known set of fields of the
// connect, Me/me, Me/poll and launcher-token answers; this audit reads the
// captured identity from the connect and Me/me templates and checks that
// every other occurrence of it in the stored responses lies in a field a
// projection replaces. Nothing of the identity is kept, logged or named in
// an error.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "server/app/contracts.hpp"

namespace brackmoor::server {

inline constexpr std::size_t MAX_IDENTITY_AUDIT_DEPTH = 128;
inline constexpr std::size_t MAX_IDENTITY_AUDIT_NODES = 2'000'000;

class PrivateIdentityBoundaryError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Returns when every occurrence is covered; PrivateIdentityBoundaryError
// with a fixed sentence otherwise.
void validate_private_identity_contract_boundary(const ContractStore& contracts);

}  // namespace brackmoor::server
