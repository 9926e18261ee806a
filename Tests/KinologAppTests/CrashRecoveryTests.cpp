// A clip that crashes the program: the program records the jobs it was running as it dies, and the
// starts after it run them alone and fail the one that crashed it, instead of crashing at every
// start. The starts run in child processes of this test executable (runCrashStart), with the
// program's own fault handlers.

#include "AppTestSupport.h"
#include "CrashStart.h"

#include "KLCore/Cancellation.h"
#include "KLPersistence/CrashRecords.h"
#include "KLPersistence/QueueStore.h"
#include "KLPersistence/Settings.h"
#include "KLPipeline/PipelineServices.h"
#include "Support/NamedPipe.h"

#include <QCoreApplication>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Two groups of tests share this code. runCrashStart is the child side: it wraps the pipeline's
// frame extraction so that a chosen clip crashes or holds the process, and it reports each step on
// standard output. CrashRecoveryTest is the parent side: it saves a queue, spawns this executable
// on its temporary folder, kills it on what it prints, then checks the wait status, saved queue,
// sidecars and leftover records. That folder carries the state from one start to the next, so the
// order of starts matters. CrashRecordsStartTest spawns nothing: it writes the records by hand and
// checks which jobs reach a recording runner.
extern char** environ;

namespace kl::testing {
namespace {

// Writes straight to the descriptor: text in a stdio buffer would be lost when the process dies of
// a signal, and the parent judges a start by the lines printed before its death.
void say(const std::string& line) {
    const std::string text = line + "\n";
    const char* bytes = text.data();
    std::size_t left = text.size();
    // write may take only a part of the bytes, so the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, left);
        if (written <= 0) {
            return;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Uses up the stack of the calling thread.
[[gnu::noinline]] int exhaustStack(std::size_t depth, volatile char* previous) {
    // The volatile buffer makes each level take at least 4096 bytes of stack that the compiler may
    // not drop; an 8 MiB stack is gone before 2048 levels.
    volatile char frame[4096];
    frame[0] = previous == nullptr ? 1 : previous[0];
    if (depth == 0) {
        return frame[0];
    }
    // The addition after the call keeps this from being a tail call, which could be turned into a
    // loop that uses no more stack.
    return exhaustStack(depth - 1, frame) + frame[0];
}

// Any `how` other than the three named here, the default "raise" among them, falls through to the
// raised SIGSEGV.
[[noreturn]] void crash(const std::string& how) {
    if (how == "read") {
        // A PROT_NONE page is mapped but may not be read, so the access below faults at a valid
        // address rather than at null.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const volatile char* unreadable = static_cast<const volatile char*>(page);
        say(std::string("read ") + std::to_string(unreadable[0]));
    } else if (how == "overflow") {
        // The largest size_t as depth means that the stack runs out long before the count reaches
        // zero.
        say("overflow " + std::to_string(exhaustStack(static_cast<std::size_t>(-1), nullptr)));
    } else if (how == "abort") {
        std::abort();
    }
    std::raise(SIGSEGV);
    std::_Exit(99); // not reached: the program ends of the signal
}

} // namespace

// Returns 0 once every job has ended and the queue is saved, 3 when that takes too long; a crash
// or a kill never gets to the return.
int runCrashStart(int argc, char** argv) {
    namespace fs = std::filesystem;
    // argv[1] is the switch that chose this mode, so the folder is argv[2] and the caller must
    // have made sure that it is there.
    const fs::path base = argv[2];
    std::optional<fs::path> crashClip;
    std::string how = "raise";
    bool hold = false;
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--crash" && i + 1 < argc) {
            crashClip = fs::path(argv[++i]);
            // The next word is taken as `how` unless it begins with "--": "--crash a.mp4 abort"
            // aborts, while "--crash a.mp4 --hold" keeps "raise" and leaves --hold to the loop.
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                how = argv[++i];
            }
        } else if (argument == "--hold") {
            hold = true;
        }
    }
    // Qt is shown the program name alone, not the test's switches. It keeps a reference to this
    // count, which therefore has to outlive the application object.
    int qtArgc = 1;
    QCoreApplication application(qtArgc, argv);
    // Installed before the state exists, so before any job can crash, and on the same folder as
    // the state below.
    installFaultHandlers(base);

    PipelineServices pipeline = PipelineServices::real();
    // The capture copies the real extraction before the assignment replaces it, so the wrapper
    // calls the real one and not itself.
    pipeline.extractFrames =
        [extract = pipeline.extractFrames, crashClip, how,
         hold](const fs::path& video, const SamplingConfig& config, const PipelineServices::Progress& progress,
               const PipelineServices::FrameReady& frameReady, FrameBuffers& buffers, std::stop_token stop) {
            // The count includes the job that asks, hence the minus one: two running jobs give
            // "beside 1".
            const auto beside = [] { return std::to_string(RunningJobs::count() - 1); };
            // Printed before any wait or crash, so a clip's name is in the output even when its
            // extraction brings the process down.
            say("started " + video.filename().string() + " beside " + beside());
            const bool crashes = crashClip && video == *crashClip;
            if (crashes || hold) {
                // A moment for the jobs that may start beside it to start.
                for (int i = 0; i < 100 && RunningJobs::count() < 2 && !stop.stop_requested(); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            if (crashes) {
                crash(how);
            }
            if (hold) {
                // Counts again after the wait, so this number can be higher than the one in the
                // "started" line.
                say("holding " + video.filename().string() + " beside " + beside());
                while (!stop.stop_requested()) {
                    std::this_thread::sleep_for(10ms);
                }
                // A held extraction has no frames to hand on, so a stop request ends it as a
                // cancellation.
                throw CancellationError();
            }
            return extract(video, config, progress, frameReady, buffers, stop);
        };
    AppStateServices services = AppStateServices::real(std::move(pipeline));
    services.baseDirectory = base;
    int status = 0;
    {
        // Lives in a block of its own so that it is destroyed while the application object still
        // exists.
        AppState state(std::move(services));
        state.bootstrap();
        // An empty job list also satisfies none_of, so restoring() has to be asked first, or a
        // start would count as finished before its queue is loaded. savingQueue() matters because
        // the parent reads the queue file after the exit.
        const auto finished = [&] {
            return !state.restoring() && !state.savingQueue() &&
                   std::none_of(state.jobs().begin(), state.jobs().end(),
                                [](const Job& job) { return !isTerminal(job.status); });
        };
        // Shorter than the parent's limit of 3 minutes, so a stuck start reports itself with
        // status 3 before the parent kills it.
        if (!waitUntil(finished, 120s)) {
            say("not finished");
            status = 3;
        }
    }
    return status;
}

namespace {

namespace fs = std::filesystem;

// One start in a child process: its exit status and what it printed.
struct Start {
    // The raw value from waitpid, not an exit code: it has to be read through the W macros. On
    // Linux an exit with 3 is stored as 768.
    int status = 0;
    std::string output;

    bool diedOf(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
    // Ended by a fault: of the signal itself, or through the sanitizer's report of it where a
    // sanitizer handles faults (its handler is called after the program's).
    bool crashed(int signal) const {
#if defined(__SANITIZE_ADDRESS__)
        return diedOf(signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        return diedOf(signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
#else
        // Without a sanitizer only the signal itself counts, so a start that merely exits with an
        // error is not taken for a crash.
        return diedOf(signal);
#endif
#else
        return diedOf(signal);
#endif
    }
    bool exitedNormally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    // The line break fixes the end of the line, so "beside 1" is not found in "beside 10"; the
    // beginning is not fixed.
    bool printed(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
    // The space after the name keeps "a.mp4" from matching a longer name such as "a.mp4.mov".
    bool started(const std::string& name) const { return output.find("started " + name + " ") != std::string::npos; }
};

std::string describe(const Start& start) {
    std::string text = WIFSIGNALED(start.status) ? "ended by signal " + std::to_string(WTERMSIG(start.status))
                                                 : "exited with " + std::to_string(WEXITSTATUS(start.status));
    return text + ", printing:\n" + start.output;
}

class CrashRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(clips);
        AppSettings settings;
        settings.providerId = "mock";
        settings.sampling.strategy = SamplingStrategy::evenDistribution;
        settings.sampling.evenFrameCount = 3;
        // Two at once lets the crasher and its neighbour run together in the first start; later
        // starts can then show that running alone is a choice and not the limit.
        settings.maxConcurrentJobs = 2;
        SettingsStore(base.path()).save(settings);
    }

    // copy_file throws when the target exists, so each clip within a test needs a name of its own.
    fs::path copyClip(const std::string& fixture, const std::string& name) const {
        const fs::path clip = clips / name;
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / fixture, clip);
        return clip;
    }

    fs::path appFolder() const { return AppSupportPaths::appSupportDirectory(base.path()); }
    std::vector<Job> savedQueue() const { return QueueStore(appFolder() / "queue.json").load(); }

    // Replaces the whole saved queue, in the order given. The child finds its jobs there, so no
    // clip has to be passed to be queued.
    void queue(const std::vector<fs::path>& videos) const {
        std::vector<Job> jobs;
        for (const fs::path& video : videos) {
            jobs.emplace_back(Uuid::random(), video, JobStatus::queued, 0.0);
        }
        QueueStore(appFolder() / "queue.json").save(jobs);
    }

    // Starts the program's state on the test's folder; kills it with SIGKILL once what it printed
    // satisfies `killWhen`.
    Start start(std::vector<std::string> arguments,
                const std::function<bool(const std::string&)>& killWhen = nullptr) const {
        // Gives the layout that runCrashStart reads: program, switch, folder, and the caller's
        // arguments from index 3.
        arguments.insert(arguments.begin(), {"/proc/self/exe", "--crash-start", base.path().string()});
        // Holds pointers into the strings of `arguments`, which must not be changed or moved from
        // here until the spawn. The null added after the loop ends the list.
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // below lack the flag and stay open as its output.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return {};
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO); // a sanitizer's report too
        pid_t pid = 0;
        // posix_spawn returns the error number instead of setting errno, so the failure message
        // below is made from that result.
        const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        Start result;
        if (spawned != 0) {
            ::close(out[0]);
            ADD_FAILURE() << "spawn: " << std::strerror(spawned);
            return result;
        }
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + 3min;
        // Runs until the pipe ends and not until the kill, so that lines printed just before the
        // death are still collected. The end can only come because the parent has closed its own
        // write end.
        for (;;) {
            pollfd readable{out[0], POLLIN, 0};
            // A second without output is when the deadline is looked at.
            if (::poll(&readable, 1, 1000) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the start did not end; it printed:\n" << result.output;
                    ::kill(pid, SIGKILL);
                    killed = true;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            result.output.append(buffer, static_cast<std::size_t>(got));
            // The condition sees all output so far, not just the last piece, so a line split over
            // two reads is still found. `killed` keeps the signal from being sent twice.
            if (!killed && killWhen && killWhen(result.output)) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
        ::close(out[0]);
        ::waitpid(pid, &result.status, 0);
        // The child has been waited for by now, so it no longer changes the files that the caller
        // goes on to check.
        return result;
    }

    // True only with all three sidecars; anySidecarOf is the opposite test, where a single one is
    // enough to show that a failed clip left something behind.
    bool described(const std::string& stem) const {
        for (const char* suffix : {".description.json", ".description.md", ".description.jpg"}) {
            if (!fs::exists(clips / (stem + suffix))) {
                return false;
            }
        }
        return true;
    }
    bool anySidecarOf(const std::string& stem) const {
        for (const auto& entry : fs::directory_iterator(clips)) {
            if (entry.path().filename().string().starts_with(stem + ".description.")) {
                return true;
            }
        }
        return false;
    }
    // What the per-user folder holds of the crash records and of unfinished writes.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const std::string& name : test::namesIn(appFolder())) {
            if (name == "crash.json" || name == "run-alone.json" || name.ends_with(".tmp")) {
                found.push_back(name);
            }
        }
        return found;
    }

    // Has to stay above `clips`, whose initializer uses it: members are initialized in the order
    // of their declaration.
    test::TemporaryFolder base{"kl-crash"};
    fs::path clips = base / "clips";
};

// Four starts on one folder, each building on what the last one left: a crash with two jobs
// running, a kill, a crash with one job running, and a normal end.
TEST_F(CrashRecoveryTest, AClipThatCrashesTheProgramRunsAloneThenFailsAndTheClipBesideItIsDescribed) {
    const fs::path crasher = copyClip("silent.mp4", "crasher.mp4");
    copyClip("clip.mov", "beside.mov");
    // The crasher is first in the queue, so it is also the first to run alone, and the other clip
    // must not have started by then.
    queue({crasher, clips / "beside.mov"});
    const std::vector<std::string> crashing{"--crash", crasher.string()};
    auto holding = crashing;
    // Holding keeps the other clip in its extraction until the crash, so it cannot be finished
    // before.
    holding.push_back("--hold");

    // Both run; the crasher brings the program down while the other is being described.
    const Start first = start(holding);
    ASSERT_TRUE(first.crashed(SIGSEGV)) << describe(first);
    EXPECT_TRUE(first.started("crasher.mp4") && first.started("beside.mov")) << first.output;
    ASSERT_EQ(savedQueue().size(), 2U) << "the saved queue keeps both, in its own format";

    // The next start runs the jobs that were running alone, one at a time; a kill meanwhile fails
    // nothing, and the start after it still runs them alone.
    const Start killed =
        start({"--hold"}, [](const std::string& output) { return output.find("holding ") != std::string::npos; });
    ASSERT_TRUE(killed.diedOf(SIGKILL)) << describe(killed);
    EXPECT_TRUE(killed.printed("holding crasher.mp4 beside 0")) << killed.output;
    EXPECT_FALSE(killed.started("beside.mov")) << killed.output;

    const Start alone = start(holding);
    ASSERT_TRUE(alone.crashed(SIGSEGV)) << describe(alone);
    EXPECT_TRUE(alone.started("crasher.mp4")) << alone.output;
    EXPECT_FALSE(alone.started("beside.mov")) << "the crasher ran alone:\n" << alone.output;

    // It crashed the program alone: the start after that fails it, and describes the other clip.
    const Start last = start(crashing);
    // The crasher is still named in the arguments, so a normal exit is possible only if it was not
    // extracted again. --hold is left out, or the other clip would never finish.
    ASSERT_TRUE(last.exitedNormally()) << "the program stays up:\n" << describe(last);
    EXPECT_FALSE(last.started("crasher.mp4")) << last.output;
    EXPECT_TRUE(last.started("beside.mov")) << last.output;
    EXPECT_TRUE(described("beside"));
    EXPECT_FALSE(anySidecarOf("crasher"));
    const std::vector<Job> saved = savedQueue();
    // Only the failed job is left, since the described one is no longer in the saved queue.
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0].sourceURL, crasher);
    EXPECT_EQ(saved[0].status, JobStatus::failed);
    EXPECT_EQ(saved[0].error, std::string(CrashRecords::crashedMessage));
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// However it crashes (a fault of an instruction, an exhausted stack on the job's thread, an abort),
// a job running alone is recorded, and the next start fails it and stays up.
TEST_F(CrashRecoveryTest, AJobRunningAloneIsRecordedHoweverItCrashesTheProgram) {
    const std::vector<std::pair<std::string, int>> ways{{"read", SIGSEGV}, {"overflow", SIGSEGV}, {"abort", SIGABRT}};
    for (const auto& [how, signal] : ways) {
        SCOPED_TRACE(how);
        const fs::path crasher = copyClip("silent.mp4", "crasher-" + how + ".mp4");
        // Overwrites the queue that the previous way left with its failed job, which is why one
        // saved job is expected in each round.
        queue({crasher});

        // With a single job queued, it is alone from the first start, so one crash is enough to
        // fail it.
        const Start crashed = start({"--crash", crasher.string(), how});
        ASSERT_TRUE(crashed.crashed(signal)) << describe(crashed);

        const Start next = start({"--crash", crasher.string(), how});
        ASSERT_TRUE(next.exitedNormally()) << describe(next);
        EXPECT_FALSE(next.started(crasher.filename().string())) << next.output;
        const std::vector<Job> saved = savedQueue();
        ASSERT_EQ(saved.size(), 1U);
        EXPECT_EQ(saved[0].status, JobStatus::failed);
        EXPECT_EQ(saved[0].error, std::string(CrashRecords::crashedMessage));
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    }
}

// A kill that no handler sees fails nothing: the jobs come back queued and are described once.
TEST_F(CrashRecoveryTest, JobsRunningAtAKillComeBackQueuedAndAreDescribed) {
    queue({copyClip("silent.mp4", "one.mp4"), copyClip("clip.mov", "two.mov")});

    // Waits for both lines in either order, so that both jobs are running when the kill comes.
    const Start killed = start({"--hold"}, [](const std::string& output) {
        return output.find("holding one.mp4") != std::string::npos &&
               output.find("holding two.mov") != std::string::npos;
    });
    ASSERT_TRUE(killed.diedOf(SIGKILL)) << describe(killed);

    // Started without --hold, so the extractions go through and the clips can be described.
    const Start next = start({});
    ASSERT_TRUE(next.exitedNormally()) << describe(next);
    EXPECT_TRUE(next.started("one.mp4") && next.started("two.mov")) << next.output;
    EXPECT_TRUE(described("one"));
    EXPECT_TRUE(described("two"));
    EXPECT_THAT(savedQueue(), ::testing::IsEmpty());
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// ---- What a start makes of the records, with a recording runner ----

class CrashRecordsStartTest : public AppStateTest {
protected:
    fs::path crashFile() const { return appFolder() / "crash.json"; }
    fs::path runAloneFile() const { return appFolder() / "run-alone.json"; }

    // Written by hand and not through the program's own writer, so the test fixes the format. The
    // path goes in unescaped, which suits the plain paths used here.
    static std::string entry(const Job& job) {
        return R"({"id": ")" + job.id().string() + R"(", "sourcePath": ")" + job.sourceURL.string() + R"("})";
    }
    // For false and two jobs this gives {"alone": false, "running": [{...}, {...}]}.
    static std::string crashOf(bool alone, const std::vector<Job>& running) {
        std::string text = std::string(R"({"alone": )") + (alone ? "true" : "false") + R"(, "running": [)";
        for (std::size_t i = 0; i < running.size(); ++i) {
            text += (i == 0 ? "" : ", ") + entry(running[i]);
        }
        return text + "]}";
    }
    static std::vector<Uuid> idsOf(const std::vector<Job>& jobs) {
        std::vector<Uuid> ids;
        for (const Job& job : jobs) {
            ids.push_back(job.id());
        }
        return ids;
    }

    // The first two are saved in the middle of their work, as a dying program leaves them, the
    // third was still waiting, and the last had failed for a reason of its own.
    Job first = Job(Uuid::random(), "/videos/first.mov", JobStatus::calling, 0.5);
    Job second = Job(Uuid::random(), "/videos/second.mov", JobStatus::extracting, 0.2);
    Job third = Job(Uuid::random(), "/videos/third.mov", JobStatus::queued, 0);
    Job failed = Job(Uuid::random(), "/videos/failed.mov", JobStatus::failed, 0, "File not found");
};

TEST_F(CrashRecordsStartTest, TheJobsRunningAtACrashRunAloneFirstAndTheOneRunningAloneFails) {
    QueueStore(queueFile()).save({first, second, third, failed});
    // Lists the jobs in the reverse of the queue's order, so the check below can tell which order
    // the start follows.
    test::writeFile(crashFile(), crashOf(false, {second, first}));
    {
        const auto state = makeState();
        startUp(*state);
        settle(*state);
        ASSERT_EQ(runner->addedAlone.size(), 1U);
        EXPECT_EQ(idsOf(runner->addedAlone[0]), (std::vector<Uuid>{first.id(), second.id()})) << "in queue order";
        // The jobs to run alone count as the first hand-over in this log too, so the others are at
        // index 1.
        ASSERT_EQ(runner->added.size(), 2U) << "the others are handed on after them";
        EXPECT_EQ(idsOf(runner->added[1]), std::vector<Uuid>{third.id()});
        // The crash record has been turned into the list to run alone, which stays because the
        // recording runner finishes none of its jobs.
        EXPECT_FALSE(fs::exists(crashFile()));
        EXPECT_TRUE(fs::exists(runAloneFile()));
    }

    // Killed while they ran: the next start runs them alone again; then the second crashes alone.
    runner = std::make_shared<RunnerLog>();
    {
        const auto state = makeState();
        startUp(*state);
        settle(*state);
        ASSERT_EQ(runner->addedAlone.size(), 1U);
        EXPECT_EQ(idsOf(runner->addedAlone[0]), (std::vector<Uuid>{first.id(), second.id()})) << "in queue order";
    }
    // The list from the earlier starts still names both jobs, so this start has to fail the second
    // and keep only the first to run alone.
    test::writeFile(crashFile(), crashOf(true, {second}));

    runner = std::make_shared<RunnerLog>();
    const auto state = makeState();
    startUp(*state);
    settle(*state);
    ASSERT_EQ(state->jobs().size(), 4U);
    EXPECT_EQ(state->jobs()[1].status, JobStatus::failed);
    EXPECT_EQ(state->jobs()[1].error, std::string(CrashRecords::crashedMessage));
    ASSERT_EQ(runner->addedAlone.size(), 1U);
    EXPECT_EQ(idsOf(runner->addedAlone[0]), std::vector<Uuid>{first.id()});
    const std::vector<Job> saved = savedQueue();
    ASSERT_EQ(saved.size(), 4U);
    EXPECT_EQ(saved[1].status, JobStatus::failed);
    EXPECT_EQ(saved[1].error, std::string(CrashRecords::crashedMessage));
    EXPECT_FALSE(fs::exists(crashFile())) << "gone once the failure is saved";

    // The user can retry it as any failed job.
    state->retry(second.id());
    settle(*state);
    ASSERT_FALSE(runner->added.empty());
    // The last entry is looked at because the hand-overs of the start itself come before the
    // retry.
    EXPECT_EQ(idsOf(runner->added.back()), std::vector<Uuid>{second.id()});
    EXPECT_EQ(runner->added.back()[0].status, JobStatus::queued);
}

// A record that does not stand for the saved queue, or cannot be read, is ignored: every queued job
// is handed on as usual, none fails, the queue file is kept, and the record goes (unless it is
// something that is not a file, which stays as it is).
TEST_F(CrashRecordsStartTest, ABrokenOrForeignRecordIsIgnoredAndNothingIsLost) {
    // The two ways a record can miss the queue: `other` has an unknown id, while `moved` has the
    // id of the first job but another path. A job is thus known by both together.
    const Job other(Uuid::random(), "/videos/elsewhere.mov", JobStatus::queued, 0);
    const Job moved(first.id(), "/videos/moved.mov", JobStatus::queued, 0);
    struct Case {
        std::string name;
        bool crashRecord; // else the list to run alone
        // A function rather than a text, because some cases put a link, a named pipe or a folder
        // in the record's place.
        std::function<void(const fs::path&)> make;
        bool stays = false;
    };
    // The inner lambda holds its own copy of the text, since the string passed in is gone by the
    // time the case runs.
    const auto bytes = [](std::string text) { return [text](const fs::path& file) { test::writeFile(file, text); }; };
    const std::vector<Case> cases{
        {"empty", true, bytes("")},
        {"not JSON", true, bytes("{\"alone\": true, \"running\": [")},
        {"a list", true, bytes("[]")},
        {"no running jobs", true, bytes(R"({"alone": true})")},
        {"alone as text", true, bytes(R"({"alone": "yes", "running": [)" + entry(first) + "]}")},
        {"an id that is no UUID", true,
         bytes(R"({"alone": true, "running": [{"id": "x", "sourcePath": "/videos/first.mov"}]})")},
        {"a number for an entry", true, bytes(R"({"alone": true, "running": [7]})")},
        {"a job not in the queue", true, bytes(crashOf(true, {other}))},
        {"another clip under the job's id", true, bytes(crashOf(true, {moved}))},
        {"a failed job", true, bytes(crashOf(true, {failed}))},
        {"not UTF-8", true,
         bytes(std::string(R"({"alone": true, "running": [{"id": ")") + first.id().string() +
               "\", \"sourcePath\": \"/videos/first\xff.mov\"}]}")},
        {"too large", true, bytes(crashOf(false, {other}) + std::string(std::size_t{8} << 20, ' '))},
        {"a link to the queue", true, [this](const fs::path& file) { fs::create_symlink(queueFile(), file); }},
        {"a named pipe", true, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
        {"a folder", true,
         [this](const fs::path& file) {
             // With a file inside, the folder cannot be deleted by a plain remove.
             fs::create_directory(file);
             test::writeFile(file / "x", crashOf(true, {first}));
         },
         true},
        {"run alone: not JSON", false, bytes("[{")},
        {"run alone: an object", false, bytes(entry(first))},
        {"run alone: a job not in the queue", false, bytes("[" + entry(other) + "]")},
        {"run alone: another clip", false, bytes("[" + entry(moved) + "]")},
        {"run alone: a link to the queue", false,
         [this](const fs::path& file) { fs::create_symlink(queueFile(), file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueStore(queueFile()).save({first, second, failed});
        // Compared byte by byte after the start; in the link cases it also shows that nothing was
        // written through the link.
        const std::string queueBefore = test::readFile(queueFile());
        const fs::path file = c.crashRecord ? crashFile() : runAloneFile();
        c.make(file);
        runner = std::make_shared<RunnerLog>();
        {
            const auto state = makeState();
            startUp(*state);
            settle(*state);
            ASSERT_EQ(state->jobs().size(), 3U);
            EXPECT_EQ(state->jobs()[0].status, JobStatus::queued);
            EXPECT_EQ(state->jobs()[1].status, JobStatus::queued);
            EXPECT_TRUE(runner->addedAlone.empty());
            ASSERT_EQ(runner->added.size(), 1U);
            EXPECT_EQ(idsOf(runner->added[0]), (std::vector<Uuid>{first.id(), second.id()}));
        }
        EXPECT_EQ(test::readFile(queueFile()), queueBefore);
        // symlink_status looks at the link itself; following it would find the queue file and
        // report a removed or dangling record wrongly.
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.stays);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.crashRecord ? runAloneFile() : crashFile())));
        std::error_code ignored;
        // Clears what stayed, so that the next case can create its own entry under the same name;
        // for a link it removes the link and not the queue.
        fs::remove_all(file, ignored);
    }
}

} // namespace
} // namespace kl::testing
