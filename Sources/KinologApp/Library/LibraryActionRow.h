#pragma once

#include "KinologApp/Library/LibraryActions.h"

#include <QWidget>

#include <vector>

class QAction;
class QCheckBox;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kl {

// The program's dialogs of the footer actions: a save dialog for the timeline exports and a folder
// dialog ("Trim Here") for the trims, both modal over `parent`.
LibraryActions::Dialogs fileDialogs(QWidget* parent);

// The footer's row of actions: the index and re-rate buttons, the export menu, the "Include refusals"
// checkbox and, while an index write or a trim runs, its progress with a Cancel button. Draws what
// the actions decide.
class LibraryActionRow final : public QWidget {
    Q_OBJECT

public:
    explicit LibraryActionRow(LibraryActions& actions, QWidget* parent = nullptr);

    // While the screen loads a folder, the index, re-rate, export and trim are off: nothing of a
    // folder is acted on before it is loaded.
    void setLoading(bool loading);

    QPushButton* indexButton() const { return index_; }
    QPushButton* rerateButton() const { return rerate_; }
    QToolButton* exportButton() const { return export_; }
    QMenu* exportMenu() const { return menu_; }
    QCheckBox* includeRefusalsBox() const { return includeRefusals_; }
    QWidget* progressRow() const { return progressRow_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();
    void refreshWork();

    LibraryActions& actions_;
    QPushButton* index_;
    QPushButton* rerate_;
    QToolButton* export_;
    QMenu* menu_;
    std::vector<QAction*> timelineItems_;
    QAction* trim_;
    QCheckBox* includeRefusals_;
    QWidget* progressRow_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    bool loading_ = false;
};

} // namespace kl
