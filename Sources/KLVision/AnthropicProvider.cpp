/*
 * Sends the frames and prompts of one request to a Messages API server and turns the JSON answer
 * into a VisionResponse. The stoppable describe builds the body, adds the headers, sends the
 * request and hands the answer to parseResponse; the other describe only words transport errors
 * for it. The methods are const and change no member, so one call leaves nothing behind for the
 * next.
 */
#include "KLVision/AnthropicProvider.h"

#include "KLVision/Base64.h"
#include "KLVision/JSONBody.h"

namespace kl {

AnthropicProvider::AnthropicProvider(std::string apiKey, std::string modelId, std::string baseURL,
                                     std::string providerId, std::map<std::string, std::string> extraHeaders,
                                     double timeoutSeconds, std::shared_ptr<const URLSession> urlSession)
    : providerId_(std::move(providerId)), modelId_(std::move(modelId)), apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)), extraHeaders_(std::move(extraHeaders)), timeoutSeconds_(timeoutSeconds),
      urlSession_(std::move(urlSession)) {}

std::string AnthropicProvider::messagesURL(std::string_view base) { return versionedEndpointURL(base, "messages"); }

json::Value AnthropicProvider::buildBody(const VisionRequest& request) const {
    // The order of the blocks is the order the model reads them in: the frames as the request
    // lists them, then the prompt. Base64 turns every 3 bytes into 4 characters, so a JPEG of
    // 300,000 bytes adds 400,000 characters to the body.
    json::Value content = json::Value::array();
    for (const ExtractedFrame& frame : request.frames) {
        content.push_back(
            {{"type", "image"},
             {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", base64Encoded(frame.jpegData)}}}});
    }
    content.push_back({{"type", "text"}, {"text", request.userPrompt}});
    // The Messages API takes the system prompt as a top-level field, not as a message. The
    // explicit array keeps the single user message inside a list, as the API expects.
    return {{"model", modelId_},
            {"max_tokens", request.maxTokens},
            {"temperature", request.temperature},
            {"system", request.systemPrompt},
            {"messages", json::Value::array({{{"role", "user"}, {"content", std::move(content)}}})}};
}

VisionResponse AnthropicProvider::describe(const VisionRequest& request, std::stop_token stopToken) const {
    HTTPRequest httpRequest = jsonbody::jsonPostRequest(messagesURL(baseURL_), timeoutSeconds_, buildBody(request));
    if (!apiKey_.empty()) {
        httpRequest.setHeader("x-api-key", apiKey_);
    }
    // The Messages API requires this header; it names the API version whose answer format
    // parseResponse reads.
    httpRequest.setHeader("anthropic-version", "2023-06-01");
    for (const auto& [name, value] : extraHeaders_) {
        httpRequest.setHeader(name, value);
    }
    const std::string body = sendVisionRequest(
        httpRequest, urlSession_, apiKey_, [this](const URLError& error) { return describe(error); }, stopToken);
    return parseResponse(body);
}

VisionResponse AnthropicProvider::parseResponse(std::string_view data) const {
    const json::Value root = parseAnswerObject(data);
    std::string rawText;
    bool first = true;
    if (const json::Value* blocks = jsonbody::array(root, "content"); blocks && jsonbody::isArrayOfObjects(*blocks)) {
        for (const json::Value& block : *blocks) {
            const std::optional<std::string> text = jsonbody::text(block, "text");
            if (jsonbody::text(block, "type") == "text" && text) {
                // The flag counts blocks, not characters: "a" and "b" give "a\nb", while an empty
                // first block and "b" give "\nb".
                rawText += first ? *text : "\n" + *text;
                first = false;
            }
        }
    }
    // Missing content, a list without usable text blocks and a single empty text block all end
    // here, so a returned response has some text.
    if (rawText.empty()) {
        throw KLError::providerDecodeFailure("no text blocks in response");
    }
    // The model the server reports wins over the configured one. The token counts stay absent
    // unless the answer has a usage object.
    VisionResponse response{std::move(rawText), jsonbody::text(root, "model").value_or(modelId_), std::nullopt,
                            std::nullopt};
    if (const json::Value* usage = jsonbody::object(root, "usage")) {
        response.inputTokens = jsonbody::integer(*usage, "input_tokens");
        response.outputTokens = jsonbody::integer(*usage, "output_tokens");
    }
    return response;
}

std::string AnthropicProvider::describe(const URLError& urlError) const {
    return describeVisionURLError(urlError, timeoutSeconds_);
}

} // namespace kl
