// Turning files and folders into queued jobs, and the queue's own commands.

#include "KinologApp/AppState.h"

#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"
#include "KLCore/VideoExtensions.h"
#include "KLVision/ProviderProfile.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

namespace kl {
namespace {

namespace fs = std::filesystem;

// A video the program can queue: a video extension, and a path the saved queue and the sidecars can
// name (well-formed UTF-8).
bool isUsableVideo(const fs::path& path) { return VideoExtensions::isVideo(path) && text::isValidUTF8(path.native()); }

bool isHidden(const fs::path& path) { return path.filename().native().starts_with('.'); }

// The regular video files inside the folder and its subfolders, sorted by path. Hidden entries are
// skipped and symbolic links are not followed; an entry that cannot be read is left out.
std::vector<fs::path> videosInFolder(const fs::path& folder, const std::stop_token& stop) {
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) {
        return {};
    }
    std::string rootPrefix = root.native();
    if (!rootPrefix.ends_with('/')) {
        rootPrefix += '/';
    }

    std::vector<fs::path> found;
    std::vector<fs::path> folders{folder};
    while (!folders.empty() && !stop.stop_requested()) {
        const fs::path current = std::move(folders.back());
        folders.pop_back();
        fs::directory_iterator it(current, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& entry = it->path();
            std::error_code entryError;
            const fs::file_status status = it->symlink_status(entryError);
            if (entryError || isHidden(entry) || fs::is_symlink(status)) {
                continue;
            }
            if (fs::is_directory(status)) {
                folders.push_back(entry);
                continue;
            }
            if (!fs::is_regular_file(status) || !isUsableVideo(entry)) {
                continue;
            }
            const fs::path resolved = fs::canonical(entry, entryError);
            if (!entryError && (resolved == root || resolved.native().starts_with(rootPrefix))) {
                found.push_back(entry);
            }
        }
        error.clear();
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

} // namespace

std::vector<fs::path> AppState::expandToVideos(const std::vector<fs::path>& urls, std::stop_token stop) {
    std::vector<fs::path> videos;
    for (const fs::path& url : urls) {
        if (stop.stop_requested()) {
            return {};
        }
        std::error_code error;
        const fs::file_status status = fs::status(url, error);
        if (error || !fs::exists(status)) {
            continue;
        }
        if (!fs::is_directory(status)) {
            if (isUsableVideo(url)) {
                videos.push_back(url);
            }
            continue;
        }
        std::vector<fs::path> inFolder = videosInFolder(url, stop);
        videos.insert(videos.end(), std::make_move_iterator(inFolder.begin()), std::make_move_iterator(inFolder.end()));
    }
    // The first of equal paths stays, in its place.
    std::unordered_set<std::string_view> seen;
    seen.reserve(videos.size());
    std::vector<fs::path> unique;
    unique.reserve(videos.size());
    for (const fs::path& video : videos) {
        if (seen.insert(video.native()).second) {
            unique.push_back(video);
        }
    }
    return unique;
}

EngineSnapshot AppState::currentEngineSnapshot() const {
    return EngineSnapshot{settings_.providerId, std::string(displayName(providerProfile(settings_.providerId))),
                          settings_.modelId, std::string(rawValue(settings_.promptProfile)),
                          std::string(rawValue(settings_.sampling.strategy))};
}

void AppState::appendNewJobs(const std::vector<fs::path>& sources, const std::optional<OutputConfig>& outputOverride,
                             const std::optional<Uuid>& firstJobID) {
    const EngineSnapshot snapshot = currentEngineSnapshot();
    std::vector<Job> added;
    added.reserve(sources.size());
    for (const fs::path& source : sources) {
        added.emplace_back(added.empty() && firstJobID ? *firstJobID : Uuid::random(), source, JobStatus::queued, 0.0,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, snapshot, Date::now(),
                           outputOverride);
    }
    std::size_t position = jobs_.size();
    for (const Job& job : added) {
        jobPositions_[job.id()] = position++;
        countActive(job, +1);
    }
    jobs_.insert(jobs_.end(), added.begin(), added.end());
    Q_EMIT jobsChanged();
    if (!selectedJobID_) {
        setSelectedJobID(added.front().id());
    }
    persistQueue();
    updateDockBadge();
    callRunner([added = std::move(added)](JobRunner& runner) { runner.add(added); });
}

void AppState::enqueue(const std::vector<fs::path>& urls) { startIntake(urls, false); }

std::optional<AppState::KeptHandOver> AppState::keepHandOver(const std::vector<fs::path>& urls) {
    const Uuid firstJobID = Uuid::random();
    const fs::path record = pendingIntake_.fileOf(firstJobID);
    // Noted as this program's own before anything of it is on disk: a start-up's restore that lists it
    // (or its temporary file) meanwhile leaves it alone, and it is taken in once, by this program.
    {
        const std::lock_guard lock(ownKeptHandOversMutex_);
        ownKeptHandOvers_.insert(record);
    }
    try {
        services_.writeKeptHandOver(pendingIntake_, firstJobID, Date::now(), urls);
        return KeptHandOver{record, firstJobID};
    } catch (const std::exception& error) {
        post([this, message = "Could not save the queue: " + errorMessage(error)] { setLastError(message); });
        return std::nullopt;
    }
}

void AppState::enqueue(std::vector<fs::path> urls, const KeptHandOver& kept) {
    startIntake(std::move(urls), false, kept);
}

void AppState::removeKeptHandOver(const KeptHandOver& kept) {
    if (!services_.removeKeptHandOver(kept.record)) {
        // Its jobs may all leave the queue: the saved queue names it as taken in instead.
        handOversTakenIn_.push_back(kept.firstJobID);
        persistQueue();
    }
}

std::vector<std::optional<AppState::ClipIdentity>> AppState::identitiesOf(const std::vector<fs::path>& videos) {
    std::vector<std::optional<ClipIdentity>> identities;
    identities.reserve(videos.size());
    for (const fs::path& video : videos) {
        struct stat status {};
        if (::stat(video.c_str(), &status) != 0) {
            identities.emplace_back();
            continue;
        }
        constexpr std::int64_t nanoseconds = 1'000'000'000;
        identities.push_back(ClipIdentity{
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * nanoseconds + status.st_mtim.tv_nsec,
            static_cast<std::int64_t>(status.st_ctim.tv_sec) * nanoseconds + status.st_ctim.tv_nsec});
    }
    return identities;
}

void AppState::startIntake(std::vector<fs::path> urls, bool watchedFile, std::optional<KeptHandOver> kept) {
    auto found = std::make_shared<std::promise<Walked>>();
    intakeRequests_.push_back(IntakeRequest{found->get_future(), watchedFile, std::move(kept)});
    // The intake thread ends before this object does.
    intake_->post([this, urls = std::move(urls), found](std::stop_token stop) {
        std::vector<fs::path> videos = services_.findVideos(urls, stop);
        std::vector<std::optional<ClipIdentity>> identities = identitiesOf(videos);
        found->set_value(Walked{std::move(videos), std::move(identities)});
        if (!stop.stop_requested()) {
            post([this] { addWalkedIntake(); });
        }
    });
}

void AppState::addWalkedIntake() {
    using namespace std::chrono_literals;
    if (restore_) {
        return; // after the restored jobs
    }
    while (!intakeRequests_.empty() && intakeRequests_.front().videos.wait_for(0s) == std::future_status::ready) {
        IntakeRequest request = std::move(intakeRequests_.front());
        intakeRequests_.pop_front();
        Walked walked = request.videos.get();
        addIntake(std::move(walked.videos), request.watchedFile, request.kept, std::move(walked.identities));
    }
}

void AppState::addIntake(std::vector<fs::path> videos, bool watchedFile, const std::optional<KeptHandOver>& kept,
                         std::optional<std::vector<std::optional<ClipIdentity>>> identities) {
    if (!identities || identities->size() != videos.size()) {
        identities = identitiesOf(videos);
    }
    // Jobs added since the walk count, those of earlier hand-overs included. A clip handed over again
    // while its job is queued or being described (a launch that was not answered, given again) is
    // described once; a file that has replaced it under its name is queued. For a watched file, any
    // unfinished job of its path counts.
    std::size_t left = 0;
    for (std::size_t i = 0; i < videos.size(); ++i) {
        if (hasActiveJob(videos[i])) {
            const auto queued = queuedClips_.find(videos[i]);
            if (watchedFile || queued == queuedClips_.end() || !(*identities)[i] ||
                queued->second == *(*identities)[i]) {
                continue;
            }
        }
        if (left != i) {
            videos[left] = std::move(videos[i]);
            (*identities)[left] = (*identities)[i];
        }
        ++left;
    }
    videos.resize(left);
    identities->resize(left);
    if (!videos.empty()) {
        appendNewJobs(videos, std::nullopt, kept ? std::optional(kept->firstJobID) : std::nullopt);
        for (std::size_t i = 0; i < videos.size(); ++i) {
            if (const std::optional<ClipIdentity>& identity = (*identities)[i]) {
                queuedClips_.insert_or_assign(videos[i], *identity);
            } else {
                queuedClips_.erase(videos[i]);
            }
        }
    }
    if (kept) {
        // Kept until a saved queue lists its jobs; with none, there is nothing to wait for.
        if (videos.empty()) {
            removeKeptHandOver(*kept);
        } else {
            keptSavedWithNextQueue_.push_back(*kept);
        }
    }
}

void AppState::finishIntake() {
    if (restore_) {
        restore_->wait();
        takeRestored();
    }
    while (!intakeRequests_.empty()) {
        intakeRequests_.front().videos.wait();
        addWalkedIntake();
    }
    saveAndWait();
}

bool AppState::hasActiveJob(const fs::path& source) const { return activeSources_.contains(source); }

void AppState::enqueueRerateSources(const std::vector<fs::path>& sources) {
    if (sources.empty()) {
        return;
    }
    appendNewJobs(sources,
                  OutputConfig{settings_.output.format, ConflictPolicy::overwrite, settings_.output.sidecarDirectory});
}

void AppState::retry(const Uuid& id) {
    const auto position = jobPositions_.find(id);
    if (position == jobPositions_.end()) {
        return;
    }
    Job& job = jobs_[position->second];
    // Queued again on purpose: a note of an earlier run must not pass this one off as written, and
    // none of the new run's may go with a save of the old one.
    notesToRemove_.erase(id);
    for (AskedSave& save : savesUnderWay_) {
        save.notes.erase(id);
    }
    heldChanges_.erase(id);
    writingRecords_->remove(id);
    countActive(job, -1);
    job.status = JobStatus::queued;
    job.progress = 0;
    job.error.reset();
    job.result.reset();
    countActive(job, +1);
    const Job reset = job;
    Q_EMIT jobsChanged();
    persistQueue();
    updateDockBadge();
    callRunner([reset](JobRunner& runner) { runner.add({reset}); });
}

void AppState::cancel(const Uuid& id) {
    callRunner([id](JobRunner& runner) { runner.cancel(id); });
}

void AppState::removeCompleted() {
    const auto isDone = [](const Job& job) { return job.status == JobStatus::done; };
    if (savedForms_) {
        // The saved forms of the jobs that stay keep their places beside them.
        auto forms = std::make_shared<SavedJobs>();
        for (std::size_t i = 0; i < std::min(jobs_.size(), savedForms_->size()); ++i) {
            if (!isDone(jobs_[i])) {
                forms->push_back((*savedForms_)[i]);
            }
        }
        savedForms_ = std::move(forms);
    }
    std::erase_if(jobs_, isDone);
    reindexJobs();
    Q_EMIT jobsChanged();
    persistQueue();
    updateDockBadge();
}

} // namespace kl
