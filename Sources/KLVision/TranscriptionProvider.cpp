/*
 * Holds the fixed facts about each transcription preset, namely its stored id, label, base URL and
 * default model, together with the mock client. Lookup by id runs through the same providerId
 * function that supplies the ids, so the two directions cannot drift apart. The switches have no
 * default branch; the return after each is only for values outside the enumeration.
 */
#include "KLVision/TranscriptionProvider.h"

#include "KLCore/DefaultModels.h"
#include "KLVision/DeepgramProvider.h"
#include "KLVision/LocalSpeechTranscriptionProvider.h"
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"

namespace kl {

// "custom-whisper" gives custom, but the raw value "custom" matches no id and falls through to
// openai.
TranscriptionPreset transcriptionPreset(std::string_view providerId) {
    for (const TranscriptionPreset preset : allCases<TranscriptionPreset>()) {
        // The kl:: is needed because the parameter hides the function of the same name.
        if (kl::providerId(preset) == providerId) {
            return preset;
        }
    }
    return TranscriptionPreset::openai;
}

// Changing an id here makes settings stored with the old one read as openai.
std::string_view providerId(TranscriptionPreset preset) {
    switch (preset) {
    case TranscriptionPreset::openai:
        return "openai-whisper";
    case TranscriptionPreset::deepgram:
        return DeepgramTranscriptionProvider::deepgramProviderId;
    case TranscriptionPreset::custom:
        return "custom-whisper";
    case TranscriptionPreset::localSpeech:
        return LocalSpeechTranscriptionProvider::localSpeechProviderId;
    }
    return {};
}

std::string_view displayName(TranscriptionPreset preset) {
    switch (preset) {
    case TranscriptionPreset::openai:
        return "OpenAI (whisper-1)";
    case TranscriptionPreset::deepgram:
        return "Deepgram (nova-3, diarized)";
    case TranscriptionPreset::custom:
        return "Custom OpenAI-compatible";
    case TranscriptionPreset::localSpeech:
        return "On-device (PocketSphinx, offline)";
    }
    return {};
}

std::optional<std::string> baseURL(TranscriptionPreset preset) {
    switch (preset) {
    case TranscriptionPreset::openai:
        return std::string(OpenAICompatibleTranscriptionProvider::openAIBaseURL);
    case TranscriptionPreset::deepgram:
        return std::string(DeepgramTranscriptionProvider::deepgramBaseURL);
    case TranscriptionPreset::custom:
    case TranscriptionPreset::localSpeech:
        return std::nullopt;
    }
    return std::nullopt;
}

// The Deepgram and OpenAI labels in displayName spell out a model name, so a new default here
// needs a matching label.
std::string_view defaultModel(TranscriptionPreset preset) {
    switch (preset) {
    case TranscriptionPreset::openai:
        return DefaultModels::whisperOpenAI;
    case TranscriptionPreset::deepgram:
        return "nova-3";
    case TranscriptionPreset::custom:
        return DefaultModels::whisper;
    case TranscriptionPreset::localSpeech:
        return "local-speech";
    }
    return {};
}

MockTranscriptionProvider::MockTranscriptionProvider(std::string providerId, std::string modelId, std::string fixedText)
    : providerId_(std::move(providerId)), modelId_(std::move(modelId)), fixedText_(std::move(fixedText)) {}

// Ignores the stop token as well, so it never ends early, and reports no speaker turns.
TranscriptionResponse MockTranscriptionProvider::transcribe(const TranscriptionRequest&, std::stop_token) const {
    return TranscriptionResponse{fixedText_, modelId_, "en", std::nullopt};
}

} // namespace kl
