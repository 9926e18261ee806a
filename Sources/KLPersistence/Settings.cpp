/*
 * Loads and saves the settings as one JSON record, with the built-in defaults standing in for a
 * record that cannot be loaded.
 */
#include "KLPersistence/Settings.h"

#include "KLPersistence/StoreFiles.h"

namespace kl {

const AppSettings& AppSettings::defaultSettings() {
    static const AppSettings settings{};
    return settings;
}

AppSettings SettingsStore::load() const {
    // The fallback is all or nothing; single missing keys are already filled while the record is
    // decoded.
    const auto settings = store::loadRecord<AppSettings>(AppSupportPaths::settingsURL(baseDirectory_));
    return settings ? *settings : AppSettings::defaultSettings();
}

void SettingsStore::save(const AppSettings& settings) const {
    store::saveRecord(AppSupportPaths::settingsURL(baseDirectory_), json::encode(settings),
                      store::Permissions::ownerOnly);
}

} // namespace kl
