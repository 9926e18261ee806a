#pragma once

#include "KLCore/Json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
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
    // A quoted text is one that its decoder names in full in the message of a value it refuses (a
    // date, a file URL, the name of a value).
    enum class Scalar { Text, QuotedText, Number, Boolean };
    struct Member {
        std::string_view key;
        const Shape* shape;
        bool required;
        // What a present value takes on the heap of its own when the member is Boxed.
        std::size_t boxBytes = 0;
    };

    Kind kind = Kind::Anything;
    Scalar scalar = Scalar::Text;
    const Shape* element = nullptr;
    std::vector<Member> members;
    // Arrays: what one element takes in the decoded list (a record's members live inside it), and
    // for a BoxedList what a record element with a member present takes beside it.
    std::size_t elementBytes = 0;
    std::size_t elementBoxBytes = 0;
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
struct ShapeOf<Coder<Text>> : ShapeOf<Coder<std::string>> {};
template <>
struct ShapeOf<Coder<Date>> {
    static const Shape& get() { return shapes::scalar<Shape::Scalar::QuotedText>(); }
};
template <>
struct ShapeOf<Coder<std::filesystem::path>> : ShapeOf<Coder<Date>> {};
template <RawEnum E>
struct ShapeOf<Coder<E>> : ShapeOf<Coder<Date>> {};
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

template <class T, class A>
struct ShapeOf<Coder<std::vector<T, A>>> {
    static const Shape& get() {
        static const Shape shape{Shape::Kind::Array, Shape::Scalar::Text, &ShapeOf<Coder<T>>::get(), {}, sizeof(T)};
        return shape;
    }
};

template <class T>
struct ShapeOf<Coder<BoxedList<T>>> {
    static const Shape& get() {
        static const Shape shape{Shape::Kind::Array,         Shape::Scalar::Text, &ShapeOf<Coder<T>>::get(), {},
                                 sizeof(std::unique_ptr<T>), sizeof(T) + 16};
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
        std::size_t box = 0;
        if constexpr (IsBoxed<Member>::value) {
            box = sizeof(typename IsOptional<Member>::Inner) + 16; // with the allocator's own bytes
        }
        return {f.key, &ShapeOf<C>::get(), !IsOptional<Member>::value, box};
    }
};

// Asked for more bytes before the parser's buffers or the kept or decoded values grow, about a
// mebibyte at a time; false ends the parse.
using GrowthRequest = std::function<bool(std::size_t bytes)>;

// What a parse of a file asks of its caller as it goes, and how much its value may build.
struct ParseControl {
    GrowthRequest grow;
    // The most that decoding the kept value may build (a slot per element of its lists, the
    // characters of its texts and its boxed records), given the bytes of the file. While the file
    // is read it is given the larger of the size the file had when it was opened and the bytes read
    // so far, and once the parse is done the bytes it read: a parse that finds its value would build
    // more ends with DecodedSizeError. No limit when not given.
    std::function<std::size_t(std::uint64_t fileBytes)> maxDecodedBytes;
    // Told, when the parse ends with a value, what it read and what decoding the value builds.
    std::function<void(std::uint64_t bytesRead, std::size_t decodedBytes)> onParsed;
    // Called before each buffer of the file is read; throws to end the parse (CancellationError when
    // the work was stopped).
    std::function<void()> checkpoint;
};

// Decoding what a file holds would build more than its reader allows.
class DecodedSizeError : public DecodeError {
public:
    explicit DecodedSizeError(std::size_t limit);
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
};

// Reads the file at `url` as SafeFile::readBounded does (with the same limit and the same errors)
// and parses it as `parse` does (with the same syntax errors, except that a quote of more than two
// kilobytes of the text keeps only its first and its last kilobyte, with " … " between them),
// holding no more of the text than a buffer's worth, and keeps in `kept` only what a decoder of
// `shape` reads: keys a record does not name are passed over, a text, array or object where it does
// not belong is kept empty (the decoder names only its kind), and the elements of an array after one
// that is sure to fail are passed over. Decoding the result therefore gives the same value, or fails
// with the same message, as decoding the whole document.
// `control.grow` is asked, before they are made, for what the parse holds, roughly as the allocator
// sees it and rather more than less: the parser's own buffers as far as the bytes it is about to
// read may make them grow (and what a failed parse holds while it words its message), the kept
// values, and what decoding them builds (its value, and a message quoting a text it refuses). When
// it refuses, false is returned.
// What was kept stays in `kept` however the parse ends, also when it throws. Inside a ScratchScope
// the document and the parser's own text buffers take their memory from the scope's arena, and
// `kept` must then be done with before the scope ends.
bool parseShapedFile(const std::filesystem::path& url, std::int64_t max, const Shape& shape,
                     const ParseControl& control, ScratchValue& kept);

template <class T>
bool parseFileFor(const std::filesystem::path& url, std::int64_t max, const ParseControl& control, ScratchValue& kept) {
    return parseShapedFile(url, max, ShapeOf<Coder<T>>::get(), control, kept);
}

} // namespace kl::json
