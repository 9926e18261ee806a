#pragma once

#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/RawEnum.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// One audio file to turn into text, with the hints the user configured.
struct TranscriptionRequest {
    std::filesystem::path audioURL;
    std::string mimeType;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
};

// The transcript, the model that made it, its language as far as the client knows it and, from
// services that separate speakers, the speaker turns.
struct TranscriptionResponse {
    std::string text;
    std::string modelId;
    std::optional<std::string> language;
    std::optional<std::vector<TranscriptSpeakerTurn>> speakers;
};

// The one way the job pipeline reaches a speech-to-text service or recogniser.
class TranscriptionProvider {
public:
    virtual ~TranscriptionProvider() = default;

    // Recorded as the transcript's provider.
    virtual std::string providerId() const = 0;
    virtual std::string modelId() const = 0;
    // Transcribes the whole file. Blocks; a triggered stop token ends the work early.
    virtual TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token stopToken) const = 0;
};

// The transcription choices of the preferences. The settings store a preset's provider id, which
// differs from its raw value for three of the four.
enum class TranscriptionPreset { openai, deepgram, custom, localSpeech };

template <>
struct RawEnumTraits<TranscriptionPreset> {
    static constexpr std::array cases = {
        std::pair{TranscriptionPreset::openai, std::string_view("openai")},
        std::pair{TranscriptionPreset::deepgram, std::string_view("deepgram")},
        std::pair{TranscriptionPreset::custom, std::string_view("custom")},
        std::pair{TranscriptionPreset::localSpeech, std::string_view("localSpeech")},
    };
};

// The preset of a stored provider id, matched exactly; any other text, the empty one included,
// gives openai. (fromRawValue<TranscriptionPreset> reads the raw values.)
TranscriptionPreset transcriptionPreset(std::string_view providerId);

std::string_view providerId(TranscriptionPreset preset);
std::string_view displayName(TranscriptionPreset preset);
// The service's base URL; absent for the custom server (the user enters it) and the on-device
// recogniser.
std::optional<std::string> baseURL(TranscriptionPreset preset);
// Written into the transcription-model setting when the user picks the preset.
std::string_view defaultModel(TranscriptionPreset preset);

// The transcription client that needs no service: answers its fixed text at once.
class MockTranscriptionProvider final : public TranscriptionProvider {
public:
    MockTranscriptionProvider(std::string providerId, std::string modelId, std::string fixedText);

    std::string providerId() const override { return providerId_; }
    std::string modelId() const override { return modelId_; }
    const std::string& fixedText() const { return fixedText_; }

    // The fixed text with language "en"; the request is not read.
    TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token stopToken) const override;

private:
    std::string providerId_;
    std::string modelId_;
    std::string fixedText_;
};

// The largest audio file the upload clients read into memory (256 MiB, over four hours of AAC even at
// 128 kbit/s); a larger one fails with KLError::fileTooLarge before anything is sent.
inline constexpr std::int64_t maxTranscriptionAudioBytes = 256LL * 1024 * 1024;

} // namespace kl
