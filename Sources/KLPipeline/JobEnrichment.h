#pragma once

#include "KLPipeline/FramePool.h"
#include "KLPipeline/PipelineServices.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <vector>

// The steps of a job run between frame extraction and the model call, and the engine snapshot
// taken when it starts. Each reads the settings it is given; only the source facts can fail a job.
namespace kl::JobEnrichment {

using FaceMap = std::map<std::int64_t, std::vector<FaceBox>>;
using TextMap = std::map<std::int64_t, TextList>;

// The confidence floor of on-screen text recognition.
inline constexpr float ocrMinimumConfidence = 0.4f;

EngineSnapshot currentEngineSnapshot(const AppSettings& settings);

// Faces per frame index when face detection is on; a frame whose detection failed has no entry,
// one without faces an empty list. The frames are worked on by the pool's threads.
FaceMap runFaceDetection(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                         const PipelineServices& services, FramePool& pool, std::stop_token stop);

// Text lines per frame index when recognition is on; only frames with at least one line have an
// entry.
TextMap runOCR(const std::vector<ExtractedFrame>& frames, const AppSettings& settings, const PipelineServices& services,
               FramePool& pool, std::stop_token stop);

// The facts about the source file. Throws when the file's attributes cannot be read, and
// CancellationError when the token stops geocoding or hashing; their other failures leave the place
// name and the hash out.
SourceMetadata sourceFacts(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                           const AppSettings& settings, const PipelineServices& services, std::stop_token stop);

// The transcript of the sound track when transcription is on and everything it needs works;
// nothing otherwise. A temporary audio file is always removed again.
std::optional<TranscriptInfo> runTranscription(const std::filesystem::path& sourceURL, const AppSettings& settings,
                                               const SecretsStore& secrets, const PipelineServices& services,
                                               std::stop_token stop);

// The vision client the settings name ("anthropic", "openai" or "mock", compared exactly); any other
// id fails with KLError::apiKeyMissing carrying it.
std::shared_ptr<const VisionProvider> buildProvider(const AppSettings& settings, const SecretsStore& secrets);

// The display name of a position from a new reverse-geocoding client (30 s time-out); throws its
// error.
std::string reverseGeocode(double latitude, double longitude, std::stop_token stop);

// The transcription client of the settings' preset.
std::shared_ptr<const TranscriptionProvider> buildTranscriptionProvider(const AppSettings& settings,
                                                                        const SecretsStore& secrets);

} // namespace kl::JobEnrichment
