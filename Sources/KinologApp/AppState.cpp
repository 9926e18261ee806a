#include "KinologApp/AppState.h"
#include "KinologApp/PostedCall.h"

#include "KLCore/Errors.h"
#include "KLCore/FileURL.h"
#include "KLPersistence/AppSupportPaths.h"
#include "KLVision/ProviderFactory.h"
#include "KLVision/ProviderProfile.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kl {
namespace {

class OrchestratorRunner final : public JobRunner {
public:
    OrchestratorRunner(AppSettings settings, std::shared_ptr<const SecretsStore> secrets,
                       JobOrchestrator::UpdateHandler onUpdate, PipelineServices services)
        : orchestrator_(std::move(settings), std::move(secrets), std::move(onUpdate), std::move(services)) {}

    void add(std::vector<Job> jobs) override { orchestrator_.add(std::move(jobs)); }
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
      pendingIntake_(AppSupportPaths::pendingIntakeDirectory(services_.baseDirectory)) {
    if (!services_.now) {
        services_.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (!services_.findVideos) {
        services_.findVideos = [](const std::vector<std::filesystem::path>& urls, std::stop_token stop) {
            return expandToVideos(urls, std::move(stop));
        };
    }
    settings_ = settingsStore_.load();
    uiState_ = uiStateStore_.load();
    // A note may name the clip's folder and the sidecar folder the settings name.
    writingRecords_ = std::make_shared<const WritingRecords>(
        AppSupportPaths::writingRecordsDirectory(services_.baseDirectory), settings_.output.sidecarDirectory);
    saveTimer_.setSingleShot(true);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveQueueIfChanged(); });

    // Called on a worker thread (or inside cancel()) under the orchestrator's lock: it only posts the
    // job. Posted calls run in the order they were posted.
    // The note is written on the job's thread, and reaches the disk before the sidecars do. Whether
    // it was written is posted before the job's next update, which decides how soon that is saved.
    orchestrator_ = services_.makeOrchestrator(
        settings_, secrets_, [this](const Job& job) { post([this, job] { applyJobUpdate(job); }); },
        [this, records = writingRecords_](const Uuid& job, const std::filesystem::path& clip, const SidecarPlan& plan) {
            std::vector<WritingRecords::File> files;
            files.reserve(plan.files.size());
            for (const SidecarFile& file : plan.files) {
                files.push_back(WritingRecords::File{file.path, file.temporary, file.bytes, file.replacesExisting,
                                                     file.previousSha256, file.previousSize});
            }
            try {
                records->record(job, clip, files);
            } catch (...) {
                post([this, job] { notedJobs_.erase(job); });
                throw;
            }
            post([this, job] { notedJobs_.insert(job); });
        });
}

AppState::~AppState() {
    intake_.reset();
    watcherThread_.reset();
    folderWatcher_.reset();
    stopRunner();
    saveQueueIfChanged();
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
    restoreQueue();
    takeInKeptHandOvers();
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
    restoreQueue();
    takeInKeptHandOvers();
}

void AppState::restoreQueue() {
    std::vector<Job> loaded = queueStore_.load();
    if (dropFinishedWrites(loaded)) {
        persistQueue(); // the file still lists them
    }
    if (loaded.empty()) {
        return;
    }
    jobs_ = std::move(loaded);
    reindexJobs();
    Q_EMIT jobsChanged();
    if (!selectedJobID_) {
        setSelectedJobID(jobs_.front().id());
    }
    updateDockBadge();
    std::vector<Job> queued;
    std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(queued),
                 [](const Job& job) { return job.status == JobStatus::queued; });
    if (!queued.empty()) {
        callRunner([queued = std::move(queued)](JobRunner& runner) { runner.add(queued); });
    }
}

bool AppState::dropFinishedWrites(std::vector<Job>& loaded) {
    const std::vector<WritingRecords::NoteSummary> noted = writingRecords_->notes();
    if (noted.empty()) {
        return false;
    }
    std::map<Uuid, std::size_t> queued;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (loaded[i].status == JobStatus::queued) {
            queued.emplace(loaded[i].id(), i);
        }
    }
    std::set<std::size_t> finished;
    for (const auto& [id, clip] : noted) {
        const auto job = queued.find(id);
        if (job != queued.end() && loaded[job->second].sourceURL == clip &&
            writingRecords_->finish(id) == WritingRecords::Recovery::finished) {
            // Its note goes once the queue is saved without it.
            finished.insert(job->second);
            notesToRemove_.insert(id);
        } else {
            writingRecords_->remove(id);
        }
    }
    std::size_t position = 0;
    std::erase_if(loaded, [&](const Job&) { return finished.contains(position++); });
    return !finished.empty();
}

void AppState::persistQueue() {
    queueBehind_ = true;
    scheduleFlush();
}

void AppState::saveQueueIfChanged() {
    if (!queueBehind_) {
        return;
    }
    queueBehind_ = false;
    saveAtOnce_ = false;
    saveTimer_.stop();
    const auto started = services_.now();
    try {
        queueStore_.save(jobs_);
        for (const std::filesystem::path& record : std::exchange(keptSavedWithNextQueue_, {})) {
            PendingIntakeStore::remove(record);
        }
        const auto ended = services_.now();
        nextSaveAllowed_ =
            ended + std::min<std::chrono::steady_clock::duration>(4 * (ended - started), std::chrono::seconds(1));
        for (const Uuid& id : std::exchange(notesToRemove_, {})) {
            writingRecords_->remove(id);
        }
    } catch (const std::exception& error) {
        const std::string message = "Could not save the queue: " + errorMessage(error);
        if (ending_) {
            // No window is left to show it.
            std::fprintf(stderr, "kinolog: %s\n", message.c_str());
        }
        setLastError(message);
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
        if (!runnerCalls_.empty() || saveAtOnce_ || now >= nextSaveAllowed_) {
            saveQueueIfChanged();
        } else if (!saveTimer_.isActive()) {
            saveTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(nextSaveAllowed_ - now));
        }
    }
    if (dockBadge_ != announcedDockBadge_) {
        announcedDockBadge_ = dockBadge_;
        Q_EMIT dockBadgeChanged();
    }
    // A call may lead back here (a fake runner that reports at once): take the list first.
    const std::vector<std::function<void(JobRunner&)>> calls = std::exchange(runnerCalls_, {});
    if (!orchestrator_) {
        return;
    }
    for (const auto& call : calls) {
        call(*orchestrator_);
    }
}

void AppState::callRunner(std::function<void(JobRunner&)> call) {
    if (ending_) {
        return;
    }
    runnerCalls_.push_back(std::move(call));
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
}

void AppState::applyJobUpdate(const Job& job) {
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
    Q_EMIT jobsChanged();
    if (previousStatus != job.status) {
        // Coming back queued, a finished job would be described again. A done job whose note is
        // written is recognised by it at the next start; any other is saved at once.
        if (job.status == JobStatus::cancelled || (job.status == JobStatus::done && !notedJobs_.contains(job.id()))) {
            saveAtOnce_ = true;
        }
        if (isTerminal(job.status)) {
            notedJobs_.erase(job.id());
        }
        if (previousStatus == JobStatus::writing && isTerminal(job.status)) {
            notesToRemove_.insert(job.id());
        }
        persistQueue();
        updateDockBadge();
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
