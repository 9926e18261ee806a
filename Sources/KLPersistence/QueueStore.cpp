#include "KLPersistence/QueueStore.h"

#include "KLPersistence/StoreFiles.h"

#include <optional>
#include <string>

namespace kl {
namespace {

// Paths as plain file-system path texts.
struct PathTextCoder {
    static json::Value encode(const std::filesystem::path& v) { return v.string(); }
    static std::filesystem::path decode(const json::Value& v, std::string_view path) {
        return std::filesystem::path(json::Coder<std::string>::decode(v, path));
    }
};

// The saved form of one job.
struct PersistedJob {
    Uuid id;
    std::filesystem::path sourcePath;
    JobStatus status = JobStatus::queued;
    std::optional<std::string> error;
    Date createdAt;
    std::optional<EngineSnapshot> engineSnapshot;
    std::optional<OutputConfig> outputOverride;

    static auto jsonFields() {
        return std::make_tuple(json::fieldWith<store::UuidCoder>("id", &PersistedJob::id),
                               json::fieldWith<PathTextCoder>("sourcePath", &PersistedJob::sourcePath),
                               json::field("status", &PersistedJob::status), json::field("error", &PersistedJob::error),
                               json::fieldWith<json::ReferenceSecondsCoder>("createdAt", &PersistedJob::createdAt),
                               json::field("engineSnapshot", &PersistedJob::engineSnapshot),
                               json::field("outputOverride", &PersistedJob::outputOverride));
    }
};

// A job that was running when the program ended starts again from the beginning.
JobStatus restartedStatus(JobStatus saved) {
    switch (saved) {
    case JobStatus::extracting:
    case JobStatus::calling:
    case JobStatus::writing:
        return JobStatus::queued;
    default:
        return saved;
    }
}

} // namespace

void QueueStore::save(const std::vector<Job>& jobs) const {
    std::vector<PersistedJob> kept;
    for (const Job& job : jobs) {
        if (job.status == JobStatus::done || job.status == JobStatus::cancelled) {
            continue;
        }
        kept.push_back(PersistedJob{job.id(), job.sourceURL, job.status, job.error, job.createdAt, job.engineSnapshot,
                                    job.outputOverride});
    }
    store::saveRecord(url, json::encode(kept), store::Permissions::ownerOnly);
}

std::vector<Job> QueueStore::load() const {
    const auto saved = store::loadRecord<std::vector<PersistedJob>>(url);
    std::vector<Job> jobs;
    if (!saved) {
        return jobs;
    }
    jobs.reserve(saved->size());
    for (const PersistedJob& entry : *saved) {
        jobs.emplace_back(entry.id, entry.sourcePath, restartedStatus(entry.status), 0.0,
                          entry.status == JobStatus::failed ? entry.error : std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, entry.engineSnapshot, entry.createdAt, entry.outputOverride);
    }
    return jobs;
}

} // namespace kl
