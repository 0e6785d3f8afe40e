// What the purchase and account-write handlers share: reading a form's
// decimal digits, and running a step over the account's state so that a
// failure is the state-unavailable answer.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "common/io_error.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/app/route_table.hpp"
#include "server/state/admin_operation_domain.hpp"

namespace brackmoor::server::gameplay::account_write_steps {

// Decimal digits of any script read by their value; nothing for an empty
// text, any other character or a value above `maximum`.
inline std::optional<std::int64_t> decimal_digits(std::string_view text, std::int64_t maximum) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::optional<char32_t> cp = utf8::decode(text, pos);
        if (!cp) return std::nullopt;
        const std::optional<int> digit = text::decimal_digit_value(*cp);
        if (!digit || value > (maximum - *digit) / 10) return std::nullopt;
        value = value * 10 + *digit;
    }
    return value;
}

// Runs a step over the account's state: the dispatcher's own kinds, an
// operating-system failure (500), an allocation failure and an
// administrator evidence conflict pass; anything else is the
// state-unavailable answer.
template <class F>
auto state_step(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const server::detail::AccountStateUnavailable&) {
        throw;
    } catch (const server::detail::BadRequest&) {
        throw;
    } catch (const IoError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const state::AdminOperationEvidenceConflictError&) {
        throw;
    } catch (const std::exception&) {
        throw server::detail::AccountStateUnavailable();
    }
}

}  // namespace brackmoor::server::gameplay::account_write_steps
