#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#ifndef Q_MOC_RUN
#include "KLVision/TranscriptionProvider.h"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kl {

namespace TranscriptionPrefsText {
inline constexpr std::string_view offCaption =
    "Transcription is off. Videos describe from frames only — no audio is extracted or sent anywhere.";
inline constexpr std::string_view onCaption =
    "Audio is extracted from each clip and sent to the chosen Whisper-style provider. The resulting transcript is "
    "included in the vision prompt as additional context — the model sees what was said while it sees what was shown.";
inline constexpr std::string_view onDeviceCaption =
    "Runs entirely on this computer via PocketSphinx. No audio leaves your machine and no API key is needed. It "
    "recognises US English with the pocketsphinx-en-us package; other languages need a transcription service.";
inline constexpr std::string_view customCaption =
    "Any OpenAI-compatible /v1/audio/transcriptions endpoint. Self-hosted whisper.cpp servers and many model-routing "
    "services work here.";
inline constexpr std::string_view openaiCostNote =
    "Cost note: OpenAI's whisper-1 is roughly $0.36 per hour of audio. Billing is on audio duration, not the (much "
    "larger) original video file size. Self-hosted custom endpoints cost whatever your hardware costs.";
inline constexpr std::string_view deepgramCostNote =
    "Cost note: Deepgram's nova-3 is roughly $0.0043 per minute (~$0.26/hour) with diarization included. Adds "
    "per-speaker labels to the transcript.";
inline constexpr std::string_view privacyNote =
    "Privacy note: audio leaves your machine when transcribing through a cloud provider. Silent clips are skipped "
    "automatically and never transmitted.";
} // namespace TranscriptionPrefsText

// The web page where the preset's service hands out keys; none for a custom server or on-device.
std::optional<std::string> transcriptionKeyPage(TranscriptionPreset preset);

// The Transcript tab: transcription on or off, the preset, model, custom base URL, language hint and
// the one transcription key that all hosted presets share.
class TranscriptionPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    explicit TranscriptionPrefsModel(AppState& appState, QObject* parent = nullptr);

    bool isLoading() const { return isLoading_; }

    bool enabled() const { return settings().transcriptionEnabled; }
    void setEnabled(bool enabled);

    // The preset of the stored provider id; an id that names none shows openai.
    TranscriptionPreset preset() const;
    // The picker's choice. Ignored while the key loads; otherwise writes the preset's id and default
    // model, even when it is the preset shown.
    void setPreset(TranscriptionPreset preset);
    bool isOnDevice() const { return preset() == TranscriptionPreset::localSpeech; }

    const std::string& model() const { return settings().transcriptionModel; }
    void setModel(const std::string& model);

    const std::string& customBaseURL() const { return settings().transcriptionCustomBaseURL; }
    void setCustomBaseURL(const std::string& url);
    // The custom server receives the key too: the insecure-URL warning for its base URL while the
    // custom preset is chosen and the URL parses.
    std::optional<std::string> customBaseURLWarning() const;
    // The read-only base URL of a hosted preset; absent for the custom server and on-device.
    std::optional<std::string> presetBaseURL() const { return baseURL(preset()); }

    // Both language rows edit the same setting.
    const std::string& language() const { return settings().transcriptionLanguage; }
    void setLanguage(const std::string& language);

    const std::string& key() const { return key_; }
    void setKey(const std::string& key);
    // "Get a key from <host> →" and the address, for presets with a key page.
    std::optional<std::pair<std::string, std::string>> keyLink() const;
    // The cost note of a hosted preset; none on-device.
    std::optional<std::string_view> costNote() const;

    // Reads the key; changes no setting.
    void appear() override;
    // Writes the key whatever the preset, then the settings.
    void save() override;

private:
    std::string key_;
    bool isLoading_ = true;
};

} // namespace kl
