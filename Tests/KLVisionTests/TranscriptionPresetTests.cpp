/*
 * Pins the transcription presets and the two kinds of id that lead to them, then checks the mock
 * clients. A preset has a raw value, read strictly by fromRawValue, and a provider id, read by
 * transcriptionPreset, which falls back to openai. The two ids differ for most presets, so the
 * tests also make sure that neither lookup accepts the other's form by accident.
 */
#include "KLVision/TranscriptionProvider.h"

#include "KLVision/MockProvider.h"
#include "VisionTestSupport.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// One expected row per preset. A baseURL of nullopt stands for a preset that has no built-in
// address.
struct PresetRow {
    TranscriptionPreset preset;
    std::string_view rawValue;
    std::string_view providerId;
    std::string_view displayName;
    std::optional<std::string> baseURL;
    std::string_view defaultModel;
};

TEST(TranscriptionPreset, EveryPresetInOrderWithItsIdNameURLAndModel) {
    const PresetRow rows[] = {
        {TranscriptionPreset::openai, "openai", "openai-whisper", "OpenAI (whisper-1)", "https://api.openai.com",
         "whisper-1"},
        {TranscriptionPreset::deepgram, "deepgram", "deepgram", "Deepgram (nova-3, diarized)",
         "https://api.deepgram.com", "nova-3"},
        {TranscriptionPreset::custom, "custom", "custom-whisper", "Custom OpenAI-compatible", std::nullopt,
         "whisper-large-v3"},
        {TranscriptionPreset::localSpeech, "localSpeech", "local-speech", "On-device (PocketSphinx, offline)",
         std::nullopt, "local-speech"},
    };
    const auto all = allCases<TranscriptionPreset>();
    // Guards the indexing of rows below, and fails when a preset is added without a row here.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const PresetRow& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(all[i], row.preset);
        EXPECT_EQ(rawValue(row.preset), row.rawValue);
        // Both ids are checked in both directions: preset to id, and id back to the same preset.
        EXPECT_EQ(fromRawValue<TranscriptionPreset>(row.rawValue), row.preset);
        EXPECT_EQ(providerId(row.preset), row.providerId);
        EXPECT_EQ(transcriptionPreset(row.providerId), row.preset);
        EXPECT_EQ(displayName(row.preset), row.displayName);
        EXPECT_EQ(baseURL(row.preset), row.baseURL);
        EXPECT_EQ(defaultModel(row.preset), row.defaultModel);
    }
}

TEST(TranscriptionPreset, UnknownProviderIdsBehaveAsOpenAIAndProviderIdsAreNoRawValues) {
    // "openai" is a raw value and not a provider id, so it gets the right preset only through the
    // fallback.
    for (const std::string_view id : {"Deepgram", "", "local_speech", " deepgram", "openai"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(transcriptionPreset(id), TranscriptionPreset::openai);
    }
    // "deepgram" is left out because it is both the raw value and the provider id of its preset.
    for (const std::string_view raw : {"openai-whisper", "custom-whisper", "local-speech", "LocalSpeech", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(fromRawValue<TranscriptionPreset>(raw).has_value());
    }
}

TEST(MockClients, AnswerWithoutKeyFileOrNetwork) {
    // The padded text shows that the mock returns its fixed words untrimmed.
    const MockTranscriptionProvider transcriber("mock-transcription", "mock-model", "  fixed words ");
    EXPECT_EQ(transcriber.providerId(), "mock-transcription");
    EXPECT_EQ(transcriber.modelId(), "mock-model");
    const TranscriptionResponse response =
        transcriber.transcribe(TranscriptionRequest{"/nonexistent/kinolog-audio.m4a", "audio/m4a", "de", "hint"}, {});
    EXPECT_EQ(response.text, "  fixed words ");
    EXPECT_EQ(response.modelId, "mock-model");
    // The request asks for "de" and names a file in a nonexistent directory; the mock reports "en"
    // regardless and still succeeds.
    EXPECT_EQ(response.language, "en");
    EXPECT_FALSE(response.speakers.has_value());

    // The mock vision client is built without any key or URL either.
    const MockProvider vision;
    EXPECT_EQ(vision.describe(test::sampleRequest(), {}).modelId, "mock-v1");
}

} // namespace
} // namespace kl
