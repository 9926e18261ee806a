/*
 * Fills the table of functions through which a job run reaches frame extraction, face and text
 * recognition, hashing, audio, the model clients and the sidecar writer. The lambdas capture
 * nothing and create the worker object they need inside the call, so the wrappers carry no state
 * from one call to the next; pictures go into the buffers the caller passes in. Sidecars take two
 * calls in order, because writeSidecars works from the plan that planSidecars returns.
 */
#include "KLPipeline/PipelineServices.h"

#include "KLCore/Errors.h"
#include "KLCore/FileHash.h"
#include "KLDescription/DescriptionWriter.h"
#include "KLFrames/AudioExtractor.h"
#include "KLFrames/FaceDetector.h"
#include "KLFrames/FrameExtractor.h"
#include "KLFrames/OnScreenTextExtractor.h"
#include "KLPipeline/JobEnrichment.h"

#include <cerrno>
#include <sys/stat.h>

namespace kl {

// Two entries are not assigned here: startThread keeps the default from its declaration, and
// recordWriting stays empty. A caller must test recordWriting first, since calling an empty
// std::function throws std::bad_function_call.
PipelineServices PipelineServices::real() {
    PipelineServices s;
    s.extractFrames = [](const std::filesystem::path& video, const SamplingConfig& config, const Progress& progress,
                         const FrameReady& frameReady, FrameBuffers& buffers, std::stop_token stop) {
        FrameExtractor extractor;
        FrameExtractor::Result result = extractor.extract(video, config, progress, stop, frameReady, &buffers);
        return Frames{std::move(result.frames), std::move(result.meta)};
    };
    s.detectFaces = [](std::span<const std::uint8_t> jpegData, FrameBuffers& buffers) {
        return FaceDetector().detect(jpegData, &buffers);
    };
    s.recognizeText = [](std::span<const std::uint8_t> jpegData, float minConfidence, FrameBuffers& buffers) {
        return OnScreenTextExtractor(minConfidence).recognize(jpegData, &buffers);
    };
    s.fileSize = [](const std::filesystem::path& file) -> std::optional<std::int64_t> {
        struct stat info {};
        // stat follows symbolic links, so a link gives the size of its target. A failure throws,
        // so this version of the entry never returns an absent size.
        if (::stat(file.c_str(), &info) != 0) {
            throw PlatformError::fromErrno(errno, file.string());
        }
        return static_cast<std::int64_t>(info.st_size);
    };
    s.geocode = JobEnrichment::reverseGeocode;
    s.sha256 = [](const std::filesystem::path& file, std::stop_token stop) {
        return FileHash::sha256Hex(file, 1024 * 1024, stop);
    };
    s.hasAudioTrack = [](const std::filesystem::path& video, std::stop_token stop) {
        return AudioExtractor().hasAudioTrack(video, stop);
    };
    s.extractAudio = [](const std::filesystem::path& video, std::stop_token stop) {
        return AudioExtractor().extract(video, stop);
    };
    s.cleanupAudio = [](const std::filesystem::path& audio) { AudioExtractor::cleanup(audio); };
    s.buildProvider = JobEnrichment::buildProvider;
    s.buildTranscriptionProvider = JobEnrichment::buildTranscriptionProvider;
    s.planSidecars = [](const DescriptionResult& result, const std::filesystem::path& video, const OutputConfig& config,
                        std::span<const std::uint8_t> poster) {
        return DescriptionWriter().plan(result, video, config, poster);
    };
    s.writeSidecars = [](const SidecarPlan& plan) { DescriptionWriter().write(plan); };
    return s;
}

} // namespace kl
