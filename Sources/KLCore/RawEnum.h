#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl {

// Enumerations with one fixed raw text per case specialise this with
//   static constexpr std::array cases = {std::pair{E::a, std::string_view("a")}, ...};
// listing every case in declaration order.
template <class E>
struct RawEnumTraits;

template <class E>
concept RawEnum = requires { RawEnumTraits<E>::cases; };

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, text] : RawEnumTraits<E>::cases) {
        if (c == value) {
            return text;
        }
    }
    return {};
}

// The case whose raw text matches exactly (letter case included); absent for any other text.
template <RawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [c, raw] : RawEnumTraits<E>::cases) {
        if (raw == text) {
            return c;
        }
    }
    return std::nullopt;
}

// Every case in declaration order.
template <RawEnum E>
constexpr auto allCases() {
    std::array<E, RawEnumTraits<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = RawEnumTraits<E>::cases[i].first;
    }
    return out;
}

// The raw texts of every case in declaration order, built once and shared.
template <RawEnum E>
const std::vector<std::string>& allRawValues() {
    static const std::vector<std::string> values = [] {
        std::vector<std::string> out;
        for (const auto& entry : RawEnumTraits<E>::cases) {
            out.emplace_back(entry.second);
        }
        return out;
    }();
    return values;
}

} // namespace kl
