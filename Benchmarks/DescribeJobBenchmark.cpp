// One whole job on a long clip: the real orchestrator and services, the mock model, real sidecars and
// default settings, once as they are and once with faces and on-screen text on; against the ffmpeg
// program grabbing the same frames (one `ffmpeg -ss T -i clip -frames:v 1` per frame, four at a time)
// in the same run. A job's time runs from its hand-over to its last update; the memory hand-backs that
// follow it are waited for before the next job and shown apart. Prints where the time of the last job
// of each kind went, the peak memory of the process, and the two ratios last.
//
// It runs as a user's program does, without OpenMP variables: when it is started with any, it starts
// itself again without them and says so (the OpenMP runtime reads them when it loads).

#include "KLCore/ByteBudget.h"
#include "KLCore/Models/Job.h"
#include "KLFrames/FFmpegBridge.h"
#include "KLPipeline/JobOrchestrator.h"
#include "KLPipeline/PipelineServices.h"

#include "BenchmarkMain.h"
#include "LongClip.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace kl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// When each service call of a job began and ended, in seconds since the job was handed over.
class Timeline {
public:
    void start() {
        const std::lock_guard lock(mutex_);
        epoch_ = Clock::now();
        spans_.clear();
    }

    void record(const std::string& stage, Clock::time_point begin, Clock::time_point end) {
        const std::lock_guard lock(mutex_);
        spans_.push_back({stage, seconds(begin), seconds(end)});
    }

    // One line per stage in the order they began: calls, first start, last end and time spent in them.
    void print(const char* title) const {
        const std::lock_guard lock(mutex_);
        struct Stage {
            int calls = 0;
            double from = 1e300;
            double to = 0;
            double busy = 0;
        };
        std::map<std::string, Stage> stages;
        for (const Span& span : spans_) {
            Stage& stage = stages[span.stage];
            ++stage.calls;
            stage.from = std::min(stage.from, span.begin);
            stage.to = std::max(stage.to, span.end);
            stage.busy += span.end - span.begin;
        }
        std::vector<std::pair<std::string, Stage>> ordered(stages.begin(), stages.end());
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.second.from < b.second.from; });
        std::printf("where the time went, %s (seconds since the job was handed over):\n", title);
        std::printf("  %-16s %5s %8s %8s %8s\n", "stage", "calls", "from", "to", "busy");
        for (const auto& [name, stage] : ordered) {
            std::printf("  %-16s %5d %8.3f %8.3f %8.3f\n", name.c_str(), stage.calls, stage.from, stage.to, stage.busy);
        }
    }

private:
    struct Span {
        std::string stage;
        double begin = 0;
        double end = 0;
    };
    double seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - epoch_).count(); }

    mutable std::mutex mutex_;
    Clock::time_point epoch_;
    std::vector<Span> spans_;
};

Timeline timeline;

// The service, recording each call's span under `stage`, also when it throws.
template <class R, class... Args>
std::function<R(Args...)> timed(const std::string& stage, std::function<R(Args...)> service) {
    return [stage, service = std::move(service)](Args... args) -> R {
        struct Span {
            const std::string& stage;
            Clock::time_point begin = Clock::now();
            ~Span() { timeline.record(stage, begin, Clock::now()); }
        } span{stage};
        return service(std::forward<Args>(args)...);
    };
}

class TimedProvider final : public VisionProvider {
public:
    explicit TimedProvider(std::shared_ptr<const VisionProvider> inner) : inner_(std::move(inner)) {}
    std::string providerId() const override { return inner_->providerId(); }
    std::string modelId() const override { return inner_->modelId(); }
    VisionResponse describe(const VisionRequest& request, std::stop_token stop) const override {
        const auto begin = Clock::now();
        VisionResponse response = inner_->describe(request, stop);
        timeline.record("model", begin, Clock::now());
        return response;
    }

private:
    std::shared_ptr<const VisionProvider> inner_;
};

// The thread the last job ran on: the one that extracted its frames.
std::mutex jobThreadMutex;
std::thread::id lastJobThread;

void noteJobThread() {
    const std::lock_guard lock(jobThreadMutex);
    lastJobThread = std::this_thread::get_id();
}

std::thread::id jobThread() {
    const std::lock_guard lock(jobThreadMutex);
    return lastJobThread;
}

PipelineServices timedServices() {
    PipelineServices s = PipelineServices::real();
    s.extractFrames = [extract = timed("frames", s.extractFrames)](auto&&... arguments) {
        noteJobThread();
        return extract(std::forward<decltype(arguments)>(arguments)...);
    };
    s.detectFaces = timed("faces", s.detectFaces);
    s.recognizeText = timed("text", s.recognizeText);
    s.fileSize = timed("file size", s.fileSize);
    s.geocode = timed("geocode", s.geocode);
    s.sha256 = timed("sha256", s.sha256);
    s.hasAudioTrack = timed("audio track", s.hasAudioTrack);
    s.extractAudio = timed("audio", s.extractAudio);
    s.planSidecars = timed("sidecar content", s.planSidecars);
    s.writeSidecars = timed("sidecars", s.writeSidecars);
    s.buildProvider = [build = s.buildProvider](const AppSettings& settings, const SecretsStore& secrets) {
        return std::shared_ptr<const VisionProvider>(std::make_shared<TimedProvider>(build(settings, secrets)));
    };
    return s;
}

// The clip in a folder of its own, where its sidecars are written.
struct Workspace {
    Workspace() {
        folder = fs::temp_directory_path() / ("kinolog-job-benchmark-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        video = folder / "clip-1080p-10min.mp4";
        std::error_code error;
        fs::create_hard_link(bench::longClip("mp4"), video, error);
        if (error) {
            fs::create_symlink(bench::longClip("mp4"), video);
        }
    }
    ~Workspace() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
    fs::path folder;
    fs::path video;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// The frame times of the last finished job.
std::vector<double> grabbedTimes;

AppSettings jobSettings(bool facesAndText) {
    AppSettings settings;
    settings.providerId = "mock";
    settings.faceDetectionEnabled = facesAndText;
    settings.ocrEnabled = facesAndText;
    return settings;
}

// What finished work used goes back to the system beside the job's last steps when they go on, and
// when the queue goes idle, after the job's last update. A clip that the user adds later finds that
// done, so each job here waits for it before the next begins; the job's time ends at its last
// update, as the user sees it, and the wait after it is shown beside.
class HandBacks {
public:
    HandBacks() { system_ = replaceMemoryReturner(&handBack); }

    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return threads_.size();
    }
    // Waits for a hand-back on `thread` after the first `count`.
    void waitForOneOn(std::thread::id thread, std::size_t count) {
        std::unique_lock lock(mutex_);
        handedBack_.wait(lock, [&] {
            return std::find(threads_.begin() + static_cast<std::ptrdiff_t>(count), threads_.end(), thread) !=
                   threads_.end();
        });
    }

private:
    static void handBack();

    static inline MemoryReturner system_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::condition_variable handedBack_;
    static inline std::vector<std::thread::id> threads_;
};

void HandBacks::handBack() {
    const auto begin = Clock::now();
    system_();
    timeline.record("hand-back", begin, Clock::now());
    {
        const std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    handedBack_.notify_all();
}

// The jobs' queue. The program makes one orchestrator when it starts and keeps it while it runs
// (AppState), so every job after the first finds the frame pool's threads there with what they loaded
// on first use (a text recogniser each); so does every job here after the warm-up.
class Queue {
public:
    Queue()
        : orchestrator_(
              jobSettings(false), std::make_shared<const SecretsStore>(workspace().folder / "secrets.json"),
              [this](const Job& job) {
                  if (isTerminal(job.status)) {
                      const std::lock_guard lock(mutex_);
                      last_ = job;
                      ended_.notify_all();
                  }
              },
              timedServices()) {}

    // Runs one job with these settings and returns it as it ended, at its last update.
    Job describe(const AppSettings& settings) {
        {
            const std::lock_guard lock(mutex_);
            last_.reset();
        }
        orchestrator_.updateSettings(settings);
        handedBack_ = handBacks_.count();
        timeline.start();
        orchestrator_.add({Job(Uuid::random(), workspace().video, JobStatus::queued, 0.0)});
        Job ended = [&] {
            std::unique_lock lock(mutex_);
            ended_.wait(lock, [&] { return last_.has_value(); });
            return *last_;
        }();
        if (ended.status != JobStatus::done) {
            throw std::runtime_error("the job ended " + std::string(rawValue(ended.status)) + ": " +
                                     ended.error.value_or(""));
        }
        return ended;
    }

    // Waits until the last job's work has been handed back: last of all, the idle queue hands back on
    // the thread that ran the job (before it, a run that goes on hands back its extraction's beside).
    void settle() { handBacks_.waitForOneOn(jobThread(), handedBack_); }

private:
    HandBacks handBacks_;
    std::size_t handedBack_ = 0; // hand-backs before the last job was added
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<Job> last_;
    JobOrchestrator orchestrator_; // last: gone before what its updates reach
};

Queue& queue() {
    static Queue q;
    return q;
}

// Notes the frame times of a finished job for the ffmpeg program to grab.
void noteGrabbedTimes(const Job& job) {
    grabbedTimes.clear();
    for (const ExtractedFrame& frame : *job.frames) {
        grabbedTimes.push_back(frame.timecode.seconds);
    }
}

void BM_Job(benchmark::State& state, bool facesAndText) {
    const AppSettings settings = jobSettings(facesAndText);
    double settling = 0;
    for (auto _ : state) {
        try {
            noteGrabbedTimes(queue().describe(settings));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        state.PauseTiming();
        const auto done = Clock::now();
        queue().settle();
        settling += std::chrono::duration<double, std::milli>(Clock::now() - done).count();
        state.ResumeTiming();
    }
    state.counters["hand-back after done (ms)"] = settling / static_cast<double>(state.iterations());
    timeline.print(facesAndText ? "faces and on-screen text on" : "default settings");
}

// The ffmpeg program grabbing the job's frames, one run per frame, four runs at a time.
void BM_FFmpegGrabs(benchmark::State& state) {
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 600);
    const fs::path output = workspace().folder / "grabs";
    fs::create_directories(output);
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> runners;
            for (int lane = 0; lane < 4; ++lane) {
                runners.emplace_back([&] {
                    for (std::size_t i = next++; i < grabbedTimes.size(); i = next++) {
                        const std::string time = std::to_string(grabbedTimes[i]);
                        const fs::path picture = output / ("frame" + std::to_string(i) + ".jpg");
                        const ProcessResult run =
                            bridge.runFFmpeg({"-v", "error", "-y", "-ss", time, "-i", workspace().video.string(),
                                              "-frames:v", "1", picture.string()});
                        if (run.exitStatus != 0) {
                            failed = true;
                        }
                    }
                });
            }
        }
        if (failed || grabbedTimes.empty()) {
            state.SkipWithError("the ffmpeg program failed, or no job ran before");
            return;
        }
    }
    state.counters["frames"] = static_cast<double>(grabbedTimes.size());
}

BENCHMARK_CAPTURE(BM_Job, defaults, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FFmpegGrabs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Job, facesAndText, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The most memory the process held at once, in MB.
double peakMemoryMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

bool isOpenMPVariable(std::string_view entry) { return entry.starts_with("OMP_") || entry.starts_with("GOMP_"); }

// Replaces this process with the same program and arguments, without the OpenMP variables of its
// environment. Returns true when there are none, false when starting again failed.
bool dropOpenMPVariables(char** argv) {
    std::vector<char*> kept;
    std::string dropped;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (isOpenMPVariable(*entry)) {
            dropped += std::string(dropped.empty() ? "" : ", ") + *entry;
        } else {
            kept.push_back(*entry);
        }
    }
    if (dropped.empty()) {
        std::printf("OpenMP variables: none set, as in a user's environment\n");
        return true;
    }
    std::printf("OpenMP variables %s set: running again without them\n", dropped.c_str());
    std::fflush(stdout);
    kept.push_back(nullptr);
    ::execve("/proc/self/exe", argv, kept.data());
    std::printf("could not run again: %s\n", std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (!dropOpenMPVariables(argv)) {
        return 1;
    }
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    kl::bench::makeLongClips();
    // One job first, so that the clip is in the page cache for every run below and the recognisers
    // are loaded.
    try {
        noteGrabbedTimes(queue().describe(jobSettings(true)));
        queue().settle();
    } catch (const std::exception& error) {
        std::printf("the warm-up job failed: %s\n", error.what());
        return 1;
    }
    const double oneJobPeak = peakMemoryMB();
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    const double plain = reporter.secondsOf("BM_Job/defaults/iterations:5/real_time");
    const double enriched = reporter.secondsOf("BM_Job/facesAndText/iterations:5/real_time");
    const double grabs = reporter.secondsOf("BM_FFmpegGrabs/iterations:3/real_time");
    std::printf("peak memory of the process after one job with faces and on-screen text: %.0f MB (goal: under 400 MB); "
                "after every run above: %.0f MB\n",
                oneJobPeak, peakMemoryMB());
    if (plain <= 0 || enriched <= 0 || grabs <= 0) {
        std::printf("job/ffmpeg grab time ratio: unavailable\n");
        return 1;
    }
    std::printf("job/ffmpeg grab time ratio: %.2f (goal: at most 0.5); with faces and on-screen text %.2f "
                "(goal: at most 0.8)\n",
                plain / grabs, enriched / grabs);
    return 0;
}
