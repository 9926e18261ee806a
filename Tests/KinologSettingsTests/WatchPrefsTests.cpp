/*
 * Checks the settings for watched folders, from the list rules in the model to the buttons and
 * rows of the tab. Folder and pattern edits change the live settings at once, but the file is
 * written and the watcher is started or stopped only around save(). Tests that need the watcher
 * therefore save first and then wait for its state. In the tab tests a function passed to the
 * constructor takes the place of the folder dialog. A final test, independent of the others,
 * renders the settings symbols and looks for visible pixels.
 */
#include "SettingsTestSupport.h"

#include "KinologApp/Settings/PrefTab.h"
#include "KinologApp/Settings/PreferencesWatch.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using Paths = std::vector<std::string>;

// Adds waiting helpers to the shared fixture. They return false if the state is not reached, so
// callers assert on the result before checking texts that depend on it.
class WatchPrefsTest : public SettingsTest {
protected:
    bool watcherRuns() {
        return waitUntil([&] { return appState().watcherActive(); });
    }
    bool watcherStops() {
        // Waits for the watcher to go away instead of reading the state once, since it need not
        // have changed by the time save() returns.
        return waitUntil([&] { return !appState().watcherActive(); });
    }
};

// The steps form one running history on a single model, so the expected list in each row includes
// what earlier rows added or removed. Inserting or reordering steps means updating the rows after
// them.
TEST_F(WatchPrefsTest, FolderListRulesAppendSkipExactDuplicatesAndAlwaysClearSaved) {
    WatchPrefsModel model(appState());
    // savedAfter separates an action that did nothing from one that ran without changing the list.
    // Adding a listed folder clears the mark, while a cancelled dialog or a position past the end
    // keeps it.
    struct Step {
        std::string name;
        std::function<void()> act;
        Paths folders;
        bool savedAfter;
    };
    const std::vector<Step> steps = {
        {"two folders are appended in the dialog's order",
         [&] {
             model.addFolders({"/videos/b", "/videos/a"});
         },
         {"/videos/b", "/videos/a"},
         false},
        {"the same path again adds nothing but clears Saved",
         [&] { model.addFolders({"/videos/a"}); },
         {"/videos/b", "/videos/a"},
         false},
        {"a path differing in letter case is a new entry",
         [&] { model.addFolders({"/videos/A"}); },
         {"/videos/b", "/videos/a", "/videos/A"},
         false},
        {"each check sees the folders added before it in the same choice",
         [&] {
             // The duplicate check must run against the growing list, not against a copy taken
             // before the call. Otherwise "/clips" would be added twice.
             model.addFolders({"/clips", "/clips"});
         },
         {"/videos/b", "/videos/a", "/videos/A", "/clips"},
         false},
        {"a trailing slash names the same folder",
         [&] { model.addFolders({"/clips/"}); },
         {"/videos/b", "/videos/a", "/videos/A", "/clips"},
         false},
        {"a cancelled dialog changes nothing, Saved included",
         [&] { model.addFolders({}); },
         {"/videos/b", "/videos/a", "/videos/A", "/clips"},
         true},
        {"removing the second entry keeps the others in order",
         [&] { model.removeFolder(1); },
         {"/videos/b", "/videos/A", "/clips"},
         false},
        {"a position past the end removes nothing",
         [&] { model.removeFolder(3); },
         {"/videos/b", "/videos/A", "/clips"},
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Saving before the step sets the mark again, so its state afterwards is due to this step
        // alone.
        model.save();
        ASSERT_TRUE(model.saved());
        step.act();
        EXPECT_EQ(live().watchedFolderPaths, step.folders);
        EXPECT_EQ(model.saved(), step.savedAfter);
    }
    // Only Save writes: an unsaved removal is in memory only.
    model.removeFolder(0);
    EXPECT_EQ(live().watchedFolderPaths, (Paths{"/videos/A", "/clips"}));
    // The file still has three folders from the save before the last step. That step removed
    // nothing, and the removal after the loop was not saved.
    EXPECT_EQ(savedSettings()->watchedFolderPaths, (Paths{"/videos/b", "/videos/A", "/clips"}));
}

// Removal goes by position. Taking index 1 out of three shows that the entries on both sides
// survive and keep their order.
TEST_F(WatchPrefsTest, RemovingTheSecondOfThreeFoldersKeepsTheFirstAndThird) {
    edit([](AppSettings& s) { s.watchedFolderPaths = {"/one", "/two", "/three"}; });
    WatchPrefsModel model(appState());
    model.removeFolder(1);
    EXPECT_EQ(live().watchedFolderPaths, (Paths{"/one", "/three"}));
}

// Trimming removes spaces, tabs and other space separators from both ends but stops at a line
// break. For " \n*.bak" the leading space goes and the break stays, giving "\n*.bak".
TEST_F(WatchPrefsTest, PatternRulesTrimSpacesAndTabsOnlyAndSkipExactDuplicates) {
    WatchPrefsModel model(appState());
    // canAdd asks whether anything is left after trimming, not whether the pattern is new. "
    // *.tmp  " can be added: it trims to the listed "*.tmp", so the list stays the same while the
    // field empties and the mark clears.
    struct Case {
        std::string typed;
        bool canAdd;
        Paths patternsAfter;
        std::string fieldAfter;
        bool savedAfter;
    };
    // Each case starts from the one pattern "*.tmp" just saved.
    const std::vector<Case> cases = {
        {"  *.tmp  ", true, {"*.tmp"}, "", false}, // a duplicate once trimmed: the field still empties
        {"\t proxy_* \t", true, {"*.tmp", "proxy_*"}, "", false},
        {"*.TMP", true, {"*.tmp", "*.TMP"}, "", false},             // capitals are a separate entry
        {"\u00A0*.mov\u2003", true, {"*.tmp", "*.mov"}, "", false}, // other space separators trim too
        {"*.part\n", true, {"*.tmp", "*.part\n"}, "", false},       // line breaks are not trimmed
        {" \n*.bak", true, {"*.tmp", "\n*.bak"}, "", false},
        {"", false, {"*.tmp"}, "", true},
        {"   ", false, {"*.tmp"}, "   ", true}, // blank: nothing happens and the field keeps its text
        {"\t\u3000 ", false, {"*.tmp"}, "\t\u3000 ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Resets the list so the cases do not build on each other. Saving comes after this and
        // before the typing, so the checks below see the effect of the typing and of addPattern()
        // separately.
        edit([](AppSettings& s) { s.watchExclusionGlobs = {"*.tmp"}; });
        model.save();
        model.setNewPattern(c.typed);
        ASSERT_TRUE(model.saved()); // typing alone keeps Saved
        EXPECT_EQ(model.canAddPattern(), c.canAdd);
        // Called for blank text too, although canAddPattern() is false there. The model must
        // ignore the call by itself and not rely on a disabled button.
        model.addPattern();
        EXPECT_EQ(live().watchExclusionGlobs, c.patternsAfter);
        EXPECT_EQ(model.newPattern(), c.fieldAfter);
        EXPECT_EQ(model.saved(), c.savedAfter);
        model.setNewPattern("");
    }

    edit([](AppSettings& s) { s.watchExclusionGlobs = {"a", "b", "c"}; });
    model.save();
    model.removePattern(0);
    EXPECT_EQ(live().watchExclusionGlobs, (Paths{"b", "c"}));
    EXPECT_FALSE(model.saved());
}

// The status text follows the running watcher and not the switch. Its stopped message is the same
// whether there is no folder or watching is turned off.
TEST_F(WatchPrefsTest, TheToggleClearsSavedAndKeepsTheListsAndTheStatusFollowsTheWatcher) {
    edit([](AppSettings& s) { s.watchExclusionGlobs = {"*.tmp"}; });
    WatchPrefsModel model(appState());
    EXPECT_EQ(model.statusText(), "Watcher stopped (add at least one folder)");
    EXPECT_EQ(model.statusSymbol(), "eye.slash");
    EXPECT_EQ(model.statusColor(), ColorRole::secondary);

    // On with no folder: no watcher runs.
    model.setEnabled(true);
    EXPECT_FALSE(model.saved());
    model.save();
    // Gives queued work a chance to run before the check. Without it, a watcher about to start by
    // mistake could be missed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(appState().watcherActive());
    EXPECT_EQ(model.statusText(), "Watcher stopped (add at least one folder)");

    model.addFolders({"/videos"});
    model.save();
    // The running texts below are valid only once the watcher is active, so the test stops here if
    // it never starts.
    ASSERT_TRUE(watcherRuns());
    EXPECT_EQ(model.statusText(), "Watcher running — 1 folder(s)");
    EXPECT_EQ(model.statusSymbol(), "eye.fill");
    EXPECT_EQ(model.statusColor(), ColorRole::green);
    // The count follows the live list before any Save.
    model.addFolders({"/more"});
    // The count comes from the live list while the running state comes from the watcher. After the
    // unsaved addition the text already says 2, although the last save had one folder.
    EXPECT_EQ(model.statusText(), "Watcher running — 2 folder(s)");

    model.save();
    model.setEnabled(false);
    EXPECT_FALSE(model.saved());
    model.save();
    ASSERT_TRUE(watcherStops());
    EXPECT_EQ(model.statusText(), "Watcher stopped (add at least one folder)");
    EXPECT_EQ(savedSettings()->watchFoldersEnabled, false);
    // Switching off must not empty the lists on disk. Turning the switch on again below then
    // brings back the same folders and patterns.
    EXPECT_EQ(savedSettings()->watchedFolderPaths, (Paths{"/videos", "/more"}));
    EXPECT_EQ(savedSettings()->watchExclusionGlobs, (Paths{"*.tmp"}));
    model.setEnabled(true);
    EXPECT_EQ(model.folders(), (Paths{"/videos", "/more"}));
    EXPECT_EQ(model.patterns(), (Paths{"*.tmp"}));
}

TEST_F(WatchPrefsTest, WithDefaultsOnlyTheOffCaptionShowsAndTurningOnShowsTheEmptySections) {
    // Stands in for the folder dialog. An empty result is what the tab receives when the user
    // cancels.
    WatchPrefs tab(appState(), [](QWidget*) { return std::vector<std::filesystem::path>{}; });
    showAtWindowSize(tab);
    EXPECT_FALSE(tab.toggle()->isChecked());
    EXPECT_EQ(tab.toggle()->text(), QStringLiteral("Watch folders and auto-analyze new files"));
    EXPECT_TRUE(tab.offCaption()->isVisible());
    EXPECT_FALSE(tab.onCaption()->isVisible());
    EXPECT_FALSE(tab.statusRow()->isVisible());
    EXPECT_FALSE(tab.foldersSection()->isVisible());
    EXPECT_FALSE(tab.patternsSection()->isVisible());
    EXPECT_FALSE(tab.savedLabel()->isVisible());

    // Makes the "Saved" label visible first, so that its disappearance after the toggle is a real
    // change.
    tab.saveButton()->click();
    ASSERT_TRUE(tab.savedLabel()->isVisible());
    tab.toggle()->click();
    EXPECT_TRUE(live().watchFoldersEnabled);
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_FALSE(tab.offCaption()->isVisible());
    EXPECT_TRUE(tab.onCaption()->isVisible());
    EXPECT_TRUE(tab.statusRow()->isVisible());
    EXPECT_EQ(tab.statusText()->text(), QStringLiteral("Watcher stopped (add at least one folder)"));
    auto* statusIcon = tab.statusRow()->findChild<SymbolView*>();
    ASSERT_NE(statusIcon, nullptr);
    // The icon repeats what the text beside it says, so assistive technology should meet the text
    // and skip the icon.
    EXPECT_TRUE(hiddenFromAssistiveTechnology(statusIcon));
    EXPECT_FALSE(hiddenFromAssistiveTechnology(tab.statusText()));
    EXPECT_TRUE(tab.noFolders()->isVisible());
    EXPECT_TRUE(tab.folderRows().empty());
    EXPECT_TRUE(tab.patternsSection()->isVisible());
    EXPECT_TRUE(tab.patternRows().empty());
    EXPECT_EQ(tab.patternField()->placeholderText(), QStringLiteral("Add pattern (e.g. *.tmp)"));
    EXPECT_FALSE(tab.addPatternButton()->isEnabled());
    saveScreenshot(tab, "watch-prefs-empty");
}

// Takes the tab through a full session of stored entries, additions, removals, Save and switching
// off. The order matters because the expected lists carry over from one step to the next.
TEST_F(WatchPrefsTest, TheTabListsStoredEntriesAndEditsThemThroughItsButtons) {
    // The first path contains markup characters on purpose. A label that interpreted rich text
    // would show "card" in bold and hide the tags, so the path has to be displayed as plain text.
    edit([](AppSettings& s) {
        s.watchFoldersEnabled = true;
        s.watchedFolderPaths = {"/media/<b>card</b>", "/home/me/Videos", "/srv/footage"};
        s.watchExclusionGlobs = {"*.tmp"};
    });
    // The answers are handed out one per click: first a cancelled dialog, then a choice with one
    // known and one new folder. Because at() checks the index, a third request would throw instead
    // of passing quietly.
    std::vector<std::vector<std::filesystem::path>> choices = {{}, {"/home/me/Videos", "/new/one"}};
    int asked = 0;
    WatchPrefs tab(appState(), [&](QWidget*) { return choices.at(static_cast<std::size_t>(asked++)); });
    showAtWindowSize(tab);

    ASSERT_EQ(tab.folderRows().size(), 3u);
    // This reference is used only before the list is edited. The later checks fetch folderRows()
    // again, so they do not depend on rows staying alive across an edit.
    const WatchPrefs::FolderRow& first = tab.folderRows()[0];
    EXPECT_EQ(first.path->fullText(), QStringLiteral("/media/<b>card</b>"));
    EXPECT_EQ(first.path->textFormat(), Qt::PlainText);
    EXPECT_TRUE(QFontInfo(first.path->font()).fixedPitch());
    EXPECT_TRUE(first.path->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(first.remove->accessibleName(), QStringLiteral("Remove folder"));
    EXPECT_FALSE(tab.noFolders()->isVisible());
    ASSERT_EQ(tab.patternRows().size(), 1u);
    EXPECT_EQ(tab.patternRows()[0].pattern->text(), QStringLiteral("*.tmp"));
    EXPECT_EQ(tab.patternRows()[0].remove->accessibleName(), QStringLiteral("Remove pattern"));

    tab.saveButton()->click();
    ASSERT_TRUE(watcherRuns());
    EXPECT_EQ(tab.statusText()->text(), QStringLiteral("Watcher running — 3 folder(s)"));

    // Cancelling the dialog changes nothing, Saved included.
    tab.addFolderButton()->click();
    EXPECT_EQ(live().watchedFolderPaths.size(), 3u);
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    // One already listed, one new.
    tab.addFolderButton()->click();
    // The listed "/home/me/Videos" is skipped and "/new/one" goes to the end, so three folders
    // become four and not five.
    EXPECT_EQ(live().watchedFolderPaths, (Paths{"/media/<b>card</b>", "/home/me/Videos", "/srv/footage", "/new/one"}));
    EXPECT_FALSE(tab.savedLabel()->isVisible());
    EXPECT_EQ(tab.statusText()->text(), QStringLiteral("Watcher running — 4 folder(s)"));

    // Row 1 is the second folder. After the click the rows must be renumbered, so that row 1 now
    // stands for "/srv/footage" and its button would remove that folder.
    tab.folderRows()[1].remove->click();
    EXPECT_EQ(live().watchedFolderPaths, (Paths{"/media/<b>card</b>", "/srv/footage", "/new/one"}));
    ASSERT_EQ(tab.folderRows().size(), 3u);
    EXPECT_EQ(tab.folderRows()[1].path->fullText(), QStringLiteral("/srv/footage"));

    QTest::keyClicks(tab.patternField(), "  ");
    EXPECT_FALSE(tab.addPatternButton()->isEnabled());
    // Return must obey the same rule as the disabled button: a blank field adds nothing and keeps
    // its spaces.
    QTest::keyClick(tab.patternField(), Qt::Key_Return);
    EXPECT_EQ(live().watchExclusionGlobs, (Paths{"*.tmp"}));
    // The two spaces typed before are still in the field, so the full text is "  proxy_*  ".
    // Trimming both ends gives "proxy_*" in the list.
    QTest::keyClicks(tab.patternField(), "proxy_*  ");
    EXPECT_TRUE(tab.addPatternButton()->isEnabled());
    QTest::keyClick(tab.patternField(), Qt::Key_Return);
    EXPECT_EQ(live().watchExclusionGlobs, (Paths{"*.tmp", "proxy_*"}));
    EXPECT_EQ(tab.patternField()->text(), QString());
    EXPECT_FALSE(tab.addPatternButton()->isEnabled());
    QTest::keyClicks(tab.patternField(), "*.lrv");
    tab.addPatternButton()->click();
    // Removes "*.tmp" just after a row was added for "*.lrv", which leaves two patterns and checks
    // that the rows keep up with both kinds of edit.
    tab.patternRows()[0].remove->click();
    EXPECT_EQ(live().watchExclusionGlobs, (Paths{"proxy_*", "*.lrv"}));
    ASSERT_EQ(tab.patternRows().size(), 2u);
    EXPECT_EQ(tab.patternRows()[1].pattern->text(), QStringLiteral("*.lrv"));
    saveScreenshot(tab, "watch-prefs-lists");

    tab.saveButton()->click();
    EXPECT_TRUE(tab.savedLabel()->isVisible());
    EXPECT_EQ(savedSettings()->watchedFolderPaths, (Paths{"/media/<b>card</b>", "/srv/footage", "/new/one"}));
    EXPECT_EQ(savedSettings()->watchExclusionGlobs, (Paths{"proxy_*", "*.lrv"}));

    // Off hides the lists but keeps them.
    tab.toggle()->click();
    EXPECT_FALSE(tab.foldersSection()->isVisible());
    EXPECT_FALSE(tab.statusRow()->isVisible());
    // Hiding the section must not touch its data, so the three folders remain in the live
    // settings.
    EXPECT_EQ(live().watchedFolderPaths.size(), 3u);
}

// Every symbol the settings window names has a picture: the theme's or our own drawing.
TEST(SettingsSymbols, EachSymbolDrawsAPicture) {
    // The order matters: the two eye symbols are at positions 0 and 1, and the tab symbols follow
    // these five fixed entries from position 5. The comparisons at the end index the pictures by
    // these positions.
    std::vector<std::string_view> symbols = {"eye.fill", "eye.slash", "minus.circle", "plus",
                                             "exclamationmark.triangle.fill"};
    for (const PrefTab tab : allCases<PrefTab>()) {
        symbols.push_back(tabSymbol(tab));
    }
    std::vector<QImage> pictures;
    for (const std::string_view symbol : symbols) {
        SCOPED_TRACE(std::string(symbol));
        // Rendering to an image catches a symbol whose icon exists but paints nothing, which a
        // check of the icon object alone could miss.
        const QImage picture = ViewStyle::symbolIcon(symbol, Qt::black).pixmap(32, 32).toImage();
        // Counts the pixels that are more than about half opaque. A blank picture gives 0, and the
        // limit of 20 also rejects one with just a few stray dots.
        int inked = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                inked += qAlpha(picture.pixel(x, y)) > 128 ? 1 : 0;
            }
        }
        EXPECT_GT(inked, 20);
        pictures.push_back(picture);
    }
    // With a theme icon present the pictures are up to the installed theme, so the comparison is
    // made only if this icon is missing.
    if (!QIcon::hasThemeIcon(QStringLiteral("view-reveal"))) {
        // Our own drawings tell the eyes apart.
        EXPECT_NE(pictures[0], pictures[1]);
        // The tab symbols were appended in the order of allCases, so 5 plus the enum value finds
        // the watch tab's picture, provided that order matches the enum values counted from zero.
        EXPECT_NE(pictures[0], pictures[5 + static_cast<std::size_t>(PrefTab::watch)]);
    }
}

} // namespace
} // namespace kl::test
