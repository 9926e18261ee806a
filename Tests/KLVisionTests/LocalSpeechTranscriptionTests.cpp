/*
 * Runs the on-device transcription provider on recorded fixtures and checks the recognised words,
 * the choice of locale, the order in which it refuses, and cancellation. Providers come from one
 * factory, which injects a permission step whose counter tells a test whether permission was asked
 * for. A second helper turns the thrown transport error into its text, so that whole messages can
 * be compared. The last test drives the audio decoder directly, without a recogniser. Recognition
 * here is real, so the tests need the English model in the default model folder.
 */
#include "KLVision/LocalSpeechTranscriptionProvider.h"

#include "ClientTestSupport.h"
#include "KLCore/Cancellation.h"
#include "KLVision/SpeechAudioDecoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace kl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::filesystem::path fixtures = KINOLOG_FIXTURE_DIR;
const std::string phrase = "the quick brown fox jumps over the lazy dog";

// A stand-in for the permission step that answers `status` and counts how often it was asked.
struct Permission {
    SpeechAuthorizationStatus status = SpeechAuthorizationStatus::authorized;
    // Shared, because request() copies it into the callback: the test still reads the count after
    // the provider that held the callback is gone.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    LocalSpeechTranscriptionProvider::AuthorizationRequest request() const {
        // Copies both members instead of capturing `this`, since the callback may outlive the
        // Permission, for example the temporary that recogniser's default argument creates.
        return [status = status, asked = asked] {
            ++*asked;
            return status;
        };
    }
};

// With no arguments the provider has no locale override, is granted permission and looks in the
// default model folder, so each test passes only what it varies.
LocalSpeechTranscriptionProvider
recogniser(std::optional<std::string> locale = std::nullopt, const Permission& permission = {},
           std::filesystem::path modelFolder = LocalSpeechTranscriptionProvider::defaultModelFolder()) {
    return LocalSpeechTranscriptionProvider("local-speech", std::move(locale), std::move(modelFolder),
                                            permission.request());
}

// The text of the transport error that the transcription fails with.
std::string refusal(const LocalSpeechTranscriptionProvider& provider, const TranscriptionRequest& request) {
    const auto error = test::thrownBy<KLError>([&] { provider.transcribe(request, {}); });
    // An empty string means that no KLError was caught; it matches none of the expected messages,
    // so the calling test fails.
    if (!error) {
        return {};
    }
    // EXPECT rather than ASSERT, because a gtest ASSERT needs a function that returns void.
    EXPECT_EQ(error->kind(), KLError::Case::providerTransport);
    return error->text();
}

TEST(LocalSpeechTranscription, RecognisesTheSpokenWordsFromTheExtractedAudioAndFromPCM) {
    const std::pair<const char*, std::string> cases[] = {
        {"speech.m4a", phrase},
        {"speech.wav", phrase},
        // Two utterances, each recognised whole, joined with one blank.
        {"speech-pause.wav", "good morning everyone welcome to the meeting please describe this video in one sentence"},
    };
    for (const auto& [name, words] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each file, so the count expected below is 1 per transcription and does not
        // add up over the loop.
        const Permission permission;
        // The request calls every file audio/m4a, the WAV ones too, and carries a prompt; neither
        // may change the words that come back.
        const TranscriptionResponse response =
            recogniser(std::nullopt, permission).transcribe({fixtures / name, "audio/m4a", "en-US", "no prompt"}, {});
        EXPECT_EQ(response.text, words);
        EXPECT_EQ(response.modelId, "local-speech");
        EXPECT_EQ(response.language, "en-US");
        EXPECT_FALSE(response.speakers.has_value());
        EXPECT_EQ(*permission.asked, 1);
    }
}

TEST(LocalSpeechTranscription, TwoJobsCanTranscribeAtTheSameTime) {
    // Each job writes only its own element, and both jthreads join when the inner block closes.
    // The strings are therefore complete when they are compared, without a lock.
    std::string texts[2];
    {
        std::jthread first([&] {
            texts[0] = recogniser().transcribe({fixtures / "speech.m4a", "audio/m4a", "en", {}}, {}).text;
        });
        std::jthread second([&] {
            texts[1] = recogniser().transcribe({fixtures / "speech.wav", "audio/wav", "en", {}}, {}).text;
        });
    }
    EXPECT_EQ(texts[0], phrase);
    EXPECT_EQ(texts[1], phrase);
}

TEST(LocalSpeechTranscription, TheOverrideWinsThenTheRequestLanguageThenTheCurrentLocale) {
    // LC_ALL outranks LC_MESSAGES and LANG, so it has to stay unset for the whole test or the
    // values set below would have no effect.
    const test::ScopedEnvironment all("LC_ALL", std::nullopt);
    const test::ScopedEnvironment messages("LC_MESSAGES", "de_DE.UTF-8@euro");
    // The first argument is the request's language, the second the override.
    EXPECT_EQ(LocalSpeechTranscriptionProvider::resolveLocale("de", "fr-FR"), "fr-FR");
    // An empty override counts as none, whereas the blank in " de" on the next line is kept as it
    // stands.
    EXPECT_EQ(LocalSpeechTranscriptionProvider::resolveLocale("de", ""), "de");
    EXPECT_EQ(LocalSpeechTranscriptionProvider::resolveLocale(" de", std::nullopt), " de");
    // With neither given, the environment decides: "de_DE.UTF-8@euro" loses its encoding and its
    // modifier and leaves "de_DE".
    EXPECT_EQ(LocalSpeechTranscriptionProvider::resolveLocale("", std::nullopt), "de_DE");
    EXPECT_EQ(LocalSpeechTranscriptionProvider::resolveLocale(std::nullopt, std::nullopt), "de_DE");

    const std::pair<std::optional<std::string>, std::string> environments[] = {
        {"fr_FR.UTF-8", "fr_FR"}, {"C.UTF-8", "en_US_POSIX"}, {"POSIX", "en_US_POSIX"}, {std::nullopt, "en_US_POSIX"}};
    // LC_MESSAGES comes before LANG, so the value set above must be hidden before the loop can see
    // what LANG does.
    const test::ScopedEnvironment noMessages("LC_MESSAGES", std::nullopt);
    for (const auto& [lang, expected] : environments) {
        SCOPED_TRACE(lang.value_or("(unset)"));
        const test::ScopedEnvironment set("LANG", lang);
        EXPECT_EQ(LocalSpeechTranscriptionProvider::currentLocaleIdentifier(), expected);
    }
}

TEST(LocalSpeechTranscription, RefusesInOrderAndAsksForPermissionOnlyWhenAModelIsThere) {
    const test::ScratchFolder emptyModels;
    const TranscriptionRequest english{fixtures / "speech.m4a", "audio/m4a", "en-GB", std::nullopt};
    const TranscriptionRequest german{fixtures / "speech.m4a", "audio/m4a", "de", std::nullopt};

    // Permission is denied from the start, so a permission check that ran too early would show up
    // as the wrong message in the next two refusals.
    Permission denied{SpeechAuthorizationStatus::denied};
    // The override wins over the request: French has no model here.
    EXPECT_EQ(refusal(recogniser("fr-FR", denied), german),
              "on-device speech recognizer unavailable for locale 'fr-FR'");
    EXPECT_EQ(refusal(recogniser(std::nullopt, denied, emptyModels.path()), english),
              "no on-device speech model installed for 'en-GB' \u2014 install the pocketsphinx-en-us package, or use "
              "a cloud transcription provider");
    // Both refusals above came from the locale or the missing model, before the permission step
    // was reached.
    EXPECT_EQ(*denied.asked, 0);

    // The same request with the default model folder gets past the model check, so now the denial
    // is what is reported.
    EXPECT_EQ(refusal(recogniser(std::nullopt, denied), english),
              "speech recognition not authorized (status: denied) \u2014 grant permission in this computer's privacy "
              "settings");
    EXPECT_EQ(*denied.asked, 1);
    const Permission restricted{SpeechAuthorizationStatus::restricted};
    // Reaching the permission step shows that "EN" finds the English model whatever its case, and
    // that it wins over the German request.
    EXPECT_THAT(refusal(recogniser("EN", restricted), german), HasSubstr("(status: restricted)"));
    EXPECT_EQ(statusName(SpeechAuthorizationStatus::notDetermined), "notDetermined");

    EXPECT_EQ(LocalSpeechTranscriptionProvider::requestAuthorization(), SpeechAuthorizationStatus::authorized);
    // The first argument is the model id, so the provider id stays "local-speech" although "m" is
    // passed.
    const LocalSpeechTranscriptionProvider built("m", std::nullopt);
    EXPECT_EQ(built.providerId(), "local-speech");
    EXPECT_FALSE(built.localeIdentifier().has_value());
}

TEST(LocalSpeechTranscription, FilesThatCannotBeRecognisedFailWithTheReason) {
    const struct {
        std::filesystem::path file;
        // Only the end of the message. For missing.m4a the loop expects "on-device speech
        // recognition failed: No such file or directory".
        std::string reason;
    } cases[] = {
        {fixtures / "missing.m4a", "No such file or directory"},
        {fixtures / "garbage.mp4", "Invalid data found when processing input"},
        {fixtures / "silent.mp4", "Stream not found"},
        // Playlists and concat scripts would read the sound of the other files they name.
        {fixtures / "hls-playlist.mkv", "Invalid data found when processing input"},
        {fixtures / "ffconcat.mp4", "Invalid data found when processing input"},
        {fixtures / "dash-playlist.mov", "Invalid data found when processing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(refusal(recogniser(), {c.file, "audio/m4a", "en", std::nullopt}),
                  "on-device speech recognition failed: " + c.reason);
    }
}

TEST(LocalSpeechTranscription, ACancelledTranscriptionStopsWithTheCancellation) {
    // Stopped before the call begins, so the result does not depend on timing. The cancellation
    // must arrive as its own type, not as the transport error that other failures become.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(
        recogniser().transcribe({fixtures / "speech.m4a", "audio/m4a", "en", std::nullopt}, cancelled.get_token()),
        CancellationError);
}

TEST(SpeechAudioDecoder, DecodesTo16kHzMonoAndStopsMidwayWhenCancelled) {
    const test::ScratchFolder folder;
    // A name another protocol could claim is still just a local file.
    const std::filesystem::path colonName = folder.path() / "concat:speech.m4a";
    std::filesystem::copy_file(fixtures / "speech.m4a", colonName);
    for (const std::filesystem::path& file : {fixtures / "speech.wav", fixtures / "speech.m4a", colonName}) {
        SCOPED_TRACE(file.filename().string());
        // At the 16 kHz of the test's name, 2.97 seconds are 47,520 samples and the tolerance of
        // 0.05 is 800. A wrong rate or a second channel would miss that by far.
        std::size_t samples = 0;
        int loudest = 0;
        decodeSpeechAudio(file, {}, [&](std::span<const std::int16_t> piece) {
            samples += piece.size();
            for (const std::int16_t sample : piece) {
                // Widened first because std::max needs two arguments of one type, and because the
                // magnitude of -32768 does not fit in 16 bits.
                loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
            }
        });
        // The phrase lasts just under three seconds.
        EXPECT_NEAR(static_cast<double>(samples) / speechSampleRate, 2.97, 0.05);
        EXPECT_GT(loudest, 1000) << "speech, not silence";
    }

    std::stop_source cancel;
    std::size_t pieces = 0;
    EXPECT_THROW(decodeSpeechAudio(fixtures / "speech.m4a", cancel.get_token(),
                                   [&](std::span<const std::int16_t>) {
                                       ++pieces;
                                       // Stops from inside the first callback, so the decoder has
                                       // to look at the token before it hands over another piece;
                                       // the count then stays at 1.
                                       cancel.request_stop();
                                   }),
                 CancellationError);
    EXPECT_EQ(pieces, 1u);
}

} // namespace
} // namespace kl
