/*
 * Declares the widget side of the Watch tab, which shows the state of a WatchPrefsModel and sends
 * the user's edits to it. The model holds the values; the widget keeps only copies of the two
 * lists as last shown, to tell when rows must be remade. The public getters give access to the
 * live widgets.
 */
#pragma once

#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Settings/PreferencesWatchModel.h"

#include <filesystem>
#include <functional>
#include <vector>

class QCheckBox;
class QPushButton;
class QToolButton;

namespace kl {

class AppState;
class ElidedLabel;
class SymbolView;

// The "Watch" tab: the watch switch with its status line, the watched folders and the exclusion
// patterns.
class WatchPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    // Asks the user for folders to add; none when the user cancelled.
    using ChooseFolders = std::function<std::vector<std::filesystem::path>(QWidget* parent)>;

    WatchPrefs(AppState& appState, ChooseFolders chooseFolders, QWidget* parent = nullptr);

    WatchPrefsModel& model() { return model_; }
    QCheckBox* toggle() const { return toggle_; }
    QLabel* offCaption() const { return offCaption_; }
    QLabel* onCaption() const { return onCaption_; }
    QWidget* statusRow() const { return statusRow_; }
    QLabel* statusText() const { return statusText_; }
    QWidget* foldersSection() const { return foldersSection_; }
    QLabel* noFolders() const { return noFolders_; }
    QPushButton* addFolderButton() const { return addFolder_; }
    QWidget* patternsSection() const { return patternsSection_; }
    QLineEdit* patternField() const { return patternField_; }
    QPushButton* addPatternButton() const { return addPattern_; }

    // The rows shown now, in list order.
    struct FolderRow {
        ElidedLabel* path;
        QToolButton* remove;
    };
    struct PatternRow {
        QLabel* pattern;
        QToolButton* remove;
    };
    // The row pointers last only until the list changes and its rows are remade, so read them
    // again after an edit. A row's position is also the index its remove button passes to the
    // model.
    const std::vector<FolderRow>& folderRows() const { return folderRows_; }
    const std::vector<PatternRow>& patternRows() const { return patternRows_; }

protected:
    // Copies the model's state into the widgets; it may run at any time after construction and
    // keeps rows whose list is unchanged.
    void refresh() override;

private:
    void chooseFolders();
    void showFolders();
    void showPatterns();
    QToolButton* makeRemoveButton(std::string_view name, QWidget* parent);

    // The model given to the base class, kept here under its own type.
    WatchPrefsModel& model_;
    // May be empty, in which case Add Folder does nothing.
    ChooseFolders chooseFolders_;
    QCheckBox* toggle_;
    QLabel* offCaption_;
    QLabel* onCaption_;
    QWidget* statusRow_;
    SymbolView* statusSymbol_;
    QLabel* statusText_;
    QWidget* foldersSection_;
    QLabel* noFolders_;
    QWidget* folderList_;
    QPushButton* addFolder_;
    QWidget* patternsSection_;
    QWidget* patternList_;
    QLineEdit* patternField_;
    QPushButton* addPattern_;

    std::vector<FolderRow> folderRows_;
    // The folders as the current rows show them. It starts empty like folderRows_, so an empty
    // folder list needs no rows built.
    std::vector<std::string> shownFolders_;
    std::vector<PatternRow> patternRows_;
    std::vector<std::string> shownPatterns_;
};

} // namespace kl
