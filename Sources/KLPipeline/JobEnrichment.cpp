/*
 * Gathers what a job records about a clip besides the model's answer: faces and text per frame,
 * and the facts about the source file. FrameAnalysis queues up to two items per frame on the
 * shared pool; they write into one result under its mutex, and finish() waits for them before
 * handing it over. The source facts are worked out on the calling thread, place name first and
 * hash second. Throughout, an ordinary failure leaves its part out, while a refusal of memory or
 * threads is passed on as an error.
 */
#include "KLPipeline/JobEnrichment.h"

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLVision/ProviderProfile.h"

#include <mutex>
#include <new>

namespace kl::JobEnrichment {

EngineSnapshot currentEngineSnapshot(const AppSettings& settings) {
    return EngineSnapshot{settings.providerId, std::string(displayName(providerProfile(settings.providerId))),
                          settings.modelId, std::string(rawValue(settings.promptProfile)),
                          std::string(rawValue(settings.sampling.strategy))};
}

FrameAnalysis::FrameAnalysis(const AppSettings& settings, const PipelineServices& services, FramePool& pool,
                             FrameBuffers& buffers, std::stop_token stop)
    : faces_(settings.faceDetectionEnabled), texts_(settings.ocrEnabled), services_(services), buffers_(buffers),
      batch_(pool, std::move(stop)) {}

// Has to be called before finish(), which moves the result out once the items queued so far are
// done.
void FrameAnalysis::add(std::size_t index, const ExtractedFrame& frame) {
    if (!faces_ && !texts_) {
        return;
    }
    const auto key = static_cast<std::int64_t>(index);
    // One copy of the bytes serves both items and lives until the last of them is gone, so the
    // caller may drop the frame as soon as this returns.
    const auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(frame.jpegData);
    if (faces_) {
        batch_.add(
            [this, key, jpeg] {
                // The pool requires work that does not throw, so errors are caught inside the
                // item; one that escaped would end the program from a worker thread.
                try {
                    auto boxes = services_.detectFaces(*jpeg, buffers_);
                    // Locked only after the detection, for the insertion alone; held any earlier,
                    // it would make the frames wait for one another.
                    const std::lock_guard lock(mutex_);
                    result_.faces.insert_or_assign(key, std::move(boxes));
                } catch (const std::exception& error) {
                    // This frame simply has no entry, unless memory ran short: then the job fails.
                    noteRefusal(error);
                }
            },
            FramePool::Weight::light);
    }
    if (texts_) {
        // Queued without a weight and so heavy by default: a worker takes it before the waiting
        // face items of the same run, though those were queued first.
        batch_.add([this, key, jpeg] {
            try {
                auto lines = services_.recognizeText(*jpeg, ocrMinimumConfidence, buffers_);
                if (!lines.empty()) {
                    const std::lock_guard lock(mutex_);
                    result_.texts.insert_or_assign(key, toTextList(lines));
                }
            } catch (const std::exception& error) {
                // This frame simply has no entry, unless memory ran short: then the job fails.
                noteRefusal(error);
            }
        });
    }
}

void FrameAnalysis::noteRefusal(const std::exception& error) {
    // An exception cannot travel from a worker to the caller by itself, so the refusal is kept as
    // a flag that finish() turns into an error on its own thread.
    if (refusedResources(error)) {
        const std::lock_guard lock(mutex_);
        refused_ = true;
    }
}

FrameAnalysis::Result FrameAnalysis::finish() {
    // The wait has to come before the lock: the items take the same mutex to store what they
    // found, and waiting with it held would never end.
    batch_.wait();
    const std::lock_guard lock(mutex_);
    if (refused_) {
        // A frame's faces or text missing for want of memory would be a description that says less
        // than the clip shows, with no word of why.
        throw std::bad_alloc();
    }
    // Moves the result out, so this is to be called once. A triggered stop raises no error here:
    // skipped frames merely lack entries, and the caller has to check the token to tell a partial
    // result from a whole one.
    return std::move(result_);
}

namespace {

FrameAnalysis::Result analyse(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                              const PipelineServices& services, FramePool& pool, FrameBuffers& buffers,
                              std::stop_token stop) {
    FrameAnalysis analysis(settings, services, pool, buffers, std::move(stop));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        analysis.add(i, frames[i]);
    }
    return analysis.finish();
}

} // namespace

FaceMap runFaceDetection(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                         const PipelineServices& services, FramePool& pool, FrameBuffers& buffers,
                         std::stop_token stop) {
    AppSettings facesOnly = settings;
    // With text switched off in the copy, only face items are queued. The face setting itself is
    // kept, so when it is off too nothing is queued and the map comes back empty.
    facesOnly.ocrEnabled = false;
    return analyse(frames, facesOnly, services, pool, buffers, std::move(stop)).faces;
}

TextMap runOCR(const std::vector<ExtractedFrame>& frames, const AppSettings& settings, const PipelineServices& services,
               FramePool& pool, FrameBuffers& buffers, std::stop_token stop) {
    AppSettings textOnly = settings;
    textOnly.faceDetectionEnabled = false;
    return analyse(frames, textOnly, services, pool, buffers, std::move(stop)).texts;
}

std::optional<GPS> locate(const VideoMetadata& meta, const AppSettings& settings, const PipelineServices& services,
                          std::stop_token stop) {
    std::optional<GPS> gps = meta.gps;
    if (gps && settings.geocodingEnabled) {
        try {
            // The name is assigned only once the call has returned, so a failure leaves the
            // coordinates and any name already there as they were.
            gps->placeName = services.geocode(gps->latitude, gps->longitude, stop);
        } catch (const CancellationError&) {
            // Handlers are tried in order, so this one stands before the general one, which could
            // otherwise take a cancelled run for a place without a name.
            throw;
        } catch (const std::exception& error) {
            if (refusedResources(error)) {
                throw;
            }
            // The position stays as recorded.
        }
    }
    return gps;
}

std::optional<std::string> hashOf(const std::filesystem::path& sourceURL, const PipelineServices& services,
                                  std::stop_token stop) {
    try {
        return services.sha256(sourceURL, stop);
    } catch (const CancellationError&) {
        throw; // a cancelled run ends here instead of going on without the hash
    } catch (const std::exception& error) {
        if (refusedResources(error)) {
            throw; // memory ran short: the job fails saying so rather than leaving the hash out
        }
        return std::nullopt;
    }
}

SourceMetadata sourceMetadata(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                              std::optional<std::int64_t> attributeSize, std::optional<GPS> gps,
                              std::optional<std::string> sha256) {
    // The size from the file's attributes is preferred to the one in the video's metadata, which
    // serves only when the first is absent. Width 1920 and height 1080 give the text "1920x1080".
    return SourceMetadata{Text(sourceURL.filename().string()),
                          meta.duration,
                          Text(std::to_string(meta.width) + "x" + std::to_string(meta.height)),
                          meta.frameRate,
                          Text(meta.codec),
                          attributeSize.value_or(meta.fileSize),
                          recordText(sha256),
                          Date::now(),
                          std::move(gps)};
}

SourceMetadata sourceFacts(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                           const AppSettings& settings, const PipelineServices& services, std::stop_token stop) {
    // Read first, so that a file whose attributes cannot be read fails the job before any time
    // goes into geocoding or hashing.
    const std::optional<std::int64_t> attributeSize = services.fileSize(sourceURL);
    std::optional<GPS> gps = locate(meta, settings, services, stop);
    std::optional<std::string> sha256 = hashOf(sourceURL, services, stop);
    return sourceMetadata(sourceURL, meta, attributeSize, std::move(gps), std::move(sha256));
}

} // namespace kl::JobEnrichment
