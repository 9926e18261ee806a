/*
 * Bundles canned pipeline callbacks into one PipelineServices, so that a measured run spends its
 * time outside the stages. The values of an InstantClip are copied into the callbacks that need
 * them, so the services stay usable after the caller's clip is gone. The callbacks share no
 * mutable state and ignore the paths and stop tokens they receive, apart from the audio stage,
 * which hands its path straight back.
 */
#pragma once

// Pipeline stages that cost almost nothing, for the benchmarks that measure the job orchestrator:
// frames appear at once, the mock model answers, and the writer only looks at the summary.

#include "KLPipeline/PipelineServices.h"
#include "KLVision/MockProvider.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kl::bench {

// What the instant stages make of every clip.
struct InstantClip {
    int frames = 3;
    std::size_t frameBytes = 2048;
    int frameWidth = 320;
    int frameHeight = 180;
    VideoMetadata metadata;
    std::int64_t fileSize = 1000;
};

inline PipelineServices instantServices(InstantClip clip) {
    PipelineServices s;
    // Frames leave only through the return value; the FrameReady callback and the buffers are left
    // untouched.
    s.extractFrames = [clip](const std::filesystem::path&, const SamplingConfig&,
                             const PipelineServices::Progress& progress, const PipelineServices::FrameReady&,
                             FrameBuffers&, std::stop_token) {
        std::vector<ExtractedFrame> frames;
        for (int i = 0; i < clip.frames; ++i) {
            frames.push_back(ExtractedFrame{CMTimecode{static_cast<double>(i)},
                                            std::vector<std::uint8_t>(clip.frameBytes, 0x7F), clip.frameWidth,
                                            clip.frameHeight});
            // With three frames this reports about 0.33, 0.67 and 1.0. With none the loop never
            // runs, so there is no division by zero and no progress report.
            progress((i + 1) / static_cast<double>(clip.frames));
        }
        return PipelineServices::Frames{std::move(frames), clip.metadata};
    };
    s.detectFaces = [](std::span<const std::uint8_t>, FrameBuffers&) { return std::vector<FaceBox>{}; };
    s.recognizeText = [](std::span<const std::uint8_t>, float, FrameBuffers&) { return std::vector<std::string>{}; };
    // The size is captured by value and returned for any path, even one that does not exist on
    // disk.
    s.fileSize = [size = clip.fileSize](const std::filesystem::path&) { return std::optional<std::int64_t>(size); };
    s.geocode = [](double, double, std::stop_token) { return std::string(); };
    s.sha256 = [](const std::filesystem::path&, std::stop_token) { return std::string(64, '0'); };
    s.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) { return false; };
    s.extractAudio = [](const std::filesystem::path& p, std::stop_token) { return p; };
    s.cleanupAudio = [](const std::filesystem::path&) {};
    s.buildProvider = [](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const VisionProvider>(std::make_shared<MockProvider>());
    };
    s.buildTranscriptionProvider = [](const AppSettings&, const SecretsStore&) {
        return std::shared_ptr<const TranscriptionProvider>();
    };
    s.planSidecars = [](const DescriptionResult& result, const std::filesystem::path&, const OutputConfig&,
                        std::span<const std::uint8_t>) {
        // Marks the summary's data pointer as used, so the compiler cannot discard it as an unused
        // result.
        benchmark::DoNotOptimize(result.summary.data());
        return SidecarPlan{};
    };
    s.writeSidecars = [](const SidecarPlan&) {};
    return s;
}

} // namespace kl::bench
