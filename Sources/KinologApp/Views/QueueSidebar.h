#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"
#include "KinologApp/Views/FileManagerReveal.h"
#include "KinologApp/Views/QueueRules.h"
#include "KinologApp/Views/QuickLookWindow.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QTreeView;
class QMenu;

namespace kl {

class AppState;
class RefreshThrottle;

// The queue as one flat list: a header row per section that has jobs, each followed by its jobs' rows.
// A change that keeps every job in its place repaints only the rows that show something new; any
// other change moves the rows in one layout change, keeping the selection and the scroll position,
// and rebuilds only the rows of jobs that are new or show something new.
class QueueListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { JobIDRole = Qt::UserRole + 1, IsHeaderRole };

    explicit QueueListModel(QObject* parent = nullptr);

    void update(const std::vector<Job>& jobs);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

    bool isHeader(int row) const;
    QString headerTitle(int row) const;
    // The job shown in a row; null for a header row.
    const QueueRules::Row* jobRow(int row) const;
    QModelIndex indexOf(const Uuid& jobID) const;

    // How many job rows were built from their jobs since the model was made.
    std::size_t rowsBuilt() const { return rowsBuilt_; }

private:
    struct Entry {
        bool header = false;
        std::size_t section = 0;
        QueueRules::Row row; // job rows only
    };
    struct UuidHash {
        std::size_t operator()(const Uuid& id) const {
            std::size_t value = 0;
            std::memcpy(&value, id.bytes().data(), sizeof value);
            return value;
        }
    };
    void relayout(const std::vector<Job>& jobs);
    QueueRules::Row buildRow(const Job& job);

    std::vector<Entry> entries_;
    std::vector<int> rowOfJob_; // the row of each job of the list, by position in the list
    struct Place {
        int row = 0;
        std::uint64_t pass = 0; // the layout that placed it there
    };
    std::unordered_map<Uuid, Place, UuidHash> rowOfID_;                             // the row of each listed job
    std::array<int, QueueRules::sectionTitles.size()> rowOfHeader_{-1, -1, -1, -1}; // -1: section not shown
    std::uint64_t pass_ = 0;
    std::size_t rowsBuilt_ = 0;
};

// Draws the queue's section headers and job rows, and answers tooltips for the badge and the model.
class QueueRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The tooltip at a point of a job row: the badge's help or the model's text, or nothing.
    static std::optional<QString> toolTipAt(const QueueRules::Row& row, const QStyleOptionViewItem& option,
                                            const QPoint& point);
};

// The queue sidebar: every job in its section, the selection bound to the application state, a
// context menu per job (a right-click leaves the selection alone), rows that drag out as their video
// files, and Quick Look of the selected job's video on the space key. A row has a second line only
// for a progress bar, an error or a done job's one-line summary.
class QueueSidebar final : public QWidget {
    Q_OBJECT

public:
    // Job changes reach the list at most once per `refreshIntervalMs`.
    QueueSidebar(AppState& appState, FileRevealer revealer, int refreshIntervalMs, QWidget* parent = nullptr);
    ~QueueSidebar() override;

    QTreeView* list() const { return list_; }
    QueueListModel* model() const { return model_; }

    // The context menu of a job's row; its actions act on that job.
    std::unique_ptr<QMenu> rowContextMenu(const Job& job);

    // The file that Quick Look shows; none while it is closed.
    const std::optional<std::filesystem::path>& quickLookURL() const { return quickLookURL_; }
    void setQuickLookURL(std::optional<std::filesystem::path> url);
    // Opens Quick Look on the selected job's video, or closes it when it shows that video already.
    void quickLookSelectedJob();
    QuickLookWindow* quickLookWindow() const { return quickLook_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void jobsChanged();
    void showSelectionOfState();
    void selectionMadeByUser();
    void showContextMenu(const QPoint& position);

    AppState& appState_;
    FileRevealer revealer_;
    QTreeView* list_;
    QueueListModel* model_;
    RefreshThrottle* jobsRefresh_;
    std::optional<std::filesystem::path> quickLookURL_;
    QPointer<QuickLookWindow> quickLook_;
    bool syncing_ = false;
};

} // namespace kl
