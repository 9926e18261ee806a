// The settings window's content as a whole, at the window's sizes: the mouse wheel over its controls,
// a change of locale while it is open, and the folder dialog of the Watch tab.

#include "SettingsTestSupport.h"

#include "KLVision/TranscriptionProvider.h"
#include "KinologApp/Settings/PreferencesOutput.h"
#include "KinologApp/Settings/PreferencesSampling.h"
#include "KinologApp/SettingsWindow.h"
#include "KinologApp/Updates/UpdaterController.h"
#include "Support/TemporaryFolder.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

class SettingsWindowTest : public SettingsTest {
protected:
    // The window's content, as the window shows it (the window adds no margin), at its ideal size.
    std::unique_ptr<PreferencesView> openWindow() {
        PreferencesActions actions;
        actions.chooseFolders = [](QWidget*) { return std::vector<fs::path>(); };
        auto view = std::make_unique<PreferencesView>(appState(), updater, std::move(actions));
        view->setMinimumSize(SettingsWindow::leastWidth, SettingsWindow::leastHeight);
        view->resize(SettingsWindow::idealWidth, SettingsWindow::idealHeight);
        view->show();
        QCoreApplication::processEvents();
        return view;
    }

    UpdaterViewModel updater;
};

// One notch of the wheel over the widget's centre, as the pointer device sends it: the widget has it
// first, and when it does not take it, its parents do.
void turnWheel(QWidget* widget, int notches) {
    const QPointF centre = QRectF(widget->rect()).center();
    QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(widget, &event);
}

// The value a picker or the slider shows.
int shownValue(QWidget* control) {
    if (auto* picker = qobject_cast<QComboBox*>(control)) {
        return picker->currentIndex();
    }
    return qobject_cast<QSlider*>(control)->value();
}

TEST_F(SettingsWindowTest, TheWheelOverAPickerOrTheSliderScrollsTheFormAndChangesNoSetting) {
    // Every picker stands where the wheel could move it, the tabs show their optional pickers, and the
    // captions shown make the Frames and Output forms taller than the window.
    edit([](AppSettings& s) {
        s.providerId = "openai";
        s.modelId = "my-custom-model";
        s.sampling.strategy = SamplingStrategy::evenDistribution;
        s.transcriptionEnabled = true;
        s.transcriptionProviderId = std::string(providerId(TranscriptionPreset::deepgram));
        s.transcriptionModel = "typed-model";
        s.embeddingsEnabled = true;
        s.output.format = OutputFormat::json;
        s.output.conflictPolicy = ConflictPolicy::overwrite;
        s.faceDetectionEnabled = s.ocrEnabled = s.geocodingEnabled = true;
        s.promptProfile = PromptProfile::unrestricted;
    });
    const std::unique_ptr<PreferencesView> view = openWindow();
    view->resize(SettingsWindow::leastWidth, SettingsWindow::leastHeight);
    QCoreApplication::processEvents();

    const std::vector<std::pair<PrefTab, QString>> expected = {
        {PrefTab::api, "provider"},           {PrefTab::sampling, "strategy"},    {PrefTab::sampling, "jpegQuality"},
        {PrefTab::transcription, "provider"}, {PrefTab::semantic, "provider"},    {PrefTab::output, "format"},
        {PrefTab::output, "conflictPolicy"},  {PrefTab::output, "promptProfile"},
    };
    std::vector<std::pair<PrefTab, QString>> turned;
    bool scrolled = false;
    for (const PrefTab tab : allCases<PrefTab>()) {
        view->setSelection(tab);
        QCoreApplication::processEvents();
        PreferencesForm* form = view->tab(tab)->form();
        QScrollBar* bar = form->verticalScrollBar();
        std::vector<QWidget*> controls;
        for (QComboBox* picker : form->findChildren<QComboBox*>()) {
            controls.push_back(picker);
        }
        for (QSlider* slider : form->findChildren<QSlider*>()) {
            controls.push_back(slider);
        }
        for (QWidget* control : controls) {
            if (!control->isVisible()) {
                continue;
            }
            SCOPED_TRACE(std::string(rawValue(tab)) + " " + control->objectName().toStdString());
            turned.emplace_back(tab, control->objectName());
            form->ensureWidgetVisible(control);
            const AppSettings before = live();
            const int value = shownValue(control);
            for (const int notches : {-1, +1}) { // down, then up
                const int from = bar->value();
                turnWheel(control, notches);
                EXPECT_EQ(live(), before);
                EXPECT_EQ(shownValue(control), value);
                EXPECT_FALSE(control->hasFocus());
                if (notches < 0 && from < bar->maximum()) {
                    EXPECT_GT(bar->value(), from) << "the form scrolls down";
                    scrolled = true;
                } else if (notches > 0 && from > 0) {
                    EXPECT_LT(bar->value(), from) << "the form scrolls up";
                    scrolled = true;
                }
            }
        }
    }
    EXPECT_EQ(turned, expected);
    EXPECT_TRUE(scrolled) << "at the least height some form must scroll";
    EXPECT_EQ(live().modelId, "my-custom-model");
    EXPECT_FALSE(savedSettings().has_value());
}

TEST_F(SettingsWindowTest, APickerWithKeyboardFocusTakesTheWheel) {
    edit([](AppSettings& s) { s.sampling.strategy = SamplingStrategy::evenDistribution; });
    const std::unique_ptr<PreferencesView> view = openWindow();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    view->setSelection(PrefTab::sampling);
    auto* tab = static_cast<SamplingPrefs*>(view->tab(PrefTab::sampling));
    tab->strategyPicker()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tab->strategyPicker()->hasFocus());
    turnWheel(tab->strategyPicker(), -1);
    EXPECT_EQ(live().sampling.strategy, SamplingStrategy::adaptive);
}

TEST_F(SettingsWindowTest, NumbersAndTheEdgeLabelFollowAChangeOfLocaleWhileTheWindowIsOpen) {
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Way {
        const char* name;
        std::function<void(QWidget& window)> change;
    };
    const std::vector<Way> ways = {
        {"the user's locale changes",
         [&](QWidget&) {
             QLocale::setDefault(german);
             QEvent changed(QEvent::LocaleChange);
             QCoreApplication::sendEvent(qApp, &changed);
         }},
        {"the window's locale changes", [&](QWidget& window) { window.setLocale(german); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
        edit([](AppSettings& s) {
            s.sampling.intervalSeconds = 2.5;
            s.sampling.maxEdgePixels = 1568;
            s.requestTimeoutSeconds = 90.5;
            s.maxOutputTokens = 16384;
        });
        const std::unique_ptr<PreferencesView> view = openWindow();
        auto* sampling = static_cast<SamplingPrefs*>(view->tab(PrefTab::sampling));
        auto* output = static_cast<OutputPrefs*>(view->tab(PrefTab::output));
        EXPECT_EQ(sampling->intervalField()->text(), QStringLiteral("2.5"));
        EXPECT_EQ(sampling->maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1,568"));
        EXPECT_EQ(output->timeoutField()->text(), QStringLiteral("90.5"));
        EXPECT_EQ(output->tokensField()->text(), QStringLiteral("16,384"));

        way.change(*view);
        EXPECT_EQ(sampling->intervalField()->text(), QStringLiteral("2,5"));
        EXPECT_EQ(sampling->maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1.568"));
        EXPECT_EQ(output->timeoutField()->text(), QStringLiteral("90,5"));
        EXPECT_EQ(output->tokensField()->text(), QStringLiteral("16.384"));
        // Typing reads the new locale too.
        sampling->intervalField()->selectAll();
        QTest::keyClicks(sampling->intervalField(), "0,75");
        EXPECT_EQ(live().sampling.intervalSeconds, 0.75);
        sampling->maxEdgeStepper()->upButton()->click();
        EXPECT_EQ(sampling->maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1.632"));
    }
}

TEST_F(SettingsWindowTest, TheWatchTabsFolderDialogAddsTheChosenFolder) {
    const TemporaryFolder folder("kinolog-watch-dialog");
    const fs::path footage = folder.path() / "Footage";
    fs::create_directories(footage);
    QWidget parent;
    parent.show();

    const FolderDialogAnswer answer(folder.path(), footage, "watch-folder-dialog");
    const std::vector<fs::path> chosen = PreferencesActions::real().chooseFolders(&parent);
    EXPECT_EQ(answer.acceptLabel(), QStringLiteral("Add"));
    EXPECT_EQ(answer.buttonText(), QStringLiteral("Add"));
    EXPECT_EQ(chosen, std::vector<fs::path>{footage});
}

} // namespace
} // namespace kl::test
