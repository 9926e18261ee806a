/*
 * Draws the rows of the library list and answers the tooltips over their markers. A paint reads
 * the row's data from the model index, asks for its thumbnail, and either copies a ready picture
 * from a cache or draws a new one through paintRow and stores it. Layout is worked out in one
 * place, geometry, which both the drawing and the tooltip lookup call, so hover areas match what
 * is on screen. A row whose thumbnail is still loading is remembered and repainted when the loader
 * reports back. Fonts and line heights are shared by measuring and drawing, so the two must go on
 * using the same font for the same text.
 */
#include "KinologApp/Library/LibraryRowDelegate.h"

#include "KLCore/TextUtilities.h"
#include "KinologApp/Library/LibraryThumbnails.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QChar>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kl {
namespace {

using LibraryRowRules::RowContent;
using ViewStyle::qs;
using ViewStyle::TextStyle;

constexpr int sideInset = 10;
constexpr int verticalInset = 4;
constexpr int thumbnailWidth = 84;
constexpr int thumbnailHeight = 56;
constexpr int thumbnailRadius = 6;
constexpr int placeholderSymbolSize = 18;
constexpr int badgeInset = 4;
constexpr int badgePaddingX = 4;
constexpr int badgePaddingY = 1;
constexpr int badgeRadius = 3;
constexpr int columnSpacing = 12;
constexpr int lineSpacing = 5;
constexpr int itemSpacing = 6;
constexpr int markerSize = 14;
// Three places depend on this: the height rowHeight reserves, the amount of text summaryInView
// keeps, and the line at which summaryLines elides.
constexpr int summaryMaxLines = 2;
constexpr int chipPaddingX = 7;
constexpr int chipPaddingY = 2;
constexpr int chipRadius = 5;
constexpr int swatchSize = 14;
constexpr int swatchSpacing = 3;
constexpr int swatchRadius = 3;

// The fonts of the rows, made once: making a font is far slower than drawing a row.
struct RowFonts {
    QFont fileName;
    QFont caption2;
    QFont callout;
    QFont badge;
    int titleHeight = 0;
    int summaryLineHeight = 0;
    int chipHeight = 0;
    int tagHeight = 0;
};

const RowFonts& rowFonts() {
    // Built on the first call and kept for the rest of the process, so that call must come after
    // the application object exists, as fonts and their metrics need it. A later change of the
    // application font does not reach these copies.
    static const RowFonts fonts = [] {
        RowFonts made;
        made.fileName = ViewStyle::font(TextStyle::subheadline, true);
        made.caption2 = ViewStyle::font(TextStyle::caption2);
        made.callout = ViewStyle::font(TextStyle::callout);
        // Nine points against the body's thirteen, with figures of one width.
        made.badge = ViewStyle::font(TextStyle::body, true);
        made.badge.setPointSizeF(ViewStyle::font(TextStyle::body).pointSizeF() * 9.0 / 13.0);
        made.badge.setWeight(QFont::Medium);
        // The tallest of name, match text and marker sets the line's height, so centring a marker
        // in it never gives a negative offset.
        made.titleHeight =
            std::max({QFontMetrics(made.fileName).height(), QFontMetrics(made.caption2).height(), markerSize});
        made.summaryLineHeight = QFontMetrics(made.callout).height();
        made.chipHeight = QFontMetrics(made.caption2).height() + 2 * chipPaddingY;
        made.tagHeight = std::max(made.chipHeight, swatchSize);
        return made;
    }();
    return fonts;
}

// Multiplies the alpha the color already has: one at 0.5 given an opacity of 0.5 ends at 0.25.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

// Where the texts of a row in `rect` go across: from `left` up to `right` (exclusive).
struct TextColumn {
    int left = 0;
    int right = 0;
};

// For a row 400 wide at x 0, left is 10 + 84 + 12 = 106 and right is 390, leaving 284 for text.
// The maximum keeps the width at zero, never below, in a row narrower than its thumbnail. The edge
// is left plus width because QRect::right() is one less.
TextColumn textColumn(const QRect& rect) {
    const int left = rect.left() + sideInset + thumbnailWidth + columnSpacing;
    return {left, std::max(left, rect.left() + rect.width() - sideInset)};
}

// The white space that the layout can hang at the end of a line and that the row's second line
// trims away at its start.
bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of the UTF-8 sequence that starts at `at`: its lead byte and the continuation bytes
// it announces, as far as they are there. A stray byte stands alone, as the decoder reads it.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t announced = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t length = 1;
    while (length < announced && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

// A character that takes no room on a line: a zero-width one or a combining mark. A sequence that
// is not a well-formed code point reads as a replacement character, which takes room.
bool takesNoWidth(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const auto lead = byte(0);
    // C0 and C1 could only start overlong forms, and leads above F4 would exceed the last code
    // point, U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4) {
        return false; // ASCII takes room; so does a stray byte
    }
    const std::size_t announced = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (length != announced) {
        return false;
    }
    // The shift leaves just the payload bits of the lead byte. For CC 81 the mask is 1F, so the
    // lead gives 0C, and the next byte makes it 0x301, a combining accent that takes no room.
    char32_t code = lead & (0x7F >> announced);
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
    // decodes to 0, below 0x800, and so is refused as overlong.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return false;
    }
    switch (QChar::category(code)) {
    // Spacing combining marks are left to the default case, since they do widen the line. The
    // format category covers characters such as the zero-width joiner.
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return true;
    default:
        return false;
    }
}

void paintThumbnail(QPainter& painter, const LibraryRowDelegate::Geometry& geometry, const RowContent& row,
                    const std::optional<QImage>& image, const QPalette& palette) {
    const QRectF frame(geometry.thumbnail);
    QPainterPath rounded;
    rounded.addRoundedRect(frame, thumbnailRadius, thumbnailRadius);
    painter.save();
    // The clip rounds the corners of picture and placeholder alike. It is undone by the restore
    // before the badge is drawn.
    painter.setClipPath(rounded);
    if (image && !image->isNull()) {
        // Filled with the aspect ratio kept, the overflow cropped equally on both sides.
        const double scale = std::max(frame.width() / image->width(), frame.height() / image->height());
        // The part of the image that is visible, in image pixels. A 1600 x 900 picture in the 84 x
        // 56 frame is scaled by 56 / 900, so 1350 x 900 of it shows and 125 pixels are cropped on
        // the left and on the right.
        const QSizeF shown(frame.width() / scale, frame.height() / scale);
        const QRectF source(QPointF((image->width() - shown.width()) / 2, (image->height() - shown.height()) / 2),
                            shown);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(frame, *image, source);
    } else {
        const QColor secondary = ViewStyle::color(ColorRole::secondary, palette);
        QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
        gradient.setColorAt(0, withOpacity(secondary, 0.25));
        gradient.setColorAt(1, withOpacity(secondary, 0.10));
        painter.fillRect(frame, gradient);
        // QRect::center() rounds down for even sizes, hence the added 1: with the left edge at 0
        // the center is 41, and 41 - 9 + 1 = 33 is exactly (84 - 18) / 2.
        const QRect symbol(geometry.thumbnail.center().x() - placeholderSymbolSize / 2 + 1,
                           geometry.thumbnail.center().y() - placeholderSymbolSize / 2 + 1, placeholderSymbolSize,
                           placeholderSymbolSize);
        ViewStyle::symbolIcon("film", withOpacity(secondary, 0.5)).paint(&painter, symbol);
    }
    painter.restore();

    // The badge shows whatever the picture's state.
    QPainterPath badge;
    badge.addRoundedRect(QRectF(geometry.badge), badgeRadius, badgeRadius);
    painter.fillPath(badge, QColor::fromRgbF(0, 0, 0, 0.65f));
    painter.setFont(rowFonts().badge);
    painter.setPen(Qt::white);
    // Only a duration of absurd length is cut short.
    const QRect text = geometry.badge.adjusted(badgePaddingX, 0, -badgePaddingX, 0);
    const QString duration = qs(row.durationText);
    const QFontMetricsF metrics(rowFonts().badge);
    // geometry rounds the badge's width up to hold the whole text, so eliding starts only when the
    // width has hit its cap of 76, which leaves 68 for the text. The half pixel absorbs fractional
    // advances.
    painter.drawText(text, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip,
                     metrics.horizontalAdvance(duration) <= text.width() + 0.5
                         ? duration
                         : metrics.elidedText(duration, Qt::ElideRight, text.width()));
}

void paintChip(QPainter& painter, const QRect& chip, const QString& text, const QPalette& palette) {
    const QColor secondary = ViewStyle::color(ColorRole::secondary, palette);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(chip), chipRadius, chipRadius);
    painter.fillPath(shape, withOpacity(secondary, 0.15));
    painter.setFont(rowFonts().caption2);
    painter.setPen(secondary);
    // The text arrives already elided by geometry, measured in this same font; another font here
    // would overflow the chip or leave it loose.
    painter.drawText(chip.adjusted(chipPaddingX, 0, -chipPaddingX, 0), Qt::AlignCenter | Qt::TextSingleLine, text);
}

void paintSwatch(QPainter& painter, const QRect& swatch, const LibraryRowRules::SwatchColor& color,
                 const QPalette& palette) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(swatch), swatchRadius, swatchRadius);
    // Adding 0.5 rounds to the nearest step, so an opacity of 0.5 becomes 128. The opacity must
    // lie between 0 and 1, as QColor takes an alpha outside 0 to 255 for an invalid color.
    painter.fillPath(shape, QColor(color.red, color.green, color.blue, static_cast<int>(color.opacity * 255 + 0.5)));
    // The border lies inside the edge.
    QPainterPath border;
    // A pen half a pixel wide reaches a quarter pixel to each side of its path, so moving the path
    // in by a quarter puts the outer edge of the stroke on the swatch's edge. The radius shrinks
    // by as much to stay concentric.
    border.addRoundedRect(QRectF(swatch).adjusted(0.25, 0.25, -0.25, -0.25), swatchRadius - 0.25, swatchRadius - 0.25);
    painter.setPen(QPen(withOpacity(ViewStyle::color(ColorRole::primary, palette), 0.12), 0.5));
    // drawPath also fills with the current brush, which would cover the color just painted.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(border);
}

} // namespace

// The view becomes the parent and so owns the delegate. Without thumbnails the rows still work and
// show the placeholder.
LibraryRowDelegate::LibraryRowDelegate(LibraryThumbnails* thumbnails, QAbstractItemView* view)
    : QStyledItemDelegate(view), thumbnails_(thumbnails), view_(view) {
    if (thumbnails != nullptr) {
        connect(thumbnails, &LibraryThumbnails::thumbnailLoaded, this, &LibraryRowDelegate::thumbnailLoaded);
    }
}

int LibraryRowDelegate::rowHeight() {
    const RowFonts& fonts = rowFonts();
    // Room for two summary lines, so that every row has one height.
    const int text =
        fonts.titleHeight + lineSpacing + summaryMaxLines * fonts.summaryLineHeight + lineSpacing + fonts.tagHeight;
    return 2 * verticalInset + std::max(thumbnailHeight, text);
}

// Shortens a summary before any text layout sees it, so the cost of a row depends on its width and
// not on the length of the summary. The bound assumes no character that takes room is narrower
// than a pixel.
std::string LibraryRowDelegate::summaryInView(std::string_view summary, int width) {
    // Two lines of characters a pixel wide, the white space that ends the first, and one character
    // more, so that what is cut off is still elided; in a column of hardly any width, still a few
    // whole characters.
    const std::size_t line = static_cast<std::size_t>(std::max(width, 0)) + 1;
    // For a width of 284, line is 285 and room is 3 * 285 + 1 = 856 characters. For a width of 0
    // the sum would be 4, so the minimum of 32 applies.
    const std::size_t room = std::max<std::size_t>(static_cast<std::size_t>(summaryMaxLines + 1) * line + 1, 32);
    // Compares bytes with characters, which is enough: a character takes at least one byte, so a
    // text this short cannot hold more than room of them.
    if (summary.size() <= room) {
        return std::string(summary);
    }
    std::string kept;
    std::size_t characters = 0; // kept that take room
    std::size_t spaces = 0;     // of the run of white space that `kept` ends with
    std::size_t marks = 0;      // kept without width since the last character kept that takes room
    std::size_t passedOver = 0;
    std::size_t at = 0;
    // The limit on what is passed over bounds the scan as well; otherwise a long run of skipped
    // marks or spaces would be read to its end without the character count moving.
    while (at < summary.size() && characters < room && passedOver < passedOverLimit) {
        const std::size_t length = sequenceLength(summary, at);
        // Marks leave the count of spaces alone, so white space with zero-width characters strewn
        // in it still counts as one run.
        if (takesNoWidth(summary, at, length)) {
            // More of them would only pile up on the same place.
            if (marks++ >= marksKept) {
                ++passedOver;
            } else {
                kept.append(summary.substr(at, length));
            }
            at += length;
            continue;
        }
        if (isLineSpace(summary[at])) {
            // A line's width of white space hides whatever more of it follows.
            if (spaces++ >= line) {
                ++passedOver;
                ++at;
                continue;
            }
        } else {
            spaces = 0;
        }
        marks = 0;
        kept.append(summary.substr(at, length));
        ++characters;
        at += length;
    }
    // Everything was read, so no ellipsis is added, even if surplus marks or spaces were dropped
    // on the way.
    if (at == summary.size()) {
        return kept;
    }
    // The last character kept may lack the marks that follow it.
    const std::size_t shown = text::graphemeCount(kept);
    kept = text::graphemePrefix(kept, shown > 0 ? shown - 1 : 0);
    kept += "\xE2\x80\xA6"; // …
    return kept;
}

std::vector<QString> LibraryRowDelegate::summaryLines(const QString& summary, int width) {
    const QFont& font = rowFonts().callout;
    QString prepared = summary;
    // QTextLayout breaks lines at the line separator, not at a newline character. The pair has to
    // be replaced first, or it would turn into two breaks and leave an empty line.
    prepared.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);
    prepared.replace(QLatin1Char('\r'), QChar::LineSeparator);
    const auto flattened = [](QString line) { return line.replace(QChar::LineSeparator, QLatin1Char(' ')).trimmed(); };

    std::vector<QString> lines;
    QTextLayout layout(prepared, font);
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    while (static_cast<int>(lines.size()) < summaryMaxLines) {
        // The layout calls have a fixed order: a line gets its width before its text length is
        // read and before the next line is created, because the width decides where the line ends.
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        // The last line takes all the remaining text, not just what the layout fitted on it, so
        // that elidedText sees the excess and ends the line with an ellipsis. Later line breaks
        // become spaces.
        if (static_cast<int>(lines.size()) + 1 == summaryMaxLines) {
            lines.push_back(
                QFontMetrics(font).elidedText(flattened(prepared.mid(line.textStart())), Qt::ElideRight, width));
        } else {
            lines.push_back(flattened(prepared.mid(line.textStart(), line.textLength())));
        }
    }
    layout.endLayout();
    return lines;
}

// Depends only on the row and the rectangle, apart from the shared fonts. Rectangles come out in
// the order of the row's items and stop where room runs out, so index i means the same item in
// both lists, but the geometry's lists may be shorter.
LibraryRowDelegate::Geometry LibraryRowDelegate::geometry(const RowContent& row, const QRect& rect) {
    const RowFonts& fonts = rowFonts();
    Geometry geometry;
    const int top = rect.top() + verticalInset;
    geometry.thumbnail = QRect(rect.left() + sideInset, top, thumbnailWidth, thumbnailHeight);

    const QFontMetricsF badgeMetrics(fonts.badge);
    const int badgeHeight = static_cast<int>(std::ceil(badgeMetrics.height())) + 2 * badgePaddingY;
    const int badgeWidth =
        std::min(static_cast<int>(std::ceil(badgeMetrics.horizontalAdvance(qs(row.durationText)))) + 2 * badgePaddingX,
                 thumbnailWidth - 2 * badgeInset);
    geometry.badge =
        QRect(geometry.thumbnail.left() + badgeInset,
              geometry.thumbnail.top() + thumbnailHeight - badgeInset - badgeHeight, badgeWidth, badgeHeight);

    const auto [left, right] = textColumn(rect);
    const int width = right - left;

    // Title line: the name gives way to the match text and the markers.
    const int titleHeight = fonts.titleHeight;
    const QFontMetrics captionMetrics(fonts.caption2);
    const QString match = row.matchText ? qs(*row.matchText) : QString();
    const int matchWidth = row.matchText ? captionMetrics.horizontalAdvance(match) : 0;
    // Room taken from the name: with a match text 40 wide and two markers this is 46 + 40 = 86,
    // which leaves 198 of a 284 wide column.
    const int extras = (row.matchText ? itemSpacing + matchWidth : 0) +
                       static_cast<int>(row.markers.size()) * (itemSpacing + markerSize);
    const int nameRoom = std::max(0, width - extras);
    const QFontMetrics nameMetrics(fonts.fileName);
    geometry.shownFileName = nameMetrics.elidedText(qs(row.fileName), Qt::ElideMiddle, nameRoom);
    const int nameWidth = std::min(nameRoom, nameMetrics.horizontalAdvance(geometry.shownFileName));
    geometry.fileName = QRect(left, top, nameWidth, titleHeight);
    // In a column too narrow for them, what does not fit is left out rather than drawn outside.
    int x = left + nameWidth;
    // When the match text does not fit, its rectangle stays null, which paintRow checks, and the
    // markers may use the space instead.
    if (row.matchText && x + itemSpacing + matchWidth <= right) {
        x += itemSpacing;
        geometry.matchText = QRect(x, top, matchWidth, titleHeight);
        x += matchWidth;
    }
    for (std::size_t i = 0; i < row.markers.size() && x + itemSpacing + markerSize <= right; ++i) {
        x += itemSpacing;
        geometry.markers.emplace_back(x, top + (titleHeight - markerSize) / 2, markerSize, markerSize);
        x += markerSize;
    }
    int y = top + titleHeight;

    // Without a summary the tag line moves up beneath the title, while the row keeps the height
    // rowHeight gave it.
    if (row.summary) {
        geometry.shownSummary = summaryLines(qs(summaryInView(*row.summary, width)), width);
        y += lineSpacing;
        for (std::size_t i = 0; i < geometry.shownSummary.size(); ++i) {
            geometry.summaryLines.emplace_back(left, y, width, fonts.summaryLineHeight);
            y += fonts.summaryLineHeight;
        }
    }

    // Tag line: the chips, then the swatches, as many as fit.
    y += lineSpacing;
    x = left;
    bool full = false;
    for (const std::string& chip : row.chips) {
        const QString text = qs(chip);
        const int textRoom = right - x - 2 * chipPaddingX;
        const QString shown = captionMetrics.elidedText(text, Qt::ElideRight, std::max(0, textRoom));
        // A chip cut down to the ellipsis alone tells nothing, so it is dropped and the line ends
        // there.
        if (shown.isEmpty() || (shown != text && shown.size() < 2)) {
            full = true;
            break;
        }
        const int chipWidth = captionMetrics.horizontalAdvance(shown) + 2 * chipPaddingX;
        geometry.chips.emplace_back(x, y + (fonts.tagHeight - fonts.chipHeight) / 2, chipWidth, fonts.chipHeight);
        geometry.shownChips.push_back(shown);
        x += chipWidth + itemSpacing;
        // A shortened chip has used up the room, so neither further chips nor swatches follow it.
        if (shown != text) {
            full = true;
            break;
        }
    }
    if (!full) {
        for (std::size_t i = 0; i < row.swatches.size() && x + swatchSize <= right; ++i) {
            geometry.swatches.emplace_back(x, y + (fonts.tagHeight - swatchSize) / 2, swatchSize, swatchSize);
            x += swatchSize + swatchSpacing;
        }
    }
    return geometry;
}

// Knows nothing of the model or the cache and draws wherever option.rect lies, which lets paint
// aim it at a pixmap with the rectangle at the origin. It draws no background.
void LibraryRowDelegate::paintRow(QPainter& painter, const QStyleOptionViewItem& option, const RowContent& row,
                                  const std::optional<QImage>& thumbnail) {
    const RowFonts& fonts = rowFonts();
    const Geometry geometry = LibraryRowDelegate::geometry(row, option.rect);
    const QPalette& palette = option.palette;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintThumbnail(painter, geometry, row, thumbnail, palette);

    // Every text is drawn as plain text: names and summaries come from files and models.
    const int line = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    painter.setFont(fonts.fileName);
    painter.setPen(ViewStyle::color(ColorRole::primary, palette));
    painter.drawText(geometry.fileName, line, geometry.shownFileName);
    if (row.matchText && !geometry.matchText.isNull()) {
        painter.setFont(fonts.caption2);
        painter.setPen(ViewStyle::color(ColorRole::green, palette));
        painter.drawText(geometry.matchText, line, qs(*row.matchText));
    }
    for (std::size_t i = 0; i < row.markers.size() && i < geometry.markers.size(); ++i) {
        const LibraryRowRules::Marker& marker = row.markers[i];
        ViewStyle::symbolIcon(marker.symbol, ViewStyle::color(marker.color, palette))
            .paint(&painter, geometry.markers[i]);
    }
    painter.setFont(fonts.callout);
    painter.setPen(ViewStyle::color(ColorRole::primary, palette));
    // Marks piled on a letter stay within the summary's lines, off the file name and the tags.
    QRect summaryArea;
    for (const QRect& summaryLine : geometry.summaryLines) {
        summaryArea |= summaryLine;
    }
    painter.save();
    // Intersecting keeps a clip the caller may have set. With no summary lines the area is empty,
    // but then nothing is drawn under it either.
    painter.setClipRect(summaryArea, Qt::IntersectClip);
    for (std::size_t i = 0; i < geometry.summaryLines.size(); ++i) {
        painter.drawText(geometry.summaryLines[i], line, geometry.shownSummary[i]);
    }
    painter.restore();
    for (std::size_t i = 0; i < geometry.chips.size(); ++i) {
        paintChip(painter, geometry.chips[i], geometry.shownChips[i], palette);
    }
    for (std::size_t i = 0; i < geometry.swatches.size(); ++i) {
        paintSwatch(painter, geometry.swatches[i], row.swatches[i], palette);
    }
    painter.restore();
}

void LibraryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant value = index.data(LibraryRowDataRole);
    // Rows carrying other data get the standard drawing. The check is also what makes the cast
    // below valid, and `data` points into `value`, which must therefore outlive it.
    if (value.metaType() != QMetaType::fromType<LibraryRowData>()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const auto& data = *static_cast<const LibraryRowData*>(value.constData());
    const std::filesystem::path posterURL = data.sidecar.posterURL();

    std::optional<QImage> thumbnail;
    if (thumbnails_) {
        thumbnail = thumbnails_->request(posterURL, data.sidecar.sourceVideoURL());
        // Only a load in progress is waited for. The persistent index follows the row if others
        // are inserted or moved meanwhile, and turns invalid if the row is removed.
        if (!thumbnail && thumbnails_->state(posterURL) == LibraryThumbnails::State::loading) {
            waiting_.insert(LibraryThumbnails::key(posterURL), QPersistentModelIndex(index));
        }
    }

    // The list's own background for the row (alternating, hovered), without its text.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    // Painted afresh each time and kept out of the cached picture, so hovering or a change of
    // alternating color does not call for a new one.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    const qreal scale = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    // Holds what the picture depends on. The image's cache key sets a row drawn with the
    // placeholder (0) apart from the same row with its thumbnail, while the position is left out
    // so that scrolling reuses pictures.
    DrawnRow key{LibraryRowRules::content(data.sidecar, data.matchPercent), option.rect.size(), scale,
                 thumbnail ? thumbnail->cacheKey() : 0, option.palette.cacheKey()};
    if (key.content.summary) {
        const TextColumn column = textColumn(option.rect);
        // Cut before the lookup, so that a very long summary is neither compared nor stored in
        // full. The width comes from the same textColumn that geometry uses.
        key.content.summary = summaryInView(*key.content.summary, column.right - column.left);
    }
    if (const QPixmap* drawn = drawnRows_.object(key)) {
        painter->drawPixmap(option.rect.topLeft(), *drawn);
        return;
    }
    // Sized in device pixels: a 400 x 70 row at scale 2 gets 800 x 140. Setting the ratio
    // afterwards lets paintRow keep working in logical units.
    auto picture = std::make_unique<QPixmap>(option.rect.size() * scale);
    picture->setDevicePixelRatio(scale);
    // A new pixmap has undefined content, and the background already painted has to show through.
    picture->fill(Qt::transparent);
    {
        // The inner block ends this painter before the pixmap is drawn from.
        QPainter onPicture(picture.get());
        QStyleOptionViewItem at = option;
        at.rect = QRect(QPoint(0, 0), option.rect.size());
        paintRow(onPicture, at, key.content, thumbnail);
    }
    // Drawn before it goes into the cache, because insert takes ownership and deletes the picture
    // at once if its cost exceeds the cache's limit.
    painter->drawPixmap(option.rect.topLeft(), *picture);
    // Its cost in kibibytes: four bytes a pixel, and the texts of the key, which a sidecar makes as
    // long as it likes.
    const RowContent& shown = key.content;
    const auto length = [](const auto& text) -> std::size_t { return text ? text->size() : 0; };
    std::size_t texts = shown.fileName.size() + shown.durationText.size() + length(shown.matchText) +
                        length(shown.summary) + shown.posterURL.native().size() +
                        (shown.sourceVideoURL ? shown.sourceVideoURL->native().size() : 0);
    for (const std::string& chip : shown.chips) {
        texts += chip.size();
    }
    const auto pixels = static_cast<std::size_t>(picture->width()) * static_cast<std::size_t>(picture->height());
    // An 800 x 140 picture is 448000 bytes, a cost of 437 before texts. The minimum of 1 makes
    // even a tiny picture count towards the limit.
    const auto cost = static_cast<qsizetype>(std::max<std::size_t>(1, (4 * pixels + texts) / 1024));
    drawnRows_.insert(key, picture.release(), cost);
}

// The width is the least that shows the thumbnail, 2 * 10 + 84 + 12 = 116, with no room asked for
// text. The height ignores the index, as rows are equally high.
QSize LibraryRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {2 * sideInset + thumbnailWidth + columnSpacing, rowHeight()};
}

// The point and the rectangle must share one coordinate system. Markers left out for lack of room
// have no rectangle and so give no tip.
std::optional<QString> LibraryRowDelegate::toolTipAt(const RowContent& row, const QRect& rect, const QPoint& point) {
    const Geometry geometry = LibraryRowDelegate::geometry(row, rect);
    for (std::size_t i = 0; i < row.markers.size() && i < geometry.markers.size(); ++i) {
        if (geometry.markers[i].contains(point)) {
            return qs(row.markers[i].help);
        }
    }
    return std::nullopt;
}

bool LibraryRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QVariant value = index.data(LibraryRowDataRole);
    std::optional<QString> tip;
    if (value.metaType() == QMetaType::fromType<LibraryRowData>()) {
        const auto& data = *static_cast<const LibraryRowData*>(value.constData());
        tip = toolTipAt(LibraryRowRules::content(data.sidecar, data.matchPercent), option.rect, event->pos());
    }
    if (!tip) {
        // Takes away a tip still showing from a marker the pointer has just left. Returning true
        // keeps the event from being handled further as a tooltip.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), ViewStyle::plainToolTip(*tip), view);
    return true;
}

void LibraryRowDelegate::thumbnailLoaded(const QString& posterPath, const QImage& image) {
    // take also removes the entry, so a load is answered once, whether it succeeded or not. An
    // unknown path yields an invalid index, which the next check stops.
    const QPersistentModelIndex index = waiting_.take(posterPath);
    if (!image.isNull() && index.isValid() && view_) {
        // The image is not drawn from here: the update leads to another paint, which requests the
        // thumbnail again. After a null image nothing is repainted and the placeholder stays.
        view_->update(index);
    }
}

} // namespace kl
