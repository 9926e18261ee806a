#include "KinologApp/AppState.h"
#include "KinologApp/PostedCall.h"

#include "KLCore/Errors.h"
#include "KLCore/FileURL.h"
#include "KLPersistence/AppSupportPaths.h"
#include "KLPersistence/StoreFiles.h"
#include "KLVision/ProviderFactory.h"
#include "KLVision/ProviderProfile.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

namespace kl {
namespace {

class OrchestratorRunner final : public JobRunner {
public:
    OrchestratorRunner(AppSettings settings, std::shared_ptr<const SecretsStore> secrets,
                       JobOrchestrator::UpdateHandler onUpdate, PipelineServices services)
        : orchestrator_(std::move(settings), std::move(secrets), std::move(onUpdate), std::move(services)) {}

    void add(std::vector<Job> jobs) override { orchestrator_.add(std::move(jobs)); }
    void addRunningAlone(std::vector<Job> jobs) override { orchestrator_.addRunningAlone(std::move(jobs)); }
    void cancel(const Uuid& jobID) override { orchestrator_.cancel(jobID); }
    void updateSettings(AppSettings settings) override { orchestrator_.updateSettings(std::move(settings)); }

private:
    JobOrchestrator orchestrator_;
};

class FolderWatcherAdapter final : public WatchedFolders {
public:
    FolderWatcherAdapter(std::vector<std::filesystem::path> paths, std::vector<std::string> exclusionGlobs,
                         double debounce, FolderWatcher::Emit report)
        : watcher_(std::move(paths), std::move(exclusionGlobs), debounce, std::move(report)) {}

    void start() override { watcher_.start(); }
    void stop() override { watcher_.stop(); }

private:
    FolderWatcher watcher_;
};

} // namespace

AppStateServices AppStateServices::real(PipelineServices pipeline) {
    AppStateServices services;
    services.baseDirectory = AppSupportPaths::userBaseDirectory();
    services.makeOrchestrator = [pipeline = std::move(pipeline)](AppSettings settings,
                                                                 std::shared_ptr<const SecretsStore> secrets,
                                                                 JobOrchestrator::UpdateHandler onUpdate,
                                                                 PipelineServices::RecordWriting recordWriting) {
        PipelineServices noting = pipeline;
        noting.recordWriting = std::move(recordWriting);
        return std::make_unique<OrchestratorRunner>(std::move(settings), std::move(secrets), std::move(onUpdate),
                                                    std::move(noting));
    };
    services.makeWatcher = [](std::vector<std::filesystem::path> paths, std::vector<std::string> exclusionGlobs,
                              double debounce, FolderWatcher::Emit report) {
        return std::make_unique<FolderWatcherAdapter>(std::move(paths), std::move(exclusionGlobs), debounce,
                                                      std::move(report));
    };
    return services;
}

AppState::AppState(AppStateServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), intake_(std::make_unique<SerialWorker>()),
      watcherThread_(std::make_unique<SerialWorker>()), settingsStore_(services_.baseDirectory),
      uiStateStore_(services_.baseDirectory),
      secrets_(std::make_shared<const SecretsStore>(AppSupportPaths::secretsURL(services_.baseDirectory))),
      queueStore_(AppSupportPaths::queueURL(services_.baseDirectory)),
      pendingIntake_(AppSupportPaths::pendingIntakeDirectory(services_.baseDirectory)),
      crashRecords_(queueStore_.url.parent_path()) {
    if (!services_.now) {
        services_.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (!services_.removeKeptHandOver) {
        services_.removeKeptHandOver = [](const std::filesystem::path& record) {
            return PendingIntakeStore::remove(record);
        };
    }
    if (!services_.writeKeptHandOver) {
        services_.writeKeptHandOver = [](const PendingIntakeStore& store, const Uuid& firstJobID, Date receivedAt,
                                         std::span<const std::filesystem::path> paths) {
            store.add(firstJobID, receivedAt, paths);
        };
    }
    if (!services_.saveQueue) {
        services_.saveQueue = [](const QueueStore& store, const QueueSnapshot& snapshot) {
            store.save(*snapshot.jobs, snapshot.handOversTakenIn);
        };
    }
    if (!services_.findVideos) {
        services_.findVideos = [](const std::vector<std::filesystem::path>& urls, std::stop_token stop) {
            return expandToVideos(urls, std::move(stop));
        };
    }
    settings_ = settingsStore_.load();
    uiState_ = uiStateStore_.load();
    writingRecords_ =
        std::make_shared<const WritingRecords>(AppSupportPaths::writingRecordsDirectory(services_.baseDirectory));
    saveTimer_.setSingleShot(true);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveQueueIfChanged(); });
    queueSaver_ = std::make_unique<QueueSaver>(
        [save = services_.saveQueue, store = queueStore_](const QueueSnapshot& snapshot) { save(store, snapshot); },
        [this](const QueueSaver::Outcome& outcome) { post([this, outcome] { queueWritten(outcome); }); });

    // Called on a worker thread (or inside cancel()) under the orchestrator's lock. Posted calls run
    // in the order they were posted.
    // The note is written on the job's thread, and reaches the disk before the sidecars do; the
    // update that ends the run says whether it was written, which decides how soon that is saved.
    orchestrator_ = services_.makeOrchestrator(
        settings_, secrets_,
        [this, records = writingRecords_](const Job& job) {
            bool noted = false;
            if (isTerminal(job.status)) {
                {
                    const std::lock_guard lock(notedJobsMutex_);
                    noted = notedJobs_.erase(job.id()) > 0;
                }
                if (noted && job.status != JobStatus::done) {
                    // It wrote part of its sidecars at most. Its note goes before anything can hear
                    // of the failure, so that no start after a crash takes the job as written.
                    records->remove(job.id());
                }
            }
            post([this, job, noted] { applyJobUpdate(job, noted); });
        },
        [this, records = writingRecords_](const Uuid& job, const std::filesystem::path& clip, const SidecarPlan& plan) {
            std::vector<WritingRecords::File> files;
            files.reserve(plan.files.size());
            for (const SidecarFile& file : plan.files) {
                files.push_back(WritingRecords::File{file.path, file.temporary, file.bytes, file.replacesExisting,
                                                     file.previousSha256, file.previousSize, file.previousItem});
            }
            records->record(job, clip, files);
            const std::lock_guard lock(notedJobsMutex_);
            notedJobs_.insert(job);
        });
}

AppState::~AppState() {
    intake_.reset();
    watcherThread_.reset();
    folderWatcher_.reset();
    stopRunner();
    saveAndWait();
    queueSaver_.reset();
}

void AppState::post(std::function<void()> call) { postGuarded(this, self_, std::move(call)); }

void AppState::setSettings(AppSettings settings) {
    settings_ = std::move(settings);
    Q_EMIT settingsChanged();
}

void AppState::setUIState(UIState state) {
    uiState_ = std::move(state);
    Q_EMIT uiStateChanged();
    try {
        uiStateStore_.save(uiState_);
    } catch (const std::exception&) {
        // The window state is a convenience; the change stands without it.
    }
}

void AppState::setSelectedJobID(std::optional<Uuid> id) {
    selectedJobID_ = id;
    Q_EMIT selectedJobIDChanged();
}

void AppState::setNeedsOnboarding(bool value) {
    needsOnboarding_ = value;
    Q_EMIT needsOnboardingChanged(value);
}

void AppState::setLastError(std::optional<std::string> message) {
    lastError_ = std::move(message);
    Q_EMIT lastErrorChanged();
}

void AppState::setPendingSearchFocus(bool value) {
    pendingSearchFocus_ = value;
    Q_EMIT pendingSearchFocusChanged(value);
}

std::filesystem::path AppState::secretsFileURL() const { return AppSupportPaths::secretsURL(services_.baseDirectory); }

std::filesystem::path AppState::semanticIndexDirectory() const {
    return AppSupportPaths::semanticIndexDirectory(services_.baseDirectory);
}

void AppState::setWatcherActive(bool value) {
    watcherActive_ = value;
    Q_EMIT watcherActiveChanged(value);
}

void AppState::bootstrap() {
    if (bootstrapped_) {
        return;
    }
    bootstrapped_ = true;
    setNeedsOnboarding(!isProviderReady(settings_, *secrets_));
    beginRestore();
    syncWatcherWithSettings();
}

bool AppState::isProviderReady(const AppSettings& settings, const SecretsStore& secrets) {
    const ProviderProfile provider = providerProfile(settings.providerId);
    if (provider == ProviderProfile::mock) {
        return true;
    }
    const bool isOpenAI = provider == ProviderProfile::openai;
    const std::string& baseURL = isOpenAI ? settings.openaiBaseURL : settings.anthropicBaseURL;
    if (!url::parsesAsURL(baseURL) || !ProviderFactory::hostLikelyRequiresAPIKey(baseURL)) {
        return true;
    }
    try {
        const auto key = secrets.get(isOpenAI ? SecretAccounts::openaiAPIKey : SecretAccounts::anthropicAPIKey);
        return key.has_value() && !key->empty();
    } catch (const std::exception&) {
        return false;
    }
}

void AppState::restoreForEnd() {
    if (bootstrapped_) {
        return;
    }
    bootstrapped_ = true;
    beginRestore();
}

void AppState::beginRestore() {
    // Only names the program writes itself, and only on this thread, where its own saves of these
    // files run: none can be under way.
    const std::filesystem::path folder = queueStore_.url.parent_path();
    const std::set<std::string, std::less<>> ownFiles{
        queueStore_.url.filename().string(), AppSupportPaths::settingsURL(services_.baseDirectory).filename().string(),
        AppSupportPaths::uiStateURL(services_.baseDirectory).filename().string(),
        AppSupportPaths::secretsURL(services_.baseDirectory).filename().string()};
    store::removeLeftoverTemporaries(
        folder, [&](std::string_view name) { return ownFiles.contains(name) || CrashRecords::isOwnName(name); });
    const auto isRecordName = [](std::string_view name) {
        constexpr std::string_view extension = ".json";
        if (!name.ends_with(extension)) {
            return false;
        }
        name.remove_suffix(extension.size());
        const std::optional<Uuid> id = Uuid::parse(name);
        return id && id->string() == name;
    };
    // The hand-overs this program keeps itself are queued by it; one may be being written now, on the
    // thread that serves later launches.
    const auto ownRecord = [this](const std::filesystem::path& record) {
        const std::lock_guard lock(ownKeptHandOversMutex_);
        return ownKeptHandOvers_.contains(record);
    };
    store::removeLeftoverTemporaries(pendingIntake_.directory(), [&](std::string_view name) {
        return isRecordName(name) && !ownRecord(pendingIntake_.directory() / name);
    });
    store::removeLeftoverTemporaries(AppSupportPaths::writingRecordsDirectory(services_.baseDirectory), isRecordName);

    std::vector<std::filesystem::path> records = pendingIntake_.files();
    std::erase_if(records, ownRecord);

    auto result = std::make_shared<std::promise<Restored>>();
    restore_ = result->get_future();
    // The intake thread ends before this object does; hand-overs given from now on are walked after.
    intake_->post([this, result, queue = queueStore_, notes = writingRecords_, crashes = crashRecords_,
                   sidecarFolder = settings_.output.sidecarDirectory, records = std::move(records),
                   findVideos = services_.findVideos,
                   removeRecord = services_.removeKeptHandOver](std::stop_token stop) mutable {
        result->set_value(
            restore(queue, *notes, crashes, sidecarFolder, std::move(records), findVideos, removeRecord, stop));
        post([this] { takeRestored(); });
    });
}

namespace {

using NoteSummary = WritingRecords::NoteSummary;
using Recovery = WritingRecords::Recovery;

std::string damageOf(const PendingIntakeStore::Entry& entry) {
    std::string file = "\"";
    file += entry.file.native();
    file += '"';
    const std::size_t read = entry.intake.paths.size();
    const std::string readCount = std::to_string(read);
    const char* const are = read == 1 ? " is" : " are";
    if (!entry.whole) {
        return "The files handed over to kinolog in " + file +
               " could not all be read back: the record is damaged. The " + readCount +
               " read before the damage" + are + " queued; any after it are lost.";
    }
    return "The files handed over to kinolog in " + file +
           " could not all be read back: " + std::to_string(entry.unreadablePaths) + " of its entries" +
           (entry.unreadablePaths == 1 ? " names" : " name") + " no file. The other " + readCount + are + " queued.";
}

} // namespace

AppState::Restored AppState::restore(const QueueStore& queue, const WritingRecords& notes, const CrashRecords& crashes,
                                     const std::optional<std::filesystem::path>& sidecarFolder,
                                     std::vector<std::filesystem::path> records,
                                     const AppStateServices::FindVideos& findVideos,
                                     const std::function<bool(const std::filesystem::path&)>& removeRecord,
                                     const std::stop_token& stop) {
    Restored found;
    QueueStore::Contents saved = queue.loadContents();
    found.jobs = std::move(saved.jobs);

    // The kept hand-overs, oldest first. One whose first job a saved queue lists, or that a saved
    // queue names as taken in, was taken in before: only its file is left to remove.
    std::vector<PendingIntakeStore::Entry> entries;
    for (const std::filesystem::path& record : records) {
        if (std::optional<PendingIntakeStore::Entry> entry = PendingIntakeStore::read(record)) {
            entries.push_back(std::move(*entry));
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const PendingIntakeStore::Entry& a, const PendingIntakeStore::Entry& b) {
                  return std::tie(a.intake.receivedAt.secondsSinceReferenceDate, a.file) <
                         std::tie(b.intake.receivedAt.secondsSinceReferenceDate, b.file);
              });
    std::map<Uuid, std::size_t> listed; // with their place in the list
    for (std::size_t i = 0; i < found.jobs.size(); ++i) {
        listed.emplace(found.jobs[i].id(), i);
    }
    const std::set<Uuid> savedAsTakenIn(saved.handOversTakenIn.begin(), saved.handOversTakenIn.end());
    std::vector<std::string> damage;
    for (PendingIntakeStore::Entry& entry : entries) {
        const Uuid id = entry.intake.firstJobID;
        if (listed.contains(id) || savedAsTakenIn.contains(id)) {
            if (!removeRecord(entry.file)) {
                found.handOversTakenIn.push_back(id);
            }
            continue;
        }
        if (!entry.whole || entry.unreadablePaths > 0) {
            damage.push_back(damageOf(entry));
        }
        std::vector<std::filesystem::path> videos = findVideos(entry.intake.paths, stop);
        found.handOvers.push_back(Restored::HandOver{KeptHandOver{entry.file, id}, std::move(videos)});
    }
    if (stop.stop_requested()) {
        return found; // the program ends: what is left stays for the next start
    }
    found.handOversTakenInChanged =
        std::set<Uuid>(found.handOversTakenIn.begin(), found.handOversTakenIn.end()) != savedAsTakenIn;
    entries.clear();
    if (!damage.empty()) {
        std::string message;
        for (const std::string& text : damage) {
            message += (message.empty() ? "" : " ") + text;
        }
        found.error = std::move(message);
    }

    // The notes: one whose job comes back queued, or that names a clip of a hand-over taken in now,
    // has its writing finished, and that job is done; every other note goes.
    std::map<Uuid, std::size_t> queued;
    for (std::size_t i = 0; i < found.jobs.size(); ++i) {
        if (found.jobs[i].status == JobStatus::queued) {
            queued.emplace(found.jobs[i].id(), i);
        }
    }
    struct Place {
        std::size_t handOver;
        std::size_t video;
    };
    std::map<Uuid, Place> firstJobs;
    struct Clip {
        std::vector<Place> places; // in order
        std::size_t next = 0;      // the places before it are finished
    };
    std::map<std::filesystem::path, Clip> handedOverClips;
    for (std::size_t h = 0; h < found.handOvers.size(); ++h) {
        const std::vector<std::filesystem::path>& videos = found.handOvers[h].videos;
        if (!videos.empty()) {
            firstJobs.emplace(found.handOvers[h].kept.firstJobID, Place{h, 0});
        }
        for (std::size_t v = 0; v < videos.size(); ++v) {
            handedOverClips[videos[v]].places.push_back(Place{h, v});
        }
    }
    std::set<std::size_t> finishedJobs;
    std::set<std::pair<std::size_t, std::size_t>> finishedClips;
    const auto unclaimedPlaceOf = [&](const NoteSummary& note) -> std::optional<Place> {
        if (const auto first = firstJobs.find(note.job);
            first != firstJobs.end() && !finishedClips.contains({first->second.handOver, first->second.video}) &&
            found.handOvers[first->second.handOver].videos[first->second.video] == note.clip) {
            return first->second;
        }
        const auto clip = handedOverClips.find(note.clip);
        if (note.clip.empty() || clip == handedOverClips.end()) {
            return std::nullopt;
        }
        std::vector<Place>& places = clip->second.places;
        std::size_t& next = clip->second.next;
        while (next < places.size() && finishedClips.contains({places[next].handOver, places[next].video})) {
            ++next;
        }
        return next < places.size() ? std::optional(places[next]) : std::nullopt;
    };
    // A listed job whose note cannot be read or was refused cannot say where its temporary files
    // are: they are looked for where its sidecars go, once all notes are judged (those of other clips
    // with the same sidecar names have been finished by then), and the notes go after. Such a note
    // of a job no saved queue lists is one of a kept hand-over's jobs, which one is not known: the
    // temporaries are looked for where the sidecars of every clip of the kept hand-overs go.
    // A note that was accepted but whose temporaries are not all where it says (altered to name
    // another folder) has them looked for in the same way, where its own clip's sidecars go.
    std::vector<WritingRecords::ClipFolders> unnoted;
    std::vector<Uuid> unnotedJobs;
    bool unnotedHandOverJob = false;
    const auto whereSidecarsGo = [&](const Job& job) {
        std::vector<std::filesystem::path> folders{job.sourceURL.parent_path()};
        if (sidecarFolder) {
            folders.push_back(*sidecarFolder);
        }
        if (job.outputOverride && job.outputOverride->sidecarDirectory) {
            folders.push_back(*job.outputOverride->sidecarDirectory);
        }
        return WritingRecords::ClipFolders{job.sourceURL, std::move(folders)};
    };
    for (const NoteSummary& note : notes.notes()) {
        if (note.clip.empty() && !listed.contains(note.job) && !found.handOvers.empty()) {
            unnotedHandOverJob = true;
            unnotedJobs.push_back(note.job);
            continue;
        }
        if (const auto job = listed.find(note.job); note.clip.empty() && job != listed.end()) {
            unnoted.push_back(whereSidecarsGo(found.jobs[job->second]));
            unnotedJobs.push_back(note.job);
            continue;
        }
        if (const auto job = queued.find(note.job); job != queued.end()) {
            const Job& queuedJob = found.jobs[job->second];
            if (queuedJob.sourceURL != note.clip) {
                // Not of the clip the job describes (altered since): refused, and the job's own
                // temporaries are looked for where its clip's sidecars go.
                unnoted.push_back(whereSidecarsGo(queuedJob));
                unnotedJobs.push_back(note.job);
                continue;
            }
            const WritingRecords::Finished finished = notes.finishWriting(note.job);
            if (finished.temporariesMissing) {
                unnoted.push_back(whereSidecarsGo(queuedJob));
            }
            if (finished.recovery == Recovery::finished) {
                finishedJobs.insert(job->second);
                found.finishedNotes.push_back(note.job);
                continue;
            }
        } else if (const std::optional<Place> place =
                       listed.contains(note.job) ? std::nullopt : unclaimedPlaceOf(note)) {
            // A job that no saved queue listed: one of a kept hand-over that wrote before it was saved.
            const WritingRecords::Finished finished = notes.finishWriting(note.job);
            if (finished.temporariesMissing) {
                std::vector<std::filesystem::path> folders{note.clip.parent_path()};
                if (sidecarFolder) {
                    folders.push_back(*sidecarFolder);
                }
                unnoted.push_back({note.clip, std::move(folders)});
            }
            if (finished.recovery == Recovery::finished) {
                finishedClips.insert({place->handOver, place->video});
                found.finishedNotes.push_back(note.job);
                continue;
            }
        }
        notes.remove(note.job);
    }
    if (unnotedHandOverJob) {
        for (std::size_t h = 0; h < found.handOvers.size(); ++h) {
            const std::vector<std::filesystem::path>& videos = found.handOvers[h].videos;
            for (std::size_t v = 0; v < videos.size(); ++v) {
                if (finishedClips.contains({h, v})) {
                    continue;
                }
                std::vector<std::filesystem::path> folders{videos[v].parent_path()};
                if (sidecarFolder) {
                    folders.push_back(*sidecarFolder);
                }
                unnoted.push_back({videos[v], std::move(folders)});
            }
        }
    }
    WritingRecords::removeOwnTemporaries(unnoted);
    for (const Uuid& job : unnotedJobs) {
        notes.remove(job);
    }
    std::size_t position = 0;
    std::erase_if(found.jobs, [&](const Job&) { return finishedJobs.contains(position++); });
    // A clip that crashed the program: the jobs that were running run alone, and the one that was
    // running alone fails instead of crashing the program at every start.
    const CrashRecords::Decision crashed = crashes.takeIn(found.jobs);
    for (Job& job : found.jobs) {
        if (crashed.fail.contains(job.id())) {
            job.status = JobStatus::failed;
            job.error = std::string(CrashRecords::crashedMessage);
        }
    }
    found.runAlone = crashed.runAlone;
    found.crashFailures = crashed.crashFileLeft;
    auto forms = std::make_shared<SavedJobs>();
    forms->reserve(found.jobs.size());
    for (const Job& job : found.jobs) {
        forms->push_back(std::make_shared<const SavedJob>(job));
    }
    found.savedForms = std::move(forms);
    found.jobsTakenOut = !finishedJobs.empty();
    for (std::size_t h = 0; h < found.handOvers.size(); ++h) {
        std::size_t v = 0;
        std::erase_if(found.handOvers[h].videos, [&](const std::filesystem::path&) {
            return finishedClips.contains({h, v++});
        });
    }
    return found;
}

void AppState::takeRestored() {
    using namespace std::chrono_literals;
    if (!restore_ || restore_->wait_for(0s) != std::future_status::ready) {
        return;
    }
    Restored result = restore_->get();
    restore_.reset();
    applyRestored(std::move(result));
}

void AppState::applyRestored(Restored result) {
    // Jobs listed meanwhile (a clip queued again from the library) and the calls made for them come
    // after the saved queue and the kept hand-overs.
    std::vector<Job> listed = std::exchange(jobs_, std::move(result.jobs));
    std::vector<RunnerCall> laterCalls = std::exchange(runnerCalls_, {});
    savedForms_ = std::move(result.savedForms);
    reindexJobs();
    if (!jobs_.empty()) {
        Q_EMIT jobsChanged();
        if (!selectedJobID_) {
            setSelectedJobID(jobs_.front().id());
        }
        updateDockBadge();
        if (result.crashFailures) {
            // Saved failed before any job runs; the crash record that failed them goes after that save.
            removeCrashRecord_ = true;
            persistQueue();
        }
        std::vector<Job> queued;
        std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(queued),
                     [](const Job& job) { return job.status == JobStatus::queued; });
        std::vector<Job> alone;
        for (const Uuid& id : result.runAlone) {
            const auto job = std::find_if(queued.begin(), queued.end(), [&](const Job& j) { return j.id() == id; });
            if (job != queued.end()) {
                alone.push_back(std::move(*job));
                queued.erase(job);
            }
        }
        if (!alone.empty()) {
            for (const Job& job : alone) {
                runningAlone_.insert(job.id());
            }
            callRunner([alone = std::move(alone)](JobRunner& runner) { runner.addRunningAlone(alone); });
        }
        if (!queued.empty()) {
            callRunner([queued = std::move(queued)](JobRunner& runner) { runner.add(queued); });
        }
    }
    for (Restored::HandOver& handOver : result.handOvers) {
        {
            const std::lock_guard lock(ownKeptHandOversMutex_);
            ownKeptHandOvers_.insert(handOver.kept.record);
        }
        addIntake(std::move(handOver.videos), false, handOver.kept);
    }
    if (!listed.empty()) {
        jobs_.insert(jobs_.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        reindexJobs();
        Q_EMIT jobsChanged();
        updateDockBadge();
    }
    runnerCalls_.insert(runnerCalls_.end(), std::make_move_iterator(laterCalls.begin()),
                        std::make_move_iterator(laterCalls.end()));
    if (result.jobsTakenOut) {
        persistQueue(); // the file still lists them
    }
    handOversTakenIn_.insert(handOversTakenIn_.end(), result.handOversTakenIn.begin(), result.handOversTakenIn.end());
    if (result.handOversTakenInChanged) {
        persistQueue();
    }
    if (!result.finishedNotes.empty()) {
        notesToRemove_.insert(result.finishedNotes.begin(), result.finishedNotes.end());
        persistQueue(); // the notes go after a save
    }
    if (result.error) {
        setLastError(std::move(result.error));
    }
    scheduleFlush();
    addWalkedIntake();
    Q_EMIT restored();
}

void AppState::persistQueue() {
    queueBehind_ = true;
    scheduleFlush();
}

void AppState::saveQueueIfChanged() {
    if (!queueBehind_) {
        return;
    }
    if (restore_) {
        return; // the list lacks the saved queue yet
    }
    queueBehind_ = false;
    saveAtOnce_ = false;
    saveTimer_.stop();
    const auto asked = services_.now();
    const std::uint64_t number = queueSaver_->save(takeSnapshot());
    for (auto& [id, held] : heldChanges_) {
        if (held.save == 0) {
            held.save = number;
        }
    }
    savesUnderWay_.push_back(AskedSave{number, asked, std::exchange(keptSavedWithNextQueue_, {}),
                                       std::exchange(notesToRemove_, {}), std::exchange(removeCrashRecord_, false),
                                       std::exchange(removeRunAloneRecord_, false)});
    lastSaveAsked_ = number;
}

QueueSnapshot AppState::takeSnapshot() {
    auto forms = std::make_shared<SavedJobs>();
    forms->reserve(jobs_.size());
    const SavedJobs empty;
    const SavedJobs& previous = savedForms_ ? *savedForms_ : empty;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        const Job* job = &jobs_[i];
        if (!heldChanges_.empty()) {
            if (const auto held = heldChanges_.find(job->id()); held != heldChanges_.end()) {
                job = &held->second.job;
            }
        }
        if (i < previous.size() && previous[i]->matches(*job)) {
            forms->push_back(previous[i]);
        } else {
            forms->push_back(std::make_shared<const SavedJob>(*job));
        }
    }
    savedForms_ = forms;
    return QueueSnapshot{std::move(forms), handOversTakenIn_};
}

void AppState::queueWritten(const QueueSaver::Outcome& outcome) {
    if (outcome.saved <= lastSaveWritten_) {
        return; // taken in already, by a wait at the end
    }
    lastSaveWritten_ = outcome.saved;
    std::vector<KeptHandOver> kept;
    std::set<Uuid> notes;
    bool crashRecord = false;
    bool runAloneRecord = false;
    std::chrono::steady_clock::time_point askedAt;
    while (!savesUnderWay_.empty() && savesUnderWay_.front().number <= outcome.saved) {
        AskedSave& save = savesUnderWay_.front();
        askedAt = save.askedAt;
        crashRecord = crashRecord || save.crashRecord;
        runAloneRecord = runAloneRecord || save.runAloneRecord;
        kept.insert(kept.end(), save.kept.begin(), save.kept.end());
        notes.merge(save.notes);
        savesUnderWay_.pop_front();
    }
    if (outcome.error) {
        // They wait for a save that works.
        keptSavedWithNextQueue_.insert(keptSavedWithNextQueue_.begin(), kept.begin(), kept.end());
        notesToRemove_.merge(notes);
        removeCrashRecord_ = removeCrashRecord_ || crashRecord;
        removeRunAloneRecord_ = removeRunAloneRecord_ || runAloneRecord;
        const std::string message = "Could not save the queue: " + *outcome.error;
        if (ending_) {
            // No window is left to show it.
            std::fprintf(stderr, "kinolog: %s\n", message.c_str());
        }
        setLastError(message);
    } else {
        const auto ended = services_.now();
        nextSaveAllowed_ =
            ended + std::min<std::chrono::steady_clock::duration>(4 * (ended - askedAt), std::chrono::seconds(1));
        for (const KeptHandOver& handOver : kept) {
            removeKeptHandOver(handOver);
        }
        for (const Uuid& id : notes) {
            writingRecords_->remove(id);
        }
        if (crashRecord) {
            crashRecords_.removeCrashFile();
        }
        if (runAloneRecord) {
            crashRecords_.removeRunAloneFile();
        }
    }
    showHeldChanges(outcome.saved);
    scheduleFlush(); // the calls that waited for it, and a change that waited for it
}

void AppState::saveAndWait() {
    // Removing a kept hand-over's file may fail, which the queue then records: one more save.
    while (true) {
        saveQueueIfChanged();
        const std::optional<QueueSaver::Outcome> outcome = queueSaver_->waitUntilWritten();
        if (!outcome) {
            return;
        }
        queueWritten(*outcome);
        if (!queueBehind_ || restore_ || outcome->error) {
            return;
        }
    }
}

void AppState::scheduleFlush() {
    if (flushPosted_) {
        return;
    }
    flushPosted_ = true;
    post([this] { flush(); });
}

void AppState::flush() {
    flushPosted_ = false;
    if (queueBehind_) {
        const auto now = services_.now();
        const bool callWaits = std::any_of(runnerCalls_.begin(), runnerCalls_.end(),
                                           [this](const RunnerCall& call) { return call.afterSave > lastSaveAsked_; });
        const bool idle = lastSaveWritten_ == lastSaveAsked_;
        if (callWaits || saveAtOnce_ || (idle && now >= nextSaveAllowed_)) {
            saveQueueIfChanged();
        } else if (idle && !saveTimer_.isActive()) {
            saveTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(nextSaveAllowed_ - now));
        }
    }
    if (dockBadge_ != announcedDockBadge_) {
        announcedDockBadge_ = dockBadge_;
        Q_EMIT dockBadgeChanged();
    }
    if (restore_) {
        return; // the restored jobs go to the orchestrator first
    }
    // A call may lead back here (a fake runner that reports at once): take the calls first.
    const auto waiting = std::find_if(runnerCalls_.begin(), runnerCalls_.end(),
                                      [this](const RunnerCall& call) { return call.afterSave > lastSaveWritten_; });
    std::vector<RunnerCall> calls(std::make_move_iterator(runnerCalls_.begin()), std::make_move_iterator(waiting));
    runnerCalls_.erase(runnerCalls_.begin(), waiting);
    if (!orchestrator_) {
        return;
    }
    for (const RunnerCall& call : calls) {
        call.call(*orchestrator_);
    }
}

void AppState::callRunner(std::function<void(JobRunner&)> call) {
    if (ending_) {
        return;
    }
    runnerCalls_.push_back(RunnerCall{queueBehind_ ? lastSaveAsked_ + 1 : lastSaveAsked_, std::move(call)});
    scheduleFlush();
}

void AppState::stopRunner() {
    if (ending_) {
        return;
    }
    ending_ = true;
    runnerCalls_.clear();
    // Joins its runs. A run past its last point of cancellation ends and reports first: a clip whose
    // sidecars are written must not come back queued.
    orchestrator_.reset();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void AppState::countActive(const Job& job, int delta) {
    if (isTerminal(job.status)) {
        return;
    }
    activeJobCount_ += delta;
    if (delta > 0) {
        ++activeSources_[job.sourceURL];
    } else if (const auto it = activeSources_.find(job.sourceURL); it != activeSources_.end() && --it->second == 0) {
        activeSources_.erase(it);
    }
}

void AppState::reindexJobs() {
    jobPositions_.clear();
    activeSources_.clear();
    activeJobCount_ = 0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        jobPositions_[jobs_[i].id()] = i;
        countActive(jobs_[i], +1);
    }
    std::erase_if(queuedClips_, [this](const auto& clip) { return !activeSources_.contains(clip.first); });
}

void AppState::applyJobUpdate(const Job& job, bool noted) {
    // Coming back queued, a cancelled job, or a done one without a note, would be described again,
    // and one that failed after its note was described once already: saved at once, and shown once
    // the save is on disk.
    const bool atOnce = job.status == JobStatus::cancelled || (job.status == JobStatus::done && !noted) ||
                        (job.status == JobStatus::failed && noted);
    if (const auto held = heldChanges_.find(job.id()); held != heldChanges_.end()) {
        held->second = HeldChange{job, 0}; // shown with the change before it, once saved
        saveAtOnce_ = true;
        persistQueue();
        return;
    }
    if (const auto known = jobPositions_.find(job.id());
        atOnce && known != jobPositions_.end() && jobs_[known->second].status != job.status) {
        heldChanges_.insert_or_assign(job.id(), HeldChange{job, 0});
        saveAtOnce_ = true;
        persistQueue();
        return;
    }
    if (noted && job.status == JobStatus::done) {
        notesToRemove_.insert(job.id());
    }
    if (showJob(job)) {
        saveAtOnce_ = saveAtOnce_ || atOnce;
        persistQueue();
    }
}

bool AppState::showJob(const Job& job) {
    std::optional<JobStatus> previousStatus;
    if (const auto known = jobPositions_.find(job.id()); known != jobPositions_.end()) {
        Job& listed = jobs_[known->second];
        previousStatus = listed.status;
        countActive(listed, -1);
        listed = job;
    } else {
        jobPositions_[job.id()] = jobs_.size();
        jobs_.push_back(job);
    }
    countActive(job, +1);
    if (isTerminal(job.status) && runningAlone_.erase(job.id()) > 0 && runningAlone_.empty()) {
        // Every job restored to run alone has finished: a later start has none to run alone.
        removeRunAloneRecord_ = true;
        persistQueue();
    }
    if (isTerminal(job.status) && !hasActiveJob(job.sourceURL)) {
        queuedClips_.erase(job.sourceURL); // known only while a job of the clip is unfinished
    }
    Q_EMIT jobsChanged();
    if (previousStatus == job.status) {
        return false;
    }
    updateDockBadge();
    return true;
}

void AppState::showHeldChanges(std::uint64_t savedUpTo) {
    for (auto held = heldChanges_.begin(); held != heldChanges_.end();) {
        if (held->second.save != 0 && held->second.save <= savedUpTo) {
            showJob(held->second.job);
            held = heldChanges_.erase(held);
        } else {
            ++held;
        }
    }
}

void AppState::updateDockBadge() {
    dockBadge_ = activeJobCount_ > 0 ? std::optional<std::int64_t>(activeJobCount_) : std::nullopt;
    scheduleFlush();
}

void AppState::saveSettings() {
    try {
        settingsStore_.save(settings_);
    } catch (const std::exception& error) {
        setLastError("Could not save settings: " + errorMessage(error));
    }
    callRunner([settings = settings_](JobRunner& runner) { runner.updateSettings(settings); });
    syncWatcherWithSettings();
}

} // namespace kl
