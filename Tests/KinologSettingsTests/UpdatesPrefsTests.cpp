/*
 * Checks the update settings against a fake updater that records the calls it gets. Requests
 * travel from the tab or its model through the view model to the fake, and the "can check" flag
 * travels back through an observer. Unlike tabs with a Save button, a change here reaches the
 * updater immediately, so the tests look at the recorded writes and not at a file. The last test
 * leaves the updater out and expects disabled controls.
 */
#include "KinologApp/Settings/PreferencesUpdates.h"
#include "KinologApp/Updates/UpdaterController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kl::test {
namespace {

// An updater whose flags the test sets and which records what it is asked.
class FakeUpdater final : public SoftwareUpdater {
public:
    // The observer is told false as soon as it registers, so the button starts out disabled. It is
    // stored here so that setCanCheck() can report later changes.
    void observeCanCheckForUpdates(Observer observer) override {
        observer_ = std::move(observer);
        observer_(false);
    }
    void checkForUpdates() override { ++checks; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    // The history is kept beside the current value, so a test can tell a write of the same value
    // from no write. Tests that set automatic directly bypass this history on purpose.
    void setAutomaticallyChecksForUpdates(bool value) override {
        writes.push_back(value);
        automatic = value;
    }

    // Goes straight to the stored observer, so observeCanCheckForUpdates() must have run before
    // this is called.
    void setCanCheck(bool value) { observer_(value); }

    bool automatic = false;
    std::vector<bool> writes;
    int checks = 0;

private:
    Observer observer_;
};

class UpdatesPrefsTest : public ::testing::Test {
protected:
    UpdatesPrefsTest() {
        auto owned = std::make_unique<FakeUpdater>();
        // The raw pointer is taken before ownership moves into the view model. It stays usable for
        // as long as updater lives and must not be deleted here.
        fake = owned.get();
        updater = std::make_unique<UpdaterViewModel>(std::move(owned));
    }

    FakeUpdater* fake;
    std::unique_ptr<UpdaterViewModel> updater;
};

TEST_F(UpdatesPrefsTest, TheSwitchTakesTheUpdatersFlagOnAppearAndEachChangeWritesItAtOnce) {
    fake->automatic = true;
    UpdatesPrefsModel model(*updater);
    // The model starts at false and does not read the updater until appear(), although the fake
    // already says true.
    EXPECT_FALSE(model.autoCheck());
    EXPECT_TRUE(model.autoCheckAvailable());
    model.appear();
    EXPECT_TRUE(model.autoCheck());
    EXPECT_TRUE(fake->writes.empty());
    model.setAutoCheck(false);
    model.setAutoCheck(true);
    EXPECT_EQ(fake->writes, (std::vector<bool>{false, true}));
    // Each appearance reads the flag again.
    fake->automatic = false;
    model.appear();
    EXPECT_FALSE(model.autoCheck());
}

// Calls checkNow() on both sides of the flag. The early call must be dropped and not queued, so
// the total is one check and not two.
TEST_F(UpdatesPrefsTest, CheckNowFollowsTheCanCheckFlag) {
    UpdatesPrefsModel model(*updater);
    int changes = 0;
    // Connecting after construction leaves out any signal sent during setup. The one expected
    // change is the flag going from false to true.
    QObject::connect(&model, &UpdatesPrefsModel::changed, [&] { ++changes; });
    EXPECT_FALSE(model.canCheckForUpdates());
    model.checkNow();
    EXPECT_EQ(fake->checks, 0);
    fake->setCanCheck(true);
    EXPECT_TRUE(model.canCheckForUpdates());
    EXPECT_EQ(changes, 1);
    model.checkNow();
    EXPECT_EQ(fake->checks, 1);
}

TEST_F(UpdatesPrefsTest, TheTabDrivesTheUpdaterWithoutSave) {
    fake->automatic = true;
    UpdatesPrefs tab(*updater);
    // Still unchecked because the tab has not been shown. The flag is true and is read on
    // appearance.
    EXPECT_FALSE(tab.toggle()->isChecked());
    tab.resize(640, 680);
    tab.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(tab.toggle()->text(), QStringLiteral("Automatically check for updates"));
    EXPECT_EQ(tab.caption()->text(), QStringLiteral("kinolog is updated through your system's package manager."));
    EXPECT_TRUE(tab.toggle()->isEnabled());
    EXPECT_TRUE(tab.toggle()->isChecked());
    // Loading the flag into the switch must not echo it back to the updater as if the user had
    // changed it.
    EXPECT_TRUE(fake->writes.empty());

    tab.toggle()->click();
    EXPECT_EQ(fake->writes, (std::vector<bool>{false}));
    EXPECT_FALSE(fake->automatic);

    EXPECT_EQ(tab.checkNowButton()->text(), QStringLiteral("Check Now…"));
    EXPECT_FALSE(tab.checkNowButton()->isEnabled());
    fake->setCanCheck(true);
    EXPECT_TRUE(tab.checkNowButton()->isEnabled());
    tab.checkNowButton()->click();
    EXPECT_EQ(fake->checks, 1);
    fake->setCanCheck(false);
    EXPECT_FALSE(tab.checkNowButton()->isEnabled());

    for (const QPushButton* button : tab.findChildren<QPushButton*>()) {
        EXPECT_NE(button->text(), QStringLiteral("Save"));
    }
}

TEST(UpdatesPrefsNullUpdater, BothControlsStayDisabledAndNothingIsWritten) {
    UpdaterViewModel updater;
    UpdatesPrefs tab(updater);
    tab.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(tab.toggle()->isEnabled());
    EXPECT_FALSE(tab.toggle()->isChecked());
    EXPECT_FALSE(tab.checkNowButton()->isEnabled());
    // Goes through the model because a click on the disabled switch would do nothing. The model
    // itself must refuse the change when there is no updater.
    tab.model().setAutoCheck(true);
    EXPECT_FALSE(tab.model().autoCheck());
    EXPECT_EQ(tab.findChildren<QPushButton*>().size(), 1u); // "Check Now…" only
}

} // namespace
} // namespace kl::test
