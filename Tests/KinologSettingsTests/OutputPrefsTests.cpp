/*
 * Tests the output tab at two levels: the model, which clamps, formats and stores values, and the
 * tab, whose controls must show and change the same live settings. An edit reaches the live
 * settings at once and clears the "Saved" mark, while the settings file changes only on a save.
 * Numbers outside a control's range are shown as stored until the user steps them. The tests
 * therefore compare three places: the widget text, the live settings and the saved file.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesOutput.h"

#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>

namespace kl::test {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// The tab reads numbers in the user's locale; the tests fix it and put the previous one back.
class OutputPrefsTest : public SettingsTest {
protected:
    // Returns the item texts in picker order, so one comparison checks both the wording and the
    // order.
    static QStringList items(const QComboBox* picker) {
        QStringList out;
        for (int i = 0; i < picker->count(); ++i) {
            out << picker->itemText(i);
        }
        return out;
    }

    // As a member it is in force before the test body builds a tab and lasts until the fixture
    // goes, so texts such as "16,384" do not depend on the machine.
    const LocaleScope english{QLocale(QLocale::English, QLocale::UnitedStates)};
};

TEST_F(OutputPrefsTest, WholeMinutesTruncateTowardZeroAndNeverOverflow) {
    struct Case {
        double seconds;
        // Empty only for NaN, which has no minute count and is shown as a dash.
        std::optional<std::int64_t> minutes;
        const char* text;
    };
    // Seconds are divided by 60 and the fraction is dropped: 119.999 gives 1, and -59 gives 0
    // rather than -1. 5.4e20 / 60 = 9e18 still fits below about 9.22e18; larger results and the
    // infinities stop at the 64-bit limits, since converting an out-of-range double to an integer
    // is undefined in C++.
    const std::vector<Case> cases = {
        {600, 10, "(10 min)"},
        {90, 1, "(1 min)"},
        {59, 0, "(0 min)"},
        {-90, -1, "(-1 min)"},
        {-59, 0, "(0 min)"},
        {0, 0, "(0 min)"},
        {119.999, 1, "(1 min)"},
        {5.4e20, 9'000'000'000'000'000'000, "(9000000000000000000 min)"}, // just inside the 64-bit range
        {1e300, int64Max, "(9223372036854775807 min)"},
        {-1e300, int64Min, "(-9223372036854775808 min)"},
        {std::numeric_limits<double>::infinity(), int64Max, "(9223372036854775807 min)"},
        {-std::numeric_limits<double>::infinity(), int64Min, "(-9223372036854775808 min)"},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "(– min)"},
    };
    OutputPrefsModel model(appState());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(OutputPrefsModel::wholeMinutes(c.seconds), c.minutes);
        // The same number also goes through the live setting, so the shown text is checked along
        // with the bare calculation.
        model.setRequestTimeoutSeconds(c.seconds);
        EXPECT_EQ(model.minutesText(), c.text);
    }
}

TEST_F(OutputPrefsTest, ConcurrencyStepsWithinOneToEightAndItsCaptionShowsAboveOne) {
    OutputPrefsModel model(appState());
    EXPECT_EQ(model.maxConcurrentJobsText(), "Max concurrent jobs: 2");
    EXPECT_TRUE(model.showsConcurrencyCaption());
    model.stepMaxConcurrentJobs(-1);
    EXPECT_EQ(live().maxConcurrentJobs, 1);
    EXPECT_FALSE(model.showsConcurrencyCaption());
    // A second step down at the lower limit must leave the 1 in place.
    model.stepMaxConcurrentJobs(-1);
    EXPECT_EQ(live().maxConcurrentJobs, 1);
    // Ten steps up from 1 would reach 11 without the upper limit of 8.
    for (int i = 0; i < 10; ++i) {
        model.stepMaxConcurrentJobs(+1);
    }
    EXPECT_EQ(live().maxConcurrentJobs, 8);

    struct Case {
        std::int64_t stored;
        int direction;
        std::int64_t stepped;
    };
    // These values lie outside 1 to 8. Either direction brings 20 to 8, because the stepped 19 or
    // 21 is clamped; 0 + 1 = 1 is already in range, and -3 - 1 = -4 is raised to 1.
    for (const Case& c : {Case{20, -1, 8}, Case{20, +1, 8}, Case{0, +1, 1}, Case{-3, -1, 1}}) {
        SCOPED_TRACE(c.stored);
        edit([&](AppSettings& s) { s.maxConcurrentJobs = c.stored; });
        // Until a step is taken the text must show the number as stored, even when it is out of
        // range.
        EXPECT_EQ(model.maxConcurrentJobsText(), "Max concurrent jobs: " + std::to_string(c.stored));
        EXPECT_EQ(model.showsConcurrencyCaption(), c.stored > 1);
        model.stepMaxConcurrentJobs(c.direction);
        EXPECT_EQ(live().maxConcurrentJobs, c.stepped);
    }
}

TEST_F(OutputPrefsTest, NumberFieldsAndPickersStoreWhatTheyAreGiven) {
    OutputPrefsModel model(appState());
    EXPECT_EQ(OutputPrefsModel::formatLabel(OutputFormat::markdown), "Markdown");
    EXPECT_EQ(OutputPrefsModel::formatLabel(OutputFormat::json), "Json");
    EXPECT_EQ(OutputPrefsModel::formatLabel(OutputFormat::both), "Both");

    // Unlike the stepper, the timeout has no range: zero and negative seconds are stored as given.
    for (const double seconds : {0.0, -30.0, 1e9}) {
        SCOPED_TRACE(seconds);
        model.setRequestTimeoutSeconds(seconds);
        EXPECT_EQ(live().requestTimeoutSeconds, seconds);
    }
    // The token count is not limited either, and the largest 64-bit value must survive unchanged.
    for (const std::int64_t tokens : {std::int64_t{0}, std::int64_t{-1}, int64Max}) {
        SCOPED_TRACE(tokens);
        model.setMaxOutputTokens(tokens);
        EXPECT_EQ(live().maxOutputTokens, tokens);
    }
    model.setFormat(OutputFormat::json);
    model.setConflictPolicy(ConflictPolicy::suffix);
    model.setPromptProfile(PromptProfile::unrestricted);
    EXPECT_EQ(live().output.format, OutputFormat::json);
    EXPECT_EQ(live().output.conflictPolicy, ConflictPolicy::suffix);
    EXPECT_TRUE(model.showsUnrestrictedBlock());
    EXPECT_FALSE(savedSettings().has_value()); // nothing reaches the file before Save
}

TEST_F(OutputPrefsTest, EachOfTheSixValuesClearsSavedAndTheSidecarFolderDoesNot) {
    OutputPrefsModel model(appState());
    // Each edit differs from the default it replaces, such as 2 jobs becoming 4 or 600 seconds
    // becoming 30. Writing an equal value would not test the clearing. The changes go straight to
    // the settings and not through the model's setters.
    const std::vector<std::pair<const char*, std::function<void(AppSettings&)>>> edits = {
        {"format", [](AppSettings& s) { s.output.format = OutputFormat::markdown; }},
        {"conflict", [](AppSettings& s) { s.output.conflictPolicy = ConflictPolicy::overwrite; }},
        {"concurrency", [](AppSettings& s) { s.maxConcurrentJobs = 4; }},
        {"timeout", [](AppSettings& s) { s.requestTimeoutSeconds = 30; }},
        {"tokens", [](AppSettings& s) { s.maxOutputTokens = 4096; }},
        {"profile", [](AppSettings& s) { s.promptProfile = PromptProfile::unrestricted; }},
    };
    for (const auto& [name, change] : edits) {
        SCOPED_TRACE(name);
        // The previous edit cleared the mark, so every round saves again; the assertion proves
        // that the mark was on before the change.
        model.save();
        ASSERT_TRUE(model.saved());
        edit(change);
        EXPECT_FALSE(model.saved());
    }
    model.save();
    // Neither of these values belongs to the six that the model watches, so the mark must stay.
    edit([](AppSettings& s) {
        s.output.sidecarDirectory = "/srv/sidecars";
        s.sampling.maxFrames = 3;
    });
    EXPECT_TRUE(model.saved());
}

TEST_F(OutputPrefsTest, SavesKeepTheSidecarFolderOfTheSettingsFile) {
    // The folder is written to the file before the tab exists, so the checks below show whether a
    // save from the tab carries it along.
    edit([](AppSettings& s) { s.output.sidecarDirectory = "/srv/sidecars"; });
    appState().saveSettings();
    ASSERT_TRUE(savedSettings().has_value());
    ASSERT_EQ(savedSettings()->output.sidecarDirectory, std::filesystem::path("/srv/sidecars"));

    OutputPrefs tab(appState());
    showAtWindowSize(tab);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tab.formatPicker()->setCurrentIndex(round);
        // QComboBox emits activated only for a user's choice and not for setCurrentIndex, so the
        // test emits it to stand in for the user.
        Q_EMIT tab.formatPicker()->activated(round);
        tab.saveButton()->click();
        ASSERT_TRUE(savedSettings().has_value());
        // The picker lists the formats in the order of allCases, which lets the round number serve
        // as the index for both.
        EXPECT_EQ(savedSettings()->output.format, allCases<OutputFormat>().at(static_cast<std::size_t>(round)));
        EXPECT_EQ(savedSettings()->output.sidecarDirectory, std::filesystem::path("/srv/sidecars"));
    }
}

TEST_F(OutputPrefsTest, TheTabShowsTheDefaultsAndAStoredConcurrencyUnchanged) {
    OutputPrefs tab(appState());
    // The window has to be shown first, because isVisible is false for a child of a hidden parent.
    showAtWindowSize(tab);
    EXPECT_EQ(items(tab.formatPicker()), QStringList({"Markdown", "Json", "Both"}));
    EXPECT_EQ(tab.formatPicker()->currentText(), QStringLiteral("Both"));
    EXPECT_EQ(items(tab.conflictPicker()), QStringList({"skip-existing", "overwrite", "suffix"}));
    EXPECT_EQ(tab.conflictPicker()->currentText(), QStringLiteral("skip-existing"));
    EXPECT_EQ(tab.concurrencyStepper()->text(), QStringLiteral("Max concurrent jobs: 2"));
    EXPECT_TRUE(tab.concurrencyCaption()->isVisible());
    EXPECT_EQ(tab.timeoutField()->text(), QStringLiteral("600"));
    EXPECT_EQ(tab.timeoutField()->accessibleName(), QStringLiteral("Request timeout in seconds"));
    EXPECT_EQ(tab.timeoutField()->width(), 80);
    EXPECT_EQ(tab.minutesLabel()->text(), QStringLiteral("(10 min)"));
    EXPECT_EQ(tab.tokensField()->text(), QStringLiteral("16,384"));
    EXPECT_EQ(tab.tokensField()->width(), 100);
    EXPECT_EQ(items(tab.profilePicker()), QStringList({"Standard", "Unrestricted (cataloging)"}));
    EXPECT_EQ(tab.profilePicker()->currentText(), QStringLiteral("Standard"));
    EXPECT_TRUE(tab.standardCaption()->isVisible());
    EXPECT_FALSE(tab.unrestrictedBlock()->isVisible());
    EXPECT_FALSE(tab.savedLabel()->isVisible());

    // This change comes from outside the tab. The stepper must follow it without clamping, and
    // showing it must not write 8 back to the settings.
    edit([](AppSettings& s) { s.maxConcurrentJobs = 20; });
    EXPECT_EQ(tab.concurrencyStepper()->text(), QStringLiteral("Max concurrent jobs: 20"));
    EXPECT_EQ(live().maxConcurrentJobs, 20);
    // One click clamps 20 to 8. That is exactly the upper limit, so the up button goes dead.
    tab.concurrencyStepper()->downButton()->click();
    EXPECT_EQ(live().maxConcurrentJobs, 8);
    EXPECT_FALSE(tab.concurrencyStepper()->upButton()->isEnabled());
}

TEST_F(OutputPrefsTest, EditingInTheTabWritesTheLiveSettingsAndSaveWritesTheFile) {
    OutputPrefs tab(appState());
    showAtWindowSize(tab);
    // Saving first turns the mark on, which gives the profile change below something to clear.
    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());

    tab.profilePicker()->setCurrentIndex(1);
    Q_EMIT tab.profilePicker()->activated(1);
    EXPECT_EQ(live().promptProfile, PromptProfile::unrestricted);
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_FALSE(tab.standardCaption()->isVisible());
    EXPECT_TRUE(tab.unrestrictedBlock()->isVisible());
    EXPECT_TRUE(tab.unrestrictedWarning()->isVisible());
    EXPECT_EQ(tab.unrestrictedWarning()->text().toStdString(), OutputText::unrestrictedWarning);
    tab.profilePicker()->setCurrentIndex(0);
    Q_EMIT tab.profilePicker()->activated(0);
    EXPECT_TRUE(tab.standardCaption()->isVisible());
    EXPECT_FALSE(tab.unrestrictedBlock()->isVisible());

    // From the default 2 this reaches the lower limit of 1, where the caption disappears and the
    // down button is disabled.
    tab.concurrencyStepper()->downButton()->click();
    EXPECT_EQ(live().maxConcurrentJobs, 1);
    EXPECT_FALSE(tab.concurrencyCaption()->isVisible());
    EXPECT_FALSE(tab.concurrencyStepper()->downButton()->isEnabled());

    // With everything selected, the first key replaces the old text instead of adding to it.
    tab.timeoutField()->selectAll();
    QTest::keyClicks(tab.timeoutField(), "90");
    EXPECT_EQ(live().requestTimeoutSeconds, 90.0);
    // 90 seconds are one and a half minutes, and the half is dropped.
    EXPECT_EQ(tab.minutesLabel()->text(), QStringLiteral("(1 min)"));
    tab.timeoutField()->selectAll();
    // Text that is no number must leave the last good value live, not reset it to zero or to the
    // default.
    QTest::keyClicks(tab.timeoutField(), "soon");
    EXPECT_EQ(live().requestTimeoutSeconds, 90.0);

    tab.tokensField()->selectAll();
    // The comma is the grouping mark of the US locale set by the fixture, so this reads as 2048.
    QTest::keyClicks(tab.tokensField(), "2,048");
    EXPECT_EQ(live().maxOutputTokens, 2048);
    tab.tokensField()->selectAll();
    QTest::keyClicks(tab.tokensField(), "many");
    EXPECT_EQ(live().maxOutputTokens, 2048);

    // Index 2 is "suffix", the last of the three policies.
    tab.conflictPicker()->setCurrentIndex(2);
    Q_EMIT tab.conflictPicker()->activated(2);

    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    ASSERT_TRUE(savedSettings().has_value());
    EXPECT_EQ(savedSettings()->maxConcurrentJobs, 1);
    EXPECT_EQ(savedSettings()->requestTimeoutSeconds, 90.0);
    EXPECT_EQ(savedSettings()->maxOutputTokens, 2048);
    EXPECT_EQ(savedSettings()->output.conflictPolicy, ConflictPolicy::suffix);
    // The profile was switched to unrestricted and back, so the file must hold the final choice,
    // not an earlier one.
    EXPECT_EQ(savedSettings()->promptProfile, PromptProfile::standard);
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

} // namespace
} // namespace kl::test
