// The built program as a new user meets it: started on a virtual X display with an empty per-user
// folder, driven by synthetic key presses, read back through its files and screenshots of the display
// (read with OCR).

#include "VirtualDisplay.h"

#include "KLPersistence/SecretsStore.h"
#include "KLPersistence/Settings.h"

#include <QProcess>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OnboardingEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        display = xserver.start(error);
        ASSERT_FALSE(display.isEmpty()) << error;

        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }

    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(5000)) {
                program.kill();
                program.waitForFinished(5000);
            }
        }
    }

    // Starts the program and waits for its main window; returns the window's id.
    std::string start() {
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KINOLOG_PROGRAM), {});
        if (!program.waitForStarted(10000)) {
            return {};
        }
        std::string window =
            runProgram(QStringLiteral("xdotool"),
                       {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--name"), QStringLiteral("^kinolog$")},
                       environment);
        window = window.substr(0, window.find('\n'));
        if (!window.empty()) {
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromStdString(window)});
        }
        return window;
    }

    void xdotool(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QTest::qWait(200); // the program takes the events in
    }
    void press(const QString& key) { xdotool({QStringLiteral("key"), key}); }
    void type(const QString& text) {
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    }

    // What the screen shows, as OCR reads it, white space collapsed; waits until it holds the text (or the time is up).
    // The screen as OCR reads it. OCR misreads a letter of the same picture now and then ("rot" for
    // "not"), always alike, so a look that does not find its text reads the next screenshot from a
    // grey copy scaled up, and the one after as it is, and so on.
    std::string screenShowing(const std::string& text) {
        std::string shown;
        bool scaled = false;
        waitUntil(
            [&] {
                const std::string shot = (root / "screen.png").string();
                runProgram(QStringLiteral("import"),
                           {QStringLiteral("-display"), display, QStringLiteral("-window"), QStringLiteral("root"),
                            QString::fromStdString(shot)},
                           environment);
                std::string read = shot;
                if (scaled) {
                    read = (root / "screen-scaled.png").string();
                    runProgram(QStringLiteral("convert"),
                               {QString::fromStdString(shot), QStringLiteral("-colorspace"), QStringLiteral("Gray"),
                                QStringLiteral("-resize"), QStringLiteral("200%"), QString::fromStdString(read)},
                               environment);
                }
                scaled = !scaled;
                // Lines wrap where the window's width says: OCR's line breaks count as spaces.
                shown = QString::fromStdString(runProgram(QStringLiteral("tesseract"),
                                                          {QString::fromStdString(read), QStringLiteral("stdout")},
                                                          ocrEnvironment(environment)))
                            .simplified()
                            .toStdString();
                return shown.find(text) != std::string::npos;
            },
            20s);
        return shown;
    }

    test::TemporaryFolder root{"kl-onboarding-e2e"};
    fs::path data = root / "data";
    fs::path kinolog = data / "kinolog";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString display;
    VirtualDisplay xserver;
    QProcess program;
};

TEST_F(OnboardingEndToEndTest, ANewUserEntersAKeyAndReachesTheQueue) {
    ASSERT_FALSE(start().empty()) << "the main window did not appear";
    EXPECT_THAT(screenShowing("Welcome to kinolog"), HasSubstr("Welcome to kinolog"));

    press(QStringLiteral("Return"));
    EXPECT_THAT(screenShowing("Bring your own API key"), HasSubstr("Bring your own API key"));
    type(QStringLiteral("sk-test-e2e"));
    press(QStringLiteral("Return"));

    ASSERT_TRUE(waitUntil([&] { return fs::exists(kinolog / "settings.json"); }, 20s));
    EXPECT_EQ(SecretsStore(kinolog / "secrets.json").get(SecretAccounts::anthropicAPIKey), "sk-test-e2e");
    EXPECT_EQ(fs::status(kinolog / "secrets.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const AppSettings saved = SettingsStore(data).load();
    EXPECT_EQ(saved.providerId, "anthropic");
    EXPECT_EQ(saved.modelId, "claude-sonnet-4-5");
    EXPECT_THAT(screenShowing("Drop video files"), HasSubstr("Drop video files"));
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(OnboardingEndToEndTest, AKeyThatCannotBeStoredKeepsTheOnboardingWithTheAlert) {
    test::writeFileMakingFolders(kinolog / "secrets.json", "{not json");
    ASSERT_FALSE(start().empty()) << "the main window did not appear";
    ASSERT_THAT(screenShowing("Welcome to kinolog"), HasSubstr("Welcome to kinolog"));
    press(QStringLiteral("Return"));
    // Typed only once the key step is up: on a busy machine the page can take longer than a keystroke.
    ASSERT_THAT(screenShowing("Bring your own API key"), HasSubstr("Bring your own API key"));
    type(QStringLiteral("sk-test-e2e"));
    press(QStringLiteral("Return"));

    // OCR reads the alert's "API" now and then as "AP!"; the rest of its line is enough.
    const std::string shown = screenShowing("not valid JSON");
    EXPECT_THAT(shown, HasSubstr("Could not save the"));
    EXPECT_THAT(shown, HasSubstr("not valid JSON"));
    EXPECT_THAT(shown, Not(HasSubstr("sk-test-e2e")));
    EXPECT_FALSE(fs::exists(kinolog / "settings.json"));
    EXPECT_EQ(test::readFile(kinolog / "secrets.json"), "{not json");

    // OK closes the alert; the key step is still there to try again.
    press(QStringLiteral("Return"));
    EXPECT_THAT(screenShowing("Bring your own API key"), HasSubstr("Bring your own API key"));
}

} // namespace
} // namespace kl::testing
