/*
 * Turns a VisionRequest into one chat-completions call and the answer into a VisionResponse, or
 * into an error that says why nothing usable came back. The describe() that takes a request joins
 * the steps: buildBody() makes the JSON, sendVisionRequest() does the exchange and parseResponse()
 * picks out the text. The describe() that takes a URLError serves the exchange as a callback, and
 * refusalDiagnostic() words the failures for parseResponse(). They share only the configuration
 * set by the constructor.
 */
#include "KLVision/OpenAIProvider.h"

#include "KLCore/TextUtilities.h"
#include "KLVision/Base64.h"
#include "KLVision/HTTPTransport.h"
#include "KLVision/JSONBody.h"

namespace kl {

OpenAIProvider::OpenAIProvider(std::string apiKey, std::string modelId, std::string baseURL, std::string providerId,
                               std::map<std::string, std::string> extraHeaders, bool useJSONResponseFormat,
                               double timeoutSeconds, std::shared_ptr<const URLSession> urlSession)
    : providerId_(std::move(providerId)), modelId_(std::move(modelId)), apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)), extraHeaders_(std::move(extraHeaders)),
      useJSONResponseFormat_(useJSONResponseFormat), timeoutSeconds_(timeoutSeconds),
      urlSession_(std::move(urlSession)) {}

std::string OpenAIProvider::chatCompletionsURL(std::string_view base) {
    return versionedEndpointURL(base, "chat/completions");
}

json::Value OpenAIProvider::buildBody(const VisionRequest& request) const {
    json::Value parts = json::Value::array();
    // The prompt comes first and the images follow in the order of the frames, so two frames give
    // three parts.
    parts.push_back({{"type", "text"}, {"text", request.userPrompt}});
    for (const ExtractedFrame& frame : request.frames) {
        // Base64 writes 4 characters for 3 bytes, so the images make the body about a third larger
        // than their data: 300 kB become 400 kB.
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", "data:image/jpeg;base64," + base64Encoded(frame.jpegData)}}}});
    }
    json::Value body = {{"model", modelId_},
                        {"max_tokens", request.maxTokens},
                        {"temperature", request.temperature},
                        {"messages", json::Value::array({{{"role", "system"}, {"content", request.systemPrompt}},
                                                         {{"role", "user"}, {"content", std::move(parts)}}})}};
    // Left out altogether when switched off, since a server that does not know the field may
    // reject it. OpenAI's JSON mode also wants the word JSON in the messages; the prompts of
    // PromptBuilder contain it.
    if (useJSONResponseFormat_) {
        body["response_format"] = {{"type", "json_object"}};
    }
    return body;
}

VisionResponse OpenAIProvider::describe(const VisionRequest& request, std::stop_token stopToken) const {
    HTTPRequest httpRequest =
        jsonbody::jsonPostRequest(chatCompletionsURL(baseURL_), timeoutSeconds_, buildBody(request));
    if (!apiKey_.empty()) {
        httpRequest.setHeader("authorization", "Bearer " + apiKey_);
    }
    for (const auto& [name, value] : extraHeaders_) {
        httpRequest.setHeader(name, value);
    }
    // The lambda picks the URLError overload of describe(), a member function because its text
    // depends on the configured time-out.
    const std::string body = sendVisionRequest(
        httpRequest, urlSession_, apiKey_, [this](const URLError& error) { return describe(error); }, stopToken);
    return parseResponse(body);
}

VisionResponse OpenAIProvider::parseResponse(std::string_view data) const {
    const json::Value root = parseAnswerObject(data);
    const json::Value* choices = jsonbody::array(root, "choices");
    // The order matters: each test makes the next one possible, and front() needs a list that is
    // not empty. One entry that is no object rejects the whole answer, although only the first
    // choice is read.
    if (choices == nullptr || choices->empty() || !jsonbody::isArrayOfObjects(*choices) ||
        jsonbody::object(choices->front(), "message") == nullptr) {
        throw KLError::providerDecodeFailure("no choices in response");
    }
    const json::Value& choice = choices->front();
    const json::Value& message = *jsonbody::object(choice, "message");
    const std::optional<std::string> finishReason = jsonbody::text(choice, "finish_reason");

    // Tested before the content, so a refusal wins even when content stands beside it. An empty
    // refusal counts as none.
    if (const auto refusal = jsonbody::text(message, "refusal"); refusal && !refusal->empty()) {
        throw KLError::providerDecodeFailure("model refused: " + *refusal);
    }
    std::string text;
    // Content comes as one text or as a list of parts. Parts without text are skipped and the
    // others joined by line feeds: "a", an image and "b" give "a\nb".
    if (const auto content = jsonbody::text(message, "content")) {
        text = *content;
    } else if (const json::Value* parts = jsonbody::array(message, "content");
               parts != nullptr && jsonbody::isArrayOfObjects(*parts)) {
        bool first = true;
        for (const json::Value& part : *parts) {
            if (const auto partText = jsonbody::text(part, "text")) {
                // The flag, and not an empty result so far, decides on the line feed, so an empty
                // first part still counts: "" and "b" give "\nb".
                text += first ? *partText : "\n" + *partText;
                first = false;
            }
        }
    } else {
        throw KLError::providerDecodeFailure(refusalDiagnostic(finishReason, "null content"));
    }
    // Trimmed only for this test; the text returned keeps its outer blanks.
    if (text::trimmedWhitespace(text).empty()) {
        throw KLError::providerDecodeFailure(refusalDiagnostic(finishReason, "empty content"));
    }
    // The model the server names wins over the configured one, which fills in when the answer has
    // none.
    VisionResponse response{std::move(text), jsonbody::text(root, "model").value_or(modelId_), std::nullopt,
                            std::nullopt};
    // Without usage the counts stay empty, which keeps unknown apart from 0.
    if (const json::Value* usage = jsonbody::object(root, "usage")) {
        response.inputTokens = jsonbody::integer(*usage, "prompt_tokens");
        response.outputTokens = jsonbody::integer(*usage, "completion_tokens");
    }
    return response;
}

// The suffix says what was wrong with the content, the finish reason why. "stop" with "empty
// content" gives "no usable output (empty content, finish_reason=stop)"; a content filter explains
// itself, so its text leaves the suffix out.
std::string OpenAIProvider::refusalDiagnostic(const std::optional<std::string>& finishReason, std::string_view suffix) {
    if (!finishReason) {
        return "no usable output (" + std::string(suffix) + ")";
    }
    if (*finishReason == "content_filter") {
        return "model refused this content (finish_reason=content_filter). The vision model declined to describe "
               "these frames \u2014 try a different model or skip this clip.";
    }
    if (*finishReason == "length") {
        return "model response was truncated by max_tokens before any content was emitted (" + std::string(suffix) +
               "). Increase max_tokens or reduce frame count.";
    }
    return "no usable output (" + std::string(suffix) + ", finish_reason=" + *finishReason + ")";
}

std::string OpenAIProvider::annotate(std::int64_t status, const std::string& body) {
    return ProviderErrorHints::annotateBadRequest(status, body);
}

std::string OpenAIProvider::describe(const URLError& urlError) const {
    return describeVisionURLError(urlError, timeoutSeconds_);
}

} // namespace kl
