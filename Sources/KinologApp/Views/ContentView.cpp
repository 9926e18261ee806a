/*
 * Builds the main window's content around a shared AppState: a toolbar above a stack of pages that
 * holds either the queue or the library. User actions go into AppState, and its signals bring the
 * views up to date: setMode only writes the window state, and showMode, connected to
 * uiStateChanged, swaps the page. Job changes reach showDetail and updateToolbar through
 * throttles, while a changed selection calls showDetail directly. Both pages are destroyed when
 * their mode ends, so pointers from queue() and library() must not be kept across a mode change.
 */
#include "KinologApp/Views/ContentView.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentRules.h"
#include "KinologApp/Views/JobDetailView.h"
#include "KinologApp/Views/LastErrorAlert.h"
#include "KinologApp/Views/QueueSidebar.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::TextStyle;

} // namespace

// ---- Drop zone ----

DropZoneView::DropZoneView(std::function<void()> chooseFiles, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dropZone"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    // This stretch and the equal one at the end share the spare height, which keeps the column
    // centred.
    layout->addStretch(1);

    auto* symbol = new SymbolView(64, this);
    symbol->setSymbol("film.stack", ColorRole::secondary);
    symbol->setAccessibleName(QString());
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* title = new QLabel(qs(ContentRules::dropZoneTitle), this);
    title->setObjectName(QStringLiteral("dropZoneTitle"));
    title->setFont(ViewStyle::font(TextStyle::title2));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    auto* orText = new QLabel(qs(ContentRules::dropZoneOr), this);
    QPalette secondary = orText->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, palette()));
    orText->setPalette(secondary);
    layout->addWidget(orText, 0, Qt::AlignHCenter);

    auto* choose = new QPushButton(qs(ContentRules::chooseFilesTitle), this);
    choose->setObjectName(QStringLiteral("chooseFiles"));
    choose->setDefault(true);
    QFont large = choose->font();
    large.setPointSizeF(large.pointSizeF() * 1.15);
    choose->setFont(large);
    // The hints are read after the larger font is set, so the extra 8 and 24 points add to the
    // enlarged size.
    choose->setMinimumHeight(choose->sizeHint().height() + 8);
    choose->setMinimumWidth(choose->sizeHint().width() + 24);
    // The function may be empty, and calling an empty std::function would throw
    // std::bad_function_call.
    connect(choose, &QPushButton::clicked, this, [chooseFiles = std::move(chooseFiles)] {
        if (chooseFiles) {
            chooseFiles();
        }
    });
    layout->addWidget(choose, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// Repaints only when the flag changes; update() schedules paintEvent, which draws or leaves out
// the outline.
void DropZoneView::setTargeted(bool targeted) {
    if (targeted_ != targeted) {
        targeted_ = targeted;
        update();
    }
}

void DropZoneView::paintEvent(QPaintEvent*) {
    if (!targeted_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A border 2 points wide inside the rounded rectangle inset 20 points.
    QPainterPath outline;
    // The pen reaches 1 point to each side of the path, so an inset of 21 with radius 11 gives a
    // line from 20 to 22 points with an outer radius of 12.
    outline.addRoundedRect(QRectF(rect()).adjusted(21, 21, -21, -21), 11, 11);
    painter.setPen(QPen(ViewStyle::color(ColorRole::accent, palette()), 2));
    painter.drawPath(outline);
}

// ---- Queue split view ----

QueueSplitView::QueueSplitView(AppState& appState, const ContentActions& actions, QWidget* parent)
    : QWidget(parent), appState_(appState), actions_(actions), splitter_(new QSplitter(Qt::Horizontal, this)),
      sidebar_(new QueueSidebar(appState, actions.showInFileManager, actions.refreshIntervalMs, splitter_)),
      detailColumn_(new QStackedWidget(splitter_)),
      dropZone_(new DropZoneView(actions.presentOpenPanel, detailColumn_)),
      detailRefresh_(new RefreshThrottle(
          actions.refreshIntervalMs, [this] { showDetail(); }, this)) {
    setObjectName(QStringLiteral("queueSplitView"));
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter_);
    // The order matters: the sidebar becomes index 0 and the detail index 1, the indices that the
    // stretch factors below use. When the window widens, the detail takes the extra width.
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detailColumn_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({320, 700});
    detailColumn_->addWidget(dropZone_);

    connect(&appState_, &AppState::jobsChanged, detailRefresh_, &RefreshThrottle::request);
    connect(&appState_, &AppState::selectedJobIDChanged, this, [this] {
        detailRefresh_->flush();
        showDetail();
    });
    // The signals report only later changes, so the present state has to be shown here.
    showDetail();
}

// Resolves the selected id to a job and shows its detail, or the drop zone when nothing is
// selected or the id is no longer in the list. The remembered index saves a search on every job
// change. If the job was at 3 and one before it is removed, the id at 3 no longer matches, the
// search finds it at 2, and 2 is remembered.
void QueueSplitView::showDetail() {
    const std::vector<Job>& jobs = appState_.jobs();
    const std::optional<Uuid>& selected = appState_.selectedJobID();
    const Job* job = nullptr;
    if (selected) {
        // Ids are unique, so the job found at the remembered place is the first with that id.
        if (shownJobIndex_ < jobs.size() && jobs[shownJobIndex_].id() == *selected) {
            job = &jobs[shownJobIndex_];
        } else if ((job = ContentRules::detailJob(jobs, selected)) != nullptr) {
            // Relies on detailJob returning a pointer into `jobs`: the pointer data() + 2 gives
            // index 2.
            shownJobIndex_ = static_cast<std::size_t>(job - jobs.data());
        }
    }
    if (job == nullptr) {
        if (detail_ != nullptr) {
            // The next detail starts afresh, with its first tab.
            delete detail_;
            // The pointer must be cleared, because the next call tests it to choose between
            // creating a view and updating one.
            detail_ = nullptr;
        }
        detailColumn_->setCurrentWidget(dropZone_);
        return;
    }
    // One view serves successive jobs: moving from one selected job straight to another goes
    // through setJob and keeps the widget.
    if (detail_ == nullptr) {
        detail_ = new JobDetailView(*job, actions_.showInFileManager, actions_.clock, detailColumn_);
        detailColumn_->addWidget(detail_);
    } else {
        detail_->setJob(*job);
    }
    detailColumn_->setCurrentWidget(detail_);
}

std::vector<std::filesystem::path> QueueSplitView::droppedPaths(const QMimeData& data) {
    std::vector<std::filesystem::path> paths;
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) {
            // encodeName gives the bytes that the file system uses for the name, and the path is
            // built from exactly those bytes.
            const QByteArray path = QFile::encodeName(url.toLocalFile());
            paths.emplace_back(std::string(path.constData(), static_cast<std::size_t>(path.size())));
        }
    }
    return paths;
}

// Refuses a drag without a single local path, such as one of web links only. Accepting here is
// what makes Qt deliver the move, leave and drop events that follow.
void QueueSplitView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() == nullptr || droppedPaths(*event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // While a job's detail covers the drop zone the outline is not visible, but the page still
    // takes the drop.
    dropZone_->setTargeted(true);
}

// Needs no check of its own, since moves arrive only after dragEnterEvent has accepted the drag.
void QueueSplitView::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void QueueSplitView::dragLeaveEvent(QDragLeaveEvent* event) {
    QWidget::dragLeaveEvent(event);
    dropZone_->setTargeted(false);
}

void QueueSplitView::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the outline has to be cleared here too.
    dropZone_->setTargeted(false);
    event->acceptProposedAction();
    if (event->mimeData() != nullptr) {
        appState_.enqueue(droppedPaths(*event->mimeData()));
    }
}

// ---- Content ----

ContentView::ContentView(AppState& appState, ContentActions actions, QWidget* parent)
    : QWidget(parent), appState_(appState), actions_(std::move(actions)), toolBar_(new QToolBar(this)),
      modePicker_(
          new SegmentedControl(qs(ContentRules::modePickerLabel), ViewStyle::rawValueTitles<AppMode>(), toolBar_)),
      pages_(new QStackedWidget(this)), toolbarRefresh_(new RefreshThrottle(
                                            actions_.refreshIntervalMs, [this] { updateToolbar(); }, this)),
      errorAlert_(new LastErrorAlert(appState_, this)) {
    // The initialisers above read the refresh interval from actions_, not from the parameter,
    // which has already been moved from.
    setObjectName(QStringLiteral("contentView"));
    toolBar_->setObjectName(QStringLiteral("contentToolbar"));
    toolBar_->setMovable(false);
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolBar_->addWidget(modePicker_);
    // The picker reports a position, which is looked up in allCases<AppMode>(); showMode goes the
    // other way by casting the mode to an int. The segments, the cases and the enum's values must
    // therefore keep the same order.
    connect(modePicker_, &SegmentedControl::choiceMade, this,
            [this](int index) { setMode(allCases<AppMode>().at(static_cast<std::size_t>(index))); });

    const QColor iconColor = ViewStyle::color(ColorRole::primary, palette());
    openVideo_ = toolBar_->addAction(ViewStyle::symbolIcon("plus", iconColor), qs(ContentRules::openVideoTitle));
    connect(openVideo_, &QAction::triggered, this, [this] {
        if (actions_.presentOpenPanel) {
            actions_.presentOpenPanel();
        }
    });
    clearCompleted_ = toolBar_->addAction(ViewStyle::symbolIcon("checkmark.circle", iconColor),
                                          qs(ContentRules::clearCompletedTitle));
    connect(clearCompleted_, &QAction::triggered, this, [this] { appState_.removeCompleted(); });
    // The toolbar keeps the height it has with its buttons when the library hides them, so that the
    // mode picker, centred in it, stays where it is when the mode changes.
    toolBar_->setMinimumHeight(toolBar_->sizeHint().height());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar_);
    layout->addWidget(pages_, 1);

    connect(&appState_, &AppState::uiStateChanged, this, &ContentView::showMode);
    connect(&appState_, &AppState::jobsChanged, toolbarRefresh_, &RefreshThrottle::request);
    // Must come after both actions are created, because showMode ends in updateToolbar, which uses
    // them.
    showMode();
}

QMessageBox* ContentView::errorAlert() const { return errorAlert_->alert(); }

void ContentView::setShowsErrors(bool shows) { errorAlert_->setEnabled(shows); }

// Derived from the window state on each call and not stored here, so there is no second copy to
// keep in step.
AppMode ContentView::mode() const { return ContentRules::appMode(appState_.uiState().contentMode); }

// Changes a copy of the whole state, so that its other fields are written back as they were.
void ContentView::setMode(AppMode mode) {
    UIState state = appState_.uiState();
    state.contentMode = std::string(rawValue(mode));
    appState_.setUIState(std::move(state));
}

// The toolbar creates the button for an action itself; the cast gives null if that widget is not a
// button.
QAbstractButton* ContentView::openVideoButton() const {
    return qobject_cast<QAbstractButton*>(toolBar_->widgetForAction(openVideo_));
}

QAbstractButton* ContentView::clearCompletedButton() const {
    return qobject_cast<QAbstractButton*>(toolBar_->widgetForAction(clearCompleted_));
}

// Runs on every change of the window state, not just of the mode, so it must leave a page that is
// already right alone: the null checks create a page only when it is missing. Afterwards exactly
// one of queue_ and library_ is set.
void ContentView::showMode() {
    const AppMode current = mode();
    modePicker_->setCurrentIndex(static_cast<int>(current));
    if (current == AppMode::library) {
        // The queue's view state (its Quick Look, its detail tab) ends with it.
        delete queue_;
        queue_ = nullptr;
        if (library_ == nullptr) {
            // Without a factory an empty widget takes the page's place. A factory must return a
            // widget, since the result is used at once.
            library_ = actions_.makeLibrary ? actions_.makeLibrary(pages_) : new QWidget(pages_);
            library_->setObjectName(QStringLiteral("libraryPage"));
            pages_->addWidget(library_);
        }
        pages_->setCurrentWidget(library_);
    } else {
        // So does the library's: its folder, search and messages start afresh next time.
        delete library_;
        library_ = nullptr;
        if (queue_ == nullptr) {
            queue_ = new QueueSplitView(appState_, actions_, pages_);
            pages_->addWidget(queue_);
        }
        pages_->setCurrentWidget(queue_);
    }
    // Has to follow the swap, because updateToolbar tells the mode by whether queue_ is set.
    updateToolbar();
}

void ContentView::updateToolbar() {
    const bool queueMode = queue_ != nullptr;
    openVideo_->setVisible(queueMode);
    clearCompleted_->setVisible(queueMode);
    clearCompleted_->setEnabled(ContentRules::canClearCompleted(appState_.jobs()));
}

} // namespace kl
