#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesSemantic.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using ::testing::HasSubstr;
using Backend = SemanticPrefsModel::Backend;

constexpr std::string_view localDefault = "http://localhost:11434";
constexpr std::string_view hostedDefault = "https://api.openai.com";

class SemanticPrefsTest : public SettingsTest {};

TEST_F(SemanticPrefsTest, OnlyTheExactIdOpenAIReadsAsTheHostedBackend) {
    SemanticPrefsModel model(appState());
    const std::vector<std::pair<std::string, Backend>> cases = {
        {"openai", Backend::openai}, {"ollama", Backend::ollama},  {"OpenAI", Backend::ollama},
        {"", Backend::ollama},       {"openai ", Backend::ollama}, {"cohere", Backend::ollama},
    };
    for (const auto& [id, backend] : cases) {
        SCOPED_TRACE(id);
        edit([&](AppSettings& s) { s.embeddingProviderId = id; });
        EXPECT_EQ(model.backend(), backend);
    }
}

TEST_F(SemanticPrefsTest, ChoosingABackendSwapsOnlyTheOtherBackendsDefaultURL) {
    SemanticPrefsModel model(appState()); // acts before any appear: this tab has no loading guard
    struct Case {
        std::string url;
        Backend choice;
        std::string expected;
    };
    const std::string local(localDefault);
    const std::string hosted(hostedDefault);
    const std::vector<Case> cases = {
        {local, Backend::openai, hosted},
        {hosted, Backend::ollama, local},
        {local, Backend::ollama, local},
        {hosted, Backend::openai, hosted},
        {"http://localhost:11434/api", Backend::openai, hosted}, // the host and port anywhere in the URL
        {"https://api.openai.com/v1", Backend::ollama, local},
        {"https://api.openai.com/v1", Backend::openai, "https://api.openai.com/v1"},
        {"http://127.0.0.1:11434", Backend::openai, "http://127.0.0.1:11434"},
        {"http://127.0.0.1:11434", Backend::ollama, "http://127.0.0.1:11434"},
        {"https://embed.example.com/v1", Backend::openai, "https://embed.example.com/v1"},
        {"https://embed.example.com/v1", Backend::ollama, "https://embed.example.com/v1"},
        {"http://LOCALHOST:11434", Backend::openai, "http://LOCALHOST:11434"}, // case-sensitive
        {"http://localhost:8080", Backend::openai, "http://localhost:8080"},
        {"", Backend::openai, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " -> " + std::string(rawValue(c.choice)));
        edit([&](AppSettings& s) {
            s.embeddingBaseURL = c.url;
            s.embeddingModel = "nomic-embed-text";
        });
        model.save();
        ASSERT_TRUE(model.saved());
        model.setBackend(c.choice);
        EXPECT_EQ(live().embeddingProviderId, rawValue(c.choice));
        EXPECT_EQ(live().embeddingBaseURL, c.expected);
        EXPECT_EQ(live().embeddingModel, "nomic-embed-text");
        EXPECT_FALSE(model.saved());
    }
}

TEST_F(SemanticPrefsTest, TheDefaultsSwapBackAndForth) {
    EXPECT_EQ(AppSettings{}.embeddingBaseURL, localDefault);
    SemanticPrefsModel model(appState());
    model.setBackend(Backend::openai);
    EXPECT_EQ(live().embeddingBaseURL, hostedDefault);
    model.setBackend(Backend::ollama);
    EXPECT_EQ(live().embeddingBaseURL, localDefault);
    EXPECT_EQ(live().embeddingProviderId, "ollama");
}

TEST_F(SemanticPrefsTest, TheBaseURLWarnsOfCleartextOnlyForTheHostedBackend) {
    SemanticPrefsModel model(appState());
    model.appear();
    struct Case {
        std::string url;
        Backend backend;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.20:8000/v1", Backend::openai, true},
        {"http://192.168.1.20:8000/v1", Backend::ollama, false}, // Ollama gets no key
        {"http://localhost:11434", Backend::ollama, false},
        {"http://127.0.0.1:8000", Backend::openai, false},
        {"http://embed.local", Backend::openai, false},
        {"https://embed.example.com", Backend::openai, false},
        {"http://exa mple.com", Backend::openai, false}, // does not parse: no warning
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + std::string(rawValue(c.backend)));
        edit([&](AppSettings& s) { s.embeddingProviderId = std::string(rawValue(c.backend)); });
        model.setBaseURL(c.url);
        EXPECT_EQ(live().embeddingBaseURL, c.url);
        EXPECT_EQ(model.baseURLWarning().has_value(), c.warns);
    }
    edit([](AppSettings& s) { s.embeddingProviderId = "openai"; });
    model.setBaseURL("http://192.168.1.20:8000/v1");
    EXPECT_THAT(*model.baseURLWarning(),
                HasSubstr(" is not HTTPS — your API key would be sent in cleartext to 192.168.1.20"));
}

TEST_F(SemanticPrefsTest, EveryBoundValueClearsSaved) {
    SemanticPrefsModel model(appState());
    model.appear();
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        {"enabled", [&] { model.setEnabled(true); }},
        {"model", [&] { model.setModel("mxbai-embed-large"); }},
        {"base URL", [&] { model.setBaseURL("http://localhost:11435"); }},
        {"key", [&] { model.setKey("sk-e"); }},
        {"backend, even unchanged", [&] { model.setBackend(Backend::ollama); }},
    };
    for (const auto& [name, change] : edits) {
        SCOPED_TRACE(name);
        model.save();
        ASSERT_TRUE(model.saved());
        change();
        EXPECT_FALSE(model.saved());
    }
}

TEST_F(SemanticPrefsTest, SaveWritesTheKeyWhateverTheBackendAndAnEmptyKeyRemovesTheAccount) {
    storeKey(SecretAccounts::embeddingAPIKey, "sk-emb");
    SemanticPrefsModel model(appState());
    model.appear();
    EXPECT_EQ(model.key(), "sk-emb");
    ASSERT_EQ(model.backend(), Backend::ollama);
    model.setKey(" sk-new ");
    model.save(); // the key field is hidden for Ollama, but the key is written as typed
    EXPECT_TRUE(model.saved());
    EXPECT_EQ(storedKey(SecretAccounts::embeddingAPIKey), " sk-new ");
    ASSERT_TRUE(savedSettings().has_value());

    model.setKey("");
    model.save();
    EXPECT_EQ(storedKey(SecretAccounts::embeddingAPIKey), std::nullopt);
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(SemanticPrefsTest, AFailingKeyWriteStopsBeforeTheSettingsAndReportsWithoutTheKey) {
    SemanticPrefsModel model(appState());
    expectFailedKeyWriteStops(model, [&](const std::string& key) { model.setKey(key); });
}

TEST_F(SemanticPrefsTest, TurningSearchOnShowsTheOllamaRowsAndChoosingTheHostedBackendShowsTheKey) {
    edit([](AppSettings& s) { s.embeddingBaseURL = std::string(localDefault); });
    SemanticPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_FALSE(tab.enabledToggle()->isChecked());
    EXPECT_TRUE(tab.offCaption()->isVisible());
    EXPECT_EQ(tab.offCaption()->text().toStdString(), SemanticPrefsText::offCaption);
    for (QWidget* row :
         std::vector<QWidget*>{tab.onCaption(), tab.providerPicker(), tab.modelField(), tab.baseURLField(),
                               tab.keyField(), tab.ollamaCaption(), tab.cacheCaption()}) {
        EXPECT_FALSE(row->isVisible()) << row->objectName().toStdString();
    }

    tab.saveButton()->click();
    tab.enabledToggle()->click();
    EXPECT_TRUE(live().embeddingsEnabled);
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_FALSE(tab.offCaption()->isVisible());
    std::vector<QWidget*> rows = {tab.onCaption(),    tab.providerPicker(), tab.modelField(),
                                  tab.baseURLField(), tab.ollamaCaption(),  tab.cacheCaption()};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rows[i]->isVisible());
        if (i > 0) {
            EXPECT_LT(rows[i - 1]->mapTo(&tab, QPoint()).y(), rows[i]->mapTo(&tab, QPoint()).y());
        }
    }
    EXPECT_FALSE(tab.keyField()->isVisible());
    EXPECT_EQ(tab.onCaption()->text().toStdString(), SemanticPrefsText::onCaption);
    EXPECT_EQ(tab.providerPicker()->currentText(), QStringLiteral("Ollama (local)"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("nomic-embed-text"));
    EXPECT_EQ(tab.baseURLField()->text(), QStringLiteral("http://localhost:11434"));
    EXPECT_FALSE(tab.warning()->isVisible());

    tab.saveButton()->click();
    ASSERT_TRUE(tab.savedLabel()->isVisible());
    tab.providerPicker()->setCurrentIndex(1);
    Q_EMIT tab.providerPicker()->activated(1);
    EXPECT_EQ(live().embeddingProviderId, "openai");
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(tab.baseURLField()->text(), QStringLiteral("https://api.openai.com"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("nomic-embed-text"));
    EXPECT_TRUE(tab.keyField()->isVisible());
    EXPECT_EQ(tab.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(tab.ollamaCaption()->isVisible());

    tab.baseURLField()->clear();
    QTest::keyClicks(tab.baseURLField(), "http://gpu.example:8000");
    EXPECT_EQ(live().embeddingBaseURL, "http://gpu.example:8000");
    EXPECT_TRUE(tab.warning()->isVisible());
    tab.providerPicker()->setCurrentIndex(0);
    Q_EMIT tab.providerPicker()->activated(0);
    EXPECT_FALSE(tab.warning()->isVisible());
    EXPECT_EQ(tab.baseURLField()->text(), QStringLiteral("http://gpu.example:8000"));
}

TEST_F(SemanticPrefsTest, TheTabShowsStoredValuesAndSaveWritesKeyAndSettings) {
    storeKey(SecretAccounts::embeddingAPIKey, "sk-emb");
    edit([](AppSettings& s) {
        s.embeddingsEnabled = true;
        s.embeddingProviderId = "openai";
        s.embeddingModel = "text-embedding-3-small";
        s.embeddingBaseURL = "https://embed.example.com/v1";
    });
    SemanticPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_TRUE(tab.enabledToggle()->isChecked());
    EXPECT_EQ(tab.providerPicker()->currentText(), QStringLiteral("OpenAI-compatible"));
    EXPECT_EQ(tab.modelField()->text(), QStringLiteral("text-embedding-3-small"));
    EXPECT_EQ(tab.baseURLField()->text(), QStringLiteral("https://embed.example.com/v1"));
    EXPECT_EQ(tab.keyField()->text(), QStringLiteral("sk-emb"));
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_FALSE(savedSettings().has_value()); // showing writes nothing

    QTest::keyClicks(tab.keyField(), "2");
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    EXPECT_EQ(storedKey(SecretAccounts::embeddingAPIKey), "sk-emb2");
    ASSERT_TRUE(savedSettings().has_value());
    EXPECT_EQ(savedSettings()->embeddingModel, "text-embedding-3-small");
    EXPECT_EQ(savedSettings()->embeddingProviderId, "openai");
    QTest::keyClicks(tab.modelField(), "x");
    EXPECT_FALSE(tab.savedLabel()->isVisible());

    // A failing key write leaves settings.json as it was and reports.
    tab.saveButton()->click();
    const std::string before = readFile(settingsFile());
    breakSecretsFile();
    QTest::keyClicks(tab.modelField(), "y");
    tab.saveButton()->click();
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(readFile(settingsFile()), before);
    ASSERT_TRUE(appState().lastError().has_value());
    EXPECT_THAT(*appState().lastError(), ::testing::StartsWith("Could not save the API key: "));
}

} // namespace
} // namespace kl::test
