#include "LibraryTestSupport.h"

#include "KLPersistence/UIState.h"
#include "KinologApp/Library/FacetMenuButton.h"
#include "KinologApp/Library/LibraryActionRow.h"
#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/Library/LibraryWork.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <variant>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

// Embeds texts about water one way and everything else another, at once.
class WaterEmbedder final : public TextEmbedder {
public:
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token) const override {
        std::vector<std::vector<float>> out;
        for (const std::string& text : texts) {
            const bool water = text.find("harbour") != std::string::npos || text.find("boat") != std::string::npos ||
                               text.find("sea") != std::string::npos;
            out.push_back(water ? std::vector<float>{1, 0.2f} : std::vector<float>{0.1f, 1});
        }
        return out;
    }
};

std::vector<ClipSpec> twentyClips() {
    const char* times[] = {"dawn", "day", "dusk", "Night"};
    const char* places[] = {"urban", "rural", "coastal", "industrial", "forest"};
    const char* themes[] = {"harbour", "cooking", "market", "traffic", "wildlife", "sea", "festival"};
    const char* summaries[] = {
        "Fishing boats leave the harbour at first light",      "A cook grills vegetables over an open fire",
        "Stalls of a busy night market under paper lanterns",  "Evening traffic crawls across a wet bridge",
        "A heron stalks through reeds at the river's edge",    "Waves break over the sea wall in a storm",
        "Drummers lead a street festival through the old town"};
    std::vector<ClipSpec> clips;
    for (int i = 0; i < 20; ++i) {
        const int k = i % 7;
        char name[16];
        std::snprintf(name, sizeof name, "C%04d.MP4", i + 1);
        clips.emplace_back(name, summaries[k], std::vector<std::string>{themes[k], themes[(k + 3) % 7]}, times[i % 4],
                           places[i % 5], i % 6 == 0, i % 7 == 3, 8.0 + i * 7.5);
    }
    return clips;
}

// Handles the events that a change leaves, layouts included.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

class LibraryViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const ClipSpec& spec : twentyClips()) {
            writeSidecar(library.path(), spec);
        }
    }
    std::unique_ptr<LibraryView> makeView(bool semantic = false) {
        if (semantic) {
            AppSettings settings = harness.appState().settings();
            settings.embeddingsEnabled = true;
            harness.appState().setSettings(settings);
        }
        LibraryViewActions actions;
        actions.chooseFolder = [this](QWidget*) { return std::optional<fs::path>(chosen); };
        actions.saveFile = [this](QWidget*, const std::string& name) {
            ++saveDialogs;
            return std::optional<fs::path>(exports.path() / name);
        };
        actions.chooseTrimFolder = [this](QWidget*) {
            ++trimDialogs;
            return std::optional<fs::path>(exports.path() / "trims");
        };
        actions.showInFileManager = [this](const fs::path& file) { revealed.push_back(file); };
        std::shared_ptr<const TextEmbedder> useEmbedder = embedder;
        if (!useEmbedder) {
            useEmbedder = std::make_shared<WaterEmbedder>();
        }
        auto view = std::make_unique<LibraryView>(harness.appState(), actions,
                                                  [useEmbedder](const AppSettings&) { return useEmbedder; });
        view->resize(1000, 720);
        view->show();
        QCoreApplication::processEvents();
        return view;
    }
    void openFolder(LibraryView& view) {
        view.openFolderButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !view.model().isLoading(); }));
        settle();
    }

    ViewHarness harness;
    TemporaryFolder library{"kl-library-view"};
    TemporaryFolder exports{"kl-library-exports"};
    fs::path chosen = library.path();             // what "Open Folder…" answers
    std::shared_ptr<const TextEmbedder> embedder; // the semantic search's; one about water when none
    std::vector<fs::path> revealed;
    int saveDialogs = 0;
    int trimDialogs = 0;
};

// The widget's rectangle in the coordinates of `ancestor`.
QRect rectIn(const QWidget& widget, const QWidget& ancestor) {
    return QRect(widget.mapTo(&ancestor, QPoint(0, 0)), widget.size());
}

// How many pixels of `area` differ from the colour at its top left corner.
int drawnPixels(const QImage& picture, const QRect& area) {
    const QRgb background = picture.pixel(area.topLeft());
    int drawn = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            drawn += picture.pixel(x, y) != background ? 1 : 0;
        }
    }
    return drawn;
}

// A facet menu's rows as they read, "[x] " before a checked one.
std::vector<std::string> menuRows(const FacetMenuButton& button) {
    const QAbstractItemModel* rows = static_cast<FacetMenu*>(button.menu())->valueList()->model();
    std::vector<std::string> out;
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row, 0);
        const bool checked = index.data(Qt::CheckStateRole) == Qt::Checked;
        out.push_back((checked ? "[x] " : "") + index.data(Qt::DisplayRole).toString().toStdString());
    }
    return out;
}

// What the menu of the field should offer: every value of the screen's options in their order, with
// its count, checked when it is selected.
std::vector<std::string> expectedRows(const LibraryScreenModel& screen, FacetField field) {
    std::vector<std::string> out;
    const auto& selected = screen.selectedFacets();
    for (const FacetValue& value : screen.facetOptions().at(field)) {
        const bool checked = selected.contains(field) && selected.at(field).contains(value.value);
        out.push_back((checked ? "[x] " : "") + LibraryScreenModel::menuItemText(value));
    }
    return out;
}

TEST_F(LibraryViewTest, AnOpenedFolderIsListedWithItsCountsAndFacets) {
    auto view = makeView();
    EXPECT_EQ(view->countsLabel()->text(), QStringLiteral("0 clips · 0 flagged · 0 need review"));
    EXPECT_FALSE(view->facetBar()->isVisible());
    saveScreenshot(*view, "library-empty");

    view->openFolderButton()->click();
    EXPECT_TRUE(view->loadingRow()->isVisible()) << "a busy row while the folder loads";
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->loadingRow()->isVisible());
    EXPECT_EQ(view->countsLabel()->text(), QStringLiteral("20 clips · 4 flagged · 3 need review"));
    EXPECT_EQ(view->list()->model()->rowCount(), 20);
    EXPECT_TRUE(view->facetBar()->isVisible());
    EXPECT_FALSE(view->matchLabel()->isVisible());
    EXPECT_NE(view->facetMenuButton(FacetField::timeOfDay), nullptr);
    saveScreenshot(*view, "library-plain");

    view->recursiveToggle()->click();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    EXPECT_TRUE(view->model().recursive());
}

// "Open Folder…" opens the program's folder dialog, whose accept button reads "Open", and loads the
// folder chosen there.
TEST_F(LibraryViewTest, TheOpenFolderDialogAcceptsWithOpenAndLoadsTheFolder) {
    LibraryView view(harness.appState(), LibraryViewActions::real());
    view.resize(1000, 720);
    view.show();
    QCoreApplication::processEvents();

    const FolderDialogAnswer answer(library.path().parent_path(), library.path(), "library-open-folder-dialog",
                                    QSize(760, 480));
    view.openFolderButton()->click();
    EXPECT_EQ(answer.acceptLabel().toStdString(), "Open");
    EXPECT_EQ(answer.buttonText().toStdString(), "Open");
    EXPECT_EQ(view.model().folderURL(), library.path());
    ASSERT_TRUE(waitUntil([&] { return !view.model().isLoading(); }));
    EXPECT_EQ(view.model().sidecars().size(), 20u);
}

TEST_F(LibraryViewTest, FacetMenusAndChipsFilterTheList) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->badgeText(), QString()) << "no badge before a value is chosen";
    const int plainWidth = time->width();
    EXPECT_THAT(menuRows(*time), ::testing::ElementsAre("dawn  ·  5", "day  ·  5", "dusk  ·  5", "Night  ·  5"));
    Q_EMIT static_cast<FacetMenu*>(time->menu())->valueList()->chosen("dawn");
    view->model().toggleFacet(FacetField::environment, "urban");
    settle();
    EXPECT_TRUE(view->chipsRow()->isVisible());
    EXPECT_EQ(view->matchLabel()->text(), QStringLiteral("1 of 20 match"));
    // Each chosen field counts its values on a badge that widens its button, whole.
    for (const FacetField field : {FacetField::timeOfDay, FacetField::environment}) {
        const FacetMenuButton* button = view->facetMenuButton(field);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->badgeText(), QStringLiteral("1"));
        EXPECT_GE(button->width(), button->sizeHint().width());
    }
    EXPECT_GT(view->facetMenuButton(FacetField::timeOfDay)->width(), plainWidth);
    for (const FacetField field : view->model().facetBarFieldsWithOptions()) {
        if (field != FacetField::timeOfDay && field != FacetField::environment) {
            EXPECT_EQ(view->facetMenuButton(field)->badgeText(), QString()) << rawValue(field);
        }
    }
    saveScreenshot(*view, "library-facets");

    view->model().toggleFacet(FacetField::environment, "urban");
    view->model().toggleFacet(FacetField::timeOfDay, "dawn");
    view->model().setQuery("zzzzzz-nothing");
    settle();
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_EQ(view->matchLabel()->text(), QStringLiteral("0 of 20 match"));
    saveScreenshot(*view, "library-no-match");
}

TEST_F(LibraryViewTest, SemanticSearchShowsMatchPercentages) {
    auto view = makeView(true);
    openFolder(*view);
    QTest::keyClicks(view->searchField(), "harbour");
    ASSERT_TRUE(waitUntil([&] {
        return view->model().indexingText() == std::nullopt && view->model().semanticIndex() &&
               !view->model().semanticIndex()->isEmpty();
    }));
    ASSERT_TRUE(waitUntil([&] { return view->model().currentHits() && view->model().currentHits()->size() > 3; }))
        << "meaning finds the sea clips too";
    QCoreApplication::processEvents();
    saveScreenshot(*view, "library-search");
}

TEST_F(LibraryViewTest, TheExportMenuWritesThroughTheSaveDialog) {
    auto view = makeView();
    openFolder(*view);
    QMenu* menu = view->actionRow()->exportMenu();
    ASSERT_NE(menu, nullptr);
    QAction* edl = nullptr;
    for (QAction* item : menu->actions()) {
        if (item->text().startsWith(QStringLiteral("EDL"))) {
            edl = item;
        }
    }
    ASSERT_NE(edl, nullptr);
    edl->trigger();
    // The file is written atomically: its temporary name may show first.
    ASSERT_TRUE(waitUntil([&] {
        const std::set<std::string> names = namesIn(exports.path());
        return names.size() == 1 && names.begin()->ends_with(".edl");
    }));
    const std::set<std::string> written = namesIn(exports.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.begin()->ends_with(".edl"));
    EXPECT_THAT(readFile(exports.path() / *written.begin()), ::testing::StartsWith("TITLE: "));
}

TEST_F(LibraryViewTest, ScreenshotWithTheExportMenuOpen) {
    auto view = makeView();
    openFolder(*view);
    QMenu* menu = view->actionRow()->exportMenu();
    // Opened upwards, as it would be at the bottom of a screen.
    menu->popup(view->actionRow()->exportButton()->mapToGlobal(QPoint(0, -menu->sizeHint().height())));
    QCoreApplication::processEvents();
    // The menu is a window of its own: the picture puts it over the screen where it opened.
    QImage picture = view->grab().toImage();
    {
        QPainter painter(&picture);
        const QPoint at = view->mapFromGlobal(menu->pos());
        painter.drawPixmap(at, menu->grab());
    }
    const fs::path folder = KINOLOG_SCREENSHOT_DIR;
    fs::create_directories(folder);
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / "library-export-menu.png").string())));
    menu->close();
}

// The busy row of a load stands where the list is, counts what it has read, and its Cancel button
// stops the load.
TEST_F(LibraryViewTest, TheLoadingRowStandsWhereTheListIsAndItsCancelStopsTheLoad) {
    auto view = makeView();
    const HeldLoader held({7, 20});
    view->model().setLoadSidecars(held.loader());
    view->openFolderButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->loadingLabel()->text() == QStringLiteral("Loading 7 of 20 sidecars…"); }));
    settle();
    saveScreenshot(*view, "library-loading");

    QWidget* row = view->loadingRow();
    QPushButton* cancel = view->cancelLoadingButton();
    ASSERT_TRUE(row->isVisible());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(view->loadingLabel()->isVisible());
    EXPECT_FALSE(view->list()->isVisible()) << "the busy row takes the list's place";
    const QRect results = rectIn(*view->list()->parentWidget(), *view);
    for (QWidget* part : {static_cast<QWidget*>(view->loadingBar()), static_cast<QWidget*>(view->loadingLabel()),
                          static_cast<QWidget*>(cancel)}) {
        SCOPED_TRACE(part->metaObject()->className());
        EXPECT_TRUE(results.contains(rectIn(*part, *view)));
        EXPECT_FALSE(rectIn(*part, *view).intersects(rectIn(*view->openFolderButton(), *view)));
        EXPECT_FALSE(rectIn(*part, *view).intersects(rectIn(*view->searchRow(), *view)));
    }
    EXPECT_EQ(view->loadingBar()->maximum(), 20);
    EXPECT_EQ(view->loadingBar()->value(), 7);
    EXPECT_TRUE(view->countsLabel()->text().isEmpty()) << "nothing counted before the folder is read";

    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(view->model().isLoading());
    EXPECT_TRUE(waitUntil([&] { return held.stopped() == 1; })) << "the loader was told to stop";
    settle();
    EXPECT_FALSE(row->isVisible());
    EXPECT_TRUE(view->list()->isVisible());
}

// Cancelling a reload of the folder on screen shows it as before: its clips as filtered, the chips of
// the selection and the skip line.
TEST_F(LibraryViewTest, ACancelledReloadShowsTheFolderAsBefore) {
    writeFileMakingFolders(library.path() / "broken.description.json", "{ nope");
    auto view = makeView();
    openFolder(*view);
    view->model().toggleFacet(FacetField::timeOfDay, "dawn");
    settle();
    const int listed = view->list()->model()->rowCount();
    ASSERT_LT(listed, 20);
    ASSERT_EQ(view->skipLabel()->text(), QStringLiteral("Skipped 1 malformed sidecar"));

    const HeldLoader held;
    view->model().setLoadSidecars(held.loader());
    view->recursiveToggle()->click();
    settle();
    ASSERT_TRUE(view->loadingRow()->isVisible());
    EXPECT_FALSE(view->skipLabel()->isVisible());
    QTest::mouseClick(view->cancelLoadingButton(), Qt::LeftButton);
    settle();
    saveScreenshot(*view, "library-cancelled-reload");
    EXPECT_TRUE(view->skipLabel()->isVisible());
    EXPECT_EQ(view->skipLabel()->text(), QStringLiteral("Skipped 1 malformed sidecar"));
    EXPECT_TRUE(view->chipsRow()->isVisible());
    EXPECT_EQ(view->list()->model()->rowCount(), listed);
    EXPECT_EQ(view->matchLabel()->text(), QString::number(listed) + QStringLiteral(" of 20 match"));
    EXPECT_FALSE(view->recursiveToggle()->isChecked());
}

// A trim that ends after the library was left tells its end on the next library screen, also when
// that screen shows another folder.
TEST_F(LibraryViewTest, ATrimThatEndsWhileAwayIsToldOnTheNextScreen) {
    const TemporaryFolder footage("kl-library-footage");
    writeSidecar(footage.path(), {"harbour.mp4", "Boats in the harbour", {"harbour"}});
    fs::copy_file(fs::path(KINOLOG_FIXTURE_DIR) / "clip.mp4", footage.path() / "harbour.mp4");
    chosen = footage.path();
    auto view = makeView();
    openFolder(*view);
    view->actionRow()->exportMenu()->actions().back()->trigger();
    ASSERT_EQ(view->statusLabel()->text(), QStringLiteral("Trimming 1 clip…"));
    // Left at once: the trim's end is handled on the main thread, after the screen has gone.
    view.reset();
    UIState state = harness.appState().uiState();
    state.lastLibraryFolderPath = library.path().string();
    harness.appState().setUIState(state);
    ASSERT_TRUE(waitUntil([&] { return !LibraryWork::of(harness.appState()).isWorking(); }, 60'000));
    ASSERT_EQ(harness.appState().lastError(), std::nullopt);

    view = makeView();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    settle();
    saveScreenshot(*view, "library-kept-trim-message");
    EXPECT_EQ(view->model().folderURL(), library.path());
    EXPECT_TRUE(view->statusLabel()->isVisible());
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Trimmed 1 clip → trims"));
}

// The first semantic index's build shows its progress in the footer, below the list, and its Cancel
// button stops the build.
TEST_F(LibraryViewTest, TheIndexingRowStandsInTheFooterAndItsCancelStopsTheBuild) {
    const auto held = std::make_shared<HeldEmbedder>();
    embedder = held;
    auto view = makeView(true);
    openFolder(*view);
    QTest::keyClicks(view->searchField(), "harbour");
    ASSERT_TRUE(waitUntil([&] { return held->calls() >= 1; })) << "the build asks for the first clips";
    held->release(); // 16 of the 20 clips
    ASSERT_TRUE(waitUntil([&] { return view->indexingBar()->maximum() == 20; }));
    settle();
    saveScreenshot(*view, "library-indexing");

    QWidget* row = view->indexingRow();
    QPushButton* cancel = view->cancelIndexingButton();
    ASSERT_TRUE(row->isVisible());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(view->indexingLabel()->text(), QStringLiteral("Indexing 16 of 20 clips for semantic search…"));
    EXPECT_EQ(view->indexingBar()->value(), 16);
    const QRect footerRow = rectIn(*row, *view);
    EXPECT_TRUE(view->rect().contains(footerRow));
    EXPECT_GT(footerRow.top(), rectIn(*view->list(), *view).bottom()) << "below the list";
    EXPECT_FALSE(footerRow.intersects(rectIn(*view->actionRow(), *view)));
    EXPECT_TRUE(footerRow.contains(rectIn(*cancel, *view)));

    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(view->model().indexingText(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return held->stopped() >= 1; })) << "the embedder was told to stop";
    settle();
    EXPECT_FALSE(row->isVisible());
    ASSERT_TRUE(view->model().currentHits().has_value());
    EXPECT_FALSE(view->model().currentHits()->empty()) << "keyword hits stay";
}

// While another folder loads, the screen shows none of the previous folder's clips, and the footer's
// actions, pressed as a user would, leave the new folder untouched.
TEST_F(LibraryViewTest, WhileAFolderLoadsTheFooterActsOnNothing) {
    // The first folder's videos exist, so that its flagged clips could be queued again.
    for (const ClipSpec& spec : twentyClips()) {
        writeFileMakingFolders(library.path() / spec.filename, "video");
    }
    auto view = makeView();
    openFolder(*view);
    ASSERT_TRUE(view->actionRow()->rerateButton()->isEnabled());

    const TemporaryFolder next("kl-library-next");
    writeSidecar(next.path(), {"next.mov", "The next folder's only clip", {"next"}});
    chosen = next.path();
    const HeldLoader held({0, 1});
    view->model().setLoadSidecars(held.loader());
    view->openFolderButton()->click();
    settle();

    EXPECT_TRUE(view->countsLabel()->text().isEmpty());
    EXPECT_EQ(view->list()->model()->rowCount(), 0);
    EXPECT_FALSE(view->facetBar()->isVisible());
    EXPECT_TRUE(view->loadingRow()->isVisible());
    LibraryActionRow* row = view->actionRow();
    EXPECT_FALSE(row->indexButton()->isEnabled());
    EXPECT_FALSE(row->rerateButton()->isEnabled());
    EXPECT_FALSE(row->exportButton()->isEnabled());
    QTest::mouseClick(row->indexButton(), Qt::LeftButton);
    QTest::mouseClick(row->rerateButton(), Qt::LeftButton);
    for (QAction* item : row->exportMenu()->actions()) {
        SCOPED_TRACE(item->text().toStdString());
        EXPECT_TRUE(item->isSeparator() || !item->isEnabled());
        item->trigger();
    }
    waitUntil([] { return false; }, 300); // work in the background would have written by now
    EXPECT_TRUE(namesIn(next.path()) == std::set<std::string>{"next.description.json"}) << "no index written";
    EXPECT_EQ(saveDialogs, 0) << "no export asked for a file";
    EXPECT_EQ(trimDialogs, 0) << "no trim asked for a folder";
    EXPECT_TRUE(harness.appState().jobs().empty()) << "nothing queued again";
    EXPECT_EQ(view->model().statusMessage(), std::nullopt);
    EXPECT_EQ(view->model().errorMessage(), std::nullopt);

    held.release();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    settle();
    EXPECT_EQ(view->countsLabel()->text(), QStringLiteral("1 clip · 0 flagged · 0 need review"));
    EXPECT_TRUE(row->indexButton()->isEnabled());
}

// Assistive technology reads every row as one text, and meets no decorative symbol.
TEST_F(LibraryViewTest, RowsReadAsTextAndSymbolsAreDecorationOnly) {
    auto view = makeView();
    openFolder(*view);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view->list());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    const auto rowText = [&](int row) {
        QAccessibleInterface* cell = list->tableInterface()->cellAt(row, 0);
        return cell != nullptr ? cell->text(QAccessible::Name).toStdString() : std::string("(no cell)");
    };
    EXPECT_THAT(rowText(0), ::testing::StartsWith("Thumbnail, duration 0:08, C0001.MP4, Refused, Fishing boats"));
    EXPECT_THAT(rowText(3), ::testing::StartsWith("Thumbnail, duration 0:31, C0004.MP4, Needs review, Evening"));
    EXPECT_THAT(rowText(1), ::testing::StartsWith("Thumbnail, duration 0:16, C0002.MP4, A cook"));

    // The search row's magnifying glass is drawn left of the field, and is nothing to a screen reader.
    view->searchField()->setText(QStringLiteral("zzzzzz-nothing"));
    settle();
    QWidget* searchRow = view->searchRow();
    const QImage searchPicture = searchRow->grab().toImage();
    EXPECT_GT(drawnPixels(searchPicture, QRect(0, 0, view->searchField()->x(), searchRow->height())), 10);
    QAccessibleInterface* search = QAccessible::queryAccessibleInterface(searchRow);
    ASSERT_NE(search, nullptr);
    std::vector<QAccessible::Role> roles;
    for (int i = 0; i < search->childCount(); ++i) {
        roles.push_back(search->child(i)->role());
    }
    EXPECT_THAT(roles, ::testing::ElementsAre(QAccessible::EditableText, QAccessible::Button));

    // So is the empty state's, above "No clips match".
    ASSERT_TRUE(view->emptyState()->isVisible());
    QAccessibleInterface* empty = QAccessible::queryAccessibleInterface(view->emptyState());
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->childCount(), 1);
    EXPECT_EQ(empty->child(0)->text(QAccessible::Name), QStringLiteral("No clips match"));
    const QLabel* text = view->emptyState()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    const QImage emptyPicture = view->emptyState()->grab().toImage();
    const int middle = view->emptyState()->width() / 2;
    EXPECT_GT(drawnPixels(emptyPicture, QRect(middle - 20, text->y() - 40, 40, 34)), 10);
}

// The value list of the facet menu that is open, if one is.
FacetValueList* openValueList() {
    auto* menu = qobject_cast<FacetMenu*>(QApplication::activePopupWidget());
    return menu != nullptr && menu->isVisible() ? menu->valueList() : nullptr;
}

// A facet value chosen with the mouse and another with the keyboard: the menu opens at the press,
// closes at the choice and outlives it, ready for the next press.
TEST_F(LibraryViewTest, AFacetValueChosenWithTheMouseAndTheKeyboard) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    const QPointer<QMenu> menu = time->menu();
    bool released = false;
    bool openAfterRelease = false;
    bool clicked = false;
    bool menuGone = false;
    QObject::connect(menu, &QObject::destroyed, [&] { menuGone = true; });
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        FacetValueList* list = openValueList();
        if (list == nullptr || clicked) {
            return;
        }
        if (!released) {
            // The release of the press that opened the menu, over a row: a tall menu may open under
            // the pointer. It chooses nothing.
            released = true;
            QTest::mouseRelease(list->viewport(), Qt::LeftButton, {},
                                list->visualRect(list->model()->index(1, 0)).center());
            openAfterRelease = list->isVisible();
            return;
        }
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            if (list->valueAt(row) == "dawn") {
                clicked = true;
                const QRect item = list->visualRect(list->model()->index(row, 0));
                QTest::mouseMove(list->viewport(), item.center());
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
                return;
            }
        }
    });
    poll.start();
    // The menu opens at the press and runs until the item is clicked.
    QTest::mousePress(time, Qt::LeftButton, {}, time->rect().center());
    poll.stop();
    settle();
    EXPECT_TRUE(released);
    EXPECT_TRUE(openAfterRelease);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(menuGone);
    ASSERT_FALSE(menu.isNull());
    EXPECT_FALSE(menu->isVisible());
    ASSERT_TRUE(view->model().selectedFacets().contains(FacetField::timeOfDay));
    EXPECT_EQ(view->model().selectedFacets().at(FacetField::timeOfDay), std::set<std::string>{"dawn"});
    ASSERT_EQ(view->facetMenuButton(FacetField::timeOfDay), time);
    EXPECT_EQ(time->badgeText(), QStringLiteral("1"));
    EXPECT_EQ(view->matchLabel()->text(), QStringLiteral("5 of 20 match"));
    EXPECT_THAT(menuRows(*time), ::testing::ElementsAre("[x] dawn  ·  5", "day  ·  5", "dusk  ·  5", "Night  ·  5"));

    // The same menu again: Escape closes it with no choice; then Down twice and Return choose the
    // second value.
    for (const std::vector<Qt::Key>& keys : {std::vector<Qt::Key>{Qt::Key_Down, Qt::Key_Escape},
                                             std::vector<Qt::Key>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}}) {
        bool typed = false;
        QObject::disconnect(&poll, nullptr, nullptr, nullptr);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            FacetValueList* list = openValueList();
            if (list == nullptr || typed) {
                return;
            }
            typed = true;
            // Keys go where the application sends them while a menu is open: to its focus widget.
            QWidget* focus = QApplication::activePopupWidget()->focusWidget();
            EXPECT_EQ(focus, list);
            for (const Qt::Key key : keys) {
                QTest::keyClick(focus, key);
            }
        });
        poll.start();
        QTest::mousePress(time, Qt::LeftButton, {}, time->rect().center());
        poll.stop();
        settle();
        EXPECT_TRUE(typed);
        EXPECT_FALSE(menu->isVisible());
    }
    EXPECT_EQ(view->model().selectedFacets().at(FacetField::timeOfDay), (std::set<std::string>{"dawn", "day"}));
    EXPECT_EQ(time->badgeText(), QStringLiteral("2"));
    EXPECT_FALSE(menuGone);
}

// A toggle and "Clear Filters" change badges and check marks only: the buttons, their menus and the
// menus' items stay, and every menu still offers every value with the right check marks.
TEST_F(LibraryViewTest, TogglesAndClearFiltersKeepTheMenusAndTheirItems) {
    auto view = makeView();
    openFolder(*view);
    const std::vector<FacetField> fields = view->model().facetBarFieldsWithOptions();
    ASSERT_GE(fields.size(), 3U);
    std::vector<QPointer<QMenu>> menus;
    std::vector<QPointer<QAction>> items;
    for (const FacetField field : fields) {
        QMenu* menu = view->facetMenuButton(field)->menu();
        ASSERT_NE(menu, nullptr);
        menus.emplace_back(menu);
        for (QAction* item : menu->actions()) {
            items.emplace_back(item);
        }
    }
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        settle();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            SCOPED_TRACE(rawValue(fields[i]));
            ASSERT_NE(view->facetMenuButton(fields[i]), nullptr);
            EXPECT_EQ(view->facetMenuButton(fields[i])->menu(), menus[i].data());
            EXPECT_EQ(menuRows(*view->facetMenuButton(fields[i])), expectedRows(view->model(), fields[i]));
        }
        for (const QPointer<QAction>& item : items) {
            EXPECT_FALSE(item.isNull());
        }
    };
    view->model().toggleFacet(FacetField::timeOfDay, "dusk");
    check("one value");
    view->model().toggleFacet(FacetField::environment, "rural");
    view->model().toggleFacet(FacetField::timeOfDay, "Night");
    check("three values in two fields");
    view->model().toggleFacet(FacetField::timeOfDay, "dusk");
    check("one taken back");
    // A chip's click removes its value; the chips are made again while that click is handled.
    QToolButton* nightChip = nullptr;
    for (QToolButton* chip : view->chipsRow()->findChildren<QToolButton*>()) {
        if (chip->accessibleName() == QStringLiteral("Remove filter Time: Night")) {
            nightChip = chip;
        }
    }
    ASSERT_NE(nightChip, nullptr);
    nightChip->click();
    check("a chip clicked");
    EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::environment, {"rural"}}}));
    ASSERT_TRUE(view->findChild<QPushButton*>(QStringLiteral("clearFilters"))->isVisible());
    view->findChild<QPushButton*>(QStringLiteral("clearFilters"))->click();
    check("Clear Filters");
    EXPECT_FALSE(view->model().hasActiveFacets());
    EXPECT_FALSE(view->chipsRow()->isVisible());

    // A load with other values: the same menus take the new values.
    writeSidecar(library.path(), {"C0099.MP4", "A late clip", {"harbour"}, "midnight", "urban"});
    view->model().reload();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    check("a load");
    EXPECT_EQ(menuRows(*view->facetMenuButton(FacetField::timeOfDay)).back(), "midnight  ·  1");
}

// A field with a value per clip, as a large library's keywords are: its menu holds one item, a list
// of every value, no taller than the screen, that scrolls.
TEST_F(LibraryViewTest, AMenuOfManyValuesIsOneScrollingList) {
    constexpr int clips = 400;
    for (int i = 0; i < clips; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%04d.MP4", i);
        writeSidecar(library.path(), {name, "A clip with a theme of its own", {std::string("theme ") + name}});
    }
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* theme = view->facetMenuButton(FacetField::theme);
    ASSERT_NE(theme, nullptr);
    auto* menu = static_cast<FacetMenu*>(theme->menu());
    EXPECT_EQ(menu->actions().size(), 1);
    const std::vector<std::string> rows = menuRows(*theme);
    EXPECT_EQ(rows.size(), view->model().facetOptions().at(FacetField::theme).size());
    EXPECT_GT(rows.size(), std::size_t{clips});
    EXPECT_EQ(rows, expectedRows(view->model(), FacetField::theme));

    view->model().toggleFacet(FacetField::theme, "theme K0123.MP4");
    settle();
    menu->popup(theme->mapToGlobal(QPoint(0, theme->height())));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    settle();
    FacetValueList* list = menu->valueList();
    const QRect screen = menu->screen()->availableGeometry();
    EXPECT_LE(menu->height(), screen.height());
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    // Every row is as wide as the list, its text whole.
    const QModelIndex last = list->model()->index(list->model()->rowCount() - 1, 0);
    list->scrollTo(last);
    settle();
    EXPECT_EQ(list->visualRect(last).width(), list->viewport()->width());
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(last)));
    const std::vector<std::string> checked = menuRows(*theme);
    EXPECT_EQ(checked, expectedRows(view->model(), FacetField::theme));
    EXPECT_EQ(
        std::count_if(checked.begin(), checked.end(), [](const std::string& row) { return row.starts_with("[x] "); }),
        1);
    EXPECT_NE(std::find(checked.begin(), checked.end(), "[x] theme K0123.MP4  ·  1"), checked.end());
    menu->close();
}

// Puts the pointer on a point of the widget, through the window system, as a user's move does.
void movePointer(const QWidget& widget, const QPoint& at) {
    QCursor::setPos(widget.mapToGlobal(at));
    QCoreApplication::processEvents();
}

// A tall menu driven by the keys while the pointer rests on it (it opened under the pointer, or the
// pointer moved onto a row): the keys choose the value they go to, never the row that scrolls under
// the still pointer. From no row, the keys that go up go to the last value. The menu opens each time
// at its top with no row highlighted, and a space typed within a search is part of it.
TEST_F(LibraryViewTest, AFacetMenuFollowsTheKeysWithThePointerRestingOnIt) {
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%04d.MP4", i);
        writeSidecar(library.path(), {name, "A clip with a theme of its own", {std::string("theme ") + name}});
    }
    writeSidecar(library.path(), {"A1.MP4", "A clip", {"anande"}});
    writeSidecar(library.path(), {"A2.MP4", "A clip", {"anande"}});
    writeSidecar(library.path(), {"A3.MP4", "A clip", {"a very long keyword"}});
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* theme = view->facetMenuButton(FacetField::theme);
    ASSERT_NE(theme, nullptr);
    auto* menu = static_cast<FacetMenu*>(theme->menu());
    FacetValueList* list = menu->valueList();
    const int rows = list->model()->rowCount();
    ASSERT_GT(rows, 300);
    const std::string first = *list->valueAt(0);
    const std::string last = *list->valueAt(rows - 1);
    // "anande" is the first value that starts with "a": it is on two clips, "a very long keyword" on one.
    std::vector<std::string> values;
    for (int row = 0; row < rows; ++row) {
        values.push_back(*list->valueAt(row));
    }
    ASSERT_LT(std::find(values.begin(), values.end(), "anande"),
              std::find(values.begin(), values.end(), "a very long keyword"));
    // A search by typing is timed from key to key: a long interval keeps a busy machine from ending it.
    const int interval = QApplication::keyboardInputInterval();
    QApplication::setKeyboardInputInterval(60'000);

    using Stroke = std::variant<Qt::Key, const char*>;
    struct Case {
        const char* name;
        bool moveOntoRow; // the pointer moves onto a row before the keys; else it rests where the menu opened
        std::vector<Stroke> strokes;
        std::string chosen; // empty: the row the pointer moved onto
    };
    const std::vector<Case> cases = {
        {"Home, End, Return", false, {Qt::Key_Home, Qt::Key_End, Qt::Key_Return}, last},
        {"End first", false, {Qt::Key_End, Qt::Key_Return}, last},
        {"Up first", false, {Qt::Key_Up, Qt::Key_Return}, last},
        {"Page Up first", false, {Qt::Key_PageUp, Qt::Key_Return}, last},
        {"Down first", false, {Qt::Key_Down, Qt::Key_Return}, first},
        {"Page Down first", false, {Qt::Key_PageDown, Qt::Key_Return}, first},
        {"End, Up", false, {Qt::Key_End, Qt::Key_Up, Qt::Key_Return}, *list->valueAt(rows - 2)},
        {"End, Down goes round", false, {Qt::Key_End, Qt::Key_Down, Qt::Key_Return}, first},
        {"Space outside a search", false, {Qt::Key_Down, Qt::Key_Space}, first},
        {"a space within a search", false, {"a very", Qt::Key_Return}, "a very long keyword"},
        {"the row moved onto", true, {Qt::Key_Return}, ""},
        {"moved onto, then End", true, {Qt::Key_End, Qt::Key_Return}, last},
        {"moved onto, then Home, End", true, {Qt::Key_Home, Qt::Key_End, Qt::Key_Return}, last},
    };
    const QPoint at = theme->mapToGlobal(QPoint(0, theme->height()));
    // Where the pointer rests: the middle of the list, as the menu opens there.
    menu->popup(at);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    settle();
    const QPoint middle = list->viewport()->rect().center();
    const QPoint resting = list->viewport()->mapToGlobal(middle);
    menu->close();
    settle();

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        QCursor::setPos(resting);
        settle();
        menu->popup(at);
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        settle();
        ASSERT_EQ(list->viewport()->mapToGlobal(middle), resting);
        EXPECT_EQ(list->verticalScrollBar()->value(), 0);
        EXPECT_FALSE(list->currentIndex().isValid());
        std::string expected = test.chosen;
        if (test.moveOntoRow) {
            const QPoint onto = middle + QPoint(0, list->visualRect(list->model()->index(0, 0)).height());
            movePointer(*list->viewport(), onto);
            const QModelIndex under = list->indexAt(onto);
            ASSERT_TRUE(under.isValid());
            EXPECT_EQ(list->currentIndex(), under);
            expected = expected.empty() ? *list->valueAt(under.row()) : expected;
        }
        for (const Stroke& stroke : test.strokes) {
            if (const auto* key = std::get_if<Qt::Key>(&stroke)) {
                QTest::keyClick(list, *key);
            } else {
                QTest::keyClicks(list, QString::fromUtf8(std::get<const char*>(stroke)));
            }
            QCoreApplication::processEvents();
        }
        settle();
        EXPECT_FALSE(menu->isVisible());
        EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::theme, {expected}}}));
        for (const auto& [field, chosenValues] : FacetSelection(view->model().selectedFacets())) {
            for (const std::string& value : chosenValues) {
                view->model().toggleFacet(field, value);
            }
        }
        settle();
    }
    QApplication::setKeyboardInputInterval(interval);
}

// With assistive technology on, Qt asks for a list's interface as soon as the list takes its model,
// and keeps the one it made then for the list's life. Offscreen no assistive technology is on, so the
// test asks at the same moment: at the first event each facet list receives, before its menu is built.
// The first menu of the process (each test runs in a process of its own) speaks as every later one
// does: its values are menu items whose press chooses them.
TEST_F(LibraryViewTest, TheFirstFacetMenuOfTheProcessIsAMenuToAssistiveTechnology) {
    struct AskEarly final : QObject {
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (auto* list = qobject_cast<FacetValueList*>(watched); list != nullptr && asked.insert(list).second) {
                QAccessible::queryAccessibleInterface(list);
            }
            return QObject::eventFilter(watched, event);
        }
        std::set<QObject*> asked;
    } askEarly;
    qApp->installEventFilter(&askEarly);
    auto view = makeView();
    qApp->removeEventFilter(&askEarly);
    ASSERT_FALSE(askEarly.asked.empty()) << "no facet list was asked for as it was built";
    openFolder(*view);

    const std::vector<FacetField> fields = view->model().facetBarFieldsWithOptions();
    ASSERT_FALSE(fields.empty());
    for (const FacetField field : fields) {
        SCOPED_TRACE(std::string(label(field)));
        FacetValueList* list = static_cast<FacetMenu*>(view->facetMenuButton(field)->menu())->valueList();
        ASSERT_TRUE(askEarly.asked.contains(list));
        QAccessibleInterface* values = QAccessible::queryAccessibleInterface(list);
        ASSERT_NE(values, nullptr);
        ASSERT_GT(values->childCount(), 0);
        QAccessibleInterface* first = values->child(0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->role(), QAccessible::MenuItem);
        ASSERT_NE(first->actionInterface(), nullptr);
        EXPECT_THAT(first->actionInterface()->actionNames(),
                    ::testing::ElementsAre(QAccessibleActionInterface::pressAction()));
        const std::optional<std::string> value = list->valueAt(0);
        ASSERT_TRUE(value.has_value());
        first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        settle();
        EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{field, {*value}}}));
        view->model().clearFilters();
        settle();
    }
}

// Assistive technology finds every value of a facet menu as one of its items, named by its text,
// checked and selected while the value is selected, focused while the keys are on it; its press
// action chooses it.
TEST_F(LibraryViewTest, EachFacetValueIsAMenuItemToAssistiveTechnology) {
    auto view = makeView();
    openFolder(*view);
    view->model().toggleFacet(FacetField::timeOfDay, "dusk");
    settle();
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    auto* menu = static_cast<FacetMenu*>(time->menu());
    menu->popup(time->mapToGlobal(QPoint(0, time->height())));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    settle();
    QTest::keyClick(menu->valueList(), Qt::Key_Down);

    QAccessibleInterface* menuItem = QAccessible::queryAccessibleInterface(menu);
    ASSERT_NE(menuItem, nullptr);
    EXPECT_EQ(menuItem->role(), QAccessible::PopupMenu);
    EXPECT_EQ(menuItem->text(QAccessible::Name), QStringLiteral("Time"));
    // The menu's items, wherever they are below it.
    std::vector<QAccessibleInterface*> items;
    const std::function<void(QAccessibleInterface*, int)> collect = [&](QAccessibleInterface* node, int depth) {
        for (int i = 0; i < node->childCount() && depth < 3; ++i) {
            QAccessibleInterface* child = node->child(i);
            ASSERT_NE(child, nullptr);
            if (child->role() == QAccessible::MenuItem) {
                items.push_back(child);
                // Each item leads back up to the menu.
                QAccessibleInterface* up = child;
                while (up != nullptr && up != menuItem) {
                    up = up->parent();
                }
                EXPECT_EQ(up, menuItem);
            }
            collect(child, depth + 1);
        }
    };
    collect(menuItem, 0);
    std::vector<std::string> names;
    for (QAccessibleInterface* item : items) {
        const std::string name = item->text(QAccessible::Name).toStdString();
        names.push_back(name);
        SCOPED_TRACE(name);
        const QAccessible::State state = item->state();
        const bool selected = name.starts_with("dusk");
        EXPECT_TRUE(state.checkable);
        EXPECT_EQ(bool(state.checked), selected);
        EXPECT_EQ(bool(state.selected), selected);
        EXPECT_EQ(bool(state.focused), name.starts_with("dawn"));
        ASSERT_NE(item->actionInterface(), nullptr);
        EXPECT_THAT(item->actionInterface()->actionNames(),
                    ::testing::Contains(QAccessibleActionInterface::pressAction()));
    }
    ASSERT_THAT(names, ::testing::ElementsAre("dawn, 5 clips", "day, 5 clips", "dusk, 5 clips", "Night, 5 clips"));

    items[1]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(view->model().selectedFacets().at(FacetField::timeOfDay), (std::set<std::string>{"day", "dusk"}));
}

// A list that takes the focus with no current row makes its first row current, and so tells
// assistive technology that row has the focus. Each opening, the first after a load too, gives the
// focus to the list with no row current and makes none current until a key goes to one.
TEST_F(LibraryViewTest, AFacetMenuOpensWithNoRowFocusedAfterEachLoad) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    auto* menu = static_cast<FacetMenu*>(time->menu());
    FacetValueList* list = menu->valueList();
    // The rows made current while the list has the focus: those the list tells as focused.
    std::vector<int> focused;
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, list,
                     [&](const QModelIndex& current) {
                         if (current.isValid() && list->hasFocus()) {
                             focused.push_back(current.row());
                         }
                     });
    for (const char* step : {"the first load", "a second opening", "a reload"}) {
        SCOPED_TRACE(step);
        if (std::string_view(step) == "a reload") {
            writeSidecar(library.path(), {"C0099.MP4", "A late clip", {"harbour"}, "midnight", "urban"});
            view->model().reload();
            ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
            settle();
        }
        focused.clear();
        menu->popup(time->mapToGlobal(QPoint(0, time->height())));
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        settle();
        EXPECT_TRUE(list->hasFocus());
        EXPECT_FALSE(list->currentIndex().isValid());
        EXPECT_THAT(focused, ::testing::IsEmpty());
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_THAT(focused, ::testing::ElementsAre(0));
        menu->close();
        settle();
    }
}

// An item that assistive technology holds stands for its value: once a load has changed the values,
// it is gone, and the row's new item names the new value.
TEST_F(LibraryViewTest, AFacetItemHeldAcrossAReloadIsGone) {
    auto view = makeView();
    openFolder(*view);
    FacetValueList* list = static_cast<FacetMenu*>(view->facetMenuButton(FacetField::timeOfDay)->menu())->valueList();
    QAccessibleInterface* values = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->childCount(), 4);
    QAccessibleInterface* dawn = values->child(0);
    ASSERT_NE(dawn, nullptr);
    ASSERT_EQ(dawn->text(QAccessible::Name), QStringLiteral("dawn, 5 clips"));
    const QAccessible::Id held = QAccessible::uniqueId(dawn);

    // Six clips of a new value put it first.
    for (int i = 0; i < 6; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "L%04d.MP4", i);
        writeSidecar(library.path(), {name, "A late clip", {"harbour"}, "afternoon", "urban"});
    }
    view->model().reload();
    ASSERT_TRUE(waitUntil([&] { return !view->model().isLoading(); }));
    settle();
    ASSERT_EQ(list->valueAt(0), std::optional<std::string>("afternoon"));

    EXPECT_EQ(QAccessible::accessibleInterface(held), nullptr);
    QAccessibleInterface* first = values->child(0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(QAccessible::uniqueId(first), held);
    EXPECT_EQ(first->text(QAccessible::Name), QStringLiteral("afternoon, 6 clips"));
    EXPECT_EQ(values->child(1)->text(QAccessible::Name), QStringLiteral("dawn, 5 clips"));
}

// What a screen reader keeps of the facet items it has met, as over the desktop's accessibility bus:
// the checked and selected states read as it met an item, changed only by an event that tells of a
// change, read as the event arrives. While it lives it takes every accessibility event of the process,
// and accessibility is on: events are sent only then, and the offscreen platform turns it on only when
// asked, as the platforms do when a screen reader starts.
class ScreenReaderStates {
public:
    struct States {
        bool checked = false;
        bool selected = false;
        friend bool operator==(const States&, const States&) = default;
        friend std::ostream& operator<<(std::ostream& out, const States& states) {
            return out << (states.checked ? "checked" : "unchecked") << ", "
                       << (states.selected ? "selected" : "not selected");
        }
    };

    ScreenReaderStates() : platform_(QGuiApplicationPrivate::platformIntegration()->accessibility()) {
        reader_ = this;
        previous_ = QAccessible::installUpdateHandler(&take);
        if (platform_ != nullptr) {
            wasActive_ = platform_->isActive();
            platform_->setActive(true);
        }
    }
    ~ScreenReaderStates() {
        if (platform_ != nullptr) {
            platform_->setActive(wasActive_);
        }
        QAccessible::installUpdateHandler(previous_);
        reader_ = nullptr;
    }
    ScreenReaderStates(const ScreenReaderStates&) = delete;
    ScreenReaderStates& operator=(const ScreenReaderStates&) = delete;

    void meet(QAccessibleInterface* item) { known_[QAccessible::uniqueId(item)] = read(item); }
    // What it believes of an item it met; none for one it never met.
    std::optional<States> of(QAccessibleInterface* item) const {
        const auto it = known_.find(QAccessible::uniqueId(item));
        return it == known_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    static States read(QAccessibleInterface* item) {
        const QAccessible::State state = item->state();
        return {bool(state.checked), bool(state.selected)};
    }
    static void take(QAccessibleEvent* event) {
        const QAccessible::Event type = event->type();
        if (type != QAccessible::StateChanged && type != QAccessible::SelectionAdd &&
            type != QAccessible::SelectionRemove) {
            return;
        }
        QAccessibleInterface* item = event->accessibleInterface();
        const auto known = item != nullptr ? reader_->known_.find(QAccessible::uniqueId(item)) : reader_->known_.end();
        if (known == reader_->known_.end()) {
            return;
        }
        const States now = read(item);
        if (type == QAccessible::StateChanged) {
            const QAccessible::State changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
            known->second.checked = changed.checked ? now.checked : known->second.checked;
            known->second.selected = changed.selected ? now.selected : known->second.selected;
        } else {
            known->second.selected = now.selected;
        }
    }

    static inline ScreenReaderStates* reader_ = nullptr;
    QPlatformAccessibility* platform_;
    bool wasActive_ = false;
    QAccessible::UpdateHandler previous_ = nullptr;
    std::map<QAccessible::Id, States> known_;
};

// A screen reader meets a facet menu's items, and the values are chosen and given up in every way
// there is: each time the menu opens again, before any key, it tells each item checked and selected
// exactly while its value is chosen, as it is drawn.
TEST_F(LibraryViewTest, AChosenFacetValueIsToldCheckedAndSelectedAtTheNextOpening) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    auto* menu = static_cast<FacetMenu*>(time->menu());
    FacetValueList* list = menu->valueList();
    QAccessibleInterface* values = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(values, nullptr);
    const auto open = [&] {
        menu->popup(time->mapToGlobal(QPoint(0, time->height())));
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        settle();
    };
    const auto item = [&](const std::string& value) -> QAccessibleInterface* {
        for (int row = 0; row < values->childCount(); ++row) {
            if (list->valueAt(row) == value) {
                return values->child(row);
            }
        }
        return nullptr;
    };
    const std::vector<std::string> all = {"dawn", "day", "dusk", "Night"};

    ScreenReaderStates reader;
    ASSERT_TRUE(QAccessible::isActive());
    open();
    for (const std::string& value : all) {
        ASSERT_NE(item(value), nullptr) << value;
        reader.meet(item(value));
    }
    menu->close();
    settle();

    struct Step {
        const char* what;
        std::function<void()> act;
        std::set<std::string> chosen;
    };
    const Step steps[] = {
        {"dawn chosen by its item's press action, in the open menu",
         [&] {
             open();
             item("dawn")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         },
         {"dawn"}},
        {"dusk chosen with the keys",
         [&] {
             open();
             for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}) {
                 QTest::keyClick(list, key);
             }
         },
         {"dawn", "dusk"}},
        {"dawn given up by its chip",
         [&] {
             for (QToolButton* chip : view->chipsRow()->findChildren<QToolButton*>()) {
                 if (chip->accessibleName() == QStringLiteral("Remove filter Time: dawn")) {
                     chip->click();
                     return;
                 }
             }
             ADD_FAILURE() << "no chip for dawn";
         },
         {"dusk"}},
        {"Night chosen, then Clear Filters",
         [&] {
             view->model().toggleFacet(FacetField::timeOfDay, "Night");
             settle();
             view->findChild<QPushButton*>(QStringLiteral("clearFilters"))->click();
         },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        settle();
        ASSERT_FALSE(menu->isVisible());
        ASSERT_EQ(view->model().selectedFacets().contains(FacetField::timeOfDay)
                      ? view->model().selectedFacets().at(FacetField::timeOfDay)
                      : std::set<std::string>{},
                  step.chosen);
        open();
        ASSERT_FALSE(list->currentIndex().isValid()) << "a key went to a row";
        for (const std::string& value : all) {
            SCOPED_TRACE(value);
            const bool on = step.chosen.contains(value);
            EXPECT_EQ(reader.of(item(value)), (ScreenReaderStates::States{on, on}));
        }
        menu->close();
        settle();
    }
}

// A facet menu's item as a screen reader reads it.
struct ReadItem {
    std::string name;
    bool checkable;
    bool checked;
    friend bool operator==(const ReadItem&, const ReadItem&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ReadItem& item) {
        return out << item.name << (item.checkable ? ", checkable" : ", not checkable")
                   << (item.checked ? ", checked" : ", not checked");
    }
};

// Switch access and voice control act through a facet button's one accessible action: it opens the
// menu where a press on the button opens it, and there each value is a checkable item, checked
// exactly while it is chosen.
TEST_F(LibraryViewTest, AFacetButtonsShowMenuActionOpensTheMenuAsAPressDoes) {
    auto view = makeView();
    openFolder(*view);
    view->model().toggleFacet(FacetField::timeOfDay, "dusk");
    settle();
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    auto* menu = static_cast<FacetMenu*>(time->menu());
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(time);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Time, 1 chosen"));
    EXPECT_TRUE(button->state().hasPopup);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_THAT(button->actionInterface()->actionNames(),
                ::testing::ElementsAre(QAccessibleActionInterface::showMenuAction()));

    // Reads the open menu as a screen reader finds it, then closes it: the menu runs until it closes.
    const auto openedBy = [&](const std::function<void()>& act) {
        std::optional<QPoint> openedAt;
        std::vector<ReadItem> items;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (openedAt || !menu->isVisible()) {
                return;
            }
            openedAt = menu->pos();
            QAccessibleInterface* values = QAccessible::queryAccessibleInterface(menu->valueList());
            for (int row = 0; values != nullptr && row < values->childCount(); ++row) {
                QAccessibleInterface* item = values->child(row);
                const QAccessible::State state = item->state();
                items.push_back(
                    {item->text(QAccessible::Name).toStdString(), bool(state.checkable), bool(state.checked)});
            }
            menu->close();
        });
        poll.start();
        act();
        waitUntil([&] { return openedAt.has_value() && !menu->isVisible(); }, 2000);
        poll.stop();
        if (menu->isVisible()) {
            menu->close();
        }
        settle();
        return std::pair(openedAt, items);
    };

    const auto [pressedAt, pressedItems] =
        openedBy([&] { QTest::mousePress(time, Qt::LeftButton, {}, time->rect().center()); });
    QTest::mouseRelease(time, Qt::LeftButton, {}, time->rect().center());
    settle();
    ASSERT_TRUE(pressedAt.has_value()) << "a press opened no menu";

    const auto [actedAt, items] =
        openedBy([&] { button->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction()); });
    ASSERT_TRUE(actedAt.has_value()) << "the action opened no menu";
    EXPECT_EQ(*actedAt, *pressedAt);
    EXPECT_THAT(items,
                ::testing::ElementsAre(ReadItem{"dawn, 5 clips", true, false}, ReadItem{"day, 5 clips", true, false},
                                       ReadItem{"dusk, 5 clips", true, true}, ReadItem{"Night, 5 clips", true, false}));
    EXPECT_EQ(items, pressedItems);
    EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::timeOfDay, {"dusk"}}}));
}

// A value reads its count in words, and a menu's button reads the count its badge shows; what is
// drawn stays as it was.
TEST_F(LibraryViewTest, FacetMenusReadTheirCountsInWords) {
    writeSidecar(library.path(), {"D0001.MP4", "Wind over the dunes", {"dunes"}});
    auto view = makeView();
    openFolder(*view);

    struct Value {
        FacetField field;
        std::string value;
        std::string read;
        std::string drawn;
    };
    for (const Value& row : {Value{FacetField::theme, "dunes", "dunes, 1 clip", "dunes  ·  1"},
                             Value{FacetField::timeOfDay, "dawn", "dawn, 5 clips", "dawn  ·  5"}}) {
        SCOPED_TRACE(row.value);
        FacetValueList* list = static_cast<FacetMenu*>(view->facetMenuButton(row.field)->menu())->valueList();
        QAccessibleInterface* values = QAccessible::queryAccessibleInterface(list);
        ASSERT_NE(values, nullptr);
        int found = -1;
        for (int i = 0; i < values->childCount(); ++i) {
            found = list->valueAt(i) == row.value ? i : found;
        }
        ASSERT_GE(found, 0);
        EXPECT_EQ(values->child(found)->text(QAccessible::Name).toStdString(), row.read);
        EXPECT_EQ(list->model()->index(found, 0).data(Qt::AccessibleTextRole).toString().toStdString(), row.read);
        EXPECT_EQ(list->model()->index(found, 0).data(Qt::DisplayRole).toString().toStdString(), row.drawn);
    }

    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(time);
    ASSERT_NE(button, nullptr);
    struct Count {
        std::vector<std::string> toggled;
        std::string badge;
        std::string read;
    };
    for (const Count& count : {Count{{"dawn"}, "1", "Time, 1 chosen"}, Count{{"Night"}, "2", "Time, 2 chosen"},
                               Count{{"dawn", "Night"}, "", "Time"}}) {
        SCOPED_TRACE(count.read);
        for (const std::string& value : count.toggled) {
            view->model().toggleFacet(FacetField::timeOfDay, value);
        }
        settle();
        EXPECT_EQ(time->badgeText().toStdString(), count.badge);
        EXPECT_EQ(button->text(QAccessible::Name).toStdString(), count.read);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(time->menu())->text(QAccessible::Name).toStdString(), "Time");
    }
}

// Tab and Shift+Tab in a facet menu move down and up as in any menu, and the arrow key after them
// moves on from there.
TEST_F(LibraryViewTest, TabInAFacetMenuMovesAsInAMenuAndKeepsTheNextArrowKey) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    auto* menu = static_cast<FacetMenu*>(time->menu());
    struct Case {
        const char* name;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"Tab, Down", {{Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Down, Qt::NoModifier}}, "day"},
        {"Shift+Tab, Up", {{Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Up, Qt::NoModifier}}, "dusk"},
        {"Tab, Tab, Up", {{Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Up, Qt::NoModifier}},
         "dawn"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        menu->popup(time->mapToGlobal(QPoint(0, time->height())));
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        settle();
        // Each key goes where the application sends it while a menu is open: to the menu's focus widget.
        const auto focus = [] {
            QWidget* popup = QApplication::activePopupWidget();
            return popup != nullptr && popup->focusWidget() != nullptr ? popup->focusWidget() : popup;
        };
        for (const auto& [key, modifiers] : test.keys) {
            ASSERT_NE(focus(), nullptr);
            QTest::keyClick(focus(), key, modifiers);
        }
        EXPECT_EQ(focus(), menu->valueList());
        ASSERT_NE(focus(), nullptr);
        QTest::keyClick(focus(), Qt::Key_Return);
        settle();
        EXPECT_FALSE(menu->isVisible());
        EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::timeOfDay, {test.chosen}}}));
        view->model().toggleFacet(FacetField::timeOfDay, test.chosen);
        menu->close();
        settle();
    }
}

// A press on a facet button while the Export menu is open closes that menu and opens the facet's,
// whether the platform hands the press to the open menu alone or passes it on: the facet menu
// opens once.
TEST_F(LibraryViewTest, FromTheExportMenuAFacetMenuOpensAtOnePress) {
    auto view = makeView();
    openFolder(*view);
    auto* exportButton = view->findChild<QToolButton*>(QStringLiteral("exportMenu"));
    ASSERT_NE(exportButton, nullptr);
    ASSERT_TRUE(exportButton->isEnabled());
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    std::vector<std::string> opened;
    QObject::connect(exportButton->menu(), &QMenu::aboutToShow, [&] { opened.push_back("Export"); });
    QObject::connect(time->menu(), &QMenu::aboutToShow, [&] { opened.push_back("Time"); });

    for (const bool throughWindow : {false, true}) {
        SCOPED_TRACE(throughWindow ? "the press comes through the window system" : "the press goes to the menu");
        opened.clear();
        bool pressed = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || !menu->isVisible()) {
                return;
            }
            if (menu == exportButton->menu() && !pressed) {
                pressed = true;
                // Pressed from a call of its own, so that this poll goes on while the press is handled.
                QTimer::singleShot(0, menu, [&, menu] {
                    const QPoint at = menu->mapFromGlobal(time->mapToGlobal(time->rect().center()));
                    if (throughWindow) {
                        QTest::mousePress(menu->windowHandle(), Qt::LeftButton, {}, at);
                    } else {
                        QTest::mousePress(menu, Qt::LeftButton, {}, at);
                    }
                });
            } else if (menu == time->menu()) {
                menu->close();
            }
        });
        poll.start();
        QTest::mousePress(exportButton, Qt::LeftButton, {}, exportButton->rect().center());
        waitUntil([&] { return opened.size() >= 2 && QApplication::activePopupWidget() == nullptr; }, 2000);
        settle(); // a second opening, were there one, comes here
        poll.stop();
        EXPECT_TRUE(pressed);
        EXPECT_THAT(opened, ::testing::ElementsAre("Export", "Time"));
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    }
}

// A press on a facet button dragged onto a value and released there chooses it, as in any menu; a
// press on another menu's button while a facet menu is open closes it and opens that menu.
TEST_F(LibraryViewTest, AFacetMenuTakesADragFromItsButtonAndHandsOverToAnotherButton) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    FacetMenuButton* environment = view->facetMenuButton(FacetField::environment);
    ASSERT_NE(time, nullptr);
    ASSERT_NE(environment, nullptr);
    std::vector<FacetField> opened;
    QPointer<FacetMenu> seen;
    bool handOver = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<FacetMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible() || menu == seen) {
            return;
        }
        seen = menu;
        opened.push_back(menu->field());
        FacetValueList* list = menu->valueList();
        if (opened.size() == 1) {
            // The press that opened the menu, still held, is dragged onto "dusk" and released there.
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                if (list->valueAt(row) == "dusk") {
                    const QPoint onto = list->visualRect(list->model()->index(row, 0)).center();
                    QTest::mouseMove(list->viewport(), onto);
                    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, onto);
                }
            }
            menu->close(); // if the release chose nothing
        } else if (handOver) {
            // A press on the Environment button, which goes to the open menu as every press does.
            handOver = false;
            const QPoint button = environment->mapToGlobal(environment->rect().center());
            QTest::mousePress(menu, Qt::LeftButton, {}, menu->mapFromGlobal(button));
            menu->close();
        } else {
            menu->close();
        }
    });
    poll.start();
    QTest::mousePress(time, Qt::LeftButton, {}, time->rect().center());
    settle();
    ASSERT_THAT(opened, ::testing::ElementsAre(FacetField::timeOfDay));
    EXPECT_FALSE(time->menu()->isVisible());
    EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::timeOfDay, {"dusk"}}}));

    seen = nullptr;
    handOver = true;
    QTest::mousePress(time, Qt::LeftButton, {}, time->rect().center());
    poll.stop();
    settle();
    EXPECT_THAT(opened, ::testing::ElementsAre(FacetField::timeOfDay, FacetField::timeOfDay, FacetField::environment));
    EXPECT_FALSE(environment->menu()->isVisible());
    EXPECT_EQ(view->model().selectedFacets(), (FacetSelection{{FacetField::timeOfDay, {"dusk"}}}));
}

// The chips line up with the facet menus, and the folder path is in the secondary colour.
TEST_F(LibraryViewTest, ChipsLineUpWithTheMenusAndThePathIsSecondary) {
    auto view = makeView();
    openFolder(*view);
    view->model().toggleFacet(FacetField::timeOfDay, "dawn");
    settle();
    const QWidget* firstChip = view->chipsRow()->findChild<QToolButton*>();
    ASSERT_NE(firstChip, nullptr);
    const FacetMenuButton* firstMenu = view->facetMenuButton(view->model().facetBarFieldsWithOptions().front());
    ASSERT_NE(firstMenu, nullptr);
    EXPECT_EQ(rectIn(*firstChip, *view).left(), rectIn(*firstMenu, *view).left());
    EXPECT_EQ(rectIn(*view->chipsRow(), *view).left(), rectIn(*view->facetBar(), *view).left());

    ASSERT_TRUE(view->folderPathLabel()->isVisible());
    EXPECT_EQ(view->folderPathLabel()->palette().color(QPalette::WindowText),
              ViewStyle::color(ColorRole::secondary, view->palette()));
}

// "Quick Look" is offered only for a clip whose video name resolves beside its sidecar.
TEST_F(LibraryViewTest, QuickLookIsOfferedOnlyForAClipWhoseVideoResolves) {
    const TemporaryFolder two("kl-library-quicklook");
    writeSidecar(two.path(), {"a-resolves.mov", "A clip beside its video", {"one"}});
    DescriptionResult elsewhere = descriptionOf({"b.mov", "A clip whose video name leaves the folder", {"two"}});
    elsewhere.source.filename = "../b.mov";
    writeFileMakingFolders(two.path() / "b-elsewhere.description.json", json::encodeText(elsewhere));
    chosen = two.path();
    auto view = makeView();
    openFolder(*view);
    ASSERT_EQ(view->list()->model()->rowCount(), 2);

    const auto menuOfRow = [&](int row) {
        std::vector<std::string> titles;
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (const QAction* item : menu->actions()) {
                    titles.push_back(item->text().toStdString());
                }
                menu->close();
            }
        });
        QWidget* viewport = view->list()->viewport();
        const QPoint at = view->list()->visualRect(view->list()->model()->index(row, 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QCoreApplication::sendEvent(viewport, &event);
        return titles;
    };
    EXPECT_THAT(menuOfRow(0), ::testing::ElementsAre("Quick Look", "Show in File Manager"));
    EXPECT_THAT(menuOfRow(1), ::testing::ElementsAre("Show in File Manager"));
}

} // namespace
} // namespace kl::test
