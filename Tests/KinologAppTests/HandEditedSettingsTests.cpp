// Settings files edited by hand hold values that the settings window never writes. With each of
// them the built program still starts, describes a clip with the mock provider and ends normally.

#include "AppTestSupport.h"

#include "KLCore/Json.h"
#include "KLCore/Models/DescriptionResult.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// One case of the test: the name labels its failures, and the patch is JSON text that is parsed
// only when the case runs.
struct HandEdit {
    const char* name;
    // Merged into a saved settings file that chooses the mock provider and three evenly spread frames.
    const char* patch;
};

// Each row is applied alone to freshly saved settings. 9223372036854775807 is the largest signed
// 64-bit integer, so adding even one to it while working out frames would overflow.
const HandEdit handEdits[] = {
    {"maxConcurrentJobs huge", R"({"maxConcurrentJobs": 100000})"},
    {"maxConcurrentJobs negative", R"({"maxConcurrentJobs": -5})"},
    {"maxConcurrentJobs zero", R"({"maxConcurrentJobs": 0})"},
    {"evenFrameCount at the integer limit", R"({"sampling": {"evenFrameCount": 9223372036854775807}})"},
    {"evenFrameCount zero", R"({"sampling": {"evenFrameCount": 0}})"},
    {"evenFrameCount negative", R"({"sampling": {"evenFrameCount": -3}})"},
    {"both counts at the integer limit",
     R"({"sampling": {"evenFrameCount": 9223372036854775807, "maxFrames": 9223372036854775807}})"},
    {"maxFrames zero", R"({"sampling": {"maxFrames": 0}})"},
    {"maxFrames negative", R"({"sampling": {"maxFrames": -3}})"},
    {"adaptive with maxFrames at the integer limit",
     R"({"sampling": {"strategy": "adaptive", "maxFrames": 9223372036854775807}})"},
    {"fixed interval of zero with maxFrames at the integer limit",
     R"({"sampling": {"strategy": "fixed-interval", "intervalSeconds": 0, "maxFrames": 9223372036854775807}})"},
    {"maxEdgePixels zero", R"({"sampling": {"maxEdgePixels": 0}})"},
    {"maxEdgePixels at the integer limit", R"({"sampling": {"maxEdgePixels": 9223372036854775807}})"},
    {"jpegQuality above one", R"({"sampling": {"jpegQuality": 1.7}})"},
    {"jpegQuality negative", R"({"sampling": {"jpegQuality": -1}})"},
    {"requestTimeoutSeconds zero", R"({"requestTimeoutSeconds": 0})"},
    {"requestTimeoutSeconds negative", R"({"requestTimeoutSeconds": -1})"},
    {"requestTimeoutSeconds huge", R"({"requestTimeoutSeconds": 1e300})"},
    {"maxOutputTokens at the integer limit", R"({"maxOutputTokens": 9223372036854775807})"},
    {"maxOutputTokens negative", R"({"maxOutputTokens": -5})"},
};

// Reading drains both channels, so a second call returns only what the program has written since
// the first.
std::string output(QProcess& program) {
    return program.readAllStandardError().toStdString() + program.readAllStandardOutput().toStdString();
}

// It returns void because the ASSERT macros leave the function with a plain return. A failed case
// therefore ends here, and the caller's loop goes on to the next row.
void describeWithHandEditedSettings(const HandEdit& edit) {
    const test::TemporaryFolder root("kl-hand-edited");
    const fs::path data = root / "data";
    const fs::path videos = root / "videos";
    fs::create_directories(videos);
    AppSettings base;
    base.providerId = "mock";
    base.sampling.strategy = SamplingStrategy::evenDistribution;
    base.sampling.evenFrameCount = 3;
    // Saving through the store first gives a complete file, so the patched value is the only thing
    // that differs from ordinary settings.
    SettingsStore(data).save(base);
    const fs::path settingsFile = data / "kinolog/settings.json";
    json::Value settings = json::parse(test::readFile(settingsFile));
    // A merge patch goes into nested objects key by key: {"sampling": {"maxFrames": 0}} changes
    // maxFrames and leaves evenFrameCount at 3 and the strategy as saved.
    settings.merge_patch(json::parse(edit.patch));
    test::writeFile(settingsFile, json::serialize(settings));
    fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "silent.mp4", videos / "clip.mp4");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Points the program at the temporary data folder, where the patched file lies, instead of the
    // user's own data.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    // Declared after root, so it is destroyed first: the process is gone before the folder object
    // is.
    QProcess program; // killed by its destructor if a check below ends the case early
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KINOLOG_PROGRAM), {QString::fromStdString((videos / "clip.mp4").string())});
    ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();

    // Both sidecars are written and the saved queue holds no job any more (done jobs are not saved).
    const fs::path queue = data / "kinolog/queue.json";
    const auto described = [&] {
        // The order matters: the queue is loaded only once its file exists.
        return fs::exists(videos / "clip.description.json") && fs::exists(videos / "clip.description.md") &&
               fs::exists(queue) && QueueStore(queue).load().empty();
    };
    // The wait also ends when the program stops, so a crash is reported at once and not after 90
    // seconds. The two checks below then tell a stopped program from one that ran out of time.
    ASSERT_TRUE(waitUntil([&] { return described() || program.state() == QProcess::NotRunning; }, 90s))
        << "saved queue: " << test::readFile(queue) << "\n"
        << output(program);
    ASSERT_EQ(program.state(), QProcess::Running) << "the program ended early with code " << program.exitCode() << "\n"
                                                  << output(program);
    ASSERT_TRUE(described()) << "saved queue: " << test::readFile(queue);
    const auto result = json::decodeText<DescriptionResult>(test::readFile(videos / "clip.description.json"));
    EXPECT_EQ(result.engine.provider, "mock"); // the edited file was read, not replaced by the defaults
    // Only a lower bound, since the rows change the frame counts: even with evenFrameCount or
    // maxFrames at 0, one frame must be analyzed.
    EXPECT_GE(result.engine.framesAnalyzed, 1);

    // On Unix this sends SIGTERM, whose default action would count as a crash exit. NormalExit
    // with code 0 thus shows that the program handled the request and shut itself down.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(20000)) << output(program);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << output(program);
}

TEST(HandEditedSettings, EachOutOfRangeValueStillDescribesAClipAndEndsNormally) {
    for (const HandEdit& edit : handEdits) {
        SCOPED_TRACE(edit.name);
        describeWithHandEditedSettings(edit);
    }
}

} // namespace
} // namespace kl::testing
