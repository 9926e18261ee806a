#include "KinologApp/AppState.h"
#include "KinologApp/PostedCall.h"

#include "KLCore/Errors.h"
#include "KLCore/FileURL.h"
#include "KLPersistence/AppSupportPaths.h"
#include "KLVision/ProviderFactory.h"
#include "KLVision/ProviderProfile.h"

#include <algorithm>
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
                                                                 JobOrchestrator::UpdateHandler onUpdate) {
        return std::make_unique<OrchestratorRunner>(std::move(settings), std::move(secrets), std::move(onUpdate),
                                                    pipeline);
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
      queueStore_(AppSupportPaths::queueURL(services_.baseDirectory)) {
    if (!services_.findVideos) {
        services_.findVideos = [](const std::vector<std::filesystem::path>& urls, std::stop_token stop) {
            return expandToVideos(urls, std::move(stop));
        };
    }
    settings_ = settingsStore_.load();
    uiState_ = uiStateStore_.load();

    // Called on a worker thread (or inside cancel()) under the orchestrator's lock: it only posts the
    // job. Posted calls run in the order they were posted.
    orchestrator_ = services_.makeOrchestrator(settings_, secrets_,
                                               [this](const Job& job) { post([this, job] { applyJobUpdate(job); }); });
}

AppState::~AppState() {
    intake_.reset();
    watcherThread_.reset();
    folderWatcher_.reset();
    orchestrator_.reset();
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

void AppState::restoreQueue() {
    std::vector<Job> loaded = queueStore_.load();
    if (loaded.empty()) {
        return;
    }
    jobs_ = std::move(loaded);
    Q_EMIT jobsChanged();
    if (!selectedJobID_) {
        setSelectedJobID(jobs_.front().id());
    }
    updateDockBadge();
    std::vector<Job> queued;
    std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(queued),
                 [](const Job& job) { return job.status == JobStatus::queued; });
    if (!queued.empty()) {
        post([this, queued = std::move(queued)] { orchestrator_->add(queued); });
    }
}

void AppState::persistQueue() {
    try {
        queueStore_.save(jobs_);
    } catch (const std::exception& error) {
        setLastError("Could not save the queue: " + errorMessage(error));
    }
}

void AppState::applyJobUpdate(const Job& job) {
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& known) { return known.id() == job.id(); });
    std::optional<JobStatus> previousStatus;
    if (it != jobs_.end()) {
        previousStatus = it->status;
        *it = job;
    } else {
        jobs_.push_back(job);
    }
    Q_EMIT jobsChanged();
    if (previousStatus != job.status) {
        persistQueue();
        updateDockBadge();
    }
}

void AppState::updateDockBadge() {
    const auto count =
        std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !isTerminal(job.status); });
    dockBadge_ = count > 0 ? std::optional<std::int64_t>(count) : std::nullopt;
    Q_EMIT dockBadgeChanged();
}

void AppState::saveSettings() {
    try {
        settingsStore_.save(settings_);
    } catch (const std::exception& error) {
        setLastError("Could not save settings: " + errorMessage(error));
    }
    post([this, settings = settings_] { orchestrator_->updateSettings(settings); });
    syncWatcherWithSettings();
}

} // namespace kl
