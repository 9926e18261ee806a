#pragma once

#include "KLCore/Date.h"
#include "KLCore/Hashing.h"
#include "KLCore/Json.h"
#include "KLCore/Models/Configuration.h"
#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/RawEnum.h"
#include "KLCore/Uuid.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl {

enum class JobStatus { queued, extracting, calling, writing, done, failed, cancelled };

template <>
struct RawEnumTraits<JobStatus> {
    static constexpr std::array cases = {
        std::pair{JobStatus::queued, std::string_view("queued")},
        std::pair{JobStatus::extracting, std::string_view("extracting")},
        std::pair{JobStatus::calling, std::string_view("calling")},
        std::pair{JobStatus::writing, std::string_view("writing")},
        std::pair{JobStatus::done, std::string_view("done")},
        std::pair{JobStatus::failed, std::string_view("failed")},
        std::pair{JobStatus::cancelled, std::string_view("cancelled")},
    };
};

// Done, failed and cancelled jobs are finished: nothing runs them any more.
constexpr bool isTerminal(JobStatus status) {
    return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}

// A time position in seconds.
struct CMTimecode {
    double seconds = 0;

    // "HH:MM:SS.mmm", rounded to the nearest millisecond (halves away from zero); hours are not
    // wrapped at 24. A negative time gets a leading "-"; a time that is not finite gives
    // "--:--:--.---"; the hour count is capped where milliseconds leave the 64-bit range.
    std::string formatted() const;

    friend bool operator==(const CMTimecode&, const CMTimecode&) = default;
    auto fields() const { return std::tie(seconds); }
};

// One sampled frame: the requested sample time, the JPEG bytes and their pixel size.
struct ExtractedFrame {
    CMTimecode timecode;
    std::vector<std::uint8_t> jpegData;
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const ExtractedFrame&, const ExtractedFrame&) = default;
    auto fields() const { return std::tie(timecode, jpegData, width, height); }
};

// The engine settings recorded on a job when it is created or starts.
struct EngineSnapshot {
    std::string providerId;
    std::string providerDisplay;
    std::string modelId;
    std::string promptProfile;
    std::string samplingStrategy;

    friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
    auto fields() const { return std::tie(providerId, providerDisplay, modelId, promptProfile, samplingStrategy); }
    static auto jsonFields() {
        return std::make_tuple(json::field("providerId", &EngineSnapshot::providerId),
                               json::field("providerDisplay", &EngineSnapshot::providerDisplay),
                               json::field("modelId", &EngineSnapshot::modelId),
                               json::field("promptProfile", &EngineSnapshot::promptProfile),
                               json::field("samplingStrategy", &EngineSnapshot::samplingStrategy));
    }
};

// The badge the queue shows for a job's description.
struct JobBadge {
    enum class Kind { needsReview, none, refused };
    Kind kind = Kind::none;
    std::optional<std::string> reason; // only for needsReview

    static JobBadge needsReview(std::optional<std::string> reason) { return {Kind::needsReview, std::move(reason)}; }
    static JobBadge none() { return {Kind::none, std::nullopt}; }
    static JobBadge refused() { return {Kind::refused, std::nullopt}; }

    friend bool operator==(const JobBadge&, const JobBadge&) = default;
};

// One video in the queue. Its id is fixed when it is made; every other field can change.
class Job {
public:
    Job(Uuid id, std::filesystem::path sourceURL, JobStatus status, double progress,
        std::optional<std::string> error = std::nullopt, std::optional<DescriptionResult> result = std::nullopt,
        std::optional<std::string> rawResponse = std::nullopt,
        std::optional<std::vector<ExtractedFrame>> frames = std::nullopt,
        std::optional<EngineSnapshot> engineSnapshot = std::nullopt, Date createdAt = Date::now(),
        std::optional<OutputConfig> outputOverride = std::nullopt);

    const Uuid& id() const { return id_; }

    std::filesystem::path sourceURL;
    JobStatus status;
    double progress;
    std::optional<std::string> error;
    std::optional<DescriptionResult> result;
    std::optional<std::string> rawResponse;
    std::optional<std::vector<ExtractedFrame>> frames;
    std::optional<EngineSnapshot> engineSnapshot;
    Date createdAt;
    std::optional<OutputConfig> outputOverride;

    // Derived from the result's flags: refused wins over needs-review; absent flags count as false.
    JobBadge badge() const;

    friend bool operator==(const Job&, const Job&) = default;
    auto fields() const {
        return std::tie(id_, sourceURL, status, progress, error, result, rawResponse, frames, engineSnapshot,
                        createdAt, outputOverride);
    }

private:
    Uuid id_;
};

} // namespace kl
