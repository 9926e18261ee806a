#pragma once

#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KLDescription/DescriptionWriter.h"
#include "KLFrames/FrameBuffers.h"
#include "KLFrames/VideoMetadata.h"
#include "KLPersistence/SecretsStore.h"
#include "KLPersistence/Settings.h"
#include "KLVision/VisionProvider.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {

class TranscriptionProvider;

// What a job run needs from the modules below it, and the system's thread creation. The real services
// call frame extraction, face detection, text recognition, geocoding, hashing, audio extraction and
// the model clients; tests replace single entries with fakes.
struct PipelineServices {
    struct Frames {
        std::vector<ExtractedFrame> frames;
        VideoMetadata meta;
    };
    using Progress = std::function<void(double)>;
    // Each frame as it is finished, with its place in the final list; valid during the call only.
    using FrameReady = std::function<void(std::size_t index, const ExtractedFrame& frame)>;

    // Samples the video's frames (a new extractor per call), making its pictures in the queue's
    // `buffers`. Throws its error.
    std::function<Frames(const std::filesystem::path& video, const SamplingConfig& config, const Progress& progress,
                         const FrameReady& frameReady, FrameBuffers& buffers, std::stop_token stop)>
        extractFrames;
    // The faces on one JPEG frame, its pictures made in the queue's `buffers`. Throws on failure.
    std::function<std::vector<FaceBox>(std::span<const std::uint8_t> jpegData, FrameBuffers& buffers)> detectFaces;
    // The text lines read on one JPEG frame at or above the confidence floor, its pictures made in the
    // queue's `buffers`. Throws on failure.
    std::function<std::vector<std::string>(std::span<const std::uint8_t> jpegData, float minConfidence,
                                           FrameBuffers& buffers)>
        recognizeText;
    // The size of the file in bytes as its attributes give it; absent when they have no size.
    // Throws the platform's error when the attributes cannot be read.
    std::function<std::optional<std::int64_t>(const std::filesystem::path& file)> fileSize;
    // The display name of a position, from a new geocoding client. Throws on failure.
    std::function<std::string(double latitude, double longitude, std::stop_token stop)> geocode;
    // SHA-256 of the file as lower-case hex. Throws on failure, and CancellationError once the token
    // is triggered.
    std::function<std::string(const std::filesystem::path& file, std::stop_token stop)> sha256;
    // Audio for transcription.
    std::function<bool(const std::filesystem::path& video, std::stop_token stop)> hasAudioTrack;
    std::function<std::filesystem::path(const std::filesystem::path& video, std::stop_token stop)> extractAudio;
    std::function<void(const std::filesystem::path& audio)> cleanupAudio;
    // The clients the settings name, with the stored keys. Throw KLError (apiKeyMissing).
    std::function<std::shared_ptr<const VisionProvider>(const AppSettings& settings, const SecretsStore& secrets)>
        buildProvider;
    std::function<std::shared_ptr<const TranscriptionProvider>(const AppSettings& settings,
                                                               const SecretsStore& secrets)>
        buildTranscriptionProvider;
    // The sidecars of a finished description, its poster's JPEG bytes among them (none for empty
    // bytes): they are chosen and made first, then written. Throw the writer's errors; a poster that
    // cannot be planned or written is left out and fails nothing.
    std::function<SidecarPlan(const DescriptionResult& result, const std::filesystem::path& video,
                              const OutputConfig& config, std::span<const std::uint8_t> poster)>
        planSidecars;
    std::function<void(const SidecarPlan& plan)> writeSidecars;
    // Notes, before a job writes the first of its sidecars (their temporary files included), the clip
    // and which files it is about to write, under which temporary names and with what digests, so
    // that a start after a crash can finish the writing of a job that had its description. Throws the
    // error of the note. None: nothing is noted.
    using RecordWriting =
        std::function<void(const Uuid& job, const std::filesystem::path& clip, const SidecarPlan& plan)>;
    RecordWriting recordWriting;
    // Starts a thread that runs `body`; throws std::system_error when the system cannot create one.
    std::function<std::jthread(std::function<void()> body)> startThread = [](std::function<void()> body) {
        return std::jthread(std::move(body));
    };

    // The services of the real modules.
    static PipelineServices real();
};

} // namespace kl
