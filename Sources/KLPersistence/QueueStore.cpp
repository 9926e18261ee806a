/*
 * Turns the job list into one JSON file and back. Both save overloads meet in the one taking
 * SavedJobs, which drops done and cancelled jobs and then picks one of two layouts: a bare array
 * of jobs, or an object that also carries the ids of hand-overs taken in. loadContents tells the
 * two apart by the type of the top-level value, so a change to either layout has to be made on
 * both sides. Statuses are saved as they are; turning a running job back into a queued one happens
 * on reading.
 */
#include "KLPersistence/QueueStore.h"

#include "KLPersistence/StoreFiles.h"

#include <optional>
#include <string>

namespace kl {
namespace {

// The form the file takes while hand-overs are known as taken in that no job of it names.
struct PersistedQueue {
    std::vector<SavedJob> jobs;
    std::vector<Uuid> handOversTakenIn;
};

struct UuidListCoder {
    static json::Value encode(const std::vector<Uuid>& ids) {
        json::Value array = json::Value::array();
        for (const Uuid& id : ids) {
            array.push_back(store::UuidCoder::encode(id));
        }
        return array;
    }
    static std::vector<Uuid> decode(const json::Value& v, std::string_view path) {
        if (!v.is_array()) {
            throw json::DecodeError("expected an array " + json::describeLocation(path) + ", found " +
                                    json::typeName(v));
        }
        std::vector<Uuid> ids;
        for (std::size_t i = 0; i < v.size(); ++i) {
            ids.push_back(store::UuidCoder::decode(v[i], json::elementPath(path, i)));
        }
        return ids;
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

void QueueStore::save(const std::vector<Job>& jobs, const std::vector<Uuid>& handOversTakenIn) const {
    SavedJobs saved;
    saved.reserve(jobs.size());
    for (const Job& job : jobs) {
        // Each job is copied into its saved form here; a caller that keeps its own SavedJobs skips
        // this step and shares the unchanged ones.
        saved.push_back(std::make_shared<const SavedJob>(job));
    }
    save(saved, handOversTakenIn);
}

void QueueStore::save(const SavedJobs& jobs, const std::vector<Uuid>& handOversTakenIn) const {
    json::Value kept = json::Value::array();
    for (const std::shared_ptr<const SavedJob>& job : jobs) {
        // Failed jobs stay in the file, as do running ones. With jobs queued, done, failed and
        // writing, three are written: queued, failed and writing.
        if (job->status != JobStatus::done && job->status != JobStatus::cancelled) {
            kept.push_back(json::encode(*job));
        }
    }
    if (handOversTakenIn.empty()) {
        store::saveRecord(url, kept, store::Permissions::ownerOnly);
        return;
    }
    json::Value queue = json::Value::object();
    queue["jobs"] = std::move(kept);
    queue["handOversTakenIn"] = UuidListCoder::encode(handOversTakenIn);
    store::saveRecord(url, queue, store::Permissions::ownerOnly);
}

std::vector<Job> QueueStore::load() const { return loadContents().jobs; }

QueueStore::Contents QueueStore::loadContents() const {
    std::optional<PersistedQueue> saved;
    try {
        // Everything that can throw runs before `saved` is assigned, so one bad job or a missing
        // "handOversTakenIn" key in the object form discards the whole file instead of giving a
        // partial list.
        const json::Value value = json::parse(store::readWholeFile(url));
        if (value.is_object()) {
            saved = PersistedQueue{json::decode<std::vector<SavedJob>>(value.at("jobs")),
                                   UuidListCoder::decode(value.at("handOversTakenIn"), "handOversTakenIn")};
        } else {
            saved = PersistedQueue{json::decode<std::vector<SavedJob>>(value), {}};
        }
    } catch (const std::exception&) {
        // Missing, unreadable or not a queue: nothing is saved.
    }
    Contents contents;
    if (!saved) {
        return contents;
    }
    contents.handOversTakenIn = std::move(saved->handOversTakenIn);
    std::vector<Job>& jobs = contents.jobs;
    jobs.reserve(saved->jobs.size());
    for (const SavedJob& entry : saved->jobs) {
        // The error is kept by the saved status: a job saved as extracting comes back queued, with
        // any error text it carried dropped.
        jobs.emplace_back(entry.id, entry.sourcePath, restartedStatus(entry.status), 0.0,
                          entry.status == JobStatus::failed ? entry.error : std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, entry.engineSnapshot, entry.createdAt, entry.outputOverride);
    }
    return contents;
}

} // namespace kl
