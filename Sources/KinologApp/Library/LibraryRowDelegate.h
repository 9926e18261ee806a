#pragma once

#include "KLDescription/LibraryModel.h"
#include "KinologApp/Library/LibraryRowRules.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QMetaType>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractItemView;

namespace kl {

class LibraryThumbnails;

// What the list's model hands the delegate for one row, under LibraryRowDataRole.
struct LibraryRowData {
    LoadedSidecar sidecar;
    std::optional<int> matchPercent; // relevance in percent of the best hit; absent in the plain list
};

enum LibraryRowRole { LibraryRowDataRole = Qt::UserRole + 1 };

} // namespace kl

Q_DECLARE_METATYPE(kl::LibraryRowData)

namespace kl {

// Paints the library's rows, each from the LibraryRowData of its index: the thumbnail with its
// duration, the file name with the match text and the markers, the summary and the tags with the
// palette. All rows have one height. Thumbnails are asked for only as rows are painted, and a row is
// painted again when its picture arrives.
class LibraryRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    // `view` is the list that uses this delegate (and its parent).
    LibraryRowDelegate(LibraryThumbnails* thumbnails, QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The height of every row.
    static int rowHeight();

    // Where the parts of a row go in `rect`.
    struct Geometry {
        QRect thumbnail;
        QRect badge;
        QRect fileName;
        QString shownFileName; // elided in the middle when too long
        QRect matchText;
        std::vector<QRect> markers; // one per marker, in order
        std::vector<QRect> summaryLines;
        std::vector<QString> shownSummary; // one text per line, the last elided
        std::vector<QRect> chips;          // only the chips that fit
        std::vector<QString> shownChips;
        std::vector<QRect> swatches; // only the swatches that fit
    };
    static Geometry geometry(const LibraryRowRules::RowContent& row, const QRect& rect);

    // As much of a summary as its two lines can show at `width` pixels, so that a summary of megabytes
    // is not laid out in full. Every character that takes room is taken to be a pixel wide at least;
    // characters that take none (zero-width ones, combining marks) use up no room, but no more than
    // `marksKept` of them are kept after one that does. A run of white space longer than a line
    // shows no more than a line of it. What is passed over that way is looked at up to
    // `passedOverLimit` characters, so that hostile text costs little. Where the summary is cut, it
    // ends in "…", and the cut falls between two characters as the reader sees them; a summary with
    // no more characters than that room stays as it is.
    static std::string summaryInView(std::string_view summary, int width);
    static constexpr std::size_t marksKept = 8;
    static constexpr std::size_t passedOverLimit = 64 * 1024;
    // The lines a summary takes at `width` pixels: the first as far as it fits, the second the rest,
    // on one line and elided at its end. Line breaks end the first line and are spaces in the second.
    static std::vector<QString> summaryLines(const QString& summary, int width);

    // Draws one row; `thumbnail` absent draws the placeholder.
    static void paintRow(QPainter& painter, const QStyleOptionViewItem& option, const LibraryRowRules::RowContent& row,
                         const std::optional<QImage>& thumbnail);

    // The tooltip at a point of a row: a marker's help, or nothing.
    static std::optional<QString> toolTipAt(const LibraryRowRules::RowContent& row, const QRect& rect,
                                            const QPoint& point);

private:
    // A painted row is known by all it shows and how: the same clip read again from a rewritten
    // sidecar paints anew.
    struct DrawnRow {
        LibraryRowRules::RowContent content; // its summary as far as the row can show it
        QSize size;
        qreal scale = 1;
        qint64 thumbnail = 0; // the picture's cache key, 0 without one
        qint64 palette = 0;

        friend bool operator==(const DrawnRow&, const DrawnRow&) = default;
        // The texts tell rows apart; what else differs is compared when they agree.
        friend size_t qHash(const DrawnRow& row, size_t seed) {
            const auto bytes = [](const std::string& text) {
                return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
            };
            return qHashMulti(seed, bytes(row.content.fileName),
                              row.content.summary ? bytes(*row.content.summary) : QByteArrayView(),
                              row.content.markers.size(), row.size.width(), row.size.height(), row.thumbnail);
        }
    };

    void thumbnailLoaded(const QString& posterPath, const QImage& image);

    QPointer<LibraryThumbnails> thumbnails_;
    QPointer<QAbstractItemView> view_;
    // Painted rows whose picture is loading, by poster path.
    mutable QHash<QString, QPersistentModelIndex> waiting_;
    // The drawn contents of recently painted rows (without their background), up to drawnRowsKiB
    // kibibytes of pictures and the texts that name them: a repaint of an unchanged row, as every
    // keystroke in the search field causes, draws a picture instead of laying out its texts again.
    static constexpr int drawnRowsKiB = 64 * 1024;
    mutable QCache<DrawnRow, QPixmap> drawnRows_{drawnRowsKiB};
};

} // namespace kl
