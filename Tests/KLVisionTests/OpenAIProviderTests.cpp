/*
 * Runs the chat completions client against a scripted local HTTP server and checks both
 * directions: what the request carries, and what describe returns or throws. The server tests
 * script their replies first, then call describe, then read back the recorded requests or waits.
 * The tables of URL and answer cases need no scripted server. Two tests pass in a session that
 * records its waits, so that the retry behaviour can be checked as plain numbers.
 */
#include "KLVision/OpenAIProvider.h"

#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/Base64.h"
#include "KLVision/HTTPTransport.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::HasSubstr;

// Not a real key; the tests still check that it never shows in an error.
const std::string apiKey = "sk-test-abcdef0123456789";

// Fixes the model, the provider id and the shared session, so a test passes only what it varies. A
// test that has to observe retry waits can't use this helper and builds its own client with a
// recording session.
OpenAIProvider provider(const std::string& baseURL, std::string key = apiKey, bool jsonFormat = false,
                        std::map<std::string, std::string> extraHeaders = {}) {
    return OpenAIProvider(std::move(key), "gpt-test", baseURL, "openai", std::move(extraHeaders), jsonFormat, 30,
                          URLSession::shared());
}

// Both arguments are pasted in as raw JSON, so a caller supplies the quotes itself: R"("length")"
// gives a JSON string, while "null" gives a JSON null.
std::string choice(const std::string& message, const std::string& finishReason = R"("stop")") {
    return R"({"choices":[{"message":)" + message + R"(,"finish_reason":)" + finishReason + "}]}";
}

TEST(OpenAIProvider, ChatCompletionsURLFollowsTheVersionRule) {
    // A path that already ends in /v1, with or without a trailing slash, keeps it and gets no
    // second one. Other paths get /v1 appended after whatever they hold, so /api becomes
    // /api/v1/chat/completions. A query stays behind the finished path: /base?token=1 ends as
    // /base/v1/chat/completions?token=1.
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
        {"http://localhost:11434/api", "http://localhost:11434/api/v1/chat/completions"},
        {"http://host/base?token=1", "http://host/base/v1/chat/completions?token=1"},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(OpenAIProvider::chatCompletionsURL(base), expected) << base;
    }
}

TEST(OpenAIProvider, SendsPromptThenFramesAsDataURLs) {
    FakeHTTPServer server;
    // The reply names a model other than the requested "gpt-test", so the modelId check below can
    // only pass if the id is taken from the reply.
    server.script(
        "POST", "/v1/chat/completions",
        {test::jsonReply(R"({"model":"gpt-answered","choices":[{"message":{"content":"  {\"a\":1}\n"},)"
                         R"("finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":50}})")});
    const auto frames = test::sampleFrames();
    const VisionResponse response = provider(server.baseURL()).describe(test::sampleRequest(frames), {});
    EXPECT_EQ(response.rawText, "  {\"a\":1}\n"); // white space kept
    EXPECT_EQ(response.modelId, "gpt-answered");
    EXPECT_EQ(response.inputTokens, 900);
    EXPECT_EQ(response.outputTokens, 50);

    const auto received = server.requests();
    // Stops the test here if nothing arrived, as the next line indexes the first request.
    ASSERT_EQ(received.size(), 1u);
    const test::RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both header values, key included,
    // when it fails.
    EXPECT_TRUE(sent.header("authorization") == "Bearer " + apiKey) << "authorization does not carry the key";

    const json::Value body = json::parse(sent.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    // Matching the whole set of keys also proves what is absent: with the JSON format off, no
    // response_format is sent.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("model", "max_tokens", "temperature", "messages"));
    EXPECT_EQ(body["model"], "gpt-test");
    // JSON numbers compare by value, so 16384.0 would pass the equality check below; the type
    // needs a check of its own.
    EXPECT_TRUE(body["max_tokens"].is_number_integer());
    EXPECT_EQ(body["max_tokens"], 16384);
    EXPECT_EQ(body["temperature"], 0.2);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], json::Value({{"role", "system"}, {"content", "SYSTEM PROMPT"}}));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const json::Value& parts = body["messages"][1]["content"];
    // One text part comes first, then one part per frame. Frame i is therefore found at parts[i +
    // 1], and the order of the frames must survive.
    ASSERT_EQ(parts.size(), frames.size() + 1);
    EXPECT_EQ(parts[0], json::Value({{"type", "text"}, {"text", "USER PROMPT"}}));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(
            parts[i + 1],
            json::Value({{"type", "image_url"},
                         {"image_url", {{"url", "data:image/jpeg;base64," + base64Encoded(frames[i].jpegData)}}}}));
    }
}

TEST(OpenAIProvider, AnEmptyKeySendsNoAuthorizationAndTheJSONFormatIsAskedForWhenOn) {
    FakeHTTPServer server;
    server.script("POST", "/v1/chat/completions", {test::jsonReply(choice(R"({"content":"ok"})"))});
    // The base URL already ends in /v1 here, yet the request has to reach the same scripted path
    // as in the test above. The empty key, the JSON format and the extra header are all set on one
    // client, so a single request shows the three effects.
    const VisionResponse response =
        provider(server.baseURL() + "/v1", "", true, {{"x-extra", "yes"}}).describe(test::sampleRequest({}), {});
    // The reply holds neither a model nor a usage object: the model falls back to the configured
    // one, and the token count stays absent instead of becoming zero.
    EXPECT_EQ(response.modelId, "gpt-test");
    EXPECT_FALSE(response.inputTokens.has_value());
    const auto sent = server.requests().at(0);
    EXPECT_FALSE(sent.header("authorization").has_value());
    EXPECT_EQ(sent.header("x-extra"), "yes");
    const json::Value body = json::parse(sent.body);
    EXPECT_EQ(body["response_format"], json::Value({{"type", "json_object"}}));
    // Without frames the user message still has its list of parts, holding the text alone.
    EXPECT_EQ(body["messages"][1]["content"].size(), 1u);
}

TEST(OpenAIProvider, ReadsTheAnswerAndExplainsAnswersWithoutContent) {
    // A row gives the reply body, then either the expected text or the expected error, with the
    // other left empty. In PartsJoined the image part and the numeric text are skipped, the part
    // without a type still counts, and "one" and "two" are joined by a line break. A refusal that
    // isn't empty beats any content. When there is no usable content, finish_reason picks the
    // message: length and content_filter have their own, and others get the general one, which
    // leaves the reason out when it is null.
    const test::AnswerCase cases[] = {
        {"PartsJoined",
         choice(R"({"content":[{"type":"text","text":"one"},{"type":"image"},{"text":"two"},{"text":5}]})"), "one\ntwo",
         ""},
        {"RefusalWinsOverContent", choice(R"({"content":"{}","refusal":"I can't help with that."})"), "",
         "model refused: I can't help with that."},
        {"NullContentCutByLength", choice(R"({"content":null})", R"("length")"), "",
         "model response was truncated by max_tokens before any content was emitted (null content). Increase "
         "max_tokens or reduce frame count."},
        {"BlankContentWithStop", choice(R"({"content":"  \n "})"), "",
         "no usable output (empty content, finish_reason=stop)"},
        {"EmptyPartsList", choice(R"({"content":[]})"), "", "no usable output (empty content, finish_reason=stop)"},
        {"NullContentWithoutReason", choice(R"({"content":null})", "null"), "", "no usable output (null content)"},
        {"ContentFilter", choice(R"({"content":""})", R"("content_filter")"), "",
         "model refused this content (finish_reason=content_filter). The vision model declined to describe these "
         "frames \u2014 try a different model or skip this clip."},
        {"EmptyRefusalIsIgnored", choice(R"({"content":"fine","refusal":""})"), "fine", ""},
        {"NoChoices", R"({"choices":[]})", "", "no choices in response"},
        {"ChoiceWithoutMessage", R"({"choices":[{"finish_reason":"stop"}]})", "", "no choices in response"},
        {"ChoiceIsNotAnObject", R"({"choices":["x"]})", "", "no choices in response"},
        {"TopLevelIsText", R"("hello")", "", "response not JSON object"},
    };
    test::expectAnswers(provider("http://127.0.0.1:1"), cases);
}

TEST(OpenAIProvider, ABadRequestGetsTheHintAppendedExactlyAndTheKeyRedacted) {
    FakeHTTPServer server;
    // The server echoes the key inside its error message, which gives the redaction something to
    // remove.
    const std::string body = R"({"error":{"message":"Invalid request: image_url unsupported for key )" + apiKey +
                             R"(","type":"invalid_request_error"}})";
    server.script("POST", "/v1/chat/completions", {test::jsonReply(body, 400)});
    test::RecordedWaits waits;
    const OpenAIProvider client(apiKey, "gpt-test", server.baseURL(), "openai", {}, true, 30, waits.session());
    try {
        client.describe(test::sampleRequest(), {});
        ADD_FAILURE() << "succeeded";
    } catch (const KLError& error) {
        // Checked first, so that a leaked key is never printed by the checks below.
        ASSERT_FALSE(test::mentions(error, apiKey)) << "the key leaked into the error";
        // The expected text is derived from the body that was sent, with its single occurrence of
        // the key replaced. The rest of the body must come through unchanged.
        std::string expectedBody = body;
        expectedBody.replace(expectedBody.find(apiKey), apiKey.size(), "<redacted>");
        EXPECT_EQ(error.text(), expectedBody + std::string(ProviderErrorHints::badRequestHint));
        // text() carries the whole body plus the hint, while message() keeps only their first 200
        // user-perceived characters. The limit is applied after the redaction and doesn't count
        // the leading "Vision provider returned HTTP 400: ".
        EXPECT_EQ(error.message(),
                  "Vision provider returned HTTP 400: " +
                      text::graphemePrefix(expectedBody + std::string(ProviderErrorHints::badRequestHint), 200));
    }
    // A 400 is final: had it been retried, a wait would have been recorded.
    EXPECT_TRUE(waits.waits().empty());
}

TEST(OpenAIProvider, ServerErrorsAreRetriedThroughTheTransport) {
    FakeHTTPServer server;
    // The replies are used in this order, so the first two attempts fail with different retryable
    // statuses and the third succeeds.
    server.script("POST", "/v1/chat/completions",
                  {test::jsonReply("overloaded", 529), test::jsonReply("rate limited", 429),
                   test::jsonReply(choice(R"({"content":"done"})"))});
    test::RecordedWaits waits;
    const OpenAIProvider client(apiKey, "gpt-test", server.baseURL(), "openai", {}, false, 30, waits.session());
    EXPECT_EQ(client.describe(test::sampleRequest(), {}).rawText, "done");
    // Two failures give two waits, the second twice as long as the first. With the first attempt
    // that makes three requests.
    EXPECT_EQ(waits.waits(), (std::vector<double>{0.8, 1.6}));
    EXPECT_EQ(server.requestCount(), 3u);
}

} // namespace
} // namespace kl
