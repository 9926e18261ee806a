#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace kl {

// What the program needs of a software updater: a flag that says whether a check may start now,
// reported as it changes, a check on the user's request, and the automatic-check setting.
class SoftwareUpdater {
public:
    using Observer = std::function<void(bool canCheckForUpdates)>;

    virtual ~SoftwareUpdater() = default;
    // Calls the observer on the main thread: with the current flag when the updater knows it, then
    // with every new value, for as long as the updater lives.
    virtual void observeCanCheckForUpdates(Observer observer) = 0;
    virtual void checkForUpdates() = 0;
    // Whether the automatic-check setting means anything for this updater; when it does not, the
    // settings window shows the setting disabled.
    virtual bool supportsAutomaticChecks() const { return true; }
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
};

// The updater of a program that the system's package manager keeps up to date: it can never check,
// and it never checks on its own.
class NullUpdater final : public SoftwareUpdater {
public:
    void observeCanCheckForUpdates(Observer observer) override;
    void checkForUpdates() override {}
    bool supportsAutomaticChecks() const override { return false; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
};

// The windows' view of the updater, made once per process: the updater starts with it, and
// `canCheckForUpdates` mirrors the updater's flag (false until the updater reports one).
class UpdaterViewModel final : public QObject {
    Q_OBJECT

public:
    explicit UpdaterViewModel(std::unique_ptr<SoftwareUpdater> controller = std::make_unique<NullUpdater>(),
                              QObject* parent = nullptr);

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    SoftwareUpdater& controller() const { return *controller_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool value);

private:
    bool canCheckForUpdates_ = false;
    std::unique_ptr<SoftwareUpdater> controller_;
};

} // namespace kl
