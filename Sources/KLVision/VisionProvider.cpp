/*
 * Holds the steps that HTTP vision clients share around one model call: sending with retries,
 * turning the answer into a JSON object, and wording failures. Error bodies pass through the
 * redaction before they become part of an error's text.
 */
#include "KLVision/VisionProvider.h"

#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"

#include <cmath>

namespace kl {

std::string sendVisionRequest(const HTTPRequest& request, const std::shared_ptr<const URLSession>& session,
                              std::string_view apiKey,
                              const std::function<std::string(const URLError&)>& describeTransportError,
                              std::stop_token stopToken) {
    const HTTPTransport transport(session, 3, 0.8);
    return transport.send(
        request, stopToken,
        [apiKey](std::int64_t status, const std::string& body) {
            // Redaction runs first, so the hint is worked out from text without the key. The key
            // is captured as a view, so its characters must outlive the send.
            return ProviderErrorHints::annotateBadRequest(status, redactingSecret(body, apiKey));
        },
        describeTransportError);
}

json::Value parseAnswerObject(std::string_view data) {
    json::Value root = jsonbody::parseAnswer(data);
    if (!root.is_object()) {
        throw KLError::providerDecodeFailure("response not JSON object");
    }
    return root;
}

std::string describeVisionURLError(const URLError& urlError, double timeoutSeconds) {
    switch (urlError.code()) {
    case URLError::Code::timedOut: {
        constexpr std::string_view advice =
            "s. If you are using a local LLM server, increase the timeout in Preferences \u2192 Output \u2192 "
            "Request timeout.";
        const double whole = std::trunc(timeoutSeconds);
        // Converting a double outside the int64 range is undefined, hence the check; the upper
        // bound is exclusive because 2^63 itself does not fit. 90.7 gives "after 90s".
        if (std::isfinite(whole) && whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
            return "request timed out after " + std::to_string(static_cast<std::int64_t>(whole)) + std::string(advice);
        }
        // Drops the leading "s", the unit of the number left out here.
        return "request timed out" + std::string(advice.substr(1));
    }
    case URLError::Code::cancelled:
        return "request cancelled";
    default:
        return urlError.localizedDescription();
    }
}

std::string redactingSecret(std::string text, std::string_view secret) {
    if (secret.empty()) {
        return text;
    }
    constexpr std::string_view replacement = "<redacted>";
    // Resumes behind the inserted text, so a secret such as "red", itself part of the replacement,
    // cannot loop forever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size())) {
        text.replace(at, secret.size(), replacement);
    }
    return text;
}

} // namespace kl
