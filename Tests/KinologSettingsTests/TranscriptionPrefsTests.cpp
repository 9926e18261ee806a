/*
 * Checks the transcription settings at two levels, first the model behind the tab and then the
 * tab's own widgets. Edits made through setters or simulated input land in the live settings at
 * once, while save() writes the API key and then the settings file. The tests therefore compare
 * live() for memory, savedSettings() for disk and storedKey() for the secret. A model must run
 * appear() before it accepts a preset, because that call loads the key and ends the loading state.
 * Many tests save first, so that the clearing of the "Saved" mark by a later edit can be seen.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesTranscription.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using ::testing::HasSubstr;

// Adds nothing to the shared fixture. It gives these tests their own suite name, while the
// application state, the settings file and the key storage come from SettingsTest.
class TranscriptionPrefsTest : public SettingsTest {};

// Walks through the presets on one model, so each pick also has to undo what the previous one
// wrote. A value left over from the last preset would show up as a mismatch in the next case.
TEST_F(TranscriptionPrefsTest, EachPresetWritesItsIdAndModelAndShowsItsRowsLinkAndNote) {
    // These values are seeded so that the loop can prove a preset leaves them alone. With empty
    // defaults, a preset that wrongly reset them could pass unnoticed.
    edit([](AppSettings& s) {
        s.transcriptionEnabled = true;
        s.transcriptionCustomBaseURL = "http://gpu-box:9000";
        s.transcriptionLanguage = "de";
    });
    // The key has to be stored before appear(), which is the call that reads it into the model.
    storeKey(SecretAccounts::transcriptionAPIKey, "sk-tr");
    TranscriptionPrefsModel model(appState());
    model.appear();

    // An empty optional means the preset has no such thing to show. The custom preset, for
    // example, has neither a fixed base URL nor a key link but still has a cost note, while the
    // on-device preset has none of the three.
    struct Case {
        TranscriptionPreset preset;
        std::string providerId, model;
        std::optional<std::string> baseURL;
        std::optional<std::pair<std::string, std::string>> link;
        std::optional<std::string_view> costNote;
        bool onDevice;
    };
    const std::vector<Case> cases = {
        {TranscriptionPreset::openai, "openai-whisper", "whisper-1", "https://api.openai.com",
         std::pair{std::string("Get a key from platform.openai.com →"),
                   std::string("https://platform.openai.com/api-keys")},
         TranscriptionPrefsText::openaiCostNote, false},
        {TranscriptionPreset::deepgram, "deepgram", "nova-3", "https://api.deepgram.com",
         std::pair{std::string("Get a key from console.deepgram.com →"), std::string("https://console.deepgram.com/")},
         TranscriptionPrefsText::deepgramCostNote, false},
        {TranscriptionPreset::custom, "custom-whisper", "whisper-large-v3", std::nullopt, std::nullopt,
         TranscriptionPrefsText::openaiCostNote, false},
        {TranscriptionPreset::localSpeech, "local-speech", "local-speech", std::nullopt, std::nullopt, std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.providerId);
        // Typing a model name that belongs to no preset and saving it sets up both later checks.
        // If setPreset() did nothing, the live model would still be "typed-by-hand" and saved()
        // would still be true.
        model.setModel("typed-by-hand");
        model.save();
        ASSERT_TRUE(model.saved());
        model.setPreset(c.preset);
        EXPECT_EQ(live().transcriptionProviderId, c.providerId);
        EXPECT_EQ(live().transcriptionModel, c.model); // the hand-typed model is replaced
        EXPECT_EQ(model.preset(), c.preset);
        EXPECT_EQ(model.presetBaseURL(), c.baseURL);
        EXPECT_EQ(model.keyLink(), c.link);
        EXPECT_EQ(model.costNote(), c.costNote);
        EXPECT_EQ(model.isOnDevice(), c.onDevice);
        EXPECT_FALSE(model.saved());
        // The base URL, language and key belong to no preset.
        EXPECT_EQ(live().transcriptionCustomBaseURL, "http://gpu-box:9000");
        EXPECT_EQ(live().transcriptionLanguage, "de");
        EXPECT_EQ(model.key(), "sk-tr");
    }

    // Picking the preset shown again still writes its model and clears "Saved".
    model.setModel("typed-by-hand");
    // The loop ended on the on-device preset, so the pick below repeats the current choice. A
    // setter that returned early on an equal preset would leave "typed-by-hand" in place and keep
    // the "Saved" mark.
    model.save();
    model.setPreset(TranscriptionPreset::localSpeech);
    EXPECT_EQ(live().transcriptionModel, "local-speech");
    EXPECT_FALSE(model.saved());
}

// What is shown and what is stored may differ here. An id that matches no preset is displayed as
// OpenAI, but the display alone must not overwrite the stored id.
TEST_F(TranscriptionPrefsTest, AnUnknownProviderIdShowsOpenAIAndIsKeptUntilAPresetIsPicked) {
    edit([](AppSettings& s) {
        s.transcriptionProviderId = "mock";
        s.transcriptionModel = "mock-model";
    });
    TranscriptionPrefsModel model(appState());
    model.appear();
    EXPECT_EQ(model.preset(), TranscriptionPreset::openai);
    EXPECT_EQ(model.presetBaseURL(), "https://api.openai.com");
    EXPECT_EQ(model.costNote(), TranscriptionPrefsText::openaiCostNote);
    // Saving without a pick must round-trip the unknown id, so the file gets "mock" and not the id
    // of the preset on show.
    model.save();
    EXPECT_EQ(savedSettings()->transcriptionProviderId, "mock");

    // The model already reports OpenAI, yet this pick has to count as a real one: "mock" becomes
    // "openai-whisper" and "mock-model" becomes "whisper-1". Comparing against preset() to skip
    // equal picks would break this.
    model.setPreset(TranscriptionPreset::openai);
    EXPECT_EQ(live().transcriptionProviderId, "openai-whisper");
    EXPECT_EQ(live().transcriptionModel, "whisper-1");
}

// Covers the time between construction and appear(), when setPreset() is ignored. The same call is
// repeated after loading to show that the loading state was what held it back.
TEST_F(TranscriptionPrefsTest, APresetPickedBeforeTheKeyHasLoadedChangesNothing) {
    TranscriptionPrefsModel model(appState());
    ASSERT_TRUE(model.isLoading());
    model.setPreset(TranscriptionPreset::deepgram);
    // No settings were edited in this test, so these are the default provider and model, still
    // untouched by the Deepgram pick.
    EXPECT_EQ(live().transcriptionProviderId, "openai-whisper");
    EXPECT_EQ(live().transcriptionModel, "whisper-1");
    model.appear();
    EXPECT_FALSE(model.isLoading());
    model.setPreset(TranscriptionPreset::deepgram);
    EXPECT_EQ(live().transcriptionProviderId, "deepgram");
}

// The "Saved" mark says that the values on show match the last save. An edit must therefore clear
// it, whereas loading a key clears it only if the loaded key differs from the one held.
TEST_F(TranscriptionPrefsTest, EveryBoundValueClearsSavedAndLoadingTheSameKeyDoesNot) {
    storeKey(SecretAccounts::transcriptionAPIKey, "sk-tr");
    TranscriptionPrefsModel model(appState());
    model.appear();
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        {"enabled", [&] { model.setEnabled(true); }},
        {"model", [&] { model.setModel("whisper-2"); }},
        {"custom base URL", [&] { model.setCustomBaseURL("https://x.example"); }},
        {"language", [&] { model.setLanguage("fr"); }},
        {"key", [&] { model.setKey("sk-other"); }},
    };
    // Saving at the top of each round restores the mark, so a setter is judged by itself and
    // cannot pass because an earlier one had already cleared it.
    for (const auto& [name, change] : edits) {
        SCOPED_TRACE(name);
        model.save();
        ASSERT_TRUE(model.saved());
        change();
        EXPECT_FALSE(model.saved());
    }
    model.save();
    model.appear(); // the key loaded equals the one saved
    EXPECT_TRUE(model.saved());
    // Changes the stored key behind the model's back. The next appear() must take over the new key
    // and drop the mark, since the key on show is no longer the one this model saved.
    storeKey(SecretAccounts::transcriptionAPIKey, "sk-changed-elsewhere");
    model.appear();
    EXPECT_EQ(model.key(), "sk-changed-elsewhere");
    EXPECT_FALSE(model.saved());
}

// The warning depends on the scheme, the host and the chosen preset together. Plain HTTP to
// another machine warns, while loopback addresses, a .local name, HTTPS, an empty field and text
// that does not parse give no warning.
TEST_F(TranscriptionPrefsTest, TheCustomBaseURLWarnsOfCleartextOnlyWhileTheCustomPresetIsChosen) {
    TranscriptionPrefsModel model(appState());
    model.appear();
    model.setPreset(TranscriptionPreset::custom);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://gpu-box.example:9000", true}, {"http://localhost:9000", false},   {"http://127.0.0.1:9000", false},
        {"http://whisper.local", false},       {"https://gpu-box.example", false}, {"", false},
        {"http://exa mple.com", false}, // does not parse: no warning
    };
    for (const auto& [url, warns] : cases) {
        SCOPED_TRACE(url);
        model.setCustomBaseURL(url);
        EXPECT_EQ(live().transcriptionCustomBaseURL, url);
        EXPECT_EQ(model.customBaseURLWarning().has_value(), warns);
    }
    model.setCustomBaseURL("http://gpu-box.example:9000");
    // Dereferencing is fine here because the first case of the loop showed that this same URL
    // gives a warning. The text has to name the host without the port, so the user sees where the
    // key would go.
    EXPECT_THAT(*model.customBaseURLWarning(),
                HasSubstr(" is not HTTPS — your API key would be sent in cleartext to gpu-box.example"));
    // The same URL behind a hosted preset is not used, so nothing warns.
    model.setPreset(TranscriptionPreset::deepgram);
    // The URL stays in the settings after the switch, so the warning must be decided from the
    // preset as well as from the text.
    EXPECT_EQ(model.customBaseURLWarning(), std::nullopt);
}

// One key is kept for the whole tab and not one per preset. Saving writes it even if the chosen
// preset has no use for it, and an empty key deletes the stored entry instead of storing an empty
// string.
TEST_F(TranscriptionPrefsTest, SaveWritesTheKeyWhateverThePresetAndAnEmptyKeyRemovesTheAccount) {
    storeKey(SecretAccounts::transcriptionAPIKey, "sk-tr");
    TranscriptionPrefsModel model(appState());
    model.appear();
    model.setPreset(TranscriptionPreset::localSpeech);
    // The surrounding spaces must survive into storage, which shows that the key is not trimmed on
    // the way.
    model.setKey(" sk-new ");
    model.save(); // the key field is not shown on-device, but the key is written as typed
    EXPECT_TRUE(model.saved());
    EXPECT_EQ(storedKey(SecretAccounts::transcriptionAPIKey), " sk-new ");
    ASSERT_TRUE(savedSettings().has_value());
    EXPECT_EQ(savedSettings()->transcriptionProviderId, "local-speech");

    model.setKey("");
    model.save();
    EXPECT_EQ(storedKey(SecretAccounts::transcriptionAPIKey), std::nullopt);
    // Removing the key is an ordinary save, so it must not leave an error behind.
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

// The key is written before the settings, so a failure there has to stop the save with the
// settings file untouched. The shared helper runs that scenario, and the lambda tells it how this
// model takes a key.
TEST_F(TranscriptionPrefsTest, AFailingKeyWriteStopsBeforeTheSettingsAndReportsWithoutTheKey) {
    TranscriptionPrefsModel model(appState());
    expectFailedKeyWriteStops(model, [&](const std::string& key) { model.setKey(key); });
}

// The rows shown, top to bottom.
std::vector<QWidget*> shownInOrder(QWidget& tab, std::vector<QWidget*> candidates) {
    // Works from real widget geometry, so a test that compares the result checks visibility and
    // layout order together. The tab must have been shown first, because isVisible() is false for
    // a child of a window that is not on screen.
    std::vector<QWidget*> shown;
    for (QWidget* widget : candidates) {
        if (widget->isVisible()) {
            shown.push_back(widget);
        }
    }
    // The positions are mapped to the tab because y() is relative to a widget's own parent, and
    // rows may sit in different containers. The stable sort keeps widgets at the same height in
    // the order the caller listed them.
    std::stable_sort(shown.begin(), shown.end(), [&](QWidget* a, QWidget* b) {
        return a->mapTo(&tab, QPoint()).y() < b->mapTo(&tab, QPoint()).y();
    });
    return shown;
}

// Follows one tab through a chain of presets. The steps depend on each other: the URL and language
// typed under one preset are expected again several presets later.
TEST_F(TranscriptionPrefsTest, TheTabShowsRowsForEachPresetAndSharesTheLanguageBetweenBothRows) {
    TranscriptionPrefs tab(appState());
    showAtWindowSize(tab);
    // Lists the candidates for all presets, including rows that should be hidden. A row left out
    // of this list could appear wrongly without any comparison noticing.
    const std::vector<QWidget*> rows = {
        tab.offCaption(),
        tab.onCaption(),
        tab.providerPicker(),
        tab.onDeviceCaption(),
        tab.onDeviceLanguageField(),
        tab.modelField(),
        tab.customBaseURLField(),
        tab.customBaseURLWarning(),
        tab.customCaption(),
        tab.presetBaseURL(),
        tab.keyField(),
        tab.keyLink(),
        tab.cloudLanguageField(),
        tab.costNote(),
        tab.privacyNote(),
    };
    EXPECT_FALSE(tab.enabledToggle()->isChecked());
    EXPECT_EQ(shownInOrder(tab, rows), std::vector<QWidget*>{tab.offCaption()});
    EXPECT_EQ(tab.offCaption()->text().toStdString(), TranscriptionPrefsText::offCaption);
    EXPECT_FALSE(tab.savedLabel()->isVisible());

    // Saving first makes the label visible. Without this step, the check after the toggle that it
    // is hidden would hold even if the toggle never cleared it.
    tab.saveButton()->click();
    ASSERT_TRUE(tab.savedLabel()->isVisible());
    tab.enabledToggle()->click();
    EXPECT_TRUE(live().transcriptionEnabled);
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(shownInOrder(tab, rows),
              (std::vector<QWidget*>{tab.onCaption(), tab.providerPicker(), tab.modelField(), tab.presetBaseURL(),
                                     tab.keyField(), tab.keyLink(), tab.cloudLanguageField(), tab.costNote(),
                                     tab.privacyNote()}));
    EXPECT_EQ(tab.providerPicker()->currentText(), QStringLiteral("OpenAI (whisper-1)"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("whisper-1"));
    EXPECT_EQ(tab.presetBaseURL()->text(), QStringLiteral("https://api.openai.com"));
    EXPECT_EQ(tab.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab.keyLink()->linkText(), QStringLiteral("Get a key from platform.openai.com →"));
    EXPECT_EQ(tab.costNote()->text().toStdString(), TranscriptionPrefsText::openaiCostNote);

    // setCurrentIndex() does not emit activated(), which Qt reserves for a choice by the user, so
    // the signal is sent by hand. The cast requires the picker's entries to be in the same order
    // as the enum values.
    const auto choose = [&](TranscriptionPreset preset) {
        const int index = static_cast<int>(preset);
        tab.providerPicker()->setCurrentIndex(index);
        Q_EMIT tab.providerPicker()->activated(index);
    };

    choose(TranscriptionPreset::custom);
    EXPECT_EQ(shownInOrder(tab, rows),
              (std::vector<QWidget*>{tab.onCaption(), tab.providerPicker(), tab.modelField(), tab.customBaseURLField(),
                                     tab.customCaption(), tab.keyField(), tab.cloudLanguageField(), tab.costNote(),
                                     tab.privacyNote()}));
    EXPECT_EQ(tab.customBaseURLField()->text(), QString());
    QTest::keyClicks(tab.customBaseURLField(), "http://gpu.example");
    // The typed URL is in the live settings with no click on Save, which is also why the warning
    // can appear while the user is still typing.
    EXPECT_EQ(live().transcriptionCustomBaseURL, "http://gpu.example");
    EXPECT_TRUE(tab.customBaseURLWarning()->isVisible());
    EXPECT_THAT(tab.customBaseURLWarning()->text().toStdString(), HasSubstr("is not HTTPS"));

    choose(TranscriptionPreset::localSpeech);
    EXPECT_EQ(live().transcriptionModel, "local-speech");
    EXPECT_EQ(shownInOrder(tab, rows), (std::vector<QWidget*>{tab.onCaption(), tab.providerPicker(),
                                                              tab.onDeviceCaption(), tab.onDeviceLanguageField()}));
    EXPECT_EQ(tab.onDeviceCaption()->text().toStdString(), TranscriptionPrefsText::onDeviceCaption);
    // Types into the on-device row. The next preset shows a different language field, which must
    // already hold "en-US" because both fields edit the same setting.
    QTest::keyClicks(tab.onDeviceLanguageField(), "en-US");

    choose(TranscriptionPreset::deepgram);
    EXPECT_EQ(tab.cloudLanguageField()->text(), QStringLiteral("en-US"));
    EXPECT_EQ(tab.presetBaseURL()->text(), QStringLiteral("https://api.deepgram.com"));
    EXPECT_EQ(tab.keyLink()->linkText(), QStringLiteral("Get a key from console.deepgram.com →"));
    EXPECT_EQ(tab.costNote()->text().toStdString(), TranscriptionPrefsText::deepgramCostNote);
    // The plain HTTP URL is still stored at this point, so the warning row must be hidden by the
    // preset and not by a change of the URL.
    EXPECT_FALSE(tab.customBaseURLWarning()->isVisible());
    // Key clicks add to the existing text, so without clearing first the field would end up
    // holding both languages.
    tab.cloudLanguageField()->clear();
    QTest::keyClicks(tab.cloudLanguageField(), "pt");
    choose(TranscriptionPreset::localSpeech);
    EXPECT_EQ(tab.onDeviceLanguageField()->text(), QStringLiteral("pt"));
    EXPECT_EQ(live().transcriptionLanguage, "pt");
    EXPECT_EQ(live().transcriptionCustomBaseURL, "http://gpu.example"); // kept while its row is absent
}

// Starts from stored values instead of defaults, then follows the tab through a good save, a
// further edit and a failing save.
TEST_F(TranscriptionPrefsTest, TheTabShowsStoredValuesAndSaveWritesKeyAndSettings) {
    storeKey(SecretAccounts::transcriptionAPIKey, "sk-tr");
    edit([](AppSettings& s) {
        s.transcriptionEnabled = true;
        s.transcriptionProviderId = "custom-whisper";
        s.transcriptionModel = "large-v3-turbo";
        s.transcriptionCustomBaseURL = "https://whisper.example/v1";
        s.transcriptionLanguage = "nl";
    });
    TranscriptionPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_TRUE(tab.enabledToggle()->isChecked());
    EXPECT_EQ(tab.providerPicker()->currentText(), QStringLiteral("Custom OpenAI-compatible"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("large-v3-turbo"));
    EXPECT_EQ(tab.customBaseURLField()->text(), QStringLiteral("https://whisper.example/v1"));
    EXPECT_FALSE(tab.customBaseURLWarning()->isVisible());
    EXPECT_EQ(tab.keyField()->text(), QStringLiteral("sk-tr"));
    EXPECT_EQ(tab.cloudLanguageField()->text(), QStringLiteral("nl"));
    EXPECT_FALSE(tab.keyLink()->isVisible());
    // edit() changed only the live settings, so no settings file exists yet. Loading values into
    // the widgets must not trigger a write of its own.
    EXPECT_FALSE(savedSettings().has_value()); // showing writes nothing

    // The character goes after the loaded text, so "sk-tr" becomes "sk-tr2". A field that had not
    // loaded the key would save just "2".
    QTest::keyClicks(tab.keyField(), "2");
    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    EXPECT_EQ(storedKey(SecretAccounts::transcriptionAPIKey), "sk-tr2");
    ASSERT_TRUE(savedSettings().has_value());
    EXPECT_EQ(savedSettings()->transcriptionModel, "large-v3-turbo");
    EXPECT_EQ(savedSettings()->transcriptionCustomBaseURL, "https://whisper.example/v1");
    QTest::keyClicks(tab.modelField(), "x");
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(live().transcriptionModel, "large-v3-turbox");

    // A failing key write leaves the file and the footer as they were.
    tab.saveButton()->click();
    // The label has to be visible before the failure, so that the later check can tell "left as it
    // was" from "never shown".
    ASSERT_TRUE(tab.savedLabel()->isVisible());
    // The whole file is kept as text, so a rewrite that alters any byte is caught and not just a
    // change in one setting.
    const std::string before = readFile(settingsFile());
    breakSecretsFile();
    tab.saveButton()->click();
    // This mark comes from the earlier successful save. A failing save neither sets nor clears it,
    // and the failure is reported through lastError() instead.
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    EXPECT_EQ(readFile(settingsFile()), before);
    ASSERT_TRUE(appState().lastError().has_value());
    EXPECT_THAT(*appState().lastError(), ::testing::StartsWith("Could not save the API key: "));
}

} // namespace
} // namespace kl::test
