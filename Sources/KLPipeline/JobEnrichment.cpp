#include "KLPipeline/JobEnrichment.h"

#include "KLCore/Cancellation.h"
#include "KLVision/ProviderProfile.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace kl::JobEnrichment {
namespace {

// How many frames are analysed at once within one run.
constexpr std::size_t analysisThreads = 4;

// Calls `work(i)` for every frame index on a few owned threads and waits for all of them. A
// triggered stop token makes the threads skip the frames not yet begun.
template <class Work>
void forEachFrame(std::size_t count, std::stop_token stop, Work work) {
    std::atomic<std::size_t> next{0};
    const auto loop = [&] {
        for (std::size_t i = next++; i < count && !stop.stop_requested(); i = next++) {
            work(i);
        }
    };
    const std::size_t helpers = std::min(count, analysisThreads);
    std::vector<std::jthread> threads;
    threads.reserve(helpers > 0 ? helpers - 1 : 0);
    for (std::size_t t = 1; t < helpers; ++t) {
        threads.emplace_back(loop);
    }
    loop();
}

} // namespace

EngineSnapshot currentEngineSnapshot(const AppSettings& settings) {
    std::string display;
    if (settings.providerId == "openai") {
        display = "OpenAI-compatible";
    } else if (settings.providerId == "mock") {
        display = "Mock (no API call)";
    } else {
        display = "Anthropic-compatible";
    }
    return EngineSnapshot{settings.providerId, std::move(display), settings.modelId,
                          std::string(rawValue(settings.promptProfile)),
                          std::string(rawValue(settings.sampling.strategy))};
}

FaceMap runFaceDetection(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                         const PipelineServices& services, std::stop_token stop) {
    FaceMap faces;
    if (!settings.faceDetectionEnabled) {
        return faces;
    }
    std::mutex mutex;
    forEachFrame(frames.size(), stop, [&](std::size_t i) {
        try {
            auto boxes = services.detectFaces(frames[i].jpegData);
            const std::lock_guard lock(mutex);
            faces.emplace(static_cast<std::int64_t>(i), std::move(boxes));
        } catch (const std::exception&) {
            // This frame simply has no entry.
        }
    });
    return faces;
}

TextMap runOCR(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
               const PipelineServices& services, std::stop_token stop) {
    TextMap texts;
    if (!settings.ocrEnabled) {
        return texts;
    }
    std::mutex mutex;
    forEachFrame(frames.size(), stop, [&](std::size_t i) {
        try {
            auto lines = services.recognizeText(frames[i].jpegData, ocrMinimumConfidence);
            if (!lines.empty()) {
                const std::lock_guard lock(mutex);
                texts.emplace(static_cast<std::int64_t>(i), std::move(lines));
            }
        } catch (const std::exception&) {
            // This frame simply has no entry.
        }
    });
    return texts;
}

SourceMetadata sourceFacts(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                           const AppSettings& settings, const PipelineServices& services, std::stop_token stop) {
    const std::optional<std::int64_t> attributeSize = services.fileSize(sourceURL);

    std::optional<GPS> gps = meta.gps;
    if (gps && settings.geocodingEnabled) {
        try {
            gps->placeName = services.geocode(gps->latitude, gps->longitude, stop);
        } catch (const std::exception&) {
            // The position stays as recorded.
        }
    }
    std::optional<std::string> sha256;
    try {
        sha256 = services.sha256(sourceURL);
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
