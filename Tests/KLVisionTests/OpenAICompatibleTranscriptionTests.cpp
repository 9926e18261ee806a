/*
 * Checks the transcription client from request to answer: the endpoint URL, the multipart body,
 * the parsing of replies and the way failures surface. Some tests call the building and parsing
 * steps directly, with a fixed boundary and golden files. The others send real uploads to a local
 * fake server, which plays scripted replies for a method and path and records what it received.
 * Request counts then show whether anything was sent at all, or sent more than once.
 */
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"

#include "ClientTestSupport.h"
#include "KLCore/Cancellation.h"
#include "Support/FakeHTTPServer.h"
#include "VisionTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHTTPServer;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Not a real key; the tests still check that it never shows in an error.
const std::string apiKey = "sk-test-transcribe-0123456789";
// The file name, the bytes and the boundary are constants because the golden comparison needs the
// same input on every run.
const std::string audioName = "kinolog-audio-6F9619FF-8B86-4D01-B42D-00CF4FC964FF.m4a";
// Bytes that look like multipart syntax must pass through untouched.
const std::string audioBytes = std::string("\x00\x01\xFF\xFE", 4) + "\r\n--kl-inside\r\nftypM4A \r\n";
// Stands in for the boundary that transcribe makes anew for each upload, and has the same shape:
// "kl-" and an uppercase UUID.
const std::string boundary = "kl-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";

// The 30 seconds are long enough not to interfere; tests about time-outs pass a shorter value. An
// empty key means that no authorization header is sent.
OpenAICompatibleTranscriptionProvider client(const std::string& baseURL, std::string key = apiKey,
                                             double timeoutSeconds = 30) {
    return OpenAICompatibleTranscriptionProvider(std::move(key), "whisper-1", baseURL, "openai-whisper", timeoutSeconds,
                                                 URLSession::shared());
}

// The form-data names of a body's parts, in order.
std::vector<std::string> partNames(const std::string& body) {
    std::vector<std::string> names;
    // The name has to follow "form-data; " directly, so a file name later in the same header is
    // not taken for a part name.
    const std::regex disposition("Content-Disposition: form-data; name=\"([^\"]*)\"");
    // The iterator refers to both `body` and `disposition`, so the expression must be a named
    // object that outlives the loop. A default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), disposition); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

TEST(OpenAICompatibleTranscription, TranscriptionsURLFollowsTheVersionRule) {
    // A base that already ends in /v1, with or without a slash after it, gets no second one. Any
    // other path is kept and extended, so /openai becomes /openai/v1.
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.openai.com", "https://api.openai.com/v1/audio/transcriptions"},
        {"https://host.example/v1", "https://host.example/v1/audio/transcriptions"},
        {"https://host.example/v1/", "https://host.example/v1/audio/transcriptions"},
        {"https://host.example/openai", "https://host.example/openai/v1/audio/transcriptions"},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(OpenAICompatibleTranscriptionProvider::transcriptionsURL(base), expected) << base;
    }
}

TEST(OpenAICompatibleTranscription, MultipartBodiesMatchTheirGoldenFilesByteForByte) {
    const test::ScratchFolder folder;
    // The audio starts with a zero byte, which audioBytes keeps only because that piece is built
    // with an explicit length of 4.
    const std::filesystem::path audio = folder.file(audioName, audioBytes);
    const auto provider = client("https://api.openai.com");

    const std::string full =
        provider.buildMultipartBody(boundary, TranscriptionRequest{audio, "audio/m4a", "de", "Names: Ada, Grace"});
    test::expectSameBytesAsGolden(full, "transcription-multipart-full.bin");
    // The optional hints go between the fixed fields and the file, which comes last.
    EXPECT_THAT(partNames(full), ElementsAre("model", "response_format", "language", "prompt", "file"));

    const std::string minimal =
        provider.buildMultipartBody(boundary, TranscriptionRequest{audio, "audio/m4a", std::nullopt, std::nullopt});
    test::expectSameBytesAsGolden(minimal, "transcription-multipart-minimal.bin");
    EXPECT_THAT(partNames(minimal), ElementsAre("model", "response_format", "file"));
    // The closing delimiter is the boundary with two dashes on both sides; without it a reader
    // cannot tell that the last part is complete.
    EXPECT_TRUE(minimal.ends_with("\r\n--" + boundary + "--\r\n"));

    // Empty hints are not sent; a blank language is, blank and all.
    EXPECT_EQ(provider.buildMultipartBody(boundary, TranscriptionRequest{audio, "audio/m4a", "", ""}), minimal);
    const std::string blank =
        provider.buildMultipartBody(boundary, TranscriptionRequest{audio, "audio/m4a", " ", std::nullopt});
    EXPECT_THAT(partNames(blank), ElementsAre("model", "response_format", "language", "file"));
    EXPECT_THAT(blank, HasSubstr("name=\"language\"\r\n\r\n \r\n"));
}

TEST(OpenAICompatibleTranscription, UploadsTheFileAndReadsTheTrimmedTranscript) {
    FakeHTTPServer server;
    // The replies are used in order, so the first upload gets the one with a language and the
    // second the one without.
    server.script("POST", "/v1/audio/transcriptions",
                  {test::jsonReply(R"({"text":"  hello there\n","language":"german","duration":2.9})"),
                   test::jsonReply(R"({"text":"second"})")});
    const test::ScratchFolder folder;
    const std::filesystem::path audio = folder.file(audioName, audioBytes);

    const TranscriptionRequest request{audio, "audio/m4a", "de", std::nullopt};
    const auto provider = client(server.baseURL());
    const TranscriptionResponse response = provider.transcribe(request, {});
    EXPECT_EQ(response.text, "hello there");
    EXPECT_EQ(response.modelId, "whisper-1");
    // The request asked for "de"; the language reported is the one in the server's answer, not an
    // echo of the request.
    EXPECT_EQ(response.language, "german");
    EXPECT_FALSE(response.speakers.has_value());

    // Without a key and against a base ending in /v1/: no authorization, and no language in the answer.
    const TranscriptionResponse second = client(server.baseURL() + "/v1/", "").transcribe(request, {});
    EXPECT_EQ(second.text, "second");
    EXPECT_FALSE(second.language.has_value());

    const auto received = server.requests();
    // ASSERT, because both entries are read below and `sent` refers into this vector.
    ASSERT_EQ(received.size(), 2u);
    const test::RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "POST");
    // Kept in a named string because the match results point into it and are read again further
    // down.
    const std::string contentType = sent.header("content-type").value_or("");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        contentType, match, std::regex("multipart/form-data; boundary=(kl-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})")))
        << contentType;
    // The server read the body as form data with this boundary (it answers 400 otherwise); the
    // length is that of the body built with it.
    EXPECT_EQ(sent.header("content-length"),
              std::to_string(provider.buildMultipartBody(match[1].str(), request).size()));
    // Compared inside EXPECT_TRUE so that a failure prints the message given here; EXPECT_EQ would
    // print the key.
    EXPECT_TRUE(sent.header("authorization") == "Bearer " + apiKey) << "authorization does not carry the key";
    EXPECT_FALSE(received[1].header("authorization").has_value());
    // The boundary is part of the content type, so two different headers mean two different
    // boundaries.
    EXPECT_NE(received[1].header("content-type"), sent.header("content-type")) << "a new boundary per upload";
}

TEST(OpenAICompatibleTranscription, ReadsOnlyATextTranscriptFromAnObject) {
    const auto provider = client("https://api.openai.com");
    // A language that is not a string, such as 5, is dropped without failing the transcript. An
    // empty text is a valid result and not a missing one.
    const std::pair<std::string, std::string> accepted[] = {
        {R"({"text":" word \n","language":5})", "word"},
        {R"({"text":""})", ""},
    };
    for (const auto& [body, text] : accepted) {
        SCOPED_TRACE(body);
        const TranscriptionResponse response = provider.parseResponse(body);
        EXPECT_EQ(response.text, text);
        EXPECT_FALSE(response.language.has_value());
    }
    // An absent text, a null and an array all count as missing; a top-level array fails earlier,
    // with its own message.
    const std::pair<std::string, std::string> refused[] = {
        {"{}", "transcription response missing 'text'"},
        {R"({"text":null})", "transcription response missing 'text'"},
        {R"({"text":["a"]})", "transcription response missing 'text'"},
        {R"(["text"])", "transcription response not JSON object"},
    };
    for (const auto& [body, detail] : refused) {
        SCOPED_TRACE(body);
        test::expectDecodeFailure([&] { provider.parseResponse(body); }, detail);
    }
    // A body that is not JSON at all fails in the parser, and its DecodeError reaches the caller.
    EXPECT_THROW(provider.parseResponse("<html>busy</html>"), json::DecodeError);
}

TEST(OpenAICompatibleTranscription, AFailedAnswerIsReportedOnceWithTheBodyAndWithoutTheKey) {
    FakeHTTPServer server;
    // The first body repeats the key, as a server might when it rejects one. The second holds the
    // bytes FF FE, which are not valid UTF-8 and so cannot be shown as text.
    server.script("POST", "/v1/audio/transcriptions",
                  {test::jsonReply(R"({"error":"invalid key )" + apiKey + R"("})", 401),
                   FakeReply{503, std::string("\xFF\xFE", 2), "application/octet-stream", {}, {}}});
    const test::ScratchFolder folder;
    const TranscriptionRequest request{folder.file(audioName, audioBytes), "audio/m4a", std::nullopt, std::nullopt};
    // Only the key is replaced in the first body and the rest stays readable; the second is
    // reported as "<binary>" as a whole.
    const std::pair<std::int64_t, std::string> expected[] = {{401, R"({"error":"invalid key <redacted>"})"},
                                                             {503, "<binary>"}};
    for (const auto& [status, body] : expected) {
        SCOPED_TRACE(status);
        const auto error = test::thrownBy<KLError>([&] { client(server.baseURL()).transcribe(request, {}); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), KLError::Case::providerHTTPError);
        EXPECT_EQ(error->number(), status);
        EXPECT_EQ(error->text(), body);
        EXPECT_FALSE(test::mentions(*error, apiKey));
    }
    // Two calls were made, so a retry after the 503 would have raised the count to 3.
    EXPECT_EQ(server.requestCount(), 2u) << "one attempt per call, even for 503";
}

TEST(OpenAICompatibleTranscription, AnUnreadableOrOversizedFileFailsBeforeAnythingIsSent) {
    FakeHTTPServer server;
    // A reply stands ready, so an upload that did go out would succeed and be counted instead of
    // failing for some other reason.
    server.script("POST", "/v1/audio/transcriptions", {test::jsonReply(R"({"text":"x"})")});
    const test::ScratchFolder folder;
    const auto provider = client(server.baseURL());

    EXPECT_THROW(provider.transcribe({folder.path() / "missing.m4a", "audio/m4a", {}, {}}, {}), PlatformError);

    const std::filesystem::path huge = folder.file("huge.m4a", "");
    // One byte over the limit is the smallest size that must be refused. Growing an empty file
    // gets there without writing the data.
    std::filesystem::resize_file(huge, static_cast<std::uintmax_t>(maxTranscriptionAudioBytes) + 1); // sparse
    const auto tooLarge = test::thrownBy<KLError>([&] { provider.transcribe({huge, "audio/m4a", {}, {}}, {}); });
    ASSERT_TRUE(tooLarge.has_value());
    EXPECT_EQ(tooLarge->kind(), KLError::Case::fileTooLarge);
    EXPECT_EQ(tooLarge->number(), maxTranscriptionAudioBytes + 1);
    // Checked after both the missing and the oversized file, so neither upload reached the server.
    EXPECT_EQ(server.requestCount(), 0u);

    // This file exists and is small, so the failure that follows comes from the ftp address and
    // not from reading the audio.
    const TranscriptionRequest request{folder.file(audioName, audioBytes), "audio/m4a", {}, {}};
    const auto notHTTP = test::thrownBy<KLError>([&] { client("ftp://files.example/").transcribe(request, {}); });
    ASSERT_TRUE(notHTTP.has_value());
    EXPECT_EQ(notHTTP->message(),
              "Network error talking to vision provider: non-HTTP response from transcription endpoint");
}

TEST(OpenAICompatibleTranscription, NetworkFailuresPassThroughAndACancelEndsTheUploadAtOnce) {
    FakeHTTPServer server;
    server.script("POST", "/v1/audio/transcriptions",
                  {FakeReply{200, R"({"text":"late"})", "application/json", {}, 5s}});
    const test::ScratchFolder folder;
    const TranscriptionRequest request{folder.file(audioName, audioBytes), "audio/m4a", {}, {}};

    const test::RefusingPort refusing;
    // Network failures keep their URLError type and code; they are not turned into the KLError
    // used for HTTP statuses.
    const auto refused = test::thrownBy<URLError>([&] { client(refusing.baseURL()).transcribe(request, {}); });
    EXPECT_EQ(refused.value().code(), URLError::Code::cannotConnectToHost);
    // The reply is held back for 5 seconds, far beyond the 0.2 allowed here.
    const auto late = test::thrownBy<URLError>([&] { client(server.baseURL(), apiKey, 0.2).transcribe(request, {}); });
    EXPECT_EQ(late.value().code(), URLError::Code::timedOut);

    std::stop_source cancel;
    const auto started = std::chrono::steady_clock::now();
    // transcribe blocks this thread, so the stop has to come from another one. The jthread is
    // declared after `cancel` and joins before it is destroyed, which keeps the captured reference
    // valid.
    std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    EXPECT_THROW(client(server.baseURL()).transcribe(request, cancel.get_token()), CancellationError);
    // Leaves ample room after the 100 ms stop but stays far below the client's 30-second time-out,
    // so waiting for that would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The time-out ends only an exchange in which nothing moves for that long. An answer that keeps
// coming, a byte every quarter second for four times the time-out, is read whole; a server that says
// nothing still times out once the time-out has passed, with the words it always had.
TEST(OpenAICompatibleTranscription, TheTimeOutEndsOnlyAnExchangeInWhichNothingMoves) {
    FakeHTTPServer server;
    const std::string answer = R"({"text":"steady"})";
    // The answer is 17 bytes long, so at 250 ms a byte it takes a little over 4 seconds, while no
    // single gap comes near the 1-second time-out.
    FakeReply trickling = test::jsonReply(answer);
    trickling.pace = 250ms;
    server.script("POST", "/v1/audio/transcriptions", {trickling});
    // A path of its own keeps this reply apart from the trickling one. The client reaches it
    // because the base ending in /silent gets /v1 added.
    server.script("POST", "/silent/v1/audio/transcriptions", {FakeReply{200, answer, "application/json", {}, 10s}});
    const test::ScratchFolder folder;
    const TranscriptionRequest request{folder.file(audioName, audioBytes), "audio/m4a", {}, {}};

    EXPECT_EQ(client(server.baseURL(), apiKey, 1).transcribe(request, {}).text, "steady");

    // Taken only after the slow answer has been read, so the time measured covers the silent
    // exchange alone.
    const auto started = std::chrono::steady_clock::now();
    const auto silent =
        test::thrownBy<URLError>([&] { client(server.baseURL() + "/silent", apiKey, 1).transcribe(request, {}); });
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->code(), URLError::Code::timedOut);
    EXPECT_EQ(silent->localizedDescription(), "The request timed out.");
    // The lower bound shows that the full second was waited out and the exchange was not dropped
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(server.requestCount(), 2u) << "one attempt each";
}

} // namespace
} // namespace kl
