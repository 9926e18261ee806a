#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"

#include <filesystem>
#include <vector>

namespace kl {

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
