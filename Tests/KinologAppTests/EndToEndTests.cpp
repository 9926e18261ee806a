// The built program itself, started as a child process on the offscreen platform with a per-user
// folder of its own whose settings choose the mock provider.

#include "AppTestSupport.h"

#include "KLCore/Models/DescriptionResult.h"
#include "KLPersistence/PendingIntakeStore.h"
#include "KinologApp/SingleInstance.h"

#include <QProcess>

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

namespace kl::testing {
namespace {

// The ids of the processes whose environment holds the text: the program and anything it started.
std::vector<std::string> processesWithEnvironment(const std::string& variable) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (text.find(variable + '\0') != std::string::npos || text.ends_with(variable)) {
            found.push_back(pid);
        }
    }
    return found;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(videos);
        AppSettings settings;
        settings.providerId = "mock";
        settings.sampling.strategy = SamplingStrategy::evenDistribution;
        settings.sampling.evenFrameCount = 3;
        SettingsStore(data).save(settings);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // no bus, and none started for it
        environment.remove(QStringLiteral("DISPLAY"));
    }

    void TearDown() override {
        for (QProcess* process : {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    void start(QProcess& process, const QStringList& arguments) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(videos.string()));
        process.start(QStringLiteral(KINOLOG_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    }

    fs::path copyClip(const std::string& fixture, const std::string& name) const {
        const fs::path clip = videos / name;
        fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / fixture, clip);
        return clip;
    }

    // The three sidecars are beside the clip and the saved queue holds no job any more (done jobs are
    // not saved), while the first program still runs.
    bool described(const std::string& stem) {
        const fs::path queue = data / "kinolog/queue.json";
        for (const char* suffix : {".description.json", ".description.md", ".description.jpg"}) {
            if (!fs::exists(videos / (stem + suffix))) {
                return false;
            }
        }
        return first.state() == QProcess::Running && fs::exists(queue) && QueueStore(queue).load().empty();
    }

    std::string output(QProcess& process) const {
        return process.readAllStandardError().toStdString() + process.readAllStandardOutput().toStdString();
    }

    test::TemporaryFolder root{"kl-e2e"};
    fs::path data = root / "data";
    fs::path videos = root / "videos";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcess first;
    QProcess second;
};

TEST_F(EndToEndTest, TheProgramDescribesItsClipAndThoseALaterLaunchHandsOver) {
    copyClip("silent.mp4", "first.mp4");
    start(first, {QStringLiteral("first.mp4")}); // relative to the program's working folder
    ASSERT_TRUE(waitUntil([&] { return described("first"); }, 60s)) << output(first);
    const auto result = json::decodeText<DescriptionResult>(test::readFile(videos / "first.description.json"));
    EXPECT_EQ(result.source.filename, "first.mp4");
    EXPECT_EQ(result.engine.provider, "mock");
    EXPECT_EQ(result.engine.framesAnalyzed, 3);

    const fs::path other = copyClip("clip.mov", "second.mov");
    start(second, {QString::fromStdString(other.string())});
    ASSERT_TRUE(second.waitForFinished(20000)) << output(second);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << output(second);
    ASSERT_TRUE(waitUntil([&] { return described("second"); }, 60s)) << output(first);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(20000)) << output(first);
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << output(first);
    EXPECT_TRUE(waitUntil([&] { return processesWithEnvironment("XDG_DATA_HOME=" + data.string()).empty(); }, 5s))
        << "a process of the program was left behind";
}

// Launches beside a program that does not answer (stopped, as a stalled disk would hold it) say that
// their files were not handed over, and it takes nothing of theirs when it goes on; the clip, given
// again then, is described once.
TEST_F(EndToEndTest, AClipGivenWhileTheProgramDoesNotAnswerIsNotHandedOverAndIsDescribedOnceGivenAgain) {
    start(first, {});
    const SingleInstance probe(SingleInstance::namesFor(data / "kinolog"));
    ASSERT_TRUE(waitUntil([&] { return probe.handOver({}, 100ms) == SingleInstance::HandOver::taken; }, 60s))
        << output(first);
    copyClip("silent.mp4", "x.mp4");
    ::kill(static_cast<pid_t>(first.processId()), SIGSTOP);
    QProcess third;
    start(second, {QStringLiteral("x.mp4")});
    start(third, {QStringLiteral("x.mp4")});
    for (QProcess* launch : {&second, &third}) {
        ASSERT_TRUE(launch->waitForFinished(60000));
        EXPECT_EQ(launch->exitCode(), 1);
        const std::string said = output(*launch);
        EXPECT_THAT(said, ::testing::HasSubstr("did not answer within 10 s"));
        EXPECT_THAT(said, ::testing::HasSubstr("the files were not handed over"));
    }
    ::kill(static_cast<pid_t>(first.processId()), SIGCONT);
    start(second, {QStringLiteral("x.mp4")});
    ASSERT_TRUE(second.waitForFinished(20000)) << output(second);
    EXPECT_EQ(second.exitCode(), 0) << output(second);
    ASSERT_TRUE(waitUntil([&] { return described("x"); }, 60s)) << output(first);
    for (const fs::directory_entry& entry : fs::directory_iterator(videos)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr("(2)")))
            << "described a second time";
    }
}

// A launch beside a program that was told to end and stopped right after: the launch says that its
// files were not handed over, and the program, once it goes on, ends without them: they are in no
// queue and in no kept hand-over, as the launch said.
TEST_F(EndToEndTest, ALaunchBesideAProgramStoppedAsItEndsSaysItsFilesWereNotHandedOver) {
    start(first, {});
    const SingleInstance probe(SingleInstance::namesFor(data / "kinolog"));
    ASSERT_TRUE(waitUntil([&] { return probe.handOver({}, 100ms) == SingleInstance::HandOver::taken; }, 60s))
        << output(first);
    const fs::path clip = copyClip("silent.mp4", "x.mp4");
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ::kill(static_cast<pid_t>(first.processId()), SIGSTOP);
    start(second, {QStringLiteral("x.mp4")});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 1);
    const std::string said = output(second);
    EXPECT_THAT(said, ::testing::HasSubstr("the files were not handed over"));
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("queued as soon as")));
    ::kill(static_cast<pid_t>(first.processId()), SIGCONT);
    ASSERT_TRUE(first.waitForFinished(20000)) << output(first);
    EXPECT_EQ(first.exitCode(), 0) << output(first);
    for (const Job& job : QueueStore(data / "kinolog/queue.json").load()) {
        EXPECT_NE(job.sourceURL, clip) << "queued, though the launch said that it was not handed over";
    }
    EXPECT_TRUE(PendingIntakeStore(data / "kinolog/pending-intake").load().empty())
        << "kept, though the launch said that it was not handed over";
}

// A launch that can neither reach a running program nor start says so, and that its files were not
// queued.
TEST_F(EndToEndTest, ALaunchThatCannotStartSaysItsFilesWereNotQueued) {
    test::writeFileMakingFolders(data / "kinolog/run", "a file where the folder goes");
    copyClip("silent.mp4", "x.mp4");
    start(first, {QStringLiteral("x.mp4")});
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 1);
    const std::string said = output(first);
    EXPECT_THAT(said, ::testing::HasSubstr((data / "kinolog/run").string()));
    EXPECT_THAT(said, ::testing::HasSubstr("the files were not queued"));
}

// A kill right after the program confirmed a later launch's files, while it still walks them and
// saves its long queue: the next start queues every one of them, once.
TEST_F(EndToEndTest, FilesConfirmedToALaterLaunchSurviveAKillOfTheProgram) {
    // A queue of many failed jobs makes each save take a while; the handed-over videos are broken, so
    // their jobs fail and stay listed.
    std::vector<Job> failed;
    for (int i = 0; i < 5000; ++i) {
        failed.emplace_back(Uuid::random(), videos / ("old-" + std::to_string(i) + ".mp4"), JobStatus::failed, 0,
                            "Broken");
    }
    const fs::path queueFile = data / "kinolog/queue.json";
    QueueStore(queueFile).save(failed);
    std::vector<fs::path> handed;
    for (int i = 0; i < 500; ++i) {
        handed.push_back(videos / "drop" / ("clip-" + std::to_string(i) + ".mp4"));
        test::writeFileMakingFolders(handed.back(), "not a video");
    }

    start(first, {});
    const SingleInstance probe(SingleInstance::namesFor(data / "kinolog"));
    ASSERT_TRUE(waitUntil([&] { return probe.handOver({}, 100ms) == SingleInstance::HandOver::taken; }, 60s))
        << output(first);
    start(second, {QString::fromStdString((videos / "drop").string())});
    ASSERT_TRUE(second.waitForFinished(20000)) << output(second);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    ASSERT_EQ(second.exitCode(), 0) << output(second);
    ASSERT_TRUE(first.waitForFinished(10000));

    start(first, {});
    const auto handedIn = [&](const std::vector<Job>& jobs) {
        std::map<fs::path, int> count;
        for (const Job& job : jobs) {
            ++count[job.sourceURL];
        }
        return count;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            std::this_thread::sleep_for(200ms);
            const std::map<fs::path, int> count = handedIn(QueueStore(queueFile).load());
            // The start reads what was left on a thread of its own: the record goes once it is
            // taken in, also when the killed program had saved the jobs already.
            return std::all_of(handed.begin(), handed.end(),
                               [&](const fs::path& file) { return count.contains(file); }) &&
                   PendingIntakeStore(data / "kinolog/pending-intake").load().empty();
        },
        60s))
        << "the next start does not know the confirmed files";
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(20000)) << output(first);
    const std::map<fs::path, int> count = handedIn(QueueStore(queueFile).load());
    for (const fs::path& file : handed) {
        ASSERT_EQ(count.at(file), 1) << file;
    }
    EXPECT_EQ(count.size(), failed.size() + handed.size());
    EXPECT_TRUE(PendingIntakeStore(data / "kinolog/pending-intake").load().empty());
}

} // namespace
} // namespace kl::testing
