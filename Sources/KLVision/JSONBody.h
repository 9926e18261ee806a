#pragma once

#include "KLCore/Json.h"
#include "KLVision/URLSession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Request bodies and answers of the model services as untyped JSON trees. Readers take only the
// members they name and treat a member of the wrong type as absent.
namespace kl::jsonbody {

// Compact JSON text of a request body. Throws json::EncodeError when a number is not finite or a
// text is not UTF-8.
std::string compactText(const json::Value& body);

// Parses an answer body. A body that is not JSON fails with the parser's json::DecodeError, its
// message cut to 300 characters and made valid UTF-8: the parser quotes the offending token, which
// can be the whole body.
json::Value parseAnswer(std::string_view data);

// A POST request carrying `body` as compact JSON, with "content-type" = "application/json" as its
// first header field and `timeoutSeconds` as its time-out.
HTTPRequest jsonPostRequest(std::string url, double timeoutSeconds, const json::Value& body);

// The member `key` of an object when it exists and has the wanted type; otherwise nullptr / absent.
const json::Value* object(const json::Value& parent, std::string_view key);
const json::Value* array(const json::Value& parent, std::string_view key);
std::optional<std::string> text(const json::Value& parent, std::string_view key);
// A whole number in the signed 64-bit range (3.0 counts, 2.5 does not).
std::optional<std::int64_t> integer(const json::Value& parent, std::string_view key);

// True when the value is an array whose elements are all objects.
bool isArrayOfObjects(const json::Value& value);

} // namespace kl::jsonbody
