#include "KLPipeline/JobEnrichment.h"

#include "KLCore/Cancellation.h"
#include "KLVision/ProviderProfile.h"

#include <mutex>

namespace kl::JobEnrichment {

EngineSnapshot currentEngineSnapshot(const AppSettings& settings) {
    return EngineSnapshot{settings.providerId, std::string(displayName(providerProfile(settings.providerId))),
                          settings.modelId, std::string(rawValue(settings.promptProfile)),
                          std::string(rawValue(settings.sampling.strategy))};
}

FaceMap runFaceDetection(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                         const PipelineServices& services, FramePool& pool, std::stop_token stop) {
    FaceMap faces;
    if (!settings.faceDetectionEnabled) {
        return faces;
    }
    std::mutex mutex;
    pool.forEach(
        frames.size(),
        [&](std::size_t i) {
            try {
                auto boxes = services.detectFaces(frames[i].jpegData);
                const std::lock_guard lock(mutex);
                faces.emplace(static_cast<std::int64_t>(i), std::move(boxes));
            } catch (const std::exception&) {
                // This frame simply has no entry.
            }
        },
        stop);
    return faces;
}

TextMap runOCR(const std::vector<ExtractedFrame>& frames, const AppSettings& settings, const PipelineServices& services,
               FramePool& pool, std::stop_token stop) {
    TextMap texts;
    if (!settings.ocrEnabled) {
        return texts;
    }
    std::mutex mutex;
    pool.forEach(
        frames.size(),
        [&](std::size_t i) {
            try {
                auto lines = services.recognizeText(frames[i].jpegData, ocrMinimumConfidence);
                if (!lines.empty()) {
                    const std::lock_guard lock(mutex);
                    texts.emplace(static_cast<std::int64_t>(i), std::move(lines));
                }
            } catch (const std::exception&) {
                // This frame simply has no entry.
            }
        },
        stop);
    return texts;
}

SourceMetadata sourceFacts(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                           const AppSettings& settings, const PipelineServices& services, std::stop_token stop) {
    const std::optional<std::int64_t> attributeSize = services.fileSize(sourceURL);

    std::optional<GPS> gps = meta.gps;
    if (gps && settings.geocodingEnabled) {
        try {
            gps->placeName = services.geocode(gps->latitude, gps->longitude, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // The position stays as recorded.
        }
    }
    std::optional<std::string> sha256;
    try {
        sha256 = services.sha256(sourceURL, stop);
    } catch (const CancellationError&) {
        throw; // a cancelled run ends here instead of going on without the hash
    } catch (const std::exception&) {
        // No hash.
    }
    return SourceMetadata{sourceURL.filename().string(),
                          meta.duration,
                          std::to_string(meta.width) + "x" + std::to_string(meta.height),
                          meta.frameRate,
                          meta.codec,
                          attributeSize.value_or(meta.fileSize),
                          std::move(sha256),
                          Date::now(),
                          std::move(gps)};
}

} // namespace kl::JobEnrichment
