#pragma once

#include "KLCore/Date.h"
#include "KinologApp/AppMode.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/FileManagerReveal.h"

#include <QMessageBox>
#include <QPointer>

#include <QWidget>
#include <cstddef>

#include <filesystem>
#include <functional>
#include <vector>

class QAbstractButton;
class QMimeData;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace kl {

class AppState;
class JobDetailView;
class LastErrorAlert;
class RefreshThrottle;
class QueueSidebar;
class SegmentedControl;

// What the main window's content asks of the program around it.
struct ContentActions {
    // The open panel of "Open Video…" and "Choose Files…".
    std::function<void()> presentOpenPanel;
    // "Show in File Manager".
    FileRevealer showInFileManager = &kl::showInFileManager;
    // The clock of the elapsed times.
    std::function<Date()> clock = &Date::now;
    // The views follow job changes at most once per this many milliseconds.
    int refreshIntervalMs = frameIntervalMs;
    // The library page, built each time the window switches to the library.
    std::function<QWidget*(QWidget* parent)> makeLibrary;
};

// The empty detail of the queue: the invitation to drop videos and the "Choose Files…" button, with
// an outline while a file drag hovers over the queue.
class DropZoneView final : public QWidget {
    Q_OBJECT

public:
    DropZoneView(std::function<void()> chooseFiles, QWidget* parent = nullptr);

    void setTargeted(bool targeted);
    bool isTargeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool targeted_ = false;
};

// The queue page: the sidebar and the detail side by side, taking dropped files and folders.
class QueueSplitView final : public QWidget {
    Q_OBJECT

public:
    QueueSplitView(AppState& appState, const ContentActions& actions, QWidget* parent = nullptr);

    QueueSidebar* sidebar() const { return sidebar_; }
    DropZoneView* dropZone() const { return dropZone_; }
    // The detail of the selected job; null while the drop zone shows.
    JobDetailView* detail() const { return detail_; }

    // The local files and folders of a drop, in its order; other URLs are left out.
    static std::vector<std::filesystem::path> droppedPaths(const QMimeData& data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void showDetail();

    AppState& appState_;
    ContentActions actions_;
    QSplitter* splitter_;
    QueueSidebar* sidebar_;
    QStackedWidget* detailColumn_;
    DropZoneView* dropZone_;
    JobDetailView* detail_ = nullptr;
    RefreshThrottle* detailRefresh_;
    std::size_t shownJobIndex_ = 0; // where the selected job was found last; checked before use
};

// The main window's content: the toolbar with the mode picker, "Open Video…" and "Clear Completed";
// the queue (sidebar and detail) or the library; and the alert for the application's last error.
class ContentView final : public QWidget {
    Q_OBJECT

public:
    ContentView(AppState& appState, ContentActions actions, QWidget* parent = nullptr);

    AppMode mode() const;
    // As the mode picker does: stores the mode in the window state, which is saved.
    void setMode(AppMode mode);

    QToolBar* toolBar() const { return toolBar_; }
    SegmentedControl* modePicker() const { return modePicker_; }
    QAbstractButton* openVideoButton() const;
    QAbstractButton* clearCompletedButton() const;
    // The queue page; null in library mode.
    QueueSplitView* queue() const { return queue_; }
    // The library page; null in queue mode.
    QWidget* library() const { return library_; }
    // The alert of the last error, while it is shown.
    QMessageBox* errorAlert() const;
    // While the onboarding covers the content, the content shows no error alert.
    void setShowsErrors(bool shows);

private:
    void showMode();
    void updateToolbar();

    AppState& appState_;
    ContentActions actions_;
    QToolBar* toolBar_;
    SegmentedControl* modePicker_;
    QAction* openVideo_;
    QAction* clearCompleted_;
    QStackedWidget* pages_;
    QueueSplitView* queue_ = nullptr;
    QWidget* library_ = nullptr;
    RefreshThrottle* toolbarRefresh_;
    LastErrorAlert* errorAlert_;
};

} // namespace kl
