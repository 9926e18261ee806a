#include "AppTestSupport.h"

#include "KinologApp/OpenPanel.h"

#include <QAbstractItemView>
#include <QFileSystemModel>
#include <QItemSelectionModel>

#include <gmock/gmock.h>

namespace kl::testing {
namespace {

using ::testing::UnorderedElementsAre;

// "Open" with a folder and a file selected takes both, instead of entering the folder.
TEST_F(AppStateTest, TheOpenPanelTakesFoldersAndFilesTogether) {
    const fs::path video = makeFile("a.mov");
    makeFile("folder/b.mp4");
    makeFile("notes.txt");
    OpenPanel panel;
    panel.setDirectory(QString::fromStdString(media.path().string()));
    panel.show();
    auto* model = panel.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex folderIndex = model->index(QString::fromStdString((media.path() / "folder").string()));
    const QModelIndex videoIndex = model->index(QString::fromStdString(video.string()));
    ASSERT_TRUE(waitUntil([&] { return model->rowCount(folderIndex.parent()) >= 2; }));

    QAbstractItemView* shown = nullptr;
    for (auto* view : panel.findChildren<QAbstractItemView*>()) {
        if (view->model() == model && view->isVisible()) {
            shown = view;
        }
    }
    ASSERT_NE(shown, nullptr);
    shown->selectionModel()->select(folderIndex, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    shown->selectionModel()->select(videoIndex, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    panel.accept();
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    EXPECT_THAT(panel.chosenURLs(), UnorderedElementsAre(media.path() / "folder", video));
}

} // namespace
} // namespace kl::testing
