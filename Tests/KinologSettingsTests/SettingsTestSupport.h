#pragma once

#include "ViewTestSupport.h"

#include "KLPersistence/SecretsStore.h"
#include "KLPersistence/Settings.h"
#include "KinologApp/Settings/PreferencesTabModel.h"
#include "Support/TemporaryFolder.h"

#include <QAccessible>
#include <QLocale>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::test {

// An application state on a temporary per-user folder, with helpers for the files a tab writes.
class SettingsTest : public ::testing::Test {
protected:
    AppState& appState() { return harness->appState(); }
    const AppSettings& live() { return appState().settings(); }
    void edit(const std::function<void(AppSettings&)>& change) {
        AppSettings settings = live();
        change(settings);
        appState().setSettings(std::move(settings));
    }

    std::filesystem::path secretsFile() const { return harness->kinologFolder() / "secrets.json"; }
    std::filesystem::path settingsFile() const { return harness->kinologFolder() / "settings.json"; }

    std::optional<std::string> storedKey(std::string_view account) const {
        return SecretsStore(secretsFile()).get(account);
    }
    void storeKey(std::string_view account, std::string_view value) const {
        SecretsStore(secretsFile()).set(value, account);
    }
    // A secrets file that cannot be decoded: every key write fails.
    void breakSecretsFile() const { writeFileMakingFolders(secretsFile(), "{not json"); }
    // The settings as saved, or none when the file is missing.
    std::optional<AppSettings> savedSettings() const {
        if (!std::filesystem::exists(settingsFile())) {
            return std::nullopt;
        }
        return SettingsStore(harness->folder().path()).load();
    }

    // Save of a tab with keys when the secrets file cannot be decoded: it stops at the key, leaves the
    // settings file and "Saved" as they were, and reports the failure without the key in it.
    void expectFailedKeyWriteStops(PreferencesTabModel& model, const std::function<void(const std::string&)>& setKey) {
        model.appear();
        model.save();
        ASSERT_TRUE(model.saved());
        const std::string settingsBefore = readFile(settingsFile());
        breakSecretsFile();
        model.save();
        EXPECT_TRUE(model.saved()) << "a Saved shown before stays shown";
        ASSERT_TRUE(appState().lastError().has_value());
        EXPECT_THAT(*appState().lastError(), ::testing::StartsWith("Could not save the API key: "));

        appState().setLastError(std::nullopt);
        setKey("sk-secret-value");
        model.save();
        EXPECT_FALSE(model.saved());
        ASSERT_TRUE(appState().lastError().has_value());
        EXPECT_THAT(*appState().lastError(), ::testing::Not(::testing::HasSubstr("sk-secret-value")));
        EXPECT_EQ(readFile(settingsFile()), settingsBefore);
        EXPECT_EQ(readFile(secretsFile()), "{not json");
    }

    // Shows the widget at the settings window's size, so that its appear step runs.
    void showAtWindowSize(QWidget& widget) {
        widget.resize(640, 680);
        widget.show();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<ViewHarness> harness = std::make_unique<ViewHarness>();
};

// Whether assistive technology passes over the widget: among its parent's accessible children it is
// absent or reports itself invisible.
inline bool hiddenFromAssistiveTechnology(QWidget* widget) {
    QAccessibleInterface* parent = QAccessible::queryAccessibleInterface(widget->parentWidget());
    for (int i = 0; parent != nullptr && i < parent->childCount(); ++i) {
        QAccessibleInterface* child = parent->child(i);
        if (child != nullptr && child->object() == widget) {
            return child->state().invisible;
        }
    }
    return true;
}

// Makes the given locale the default one until it ends.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale& locale) : previous_(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(previous_); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    QLocale previous_;
};

} // namespace kl::test
