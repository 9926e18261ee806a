/*
 * Lets view tests drive a real AppState without running jobs or watching folders. ViewHarness
 * gives it factories for a runner that records requests and a watcher that does nothing, and keeps
 * the update handler so that a test can play the part of the pipeline through post and report.
 * Fixed sample jobs, results and frames supply the data on show. The rest handles timing and
 * windows: waiting with a live event loop, blocking the shared thread pool, saving screenshots and
 * answering a modal folder dialog.
 */
#include "ViewTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>

namespace kl::test {
namespace {

// Runs nothing: requests are written to a record that it shares with the harness, so the record
// can still be read after AppState has destroyed its runner.
class RecordingRunner final : public JobRunner {
public:
    explicit RecordingRunner(std::shared_ptr<RecordedRuns> runs) : runs_(std::move(runs)) {}
    void add(std::vector<Job> jobs) override { runs_->added.push_back(std::move(jobs)); }
    // Goes into the same list as add, so the record does not tell the two kinds of request apart.
    void addRunningAlone(std::vector<Job> jobs) override { runs_->added.push_back(std::move(jobs)); }
    void cancel(const Uuid& jobID) override { runs_->cancelled.push_back(jobID); }
    void updateSettings(AppSettings) override {}

private:
    std::shared_ptr<RecordedRuns> runs_;
};

class IdleWatcher final : public WatchedFolders {
public:
    void start() override {}
    void stop() override {}
};

} // namespace

ViewHarness::ViewHarness() : folder_("kinolog-views"), runs_(std::make_shared<RecordedRuns>()) {
    AppStateServices services;
    services.baseDirectory = folder_.path();
    // AppState calls this when it needs a runner. The handler it passes is what post uses later,
    // and a further call replaces it. The capture of this ties the factory to the harness's
    // address.
    services.makeOrchestrator = [this](AppSettings, std::shared_ptr<const SecretsStore>,
                                       JobOrchestrator::UpdateHandler onUpdate, PipelineServices::RecordWriting) {
        onUpdate_ = std::move(onUpdate);
        return std::make_unique<RecordingRunner>(runs_);
    };
    services.makeWatcher = [](std::vector<std::filesystem::path>, std::vector<std::string>, double,
                              FolderWatcher::Emit) { return std::make_unique<IdleWatcher>(); };
    // Comes last because the factories above have to be in place before AppState can use them.
    appState_ = std::make_unique<AppState>(std::move(services));
}

// Destroys AppState first, while the folder, the record and the handler it may still use exist,
// whatever the order of the members.
ViewHarness::~ViewHarness() { appState_.reset(); }

// Calls the handler directly and processes no events, so a test can look at the state before the
// event loop has run. It needs a runner to have been made first.
void ViewHarness::post(const Job& job) { onUpdate_(job); }

void ViewHarness::report(const Job& job) {
    post(job);
    // The first round delivers what the update posted, so that a save started by it is seen by the
    // wait below. The round after the wait delivers what the end of the save posted.
    QCoreApplication::processEvents();
    // A change saved at once (a job done or cancelled) shows once its save of the queue is on disk.
    EXPECT_TRUE(waitUntil([this] { return !appState_->savingQueue(); }, 30000)) << "the queue's save did not end";
    QCoreApplication::processEvents();
}

// Each call draws a new id, so two jobs with equal arguments are still different jobs. Result,
// error and the other optional fields stay empty, and the path is just a name: no file is created.
Job makeJob(JobStatus status, const std::string& name, double progress) {
    EngineSnapshot snapshot{"anthropic", "Anthropic-compatible", "claude-sonnet-4-5", "standard", "adaptive"};
    return Job(Uuid::random(), std::filesystem::path("/videos") / name, status, progress, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, snapshot, Date::now());
}

// Tests compare against these values word for word, for example the one-line summary and the model
// id, so changing one here means changing the expected texts too.
DescriptionResult sampleResult(const std::string& fileName) {
    DescriptionResult result;
    result.schemaVersion = "1.0";
    result.source.filename = fileName;
    result.source.durationSeconds = 10;
    result.source.resolution = "640x360";
    result.source.frameRate = 25;
    result.source.codec = "avc1";
    result.source.fileSizeBytes = 1'234'567;
    result.source.describedAt = Date{768'000'000};
    result.engine = EngineMetadata{"anthropic", "claude-sonnet-4-5", 8, "adaptive"};
    result.summary = "A test pattern scrolls across the screen while a tone plays.";
    Shot shot;
    shot.timecode = "00:00:00.000";
    shot.shotType = "wide";
    shot.cameraMotion = "static";
    shot.framingNotes = "Coloured bars and a moving gradient.";
    shot.colorPalette = ColorPalette{{"#1E5AC8", "#F0B428"}, std::nullopt};
    result.shots.push_back(shot);
    result.global.overallSummaryOneLine = "Test pattern with a tone";
    result.global.themes = TextList{"test", "pattern"};
    return result;
}

std::vector<std::uint8_t> jpegOfSize(int width, int height) {
    // QImage leaves its pixels uninitialised; the gradient fill over the whole rectangle is what
    // makes the picture the same on each run.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(30, 90, 200));
    gradient.setColorAt(1, QColor(240, 180, 40));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    // The last two arguments are radii: at 320 × 180 the circle is centred on (160, 90) with
    // radius 45.
    painter.drawEllipse(QPoint(width / 2, height / 2), height / 4, height / 4);
    // Painting has to end before the image is encoded, and before it is destroyed at the end of
    // the function.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return {bytes.begin(), bytes.end()};
}

std::vector<ExtractedFrame> sampleFrames(std::size_t count) {
    std::vector<ExtractedFrame> frames;
    // Encoded once and copied into each frame. The frames differ in their times alone: 2.5, 5.0,
    // 7.5 seconds and so on.
    const std::vector<std::uint8_t> jpeg = jpegOfSize(320, 180);
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(ExtractedFrame{CMTimecode{2.5 * static_cast<double>(i + 1)}, jpeg, 320, 180});
    }
    return frames;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns at once, and one
    // that comes true during the last wait still counts.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        // Keeps the event loop running while it waits; a plain sleep would hold back the very
        // events that the condition may depend on.
        QTest::qWait(10);
    }
    return true;
}

// Gives the shared pool one blocking task per thread and returns once all of them run, so that
// work queued afterwards cannot start until finish.
OccupiedSharedPool::OccupiedSharedPool() {
    QThreadPool* pool = QThreadPool::globalInstance();
    threads_ = pool->maxThreadCount();
    for (int i = 0; i < threads_; ++i) {
        pool->start([this] {
            started_.release();
            release_.acquire();
        });
    }
    // Takes one signal per task. Without this wait a test could begin while some threads are still
    // free.
    for (int i = 0; i < threads_; ++i) {
        started_.acquire();
    }
    // Frees the pool after 30 seconds if finish has not been called, so a test that waits for pool
    // work ends with a failure rather than hanging.
    watchdog_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a finish that came before the wait began. The
        // release happens under the lock, so finish sees fired_ and does not release a second
        // time.
        if (!ended_.wait_for(lock, std::chrono::seconds(30), [this] { return finished_; })) {
            fired_ = true;
            release_.release(threads_);
        }
    });
}

OccupiedSharedPool::~OccupiedSharedPool() {
    finish();
    // The tasks use this object's semaphores, so they must have ended before the members go away.
    QThreadPool::globalInstance()->waitForDone();
}

bool OccupiedSharedPool::full() {
    QRunnable* probe = QRunnable::create([] {});
    // tryStart queues nothing: it refuses if no thread is free, and the probe then still belongs
    // to the caller. Once started, the pool deletes it.
    const bool started = QThreadPool::globalInstance()->tryStart(probe);
    if (!started) {
        delete probe;
    }
    return !started;
}

// May be called again, as the destructor does: later calls neither release nor join, and return
// the same answer. True means that the watchdog had to step in.
bool OccupiedSharedPool::finish() {
    {
        const std::lock_guard lock(mutex_);
        if (!finished_) {
            finished_ = true;
            if (!fired_) {
                release_.release(threads_);
            }
        }
    }
    // The lock is given up before this point, because the watchdog needs it to wake up and joining
    // while holding it would deadlock.
    ended_.notify_all();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    return fired_;
}

std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
    const std::filesystem::path folder = KINOLOG_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    // Layouts settle over a few rounds of posted events (a shown row asks its parents in turn).
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    widget.grab().save(QString::fromStdString(file.string()), "PNG");
    return file;
}

// Must exist before the dialog opens, since a modal dialog blocks its caller. The timer keeps
// firing inside the dialog's own event loop and acts on the first tick that finds a QFileDialog.
FolderDialogAnswer::FolderDialogAnswer(std::filesystem::path directory, std::filesystem::path chosen,
                                       std::string screenshot, QSize size) {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout,
                     [this, directory = std::move(directory), chosen = std::move(chosen),
                      screenshot = std::move(screenshot), size] {
                         auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                         if (dialog == nullptr) {
                             return;
                         }
                         // Stops before the screenshot is taken, as that processes events and a
                         // further tick would enter this code again.
                         poll_.stop();
                         acceptLabel_ = dialog->labelText(QFileDialog::Accept);
                         dialog->setDirectory(QString::fromStdString(directory.string()));
                         dialog->selectFile(QString::fromStdString(chosen.string()));
                         auto* buttons = dialog->findChild<QDialogButtonBox*>();
                         QPushButton* accept = buttons != nullptr ? buttons->button(QDialogButtonBox::Open) : nullptr;
                         // Without an Open button the dialog is rejected so that the blocked
                         // caller can go on, and the cleared label tells the test that nothing was
                         // accepted.
                         if (accept == nullptr) {
                             acceptLabel_.clear();
                             dialog->reject();
                             return;
                         }
                         buttonText_ = accept->text();
                         if (size.isValid()) {
                             dialog->resize(size);
                         }
                         // Has to come before the click, which closes the dialog.
                         saveScreenshot(*dialog, screenshot);
                         accept->click();
                     });
    poll_.start();
}

} // namespace kl::test
