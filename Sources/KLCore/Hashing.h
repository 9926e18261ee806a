/*
 * Hashes records field by field so that they can key unordered containers. hashValue creates a
 * Hasher and passes it to hashAppend, whose overloads break a value down, recursing through
 * records, optionals and lists, until each piece reaches combineBits as 64 bits. The order of the
 * pieces affects the result.
 */
#pragma once

#include "KLCore/Boxed.h"
#include "KLCore/Date.h"
#include "KLCore/RecordMemory.h"
#include "KLCore/Uuid.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kl {

// Accumulates a hash over a sequence of values. Values that compare equal hash alike: doubles are
// hashed so that 0.0 and -0.0 agree. Hash values are not stable between runs of the program.
class Hasher {
public:
    // The old state goes into each step, so the same values in another order generally give
    // another hash.
    void combineBits(std::uint64_t bits) {
        // splitmix64 finaliser over the running state.
        state_ ^= bits + 0x9E3779B97F4A7C15ULL + (state_ << 6) + (state_ >> 2);
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state_ = z ^ (z >> 31);
    }
    std::size_t finish() const { return static_cast<std::size_t>(state_); }

private:
    std::uint64_t state_ = 0x84222325CBF29CE4ULL;
};

// Records opt in to hashing by naming their fields: `auto fields() const { return std::tie(a, b); }`.
template <class T>
concept HasFields = requires(const T& v) { v.fields(); };

template <class T>
concept HashableByStd = requires(const T& v) { std::hash<T>{}(v); };

inline void hashAppend(Hasher& h, double v) {
    // 0.0 and -0.0 compare equal but differ in their bits, so both are sent in as 0.
    h.combineBits(v == 0 ? 0 : std::hash<double>{}(v));
}
inline void hashAppend(Hasher& h, bool v) { h.combineBits(v ? 1 : 2); }
// Integer fields need this exact type: a plain int converts equally well to double, bool and
// std::int64_t, and the call would be ambiguous.
inline void hashAppend(Hasher& h, std::int64_t v) { h.combineBits(static_cast<std::uint64_t>(v)); }
inline void hashAppend(Hasher& h, std::string_view v) { h.combineBits(std::hash<std::string_view>{}(v)); }
inline void hashAppend(Hasher& h, const std::string& v) { hashAppend(h, std::string_view(v)); }
inline void hashAppend(Hasher& h, const Text& v) { hashAppend(h, std::string_view(v)); }
inline void hashAppend(Hasher& h, const std::filesystem::path& v) { hashAppend(h, std::string_view(v.native())); }
inline void hashAppend(Hasher& h, std::span<const std::uint8_t> bytes) {
    h.combineBits(bytes.size());
    h.combineBits(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}
inline void hashAppend(Hasher& h, const std::vector<std::uint8_t>& bytes) {
    hashAppend(h, std::span<const std::uint8_t>(bytes));
}

inline void hashAppend(Hasher& h, const Date& v) { hashAppend(h, v.secondsSinceReferenceDate); }
inline void hashAppend(Hasher& h, const Uuid& v) {
    hashAppend(h, std::span<const std::uint8_t>(v.bytes().data(), v.bytes().size()));
}

template <class E>
    requires std::is_enum_v<E>
void hashAppend(Hasher& h, E v) {
    h.combineBits(static_cast<std::uint64_t>(v));
}

// Declared ahead of the containers because the two call each other: a record may hold a vector of
// records, whose elements come back to this overload.
template <HasFields T>
void hashAppend(Hasher& h, const T& v);

template <class T>
void hashAppend(Hasher& h, const std::optional<T>& v) {
    // The presence mark separates an empty optional, which adds 0, from one that holds the integer
    // 0, which adds 1 and then 0.
    h.combineBits(v.has_value() ? 1 : 0);
    if (v) {
        hashAppend(h, *v);
    }
}

template <class T>
void hashAppend(Hasher& h, const Boxed<T>& v) {
    h.combineBits(v.has_value() ? 1 : 0);
    if (v) {
        hashAppend(h, *v);
    }
}

template <class T>
void hashAppend(Hasher& h, const BoxedList<T>& v) {
    h.combineBits(v.size());
    for (const auto& element : v) {
        hashAppend(h, element);
    }
}

template <class T, class A>
    requires(!std::is_same_v<T, std::uint8_t>)
void hashAppend(Hasher& h, const std::vector<T, A>& v) {
    // The size marks where a list ends. Without it, the neighbouring lists {1}, {2, 3} and {1, 2},
    // {3} would feed in the same sequence.
    h.combineBits(v.size());
    for (const auto& element : v) {
        hashAppend(h, element);
    }
}

template <HasFields T>
void hashAppend(Hasher& h, const T& v) {
    // The comma fold runs from left to right, so fields are hashed in the order in which fields()
    // names them.
    std::apply([&h](const auto&... field) { (hashAppend(h, field), ...); }, v.fields());
}

template <class T>
std::size_t hashValue(const T& v) {
    Hasher h;
    hashAppend(h, v);
    return h.finish();
}

// std::hash for records, so they can key unordered containers.
template <HasFields T>
struct FieldsHash {
    // A key type also needs an equality that agrees with this hash: fields() may omit a compared
    // field, but must not include one that equality ignores, or equal keys could hash differently.
    std::size_t operator()(const T& v) const { return hashValue(v); }
};

} // namespace kl
