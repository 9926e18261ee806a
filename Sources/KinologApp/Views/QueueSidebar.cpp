/*
 * Shows the jobs as a sectioned list in a sidebar and passes the user's choices back to the
 * application state. Job changes go through a throttle to jobsChanged(), which has the model
 * update its rows and then brings the list's selection in line with the state. The model holds
 * headers and jobs in one flat sequence of entries; the delegate measures, paints and hit-tests
 * them with one shared geometry. The syncing_ flag separates selection changes made by the code
 * from those of the user, so that only the latter reach the state.
 */
#include "KinologApp/Views/QueueSidebar.h"

#include "KinologApp/AppState.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ContentRules.h"
#include "KinologApp/Views/QuickLookWindow.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::TextStyle;

// Row measures in pixels, shared by rowGeometry() and sizeHint(): a change here alters both the
// painted layout and the height the view reserves.
constexpr int sideInset = 10;
constexpr int verticalPadding = 2;
constexpr int iconSize = 16;
constexpr int iconSpacing = 10;
constexpr int firstLineSpacing = 6;
constexpr int lineSpacing = 2;
constexpr int badgeSize = 14;
constexpr int pillPaddingX = 6;
constexpr int pillPaddingY = 1;

// The fonts of the rows, made once: making a font is far slower than drawing a row.
struct RowFonts {
    // The pill's height includes its padding above and below the text; the other two heights are
    // bare font heights.
    QFont pill;
    QFont header;
    QFont caption;
    int pillHeight = 0;
    int headerHeight = 0;
    int captionHeight = 0;
};

// Built on the first call and kept from then on, so the first call must come after the application
// object exists, as fonts need it.
const RowFonts& rowFonts() {
    static const RowFonts fonts = [] {
        RowFonts made;
        made.pill = ViewStyle::font(TextStyle::body, true);
        made.pill.setPointSizeF(10);
        made.header = ViewStyle::font(TextStyle::caption);
        made.header.setBold(true);
        made.caption = ViewStyle::font(TextStyle::caption);
        made.pillHeight = QFontMetrics(made.pill).height() + 2 * pillPaddingY;
        made.headerHeight = QFontMetrics(made.header).height();
        made.captionHeight = QFontMetrics(made.caption).height();
        return made;
    }();
    return fonts;
}

// The file name's bytes are decoded the way Qt decodes file names, not taken for a fixed encoding.
QString fileNameOf(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.filename().native()));
}

// Where the parts of a job row go.
struct RowGeometry {
    // A badge, pill or detail the row lacks stays a null rectangle, which contains no point;
    // toolTipAt() can therefore test it without harm.
    QRect icon;
    QRect name;
    QString shownName;
    QRect badge;
    QRect pill;
    QRect detail;
};

// The tallest of name, pill and badge sets the height, whether or not the row has a pill or badge,
// so first lines are equally high for the same font.
int firstLineHeight(const QStyleOptionViewItem& option) {
    return std::max({option.fontMetrics.height(), rowFonts().pillHeight, badgeSize});
}

int secondLineHeight() { return rowFonts().captionHeight; }

bool hasSecondLine(const QueueRules::Row& row) { return row.detail.kind != QueueRules::RowDetail::Kind::none; }

// Lays the row out from the left, with the badge and pill right behind the name. Their widths are
// taken off first, so a long name is shortened and they stay in view. paint() and toolTipAt() both
// call this and must pass the same option, or tooltips would miss the painted parts.
RowGeometry rowGeometry(const QueueRules::Row& row, const QStyleOptionViewItem& option) {
    RowGeometry geometry;
    const QRect& box = option.rect;
    // QRect's bottom is top plus height minus one, hence the added 1: in a box of height 24 at 0
    // the centre is 11, and the icon starts at 11 - 8 + 1 = 4, with 4 pixels free on both sides.
    geometry.icon = QRect(box.left() + sideInset, box.center().y() - iconSize / 2 + 1, iconSize, iconSize);

    // QRect's right() is the last pixel inside, so the next free one is one further. In a box 280
    // wide starting at 0 the icon ends at 25, the text starts at 36, and the right limit is 269.
    const int left = geometry.icon.right() + 1 + iconSpacing;
    const int right = box.right() - sideInset;
    const int lineOne = firstLineHeight(option);
    const bool hasDetail = hasSecondLine(row);
    const int contentHeight = lineOne + (hasDetail ? lineSpacing + secondLineHeight() : 0);
    const int top = box.top() + (box.height() - contentHeight) / 2;

    const bool hasBadge = QueueRules::badgeLook(row.badge).has_value();
    int pillWidth = 0;
    if (row.model) {
        pillWidth = QFontMetrics(rowFonts().pill).horizontalAdvance(qs(*row.model)) + 2 * pillPaddingX;
    }
    // With the text between 36 and 269 and a badge but no model, the extras are 6 + 14 = 20, which
    // leaves the name 213 pixels.
    const int extras = (hasBadge ? firstLineSpacing + badgeSize : 0) + (row.model ? firstLineSpacing + pillWidth : 0);
    const QString name = fileNameOf(row.sourceURL);
    const int nameRoom = std::max(0, right - left - extras);
    geometry.shownName = option.fontMetrics.elidedText(name, Qt::ElideMiddle, nameRoom);
    // The room is taken up only as far as the shown name needs it, so that the badge and pill
    // follow a short name closely.
    const int nameWidth = std::min(nameRoom, option.fontMetrics.horizontalAdvance(geometry.shownName));
    geometry.name = QRect(left, top, nameWidth, lineOne);
    int x = geometry.name.right() + 1;
    if (hasBadge) {
        x += firstLineSpacing;
        geometry.badge = QRect(x, top + (lineOne - badgeSize) / 2, badgeSize, badgeSize);
        x = geometry.badge.right() + 1;
    }
    if (row.model) {
        x += firstLineSpacing;
        const int pillHeight = rowFonts().pillHeight;
        geometry.pill = QRect(x, top + (lineOne - pillHeight) / 2, pillWidth, pillHeight);
    }
    if (hasDetail) {
        geometry.detail = QRect(left, top + lineOne + lineSpacing, std::max(0, right - left), secondLineHeight());
    }
    return geometry;
}

// On a selected row the neutral tones switch to the highlight's text colour, the secondary one at
// three quarters opacity. Other roles, such as the red of an error, keep their colour.
QColor textColor(const QStyleOptionViewItem& option, ColorRole role) {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    if (selected && (role == ColorRole::primary || role == ColorRole::secondary)) {
        QColor color = option.palette.color(QPalette::HighlightedText);
        if (role == ColorRole::secondary) {
            color.setAlphaF(0.75f);
        }
        return color;
    }
    return ViewStyle::color(role, option.palette);
}

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
double luminance(const QColor& color) {
    // Undoes the sRGB encoding of a channel between 0 and 1: luminance has to be summed from
    // linear light, not from stored values.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The order of the two colours does not matter. Equal colours give 1, black and white give 1.05 /
// 0.05 = 21.
double contrastRatio(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// Small text stays readable at this contrast against its background.
constexpr double readableContrast = 4.5;

// The section headings' secondary tone: the list's text mixed into its background, as far as small
// text stays readable. Taken from the active colours: a heading is no selectable item, so the view
// hands it the disabled ones, which fade it out on most palettes.
QColor sectionHeadingColor(const QPalette& palette) {
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    // Tries ever stronger mixes and takes the first that is readable. Black on white succeeds at
    // once: 55% ink gives a grey of 0.45, with a luminance of about 0.17 and a contrast of about
    // 4.8. If even 95% falls short, the plain text colour is used.
    for (int percent = 55; percent < 100; percent += 5) {
        const float share = static_cast<float>(percent) / 100.0f;
        const auto mix = [share](float ink, float ground) { return ink * share + ground * (1.0f - share); };
        const QColor mixed = QColor::fromRgbF(mix(text.redF(), base.redF()), mix(text.greenF(), base.greenF()),
                                              mix(text.blueF(), base.blueF()));
        if (contrastRatio(mixed, base) >= readableContrast) {
            return mixed;
        }
    }
    return text;
}

void paintProgress(QPainter& painter, const QRect& line, double progress, const QStyleOptionViewItem& option) {
    // A progress that is not finite draws an empty track, and one outside 0 to 1 is clamped, so
    // the bar never runs past its track. This matches the percentage in the accessible text.
    const double fraction = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    const QRectF track(line.left(), line.center().y() - 2, line.width(), 4);
    QColor trackColor = ViewStyle::color(ColorRole::secondary, option.palette);
    trackColor.setAlphaF(0.25f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, 2, 2);
    if (fraction > 0) {
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        // The accent colour could vanish against a selected row's background, so the bar takes the
        // highlight's text colour there.
        painter.setBrush(selected ? option.palette.color(QPalette::HighlightedText)
                                  : ViewStyle::color(ColorRole::accent, option.palette));
        painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fraction, track.height()), 2, 2);
    }
}

void paintPill(QPainter& painter, const QRect& pill, const QString& text, const QStyleOptionViewItem& option) {
    const QColor secondary = ViewStyle::color(ColorRole::secondary, option.palette);
    QPainterPath shape;
    // The inset is half the pen's width of 0.5: the outline is drawn centred on the path and so
    // stays within the pill's rectangle.
    shape.addRoundedRect(QRectF(pill).adjusted(0.25, 0.25, -0.25, -0.25), 4, 4);
    QColor fill = secondary;
    // The alpha is scaled, not replaced, so a secondary colour that is itself translucent stays
    // proportionally fainter.
    fill.setAlphaF(secondary.alphaF() * 0.12f);
    painter.fillPath(shape, fill);
    QColor stroke = secondary;
    stroke.setAlphaF(secondary.alphaF() * 0.25f);
    painter.setPen(QPen(stroke, 0.5));
    painter.drawPath(shape);
    painter.setFont(rowFonts().pill);
    painter.setPen(textColor(option, ColorRole::primary));
    painter.drawText(pill, Qt::AlignCenter, text);
}

} // namespace

// ---- Model ----

QueueListModel::QueueListModel(QObject* parent) : QAbstractListModel(parent) {}

// Takes the short way when each job keeps its section and position, and repaints just the rows
// that differ; otherwise relayout() rebuilds the order. Nothing is changed or emitted until the
// whole list has been checked, so a move found late leaves the rows untouched for relayout().
void QueueListModel::update(const std::vector<Job>& jobs) {
    if (jobs.size() == rowOfJob_.size()) {
        // Every job still in its place: repaint the rows whose content changed.
        bool samePlaces = true;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Entry& entry = entries_[static_cast<std::size_t>(rowOfJob_[i])];
            if (entry.row.id != jobs[i].id() || entry.section != QueueRules::sectionOf(jobs[i].status)) {
                samePlaces = false;
                break;
            }
            if (!QueueRules::rowShows(entry.row, jobs[i])) {
                changed.push_back(i);
            }
        }
        if (samePlaces) {
            for (const std::size_t i : changed) {
                const int row = rowOfJob_[i];
                QueueRules::Row& shown = entries_[static_cast<std::size_t>(row)].row;
                // Read before the assignment below, because shown refers to the entry that is
                // overwritten.
                const bool hadSecondLine = hasSecondLine(shown);
                shown = buildRow(jobs[i]);
                QList<int> roles = {Qt::DisplayRole, Qt::AccessibleTextRole};
                if (hasSecondLine(shown) != hadSecondLine) {
                    roles.push_back(Qt::SizeHintRole); // the row gains or loses its second line
                }
                Q_EMIT dataChanged(index(row), index(row), roles);
            }
            return;
        }
    }
    relayout(jobs);
}

// Rows are built through here and not by calling QueueRules::row() directly, so that rowsBuilt_
// counts them.
QueueRules::Row QueueListModel::buildRow(const Job& job) {
    ++rowsBuilt_;
    return QueueRules::row(job);
}

// Rebuilds the entries while selection and other persistent indexes follow their jobs. Qt's order
// must be kept: announce the change, read the old indexes, replace the data, map the indexes, then
// report the new layout. Rows are reused where possible, so moving one job does not copy the texts
// of the others.
void QueueListModel::relayout(const std::vector<Job>& jobs) {
    Q_EMIT layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    // What each persistent index points at, read before the rows move.
    struct Key {
        // Headers have no job id and are found again by their section, job rows by their id.
        bool header = false;
        std::size_t section = 0;
        Uuid id;
    };
    std::vector<Key> keys;
    keys.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) {
        const Entry& entry = entries_.at(static_cast<std::size_t>(index.row()));
        keys.push_back(Key{entry.header, entry.section, entry.row.id});
    }

    std::vector<Entry> entries;
    entries.reserve(jobs.size() + rowOfHeader_.size());
    std::vector<int> rowOfJob(jobs.size(), -1);
    // The value -1 marks a section without jobs, which gets no header row.
    std::array<int, QueueRules::sectionTitles.size()> rowOfHeader{-1, -1, -1, -1};
    // The map of rows is updated in place: a long list that changes a little allocates little.
    ++pass_;
    std::size_t listed = 0;
    const auto sections = QueueRules::sections(jobs);
    for (std::size_t section = 0; section < sections.size(); ++section) {
        if (sections[section].jobIndices.empty()) {
            continue;
        }
        rowOfHeader[section] = static_cast<int>(entries.size());
        entries.push_back(Entry{true, section, {}});
        for (const std::size_t i : sections[section].jobIndices) {
            const Job& job = jobs[i];
            const int row = static_cast<int>(entries.size());
            rowOfJob[i] = row;
            // Leaves an entry that is already there unchanged, and its pass number tells the cases
            // apart: the current pass means the id was met before in this list, an older one means
            // the job had a row before, whose number still refers to the old entries_.
            const auto [place, added] = rowOfID_.try_emplace(job.id(), Place{row, pass_});
            if (!added && place->second.pass == pass_) {
                // The same job listed twice: its first row is the one found by its id.
                entries.push_back(Entry{false, section, buildRow(job)});
                continue;
            }
            ++listed;
            if (!added) {
                // A job that shows nothing new keeps its row; the old rows are not read again.
                QueueRules::Row& shown = entries_[static_cast<std::size_t>(place->second.row)].row;
                place->second = Place{row, pass_};
                if (QueueRules::rowShows(shown, job)) {
                    entries.push_back(Entry{false, section, std::move(shown)});
                    continue;
                }
            }
            entries.push_back(Entry{false, section, buildRow(job)});
        }
    }
    // Each listed id is in the map, so a larger map holds jobs that are gone. With three jobs
    // before and one removed, the map has 3 items and listed is 2, and the item with the old pass
    // is erased.
    if (rowOfID_.size() != listed) {
        std::erase_if(rowOfID_, [this](const auto& item) { return item.second.pass != pass_; });
    }

    // Must match the old list in length and order. A row that has disappeared gets an invalid
    // index, which makes Qt drop it from the selection.
    QModelIndexList after;
    after.reserve(before.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Key& key = keys[i];
        int row = -1;
        if (key.header) {
            row = rowOfHeader[key.section];
        } else if (const auto found = rowOfID_.find(key.id); found != rowOfID_.end()) {
            row = found->second.row;
        }
        after.push_back(row < 0 ? QModelIndex() : createIndex(row, before[static_cast<qsizetype>(i)].column()));
    }
    // The new rows have to be in place before the indexes are mapped and the signal goes out,
    // because views read the model again as soon as they hear it.
    entries_ = std::move(entries);
    rowOfJob_ = std::move(rowOfJob);
    rowOfHeader_ = rowOfHeader;
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged();
}

int QueueListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children; without the 0 for a valid parent, the tree view would find the whole
    // list again beneath each row.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant QueueListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Entry& entry = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return entry.header ? qs(QueueRules::sectionTitles[entry.section]) : fileNameOf(entry.row.sourceURL);
    case Qt::AccessibleTextRole:
        return entry.header ? qs(QueueRules::sectionTitles[entry.section]) : qs(QueueRules::accessibleText(entry.row));
    case JobIDRole:
        // An invalid value for headers lets a caller tell them from jobs by this role alone.
        return entry.header ? QVariant() : QVariant(qs(entry.row.id.string()));
    case IsHeaderRole:
        return entry.header;
    default:
        return {};
    }
}

Qt::ItemFlags QueueListModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || isHeader(index.row())) {
        // Headers are neither selectable nor reachable with the arrow keys.
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList QueueListModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

// Gives the videos as local file URLs, leaving out rows that are no jobs. The caller takes
// ownership of the returned object, as Qt's drag code expects.
QMimeData* QueueListModel::mimeData(const QModelIndexList& indexes) const {
    QList<QUrl> urls;
    for (const QModelIndex& index : indexes) {
        if (const QueueRules::Row* row = jobRow(index.row())) {
            urls.push_back(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(row->sourceURL.native()))));
        }
    }
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Offers only a copy, so that a drag out of the list does not propose moving the video.
Qt::DropActions QueueListModel::supportedDragActions() const { return Qt::CopyAction; }

// Out-of-range rows are simply no headers, including the -1 of an invalid index.
bool QueueListModel::isHeader(int row) const {
    return row >= 0 && row < rowCount() && entries_[static_cast<std::size_t>(row)].header;
}

QString QueueListModel::headerTitle(int row) const {
    return isHeader(row) ? qs(QueueRules::sectionTitles[entries_[static_cast<std::size_t>(row)].section]) : QString();
}

// Null for headers and for rows out of range. The pointer leads into entries_, so it must not be
// kept across an update(), which can replace them.
const QueueRules::Row* QueueListModel::jobRow(int row) const {
    if (row < 0 || row >= rowCount() || entries_[static_cast<std::size_t>(row)].header) {
        return nullptr;
    }
    return &entries_[static_cast<std::size_t>(row)].row;
}

// A job listed twice is found at its first row; an unlisted one gives an invalid index.
QModelIndex QueueListModel::indexOf(const Uuid& jobID) const {
    const auto found = rowOfID_.find(jobID);
    return found == rowOfID_.end() ? QModelIndex() : index(found->second.row);
}

// ---- Delegate ----

void QueueRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cast is unchecked: this delegate works only in a view whose model is a QueueListModel
    // itself, with no proxy model between them.
    const auto* model = static_cast<const QueueListModel*>(index.model());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (model->isHeader(index.row())) {
        painter->setFont(rowFonts().header);
        painter->setPen(sectionHeadingColor(option.palette));
        painter->drawText(option.rect.adjusted(sideInset, 0, -sideInset, -3), Qt::AlignLeft | Qt::AlignBottom,
                          model->headerTitle(index.row()));
        painter->restore();
        return;
    }
    const QueueRules::Row* row = model->jobRow(index.row());
    // The style draws the panel behind the row, such as the selection, from a copy of the option;
    // the row's contents are painted separately below.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    const RowGeometry geometry = rowGeometry(*row, option);
    const StatusPresentation status = statusPresentation(row->status);
    ViewStyle::symbolIcon(status.symbol, ViewStyle::color(QueueRules::statusColor(row->status), option.palette))
        .paint(painter, geometry.icon);

    // The same font whose metrics shortened the name in rowGeometry(), so the shown name fits its
    // rectangle.
    painter->setFont(option.font);
    painter->setPen(textColor(option, ColorRole::primary));
    painter->drawText(geometry.name, Qt::AlignLeft | Qt::AlignVCenter, geometry.shownName);
    if (const auto badge = QueueRules::badgeLook(row->badge)) {
        ViewStyle::symbolIcon(badge->symbol, ViewStyle::color(badge->color, option.palette))
            .paint(painter, geometry.badge);
    }
    if (row->model) {
        paintPill(*painter, geometry.pill, qs(*row->model), option);
    }

    switch (row->detail.kind) {
    case QueueRules::RowDetail::Kind::none:
        break;
    case QueueRules::RowDetail::Kind::progress:
        paintProgress(*painter, geometry.detail, row->progress, option);
        break;
    case QueueRules::RowDetail::Kind::error:
    case QueueRules::RowDetail::Kind::summary: {
        const QFont& caption = rowFonts().caption;
        painter->setFont(caption);
        const bool error = row->detail.kind == QueueRules::RowDetail::Kind::error;
        painter->setPen(textColor(option, error ? ColorRole::red : ColorRole::secondary));
        // Line breaks and runs of spaces become single spaces first, as an error may span several
        // lines and the row has room for one. The text is measured in the caption font that also
        // paints it.
        const QString text = QFontMetrics(caption).elidedText(qs(row->detail.text).simplified(), Qt::ElideRight,
                                                              geometry.detail.width());
        painter->drawText(geometry.detail, Qt::AlignLeft | Qt::AlignVCenter, text);
        break;
    }
    }
    painter->restore();
}

QSize QueueRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const QueueListModel*>(index.model());
    if (model->isHeader(index.row())) {
        // The extra 12 pixels keep a heading apart from the section above, since its text is drawn
        // near the bottom edge.
        return {0, rowFonts().headerHeight + 12};
    }
    // Must add up to what rowGeometry() lays out. With a first line of 18 and a caption of 14
    // pixels, a row is 4 + 18 = 22 high, or 22 + 2 + 14 = 38 with its second line.
    const int secondLine = hasSecondLine(*model->jobRow(index.row())) ? lineSpacing + secondLineHeight() : 0;
    return {0, 2 * verticalPadding + firstLineHeight(option) + secondLine};
}

std::optional<QString> QueueRowDelegate::toolTipAt(const QueueRules::Row& row, const QStyleOptionViewItem& option,
                                                   const QPoint& point) {
    // Works the layout out again instead of storing it, so it fits the row's current size. The
    // point must be in the same coordinates as the option's rectangle.
    const RowGeometry geometry = rowGeometry(row, option);
    if (const auto badge = QueueRules::badgeLook(row.badge); badge && geometry.badge.contains(point)) {
        return qs(badge->help);
    }
    if (row.model && geometry.pill.contains(point)) {
        return qs(*row.model);
    }
    return std::nullopt;
}

bool QueueRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const auto* model = static_cast<const QueueListModel*>(index.model());
    const QueueRules::Row* row = model->jobRow(index.row());
    const auto tip = row != nullptr ? toolTipAt(*row, option, event->pos()) : std::nullopt;
    if (!tip) {
        // Over a spot without a tip, one left from a neighbouring badge or pill is taken down. The
        // event still counts as handled, so the base class shows nothing of its own.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // The model's name and the review reason come from outside.
    QToolTip::showText(event->globalPos(), ViewStyle::plainToolTip(*tip), view);
    return true;
}

// ---- Sidebar ----

QueueSidebar::QueueSidebar(AppState& appState, FileRevealer revealer, int refreshIntervalMs, QWidget* parent)
    : QWidget(parent), appState_(appState), revealer_(std::move(revealer)), list_(new QTreeView(this)),
      model_(new QueueListModel(this)), jobsRefresh_(new RefreshThrottle(
                                            refreshIntervalMs, [this] { jobsChanged(); }, this)) {
    setObjectName(QStringLiteral("queueSidebar"));
    setMinimumWidth(280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_);

    list_->setObjectName(QStringLiteral("queueList"));
    // Must come before the selection model is connected below, because setting a model gives the
    // view a new selection model.
    list_->setModel(model_);
    list_->setItemDelegate(new QueueRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A tree without branches: unlike a list view, it measures only the row whose data changed.
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setIndentation(0);
    // Rows with a second line are higher than those without, so the view may not assume one
    // height.
    list_->setUniformRowHeights(false);
    list_->setDragEnabled(true);
    list_->setDragDropMode(QAbstractItemView::DragOnly);
    list_->setDefaultDropAction(Qt::CopyAction);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setMouseTracking(true);
    // Both are watched because key presses arrive at the view itself, mouse presses at its
    // viewport.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);

    connect(list_, &QWidget::customContextMenuRequested, this, &QueueSidebar::showContextMenu);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QueueSidebar::selectionMadeByUser);
    connect(&appState_, &AppState::jobsChanged, jobsRefresh_, &RefreshThrottle::request);
    connect(&appState_, &AppState::selectedJobIDChanged, this, [this] {
        // The rows are refreshed before the selection is looked up: a job that was just added and
        // selected needs its row first.
        jobsRefresh_->flush();
        showSelectionOfState();
    });
    // Fills the list right away, without waiting for the first change.
    jobsChanged();
}

// The preview's parent is the top-level window, so it would outlive the sidebar if it were not
// deleted here.
QueueSidebar::~QueueSidebar() { delete quickLook_; }

// The flag covers the update because moving or dropping rows can change the selection, which must
// not be taken for the user's choice. The state's selection is then shown again, now that its row
// may have moved, appeared or gone.
void QueueSidebar::jobsChanged() {
    syncing_ = true;
    model_->update(appState_.jobs());
    syncing_ = false;
    showSelectionOfState();
}

void QueueSidebar::showSelectionOfState() {
    const std::optional<Uuid>& selected = appState_.selectedJobID();
    const QModelIndex wanted = selected ? model_->indexOf(*selected) : QModelIndex();
    QItemSelectionModel* selection = list_->selectionModel();
    // Nothing is touched when the list already agrees with the state, which is the usual case
    // after a mere progress change.
    if (wanted.isValid() ? selection->isSelected(wanted) && selection->selectedIndexes().size() == 1
                         : !selection->hasSelection()) {
        return;
    }
    syncing_ = true;
    if (wanted.isValid()) {
        selection->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect);
    } else {
        // The selected job is not listed (or nothing is selected): no row is highlighted, and the
        // application state keeps its selection.
        selection->clear();
    }
    syncing_ = false;
}

// Carries the user's selection into the state. An empty selection becomes no job, and an unchanged
// one is not set again.
void QueueSidebar::selectionMadeByUser() {
    if (syncing_) {
        return;
    }
    std::optional<Uuid> chosen;
    const QModelIndexList rows = list_->selectionModel()->selectedIndexes();
    if (!rows.isEmpty()) {
        if (const QueueRules::Row* row = model_->jobRow(rows.front().row())) {
            chosen = row->id;
        }
    }
    if (chosen != appState_.selectedJobID()) {
        appState_.setSelectedJobID(chosen);
    }
}

std::unique_ptr<QMenu> QueueSidebar::rowContextMenu(const Job& job) {
    auto menu = std::make_unique<QMenu>(this);
    const Uuid id = job.id();
    const std::filesystem::path source = job.sourceURL;
    for (const QueueRules::Action action : QueueRules::contextMenuActions(job.status)) {
        QAction* item = menu->addAction(qs(QueueRules::actionTitle(action)));
        // The id and path are captured by value: the job list can change while the menu is open,
        // and a reference to the job could then dangle.
        connect(item, &QAction::triggered, this, [this, action, id, source] {
            switch (action) {
            case QueueRules::Action::retry:
                appState_.retry(id);
                break;
            case QueueRules::Action::cancel:
                appState_.cancel(id);
                break;
            case QueueRules::Action::quickLook:
                // Opens the video outright, where the space key would close it if it were already
                // shown.
                setQuickLookURL(source);
                break;
            case QueueRules::Action::showInFileManager:
                if (revealer_) {
                    revealer_(source);
                }
                break;
            }
        });
    }
    return menu;
}

void QueueSidebar::showContextMenu(const QPoint& position) {
    // A click below the last row gives row -1, for which jobRow() returns null, as it does for
    // headers; neither gets a menu.
    const QueueRules::Row* row = model_->jobRow(list_->indexAt(position).row());
    if (row == nullptr) {
        return;
    }
    const auto& jobs = appState_.jobs();
    // The row may lag behind the state because refreshes are throttled, so the job is looked up
    // afresh by its id and the menu offers what fits its current status. A job that is already
    // gone gets no menu.
    const auto job =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& candidate) { return candidate.id() == row->id; });
    if (job == jobs.end()) {
        return;
    }
    const std::unique_ptr<QMenu> menu = rowContextMenu(*job);
    // Blocks until the menu closes while events go on being handled, so neither row nor job may be
    // used after this call.
    menu->exec(list_->viewport()->mapToGlobal(position));
}

// Sets the previewed file, with nothing meaning closed. quickLookURL_ is what toggledQuickLook()
// decides by, so the preview should be opened and closed through here to keep the two in step.
void QueueSidebar::setQuickLookURL(std::optional<std::filesystem::path> url) {
    quickLookURL_ = std::move(url);
    QuickLookWindow* preview = quickLook_;
    if (!quickLookURL_) {
        if (preview != nullptr) {
            preview->dismiss();
        }
        return;
    }
    if (preview == nullptr) {
        preview = new QuickLookWindow(window());
        // A window closed by the user must clear the file too; otherwise the next press of the
        // space key would count as closing it, and nothing would open.
        connect(preview, &QuickLookWindow::closedByUser, this, [this] { quickLookURL_.reset(); });
        quickLook_ = preview;
    }
    // A file that is already shown is not loaded again.
    if (preview->file() != quickLookURL_) {
        preview->showFile(*quickLookURL_);
    }
}

void QueueSidebar::quickLookSelectedJob() {
    // Toggling is decided from the state's selection, not the list's, so it also works for a job
    // whose row is not highlighted.
    auto next = QueueRules::toggledQuickLook(quickLookURL_, appState_.jobs(), appState_.selectedJobID());
    if (next != quickLookURL_) {
        setQuickLookURL(std::move(next));
    }
}

bool QueueSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
        static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        // A right-click opens the row's menu (on an event of its own) and leaves the selection, and so
        // the detail, as it is.
        return true;
    }
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Space with a modifier is left to the list; the bare key is consumed, so the view does
        // not act on it as well.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            quickLookSelectedJob();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kl
