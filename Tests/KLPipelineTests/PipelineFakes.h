#pragma once

#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLPipeline/JobOrchestrator.h"
#include "KLVision/MockProvider.h"
#include "KLVision/TranscriptionProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kl::testing {

using namespace std::chrono_literals;

// Frames whose JPEG bytes are just a marker with their index.
inline std::vector<ExtractedFrame> fakeFrames(std::size_t count) {
    std::vector<ExtractedFrame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        // The third byte is the index cut to eight bits: frame 2 holds FF D8 02, and frame 256
        // would repeat the bytes of frame 0. The index also serves as the timecode.
        frames.push_back(
            ExtractedFrame{CMTimecode{static_cast<double>(i)}, {0xFF, 0xD8, static_cast<std::uint8_t>(i)}, 320, 180});
    }
    return frames;
}

// A vision client that answers like the mock, optionally only once the test opens its gate. It
// counts how many calls are in it at once and records the order of the calls' files.
class GatedProvider final : public VisionProvider {
public:
    // `honourStop` false: a gated call ignores cancellation and waits for the gate, like a client
    // that is slow to notice it.
    explicit GatedProvider(bool gated, bool honourStop = true) : gated_(gated), honourStop_(honourStop) {}

    std::string providerId() const override { return "mock"; }
    std::string modelId() const override { return "mock-v1"; }

    // Registers the call, waits at the gate if there is one, then delegates to the mock. The mutex
    // is released only while waiting, so calls overlap in the count only when they are held at a
    // closed gate; an ungated provider reports a maximum of 1.
    VisionResponse describe(const VisionRequest& request, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        // Recorded before the gate, so a test can see that a call has begun while it is still
        // blocked.
        started_.emplace_back(request.sourceContext.filename);
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        changed_.notify_all();
        if (gated_ && honourStop_) {
            // Returns when the gate opens or a stop is requested. The result is ignored because
            // the stop check below covers both outcomes.
            changed_.wait(lock, stop, [&] { return open_; });
        } else if (gated_) {
            changed_.wait(lock, [&] { return open_; });
        }
        // Must come before the throw below, or a cancelled call would stay counted as inside.
        --inside_;
        changed_.notify_all();
        // Reached by all three paths: a call that ignores stops while waiting still fails here
        // once the gate opens, if a stop was requested meanwhile.
        if (stop.stop_requested()) {
            throw KLError::providerTransport("request cancelled");
        }
        // The mock needs none of the shared state, so other calls may enter while it answers.
        lock.unlock();
        return MockProvider().describe(request, stop);
    }

    // The gate never closes again: held calls are released and later ones pass straight through.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` calls have started.
    bool waitForStarted(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() const {
        const std::lock_guard lock(mutex_);
        return started_;
    }
    int maxInside() const {
        const std::lock_guard lock(mutex_);
        return maxInside_;
    }

private:
    const bool gated_;
    const bool honourStop_;
    mutable std::mutex mutex_;
    // The `_any` variant is needed because plain std::condition_variable has no wait that takes a
    // stop token.
    mutable std::condition_variable_any changed_;
    mutable std::vector<std::string> started_;
    mutable int inside_ = 0;
    mutable int maxInside_ = 0;
    bool open_ = false;
};

// A transcription client that always answers the same text, counting its calls.
class FixedTranscriber final : public TranscriptionProvider {
public:
    explicit FixedTranscriber(std::string text) : text_(std::move(text)) {}
    std::string providerId() const override { return "openai-whisper"; }
    std::string modelId() const override { return "whisper-1"; }
    TranscriptionResponse transcribe(const TranscriptionRequest&, std::stop_token) const override {
        ++calls_;
        return {text_, "whisper-1", std::nullopt, std::nullopt};
    }
    int calls() const { return calls_; }

private:
    std::string text_;
    // Mutable because transcribe() is const, and atomic so that calls from several threads are
    // counted without a lock.
    mutable std::atomic<int> calls_{0};
};

// Every update the orchestrator sends, with a way to wait for a job's final state.
class UpdateLog {
public:
    JobOrchestrator::UpdateHandler handler() {
        // Stores a copy of the job, so later changes to the orchestrator's own job don't alter the
        // recorded history.
        return [this](const Job& job) {
            const std::lock_guard lock(mutex_);
            updates_.push_back(job);
            changed_.notify_all();
        };
    }
    // Returns the job's updates in the order they arrived, or an empty list if there were none.
    std::vector<Job> of(const Uuid& id) const {
        const std::lock_guard lock(mutex_);
        std::vector<Job> out;
        for (const Job& job : updates_) {
            if (job.id() == id) {
                out.push_back(job);
            }
        }
        return out;
    }
    // Waits until the job has been reported with `status` `times` times.
    bool waitForStatus(const Uuid& id, JobStatus status, std::chrono::milliseconds timeout = 10s,
                       std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        // Recounts the whole history at each wake-up, so updates from before the call count and
        // needn't be consecutive. With `times` 2, queued, running, queued satisfies a wait for
        // queued. Returns false on timeout.
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(updates_.begin(), updates_.end(), [&](const Job& job) {
                       return job.id() == id && job.status == status;
                   })) >= times;
        });
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return updates_.size();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Job> updates_;
};

// What one sidecar was planned with, copied so that a test can inspect it after the pipeline has
// finished.
struct WrittenSidecar {
    std::filesystem::path video;
    OutputConfig config;
    DescriptionResult result;
    std::vector<std::uint8_t> poster;
};

// Services that do no real work: frames appear at once, every optional step succeeds, and the
// writers record what they were given.
struct FakeServices {
    std::size_t frameCount = 3;
    std::shared_ptr<GatedProvider> provider = std::make_shared<GatedProvider>(false);
    // Guards the three containers below. `frameCount` and `provider` are read without it, so set
    // them before jobs run.
    std::mutex mutex;
    std::map<std::filesystem::path, WrittenSidecar> planned; // by the sidecar's file
    std::vector<WrittenSidecar> sidecars;
    std::vector<std::vector<std::uint8_t>> posters;

    // The lambdas read the fields when called, not now, so a `provider` replaced after make() is
    // used by the next build. A test can also override single members of the returned struct.
    PipelineServices make() {
        PipelineServices s;
        s.extractFrames = [this](const std::filesystem::path&, const SamplingConfig&,
                                 const PipelineServices::Progress& progress,
                                 const PipelineServices::FrameReady& frameReady, FrameBuffers&, std::stop_token) {
            const std::vector<ExtractedFrame> frames = fakeFrames(frameCount);
            for (std::size_t i = 0; i < frameCount; ++i) {
                // The frame is handed over before its progress is reported. With 3 frames the
                // progress values are 1/3, 2/3 and 1; with none, neither callback runs and nothing
                // is divided by zero.
                frameReady(i, frames[i]);
                progress(static_cast<double>(i + 1) / static_cast<double>(frameCount));
            }
            VideoMetadata meta;
            meta.duration = 10;
            meta.width = 640;
            meta.height = 360;
            meta.frameRate = 25;
            meta.codec = "avc1";
            meta.fileSize = 1234;
            return PipelineServices::Frames{frames, meta};
        };
        s.detectFaces = [](std::span<const std::uint8_t>, FrameBuffers&) { return std::vector<FaceBox>{}; };
        s.recognizeText = [](std::span<const std::uint8_t>, float, FrameBuffers&) {
            return std::vector<std::string>{};
        };
        s.fileSize = [](const std::filesystem::path&) { return std::optional<std::int64_t>(1234); };
        s.geocode = [](double, double, std::stop_token) { return std::string("Somewhere"); };
        // Has the length of a SHA-256 digest in hex, but is the same for every file, so tests
        // can't tell files apart by it.
        s.sha256 = [](const std::filesystem::path&, std::stop_token) { return std::string(64, 'a'); };
        // Reports no audio. A transcription test has to replace this along with `extractAudio` and
        // `buildTranscriptionProvider`, which both throw here.
        s.hasAudioTrack = [](const std::filesystem::path&, std::stop_token) { return false; };
        s.extractAudio = [](const std::filesystem::path&, std::stop_token) -> std::filesystem::path {
            throw KLError::frameExtractionFailed("no audio in tests");
        };
        s.cleanupAudio = [](const std::filesystem::path&) {};
        s.buildProvider = [this](const AppSettings&, const SecretsStore&) {
            return std::shared_ptr<const VisionProvider>(provider);
        };
        s.buildTranscriptionProvider = [](const AppSettings&,
                                          const SecretsStore&) -> std::shared_ptr<const TranscriptionProvider> {
            throw KLError::apiKeyMissing("openai-whisper");
        };
        // One JSON sidecar beside the video, whose content is the description.
        s.planSidecars = [this](const DescriptionResult& result, const std::filesystem::path& video,
                                const OutputConfig& config, std::span<const std::uint8_t> poster) {
            // The video's extension is dropped: /videos/a.mp4 gives /videos/a.description.json,
            // and so would /videos/a.mov.
            const std::filesystem::path file = video.parent_path() / (video.stem().string() + ".description.json");
            const std::lock_guard lock(mutex);
            // Planning the same file again replaces the earlier entry, so the writer records the
            // latest plan. The poster is copied because a span doesn't own its bytes.
            planned.insert_or_assign(file, WrittenSidecar{video, config, result, {poster.begin(), poster.end()}});
            return SidecarPlan{{SidecarFile{file, json::encodeText(result)}}, nullptr};
        };
        s.writeSidecars = [this](const SidecarPlan& plan) {
            const std::lock_guard lock(mutex);
            for (const SidecarFile& file : plan.files) {
                // Throws std::out_of_range for a path that was never planned here, so a hand-made
                // plan must use planned paths.
                sidecars.push_back(planned.at(file.path));
                // Sidecars without a poster add nothing to `posters`, so its indexes needn't match
                // those of `sidecars`.
                if (!sidecars.back().poster.empty()) {
                    posters.push_back(sidecars.back().poster);
                }
            }
            // Rethrown only after the plan's files are recorded, so a partly failed plan still
            // shows what was written. Plans made above carry no failure.
            if (plan.failure) {
                std::rethrow_exception(plan.failure);
            }
        };
        return s;
    }
};

// The random id keeps two jobs for the same name distinct. An absolute `name` would replace the
// /videos prefix, as path's operator/ does.
inline Job queuedJob(const std::string& name) {
    return Job(Uuid::random(), std::filesystem::path("/videos") / name, JobStatus::queued, 0);
}

// Fills the parameter where a secrets store is required; the fake provider builders above ignore
// the one they are given.
inline std::shared_ptr<const SecretsStore> unusedSecrets() {
    return std::make_shared<const SecretsStore>("/nonexistent/kinolog-test/secrets.json");
}

} // namespace kl::testing
