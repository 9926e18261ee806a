#pragma once

#include "KLCore/Json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// Parsing a document into only what a record's decoder reads of it, so that what an outside file
// costs in memory follows what the record can hold, not what the file piles up beside it.
namespace kl::json {

// What a decoder reads of a value: the keys of a record, the elements of an array, a scalar, or
// anything at all (for coders this file does not know).
struct Shape {
    enum class Kind { Anything, Scalar, Array, Record };
    enum class Scalar { Text, Number, Boolean };
    struct Member {
        std::string_view key;
        const Shape* shape;
        bool required;
    };

    Kind kind = Kind::Anything;
    Scalar scalar = Scalar::Text;
    const Shape* element = nullptr;
    std::vector<Member> members;
};

template <class C>
struct ShapeOf {
    static const Shape& get() {
        static const Shape shape{};
        return shape;
    }
};

namespace shapes {
template <Shape::Scalar S>
const Shape& scalar() {
    static const Shape shape{Shape::Kind::Scalar, S, nullptr, {}};
    return shape;
}
} // namespace shapes

template <>
struct ShapeOf<Coder<std::string>> {
    static const Shape& get() { return shapes::scalar<Shape::Scalar::Text>(); }
};
template <>
struct ShapeOf<Coder<Date>> : ShapeOf<Coder<std::string>> {};
template <>
struct ShapeOf<Coder<std::filesystem::path>> : ShapeOf<Coder<std::string>> {};
template <RawEnum E>
struct ShapeOf<Coder<E>> : ShapeOf<Coder<std::string>> {};
template <>
struct ShapeOf<Coder<double>> {
    static const Shape& get() { return shapes::scalar<Shape::Scalar::Number>(); }
};
template <>
struct ShapeOf<Coder<std::int64_t>> : ShapeOf<Coder<double>> {};
template <>
struct ShapeOf<ReferenceSecondsCoder> : ShapeOf<Coder<double>> {};
template <>
struct ShapeOf<Coder<bool>> {
    static const Shape& get() { return shapes::scalar<Shape::Scalar::Boolean>(); }
};

template <class T>
struct ShapeOf<Coder<std::vector<T>>> {
    static const Shape& get() {
        static const Shape shape{Shape::Kind::Array, Shape::Scalar::Text, &ShapeOf<Coder<T>>::get(), {}};
        return shape;
    }
};

template <Record T>
struct ShapeOf<Coder<T>> {
    static const Shape& get() {
        static const Shape shape = [] {
            Shape record{Shape::Kind::Record, Shape::Scalar::Text, nullptr, {}};
            std::apply([&](const auto&... f) { (record.members.push_back(member(f)), ...); }, T::jsonFields());
            return record;
        }();
        return shape;
    }

private:
    template <class Owner, class Member, class C>
    static Shape::Member member(const Field<Owner, Member, C>& f) {
        return {f.key, &ShapeOf<C>::get(), !IsOptional<Member>::value};
    }
};

// Asked for more bytes as the kept values grow, about a mebibyte at a time; false ends the parse.
using GrowthRequest = std::function<bool(std::size_t bytes)>;

// Reads the file at `url` as SafeFile::readBounded does (with the same limit and the same errors)
// and parses it as `parse` does (with the same syntax errors), holding no more of the text than a
// buffer's worth, and keeps only what a decoder of `shape` reads: keys a record does not name are
// passed over, a text, array or object where it does not belong is kept empty (the decoder names
// only its kind), and the elements of an array after one that is sure to fail are passed over.
// Decoding the result therefore gives the same value, or fails with the same message, as decoding
// the whole document. The kept values and the parser's own buffers are counted, roughly as the
// allocator sees them, and `grow` is asked for them as they grow; when it refuses, nothing is
// returned.
std::optional<Value> parseShapedFile(const std::filesystem::path& url, std::int64_t max, const Shape& shape,
                                     const GrowthRequest& grow);

template <class T>
std::optional<Value> parseFileFor(const std::filesystem::path& url, std::int64_t max, const GrowthRequest& grow) {
    return parseShapedFile(url, max, ShapeOf<Coder<T>>::get(), grow);
}

} // namespace kl::json
