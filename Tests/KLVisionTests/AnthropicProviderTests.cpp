#include "KLVision/AnthropicProvider.h"

#include "KLCore/Json.h"
#include "KLCore/TextUtilities.h"
#include "KLVision/Base64.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

namespace kl {
namespace {

using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::HasSubstr;

// Not a real key; the tests still check that it never shows in an error.
const std::string apiKey = "sk-ant-test-0123456789";

AnthropicProvider provider(const std::string& baseURL, std::string key = apiKey,
                           std::map<std::string, std::string> extraHeaders = {},
                           std::shared_ptr<const URLSession> session = URLSession::shared()) {
    return AnthropicProvider(std::move(key), "claude-test", baseURL, "anthropic", std::move(extraHeaders), 30,
                             std::move(session));
}

TEST(AnthropicProvider, MessagesURLFollowsTheVersionRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com/v1", "https://api.example.com/v1/messages"},
        {"https://api.example.com/v1/", "https://api.example.com/v1/messages"},
        {"https://api.example.com", "https://api.example.com/v1/messages"},
        {"https://api.example.com/", "https://api.example.com/v1/messages"},
        {"http://127.0.0.1:8080/proxy", "http://127.0.0.1:8080/proxy/v1/messages"},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(AnthropicProvider::messagesURL(base), expected) << base;
    }
}

TEST(AnthropicProvider, SendsFramesThenPromptWithTheServiceHeaders) {
    FakeHTTPServer server;
    server.script("POST", "/v1/messages",
                  {test::jsonReply(R"({"model":"claude-answered","content":[{"type":"text","text":"{\"summary\":1}"}],)"
                                   R"("usage":{"input_tokens":1200,"output_tokens":34}})")});
    const auto frames = test::sampleFrames();
    const VisionResponse response = provider(server.baseURL()).describe(test::sampleRequest(frames), {});

    EXPECT_EQ(response.rawText, R"({"summary":1})");
    EXPECT_EQ(response.modelId, "claude-answered");
    EXPECT_EQ(response.inputTokens, 1200);
    EXPECT_EQ(response.outputTokens, 34);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const test::RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_TRUE(sent.header("x-api-key") == apiKey) << "x-api-key does not carry the configured key";
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");

    const json::Value body = json::parse(sent.body);
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["model"], "claude-test");
    EXPECT_TRUE(body["max_tokens"].is_number_integer());
    EXPECT_EQ(body["max_tokens"], 16384);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["system"], "SYSTEM PROMPT");
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const json::Value& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), frames.size() + 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(content[i]["type"], "image");
        EXPECT_EQ(content[i]["source"],
                  json::Value(
                      {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", base64Encoded(frames[i].jpegData)}}));
    }
    EXPECT_EQ(content.back(), json::Value({{"type", "text"}, {"text", "USER PROMPT"}}));
}

TEST(AnthropicProvider, AnEmptyKeySendsNoKeyHeaderAndExtraHeadersReplaceFixedOnes) {
    FakeHTTPServer server;
    server.script("POST", "/v1/messages", {test::jsonReply(R"({"content":[{"type":"text","text":"ok"}]})")});
    const VisionResponse response =
        provider(server.baseURL() + "/v1/", "", {{"anthropic-version", "2099-01-01"}, {"x-extra", "1"}})
            .describe(test::sampleRequest({}), {});
    EXPECT_EQ(response.modelId, "claude-test");
    const auto sent = server.requests().at(0);
    EXPECT_FALSE(sent.header("x-api-key").has_value());
    EXPECT_EQ(sent.header("anthropic-version"), "2099-01-01");
    EXPECT_EQ(sent.header("x-extra"), "1");
    const json::Value content = json::parse(sent.body)["messages"][0]["content"];
    EXPECT_EQ(content, json::Value::array({{{"type", "text"}, {"text", "USER PROMPT"}}}));
}

TEST(AnthropicProvider, ReadsTheAnswer) {
    const test::AnswerCase cases[] = {
        {"TextBlocksJoinedAroundOtherBlocks",
         R"({"content":[{"type":"text","text":"first"},{"type":"tool_use","text":"skip"},{"type":"text","text":"second"}]})",
         "first\nsecond", ""},
        {"OnlyAnEmptyTextBlock", R"({"content":[{"type":"text","text":""}]})", "", "no text blocks in response"},
        {"NoContent", R"({"model":"m"})", "", "no text blocks in response"},
        {"OneBlockIsNotAnObject", R"({"content":[{"type":"text","text":"x"},"stray"]})", "",
         "no text blocks in response"},
        {"TopLevelIsAnArray", R"([{"type":"text","text":"x"}])", "", "response not JSON object"},
    };
    const AnthropicProvider client = provider("http://127.0.0.1:1");
    test::expectAnswers(client, cases);

    const VisionResponse counted = client.parseResponse(
        R"({"content":[{"type":"text","text":"x"}],"model":"m2","usage":{"input_tokens":3.0,"output_tokens":4}})");
    EXPECT_EQ(counted.modelId, "m2");
    EXPECT_EQ(counted.inputTokens, 3);
    EXPECT_EQ(counted.outputTokens, 4);
    const VisionResponse malformed = client.parseResponse(
        R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":"12","output_tokens":2.5},"model":7})");
    EXPECT_EQ(malformed.modelId, "claude-test");
    EXPECT_FALSE(malformed.inputTokens.has_value());
    EXPECT_FALSE(malformed.outputTokens.has_value());
}

TEST(AnthropicProvider, ABodyThatIsNotJSONFailsWithAShortParseErrorEvenWhenHuge) {
    std::mt19937 random(7);
    std::string binary(10 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < binary.size(); i += 4) {
        const auto word = static_cast<std::uint32_t>(random());
        std::memcpy(binary.data() + i, &word, sizeof(word));
    }
    binary[0] = 'x';
    // The parser quotes an unterminated string whole in its message.
    const std::string unterminated = "\"" + std::string(1024 * 1024, 'a');
    for (const std::string* body : std::initializer_list<const std::string*>{&binary, &unterminated}) {
        FakeHTTPServer server;
        server.script("POST", "/v1/messages", {FakeReply{200, *body, "application/octet-stream", {}, {}}});
        try {
            provider(server.baseURL()).describe(test::sampleRequest(), {});
            ADD_FAILURE() << "parsed";
        } catch (const json::DecodeError& error) {
            EXPECT_THAT(error.message(), HasSubstr("parse error"));
            EXPECT_LT(error.message().size(), 1500u);
            EXPECT_TRUE(text::isValidUTF8(error.message()));
        }
    }
}

TEST(AnthropicProvider, HTTPErrorsCarryTheHintAndNeverTheKey) {
    FakeHTTPServer server;
    const std::string body =
        R"({"type":"error","error":{"type":"invalid_request_error","message":"bad key )" + apiKey + R"("}})";
    server.script("POST", "/v1/messages", {test::jsonReply(body, 400)});
    try {
        provider(server.baseURL()).describe(test::sampleRequest(), {});
        ADD_FAILURE() << "succeeded";
    } catch (const KLError& error) {
        // Checked first, so that a leaked key is never printed by the checks below.
        ASSERT_FALSE(test::mentions(error, apiKey)) << "the key leaked into the error";
        EXPECT_EQ(error.number(), 400);
        EXPECT_THAT(error.text(), HasSubstr("bad key <redacted>"));
        EXPECT_THAT(error.text(), HasSubstr("Hint: HTTP 400"));
    }
}

TEST(AnthropicProvider, ATemperatureThatIsNotANumberIsRefusedBeforeSending) {
    FakeHTTPServer server;
    VisionRequest request = test::sampleRequest();
    request.temperature = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(provider(server.baseURL()).describe(request, {}), json::EncodeError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(AnthropicProvider, TransportErrorTexts) {
    const AnthropicProvider client =
        AnthropicProvider(apiKey, "m", "http://127.0.0.1:1", "anthropic", {}, 600.7, URLSession::shared());
    EXPECT_EQ(client.describe(URLError(URLError::Code::timedOut, "The request timed out.")),
              "request timed out after 600s. If you are using a local LLM server, increase the timeout in "
              "Preferences \u2192 Output \u2192 Request timeout.");
    EXPECT_EQ(client.describe(URLError(URLError::Code::cancelled, "cancelled")), "request cancelled");
    EXPECT_EQ(client.describe(URLError(URLError::Code::cannotFindHost, "Could not resolve host: x")),
              "Could not resolve host: x");
    const AnthropicProvider unbounded =
        AnthropicProvider(apiKey, "m", "http://127.0.0.1:1", "anthropic", {}, std::numeric_limits<double>::infinity(),
                          URLSession::shared());
    EXPECT_THAT(unbounded.describe(URLError(URLError::Code::timedOut, "")), HasSubstr("request timed out. If you"));
}

TEST(AnthropicProvider, ATimeOutReachesTheUserWithTheAdvice) {
    FakeHTTPServer server;
    server.script("POST", "/v1/messages", {FakeReply{200, "{}", "application/json", {}, std::chrono::seconds(5)}});
    const AnthropicProvider client("", "m", server.baseURL(), "anthropic", {}, 0.25, URLSession::shared());
    try {
        client.describe(test::sampleRequest(), {});
        ADD_FAILURE() << "succeeded";
    } catch (const KLError& error) {
        EXPECT_THAT(error.message(),
                    HasSubstr("Network error talking to vision provider: request timed out after 0s."));
    }
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(Base64, EncodesWithPaddingOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64Encoded(bytes), encoded);
    }
    EXPECT_EQ(base64Encoded(std::vector<std::uint8_t>(100, 0)).find('\n'), std::string::npos);
}

} // namespace
} // namespace kl
