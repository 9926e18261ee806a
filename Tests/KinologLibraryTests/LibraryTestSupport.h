/*
 * Builds clip sidecars on disk and stands in for slow work, so that library tests control both the
 * folder's content and the timing. A clip spec becomes a full description, which is encoded as
 * JSON and written where a folder load will find it. The two held classes block the calling thread
 * on a condition variable that wakes on a release or on the caller's stop token, and a stop ends
 * the call with CancellationError. Their counters sit behind a mutex, so a test can poll them from
 * its own thread while a call waits.
 */
#pragma once

#include "ViewTestSupport.h"

#include "KLCore/ByteBudget.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLDescription/TextEmbedder.h"
#include "KinologApp/Library/LibraryScreenModel.h"
#include "Support/TemporaryFolder.h"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::test {

// A description of a clip for the library's tests: a file name, a summary, themes and the
// first shot's facets.
struct ClipSpec {
    ClipSpec(std::string filename_, std::string summary_, std::vector<std::string> themes_,
             std::optional<std::string> timeOfDay_ = std::nullopt,
             std::optional<std::string> environment_ = std::nullopt, bool flagged_ = false, bool review_ = false,
             double duration_ = 10)
        : filename(std::move(filename_)), summary(std::move(summary_)), themes(std::move(themes_)),
          timeOfDay(std::move(timeOfDay_)), environment(std::move(environment_)), flagged(flagged_), review(review_),
          duration(duration_) {}

    std::string filename;
    std::string summary;
    std::vector<std::string> themes;
    std::optional<std::string> timeOfDay;
    std::optional<std::string> environment;
    bool flagged = false;
    bool review = false;
    double duration = 10;
};

// Starts from the sample result, so whatever the spec doesn't cover keeps the sample's values.
inline DescriptionResult descriptionOf(const ClipSpec& spec) {
    DescriptionResult result = sampleResult(spec.filename);
    result.summary = spec.summary;
    result.global.overallSummaryOneLine = spec.summary;
    result.global.themes = toTextList(spec.themes);
    result.source.durationSeconds = spec.duration;
    // With neither facet given, the first shot keeps the sample's setting. With either one, the
    // whole setting is replaced. This needs the sample to have at least one shot, as front() on an
    // empty list is undefined.
    if (spec.timeOfDay || spec.environment) {
        Setting setting;
        setting.timeOfDay = recordText(spec.timeOfDay);
        setting.environment = recordText(spec.environment);
        result.shots.front().setting = setting;
    }
    if (spec.flagged) {
        result.flagged = true;
    }
    if (spec.review) {
        result.reviewFlag = true;
        result.reviewReason = "check the faces";
    }
    return result;
}

// Writes the clip's sidecar "<stem>.description.json" into the folder; returns its path.
inline std::filesystem::path writeSidecar(const std::filesystem::path& folder, const ClipSpec& spec) {
    // Only the last extension is dropped: "C0001.MP4" gives "C0001.description.json". Clips that
    // differ only in extension share one path.
    const std::filesystem::path file =
        folder / (std::filesystem::path(spec.filename).stem().string() + ".description.json");
    writeFileMakingFolders(file, json::encodeText(descriptionOf(spec)));
    return file;
}

// A folder load that the test holds back: it reports the given progress, then waits until the test
// releases it (and reads the folder as the program does) or the screen stops it.
class HeldLoader {
public:
    explicit HeldLoader(std::pair<std::size_t, std::size_t> reported = {0, 0}) : state_(std::make_shared<State>()) {
        state_->reported = reported;
    }

    LibraryScreenModel::LoadSidecars loader() const {
        // The closure holds its own reference to the state, so a load still running on another
        // thread can outlive the HeldLoader.
        return [state = state_](const std::filesystem::path& folder, bool recursive,
                                const LibraryModel::SkipHandler& onSkip, std::stop_token stop,
                                const LibraryModel::LoadProgress& progress) {
            // A total of 0 reports nothing, while {0, 1} does report. The pair is set only in the
            // constructor, so it is read without the lock.
            if (state->reported.second > 0 && progress) {
                progress(state->reported.first, state->reported.second);
            }
            {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->changed.wait(lock, stop, [&] { return state->released; });
                // Checked after the wait whatever ended it, so a stop wins even when the release
                // has come too.
                if (stop.stop_requested()) {
                    ++state->stopped;
                    throw CancellationError();
                }
            }
            // Runs after the lock's scope has ended, so the counters stay readable during the real
            // load.
            return LibraryModel::loadSidecars(folder, recursive, onSkip, stop, progress);
        };
    }
    void release() const {
        const std::lock_guard lock(state_->mutex);
        // Never reset: later loads through the same loader pass without waiting.
        state_->released = true;
        state_->changed.notify_all();
    }
    int started() const {
        const std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    int stopped() const {
        const std::lock_guard lock(state_->mutex);
        return state_->stopped;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool released = false;
        int started = 0;
        int stopped = 0;
        std::pair<std::size_t, std::size_t> reported;
    };
    std::shared_ptr<State> state_;
};

// An embedder whose answers the test releases one at a time, recording the texts it was asked for and
// the calls that were stopped. Texts about boats point one way, everything else another.
class HeldEmbedder final : public TextEmbedder {
public:
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so calls() also counts calls still held or later stopped.
        asked_.push_back(texts);
        released_.wait(lock, stop, [&] { return releases_ > 0; });
        if (stop.stop_requested()) {
            ++stopped_;
            throw CancellationError();
        }
        // Each release pays for one call, and one made early is kept for the next. A stopped call
        // throws before this and uses none.
        --releases_;
        std::vector<std::vector<float>> out;
        for (const std::string& text : texts) {
            // The match is case-sensitive: "Fishing boats" gives {1, 0}, but "Boats" gives {0, 1}.
            // The two vectors are perpendicular, so their cosine similarity is 0.
            out.push_back(text.find("boat") != std::string::npos ? std::vector<float>{1, 0} : std::vector<float>{0, 1});
        }
        return out;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        ++releases_;
        released_.notify_all();
    }
    std::size_t calls() const {
        const std::lock_guard lock(mutex_);
        return asked_.size();
    }
    int stopped() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    // Mutable because embed() is const yet has to record calls and use up releases.
    mutable std::mutex mutex_;
    mutable std::condition_variable_any released_;
    mutable std::vector<std::vector<std::string>> asked_;
    mutable int releases_ = 0;
    mutable int stopped_ = 0;
};

} // namespace kl::test
