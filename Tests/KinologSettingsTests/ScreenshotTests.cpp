// Pictures of the settings window's tabs and of the onboarding's steps, in an English and a German
// locale, for a person to look at (they land in the build tree's screenshot folder). Each tab is also
// shown with its optional rows on, so that every caption and row is drawn once.

#include "SettingsTestSupport.h"

#include "KinologApp/Settings/OnboardingView.h"
#include "KinologApp/Settings/PreferencesView.h"
#include "KinologApp/Updates/UpdaterController.h"

#include <QLocale>
#include <QPushButton>

namespace kl::test {
namespace {

class ScreenshotTest : public SettingsTest, public ::testing::WithParamInterface<QLocale::Language> {
protected:
    void SetUp() override {
        previous = QLocale();
        QLocale::setDefault(
            QLocale(GetParam(), GetParam() == QLocale::German ? QLocale::Germany : QLocale::UnitedStates));
    }
    void TearDown() override { QLocale::setDefault(previous); }
    std::string suffix() const { return GetParam() == QLocale::German ? "-de" : "-en"; }

    // The picture is taken only once the widget has its size and has drawn; a picture that is not
    // blank proves that.
    void expectPicture(QWidget& widget, const std::string& name) {
        const auto file = saveScreenshot(widget, name + suffix());
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << file;
        EXPECT_EQ(image.size(), widget.size());
    }

    QLocale previous;
};

TEST_P(ScreenshotTest, EveryTabOfTheSettingsWindow) {
    storeKey(SecretAccounts::anthropicAPIKey, "sk-ant-screenshot");
    PreferencesActions actions;
    actions.chooseFolders = [](QWidget*) { return std::vector<std::filesystem::path>(); };
    UpdaterViewModel updater;
    PreferencesView view(appState(), updater, actions);
    view.resize(640, 680);
    view.show();
    for (const PrefTab tab : allCases<PrefTab>()) {
        SCOPED_TRACE(std::string(rawValue(tab)));
        view.setSelection(tab);
        expectPicture(view, "settings-" + std::string(rawValue(tab)));
    }

    // The optional rows and captions, on.
    edit([](AppSettings& s) {
        s.anthropicBaseURL = "http://gpu-box.example:8080/v1";
        s.faceDetectionEnabled = s.ocrEnabled = s.geocodingEnabled = true;
        s.transcriptionEnabled = true;
        s.embeddingsEnabled = true;
        s.watchFoldersEnabled = true;
        s.watchedFolderPaths = {"/home/editor/Footage/Incoming", "/media/archive/2026/Interviews and B-roll from the "
                                                                 "spring shoot in the northern valley"};
        s.watchExclusionGlobs = {"*.tmp", "proxy_*"};
        s.promptProfile = PromptProfile::unrestricted;
        s.maxOutputTokens = 1234567;
    });
    for (const PrefTab tab : allCases<PrefTab>()) {
        SCOPED_TRACE(std::string(rawValue(tab)));
        view.setSelection(tab);
        expectPicture(view, "settings-" + std::string(rawValue(tab)) + "-on");
    }
    edit([](AppSettings& s) {
        s.transcriptionProviderId = "local-speech";
        s.embeddingProviderId = "openai";
        s.embeddingBaseURL = "http://embeddings.example:8000";
    });
    view.setSelection(PrefTab::transcription);
    expectPicture(view, "settings-Transcript-on-device");
    view.setSelection(PrefTab::semantic);
    expectPicture(view, "settings-Search-openai");
}

TEST_P(ScreenshotTest, TheOnboardingSteps) {
    OnboardingView view(appState());
    view.resize(980, 600);
    view.show();
    expectPicture(view, "onboarding-welcome");
    view.forwardButton()->click();
    expectPicture(view, "onboarding-key");
}

INSTANTIATE_TEST_SUITE_P(Locales, ScreenshotTest, ::testing::Values(QLocale::English, QLocale::German),
                         [](const auto& locale) { return locale.param == QLocale::German ? "German" : "English"; });

} // namespace
} // namespace kl::test
