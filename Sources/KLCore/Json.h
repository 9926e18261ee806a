#pragma once

#include "KLCore/Boxed.h"
#include "KLCore/Date.h"
#include "KLCore/Errors.h"
#include "KLCore/RawEnum.h"
#include "KLCore/RecordMemory.h"
#include "KLCore/ScratchMemory.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Strict JSON reading and the one JSON writer of the program.
//
// Records describe their JSON form once, as a list of fields:
//
//     static auto jsonFields() {
//         return std::make_tuple(json::field("file_name", &Clip::fileName),
//                                json::field("size", &Clip::size));
//     }
//
// and `json::encode` / `json::decode<T>` do the rest: a std::optional member is an optional key
// (missing or null gives absent; absent is not written), any other member is a required key that
// must be present, not null and of the member's JSON type. Keys a record does not name are ignored.
namespace kl::json {

using Value = nlohmann::json;

// A document as a library load parses a sidecar into it: a Value whose parts take their memory from
// the thread's ScratchScope (see ScratchAllocator), and from the heap outside one. Decoders read
// either kind.
using ScratchText = std::basic_string<char, std::char_traits<char>, ScratchAllocator<char>>;
using ScratchValue = nlohmann::basic_json<std::map, std::vector, ScratchText, bool, std::int64_t, std::uint64_t, double,
                                          ScratchAllocator>;

// A document that is not valid JSON or does not have the shape a reader expects. The message says
// what is wrong and where ("missing required key \"summary\" at the top level").
class DecodeError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// A value the writer refuses: a number that is not finite, a text that is not UTF-8.
class EncodeError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// "shots[2].people" style location of a value inside a document; empty for the top level.
std::string describeLocation(std::string_view path);
std::string childPath(std::string_view path, std::string_view key);
std::string elementPath(std::string_view path, std::size_t index);
template <class Document>
std::string typeName(const Document& value);

template <class Document>
[[noreturn]] void throwTypeMismatch(std::string_view expected, const Document& found, std::string_view path);

// Set on a thread while it decodes: decoding a value with many elements calls the innermost
// checkpoint of its thread every so many elements, which may end the decoding by throwing
// (CancellationError when the work was stopped).
class DecodeCheckpoint {
public:
    explicit DecodeCheckpoint(std::function<void()> check)
        : check_(std::move(check)), outer_(std::exchange(current_, this)) {}
    ~DecodeCheckpoint() { current_ = outer_; }
    DecodeCheckpoint(const DecodeCheckpoint&) = delete;
    DecodeCheckpoint& operator=(const DecodeCheckpoint&) = delete;

    // Counts an element decoded on this thread.
    static void elementDecoded() {
        if (current_ != nullptr && ++current_->sinceCheck_ == elementsPerCheck) {
            current_->sinceCheck_ = 0;
            current_->check_();
        }
    }

private:
    static constexpr std::uint32_t elementsPerCheck = 1024;
    static inline thread_local DecodeCheckpoint* current_ = nullptr;

    std::function<void()> check_;
    DecodeCheckpoint* outer_;
    std::uint32_t sinceCheck_ = 0;
};

// Parses a document; syntax errors carry the parser's message.
Value parse(std::string_view text);

// Pretty-printed text with keys sorted by byte, "/" not escaped and non-ASCII kept as UTF-8. Throws
// EncodeError, before producing any output, when a number is not finite or a text is not UTF-8.
std::string serialize(const Value& value);

// ---- Value coders: how one C++ type maps to one JSON value. ----

template <class T, class Enable = void>
struct Coder;

template <>
struct Coder<std::string> {
    static Value encode(const std::string& v) { return v; }
    template <class Document>
    static std::string decode(const Document& v, std::string_view path);
};

// The texts of descriptions, made where the thread's records are made.
template <>
struct Coder<Text> {
    static Value encode(const Text& v) { return std::string_view(v); }
    template <class Document>
    static Text decode(const Document& v, std::string_view path);
};

template <>
struct Coder<double> {
    static Value encode(double v) { return v; }
    template <class Document>
    static double decode(const Document& v, std::string_view path);
};

// A whole number in the signed 64-bit range; 3.0 reads as 3, 2.5 and 2^63 fail.
template <>
struct Coder<std::int64_t> {
    static Value encode(std::int64_t v) { return v; }
    template <class Document>
    static std::int64_t decode(const Document& v, std::string_view path);
};

template <>
struct Coder<bool> {
    static Value encode(bool v) { return v; }
    template <class Document>
    static bool decode(const Document& v, std::string_view path);
};

// Dates as ISO 8601 texts ("2025-05-14T09:26:53Z").
template <>
struct Coder<Date> {
    static Value encode(const Date& v);
    template <class Document>
    static Date decode(const Document& v, std::string_view path);
};

// Dates as a number of seconds since 2001-01-01T00:00:00Z.
struct ReferenceSecondsCoder {
    static Value encode(const Date& v) { return v.secondsSinceReferenceDate; }
    template <class Document>
    static Date decode(const Document& v, std::string_view path) {
        return Date{Coder<double>::decode(v, path)};
    }
};

// Paths as file URL texts ("file:///Users/me/clip%201.mov").
template <>
struct Coder<std::filesystem::path> {
    static Value encode(const std::filesystem::path& v);
    template <class Document>
    static std::filesystem::path decode(const Document& v, std::string_view path);
};

template <RawEnum E>
struct Coder<E> {
    static Value encode(E v) { return std::string(rawValue(v)); }
    template <class Document>
    static E decode(const Document& v, std::string_view path) {
        const std::string text = Coder<std::string>::decode(v, path);
        if (auto value = fromRawValue<E>(text)) {
            return *value;
        }
        throw DecodeError("unknown value \"" + text + "\" " + describeLocation(path));
    }
};

template <class T, class A>
struct Coder<std::vector<T, A>> {
    static Value encode(const std::vector<T, A>& v) {
        Value array = Value::array();
        for (const auto& element : v) {
            array.push_back(Coder<T>::encode(element));
        }
        return array;
    }
    template <class Document>
    static std::vector<T, A> decode(const Document& v, std::string_view path) {
        if (!v.is_array()) {
            throwTypeMismatch("an array", v, path);
        }
        std::vector<T, A> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string at = elementPath(path, i);
            if (v[i].is_null()) {
                throw DecodeError("null element " + describeLocation(at));
            }
            out.push_back(Coder<T>::decode(v[i], at));
            DecodeCheckpoint::elementDecoded();
        }
        return out;
    }
};

// A list that keeps its default-made elements small is coded as any other list.
template <class T>
struct Coder<BoxedList<T>> {
    static Value encode(const BoxedList<T>& v) {
        Value array = Value::array();
        for (const auto& element : v) {
            array.push_back(Coder<T>::encode(element));
        }
        return array;
    }
    template <class Document>
    static BoxedList<T> decode(const Document& v, std::string_view path) {
        if (!v.is_array()) {
            throwTypeMismatch("an array", v, path);
        }
        BoxedList<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string at = elementPath(path, i);
            if (v[i].is_null()) {
                throw DecodeError("null element " + describeLocation(at));
            }
            out.push_back(Coder<T>::decode(v[i], at));
            DecodeCheckpoint::elementDecoded();
        }
        return out;
    }
};

template <class T>
concept Record = requires { T::jsonFields(); };

template <Record T>
struct Coder<T> {
    static Value encode(const T& record);
    template <class Document>
    static T decode(const Document& v, std::string_view path);
};

// ---- Fields ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {
    using Inner = T;
};

template <class Owner, class Member, class C>
struct Field {
    std::string_view key;
    Member Owner::*member;

    void encodeInto(Value& object, const Owner& owner) const {
        const Member& value = owner.*member;
        if constexpr (IsOptional<Member>::value) {
            if (value) {
                object[std::string(key)] = C::encode(*value);
            }
        } else {
            object[std::string(key)] = C::encode(value);
        }
    }

    template <class Document>
    void decodeInto(Owner& owner, const Document& object, std::string_view path) const {
        const auto it = object.find(key);
        const std::string at = childPath(path, key);
        if constexpr (IsOptional<Member>::value) {
            if (it == object.end() || it->is_null()) {
                owner.*member = std::nullopt;
            } else {
                owner.*member = C::decode(*it, at);
            }
        } else {
            if (it == object.end()) {
                throw DecodeError("missing required key \"" + std::string(key) + "\" " + describeLocation(path));
            }
            if (it->is_null()) {
                throw DecodeError("null value for required key \"" + std::string(key) + "\" " +
                                  describeLocation(path));
            }
            owner.*member = C::decode(*it, at);
        }
    }
};

template <class M>
struct ValueTypeOf {
    using type = M;
};
template <class M>
struct ValueTypeOf<std::optional<M>> {
    using type = M;
};
template <class M>
struct ValueTypeOf<Boxed<M>> {
    using type = M;
};

// A field coded by the default coder of its type.
template <class Owner, class Member>
constexpr auto field(std::string_view key, Member Owner::*member) {
    return Field<Owner, Member, Coder<typename ValueTypeOf<Member>::type>>{key, member};
}

// A field coded by a coder of the caller's choice (for example ReferenceSecondsCoder).
template <class C, class Owner, class Member>
constexpr auto fieldWith(std::string_view key, Member Owner::*member) {
    return Field<Owner, Member, C>{key, member};
}

template <Record T>
Value Coder<T>::encode(const T& record) {
    Value object = Value::object();
    std::apply([&](const auto&... f) { (f.encodeInto(object, record), ...); }, T::jsonFields());
    return object;
}

template <Record T>
template <class Document>
T Coder<T>::decode(const Document& v, std::string_view path) {
    if (!v.is_object()) {
        throwTypeMismatch("an object", v, path);
    }
    T record{};
    std::apply([&](const auto&... f) { (f.decodeInto(record, v, path), ...); }, T::jsonFields());
    return record;
}

// ---- Entry points ----

template <class T>
Value encode(const T& value) {
    return Coder<T>::encode(value);
}

template <class T>
T decode(const Value& value) {
    return Coder<T>::decode(value, "");
}

template <class T, class Document>
requires std::same_as<Document, ScratchValue> T decode(const Document& value) { return Coder<T>::decode(value, ""); }

template <class T>
T decodeText(std::string_view text) {
    return decode<T>(parse(text));
}

template <class T>
std::string encodeText(const T& value) {
    return serialize(encode(value));
}

// Serialises and writes atomically (see writeFileAtomically); nothing is written when the value
// cannot be serialised.
void writeFile(const std::filesystem::path& target, const Value& value, unsigned mode = 0644);

} // namespace kl::json
