#pragma once

#ifndef Q_MOC_RUN
#include "KLPersistence/Settings.h"
#endif

#include <QObject>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kl {

class AppState;

// Texts every editing tab shows in its footer.
namespace PreferencesText {
inline constexpr std::string_view saved = "Saved";
inline constexpr std::string_view save = "Save";
inline constexpr std::string_view keySaveFailed = "Could not save the API key: ";
} // namespace PreferencesText

// What a settings tab keeps apart from its widgets, and the edit-and-save rule every tab but Updates
// follows: the tab's controls edit the application state's live settings at once; any change of a
// value the tab shows clears `saved`; Save writes the tab's API keys (if it has any) one after the
// other and stops at the first failure, then saves the settings and sets `saved`.
//
// A tab's model lives as long as the tab's view. It only ever runs on the main thread.
class PreferencesTabModel : public QObject {
    Q_OBJECT

public:
    explicit PreferencesTabModel(AppState& appState, QObject* parent = nullptr);

    AppState& appState() const { return appState_; }
    const AppSettings& settings() const;

    // True after the last Save and before the next change of a value the tab shows.
    bool saved() const { return saved_; }

    // The footer's Save (and Ctrl+S): keys first when the tab has any, then the settings.
    virtual void save();

    // Each time the tab comes on screen: tabs with keys read them from the secrets file again.
    virtual void appear() {}

Q_SIGNALS:
    // Something the tab shows may have changed: a setting, the tab's own state or `saved`.
    void changed();

protected:
    // Applies the edit to a copy of the live settings and hands it to the application state.
    void editSettings(const std::function<void(AppSettings&)>& edit);

    // Names the values whose change clears `saved`: `current` gathers them into one comparable
    // value (a tuple of copies). They are compared after every change of the settings and after
    // noteLocalChange().
    template <class Current>
    void trackValues(Current current) {
        using Values = std::decay_t<decltype(current())>;
        auto last = std::make_shared<Values>(current());
        tracked_ = [current = std::move(current), last] {
            Values now = current();
            if (now == *last) {
                return false;
            }
            *last = std::move(now);
            return true;
        };
    }

    // The tab's own state changed (a key text, a choice kept by the tab): re-check the tracked values
    // and tell the view.
    void noteLocalChange();

    void setSaved(bool value);

    // The secrets file of the per-user folder, as a new store on each call.
    std::string readKey(std::string_view account) const;
    // Writes each key under its account in the given order; on the first failure sets the
    // application's last error and returns false, leaving the later keys unwritten.
    bool writeKeys(std::initializer_list<std::pair<std::string_view, std::string_view>> keys);
    // Saves the settings through the application state, then sets `saved`.
    void saveSettingsAndMarkSaved();

private:
    void settingsChanged();

    AppState& appState_;
    bool saved_ = false;
    std::function<bool()> tracked_;
};

// A stepper's move: one step up (+1) or down (-1) from the value, kept within the range. A value that
// lay outside the range lands on the nearer end.
std::int64_t steppedValue(std::int64_t value, int direction, std::int64_t lower, std::int64_t upper, std::int64_t step);

// A rounded or truncated number as an integer for a label: beyond the 64-bit range it stays at the
// nearer end; a NaN has none.
std::optional<std::int64_t> saturatedInteger(double value);

} // namespace kl
