// Error kinds of the gameplay-state document, its domains and its registry.
// Every message is a fixed sentence: no value, path or identity ever goes in.
#pragma once

#include <stdexcept>
#include <string>

#include "common/io_error.hpp"

namespace brackmoor::server::state {

// The one general kind of every refused value in the document and its
// domains; callers catch all domain refusals through it.
class InvalidValueError : public std::runtime_error {
public:
    explicit InvalidValueError(const char* message) : std::runtime_error(message) {}
};

class StateSubjectMismatchError : public InvalidValueError {
public:
    StateSubjectMismatchError() : InvalidValueError("gameplay state belongs to a different account subject") {}
};

// Its own kind so a full document can be told apart from a domain cap.
class GameplayStateTooLargeError : public InvalidValueError {
public:
    GameplayStateTooLargeError() : InvalidValueError("gameplay state is too large") {}
};

class AccountSeedPolicyReferenceError : public InvalidValueError {
public:
    AccountSeedPolicyReferenceError() : InvalidValueError("account seed policy reference is invalid") {}
};

class FeederRefillDomainError : public InvalidValueError {
public:
    explicit FeederRefillDomainError(const char* message) : InvalidValueError(message) {}
};

// Another owner (this process or another one) holds the document.
class StateOwnershipError : public std::runtime_error {
public:
    StateOwnershipError() : std::runtime_error("gameplay state is already owned by another server") {}
};

// A file-system failure while writing or owning a document.
class StateIoError : public std::runtime_error, public IoError {
public:
    explicit StateIoError(const char* message) : std::runtime_error(message) {}
};

}  // namespace brackmoor::server::state
