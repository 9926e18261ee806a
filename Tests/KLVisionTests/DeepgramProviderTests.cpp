#include "KLVision/DeepgramProvider.h"

#include "ClientTestSupport.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::ElementsAre;
using Turn = TranscriptSpeakerTurn;

// Not a real key; the tests still check that it never shows in an error.
const std::string apiKey = "dg-test-key-9876543210";
const std::string audioBytes = std::string("\x00\x00\x00\x1C", 4) + "ftypM4A \xFF\xF1 audio";

// An answer as the service sends it for two speakers, with the fields this client does not read.
const std::string diarisedAnswer = R"({
  "metadata": {"request_id": "5d1a", "duration": 3.1, "channels": 1, "models": ["a1b2"]},
  "results": {"channels": [{"alternatives": [{
    "transcript": "  Hello there. Hi, how are you? Fine.\n",
    "confidence": 0.98,
    "words": [
      {"word": "hello", "start": 0.08, "end": 0.4, "confidence": 0.99, "speaker": 0, "speaker_confidence": 0.8, "punctuated_word": "Hello"},
      {"word": "there", "start": 0.4, "end": 0.8, "confidence": 0.97, "speaker": 0, "speaker_confidence": 0.8, "punctuated_word": "there."},
      {"word": "hi", "start": 1.2, "end": 1.5, "confidence": 0.99, "speaker": 1, "speaker_confidence": 0.6, "punctuated_word": "Hi,"},
      {"word": "how", "start": 1.5, "end": 1.7, "confidence": 0.99, "speaker": 1, "speaker_confidence": 0.6, "punctuated_word": "how"},
      {"word": "are", "start": 1.7, "end": 1.8, "confidence": 0.99, "speaker": 1, "speaker_confidence": 0.6, "punctuated_word": "are"},
      {"word": "you", "start": 1.8, "end": 2.1, "confidence": 0.98, "speaker": 1, "speaker_confidence": 0.6, "punctuated_word": "you?"},
      {"word": "fine", "start": 2.6, "end": 3.0, "confidence": 0.95, "speaker": 0, "speaker_confidence": 0.7, "punctuated_word": "Fine."}
    ]}]}]}
})";

DeepgramTranscriptionProvider client(const std::string& baseURL, std::string key = apiKey, double timeoutSeconds = 30,
                                     std::shared_ptr<const URLSession> session = URLSession::shared()) {
    return DeepgramTranscriptionProvider(std::move(key), "nova-3", baseURL, timeoutSeconds, std::move(session));
}

std::string answerWithWords(const std::string& words) {
    return R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":)" + words + "}]}]}}";
}

TEST(DeepgramTranscription, ListenURLCarriesTheFixedQueryAndTheLanguageWhenGiven) {
    const std::string fixed = "model=nova-3&diarize=true&punctuate=true&smart_format=true";
    const struct {
        std::string base;
        std::string model;
        std::optional<std::string> language;
        std::string expected;
    } cases[] = {
        {"https://api.deepgram.com", "nova-3", std::nullopt, "https://api.deepgram.com/v1/listen?" + fixed},
        {"https://api.deepgram.com/", "nova-3", "", "https://api.deepgram.com/v1/listen?" + fixed},
        {"http://127.0.0.1:8080/proxy", "nova-3", "de",
         "http://127.0.0.1:8080/proxy/v1/listen?" + fixed + "&language=de"},
        {"https://api.deepgram.com/v1", "nova-3", std::nullopt, "https://api.deepgram.com/v1/v1/listen?" + fixed},
        {"https://h.example", "nova 3/\xC3\xA4&x=y", "pt-BR",
         "https://h.example/v1/listen?model=nova%203%2F%C3%A4%26x%3Dy&diarize=true&punctuate=true&smart_format=true"
         "&language=pt-BR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(DeepgramTranscriptionProvider::listenURL(c.base, c.model, c.language), c.expected);
    }
}

TEST(DeepgramTranscription, PostsTheAudioAndFoldsADiarisedAnswerIntoSpeakerTurns) {
    FakeHTTPServer server;
    server.script("POST", "/v1/listen", {test::jsonReply(diarisedAnswer)});
    const test::ScratchFolder folder;
    const std::filesystem::path audio = folder.file("kinolog-audio-1.m4a", audioBytes);

    const TranscriptionResponse response =
        client(server.baseURL() + "/").transcribe({audio, "audio/m4a", "de", "ignored prompt"}, {});
    EXPECT_EQ(response.text, "Hello there. Hi, how are you? Fine.");
    EXPECT_EQ(response.modelId, "nova-3");
    EXPECT_EQ(response.language, "de");
    ASSERT_TRUE(response.speakers.has_value());
    EXPECT_THAT(*response.speakers, ElementsAre(Turn{0, 0.08, 0.8, "hello there"}, Turn{1, 1.2, 2.1, "hi how are you"},
                                                Turn{0, 2.6, 3.0, "fine"}));

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const test::RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, audioBytes);
    EXPECT_EQ(sent.header("content-type"), "audio/m4a");
    EXPECT_TRUE(sent.header("authorization") == "Token " + apiKey) << "authorization does not carry the key";
    const std::multimap<std::string, std::string> query = {
        {"model", "nova-3"}, {"diarize", "true"}, {"punctuate", "true"}, {"smart_format", "true"}, {"language", "de"}};
    EXPECT_EQ(sent.query, query);
}

TEST(DeepgramTranscription, AnEmptyKeySendsNoAuthorizationAndNoLanguageGivesNone) {
    FakeHTTPServer server;
    server.script("POST", "/v1/listen", {test::jsonReply(answerWithWords("[]"))});
    const test::ScratchFolder folder;
    const TranscriptionResponse response =
        client(server.baseURL(), "").transcribe({folder.file("a.wav", "RIFF"), "audio/wav", {}, {}}, {});
    EXPECT_EQ(response.text, "t");
    EXPECT_FALSE(response.language.has_value());
    EXPECT_EQ(response.speakers, std::vector<Turn>{});
    const auto sent = server.requests().at(0);
    EXPECT_FALSE(sent.header("authorization").has_value());
    EXPECT_EQ(sent.header("content-type"), "audio/wav");
    EXPECT_EQ(sent.query.count("language"), 0u);
}

TEST(DeepgramTranscription, WordsFoldIntoTurnsAndUnusableWordsAreSkipped) {
    const struct {
        const char* name;
        std::string words;
        std::vector<Turn> expected;
    } cases[] = {
        {"SpeakersZeroZeroOneZero",
         R"([{"word":"a","start":0,"end":1,"speaker":0},{"word":"b","start":1,"end":2,"speaker":0},)"
         R"({"word":"c","start":2,"end":3,"speaker":1},{"word":"d","start":3,"end":4,"speaker":0}])",
         {Turn{0, 0, 2, "a b"}, Turn{1, 2, 3, "c"}, Turn{0, 3, 4, "d"}}},
        {"NoSpeakerLabelsAreSpeakerZero",
         R"([{"word":"a","start":0.5,"end":1},{"word":"b","start":1,"end":1.5},{"word":"c","start":2,"end":2.25}])",
         {Turn{0, 0.5, 2.25, "a b c"}}},
        {"AWordWithoutStartNeitherSplitsNorExtends",
         R"([{"word":"a","start":0,"end":1,"speaker":0},{"word":"x","end":9,"speaker":1},)"
         R"({"word":"b","start":1,"end":2,"speaker":0}])",
         {Turn{0, 0, 2, "a b"}}},
        {"EmptyObjectsAndWrongTypesAreSkipped",
         R"([{},{"word":5,"start":0,"end":1},{"word":"a","start":"0","end":1},{"word":"b","start":0,"end":null},)"
         R"({"word":"c","start":1,"end":2,"speaker":2.0},{"word":"d","start":2,"end":3,"speaker":1.5},)"
         R"({"word":"e","start":3,"end":4,"speaker":"2"}])",
         {Turn{2, 1, 2, "c"}, Turn{0, 2, 4, "d e"}}},
        {"OneElementThatIsNoObjectEmptiesTheList", R"([{"word":"a","start":0,"end":1},5])", {}},
        {"WordsOfTheWrongTypeGiveNoTurns", R"("a b")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = DeepgramTranscriptionProvider::parseResponse(answerWithWords(c.words));
        EXPECT_EQ(parsed.text, "t");
        EXPECT_EQ(parsed.speakers, c.expected);
    }
    const auto withoutWords =
        DeepgramTranscriptionProvider::parseResponse(R"({"results":{"channels":[{"alternatives":[{}]}]}})");
    EXPECT_EQ(withoutWords.text, "");
    EXPECT_TRUE(withoutWords.speakers.empty());
}

TEST(DeepgramTranscription, AnswersWithoutResultsAreRefused) {
    const std::string missing = "Deepgram response missing results.channels[0].alternatives[0]";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"results":{"channels":[]}})", missing},
        {R"({"results":{"channels":[{"alternatives":[]}]}})", missing},
        {R"({"results":{"channels":[{"alternatives":[{}, 3]}]}})", missing},
        {R"({"results":{"channels":[5]}})", missing},
        {R"({"results":[]})", missing},
        {R"({"err_code":"INVALID_AUTH"})", missing},
        {R"([{"results":{}}])", "Deepgram response is not a JSON object"},
    };
    for (const auto& [body, detail] : cases) {
        SCOPED_TRACE(body);
        test::expectDecodeFailure([&] { DeepgramTranscriptionProvider::parseResponse(body); }, detail);
    }
    EXPECT_THROW(DeepgramTranscriptionProvider::parseResponse("Bad Gateway"), json::DecodeError);
}

TEST(DeepgramTranscription, ServerErrorsAreRetriedAndTimeOutsNameTheEndpoint) {
    FakeHTTPServer server;
    server.script("POST", "/v1/listen", {test::jsonReply(R"({"err_msg":"bad token )" + apiKey + R"("})", 500)});
    server.script("POST", "/slow/v1/listen", {FakeReply{200, diarisedAnswer, "application/json", {}, 3s}});
    const test::ScratchFolder folder;
    const TranscriptionRequest request{folder.file("a.m4a", audioBytes), "audio/m4a", {}, {}};

    test::RecordedWaits waits;
    const auto failed =
        test::thrownBy<KLError>([&] { client(server.baseURL(), apiKey, 30, waits.session()).transcribe(request, {}); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind(), KLError::Case::providerHTTPError);
    EXPECT_EQ(failed->number(), 500);
    EXPECT_EQ(failed->text(), R"({"err_msg":"bad token <redacted>"})");
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_THAT(waits.waits(), ElementsAre(0.8, 1.6));

    const auto late =
        test::thrownBy<KLError>([&] { client(server.baseURL() + "/slow", apiKey, 0.2).transcribe(request, {}); });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->kind(), KLError::Case::providerTransport);
    EXPECT_EQ(late->text(), "Deepgram /v1/listen: The request timed out.");

    EXPECT_THROW(client(server.baseURL()).transcribe({folder.path() / "gone.m4a", "audio/m4a", {}, {}}, {}),
                 PlatformError);
    EXPECT_EQ(server.requestCount(), 4u) << "an unreadable file sends nothing";
}

// Unlike the upload of the OpenAI-compatible client, an attempt here has a deadline: an answer that
// is still coming in when the time-out has passed is cut off.
TEST(DeepgramTranscription, AnAnswerStillComingInAtTheDeadlineIsCutOff) {
    FakeHTTPServer server;
    FakeReply trickling = test::jsonReply(R"({"results":{}})");
    trickling.pace = 250ms;
    server.script("POST", "/v1/listen", {trickling});
    const test::ScratchFolder folder;
    const TranscriptionRequest request{folder.file("a.m4a", audioBytes), "audio/m4a", {}, {}};

    const auto late = test::thrownBy<KLError>([&] { client(server.baseURL(), apiKey, 1).transcribe(request, {}); });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text(), "Deepgram /v1/listen: The request timed out.");
    EXPECT_EQ(server.requestCount(), 1u);
}

} // namespace
} // namespace kl
