/*
 * Builds the row of footer controls and the file dialogs that go with it. Clicks go straight to
 * the actions object, which decides what happens; the row only reads state back when that object
 * signals a change. One refresh covers the titles, the buttons and the checkbox, the other covers
 * the progress bar and the timeline items of the export menu. Both also depend on the row's own
 * loading flag, so a change of that flag has to run both.
 */
#include "KinologApp/Library/LibraryActionRow.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
#include <climits>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ViewStyle::qs;

// The dialog's choice; none when it gives no file.
std::optional<fs::path> chosenPath(const QFileDialog& dialog) {
    const QStringList files = dialog.selectedFiles();
    // An accepted dialog can still hold no name, which counts as no choice.
    if (files.isEmpty() || files.front().isEmpty()) {
        return std::nullopt;
    }
    return localPath(files.front());
}

} // namespace

LibraryActions::Dialogs fileDialogs(QWidget* parent) {
    // The functions may run long after this call. If the widget is gone by then, the guarded
    // pointer is null and the dialog opens without a parent.
    const QPointer<QWidget> owner(parent);
    LibraryActions::Dialogs dialogs;
    dialogs.saveFile = [owner](const std::string& proposedName) -> std::optional<fs::path> {
        QFileDialog dialog(owner);
        // Set before the other properties, as Qt asks, because this option decides which kind of
        // dialog they apply to.
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.selectFile(qs(proposedName));
        if (dialog.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        return chosenPath(dialog);
    };
    dialogs.chooseTrimFolder = [owner] {
        return chooseFolderInDialog(owner, qs(LibraryActionText::trimHere));
    };
    return dialogs;
}

// `progressRow_` is declared before the bar and the Cancel button, so it exists when they take it
// as parent. The actions are held by reference and have to outlive the row's use of them.
LibraryActionRow::LibraryActionRow(LibraryActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions), index_(new QPushButton(this)), rerate_(new QPushButton(this)),
      export_(new QToolButton(this)), menu_(new QMenu(this)), includeRefusals_(new QCheckBox(this)),
      progressRow_(new QWidget(this)), progress_(new QProgressBar(progressRow_)),
      cancel_(new QPushButton(progressRow_)) {
    setObjectName(QStringLiteral("libraryActionRow"));
    const QColor iconColor = ViewStyle::color(ColorRole::primary, palette());

    index_->setObjectName(QStringLiteral("buildIndex"));
    index_->setIcon(ViewStyle::symbolIcon("tablecells", iconColor));
    index_->setText(qs(LibraryActionText::buildIndex));
    connect(index_, &QPushButton::clicked, &actions_, &LibraryActions::buildIndex);

    rerate_->setObjectName(QStringLiteral("rerateFlagged"));
    rerate_->setIcon(ViewStyle::symbolIcon("arrow.clockwise", iconColor));
    connect(rerate_, &QPushButton::clicked, &actions_, &LibraryActions::rerateFlagged);

    export_->setObjectName(QStringLiteral("exportMenu"));
    export_->setIcon(ViewStyle::symbolIcon("square.and.arrow.up", iconColor));
    export_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    export_->setAutoRaise(true); // borderless
    export_->setPopupMode(QToolButton::InstantPopup);
    export_->setMenu(menu_);
    for (const TextExportFormat format : textExportFormats) {
        QAction* item = menu_->addAction(qs(menuTitle(format)));
        item->setObjectName(qs(fileExtension(format)));
        // Kept apart from the trim item, so that a running export turns off these and leaves the
        // trim on.
        timelineItems_.push_back(item);
        // The menu owns the item and the row owns the menu, so the captured `this` is still there
        // whenever the item fires.
        connect(item, &QAction::triggered, &actions_, [this, format] { actions_.exportTextFormat(format); });
    }
    menu_->addSeparator();
    trim_ = menu_->addAction(qs(LibraryActionText::trimClips));
    trim_->setObjectName(QStringLiteral("trimClips"));
    connect(trim_, &QAction::triggered, &actions_, &LibraryActions::trimClips);

    includeRefusals_->setObjectName(QStringLiteral("includeRefusals"));
    includeRefusals_->setText(qs(LibraryActionText::includeRefusals));
    connect(includeRefusals_, &QCheckBox::toggled, &actions_, &LibraryActions::setIncludeRefusals);

    progressRow_->setObjectName(QStringLiteral("workProgress"));
    progress_->setMaximumWidth(160);
    progress_->setTextVisible(false);
    cancel_->setObjectName(QStringLiteral("cancelWork"));
    cancel_->setText(qs(LibraryActionText::cancel));
    connect(cancel_, &QPushButton::clicked, &actions_, &LibraryActions::cancel);
    auto* progressLayout = new QHBoxLayout(progressRow_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->addWidget(progress_);
    progressLayout->addWidget(cancel_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(index_);
    layout->addWidget(rerate_);
    layout->addWidget(export_);
    layout->addWidget(includeRefusals_);
    layout->addStretch(1);
    layout->addWidget(progressRow_);

    connect(&actions_, &LibraryActions::changed, this, &LibraryActionRow::refresh);
    connect(&actions_, &LibraryActions::workChanged, this, &LibraryActionRow::refreshWork);
    // The signals tell only of later changes, so the first state is read here; until then the
    // re-rate and export buttons have no text.
    refresh();
    refreshWork();
}

void LibraryActionRow::setLoading(bool loading) {
    if (loading == loading_) {
        return;
    }
    loading_ = loading;
    // Both are needed: the first sets the buttons and the trim, the second the timeline items.
    refresh();
    refreshWork();
}

void LibraryActionRow::refresh() {
    index_->setEnabled(!loading_ && actions_.canBuildIndex());
    rerate_->setText(qs(actions_.rerateTitle()));
    rerate_->setEnabled(!loading_ && actions_.canRerate());
    export_->setText(qs(actions_.exportTitle()));
    export_->setEnabled(!loading_ && actions_.canExport());
    trim_->setEnabled(!loading_);
    // setChecked would otherwise emit toggled and send the value just read back to the actions as
    // if the user had clicked.
    const QSignalBlocker blocker(includeRefusals_);
    includeRefusals_->setChecked(actions_.includeRefusals());
}

void LibraryActionRow::refreshWork() {
    progressRow_->setVisible(actions_.isWorking());
    for (QAction* item : timelineItems_) {
        item->setEnabled(!loading_ && !actions_.isExporting());
    }
    if (const auto steps = actions_.workProgress()) {
        // The range goes first because QProgressBar ignores a value outside it: after a range of 0
        // to 5, step 7 of 12 would be lost if it were set before the new maximum. The limit keeps
        // a larger count from wrapping in the cast to int.
        progress_->setRange(0, static_cast<int>(std::min<std::size_t>(steps->second, INT_MAX)));
        progress_->setValue(static_cast<int>(std::min<std::size_t>(steps->first, INT_MAX)));
    } else {
        progress_->setRange(0, 0); // the index write: busy
    }
}

} // namespace kl
