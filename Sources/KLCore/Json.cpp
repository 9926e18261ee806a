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

std::string childPath(std::string_view path, std::string_view key) {
    if (path.empty()) {
        return std::string(key);
    }
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

std::string elementPath(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

std::string typeName(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::object:
        return "an object";
    case Value::value_t::array:
        return "an array";
    case Value::value_t::string:
        return "a string";
    case Value::value_t::boolean:
        return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
        return "the number " + value.dump();
    case Value::value_t::number_float:
        return "the number " + number::shortestText(value.get<double>());
    default:
        return "an unsupported value";
    }
}

void throwTypeMismatch(std::string_view expected, const Value& found, std::string_view path) {
    throw DecodeError("expected " + std::string(expected) + " " + describeLocation(path) + ", found " +
                      typeName(found));
}

Value parse(std::string_view text) {
    try {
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
            if (!text::isValidUTF8(key)) {
                throw EncodeError("cannot write a key that is not valid UTF-8 " + describeLocation(path));
            }
            checkWritable(element, childPath(path, key));
        }
        break;
    default:
        break;
    }
}

} // namespace

std::string serialize(const Value& value) {
    checkWritable(value, "");
    return value.dump(2, ' ', false, Value::error_handler_t::strict);
}

std::string Coder<std::string>::decode(const Value& v, std::string_view path) {
    if (!v.is_string()) {
        throwTypeMismatch("a string", v, path);
    }
    return v.get<std::string>();
}

Text Coder<Text>::decode(const Value& v, std::string_view path) {
    if (!v.is_string()) {
        throwTypeMismatch("a string", v, path);
    }
    const auto& text = v.get_ref<const std::string&>();
    return Text(text.data(), text.size());
}

double Coder<double>::decode(const Value& v, std::string_view path) {
    if (!v.is_number()) {
        throwTypeMismatch("a number", v, path);
    }
    return v.get<double>();
}

std::int64_t Coder<std::int64_t>::decode(const Value& v, std::string_view path) {
    switch (v.type()) {
    case Value::value_t::number_integer:
        return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(u);
        }
        break;
    }
    case Value::value_t::number_float: {
        const double d = v.get<double>();
        // [-2^63, 2^63): every double in that range converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
        break;
    }
    default:
        throwTypeMismatch("an integer", v, path);
    }
    throw DecodeError("expected a whole number in the 64-bit range " + describeLocation(path) + ", found " +
                      typeName(v));
}

bool Coder<bool>::decode(const Value& v, std::string_view path) {
    if (!v.is_boolean()) {
        throwTypeMismatch("true or false", v, path);
    }
    return v.get<bool>();
}

Value Coder<Date>::encode(const Date& v) {
    try {
        return v.iso8601();
    } catch (const std::domain_error& error) {
        throw EncodeError(error.what());
    }
}

Date Coder<Date>::decode(const Value& v, std::string_view path) {
    const std::string text = Coder<std::string>::decode(v, path);
    if (auto date = Date::parseISO8601(text)) {
        return *date;
    }
    throw DecodeError("expected an ISO 8601 date " + describeLocation(path) + ", found \"" + text + "\"");
}

Value Coder<std::filesystem::path>::encode(const std::filesystem::path& v) { return url::fileURLText(v); }

std::filesystem::path Coder<std::filesystem::path>::decode(const Value& v, std::string_view path) {
    const std::string text = Coder<std::string>::decode(v, path);
    if (auto decoded = url::pathFromURLText(text)) {
        return *decoded;
    }
    throw DecodeError("expected a file URL " + describeLocation(path) + ", found \"" + text + "\"");
}

void writeFile(const std::filesystem::path& target, const Value& value, unsigned mode) {
    writeFileAtomically(target, serialize(value), mode);
}

} // namespace kl::json
