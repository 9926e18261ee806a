/*
 * Tests the view model that stands between an updater and the menu item that starts a check. The
 * view model owns its updater, so the scripted one shares a log with the test: the test fires the
 * stored observer to play a report, and reads back the checks and settings that came through. A
 * view model without an updater has to keep everything off.
 */
#include "KinologApp/Updates/CheckForUpdatesAction.h"
#include "KinologApp/Updates/UpdaterController.h"

#include <QAction>

#include <gtest/gtest.h>

#include <memory>

namespace kl {
namespace {

// An updater that reports its flag only when the test says so, and counts the checks asked of it.
class ScriptedUpdater final : public SoftwareUpdater {
public:
    struct Log {
        Observer observer;
        int checks = 0;
        bool automatic = true;
    };
    explicit ScriptedUpdater(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void observeCanCheckForUpdates(Observer observer) override { log_->observer = std::move(observer); }
    void checkForUpdates() override { ++log_->checks; }
    bool automaticallyChecksForUpdates() const override { return log_->automatic; }
    void setAutomaticallyChecksForUpdates(bool value) override { log_->automatic = value; }

private:
    std::shared_ptr<Log> log_;
};

TEST(UpdaterViewModel, MirrorsTheUpdatersFlagAndTheMenuItemFollowsIt) {
    const auto log = std::make_shared<ScriptedUpdater::Log>();
    UpdaterViewModel updater(std::make_unique<ScriptedUpdater>(log));
    QObject owner;
    QAction* item = makeCheckForUpdatesAction(updater, &owner);
    EXPECT_EQ(item->text(), QStringLiteral("Check for Updates…"));
    EXPECT_FALSE(updater.canCheckForUpdates()) << "false until the updater reports";
    EXPECT_FALSE(item->isEnabled());
    ASSERT_TRUE(log->observer) << "the updater is observed from the start";

    // The flag and the menu item must both follow within this call, since no event loop runs
    // before the checks below.
    log->observer(true);
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_TRUE(item->isEnabled());
    item->trigger();
    EXPECT_EQ(log->checks, 1);

    log->observer(false);
    EXPECT_FALSE(item->isEnabled());

    updater.controller().setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(log->automatic) << "the settings reach the updater through the controller";
}

TEST(UpdaterViewModel, WithoutAnUpdaterNothingCanBeChecked) {
    UpdaterViewModel updater;
    QObject owner;
    QAction* item = makeCheckForUpdatesAction(updater, &owner);
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_FALSE(item->isEnabled());
    // Without an updater the setting goes nowhere: the call is accepted and the value still reads
    // back as false.
    updater.controller().setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(updater.controller().automaticallyChecksForUpdates());
}

} // namespace
} // namespace kl
