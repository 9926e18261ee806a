#include "KLPipeline/JobOrchestrator.h"

#include "KLCore/BlindResponseDetector.h"
#include "KLCore/ByteBudget.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLDescription/DescriptionBuilder.h"
#include "KLDescription/FaceAttachment.h"
#include "KLPersistence/CrashRecords.h"
#include "KLPipeline/BackgroundCall.h"
#include "KLPipeline/JobEnrichment.h"
#include "KLVision/PromptBuilder.h"
#include "KLVision/URLSession.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <system_error>

namespace kl {
namespace {

constexpr double extractionShare = 0.4;
constexpr double framesReadyProgress = 0.45;
constexpr double modelAnsweredProgress = 0.85;
constexpr double visionTemperature = 0.2;

void throwIfStopped(std::stop_token stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

// Calls `ended` when it leaves its scope.
template <class Ended>
class OnExit {
public:
    explicit OnExit(Ended ended) : ended_(std::move(ended)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { ended_(); }

private:
    Ended ended_;
};

// Stops the side work of a run when the run leaves its scope.
class StopOnExit {
public:
    explicit StopOnExit(std::stop_source& source) : source_(source) {}
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;
    ~StopOnExit() { source_.request_stop(); }

private:
    std::stop_source& source_;
};

} // namespace

JobOrchestrator::JobOrchestrator(AppSettings settings, std::shared_ptr<const SecretsStore> secrets,
                                 UpdateHandler onUpdate, PipelineServices services)
    : secrets_(std::move(secrets)), onUpdate_(std::move(onUpdate)), services_(std::move(services)),
      settings_(std::make_shared<const AppSettings>(std::move(settings))) {}

JobOrchestrator::~JobOrchestrator() {
    std::list<Worker> workers;
    {
        const std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        for (auto& [id, run] : inFlight_) {
            run.stop.request_stop();
        }
        workers.swap(workers_);
    }
    // Leaving scope joins every worker; each ends as soon as its stopped run returns.
}

void JobOrchestrator::updateSettings(AppSettings settings) {
    auto shared = std::make_shared<const AppSettings>(std::move(settings));
    const std::lock_guard lock(mutex_);
    settings_ = std::move(shared);
}

void JobOrchestrator::add(std::vector<Job> jobs) { add(std::move(jobs), false); }

void JobOrchestrator::addRunningAlone(std::vector<Job> jobs) { add(std::move(jobs), true); }

void JobOrchestrator::add(std::vector<Job> jobs, bool alone) {
    // A job queued again replaces its earlier place in the queue instead of running twice; so does
    // the earlier of two copies in one call.
    std::map<Uuid, std::size_t> lastCopy;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        lastCopy.insert_or_assign(jobs[i].id(), i);
    }
    std::list<Worker> ended;
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const Job& other) { return lastCopy.contains(other.id()); });
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Uuid id = jobs[i].id();
            if (!inFlight_.contains(id)) {
                cancelled_.erase(id);
            }
            finished_.erase(id);
            current_.insert_or_assign(id, jobs[i]);
            if (lastCopy.at(id) == i) {
                if (alone) {
                    alone_.insert(id);
                } else if (!inFlight_.contains(id)) {
                    alone_.erase(id);
                }
                pending_.push_back(std::move(jobs[i]));
            }
        }
        ended = startWorkers();
    }
    // Leaving scope joins the workers that have ended, outside the lock.
}

void JobOrchestrator::cancel(const Uuid& jobID) {
    const std::lock_guard lock(mutex_);
    if (finished_.contains(jobID)) {
        return;
    }
    if (committed_.contains(jobID)) {
        return; // its sidecars are being written; the done or failed update follows at once
    }
    cancelled_.insert(jobID);
    if (const auto run = inFlight_.find(jobID); run != inFlight_.end()) {
        run->second.stop.request_stop();
    }
    std::erase_if(pending_, [&](const Job& job) { return job.id() == jobID; });
    if (!inFlight_.contains(jobID)) {
        alone_.erase(jobID);
    }
    if (const auto stored = current_.find(jobID); stored != current_.end()) {
        Job job = stored->second;
        job.status = JobStatus::cancelled;
        job.error = "Cancelled";
        deliver(job);
    }
}

std::optional<Job> JobOrchestrator::heldCopy(const Uuid& jobID) const {
    const std::lock_guard lock(mutex_);
    const auto stored = current_.find(jobID);
    return stored == current_.end() ? std::nullopt : std::optional<Job>(stored->second);
}

std::size_t JobOrchestrator::limit() const {
    return static_cast<std::size_t>(std::max<std::int64_t>(settings_->maxConcurrentJobs, 1));
}

std::deque<Job>::iterator JobOrchestrator::nextStartable() {
    if (shuttingDown_ || inFlight_.size() >= limit()) {
        return pending_.end();
    }
    if (!alone_.empty()) {
        // A job that runs alone starts once nothing runs, before every other job, and nothing starts
        // beside it.
        if (std::any_of(inFlight_.begin(), inFlight_.end(),
                        [&](const auto& run) { return alone_.contains(run.first); })) {
            return pending_.end();
        }
        const auto first =
            std::find_if(pending_.begin(), pending_.end(), [&](const Job& job) { return alone_.contains(job.id()); });
        if (first != pending_.end()) {
            return inFlight_.empty() ? first : pending_.end();
        }
    }
    // A job whose earlier run is still winding down waits for it; the jobs behind it may start.
    return std::find_if(pending_.begin(), pending_.end(),
                        [&](const Job& job) { return !inFlight_.contains(job.id()); });
}

std::optional<std::pair<Job, std::stop_token>> JobOrchestrator::takeStartable() {
    const auto position = nextStartable();
    if (position == pending_.end()) {
        return std::nullopt;
    }
    Job job = std::move(*position);
    pending_.erase(position);
    std::stop_token runStop = inFlight_[job.id()].stop.get_token();
    return std::pair(std::move(job), std::move(runStop));
}

std::list<JobOrchestrator::Worker> JobOrchestrator::startWorkers() {
    std::list<Worker> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->finished) {
            ended.splice(ended.end(), workers_, it);
        }
        it = next;
    }
    for (auto position = nextStartable(); position != pending_.end(); position = nextStartable()) {
        const Uuid id = position->id();
        const std::stop_token runStop = inFlight_[id].stop.get_token();
        Worker& worker = workers_.emplace_back();
        try {
            // The job is copied, so that it is still pending when no thread can be had.
            worker.thread = services_.startThread([this, job = *position, runStop, self = &worker]() mutable {
                workerLoop(std::move(job), runStop, self);
            });
        } catch (const std::system_error&) {
            // The system is out of threads: the job keeps its place for the next add() or run end.
            workers_.pop_back();
            inFlight_.erase(id);
            break;
        }
        pending_.erase(position);
    }
    return ended;
}

void JobOrchestrator::workerLoop(Job job, std::stop_token runStop, Worker* self) {
    // A decoder that runs out of stack on this thread is still recorded as crashing the program.
    const AlternateSignalStack signalStack;
    for (;;) {
        const Uuid id = job.id();
        {
            // From its first step to its last, the job is named if the program dies of a fault.
            const RunningJobs::Mark running(id, job.sourceURL);
            runJob(std::move(job), runStop);
        }
        std::optional<std::pair<Job, std::stop_token>> next;
        std::list<Worker> ended;
        bool idle = false;
        {
            const std::lock_guard lock(mutex_);
            inFlight_.erase(id);
            cancelled_.erase(id);
            committed_.erase(id);
            alone_.erase(id);
            next = takeStartable();
            ended = startWorkers();
            idle = !shuttingDown_ && inFlight_.empty() && pending_.empty();
            if (!next && !idle) {
                self->finished = true;
            }
        }
        ended.clear(); // joins the workers that ended before this one, outside the lock
        if (idle) {
            // The last run of the queue: what it used goes back, before the worker counts as ended,
            // so that no caller joining it waits for this. A job added meanwhile runs on a worker of
            // its own and takes new buffers.
            giveBack(GiveBack::buffersAndFreed);
            const std::lock_guard lock(mutex_);
            self->finished = true;
        }
        if (!next) {
            return;
        }
        job = std::move(next->first);
        runStop = std::move(next->second);
    }
}

std::shared_ptr<const AppSettings> JobOrchestrator::settingsNow() const {
    const std::lock_guard lock(mutex_);
    return settings_;
}

void JobOrchestrator::deliver(Job job) {
    if (onUpdate_) {
        onUpdate_(job);
    }
    const Uuid id = job.id();
    if (isTerminal(job.status)) {
        // The receiver has the frames, the description and the model's answer; a finished job's
        // status is all that is read here again.
        current_.erase(id);
        finished_.insert_or_assign(id, job.status);
        return;
    }
    current_.insert_or_assign(id, std::move(job));
}

bool JobOrchestrator::reportFromRun(Job job) {
    const std::lock_guard lock(mutex_);
    // A run past its last point of cancellation finishes and reports even while the orchestrator
    // goes: a clip whose sidecars are on disk must not come back queued.
    if (cancelled_.contains(job.id()) || (shuttingDown_ && !committed_.contains(job.id()))) {
        return false;
    }
    deliver(std::move(job));
    return true;
}

void JobOrchestrator::reportProgress(const Uuid& id, double progress) {
    const std::lock_guard lock(mutex_);
    if (shuttingDown_ || cancelled_.contains(id)) {
        return;
    }
    const auto stored = current_.find(id);
    // Only while extracting, and never backwards.
    if (stored == current_.end() || stored->second.status != JobStatus::extracting ||
        !(progress > stored->second.progress)) {
        return;
    }
    stored->second.progress = progress;
    if (onUpdate_) {
        onUpdate_(stored->second);
    }
}

JobOrchestrator::GiveBack JobOrchestrator::extractionEnded() {
    bool busy = false;
    {
        const std::lock_guard lock(mutex_);
        busy = --extracting_ > 0 || !pending_.empty();
    }
    if (busy) {
        // The pictures are taken again. What the buffers let go of while the work changed (large
        // pictures before small ones) stays with the heaps until handed back, so a queue kept busy
        // would hold it for good; handed back when it is much, it costs little.
        constexpr std::size_t muchFreed = std::size_t{64} << 20;
        return frameBuffers_.takeFreedBytes() >= muchFreed ? GiveBack::freed : GiveBack::nothing;
    }
    return GiveBack::buffersAndFreed;
}

void JobOrchestrator::giveBack(GiveBack what) {
    if (what == GiveBack::buffersAndFreed) {
        frameBuffers_.empty(); // a job started meanwhile makes buffers of its own
    }
    if (what != GiveBack::nothing) {
        returnFreedMemory();
    }
}

std::jthread JobOrchestrator::giveBackBeside(GiveBack what, bool onlyTheModelLeft) noexcept {
    if (what == GiveBack::nothing) {
        return {};
    }
    try {
        return std::jthread([this, what, onlyTheModelLeft](std::stop_token runEnded) {
            // A hand-back walks the heaps and slows whatever the process does meanwhile, the last
            // steps of a run whose model answers at once among them. Faces,
            // on-screen text and sound go on after the frames, and what they hold would come on top
            // of the idle pictures, so these go back at once beside them; before a model call alone
            // they wait a moment.
            if (what == GiveBack::buffersAndFreed && onlyTheModelLeft) {
                try {
                    sleepInterruptibly(handBackDelay, runEnded);
                } catch (const CancellationError&) {
                    return; // the run ended first
                }
            }
            giveBack(what);
        });
    } catch (...) {
        giveBack(what);
        return {};
    }
}

void JobOrchestrator::runJob(Job job, std::stop_token stop) {
    const Uuid id = job.id();
    const std::shared_ptr<const AppSettings> startSettings = settingsNow();
    job.engineSnapshot = JobEnrichment::currentEngineSnapshot(*startSettings);
    job.status = JobStatus::extracting;
    job.progress = 0;
    if (!reportFromRun(job)) {
        return; // cancelled before it started
    }
    // The work that does not need the frames runs beside their extraction: the hash and the audio for
    // the transcript on threads of their own, faces and on-screen text on the pool as each frame is
    // finished. All of it stops with the run, and at the latest when the run ends, whichever way.
    std::stop_source sideStop;
    const std::stop_callback forwardStop(stop, [&sideStop] { sideStop.request_stop(); });
    const std::stop_token side = sideStop.get_token();
    const std::filesystem::path sourceURL = job.sourceURL;
    try {
        JobEnrichment::FrameAnalysis analysis(*startSettings, services_, framePool_, frameBuffers_, side);
        BackgroundCall<std::optional<std::string>> hash(
            [&] { return JobEnrichment::hashOf(sourceURL, services_, side); });
        std::optional<BackgroundCall<std::optional<JobEnrichment::PreparedAudio>>> audio;
        if (startSettings->transcriptionEnabled) {
            audio.emplace(
                [&] { return JobEnrichment::prepareAudio(sourceURL, *startSettings, *secrets_, services_, side); });
        }
        std::optional<BackgroundCall<std::optional<TranscriptInfo>>> transcription;
        // What the extraction's end gives back goes back beside the rest of the run; the run ends
        // once it has.
        std::jthread givingBack;
        const StopOnExit stopSideWork{sideStop}; // destroyed first: the work above stops before it is joined

        auto extracted = [&] {
            {
                const std::lock_guard lock(mutex_);
                ++extracting_;
            }
            const bool onlyTheModelLeft = !startSettings->faceDetectionEnabled && !startSettings->ocrEnabled &&
                                          !startSettings->transcriptionEnabled;
            const int unwinding = std::uncaught_exceptions();
            const OnExit ended([this, &givingBack, onlyTheModelLeft, unwinding] {
                const GiveBack what = extractionEnded();
                if (std::uncaught_exceptions() > unwinding) {
                    // A failed extraction, perhaps one the system refused memory: what its pictures
                    // held goes back before the next job starts, or that job would find less memory
                    // than it would alone.
                    giveBack(GiveBack::buffersAndFreed);
                    return;
                }
                givingBack = giveBackBeside(what, onlyTheModelLeft);
            });
            return services_.extractFrames(
                job.sourceURL, startSettings->sampling,
                [this, id](double fraction) { reportProgress(id, fraction * extractionShare); },
                [&analysis](std::size_t index, const ExtractedFrame& frame) { analysis.add(index, frame); },
                frameBuffers_, stop);
        }();
        throwIfStopped(stop);
        job.frames = std::move(extracted.frames);
        const std::vector<ExtractedFrame>& frames = *job.frames;
        job.status = JobStatus::calling;
        job.progress = framesReadyProgress;
        if (!reportFromRun(job)) {
            return;
        }

        // The first step that can fail the job after the frames: the file's attributes.
        const std::optional<std::int64_t> attributeSize = services_.fileSize(job.sourceURL);
        if (audio) {
            // Sent only once the frames are there: a job that fails before never uploads its sound.
            transcription.emplace([&]() -> std::optional<TranscriptInfo> {
                const std::optional<JobEnrichment::PreparedAudio> prepared = audio->get();
                return prepared ? JobEnrichment::transcribe(*prepared, *startSettings, side) : std::nullopt;
            });
        }
        std::optional<GPS> gps = JobEnrichment::locate(extracted.meta, *settingsNow(), services_, stop);
        JobEnrichment::FrameAnalysis::Result found = analysis.finish();
        throwIfStopped(stop);
        const SourceMetadata source =
            JobEnrichment::sourceMetadata(job.sourceURL, extracted.meta, attributeSize, std::move(gps), hash.get());
        const std::optional<TranscriptInfo> transcript = transcription ? transcription->get() : std::nullopt;
        throwIfStopped(stop);
        const JobEnrichment::FaceMap& faces = found.faces;
        const JobEnrichment::TextMap& texts = found.texts;
        const std::shared_ptr<const VisionProvider> provider = services_.buildProvider(*settingsNow(), *secrets_);

        const auto promptSettings = settingsNow();
        const std::string systemPrompt = PromptBuilder::systemPrompt(promptSettings->promptProfile);
        const std::string userPrompt =
            PromptBuilder::userPrompt(static_cast<std::int64_t>(frames.size()), source,
                                      transcript ? std::optional<std::string>(transcript->text) : std::nullopt);

        const auto callSettings = settingsNow();
        const VisionRequest request{systemPrompt,
                                    userPrompt,
                                    frames,
                                    source,
                                    callSettings->sampling.strategy,
                                    callSettings->maxOutputTokens,
                                    visionTemperature};
        const VisionResponse response = provider->describe(request, stop);
        throwIfStopped(stop);

        {
            // From here to the end the run is past cancelling: a cancel now finds it committed.
            const std::lock_guard lock(mutex_);
            if (shuttingDown_ || cancelled_.contains(id)) {
                return;
            }
            committed_.insert(id);
            job.rawResponse = response.rawText;
            job.status = JobStatus::writing;
            job.progress = modelAnsweredProgress;
            deliver(job);
        }

        const auto writeSettings = settingsNow();
        const EngineMetadata engine{Text(provider->providerId()), Text(response.modelId),
                                    static_cast<std::int64_t>(frames.size()),
                                    Text(rawValue(writeSettings->sampling.strategy))};
        DescriptionResult result = DescriptionBuilder::build(response.rawText, source, engine, transcript);
        result = attachFaces(std::move(result), faces);
        result = attachOnScreenText(std::move(result), texts);
        if (BlindResponseDetector::looksBlind(result)) {
            throw KLError::modelAppearsBlind(response.modelId);
        }
        const OutputConfig output = job.outputOverride.value_or(writeSettings->output);
        // The poster is the middle frame, planned and noted with the sidecars.
        const std::span<const std::uint8_t> poster =
            frames.empty() ? std::span<const std::uint8_t>() : std::span(frames[frames.size() / 2].jpegData);
        const SidecarPlan plan = services_.planSidecars(result, job.sourceURL, output, poster);
        // The note first, naming the temporary files before any exists; then the sidecars' bytes,
        // each to its temporary file; then the renames. A kill at any moment thus leaves no temporary
        // file beside the clip that no note names, and a start can finish what the note describes.
        if (!plan.failure && services_.recordWriting) {
            try {
                services_.recordWriting(id, job.sourceURL, plan);
            } catch (const std::exception&) {
                // The note only spares a second description after a crash; the description itself
                // is still written, and a per-user folder that takes no file shows in the queue's
                // own save.
            }
        }
        services_.writeSidecars(plan);
        job.result = std::move(result);
        job.status = JobStatus::done;
        job.progress = 1.0;
        reportFromRun(std::move(job));
    } catch (const CancellationError&) {
        // The cancel has been reported already.
    } catch (const std::exception& error) {
        job.status = JobStatus::failed;
        job.error = errorMessage(error);
        reportFromRun(std::move(job));
    }
}

} // namespace kl
