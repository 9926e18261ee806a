/*
 * Carries a settings tab's edits to the application state and turns changes back into a saved flag
 * and the changed() signal. An edit is made on a copy of the live settings; the state's
 * settingsChanged signal then leads to noteLocalChange(), which checks the tracked values and
 * tells the view. A save goes the other way, with writeKeys() ahead of saveSettingsAndMarkSaved()
 * in tabs that have keys.
 */
#include "KinologApp/Settings/PreferencesTabModel.h"

#include "KLCore/Errors.h"
#include "KLPersistence/SecretsStore.h"
#include "KinologApp/AppState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kl {

PreferencesTabModel::PreferencesTabModel(AppState& appState, QObject* parent) : QObject(parent), appState_(appState) {
    connect(&appState_, &AppState::settingsChanged, this, &PreferencesTabModel::settingsChanged);
}

const AppSettings& PreferencesTabModel::settings() const { return appState_.settings(); }

void PreferencesTabModel::save() { saveSettingsAndMarkSaved(); }

void PreferencesTabModel::editSettings(const std::function<void(AppSettings&)>& edit) {
    AppSettings changedSettings = appState_.settings();
    edit(changedSettings);
    // An edit that changes nothing stops here, so it neither reaches the state nor clears `saved`.
    if (changedSettings == appState_.settings()) {
        return;
    }
    appState_.setSettings(std::move(changedSettings));
}

void PreferencesTabModel::settingsChanged() { noteLocalChange(); }

void PreferencesTabModel::noteLocalChange() {
    // tracked_ is empty until a tab calls trackValues(). Each call also replaces the remembered
    // values, so a second call for the same change would return false.
    if (tracked_ && tracked_()) {
        saved_ = false;
    }
    Q_EMIT changed();
}

void PreferencesTabModel::setSaved(bool value) {
    saved_ = value;
    Q_EMIT changed();
}

std::string PreferencesTabModel::readKey(std::string_view account) const {
    try {
        return SecretsStore(appState_.secretsFileURL()).get(account).value_or(std::string());
    } catch (const std::exception&) {
        // An unreadable secrets file shows as empty keys; nothing is reported.
        return {};
    }
}

bool PreferencesTabModel::writeKeys(std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
    const SecretsStore store(appState_.secretsFileURL());
    for (const auto& [account, value] : keys) {
        try {
            store.set(value, account);
        } catch (const std::exception& error) {
            appState_.setLastError(std::string(PreferencesText::keySaveFailed) + errorMessage(error));
            return false;
        }
    }
    return true;
}

void PreferencesTabModel::saveSettingsAndMarkSaved() {
    appState_.saveSettings();
    setSaved(true);
}

// Needs lower <= upper, as std::clamp does. With range 0 to 100 and step 10, 95 stepped up gives
// 100 because only 5 is left, and 120 gives 100 in either direction. A direction of zero or less
// steps down.
std::int64_t steppedValue(std::int64_t value, int direction, std::int64_t lower, std::int64_t upper,
                          std::int64_t step) {
    const std::int64_t clamped = std::clamp(value, lower, upper);
    if (clamped != value) {
        return clamped;
    }
    if (direction > 0) {
        // Comparing the room left with the step avoids forming value + step beyond the upper end.
        return upper - value < step ? upper : value + step;
    }
    return value - lower < step ? lower : value - step;
}

std::optional<std::int64_t> saturatedInteger(double value) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) {
        return std::nullopt;
    }
    // 2^63 is exact as a double; everything below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strictly less, because -2^63 itself fits in 64 bits, while +2^63 is one too many.
    if (value < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

} // namespace kl
