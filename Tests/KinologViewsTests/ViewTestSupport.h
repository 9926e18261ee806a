#pragma once

#include "KLCore/Models/Job.h"
#include "KinologApp/AppState.h"
#include "Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace kl::test {

// The job pipeline as the views' tests see it: it records what the application state hands over.
struct RecordedRuns {
    std::vector<std::vector<Job>> added;
    std::vector<Uuid> cancelled;
};

// An application state on a temporary per-user folder whose orchestrator only records, so that a test
// reports job changes itself, exactly as the orchestrator would (from its callback, through a queued
// call to the main thread).
class ViewHarness {
public:
    ViewHarness();
    ~ViewHarness();

    AppState& appState() { return *appState_; }
    const RecordedRuns& runs() const { return *runs_; }
    const TemporaryFolder& folder() const { return folder_; }
    std::filesystem::path kinologFolder() const { return folder_.path() / "kinolog"; }

    // Reports a changed (or new) job as the orchestrator does and lets the main thread apply it.
    void report(const Job& job);
    // Reports without processing events: the update waits in the event queue.
    void post(const Job& job);

private:
    TemporaryFolder folder_;
    std::shared_ptr<RecordedRuns> runs_;
    JobOrchestrator::UpdateHandler onUpdate_;
    std::unique_ptr<AppState> appState_;
};

// A job in the given state for a video of that name under /videos.
Job makeJob(JobStatus status, const std::string& name, double progress = 0);

// A small complete description.
DescriptionResult sampleResult(const std::string& fileName = "clip.mp4");

// A JPEG of the given size with a colour gradient.
std::vector<std::uint8_t> jpegOfSize(int width, int height);

// Frames at 2.5 s steps, 320 x 180 pixels.
std::vector<ExtractedFrame> sampleFrames(std::size_t count);

// Runs the event loop until the condition holds or the time runs out; returns the condition.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Keeps every thread of Qt's shared pool busy while it lives, as when the pool's threads could not
// be started: work handed to the pool waits. Code that waits for such work would wait for ever, so a
// watchdog frees the pool after 30 s, and finish() then says that something waited.
class OccupiedSharedPool {
public:
    OccupiedSharedPool();
    ~OccupiedSharedPool();
    OccupiedSharedPool(const OccupiedSharedPool&) = delete;
    OccupiedSharedPool& operator=(const OccupiedSharedPool&) = delete;

    // Whether a task handed to the pool now would have to wait for a thread.
    static bool full();
    // Frees the pool; true when the watchdog had to.
    bool finish();

private:
    int threads_ = 0;
    std::counting_semaphore<> started_{0};
    std::counting_semaphore<> release_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread watchdog_;
};

// Saves a picture of the widget as <name>.png in the build tree's screenshot folder; returns its path.
std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name);

// Answers the next folder dialog of Qt's own that runs modally while this lives: it shows `directory`,
// selects `chosen`, keeps a screenshot named `screenshot` and presses the dialog's accept button. What
// the dialog offered is kept: its accept label and the button's text (both empty when it had no such
// button, and the dialog is then rejected).
class FolderDialogAnswer {
public:
    FolderDialogAnswer(std::filesystem::path directory, std::filesystem::path chosen, std::string screenshot,
                       QSize size = {});

    const QString& acceptLabel() const { return acceptLabel_; }
    const QString& buttonText() const { return buttonText_; }

private:
    QTimer poll_;
    QString acceptLabel_;
    QString buttonText_;
};

} // namespace kl::test
