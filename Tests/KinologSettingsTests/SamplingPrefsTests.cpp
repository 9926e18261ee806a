/*
 * Tests the sampling tab through its model and then through its widgets. The model turns live
 * settings into texts, steps the frame counts and the image edge within their ranges, and tracks
 * whether its nine values still match the last save. The tab must show stored values without
 * altering them, even those its controls could not produce, and write only what the user moves.
 * Edits change the live settings at once; the file follows on a save.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PreferencesSampling.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>

namespace kl::test {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// The tab reads numbers in the user's locale; the tests fix it and put the previous one back.
class SamplingPrefsTest : public SettingsTest {
protected:
    // Holds the US locale for the whole test, including the building of the tab, so "1,568" and
    // "2.5" are the same on every machine.
    const LocaleScope english{QLocale(QLocale::English, QLocale::UnitedStates)};
};

TEST_F(SamplingPrefsTest, TextsOfTheDefaultSettings) {
    SamplingPrefsModel model(appState());
    EXPECT_EQ(model.maxFramesText(), "Max frames: 12");
    EXPECT_EQ(model.evenFrameCountText(), "Even-distribution frame count: 8");
    // The locale is passed in, so both groupings can be checked while the fixture's locale stays
    // in force.
    EXPECT_EQ(model.maxEdgeText(QLocale(QLocale::English, QLocale::UnitedStates)), "Max image edge (px): 1,568");
    EXPECT_EQ(model.maxEdgeText(QLocale(QLocale::German, QLocale::Germany)), "Max image edge (px): 1.568");
    EXPECT_EQ(model.qualityText(), "JPEG quality: 85%");
    EXPECT_EQ(SamplingPrefsModel::strategyLabel(SamplingStrategy::fixedInterval), "Fixed-Interval");
    EXPECT_EQ(SamplingPrefsModel::strategyLabel(SamplingStrategy::evenDistribution), "Even-Distribution");
    EXPECT_EQ(SamplingPrefsModel::strategyLabel(SamplingStrategy::adaptive), "Adaptive");
    // Frame counts never take the locale's grouping.
    edit([](AppSettings& s) { s.sampling.maxFrames = 12000; });
    EXPECT_EQ(model.maxFramesText(), "Max frames: 12000");
}

TEST_F(SamplingPrefsTest, QualityPercentRoundsHalvesAwayFromZeroAndNeverOverflows) {
    struct Case {
        double quality;
        // Empty only for NaN, which the text shows as a dash.
        std::optional<std::int64_t> percent;
    };
    // The quality is multiplied by 100 and rounded: 0.125 gives exactly 12.5 and so 13, and -0.125
    // gives -13. 9.2e16 becomes 9.2e18, which still fits in 64 bits, while 9.3e16 would become
    // 9.3e18 and stops at the maximum.
    const std::vector<Case> cases = {
        {0.85, 85},
        {0.5, 50},
        {1.0, 100},
        {1.7, 170},
        {0.125, 13}, // 12.5 exactly
        {-0.125, -13},
        {0.0, 0},
        {9.2e16, 9'200'000'000'000'000'000}, // just inside the 64-bit range
        {9.3e16, int64Max},
        {1e300, int64Max},
        {-1e300, int64Min},
        {std::numeric_limits<double>::infinity(), int64Max},
        {-std::numeric_limits<double>::infinity(), int64Min},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(SamplingPrefsModel::qualityPercent(c.quality), c.percent);
    }

    SamplingPrefsModel model(appState());
    // The edit bypasses the slider, which could not produce such a value; the text must still cope
    // with it.
    edit([](AppSettings& s) { s.sampling.jpegQuality = 1e300; });
    EXPECT_EQ(model.qualityText(), "JPEG quality: 9223372036854775807%");
    edit([](AppSettings& s) { s.sampling.jpegQuality = std::numeric_limits<double>::quiet_NaN(); });
    EXPECT_EQ(model.qualityText(), "JPEG quality: –%");
}

TEST_F(SamplingPrefsTest, SteppersStayInTheirRangesAndBringStoredValuesIntoRangeOnlyWhenStepped) {
    SamplingPrefsModel model(appState());
    enum class Field { maxFrames, evenFrameCount, maxEdge };
    // Reads from the live settings and not from the model, so a step counts only if it was really
    // written there.
    auto value = [&](Field field) {
        switch (field) {
        case Field::maxFrames:
            return live().sampling.maxFrames;
        case Field::evenFrameCount:
            return live().sampling.evenFrameCount;
        case Field::maxEdge:
            return live().sampling.maxEdgePixels;
        }
        // The switch returns for every enumerator, so this line only gives the remaining path a
        // value. It needs the same type as the other returns, because the lambda's return type is
        // deduced.
        return std::int64_t{0};
    };
    // Writes past the steppers, which is how the rows get start values outside the ranges. The
    // three fields share one type, so the conditional yields the chosen field itself and can be
    // assigned to.
    auto set = [&](Field field, std::int64_t v) {
        edit([&](AppSettings& s) {
            (field == Field::maxFrames        ? s.sampling.maxFrames
             : field == Field::evenFrameCount ? s.sampling.evenFrameCount
                                              : s.sampling.maxEdgePixels) = v;
        });
    };
    auto step = [&](Field field, int direction) {
        if (field == Field::maxFrames) {
            model.stepMaxFrames(direction);
        } else if (field == Field::evenFrameCount) {
            model.stepEvenFrameCount(direction);
        } else {
            model.stepMaxEdgePixels(direction);
        }
    };
    struct Case {
        const char* name;
        Field field;
        std::int64_t start;
        int direction;
        std::int64_t expected;
    };
    // Frame counts move by 1 within 1 to 32, the edge by 64 within 512 to 4096. 1568 + 64 = 1632
    // is in range; 4060 + 64 = 4124 is cut to 4096. A stored 40 steps down to 39, which is still
    // too high and becomes 32, and a stored 100 steps up to 164, which becomes 512.
    const std::vector<Case> cases = {
        {"frames up", Field::maxFrames, 12, +1, 13},
        {"frames stop at 1", Field::maxFrames, 1, -1, 1},
        {"frames stop at 32", Field::maxFrames, 32, +1, 32},
        {"stored 40 steps down to 32", Field::maxFrames, 40, -1, 32},
        {"stored 0 steps up to 1", Field::maxFrames, 0, +1, 1},
        {"even down", Field::evenFrameCount, 8, -1, 7},
        {"even stop at 1", Field::evenFrameCount, 1, -1, 1},
        {"even stop at 32", Field::evenFrameCount, 32, +1, 32},
        {"edge up from default", Field::maxEdge, 1568, +1, 1632},
        {"edge down from default", Field::maxEdge, 1568, -1, 1504},
        {"edge stops at 512", Field::maxEdge, 512, -1, 512},
        {"edge stops at 4096", Field::maxEdge, 4096, +1, 4096},
        {"edge less than a step below the top", Field::maxEdge, 4060, +1, 4096},
        {"stored 100 steps up to 512", Field::maxEdge, 100, +1, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.field, c.start);
        // Saving after the start value is set turns the mark on; otherwise the last check of the
        // row could not tell a real change from a step against a stop.
        model.save();
        EXPECT_EQ(value(c.field), c.start); // shown as stored until stepped
        step(c.field, c.direction);
        EXPECT_EQ(value(c.field), c.expected);
        // A step against a stop changes nothing, so "Saved" stays.
        EXPECT_EQ(model.saved(), c.start == c.expected);
    }
}

TEST_F(SamplingPrefsTest, EachOfTheNineValuesClearsSavedFromAnySourceAndOtherSettingsDoNot) {
    SamplingPrefsModel model(appState());
    // Each edit replaces a default with a different value, such as 12 frames with 3 or an edge of
    // 1568 with 1024. The changes are made directly in the settings, so the model has to notice
    // them without its own setters being called.
    const std::vector<std::pair<const char*, std::function<void(AppSettings&)>>> edits = {
        {"strategy", [](AppSettings& s) { s.sampling.strategy = SamplingStrategy::fixedInterval; }},
        {"max frames", [](AppSettings& s) { s.sampling.maxFrames = 3; }},
        {"even count", [](AppSettings& s) { s.sampling.evenFrameCount = 3; }},
        {"interval", [](AppSettings& s) { s.sampling.intervalSeconds = 1.5; }},
        {"edge", [](AppSettings& s) { s.sampling.maxEdgePixels = 1024; }},
        {"quality", [](AppSettings& s) { s.sampling.jpegQuality = 0.6; }},
        {"faces", [](AppSettings& s) { s.faceDetectionEnabled = true; }},
        {"ocr", [](AppSettings& s) { s.ocrEnabled = true; }},
        {"geocoding", [](AppSettings& s) { s.geocodingEnabled = true; }},
    };
    for (const auto& [name, change] : edits) {
        SCOPED_TRACE(name);
        // Each round needs a new save, because the edit before it cleared the mark.
        model.save();
        ASSERT_TRUE(model.saved());
        edit(change);
        EXPECT_FALSE(model.saved());
    }
    model.save();
    // The model name and the job count are no concern of this tab, so changing them must leave the
    // mark on.
    edit([](AppSettings& s) {
        s.modelId = "other";
        s.maxConcurrentJobs = 5;
    });
    EXPECT_TRUE(model.saved());
}

TEST_F(SamplingPrefsTest, StrategyAndIntervalAreStoredAsGivenAndLeaveTheOtherValues) {
    SamplingPrefsModel model(appState());
    // Choosing a strategy must not reset the numbers that belong to the others, so the frame
    // counts and the interval are compared with their defaults.
    model.setStrategy(SamplingStrategy::fixedInterval);
    EXPECT_EQ(live().sampling.strategy, SamplingStrategy::fixedInterval);
    EXPECT_EQ(live().sampling.evenFrameCount, 8);
    EXPECT_EQ(live().sampling.maxFrames, 12);
    EXPECT_EQ(live().sampling.intervalSeconds, 5.0);

    // The interval has no range: zero and negative seconds are kept exactly as given.
    for (const double seconds : {0.0, -2.5, 0.25}) {
        SCOPED_TRACE(seconds);
        model.setIntervalSeconds(seconds);
        EXPECT_EQ(live().sampling.intervalSeconds, seconds);
    }
    EXPECT_EQ(live().sampling.strategy, SamplingStrategy::fixedInterval);
    EXPECT_FALSE(savedSettings().has_value()); // nothing reaches the file before Save
}

TEST_F(SamplingPrefsTest, TheTabShowsStoredValuesUnchangedAndWritesOnlyWhatTheUserMoves) {
    // 40 frames and a quality of 1.7 lie beyond what the stepper and the slider allow. They are
    // stored before the tab is built, so the tab meets them when it first fills its controls.
    edit([](AppSettings& s) {
        s.sampling.strategy = SamplingStrategy::evenDistribution;
        s.sampling.maxFrames = 40;
        s.sampling.jpegQuality = 1.7;
        s.sampling.intervalSeconds = 2.5;
        s.ocrEnabled = true;
    });
    // This copy is compared with the live settings at the end, to catch a control that writes its
    // own clamped value back while being filled.
    const AppSettings stored = live();
    SamplingPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_EQ(tab.strategyPicker()->currentText(), QStringLiteral("Even-Distribution"));
    EXPECT_EQ(tab.maxFramesStepper()->text(), QStringLiteral("Max frames: 40"));
    // Above the limit the up button stays enabled, since a step in either direction brings 40 down
    // to 32.
    EXPECT_TRUE(tab.maxFramesStepper()->upButton()->isEnabled());
    EXPECT_EQ(tab.evenFrameCountStepper()->text(), QStringLiteral("Even-distribution frame count: 8"));
    EXPECT_EQ(tab.intervalField()->text(), QStringLiteral("2.5"));
    EXPECT_EQ(tab.intervalField()->accessibleName(), QStringLiteral("Fixed interval in seconds"));
    EXPECT_EQ(tab.intervalField()->width(), 80);
    EXPECT_EQ(tab.maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1,568"));
    EXPECT_EQ(tab.qualityLabel()->text(), QStringLiteral("JPEG quality: 170%"));
    // The slider can only rest at its end, while the label beside it still tells the stored 170%.
    EXPECT_EQ(tab.qualitySlider()->value(), tab.qualitySlider()->maximum());
    EXPECT_FALSE(tab.faceToggle()->isChecked());
    // A caption is shown only while its toggle is on; of the three, only text recognition was
    // switched on above.
    EXPECT_FALSE(tab.faceCaption()->isVisible());
    EXPECT_TRUE(tab.ocrToggle()->isChecked());
    EXPECT_TRUE(tab.ocrCaption()->isVisible());
    EXPECT_EQ(tab.ocrCaption()->text().toStdString(), SamplingText::ocrCaption);
    EXPECT_FALSE(tab.geocodingCaption()->isVisible());
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(live(), stored); // filling the controls wrote nothing back
}

TEST_F(SamplingPrefsTest, EditingInTheTabWritesTheLiveSettingsAndSaveWritesTheFile) {
    SamplingPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_EQ(tab.strategyPicker()->currentText(), QStringLiteral("Adaptive"));
    EXPECT_EQ(tab.intervalField()->text(), QStringLiteral("5"));
    EXPECT_EQ(tab.qualityLabel()->text(), QStringLiteral("JPEG quality: 85%"));
    // The mark has to be on before the first toggle, or its disappearance below would prove
    // nothing.
    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());

    tab.faceToggle()->click();
    EXPECT_TRUE(live().faceDetectionEnabled);
    EXPECT_TRUE(tab.faceCaption()->isVisible());
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    // The second click switches face detection off again, which the saved file must reflect at the
    // end.
    tab.faceToggle()->click();
    EXPECT_FALSE(tab.faceCaption()->isVisible());
    tab.geocodingToggle()->click();
    EXPECT_TRUE(tab.geocodingCaption()->isVisible());

    struct SliderCase {
        int position;
        double quality;
        const char* label;
    };
    // The ends of the slider must give exactly 0.5 and 1.0, as the comparison allows no rounding
    // error. The default of 85% lies between them, so both moves are real changes; a slider emits
    // no valueChanged for the position it already has.
    for (const SliderCase& c : {SliderCase{tab.qualitySlider()->minimum(), 0.5, "JPEG quality: 50%"},
                                SliderCase{tab.qualitySlider()->maximum(), 1.0, "JPEG quality: 100%"}}) {
        SCOPED_TRACE(c.label);
        tab.qualitySlider()->setValue(c.position);
        EXPECT_EQ(live().sampling.jpegQuality, c.quality);
        EXPECT_EQ(tab.qualityLabel()->text(), QString::fromUtf8(c.label));
    }

    // One step from the default: 1568 + 64 = 1632.
    tab.maxEdgeStepper()->upButton()->click();
    EXPECT_EQ(live().sampling.maxEdgePixels, 1632);
    EXPECT_EQ(tab.maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1,632"));

    tab.intervalField()->selectAll();
    // The minus sign alone is no number yet; the value counts once the digit follows.
    QTest::keyClicks(tab.intervalField(), "-3");
    EXPECT_EQ(live().sampling.intervalSeconds, -3.0);
    tab.intervalField()->selectAll();
    // Rejected text must leave the -3 from the previous entry live.
    QTest::keyClicks(tab.intervalField(), "abc");
    EXPECT_EQ(live().sampling.intervalSeconds, -3.0);

    tab.strategyPicker()->setCurrentIndex(0);
    // Setting the index by code does not emit activated, so the user's choice is signalled by
    // hand.
    Q_EMIT tab.strategyPicker()->activated(0);
    EXPECT_EQ(live().sampling.strategy, SamplingStrategy::fixedInterval);

    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    ASSERT_TRUE(savedSettings().has_value());
    // Compares the whole sampling group at once, so the edge, quality, interval and strategy
    // edited above must all have reached the file.
    EXPECT_EQ(savedSettings()->sampling, live().sampling);
    EXPECT_TRUE(savedSettings()->geocodingEnabled);
    EXPECT_FALSE(savedSettings()->faceDetectionEnabled);
    EXPECT_EQ(appState().lastError(), std::nullopt);
}

TEST_F(SamplingPrefsTest, NumbersFollowTheUsersLocale) {
    // Replaces the fixture's US default before the tab is built. The fixture's scope still puts
    // back the locale from before the test when it ends.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    edit([](AppSettings& s) { s.sampling.intervalSeconds = 2.5; });
    SamplingPrefs tab(appState());
    showAtWindowSize(tab);
    EXPECT_EQ(tab.intervalField()->text(), QStringLiteral("2,5"));
    EXPECT_EQ(tab.maxEdgeStepper()->text(), QStringLiteral("Max image edge (px): 1.568"));
    tab.intervalField()->selectAll();
    // The comma is the decimal mark here, so this must be read as three quarters of a second.
    QTest::keyClicks(tab.intervalField(), "0,75");
    EXPECT_EQ(live().sampling.intervalSeconds, 0.75);
}

} // namespace
} // namespace kl::test
