#pragma once

#include "KLPipeline/FramePool.h"
#include "KLPipeline/PipelineServices.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The steps of a job run between frame extraction and the model call, and the engine snapshot
// taken when it starts. Each reads the settings it is given; only the source facts can fail a job.
namespace kl::JobEnrichment {

using FaceMap = std::map<std::int64_t, std::vector<FaceBox>>;
using TextMap = std::map<std::int64_t, TextList>;

// The confidence floor of on-screen text recognition.
inline constexpr float ocrMinimumConfidence = 0.4f;

EngineSnapshot currentEngineSnapshot(const AppSettings& settings);

// Faces and on-screen text of frames handed in one at a time, as extraction finishes them: each
// frame is worked on by the pool's threads at once, while extraction goes on. Reads whether faces
// and text are wanted from the settings it is made with. Items not begun when `stop` is triggered
// are skipped; destroying it waits for those that have begun.
class FrameAnalysis {
public:
    FrameAnalysis(const AppSettings& settings, const PipelineServices& services, FramePool& pool, FrameBuffers& buffers,
                  std::stop_token stop);

    // Queues the frame's work; its JPEG bytes are copied. Any thread, one call at a time.
    void add(std::size_t index, const ExtractedFrame& frame);

    struct Result {
        // A frame whose detection failed has no entry, one without faces an empty list.
        FaceMap faces;
        // Only frames with at least one line have an entry.
        TextMap texts;
    };
    // Waits for every frame added and returns what was found; throws std::bad_alloc when the system
    // refused a frame's work memory or a thread.
    Result finish();

private:
    // Notes a frame's error that is the system refusing memory or a thread; finish() then fails.
    void noteRefusal(const std::exception& error);

    const bool faces_;
    const bool texts_;
    const PipelineServices& services_;
    FrameBuffers& buffers_;
    std::mutex mutex_;
    Result result_;
    bool refused_ = false;
    FramePool::Batch batch_; // last: waited for before the rest goes
};

// Faces per frame index when face detection is on; a frame whose detection failed has no entry,
// one without faces an empty list. The frames are worked on by the pool's threads.
FaceMap runFaceDetection(const std::vector<ExtractedFrame>& frames, const AppSettings& settings,
                         const PipelineServices& services, FramePool& pool, FrameBuffers& buffers,
                         std::stop_token stop);

// Text lines per frame index when recognition is on; only frames with at least one line have an
// entry.
TextMap runOCR(const std::vector<ExtractedFrame>& frames, const AppSettings& settings, const PipelineServices& services,
               FramePool& pool, FrameBuffers& buffers, std::stop_token stop);

// The facts about the source file. Throws when the file's attributes cannot be read, and
// CancellationError when the token stops geocoding or hashing; their other failures leave the place
// name and the hash out. The steps below, one after another.
SourceMetadata sourceFacts(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                           const AppSettings& settings, const PipelineServices& services, std::stop_token stop);

// The recorded position with its place name when geocoding is on and it works. Throws
// CancellationError when the token stops geocoding.
std::optional<GPS> locate(const VideoMetadata& meta, const AppSettings& settings, const PipelineServices& services,
                          std::stop_token stop);
// The file's SHA-256, or nothing when it cannot be computed. Throws CancellationError when the token
// stops it.
std::optional<std::string> hashOf(const std::filesystem::path& sourceURL, const PipelineServices& services,
                                  std::stop_token stop);
// The source facts from their parts; `attributeSize` is the size the file's attributes give.
SourceMetadata sourceMetadata(const std::filesystem::path& sourceURL, const VideoMetadata& meta,
                              std::optional<std::int64_t> attributeSize, std::optional<GPS> gps,
                              std::optional<std::string> sha256);

// The sound track of a video, taken out to a temporary file for a transcription client. The file is
// removed when this goes.
class PreparedAudio {
public:
    PreparedAudio(std::shared_ptr<const TranscriptionProvider> client, std::filesystem::path audio,
                  std::function<void(const std::filesystem::path&)> cleanup);
    ~PreparedAudio();
    PreparedAudio(PreparedAudio&& other) noexcept;
    PreparedAudio& operator=(PreparedAudio&&) = delete;
    PreparedAudio(const PreparedAudio&) = delete;
    PreparedAudio& operator=(const PreparedAudio&) = delete;

    const TranscriptionProvider& client() const { return *client_; }
    const std::filesystem::path& audio() const { return audio_; }

private:
    std::shared_ptr<const TranscriptionProvider> client_;
    std::filesystem::path audio_;
    std::function<void(const std::filesystem::path&)> cleanup_;
};

// The audio ready for transcription when transcription is on, its client can be made and the video
// has a sound track that can be taken out; nothing otherwise.
std::optional<PreparedAudio> prepareAudio(const std::filesystem::path& sourceURL, const AppSettings& settings,
                                          const SecretsStore& secrets, const PipelineServices& services,
                                          std::stop_token stop);
// The transcript of prepared audio, or nothing when the client fails.
std::optional<TranscriptInfo> transcribe(const PreparedAudio& prepared, const AppSettings& settings,
                                         std::stop_token stop);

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
