/*
 * Turns nlohmann documents into C++ values and back for the basic types, and turns each failure
 * into a DecodeError or EncodeError that says what was wrong. Decoders take a document and the
 * path that led to it; they check the JSON type first and pass the path to the message helpers
 * when it does not fit. Writing goes the other way: serialize walks the whole value for anything
 * JSON cannot hold before it dumps it, and writeFile hands the finished text to the atomic writer.
 */
#include "KLCore/Json.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/FileURL.h"
#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"

#include <cmath>

namespace kl::json {

std::string describeLocation(std::string_view path) {
    if (path.empty()) {
        return "at the top level";
    }
    return "at " + std::string(path);
}

// Keys are joined as they are, without escaping, so a key "a.b" reads like two levels. An empty
// path adds no leading dot.
std::string childPath(std::string_view path, std::string_view key) {
    if (path.empty()) {
        return std::string(key);
    }
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

// An element of a top-level array has an empty parent path and comes out as "[0]".
std::string elementPath(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

// Numbers are named with their value, since the type alone may be right and only the value wrong,
// as when 2.5 stands where an integer is wanted.
template <class Document>
std::string typeName(const Document& value) {
    switch (value.type()) {
    case Document::value_t::null:
        return "null";
    case Document::value_t::object:
        return "an object";
    case Document::value_t::array:
        return "an array";
    case Document::value_t::string:
        return "a string";
    case Document::value_t::boolean:
        return "a boolean";
    case Document::value_t::number_integer:
        return "the number " + std::to_string(value.template get<std::int64_t>());
    case Document::value_t::number_unsigned:
        return "the number " + std::to_string(value.template get<std::uint64_t>());
    case Document::value_t::number_float:
        return "the number " + number::shortestText(value.template get<double>());
    default:
        return "an unsupported value";
    }
}

// For a text under the key "size" where Coder<std::int64_t> reads, the message is "expected an
// integer at size, found a string". Callers rely on this never returning and have no return of
// their own after it.
template <class Document>
void throwTypeMismatch(std::string_view expected, const Document& found, std::string_view path) {
    throw DecodeError("expected " + std::string(expected) + " " + describeLocation(path) + ", found " +
                      typeName(found));
}

Value parse(std::string_view text) {
    try {
        // No callback, exceptions on, comments not ignored: a comment in the text is a syntax
        // error, and so is anything but whitespace after the value.
        return Value::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception& error) {
        throw DecodeError(error.what());
    }
}

namespace {

// Refuses, with its location, the first value that the writer cannot represent faithfully.
void checkWritable(const Value& value, const std::string& path) {
    switch (value.type()) {
    case Value::value_t::number_float:
        // The library would write NaN or an infinity as null without complaint, and the number
        // would be lost.
        if (!std::isfinite(value.get<double>())) {
            throw EncodeError("cannot write the non-finite number " + number::shortestText(value.get<double>()) +
                              " " + describeLocation(path));
        }
        break;
    case Value::value_t::string:
        if (!text::isValidUTF8(value.get_ref<const std::string&>())) {
            throw EncodeError("cannot write a text that is not valid UTF-8 " + describeLocation(path));
        }
        break;
    case Value::value_t::array:
        for (std::size_t i = 0; i < value.size(); ++i) {
            checkWritable(value[i], elementPath(path, i));
        }
        break;
    case Value::value_t::object:
        for (const auto& [key, element] : value.items()) {
            // The message gives the place of the enclosing object, because the bad key would put
            // invalid UTF-8 into the message itself.
            if (!text::isValidUTF8(key)) {
                throw EncodeError("cannot write a key that is not valid UTF-8 " + describeLocation(path));
            }
            checkWritable(element, childPath(path, key));
        }
        break;
    // Null, booleans and integers always have an exact JSON form.
    default:
        break;
    }
}

} // namespace

std::string serialize(const Value& value) {
    checkWritable(value, "");
    // The strict handler would throw the library's own exception on bad UTF-8. The walk above
    // comes first so that callers get an EncodeError with a location instead.
    return value.dump(2, ' ', false, Value::error_handler_t::strict);
}

namespace {

// The characters of a text value, whatever its document's kind.
template <class Document>
std::string_view textOf(const Document& v) {
    // get_ref needs the document's exact string type, which differs between Value and
    // ScratchValue. It throws the library's type error on anything but a string, so callers check
    // first. The view points into the document and must not outlive it.
    const auto& text = v.template get_ref<const typename Document::string_t&>();
    return {text.data(), text.size()};
}

} // namespace

template <class Document>
std::string Coder<std::string>::decode(const Document& v, std::string_view path) {
    if (!v.is_string()) {
        throwTypeMismatch("a string", v, path);
    }
    return std::string(textOf(v));
}

template <class Document>
Text Coder<Text>::decode(const Document& v, std::string_view path) {
    if (!v.is_string()) {
        throwTypeMismatch("a string", v, path);
    }
    const std::string_view text = textOf(v);
    return Text(text.data(), text.size());
}

template <class Document>
double Coder<double>::decode(const Document& v, std::string_view path) {
    // Integers are accepted too; beyond 2^53 the conversion to double may round.
    if (!v.is_number()) {
        throwTypeMismatch("a number", v, path);
    }
    return v.template get<double>();
}

template <class Document>
std::int64_t Coder<std::int64_t>::decode(const Document& v, std::string_view path) {
    switch (v.type()) {
    case Document::value_t::number_integer:
        return v.template get<std::int64_t>();
    // The parser stores whole numbers without a minus sign as unsigned, so ordinary values such as
    // 7 arrive here. 9223372036854775807 still fits; one more breaks out to the range error below.
    case Document::value_t::number_unsigned: {
        const auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(u);
        }
        break;
    }
    case Document::value_t::number_float: {
        // Numbers written with a fraction or exponent arrive here: 1e3 gives 1000, while 0.5
        // differs from its truncation and is refused.
        const double d = v.template get<double>();
        // [-2^63, 2^63): every double in that range converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            // The upper bound is exclusive because INT64_MAX has no exact double, and casting 2^63
            // would be undefined behaviour.
            return static_cast<std::int64_t>(d);
        }
        break;
    }
    default:
        throwTypeMismatch("an integer", v, path);
    }
    // Reached only by numbers that are fractional or out of range; other types have already thrown
    // in the default case.
    throw DecodeError("expected a whole number in the 64-bit range " + describeLocation(path) + ", found " +
                      typeName(v));
}

template <class Document>
bool Coder<bool>::decode(const Document& v, std::string_view path) {
    if (!v.is_boolean()) {
        throwTypeMismatch("true or false", v, path);
    }
    return v.template get<bool>();
}

Value Coder<Date>::encode(const Date& v) {
    try {
        return v.iso8601();
    } catch (const std::domain_error& error) {
        // Translated so that callers of encode meet the same error type as for other unwritable
        // values.
        throw EncodeError(error.what());
    }
}

template <class Document>
Date Coder<Date>::decode(const Document& v, std::string_view path) {
    // Anything but a string is refused here with the usual type mismatch, so the error below
    // concerns only texts that do not parse.
    const std::string text = Coder<std::string>::decode(v, path);
    if (auto date = Date::parseISO8601(text)) {
        return *date;
    }
    throw DecodeError("expected an ISO 8601 date " + describeLocation(path) + ", found \"" + text + "\"");
}

Value Coder<std::filesystem::path>::encode(const std::filesystem::path& v) { return url::fileURLText(v); }

template <class Document>
std::filesystem::path Coder<std::filesystem::path>::decode(const Document& v, std::string_view path) {
    const std::string text = Coder<std::string>::decode(v, path);
    if (auto decoded = url::pathFromURLText(text)) {
        return *decoded;
    }
    throw DecodeError("expected a file URL " + describeLocation(path) + ", found \"" + text + "\"");
}

void writeFile(const std::filesystem::path& target, const Value& value, unsigned mode) {
    // The text is complete before the writer is called, so an EncodeError leaves the target
    // untouched.
    writeFileAtomically(target, serialize(value), mode);
}

// Both kinds of document are read.
#define KL_JSON_DECODERS(Document)                                                                                     \
    template std::string typeName(const Document&);                                                                    \
    template void throwTypeMismatch(std::string_view, const Document&, std::string_view);                              \
    template std::string Coder<std::string>::decode(const Document&, std::string_view);                                \
    template Text Coder<Text>::decode(const Document&, std::string_view);                                              \
    template double Coder<double>::decode(const Document&, std::string_view);                                          \
    template std::int64_t Coder<std::int64_t>::decode(const Document&, std::string_view);                              \
    template bool Coder<bool>::decode(const Document&, std::string_view);                                              \
    template Date Coder<Date>::decode(const Document&, std::string_view);                                              \
    template std::filesystem::path Coder<std::filesystem::path>::decode(const Document&, std::string_view);
// The decoder bodies are visible only in this source, so other sources link against these
// instantiations. A new document type needs its own line here, and a new decoder defined above
// needs an entry in the macro.
KL_JSON_DECODERS(Value)
KL_JSON_DECODERS(ScratchValue)
#undef KL_JSON_DECODERS

} // namespace kl::json
