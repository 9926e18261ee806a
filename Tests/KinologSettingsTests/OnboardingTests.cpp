/*
 * Walks a new user through the two onboarding steps, first on the model alone and then through the
 * widgets. Step 0 is the welcome and step 1 takes a provider and its key. Going forward from step
 * 1 stores the key under the provider's account, saves the settings with the provider's default
 * model and clears the needs-onboarding flag. If the key cannot be written, the step, the settings
 * and the flag must all stay as they were.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/OnboardingView.h"
#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Views/CommonWidgets.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using ::testing::StartsWith;

class OnboardingTest : public SettingsTest {};

TEST_F(OnboardingTest, GettingStartedStoresTheKeyOfTheChosenProviderAndItsDefaultModel) {
    struct Case {
        std::string choice, account, otherAccount, modelId;
    };
    const std::vector<Case> cases = {
        {"anthropic", "anthropic.api_key", "openai.api_key", "claude-sonnet-4-5"},
        {"openai", "openai.api_key", "anthropic.api_key", "gpt-4o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        // A new harness for each row keeps the key and settings saved by the first row from
        // satisfying the checks of the second.
        harness = std::make_unique<ViewHarness>();
        // The other provider's key and a custom base URL are in place beforehand, to prove that
        // finishing replaces neither of them.
        storeKey(c.otherAccount, "kept");
        edit([](AppSettings& s) { s.anthropicBaseURL = "https://proxy.example/v1"; });
        appState().setNeedsOnboarding(true);
        OnboardingModel model(appState());
        EXPECT_EQ(model.step(), 0);
        model.forward();
        ASSERT_EQ(model.step(), 1);
        EXPECT_FALSE(model.canGoForward()) << "no key yet";
        model.setProviderChoice(c.choice);
        // The spaces are deliberate: the key must reach the store untrimmed.
        model.setAPIKey(" sk key ");
        model.forward();
        EXPECT_EQ(storedKey(c.account), " sk key ") << "stored as typed";
        EXPECT_EQ(storedKey(c.otherAccount), "kept");
        ASSERT_TRUE(savedSettings().has_value());
        EXPECT_EQ(savedSettings()->providerId, c.choice);
        EXPECT_EQ(savedSettings()->modelId, c.modelId);
        EXPECT_EQ(savedSettings()->anthropicBaseURL, "https://proxy.example/v1");
        EXPECT_FALSE(appState().needsOnboarding());
    }
}

TEST_F(OnboardingTest, AFailedKeyWriteKeepsTheStepAndTheSettingsAndShowsTheAlert) {
    appState().setNeedsOnboarding(true);
    // The secrets file is made unusable before any key is typed, so the second click below fails
    // while storing.
    breakSecretsFile();
    OnboardingView view(appState());
    showAtWindowSize(view);
    view.forwardButton()->click();
    QTest::keyClicks(view.keyField(), "sk-typed");
    view.forwardButton()->click();
    EXPECT_TRUE(appState().needsOnboarding());
    EXPECT_EQ(view.model().step(), 1);
    EXPECT_EQ(view.model().apiKey(), "sk-typed");
    EXPECT_FALSE(savedSettings().has_value());
    ASSERT_NE(view.errorAlert(), nullptr);
    EXPECT_THAT(view.errorAlert()->text().toStdString(), StartsWith("Could not save the API key: "));
    // The alert must explain the failure without repeating the key on screen.
    EXPECT_EQ(view.errorAlert()->text().toStdString().find("sk-typed"), std::string::npos);
    // Dismissing the alert must also clear the error held by the application state.
    QTest::mouseClick(view.errorAlert()->buttons().front(), Qt::LeftButton);
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(OnboardingTest, TheStepsBackAndReturn) {
    appState().setNeedsOnboarding(true);
    OnboardingView view(appState());
    showAtWindowSize(view);
    EXPECT_EQ(view.title()->text(), QStringLiteral("Welcome to kinolog"));
    EXPECT_FALSE(view.backButton()->isVisible());
    EXPECT_EQ(view.forwardButton()->text(), QStringLiteral("Continue"));

    // Return goes to the view itself here, as the welcome step has no field to type in; it acts
    // like the Continue button.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.title()->text(), QStringLiteral("Bring your own API key"));
    EXPECT_TRUE(view.backButton()->isVisible());
    EXPECT_EQ(view.forwardButton()->text(), QStringLiteral("Get Started"));
    EXPECT_FALSE(view.forwardButton()->isEnabled());
    EXPECT_EQ(view.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view.keyField()->placeholderText(), QStringLiteral("Anthropic API key"));
    EXPECT_EQ(view.keyLink()->linkText(), QStringLiteral("Get a key from console.anthropic.com →"));

    // Return does nothing while the key is empty; one space is a key.
    QTest::keyClick(view.keyField(), Qt::Key_Return);
    EXPECT_EQ(view.model().step(), 1);
    EXPECT_FALSE(savedSettings().has_value());
    // Button 1 is OpenAI. The placeholder and the link must follow the choice at once, while the
    // key is still empty.
    view.providerPicker()->button(1)->click();
    EXPECT_EQ(view.keyField()->placeholderText(), QStringLiteral("OpenAI API key"));
    EXPECT_EQ(view.keyLink()->linkText(), QStringLiteral("Get a key from platform.openai.com →"));
    QTest::keyClicks(view.keyField(), " ");
    EXPECT_TRUE(view.forwardButton()->isEnabled());

    // Back keeps the key and the choice.
    view.backButton()->click();
    EXPECT_EQ(view.model().step(), 0);
    view.forwardButton()->click();
    EXPECT_EQ(view.keyField()->text(), QStringLiteral(" "));
    EXPECT_EQ(view.providerPicker()->currentIndex(), 1);

    // Return now finishes, and the key lands in the OpenAI account because the choice survived the
    // way back and forth.
    QTest::keyClick(view.keyField(), Qt::Key_Return);
    EXPECT_EQ(storedKey(SecretAccounts::openaiAPIKey), " ");
    EXPECT_FALSE(appState().needsOnboarding());
}

TEST_F(OnboardingTest, TheHeaderImageIsHiddenFromAssistiveTechnology) {
    OnboardingView view(appState());
    showAtWindowSize(view);
    const QList<SymbolView*> images = view.findChildren<SymbolView*>();
    // With exactly one symbol in the view, the front of the list is sure to be the header image.
    ASSERT_EQ(images.size(), 1);
    EXPECT_TRUE(images.front()->isVisible());
    EXPECT_TRUE(hiddenFromAssistiveTechnology(images.front()));
    // The rest of the step stays readable.
    EXPECT_FALSE(hiddenFromAssistiveTechnology(view.forwardButton()));
}

} // namespace
} // namespace kl::test
