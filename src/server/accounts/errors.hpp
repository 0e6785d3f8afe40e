// Error kinds of the account subsystem. Every message is a fixed sentence:
// no username, password, token, account id, path or time ever goes in.
#pragma once

#include <exception>
#include <stdexcept>

namespace brackmoor::server::accounts {

// Any account failure. A mixin, so that each concrete kind keeps exactly one
// std::exception base and `catch (const std::exception&)` still sees it.
class AccountError {
public:
    virtual ~AccountError() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {

// A plain standard exception carrying a fixed sentence (a string literal).
class Sentence : public std::exception {
public:
    explicit Sentence(const char* sentence) noexcept : sentence_(sentence) {}
    const char* what() const noexcept override { return sentence_; }

private:
    const char* sentence_;
};

// An account error over the standard kind Std (one std::exception subobject).
template <class Std>
class AccountErrorOver : public Std, public AccountError {
public:
    explicit AccountErrorOver(const char* sentence) : Std(sentence) {}
    const char* what() const noexcept override { return Std::what(); }
};

}  // namespace detail

// A bounded input is invalid; also the general invalid-argument kind.
class AccountValidationError : public detail::AccountErrorOver<std::invalid_argument> {
public:
    using AccountErrorOver::AccountErrorOver;
};

class UsernameUnavailableError : public detail::AccountErrorOver<detail::Sentence> {
public:
    UsernameUnavailableError() : AccountErrorOver("username is already registered") {}
};

class InvalidCredentialsError : public detail::AccountErrorOver<detail::Sentence> {
public:
    explicit InvalidCredentialsError(const char* sentence = "invalid username or password")
        : AccountErrorOver(sentence) {}
};

class InvalidSessionError : public detail::AccountErrorOver<detail::Sentence> {
public:
    InvalidSessionError() : AccountErrorOver("authentication session is invalid or expired") {}
};

// The account store is unavailable or inconsistent.
class AccountStorageError : public detail::AccountErrorOver<std::runtime_error> {
public:
    using AccountErrorOver::AccountErrorOver;
};

class AuthenticationCapacityError : public detail::AccountErrorOver<std::runtime_error> {
public:
    AuthenticationCapacityError() : AccountErrorOver("password hashing capacity is temporarily unavailable") {}
};

// The caller draws fresh identifiers and tries again.
class GameSessionCollisionError : public AccountStorageError {
public:
    GameSessionCollisionError() : AccountStorageError("game session identifier collision") {}
};

class GameSessionCapacityError : public AccountStorageError {
public:
    GameSessionCapacityError() : AccountStorageError("game session capacity is exhausted") {}
};

namespace detail {

// These pass only between the repository and the service, which turns them
// into retries or into its own answers.
class AccountIdentifierCollision : public AccountStorageError {
public:
    AccountIdentifierCollision() : AccountStorageError("account identifier collision") {}
};

class SessionIdentifierCollision : public AccountStorageError {
public:
    explicit SessionIdentifierCollision(const char* sentence = "session identifier collision")
        : AccountStorageError(sentence) {}
};

// The account lost its sign-in authority before a session row could commit.
class AccountInactiveError : public AccountStorageError {
public:
    explicit AccountInactiveError(const char* sentence) : AccountStorageError(sentence) {}
};

}  // namespace detail

}  // namespace brackmoor::server::accounts
