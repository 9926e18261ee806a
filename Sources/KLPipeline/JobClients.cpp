// The parts of a job run that reach the model services: the clients the settings name, the
// transcript and the place name.
#include "KLPipeline/JobEnrichment.h"

#include "KLCore/Errors.h"
#include "KLCore/FileURL.h"
#include "KLVision/AnthropicProvider.h"
#include "KLVision/GeocodingProvider.h"
#include "KLVision/MockProvider.h"
#include "KLVision/OpenAICompatibleTranscriptionProvider.h"
#include "KLVision/OpenAIProvider.h"
#include "KLVision/ProviderFactory.h"
#include "KLVision/TranscriptionProvider.h"

#include <utility>

namespace kl::JobEnrichment {
namespace {

constexpr double geocodingTimeoutSeconds = 30;
constexpr double geocodingIntervalSeconds = 1;

// A stored key; an absent or unreadable one counts as empty.
std::string storedKey(const SecretsStore& secrets, std::string_view account) {
    try {
        return secrets.get(account).value_or("");
    } catch (const std::exception&) {
        return {};
    }
}

// A setting that does not parse gives way to the fallback without an error, so the caller is not
// told that its own URL was passed over.
std::string baseURLOr(const std::string& setting, std::string_view fallback) {
    return url::parsesAsURL(setting) ? setting : std::string(fallback);
}

} // namespace

// Each call makes a new client from the settings and the stored key as they are now; a later
// change of either needs another call to take effect.
std::shared_ptr<const VisionProvider> buildProvider(const AppSettings& settings, const SecretsStore& secrets) {
    if (settings.providerId == "anthropic") {
        return std::make_shared<const AnthropicProvider>(ProviderFactory::makeAnthropic(
            storedKey(secrets, SecretAccounts::anthropicAPIKey), settings.modelId,
            baseURLOr(settings.anthropicBaseURL, AnthropicProvider::defaultBaseURL), settings.requestTimeoutSeconds));
    }
    if (settings.providerId == "openai") {
        return std::make_shared<const OpenAIProvider>(ProviderFactory::makeOpenAI(
            storedKey(secrets, SecretAccounts::openaiAPIKey), settings.modelId,
            baseURLOr(settings.openaiBaseURL, OpenAIProvider::openAIBaseURL), settings.requestTimeoutSeconds));
    }
    if (settings.providerId == "mock") {
        return std::make_shared<const MockProvider>();
    }
    // Only an unknown id ends here. A known provider whose key is absent does not: its empty key
    // is handed to the factory above.
    throw KLError::apiKeyMissing(settings.providerId);
}

std::shared_ptr<const TranscriptionProvider> buildTranscriptionProvider(const AppSettings& settings,
                                                                        const SecretsStore& secrets) {
    const TranscriptionPreset preset = transcriptionPreset(settings.transcriptionProviderId);
    std::string base;
    // The custom URL counts only under the custom preset, so one left in the settings from earlier
    // has no effect once another preset is chosen.
    if (preset == TranscriptionPreset::custom && !settings.transcriptionCustomBaseURL.empty() &&
        url::parsesAsURL(settings.transcriptionCustomBaseURL)) {
        base = settings.transcriptionCustomBaseURL;
    } else {
        base = baseURL(preset).value_or(std::string(OpenAICompatibleTranscriptionProvider::openAIBaseURL));
    }
    return ProviderFactory::makeTranscription(preset, storedKey(secrets, SecretAccounts::transcriptionAPIKey),
                                              settings.transcriptionModel, base, settings.transcriptionProviderId,
                                              settings.requestTimeoutSeconds);
}

std::string reverseGeocode(double latitude, double longitude, std::stop_token stop) {
    const NominatimProvider client(std::string(NominatimProvider::defaultBaseURL),
                                   std::string(NominatimProvider::defaultUserAgent), geocodingTimeoutSeconds,
                                   geocodingIntervalSeconds, URLSession::shared());
    return client.geocode(GeocodingRequest{latitude, longitude}, stop).displayName;
}

PreparedAudio::PreparedAudio(std::shared_ptr<const TranscriptionProvider> client, std::filesystem::path audio,
                             std::function<void(const std::filesystem::path&)> cleanup)
    : client_(std::move(client)), audio_(std::move(audio)), cleanup_(std::move(cleanup)) {}

// A moved-from std::function may still hold its target, so cleanup_ is exchanged for an empty one.
// Without that the source's destructor could run the cleanup too, while the new owner still needs
// the file.
PreparedAudio::PreparedAudio(PreparedAudio&& other) noexcept
    : client_(std::move(other.client_)), audio_(std::move(other.audio_)), cleanup_(std::exchange(other.cleanup_, {})) {}

// An empty cleanup_ marks an object that was moved from and owns no file. The cleanup must not
// throw, since an exception leaving a destructor ends the program.
PreparedAudio::~PreparedAudio() {
    if (cleanup_) {
        cleanup_(audio_);
    }
}

std::optional<PreparedAudio> prepareAudio(const std::filesystem::path& sourceURL, const AppSettings& settings,
                                          const SecretsStore& secrets, const PipelineServices& services,
                                          std::stop_token stop) {
    if (!settings.transcriptionEnabled) {
        return std::nullopt;
    }
    try {
        // Made before the video is looked at, so that a client that cannot be made ends this
        // without the work of extracting the sound.
        std::shared_ptr<const TranscriptionProvider> client = services.buildTranscriptionProvider(settings, secrets);
        if (!services.hasAudioTrack(sourceURL, stop)) {
            return std::nullopt;
        }
        // The object made here is moved into the returned optional and then destroyed; its emptied
        // cleanup_ leaves the file to the one in the optional.
        return PreparedAudio(std::move(client), services.extractAudio(sourceURL, stop), services.cleanupAudio);
    } catch (const std::exception& error) {
        if (refusedResources(error)) {
            throw; // memory ran short: the job fails saying so rather than leaving the transcript out
        }
        return std::nullopt;
    }
}

std::optional<TranscriptInfo> transcribe(const PreparedAudio& prepared, const AppSettings& settings,
                                         std::stop_token stop) {
    std::optional<std::string> language;
    // An empty setting becomes an absent language rather than an empty string in the request.
    if (!settings.transcriptionLanguage.empty()) {
        language = settings.transcriptionLanguage;
    }
    try {
        const TranscriptionProvider& client = prepared.client();
        // The media type is fixed, so whatever extractAudio writes has to be of this type. The
        // request carries the path of the file, which therefore has to exist until the call
        // returns: the caller keeps `prepared` alive for that long.
        const TranscriptionResponse response =
            client.transcribe(TranscriptionRequest{prepared.audio(), "audio/m4a", language, std::nullopt}, stop);
        std::optional<RecordList<TranscriptSpeakerTurn>> speakers;
        // Absent speakers stay absent, which keeps a response without speaker data apart from one
        // with an empty list of turns.
        if (response.speakers) {
            speakers.emplace(response.speakers->begin(), response.speakers->end());
        }
        // The language the response reports wins over the one asked for: with "de" in the
        // settings, a response saying "en" is recorded as "en", and one that names no language as
        // "de".
        return TranscriptInfo{Text(response.text), Text(client.providerId()), Text(response.modelId),
                              recordText(response.language ? response.language : language), std::move(speakers)};
    } catch (const std::exception& error) {
        if (refusedResources(error)) {
            throw; // memory ran short: the job fails saying so rather than leaving the transcript out
        }
        return std::nullopt; // no transcript; the job goes on
    }
}

std::optional<TranscriptInfo> runTranscription(const std::filesystem::path& sourceURL, const AppSettings& settings,
                                               const SecretsStore& secrets, const PipelineServices& services,
                                               std::stop_token stop) {
    // Held in a local so that the audio file outlives the transcription and is removed on the way
    // out, whether transcribe returns a transcript, returns nothing or throws.
    const std::optional<PreparedAudio> prepared = prepareAudio(sourceURL, settings, secrets, services, stop);
    return prepared ? transcribe(*prepared, settings, stop) : std::nullopt;
}

} // namespace kl::JobEnrichment
