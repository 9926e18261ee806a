#pragma once

#include "KLVision/TranscriptionProvider.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kl {

// The answer to a request for permission to recognise speech.
enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

// "notDetermined", "denied", "restricted" or "authorized".
std::string_view statusName(SpeechAuthorizationStatus status);

// The transcription client that needs no service: PocketSphinx on this computer, offline, with the
// model installed for the language of the chosen locale. The audio file is decoded to 16 kHz mono,
// cut into utterances at the pauses the recogniser's voice detection finds, and each utterance is
// recognised whole; the words are joined with single blanks.
class LocalSpeechTranscriptionProvider final : public TranscriptionProvider {
public:
    static constexpr std::string_view localSpeechProviderId = "local-speech";

    // Asked once per transcription, after the model checks and before any recognition.
    using AuthorizationRequest = std::function<SpeechAuthorizationStatus()>;

    // `modelFolder` holds one folder per installed language model ("en-us"); `authorize` replaces
    // the permission step.
    LocalSpeechTranscriptionProvider(std::string modelId, std::optional<std::string> localeIdentifier,
                                     std::filesystem::path modelFolder = defaultModelFolder(),
                                     AuthorizationRequest authorize = requestAuthorization);

    std::string providerId() const override { return std::string(localSpeechProviderId); }
    std::string modelId() const override { return modelId_; }
    const std::optional<std::string>& localeIdentifier() const { return localeIdentifier_; }

    // Refuses, each with KLError::providerTransport and in this order, a locale whose language has
    // no model here, missing model files and a refused permission; a failure to read or recognise
    // the file gives KLError::providerTransport too. The response's language is the locale used.
    // A triggered stop token ends the decoding and recognition early with CancellationError.
    TranscriptionResponse transcribe(const TranscriptionRequest& request, std::stop_token stopToken) const override;

    // The override when given and not empty, else the request's language when given and not empty,
    // else the user's current locale; texts used as they are.
    static std::string resolveLocale(const std::optional<std::string>& requestLanguage,
                                     const std::optional<std::string>& override);
    // The locale of the environment (LC_ALL, LC_MESSAGES, LANG, the first one set) without its
    // codeset and modifier, as "de_DE"; "en_US_POSIX" for the C and POSIX locales or none.
    static std::string currentLocaleIdentifier();
    // This system has no permission for speech recognition to ask for: always authorized.
    static SpeechAuthorizationStatus requestAuthorization();
    // Where the pocketsphinx model packages install their models.
    static std::filesystem::path defaultModelFolder();
    // Recognises the whole audio file with the model in `languageModelFolder` (an "en-us" folder)
    // and returns the words of every utterance joined with single blanks.
    static std::string runRecognition(const std::filesystem::path& languageModelFolder,
                                      const std::filesystem::path& audioURL, std::stop_token stopToken);

private:
    std::string modelId_;
    std::optional<std::string> localeIdentifier_;
    std::filesystem::path modelFolder_;
    AuthorizationRequest authorize_;
};

} // namespace kl
