/*
 * Drives the number field and the stepper on their own, with no application state behind them.
 * Table rows feed in one locale or one start value at a time, and the checks read the shown text,
 * the emitted edit signal or the clamped result. The number field formats and parses in the
 * default locale, so each row installs its locale before it builds the fields.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Settings/PreferencesTabModel.h"

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace kl::test {
namespace {

TEST(NumberField, ShowsAndReadsTheUsersLocaleAndIgnoresWhatIsNoNumber) {
    struct Case {
        QLocale locale;
        QString shownDecimal, shownInteger, typed;
        // Empty means that the typed text must not emit an edit at all.
        std::optional<double> read;
    };
    const std::vector<Case> cases = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "2.5", "16,384", "1.25", 1.25},
        {QLocale(QLocale::German, QLocale::Germany), "2,5", "16.384", "1,25", 1.25},
        {QLocale(QLocale::German, QLocale::Germany), "2,5", "16.384", "-3", -3.0},
        {QLocale(QLocale::English, QLocale::UnitedStates), "2.5", "16,384", "abc", std::nullopt},
        {QLocale(QLocale::English, QLocale::UnitedStates), "2.5", "16,384", "nan", std::nullopt},
        {QLocale(QLocale::English, QLocale::UnitedStates), "2.5", "16,384", "inf", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString() + " " + c.typed.toStdString());
        const LocaleScope scope(c.locale);
        NumberField decimal(NumberField::Kind::decimal, 80);
        NumberField integer(NumberField::Kind::integer, 100);
        decimal.showDouble(2.5);
        integer.showInteger(16384);
        EXPECT_EQ(decimal.text(), c.shownDecimal);
        EXPECT_EQ(integer.text(), c.shownInteger);

        QSignalSpy edited(&decimal, &NumberField::doubleEdited);
        decimal.clear();
        QTest::keyClicks(&decimal, c.typed);
        if (c.read) {
            ASSERT_FALSE(edited.isEmpty());
            // Typing can emit once per key, so only the last signal is sure to carry the whole
            // number.
            EXPECT_EQ(edited.last().at(0).toDouble(), *c.read);
        } else {
            EXPECT_TRUE(edited.isEmpty());
        }
        // Leaving the field shows the stored number again, in the locale's form.
        Q_EMIT decimal.editingFinished();
        // After rejected text the field returns to the 2.5 stored above; after "1,25" in the
        // German locale it shows that number again.
        EXPECT_EQ(decimal.text(), NumberField::formatted(c.read.value_or(2.5), c.locale));
    }
}

TEST(Stepper, StaysInItsRangeAndBringsAStoredValueInOnTheFirstStep) {
    struct Case {
        std::int64_t value;
        int direction;
        std::int64_t expected;
    };
    // Range 512 to 4096, step 64: 4090 + 64 = 4154 is cut to 4096, and -5 + 64 = 59 is raised to
    // 512.
    const std::vector<Case> cases = {
        {1568, +1, 1632}, {1568, -1, 1504},  {4090, +1, 4096}, {4096, +1, 4096},
        {512, -1, 512},   {20000, -1, 4096}, {-5, +1, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + (c.direction > 0 ? " up" : " down"));
        EXPECT_EQ(steppedValue(c.value, c.direction, 512, 4096, 64), c.expected);
    }
    Stepper stepper(1, 8);
    stepper.display(QStringLiteral("Max concurrent jobs: 20"), 20);
    EXPECT_EQ(stepper.text(), QStringLiteral("Max concurrent jobs: 20"));
    // 20 lies above the limit of 8, so the down button must stay usable to bring it in.
    EXPECT_TRUE(stepper.downButton()->isEnabled());
    stepper.display(QStringLiteral("Max concurrent jobs: 8"), 8);
    EXPECT_FALSE(stepper.upButton()->isEnabled());
}

} // namespace
} // namespace kl::test
