#pragma once

// moc stops at some C++20 library headers (<compare>) and needs none of the engine's declarations.
#ifndef Q_MOC_RUN
#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KLFrames/FolderWatcher.h"
#include "KLPersistence/CrashRecords.h"
#include "KLPersistence/PendingIntakeStore.h"
#include "KLPersistence/QueueStore.h"
#include "KLPersistence/SecretsStore.h"
#include "KLPersistence/Settings.h"
#include "KLPersistence/UIState.h"
#include "KLPersistence/WritingRecords.h"
#include "KLPipeline/JobOrchestrator.h"
#include "KinologApp/QueueSaver.h"
#include "KinologApp/SerialWorker.h"
#endif

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace kl {

// What the application state asks of the job pipeline. The program's runner is a JobOrchestrator.
class JobRunner {
public:
    virtual ~JobRunner() = default;
    virtual void add(std::vector<Job> jobs) = 0;
    // Jobs that each run alone, one at a time, before every other job (JobOrchestrator::addRunningAlone).
    virtual void addRunningAlone(std::vector<Job> jobs) = 0;
    virtual void cancel(const Uuid& jobID) = 0;
    virtual void updateSettings(AppSettings settings) = 0;
};

// One folder watcher; the program's is a FolderWatcher. Both calls block until done.
class WatchedFolders {
public:
    virtual ~WatchedFolders() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Where the application state keeps its files and how it makes its runner and its watchers.
struct AppStateServices {
    // `recordWriting` notes what a job is about to write, in the per-user folder.
    using MakeRunner = std::function<std::unique_ptr<JobRunner>(
        AppSettings settings, std::shared_ptr<const SecretsStore> secrets, JobOrchestrator::UpdateHandler onUpdate,
        PipelineServices::RecordWriting recordWriting)>;
    using MakeWatcher = std::function<std::unique_ptr<WatchedFolders>(std::vector<std::filesystem::path> paths,
                                                                      std::vector<std::string> exclusionGlobs,
                                                                      double debounce, FolderWatcher::Emit report)>;
    using FindVideos = std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>& urls,
                                                                        std::stop_token stop)>;

    std::filesystem::path baseDirectory; // the per-user base folder; the files live in its "kinolog"
    MakeRunner makeOrchestrator;
    MakeWatcher makeWatcher;
    // The walk of intake, run on the intake thread; none means AppState::expandToVideos.
    FindVideos findVideos;
    // The clock that times the queue's saves; none means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Removes a kept hand-over's file, true when it is gone; none means PendingIntakeStore::remove.
    std::function<bool(const std::filesystem::path& record)> removeKeptHandOver;
    // Writes a kept hand-over's file, on the thread that keeps it, and throws the writing error; none
    // means PendingIntakeStore::add.
    std::function<void(const PendingIntakeStore& store, const Uuid& firstJobID, Date receivedAt,
                       std::span<const std::filesystem::path> paths)>
        writeKeptHandOver;
    // Encodes and writes a snapshot of the queue to the store's file, on the thread that saves the
    // queue, and throws the writing error; none means QueueStore::save.
    std::function<void(const QueueStore& store, const QueueSnapshot& snapshot)> saveQueue;

    // The user's base folder, a JobOrchestrator on the given pipeline and FolderWatchers.
    static AppStateServices real(PipelineServices pipeline = PipelineServices::real());
};

// The application's one shared state, owned by the main thread: the live settings, the window state,
// the jobs shown in the queue and the flags the windows react to. It owns the stores, the job
// orchestrator and the folder watcher. Every member but keepHandOver() is called on the main thread;
// the orchestrator's and the watcher's reports reach it as queued calls, in the order they were made,
// and are dropped once the object is gone. Each kind of change has its own signal, sent after the
// change.
//
// The saved queue and the launcher badge follow the list at most once per pass of the event loop:
// a change marks them, and one queued step asks for a save of the queue, announces the badge if its
// count moved and then makes the calls into the orchestrator, in the order they were asked for. The
// queue is encoded and written on a thread of its own (QueueSaver) from a snapshot that shares the
// jobs' saved forms, so that the windows answer however long the list is; saves are written in the
// order they are asked for, and one still waiting gives way to a newer one. A call into the
// orchestrator waits until the save that holds the list as it was asked for is on disk: new jobs are
// on disk before the orchestrator sees them. A job that becomes cancelled, done without a note of
// its writing, or failed after its note, is saved at once, and the change is shown (in jobs() and
// the badge) only once that save is on disk: coming back queued, it would be described again, or
// taken as written from its note (a done job with a note is recognised by it at the next start). Any
// other change of status waits while saves take more than a fifth of the time (at most a second
// apart), so that the disk is not kept busy with a long list.
//
// A job notes the sidecars it is about to write before it writes them (WritingRecords). Once the
// queue is saved with the job done, its note is removed; a start that finds the note of a job that
// comes back queued finishes its writing from the note and takes it as done instead of describing
// the clip again. A job that fails after its note may have written part of its sidecars: its note
// is removed on the job's own thread before its failure is reported, so that nothing of it is taken
// as written whenever the program ends.
//
// A program that died of a fault recorded the jobs it was running (CrashRecords): the start runs
// them alone, one at a time and before the others, and fails the job that was running alone with
// CrashRecords::crashedMessage, so that a clip that crashes the program cannot keep it from starting.
//
// The start-up reads what an earlier program left (the saved queue, the kept hand-overs, the notes,
// the crash records) on the intake thread, so that the windows answer however much there is; the result is taken in on
// the main thread, and restored() follows. Until then the queue is not saved and nothing is handed
// to the orchestrator; jobs listed meanwhile come after the restored ones and those of the kept
// hand-overs.
class AppState final : public QObject {
    Q_OBJECT

public:
    explicit AppState(AppStateServices services = AppStateServices::real(), QObject* parent = nullptr);
    // Stops the intake thread, the watcher and the orchestrator (running jobs stop without a report,
    // those writing their sidecars report first) before anything else, then saves the queue if a
    // change is not on disk yet and waits until every save is written. Files still in intake are
    // dropped: finishIntake() keeps them.
    ~AppState() override;

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The live settings. Editing them changes what new jobs record; only saveSettings() writes them
    // and hands them to the orchestrator and the watcher.
    const AppSettings& settings() const { return settings_; }
    void setSettings(AppSettings settings);

    // The window state. Every change saves the whole record; a failed save is ignored.
    const UIState& uiState() const { return uiState_; }
    void setUIState(UIState state);

    const std::vector<Job>& jobs() const { return jobs_; }

    const std::optional<Uuid>& selectedJobID() const { return selectedJobID_; }
    void setSelectedJobID(std::optional<Uuid> id);

    bool needsOnboarding() const { return needsOnboarding_; }
    void setNeedsOnboarding(bool value);

    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> message);

    bool watcherActive() const { return watcherActive_; }

    // The secrets file of the per-user folder, for the windows that edit API keys with stores of
    // their own. Creates the per-user folder when it is missing.
    std::filesystem::path secretsFileURL() const;
    // The folder of the library's semantic caches in the per-user folder; not created here.
    std::filesystem::path semanticIndexDirectory() const;

    bool pendingSearchFocus() const { return pendingSearchFocus_; }
    void setPendingSearchFocus(bool value);

    // The launcher badge: the number of queued and running jobs; absent when there are none. Always
    // current; dockBadgeChanged() follows once per pass of the event loop in which the count moved.
    std::optional<std::int64_t> dockBadge() const { return dockBadge_; }

    // The start-up step: decides on onboarding, removes what interrupted writes of the program left,
    // starts restoring and resubmitting the saved queue and taking in the hand-overs an earlier
    // program kept but did not save as jobs, and starts the watcher. The restoring ends on the main
    // thread after this returns, with restored(). Runs once per object; later calls do nothing, so no
    // job is handed over twice.
    //
    // A kept hand-over is taken in once: its jobs take their place after the saved queue, and from
    // the first save that holds them on it counts as taken in, whatever becomes of them and of the
    // removal of its file. A note whose job is not in the saved queue is matched to the kept
    // hand-overs' files by its clip: their jobs may have written before any saved queue listed them.
    // A damaged hand-over gives what can be read of it, and lastError says what was lost, once.
    void bootstrap();
    // For a program that ends before its start-up step ran: restores the saved queue and takes in the
    // kept hand-overs of an earlier program (finishIntake() waits for that), so that files handed over
    // meanwhile are saved after them, and does nothing else (no watcher, no onboarding decision).
    // Does nothing once the start-up step has run.
    void restoreForEnd();
    // True from the start-up step until what an earlier program left has been taken in.
    bool restoring() const { return restore_.has_value(); }
    // True while the saved queue lacks a change of the list (a change shown once it is saved
    // included) or a save of it is being written.
    bool savingQueue() const { return queueBehind_ || lastSaveWritten_ != lastSaveAsked_; }

    // The first step of the program's end: stops the orchestrator (running jobs stop without a
    // report and stay saved as they were, so they come back queued; a job writing its sidecars
    // finishes and reports done or failed) and takes in the updates it sent before it stopped. From
    // then on no job starts and nothing is handed to the orchestrator; jobs keep being listed and
    // saved.
    void stopRunner();

    // True for the mock, for a base URL that is empty, does not parse or names a local host, and for
    // a provider whose key is stored and not empty.
    static bool isProviderReady(const AppSettings& settings, const SecretsStore& secrets);

    // Saves the settings (a failure goes to lastError), then hands them to the orchestrator and
    // resyncs the watcher, whether or not the save worked.
    void saveSettings();

    // Intake: the given files with a video extension in the given order, and each given folder's
    // videos (recursively; hidden entries and symbolic links skipped; sorted by path), without
    // duplicates, become new queued jobs that are saved and handed to the orchestrator. The paths are
    // looked at on the intake thread, so that a large folder does not hold up the windows; the jobs
    // are added on the main thread when that ends, in the order of the calls.
    void enqueue(const std::vector<std::filesystem::path>& urls);

    // A later launch's hand-over, kept on disk until its jobs are in the saved queue.
    struct KeptHandOver {
        std::filesystem::path record;
        Uuid firstJobID;
    };
    // Keeps the files of a later launch on disk, so that they can be confirmed to it before they are
    // walked: if this program ends before their jobs are saved, the next start-up step queues them.
    // None when they could not be written; the error then goes to lastError, on the main thread.
    // Callable from any thread while this object exists: it only writes the file, which the
    // start-up's restore leaves to this program from before it is written, and posts the error.
    std::optional<KeptHandOver> keepHandOver(const std::vector<std::filesystem::path>& urls);
    // enqueue() for a kept hand-over: its first job takes the kept id, and the kept files are removed
    // once the queue has been saved with its jobs. The paths move to the intake thread.
    void enqueue(std::vector<std::filesystem::path> urls, const KeptHandOver& kept);
    // Waits until the start-up's restoring has ended and intake has looked at every path given so
    // far, adds the jobs it found, saves the queue at once and waits until it is written. For the end
    // of the program: nothing
    // handed over is lost to a quit while a large folder is still being walked. A failed save goes to
    // standard error as well, since no window is left to show it.
    void finishIntake();
    // The videos that enqueue() queues for the given paths. A stop request ends the walk early.
    static std::vector<std::filesystem::path> expandToVideos(const std::vector<std::filesystem::path>& urls,
                                                             std::stop_token stop = {});

    // Queues clips again from the library, overwriting their sidecars. Each candidate's `sourceURL`
    // is used as it is: the library hands over only sources that exist.
    template <class Candidates>
    void enqueueRerate(const Candidates& candidates) {
        std::vector<std::filesystem::path> sources;
        for (const auto& candidate : candidates) {
            sources.push_back(candidate.sourceURL);
        }
        enqueueRerateSources(sources);
    }

    // Sets the job back to queued (progress 0, no error, no result) and hands it over again.
    void retry(const Uuid& id);
    // Asks the orchestrator to cancel the job; the change comes back as an update.
    void cancel(const Uuid& id);
    // Removes the done jobs.
    void removeCompleted();

    // Replaces the folder watcher by one for the saved watch settings, or by none. Returns before the
    // old watcher has stopped and the new one started.
    void syncWatcherWithSettings();

Q_SIGNALS:
    void settingsChanged();
    void uiStateChanged();
    void jobsChanged();
    void selectedJobIDChanged();
    void needsOnboardingChanged(bool value);
    void lastErrorChanged();
    void watcherActiveChanged(bool value);
    void pendingSearchFocusChanged(bool value);
    void dockBadgeChanged();
    // What an earlier program left has been taken in (the start-up step, or restoreForEnd()).
    void restored();

private:
    // What the intake thread read and decided at the start, for the main thread to take in.
    struct Restored {
        std::vector<Job> jobs; // the saved queue, less the jobs finished from their notes
        std::shared_ptr<const SavedJobs> savedForms; // of `jobs`, made here rather than on the main thread
        bool jobsTakenOut = false;
        // Hand-overs known as taken in whose files stay; changed when it differs from the saved list.
        std::vector<Uuid> handOversTakenIn;
        bool handOversTakenInChanged = false;
        std::vector<Uuid> finishedNotes; // their writing is finished: removed once a save records it
        struct HandOver {
            KeptHandOver kept;
            std::vector<std::filesystem::path> videos; // less the clips finished from notes
        };
        std::vector<HandOver> handOvers; // to take in, oldest first
        std::optional<std::string> error;
        // Of the queued jobs, those that run alone first, in order.
        std::vector<Uuid> runAlone;
        // Jobs were failed as having crashed the program: the crash record goes once that is saved.
        bool crashFailures = false;
    };
    // Removes the leftovers of interrupted writes and starts the restoring on the intake thread.
    void beginRestore();
    // On the intake thread: reads the saved queue, the given kept hand-overs and the notes, walks the
    // hand-overs that are not yet taken in, finishes the writing of the jobs whose notes match and
    // removes the other notes and the files of hand-overs already taken in. `sidecarFolder` is the
    // settings' sidecar folder, where a listed job whose note says nothing may have left temporary files.
    static Restored restore(const QueueStore& queue, const WritingRecords& notes, const CrashRecords& crashes,
                            const std::optional<std::filesystem::path>& sidecarFolder,
                            std::vector<std::filesystem::path> records, const AppStateServices::FindVideos& findVideos,
                            const std::function<bool(const std::filesystem::path&)>& removeRecord,
                            const std::stop_token& stop);
    // Takes in the restoring's result once it is there.
    void takeRestored();
    void applyRestored(Restored restored);
    // Marks the saved queue as behind the list; the next flush saves it.
    void persistQueue();
    // Asks for a save of the queue now if it is behind the list.
    void saveQueueIfChanged();
    // The list's saved forms as they are now, reusing those of jobs that did not change since the
    // last snapshot; changes held until they are saved count as made.
    QueueSnapshot takeSnapshot();
    // A save has been written (or has failed): what waited for it follows. A failure goes to
    // lastError, and at the end of the program to standard error too.
    void queueWritten(const QueueSaver::Outcome& outcome);
    // Asks for a save if the queue is behind and waits until every save is written. For the end.
    void saveAndWait();
    // The once-per-pass step: asks for a save of the queue, announces the badge, then makes the
    // orchestrator calls whose save is on disk.
    void flush();
    void scheduleFlush();
    // Asks the orchestrator at a flush once the list as it is now is on disk; dropped once it is
    // stopped.
    void callRunner(std::function<void(JobRunner&)> call);
    // An update from the orchestrator; `noted` when it ends a run that had noted its writing.
    void applyJobUpdate(const Job& job, bool noted);
    // Puts the job in the list in place of its older state (or at its end) and tells of the change;
    // true when its status changed.
    bool showJob(const Job& job);
    // Shows the held changes that the save of the given number holds.
    void showHeldChanges(std::uint64_t savedUpTo);
    void updateDockBadge();
    // Keeps the count of unfinished jobs per source in step with one job entering (+1) or leaving
    // (-1) the list, or leaving (-1) and entering (+1) a status.
    void countActive(const Job& job, int delta);
    // Rebuilds the lookup tables after the list was replaced or shortened.
    void reindexJobs();
    EngineSnapshot currentEngineSnapshot() const;
    void appendNewJobs(const std::vector<std::filesystem::path>& sources,
                       const std::optional<OutputConfig>& outputOverride,
                       const std::optional<Uuid>& firstJobID = std::nullopt);
    void enqueueRerateSources(const std::vector<std::filesystem::path>& sources);
    // Hands the paths to the intake thread. The jobs of a watched file are added only if no job for
    // it is queued or running by then.
    void startIntake(std::vector<std::filesystem::path> urls, bool watchedFile,
                     std::optional<KeptHandOver> kept = std::nullopt);
    // Removes a kept hand-over's file; one that stays is remembered as taken in with the next save.
    void removeKeptHandOver(const KeptHandOver& kept);
    // Adds the jobs of the hand-overs whose walk has ended, in the order of the hand-overs, up to the
    // first one still being walked.
    void addWalkedIntake();
    // A clip as a file: device, inode, size, and the times of its last modification and change (in
    // nanoseconds), of which no user can set the last.
    struct ClipIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        friend bool operator==(const ClipIdentity&, const ClipIdentity&) = default;
    };
    // Each video's identity, in order; none for one that cannot be read.
    static std::vector<std::optional<ClipIdentity>> identitiesOf(const std::vector<std::filesystem::path>& videos);
    // Adds the jobs of one walked hand-over, less the clips that are still queued or being described
    // (for a watched file: any file with an unfinished job). `identities` are those of the videos
    // when they were walked; none: read now.
    void addIntake(std::vector<std::filesystem::path> videos, bool watchedFile,
                   const std::optional<KeptHandOver>& kept,
                   std::optional<std::vector<std::optional<ClipIdentity>>> identities = std::nullopt);
    bool hasActiveJob(const std::filesystem::path& source) const;
    void handleWatchedFile(const std::filesystem::path& url);
    // On the watcher thread: stops the running watcher, then starts `next` unless a later resync
    // came meanwhile.
    void runWatcherLifecycle(std::uint64_t generation, std::shared_ptr<WatchedFolders> next);
    void setWatcherActive(bool value);
    // Runs the call on the main thread once the work there now has returned, if this object still
    // exists then. Callable from any thread while this object exists.
    void post(std::function<void()> call);

    // What the walk of one hand-over found: the videos and their identities.
    struct Walked {
        std::vector<std::filesystem::path> videos;
        std::vector<std::optional<ClipIdentity>> identities;
    };
    // One hand-over to intake: what its walk found, once it has ended.
    struct IntakeRequest {
        std::future<Walked> videos;
        bool watchedFile = false;
        std::optional<KeptHandOver> kept;
    };

    const QPointer<AppState> self_{this}; // made on the main thread; copied by post() on any thread
    AppStateServices services_;
    std::deque<IntakeRequest> intakeRequests_; // main thread; in the order of the hand-overs
    std::unique_ptr<SerialWorker> intake_;

    AppSettings settings_;
    UIState uiState_;
    std::vector<Job> jobs_;
    std::optional<Uuid> selectedJobID_;
    bool needsOnboarding_ = false;
    std::optional<std::string> lastError_;
    bool watcherActive_ = false;
    bool pendingSearchFocus_ = false;
    std::optional<std::int64_t> dockBadge_;
    std::optional<std::int64_t> announcedDockBadge_; // what dockBadgeChanged() last told

    // The position of each job in jobs_, and the number of unfinished jobs of each source.
    std::map<Uuid, std::size_t> jobPositions_;
    std::map<std::filesystem::path, std::size_t> activeSources_;
    // The clip that intake last queued under each path (kept as long as the list holds a job of it):
    // handed over again while that path has an unfinished job and is still the same file, it is not
    // queued a second time.
    std::map<std::filesystem::path, ClipIdentity> queuedClips_;
    std::int64_t activeJobCount_ = 0;
    // Jobs whose run has written the note of its writing and has not ended yet; kept on the jobs'
    // threads.
    std::mutex notedJobsMutex_;
    std::set<Uuid> notedJobs_;

    bool queueBehind_ = false; // the saved queue lacks a change of jobs_
    bool saveAtOnce_ = false;  // ... and that change must not wait for the save interval
    // Jobs done after their note: their notes go once a save has recorded them done.
    std::set<Uuid> notesToRemove_;
    // The crash record goes once a save has recorded the jobs it failed.
    bool removeCrashRecord_ = false;
    // The jobs restored to run alone that have not finished yet; once none is left, the list of jobs
    // to run alone goes after the next save.
    std::set<Uuid> runningAlone_;
    bool removeRunAloneRecord_ = false;
    QTimer saveTimer_; // a status change waiting for its save
    std::chrono::steady_clock::time_point nextSaveAllowed_;
    // A save asked for and not yet known as written, with what waits for it.
    struct AskedSave {
        std::uint64_t number = 0;
        std::chrono::steady_clock::time_point askedAt;
        std::vector<KeptHandOver> kept; // their files go once it is written
        std::set<Uuid> notes;           // as notesToRemove_
        bool crashRecord = false;       // as removeCrashRecord_
        bool runAloneRecord = false;    // as removeRunAloneRecord_
    };
    std::deque<AskedSave> savesUnderWay_;
    std::uint64_t lastSaveAsked_ = 0;
    std::uint64_t lastSaveWritten_ = 0; // every save up to it is written, or failed
    // A change of a job that is shown once the save of the given number (0: not yet asked for) is on disk.
    struct HeldChange {
        Job job;
        std::uint64_t save = 0;
    };
    std::map<Uuid, HeldChange> heldChanges_;
    // The saved form of jobs_[i] at the last snapshot, for each i below its size.
    std::shared_ptr<const SavedJobs> savedForms_;
    bool flushPosted_ = false; // a flush is queued on the main thread
    bool ending_ = false;      // the program's end has begun: the orchestrator is gone
    struct RunnerCall {
        std::uint64_t afterSave = 0; // the save that must be written first
        std::function<void(JobRunner&)> call;
    };
    std::vector<RunnerCall> runnerCalls_; // in order

    // Touched only on watcherThread_ (and after it has been joined): starting a watcher lists its
    // folders and stopping one joins its thread, which a stalled network folder can hold up.
    std::shared_ptr<WatchedFolders> folderWatcher_;
    // Each resync takes the next number; a lifecycle step whose number is no longer the latest was
    // cancelled by a later resync.
    std::atomic<std::uint64_t> watcherGeneration_ = 0;
    std::unique_ptr<SerialWorker> watcherThread_;
    SettingsStore settingsStore_;
    UIStateStore uiStateStore_;
    std::shared_ptr<const SecretsStore> secrets_;
    QueueStore queueStore_;
    PendingIntakeStore pendingIntake_;
    // Kept by this program, not left by an earlier one: noted before their files are written, on any
    // thread.
    mutable std::mutex ownKeptHandOversMutex_;
    std::set<std::filesystem::path> ownKeptHandOvers_;
    std::vector<KeptHandOver> keptSavedWithNextQueue_; // their jobs are listed, not yet saved
    // Hand-overs taken in whose files could not be removed, saved with the queue so that no later
    // start takes them in again.
    std::vector<Uuid> handOversTakenIn_;
    std::optional<std::future<Restored>> restore_; // the start-up's restoring, until taken in
    std::shared_ptr<const WritingRecords> writingRecords_;
    CrashRecords crashRecords_;
    bool bootstrapped_ = false;
    std::unique_ptr<QueueSaver> queueSaver_;
    std::unique_ptr<JobRunner> orchestrator_;
};

} // namespace kl
