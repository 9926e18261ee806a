/*
 * Exercises the model behind the provider settings tab, then the tab's widgets, against live
 * settings, stored keys and saved settings. Tests seed keys with storeKey and settings with edit
 * before appear(), because appear() is what loads them into the model. Two states are kept apart
 * throughout: live() changes as soon as a setter runs, while savedSettings() and storedKey() show
 * what save() wrote. The saved() flag links them, rising on a save and dropping at the next real
 * change.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesAPI.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using ::testing::HasSubstr;

class APIPrefsTest : public SettingsTest {};

TEST_F(APIPrefsTest, AppearLoadsBothKeysAndShowsTheConfiguredProviderWithoutChangingAnything) {
    storeKey(SecretAccounts::anthropicAPIKey, "sk-ant");
    storeKey(SecretAccounts::openaiAPIKey, "sk-oai");
    edit([](AppSettings& s) {
        s.providerId = "mock";
        s.modelId = "my-model";
    });
    APIPrefsModel model(appState());
    model.appear();
    EXPECT_EQ(model.profile(), ProviderProfile::mock);
    EXPECT_EQ(live().modelId, "my-model");
    EXPECT_FALSE(model.saved());
    EXPECT_EQ(model.anthropicKey(), "sk-ant");
    EXPECT_EQ(model.openaiKey(), "sk-oai");
    EXPECT_EQ(model.key(), ""); // the mock has no key row
    // The edit above touched only the live settings, so an empty result here proves that appearing
    // wrote nothing.
    EXPECT_FALSE(savedSettings().has_value());
}

TEST_F(APIPrefsTest, AnUnreadableSecretsFileShowsEmptyKeysAndReportsNothing) {
    breakSecretsFile();
    edit([](AppSettings& s) { s.providerId = "openai"; });
    APIPrefsModel model(appState());
    model.appear();
    EXPECT_EQ(model.profile(), ProviderProfile::openai);
    EXPECT_EQ(model.anthropicKey(), "");
    EXPECT_EQ(model.openaiKey(), "");
    // A failed load is silent: the keys read as blank and no error is raised for the user.
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(APIPrefsTest, ChoosingAProviderWritesItsIdAndDefaultModelAndShowsItsURLAndKey) {
    storeKey(SecretAccounts::anthropicAPIKey, "sk-ant");
    storeKey(SecretAccounts::openaiAPIKey, "sk-oai");
    edit([](AppSettings& s) {
        s.providerId = "openai";
        s.modelId = "typed-by-hand";
        s.openaiBaseURL = "http://192.168.1.5:1234";
    });
    APIPrefsModel model(appState());
    model.appear();
    // Raises the saved flag on the starting provider and shows that saving leaves its URL and key
    // as they were.
    model.save();
    ASSERT_TRUE(model.saved());
    EXPECT_EQ(model.baseURL(), "http://192.168.1.5:1234");
    EXPECT_EQ(model.key(), "sk-oai");

    struct Case {
        ProviderProfile choice;
        std::string providerId, modelId, baseURL, key;
    };
    // Order matters: the model starts on openai, so each row is a real change. The last row
    // returns to openai, where "typed-by-hand" has given way to "gpt-4o" but the custom URL has
    // survived the round trip.
    const std::vector<Case> cases = {
        {ProviderProfile::anthropic, "anthropic", "claude-sonnet-4-5", "https://api.anthropic.com/v1", "sk-ant"},
        {ProviderProfile::mock, "mock", "mock-v1", "", ""},
        {ProviderProfile::openai, "openai", "gpt-4o", "http://192.168.1.5:1234", "sk-oai"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.providerId);
        // Saving on each pass sets the flag again, so the check at the end of the pass proves that
        // setProfile cleared it.
        model.save();
        model.setProfile(c.choice);
        EXPECT_EQ(live().providerId, c.providerId);
        EXPECT_EQ(live().modelId, c.modelId);
        EXPECT_EQ(model.baseURL(), c.baseURL);
        EXPECT_EQ(model.key(), c.key);
        EXPECT_FALSE(model.saved());
    }
    // Choosing the provider shown again changes nothing.
    model.save();
    model.setProfile(ProviderProfile::openai);
    EXPECT_TRUE(model.saved());
}

TEST_F(APIPrefsTest, AnUnknownProviderIdShowsAnthropicAndStaysUntilAnotherIsPicked) {
    edit([](AppSettings& s) { s.providerId = "gemini"; });
    APIPrefsModel model(appState());
    model.appear();
    EXPECT_EQ(model.profile(), ProviderProfile::anthropic);
    // Anthropic is only the displayed fallback for "gemini". Picking it equals what is already
    // shown, so it counts as no change and the stored id survives.
    model.setProfile(ProviderProfile::anthropic);
    EXPECT_EQ(live().providerId, "gemini");
}

TEST_F(APIPrefsTest, AChoiceBeforeTheKeysHaveLoadedIsIgnored) {
    APIPrefsModel model(appState());
    // Without appear() the model is still loading, and the choice below must leave the default
    // provider in place.
    ASSERT_TRUE(model.isLoading());
    model.setProfile(ProviderProfile::mock);
    EXPECT_EQ(live().providerId, "anthropic");
    EXPECT_EQ(model.profile(), ProviderProfile::anthropic);
}

TEST_F(APIPrefsTest, TheInsecureURLWarningFollowsTheBaseURL) {
    APIPrefsModel model(appState());
    model.appear();
    // A warning needs both an http scheme and a host that is not local: loopback addresses and the
    // .local name are exempt. The scheme is matched whatever its case, and text with no scheme
    // gives no warning.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://example.com/v1", true},
        {"http://localhost:8080", false},
        {"http://127.0.0.1:1234", false},
        {"http://[::1]:1234", false},
        {"http://studio.local", false},
        {"HTTPS://example.com", false},
        {"example.com/v1", false},
        {"http://exa mple.com", false}, // does not parse: no warning
        {"https://api.anthropic.com/v1", false},
    };
    for (const auto& [url, warns] : cases) {
        SCOPED_TRACE(url);
        model.setBaseURL(url);
        // The default provider is Anthropic, so the text lands in its URL field, stored exactly as
        // typed even when it does not parse.
        EXPECT_EQ(live().anthropicBaseURL, url);
        EXPECT_EQ(model.baseURLWarning().has_value(), warns);
    }
    model.setBaseURL("http://example.com/v1");
    EXPECT_THAT(*model.baseURLWarning(),
                HasSubstr(" is not HTTPS — your API key would be sent in cleartext to example.com"));
}

TEST_F(APIPrefsTest, SaveWritesBothKeysWhateverTheProviderAndAnEmptyKeyRemovesItsAccount) {
    storeKey(SecretAccounts::anthropicAPIKey, "sk-ant");
    storeKey(SecretAccounts::openaiAPIKey, "sk-oai");
    edit([](AppSettings& s) { s.providerId = "anthropic"; });
    APIPrefsModel model(appState());
    model.appear();
    // setKey edits the key of the provider shown at that moment, so switching between calls
    // changes both keys. Ending on the mock, which has no key, shows that save() does not depend
    // on the current choice.
    model.setKey("");
    model.setProfile(ProviderProfile::openai);
    model.setKey(" sk-new ");
    model.setProfile(ProviderProfile::mock);
    model.save();
    EXPECT_TRUE(model.saved());
    EXPECT_EQ(storedKey(SecretAccounts::anthropicAPIKey), std::nullopt);
    // The surrounding spaces are kept: a key is stored untrimmed.
    EXPECT_EQ(storedKey(SecretAccounts::openaiAPIKey), " sk-new ");
    ASSERT_TRUE(savedSettings().has_value());
    EXPECT_EQ(savedSettings()->providerId, "mock");
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(APIPrefsTest, AFailingKeyWriteStopsBeforeTheSettingsAndReportsWithoutTheKey) {
    APIPrefsModel model(appState());
    // The setter is passed in as a callback, so the helper decides which key text to enter and
    // when.
    expectFailedKeyWriteStops(model, [&](const std::string& key) { model.setKey(key); });
}

TEST_F(APIPrefsTest, TheTabShowsStoredValuesAndFollowsTheSavedRule) {
    storeKey(SecretAccounts::openaiAPIKey, "sk-oai");
    edit([](AppSettings& s) {
        s.providerId = "openai";
        s.modelId = "gpt-4o-mini";
        s.openaiBaseURL = "http://example.com";
    });
    APIPrefs tab(appState());
    // The tab must be shown first, since isVisible() is false for any child of a hidden window.
    showAtWindowSize(tab);
    EXPECT_EQ(tab.providerPicker()->currentText(), QStringLiteral("OpenAI-compatible"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("gpt-4o-mini"));
    EXPECT_EQ(tab.baseURLField()->text(), QStringLiteral("http://example.com"));
    EXPECT_TRUE(tab.warning()->isVisible());
    EXPECT_EQ(tab.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab.keyField()->text(), QStringLiteral("sk-oai"));
    EXPECT_EQ(tab.keyLabel()->text(),
              QStringLiteral("OpenAI-compatible API Key (leave blank for a keyless local server)"));
    EXPECT_EQ(tab.keyLink()->linkText(), QStringLiteral("Get a key from platform.openai.com →"));
    EXPECT_FALSE(tab.noConfiguration()->isVisible());
    EXPECT_FALSE(tab.savedLabel()->isVisible());

    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    // Real key events append to the loaded text, giving "gpt-4o-minix". The live model changes at
    // once and the saved label goes away, before any second save.
    QTest::keyClicks(tab.modelField(), "x");
    EXPECT_EQ(live().modelId, "gpt-4o-minix");
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    tab.saveButton()->click();
    EXPECT_EQ(savedSettings()->modelId, "gpt-4o-minix");

    tab.providerPicker()->setCurrentIndex(2);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so the test sends it
    // by hand. Index 2 is the mock entry, which hides the key and URL fields.
    Q_EMIT tab.providerPicker()->activated(2);
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_TRUE(tab.noConfiguration()->isVisible());
    EXPECT_FALSE(tab.keyField()->isVisible());
    EXPECT_FALSE(tab.baseURLField()->isVisible());
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("mock-v1"));
}

} // namespace
} // namespace kl::test
