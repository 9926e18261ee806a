// Ending the built program while a job waits for a model that never answers: the program ends at
// once and the job stays saved for the next start.

#include "AppTestSupport.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>

namespace kl::testing {
namespace {

TEST(Quit, ARunningJobDoesNotHoldTheProgramUp) {
    test::TemporaryFolder root{"kl-quit"};
    const fs::path data = root / "data";
    const fs::path clip = root / "clip.mp4";
    fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", clip);

    // A model server that takes the request and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection()) {
            held.push_back(socket);
        }
    });
    AppSettings settings;
    settings.providerId = "openai";
    settings.openaiBaseURL = "http://127.0.0.1:" + std::to_string(silent.serverPort());
    settings.sampling.strategy = SamplingStrategy::evenDistribution;
    settings.sampling.evenFrameCount = 2;
    SettingsStore(data).save(settings);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KINOLOG_PROGRAM), {QString::fromStdString(clip.string())});
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return !held.empty(); }, 60s)) << program.readAllStandardError().toStdString();

    const auto asked = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // Far below any time-out of the request it waits on; the margin is for a machine busy with other
    // tests under the sanitizers (2.06 s seen there).
    EXPECT_LT(took, 5s) << "the program took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms to end";

    const std::vector<Job> saved = QueueStore(data / "kinolog/queue.json").load();
    ASSERT_EQ(saved.size(), 1u) << "the job comes back at the next start";
    EXPECT_EQ(saved[0].sourceURL, clip);
    EXPECT_EQ(saved[0].status, JobStatus::queued);
}

} // namespace
} // namespace kl::testing
