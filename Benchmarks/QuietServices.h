#pragma once

// An application state for the window benchmarks: its job runner and folder watchers do nothing.

#include "KinologApp/AppState.h"

#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kl::bench {

class SilentRunner final : public JobRunner {
public:
    void add(std::vector<Job>) override {}
    void addRunningAlone(std::vector<Job>) override {}
    void cancel(const Uuid&) override {}
    void updateSettings(AppSettings) override {}
};

class IdleWatcher final : public WatchedFolders {
public:
    void start() override {}
    void stop() override {}
};

// Services on the per-user base folder `base`; `report`, when given, receives the update handler
// that the orchestrator would call.
inline AppStateServices quietServices(const std::filesystem::path& base,
                                      JobOrchestrator::UpdateHandler* report = nullptr) {
    AppStateServices services;
    services.baseDirectory = base;
    services.makeOrchestrator = [report](AppSettings, std::shared_ptr<const SecretsStore>,
                                         JobOrchestrator::UpdateHandler onUpdate, PipelineServices::RecordWriting) {
        if (report != nullptr) {
            *report = std::move(onUpdate);
        }
        return std::make_unique<SilentRunner>();
    };
    services.makeWatcher = [](std::vector<std::filesystem::path>, std::vector<std::string>, double,
                              FolderWatcher::Emit) { return std::make_unique<IdleWatcher>(); };
    return services;
}

// The start-up step, returning once the saved queue has been taken in.
inline void startUp(AppState& state) {
    state.bootstrap();
    while (state.restoring()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace kl::bench
