#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KLPersistence/StoreFiles.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// The saved form of one job: what is needed to start it again. A list that is saved often keeps one
// for each job and makes it again only when the job's status or error changes, so that a save shares
// every unchanged job with the one before instead of copying it.
struct SavedJob {
    Uuid id;
    std::filesystem::path sourcePath;
    JobStatus status = JobStatus::queued;
    std::optional<std::string> error;
    Date createdAt;
    std::optional<EngineSnapshot> engineSnapshot;
    std::optional<OutputConfig> outputOverride;

    SavedJob() = default;
    explicit SavedJob(const Job& job)
        : id(job.id()), sourcePath(job.sourceURL), status(job.status), error(job.error), createdAt(job.createdAt),
          engineSnapshot(job.engineSnapshot), outputOverride(job.outputOverride) {}

    // True when saving the job now gives this: the same job with the same status and error (the other
    // fields do not change once a job is made).
    bool matches(const Job& job) const { return id == job.id() && status == job.status && error == job.error; }

    // Paths as plain file-system path texts.
    struct PathText {
        static json::Value encode(const std::filesystem::path& v) { return v.string(); }
        static std::filesystem::path decode(const json::Value& v, std::string_view path) {
            return std::filesystem::path(json::Coder<std::string>::decode(v, path));
        }
    };
    static auto jsonFields() {
        return std::make_tuple(json::fieldWith<store::UuidCoder>("id", &SavedJob::id),
                               json::fieldWith<PathText>("sourcePath", &SavedJob::sourcePath),
                               json::field("status", &SavedJob::status), json::field("error", &SavedJob::error),
                               json::fieldWith<json::ReferenceSecondsCoder>("createdAt", &SavedJob::createdAt),
                               json::field("engineSnapshot", &SavedJob::engineSnapshot),
                               json::field("outputOverride", &SavedJob::outputOverride));
    }
};

using SavedJobs = std::vector<std::shared_ptr<const SavedJob>>;

// Keeps the unfinished jobs across restarts in one JSON file. Only what is needed to start a job
// again is saved; progress, results, raw answers and frames are not.
struct QueueStore {
    std::filesystem::path url;

    explicit QueueStore(std::filesystem::path url_) : url(std::move(url_)) {}

    // Writes the jobs that are neither done nor cancelled, in order, replacing the file atomically
    // (owner read and write only). Throws the encoding or writing error; the old file then stays.
    // `handOversTakenIn` names kept hand-overs (by the id of their first job) that are known as taken
    // in although no saved job may carry that id; without any, the file is the plain list of jobs.
    void save(const std::vector<Job>& jobs, const std::vector<Uuid>& handOversTakenIn = {}) const;
    // The same for jobs in their saved form.
    void save(const SavedJobs& jobs, const std::vector<Uuid>& handOversTakenIn = {}) const;

    // The saved jobs in order, with progress 0; jobs that were extracting, calling or writing come
    // back queued, and only failed jobs keep their error text. Empty when the file is missing,
    // unreadable or any element of it cannot be decoded. Never writes the file.
    std::vector<Job> load() const;

    struct Contents {
        std::vector<Job> jobs;
        std::vector<Uuid> handOversTakenIn;
    };
    // The saved jobs as load() has them, and the hand-overs saved as taken in.
    Contents loadContents() const;
};

} // namespace kl
