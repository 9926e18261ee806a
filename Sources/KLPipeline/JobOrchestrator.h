#pragma once

#include "KLCore/ByteBudget.h"
#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KLPersistence/SecretsStore.h"
#include "KLPersistence/Settings.h"
#include "KLPipeline/FramePool.h"
#include "KLPipeline/PipelineServices.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace kl {

// Runs the description queue: takes jobs, runs up to max(maxConcurrentJobs, 1) of them at once,
// first in first out, each through extraction, enrichment, the model call, building and writing,
// and reports a full copy of a job after every change.
//
// Calls never wait for a running job: every operation holds the orchestrator's lock only for a short
// bookkeeping step. Runs happen on worker threads that the orchestrator owns, started on demand: one
// per job that may start, never more, and a worker goes on with the next startable job before it
// ends. A worker that cannot be created leaves its job pending until the next add() or run end.
// Destroying the orchestrator stops every run and joins the workers without reporting the stopped
// jobs; a run already writing its sidecars finishes and reports done or failed before it returns.
//
// The queue owns the buffers its runs make frames in, so that describing takes memory once, not for
// every frame. When the last run ends with nothing pending, the buffers are freed and the freed
// memory is handed back to the system (returnFreedMemory): an idle queue keeps nothing of its work.
// So are they, and what the decoders freed, when a run's extraction ends with no other run extracting
// and no job waiting: the pictures are not taken again before the next job, and the faces, text and
// model call that follow do not hold their memory beside their own.
// While jobs go on, the buffers follow the work (FrameBuffers); when a run's extraction ends and they
// have let much go since the last such point, the freed memory is handed back then.
// What an extraction's end gives back goes back on a thread of the run's own, beside the rest of the
// run: a walk of the heaps takes tens of milliseconds that the job need not wait for. When it is the
// buffers of the queue's last extraction and only the model call is left of the run, that thread
// waits handBackDelay first, and a run that ends by then leaves them to the idle queue (or to the job
// that came in).
class JobOrchestrator {
public:
    static constexpr std::chrono::milliseconds handBackDelay{200};

    // Receives every changed job. It is called on a worker thread or on the thread of cancel(), while
    // the orchestrator's lock is held, so that one job's updates arrive in order: it must not block
    // and must not call back into the orchestrator.
    using UpdateHandler = std::function<void(const Job&)>;

    JobOrchestrator(AppSettings settings, std::shared_ptr<const SecretsStore> secrets, UpdateHandler onUpdate,
                    PipelineServices services = PipelineServices::real());
    ~JobOrchestrator();
    JobOrchestrator(const JobOrchestrator&) = delete;
    JobOrchestrator& operator=(const JobOrchestrator&) = delete;

    // Replaces the settings copy. Runs read it at the start of every later stage; a new limit takes
    // effect at the next add() or run end.
    void updateSettings(AppSettings settings);

    // Appends the jobs to the pending list in order (a job whose id is known replaces the stored
    // copy) and starts what the limit allows. Sends no update itself.
    void add(std::vector<Job> jobs);
    // add() for jobs that each run alone, one at a time, in order, before every other job: no other
    // job starts while one of them waits or runs. For the jobs that were running when the program
    // crashed, so that the one that crashes it again is the only one running then.
    void addRunningAlone(std::vector<Job> jobs);

    // Cancels a pending or running job: it is reported cancelled with the error "Cancelled" at once,
    // and its run, if any, stops and reports nothing more. A finished job, or one whose sidecars are
    // being written, is left alone.
    void cancel(const Uuid& jobID);

    // The whole copy of a job that the orchestrator holds, for checks: present while the job is queued
    // or running, absent once it has finished and for an id it never saw.
    std::optional<Job> heldCopy(const Uuid& jobID) const;

    // The buffers the runs make their frames in, for checks.
    const FrameBuffers& frameBuffers() const { return frameBuffers_; }

private:
    struct Run {
        std::stop_source stop;
    };

    struct Worker {
        std::jthread thread;
        // Set by the worker itself, under the lock, as the last thing it does.
        bool finished = false;
    };

    // Runs `job`, then every startable job after it, until none is left. `self` is its own entry.
    void workerLoop(Job job, std::stop_token runStop, Worker* self);
    // Starts a worker for every job that may start now; the caller holds the lock. Stops at the
    // first worker that cannot be created, whose job stays pending. Returns the entries of workers
    // that have ended, for the caller to join once it has released the lock.
    std::list<Worker> startWorkers();
    std::size_t limit() const;
    // The first pending job that may start now; the end of the pending list when there is none.
    std::deque<Job>::iterator nextStartable();
    // That job, taken out of the pending list and entered as in flight, with its run's token.
    std::optional<std::pair<Job, std::stop_token>> takeStartable();

    void add(std::vector<Job> jobs, bool alone);
    void runJob(Job job, std::stop_token stop);
    // What goes back to the system when a run's extraction ends, or when the queue goes idle.
    enum class GiveBack { nothing, freed, buffersAndFreed };
    // Notes that a run's extraction has ended, whichever way, and says what goes back: the buffers
    // and what was freed when it was the last one and no job waits, what the buffers let go of when
    // that is much.
    GiveBack extractionEnded();
    void giveBack(GiveBack what);
    // Gives it back on a thread of its own, joined when the returned thread goes; here when no thread
    // can be had. When only the model call is left of the run, the buffers of the queue's last
    // extraction go after handBackDelay, unless the run has ended by then.
    std::jthread giveBackBeside(GiveBack what, bool onlyTheModelLeft) noexcept;
    // Delivers a job and keeps its copy, or only its status once it has finished; the caller holds
    // the lock.
    void deliver(Job job);
    // Delivers and stores the run's copy unless the job was cancelled, or the orchestrator is going
    // and the run is not past its last point of cancellation; false when it is not delivered.
    bool reportFromRun(Job job);
    void reportProgress(const Uuid& id, double progress);
    // The settings as they are now; shared, since every stage of every run reads them.
    std::shared_ptr<const AppSettings> settingsNow() const;

    const std::shared_ptr<const SecretsStore> secrets_;
    const UpdateHandler onUpdate_;
    const PipelineServices services_;
    // Face detection and text recognition of every run; outlives the workers below. One thread per
    // processor, at least 2 and at most 8: each keeps a recogniser of some 10 MB.
    FramePool framePool_{std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)};
    // What the runs make frames in; emptied when the queue goes idle.
    FrameBuffers frameBuffers_;

    mutable std::mutex mutex_;
    std::shared_ptr<const AppSettings> settings_;
    std::deque<Job> pending_;
    std::map<Uuid, Run> inFlight_;
    // The latest copy of every job that is queued or running.
    std::map<Uuid, Job> current_;
    // Every job that has finished, with the status it ended with, for as long as the process lives: a
    // later cancel of one of them does nothing. The receiver was sent the whole job; nothing else of
    // it is ever read here again, so nothing else is kept.
    std::map<Uuid, JobStatus> finished_;
    std::set<Uuid> cancelled_;
    // Jobs waiting or running that run alone (addRunningAlone).
    std::set<Uuid> alone_;
    // Runs past their last point of cancellation: from the writing update to their end.
    std::set<Uuid> committed_;
    // Runs extracting their frames now.
    std::size_t extracting_ = 0;
    bool shuttingDown_ = false;
    // A list, so that a worker's entry stays where it is while others come and go.
    std::list<Worker> workers_;
};

} // namespace kl
