/*
 * Checks the preferences window as a whole: the tab it opens on, how a change of tab is remembered
 * and what Ctrl+S saves. The tab is remembered by its title in the UI state, which is written as
 * soon as the tab changes, whereas the settings wait for a save.
 */
#include "SettingsTestSupport.h"

#include "KLPersistence/UIState.h"
#include "KinologApp/Settings/PreferencesAPI.h"
#include "KinologApp/Settings/PreferencesView.h"
#include "KinologApp/Updates/UpdaterController.h"

#include <QPushButton>
#include <QTest>

namespace kl::test {
namespace {

class PreferencesViewTest : public SettingsTest {
protected:
    std::unique_ptr<PreferencesView> makeView() {
        PreferencesActions actions;
        // Choosing folders gives an empty list here, so no dialog can open and block a test.
        actions.chooseFolders = [](QWidget*) { return std::vector<std::filesystem::path>(); };
        return std::make_unique<PreferencesView>(appState(), updater, std::move(actions));
    }
    // Reads the file through a store of its own, so the result proves a write to disk and not just
    // a change in memory.
    std::optional<std::string> savedTab() const {
        return UIStateStore(harness->folder().path()).load().selectedPrefTab;
    }

    UpdaterViewModel updater;
};

TEST_F(PreferencesViewTest, OpensOnTheTabRememberedByItsExactTitle) {
    // The title must match in case too: "search" falls back to the API tab, as do an unknown, an
    // empty and a missing title.
    const std::vector<std::pair<std::optional<std::string>, PrefTab>> cases = {
        {"Search", PrefTab::semantic},
        {"Updates", PrefTab::updates},
        {"search", PrefTab::api},
        {"Settings", PrefTab::api},
        {"", PrefTab::api},
        {std::nullopt, PrefTab::api},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.value_or("(none)"));
        UIState state;
        state.selectedPrefTab = stored;
        // The state has to be in place before the view is built, since the view picks its first
        // tab then.
        appState().setUIState(state);
        const auto view = makeView();
        EXPECT_EQ(view->currentIndex(), static_cast<int>(expected));
        EXPECT_EQ(view->selection(), expected);
    }
}

TEST_F(PreferencesViewTest, TabsInOrderAndAChangeOfTabIsRememberedAtOnce) {
    const auto view = makeView();
    QStringList titles;
    for (int i = 0; i < view->count(); ++i) {
        titles << view->tabText(i);
        EXPECT_FALSE(view->tabIcon(i).isNull());
    }
    EXPECT_EQ(titles, QStringList({"API", "Frames", "Transcript", "Search", "Watch", "Output", "Updates"}));

    view->setCurrentIndex(static_cast<int>(PrefTab::output));
    EXPECT_EQ(savedTab(), "Output");
    EXPECT_EQ(appState().uiState().selectedPrefTab, "Output");
}

TEST_F(PreferencesViewTest, AFailedWriteOfTheWindowStateStillChangesTheTab) {
    // A folder with the name of the state file makes the write fail.
    std::filesystem::create_directories(harness->kinologFolder() / "ui-state.json");
    const auto view = makeView();
    view->setCurrentIndex(static_cast<int>(PrefTab::watch));
    EXPECT_EQ(appState().uiState().selectedPrefTab, "Watch");
    // The failure is not raised as an application error; the new tab is still held in memory.
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(PreferencesViewTest, CtrlSSavesTheTabShownAndKeepsSavedShown) {
    const auto view = makeView();
    view->resize(640, 680);
    view->show();
    view->activateWindow();
    // Qt delivers shortcuts only in an active window, so the key press must wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* api = static_cast<APIPrefs*>(view->tab(PrefTab::api));
    EXPECT_FALSE(api->savedLabel()->isVisible());
    QTest::keyClick(view.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(api->savedLabel()->isVisible());
    ASSERT_TRUE(savedSettings().has_value());
    // Without the file, the second save can only be proved by the file coming back. This time the
    // key goes to a field inside the tab.
    std::filesystem::remove(settingsFile());
    QTest::keyClick(api->modelField(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(api->savedLabel()->isVisible());
    EXPECT_TRUE(savedSettings().has_value()) << "saved again";
}

} // namespace
} // namespace kl::test
