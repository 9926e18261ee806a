#include "LibraryTestSupport.h"

#include "KinologApp/Library/FacetMenuButton.h"
#include "KinologApp/Library/LibraryActionRow.h"
#include "KinologApp/Library/LibraryView.h"
#include "KinologApp/Views/CommonWidgets.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>

#include <cstdio>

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
        actions.chooseFolder = [this](QWidget*) { return std::optional<fs::path>(library.path()); };
        actions.saveFile = [this](QWidget*, const std::string& name) {
            return std::optional<fs::path>(exports.path() / name);
        };
        actions.chooseTrimFolder = [this](QWidget*) { return std::optional<fs::path>(exports.path() / "trims"); };
        actions.showInFileManager = [this](const fs::path& file) { revealed.push_back(file); };
        auto view = std::make_unique<LibraryView>(harness.appState(), actions,
                                                  [](const AppSettings&) { return std::make_shared<WaterEmbedder>(); });
        view->resize(1000, 720);
        view->show();
        QCoreApplication::processEvents();
        return view;
    }
    void openFolder(LibraryView& view) {
        view.openFolderButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !view.model().isLoading(); }));
        QCoreApplication::processEvents();
    }

    ViewHarness harness;
    TemporaryFolder library{"kl-library-view"};
    TemporaryFolder exports{"kl-library-exports"};
    std::vector<fs::path> revealed;
};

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

TEST_F(LibraryViewTest, FacetMenusAndChipsFilterTheList) {
    auto view = makeView();
    openFolder(*view);
    FacetMenuButton* time = view->facetMenuButton(FacetField::timeOfDay);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->badgeText(), QString()) << "no badge before a value is chosen";
    const int plainWidth = time->width();
    QAction* dawn = nullptr;
    for (QAction* item : time->menu()->actions()) {
        if (item->text().startsWith(QStringLiteral("dawn"))) {
            dawn = item;
        }
    }
    ASSERT_NE(dawn, nullptr);
    EXPECT_EQ(dawn->text(), QStringLiteral("dawn  ·  5"));
    dawn->trigger();
    view->model().toggleFacet(FacetField::environment, "urban");
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->chipsRow()->isVisible());
    EXPECT_EQ(view->matchLabel()->text(), QStringLiteral("1 of 20 match"));
    // The menus are made again with the selection: each chosen field counts its values on a badge that
    // widens its button, whole.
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
    QCoreApplication::processEvents();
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
    ASSERT_TRUE(waitUntil([&] { return !namesIn(exports.path()).empty(); }));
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

} // namespace
} // namespace kl::test
