#pragma once

#include "KinologApp/Library/LibraryScreenModel.h"
#include "KinologApp/Views/FileManagerReveal.h"

#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kl {

class DecoratedPanel;
class ElidedLabel;
class FacetMenuButton;
class FlowLayout;
class LibraryActionRow;
class LibraryActions;
class LibraryListModel;
class LibraryThumbnails;
class QuickLookWindow;

// What the library screen asks of the desktop around it; tests replace the dialogs.
struct LibraryViewActions {
    // The folder dialog of "Open Folder…"; none when cancelled.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> chooseFolder;
    // The save dialog of a timeline export, given the proposed file name; none when cancelled.
    std::function<std::optional<std::filesystem::path>(QWidget* parent, const std::string& proposedName)> saveFile;
    // The folder dialog of the trimmed clips; none when cancelled.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> chooseTrimFolder;
    FileRevealer showInFileManager = &kl::showInFileManager;

    // Qt's file dialogs.
    static LibraryViewActions real();
};

// The library mode of the main window: the folder and search controls, the facet bar with its
// chips, the counts, the list of clips and the footer with its actions and messages. Built when the
// window switches to the library, discarded when it leaves it.
class LibraryView final : public QWidget {
    Q_OBJECT

public:
    LibraryView(AppState& appState, LibraryViewActions actions = LibraryViewActions::real(),
                LibraryScreenModel::MakeEmbedder makeEmbedder = {}, QWidget* parent = nullptr);
    ~LibraryView() override;

    LibraryScreenModel& model() const { return *model_; }
    LibraryActions& libraryActions() const { return *actions_; }
    QLineEdit* searchField() const { return search_; }
    // The search row: its magnifying glass, the field and the clear button.
    QWidget* searchRow() const;
    QLabel* folderPathLabel() const;
    QCheckBox* recursiveToggle() const { return recursive_; }
    QPushButton* openFolderButton() const { return openFolder_; }
    QListView* list() const { return list_; }
    QWidget* facetBar() const { return facetBar_; }
    QWidget* chipsRow() const { return chips_; }
    QLabel* countsLabel() const { return counts_; }
    QLabel* matchLabel() const { return match_; }
    QWidget* emptyState() const;
    QLabel* skipLabel() const { return skip_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* statusLabel() const { return status_; }
    LibraryActionRow* actionRow() const { return actionRow_; }
    // While a folder loads, in the place of the list: its progress, its count and its Cancel button.
    QWidget* loadingRow() const { return loadingRow_; }
    QProgressBar* loadingBar() const { return loadingBar_; }
    QLabel* loadingLabel() const { return loading_; }
    QPushButton* cancelLoadingButton() const { return cancelLoading_; }
    // While the semantic index is built, in the footer: its progress and its Cancel button.
    QWidget* indexingRow() const { return indexingRow_; }
    QProgressBar* indexingBar() const { return indexingBar_; }
    QLabel* indexingLabel() const { return indexing_; }
    QPushButton* cancelIndexingButton() const { return cancelIndexing_; }
    // The facet menu button of a field, while the bar shows it.
    FacetMenuButton* facetMenuButton(FacetField field) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // Shows the menus of the fields with values, their badges and check marks, and the chips; each
    // menu takes its values again only when a load replaced them.
    void updateFacetBar();
    void takePendingSearchFocus();
    void showContextMenu(const QPoint& position);

    AppState& appState_;
    LibraryViewActions viewActions_;
    LibraryScreenModel* model_;
    LibraryActions* actions_;
    LibraryThumbnails* thumbnails_;
    LibraryListModel* listModel_;
    QPushButton* openFolder_;
    QCheckBox* recursive_;
    ElidedLabel* folderPath_;
    DecoratedPanel* searchRow_;
    QLineEdit* search_;
    QToolButton* clearSearch_;
    QWidget* facetBar_;
    QWidget* menus_;
    QPushButton* clearFilters_;
    QWidget* chips_;
    FlowLayout* chipsLayout_;
    QLabel* counts_;
    QLabel* matchDot_;
    QLabel* match_;
    QStackedWidget* results_;
    QListView* list_;
    DecoratedPanel* emptyState_;
    LibraryActionRow* actionRow_;
    QWidget* loadingRow_;
    QProgressBar* loadingBar_;
    QLabel* loading_;
    QPushButton* cancelLoading_;
    QWidget* indexingRow_;
    QProgressBar* indexingBar_;
    QLabel* indexing_;
    QPushButton* cancelIndexing_;
    QLabel* status_;
    QLabel* error_;
    QLabel* skip_;
    QuickLookWindow* quickLook_ = nullptr;
    // What the facet bar shows: the version of the options, the selection and the chips.
    std::optional<std::uint64_t> facetOptionsShown_;
    FacetSelection selectionShown_;
    std::vector<std::pair<FacetField, std::string>> chipsShown_;
};

} // namespace kl
