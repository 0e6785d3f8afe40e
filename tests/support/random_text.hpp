// Seeded random choices and texts for the property tests: the same seed
// gives the same cases on every machine.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::testing {

class RandomText {
public:
    explicit RandomText(std::uint64_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
    template <class T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

    std::string from(std::string_view alphabet, std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += alphabet[below(alphabet.size())];
        return out;
    }
    std::string bytes(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(below(256));
        return out;
    }

private:
    std::mt19937_64 random_;
};

}  // namespace brackmoor::testing
