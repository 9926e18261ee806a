#pragma once

#include <QObject>

#include <string_view>

namespace kl {

class UpdaterViewModel;

// Texts of the Updates tab.
namespace UpdatesText {
inline constexpr std::string_view toggle = "Automatically check for updates";
inline constexpr std::string_view caption = "kinolog is updated through your system's package manager.";
inline constexpr std::string_view checkNow = "Check Now…";
} // namespace UpdatesText

// The Updates tab: the updater's automatic-check switch and a check on request. Both act on the
// updater at once; nothing is kept in the settings, so the tab has no Save.
class UpdatesPrefsModel final : public QObject {
    Q_OBJECT

public:
    explicit UpdatesPrefsModel(UpdaterViewModel& updater, QObject* parent = nullptr);

    // What the switch shows: false until the tab first appears, then the updater's flag.
    bool autoCheck() const { return autoCheck_; }
    // The user's change of the switch, written to the updater at once.
    void setAutoCheck(bool value);
    // False for an updater without automatic checks: the switch stays disabled.
    bool autoCheckAvailable() const;

    bool canCheckForUpdates() const;
    void checkNow();

    // Each time the tab comes on screen: the switch takes the updater's flag.
    void appear();

Q_SIGNALS:
    void changed();

private:
    UpdaterViewModel& updater_;
    bool autoCheck_ = false;
};

} // namespace kl
