/*
 * Writes request bodies and reads answers as JSON trees. Building a POST request runs the body
 * through the compact writer, which checks the numbers before serialising. The typed readers share
 * one member lookup and report a missing member and one of the wrong type alike, so callers need a
 * single check. The pointers they return point into the parent tree and hold only while it lives
 * unchanged.
 */
#include "KLVision/JSONBody.h"

#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"

#include <cmath>

namespace kl::jsonbody {

namespace {

// The serialiser would write a non-finite number as null; refuse it instead.
void refuseNonFiniteNumbers(const json::Value& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw json::EncodeError("cannot write the non-finite number " + number::shortestText(value.get<double>()));
    }
    // Covers arrays and objects; iterating an object yields its values, so nested numbers are
    // reached too.
    if (value.is_structured()) {
        for (const auto& element : value) {
            refuseNonFiniteNumbers(element);
        }
    }
}

const json::Value* member(const json::Value& parent, std::string_view key) {
    if (!parent.is_object()) {
        return nullptr;
    }
    const auto it = parent.find(key);
    return it == parent.end() ? nullptr : &*it;
}

} // namespace

std::string compactText(const json::Value& body) {
    // Must run before dump, which would not report such a number.
    refuseNonFiniteNumbers(body);
    try {
        // An indent of -1 keeps the text on one line, false leaves non-ASCII characters unescaped,
        // and strict throws on invalid UTF-8 instead of replacing it.
        return body.dump(-1, ' ', false, json::Value::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        throw json::EncodeError(error.what());
    }
}

json::Value parseAnswer(std::string_view data) {
    try {
        return json::parse(data);
    } catch (const json::DecodeError& error) {
        constexpr std::size_t longest = 300;
        const std::string message = error.message();
        // A few kilobytes hold the first 300 characters of any ordinary text.
        const std::string shown = text::graphemePrefix(std::string_view(message).substr(0, 4096), longest);
        // A short, valid message passes through untouched as the original exception.
        if (shown == message) {
            throw;
        }
        // The ellipsis marks a real cut: 1,000 plain letters become 300 and the ellipsis. A
        // message whose bytes were merely repaired may not be shorter and then gets none.
        throw json::DecodeError(shown + (shown.size() < message.size() ? "\u2026" : ""));
    }
}

HTTPRequest jsonPostRequest(std::string url, double timeoutSeconds, const json::Value& body) {
    HTTPRequest request;
    request.url = std::move(url);
    request.method = "POST";
    request.timeoutInterval = timeoutSeconds;
    request.setHeader("content-type", "application/json");
    // An encode error leaves here, before a request exists to send.
    request.body = compactText(body);
    return request;
}

const json::Value* object(const json::Value& parent, std::string_view key) {
    const json::Value* value = member(parent, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

const json::Value* array(const json::Value& parent, std::string_view key) {
    const json::Value* value = member(parent, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

std::optional<std::string> text(const json::Value& parent, std::string_view key) {
    const json::Value* value = member(parent, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> integer(const json::Value& parent, std::string_view key) {
    const json::Value* value = member(parent, key);
    // Turns away true and "3" before decoding; a number such as 2.5 fails in the decoder and
    // becomes absent below.
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    try {
        return json::Coder<std::int64_t>::decode(*value, key);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// An empty array counts as true, so callers that need an element must check for one.
bool isArrayOfObjects(const json::Value& value) {
    if (!value.is_array()) {
        return false;
    }
    for (const auto& element : value) {
        if (!element.is_object()) {
            return false;
        }
    }
    return true;
}

} // namespace kl::jsonbody
