/*
 * Shows extracted frames as a row of clickable thumbnails and opens a clicked one in a sheet over
 * the window. setFrames copies the frames and rebuildThumbnails makes one button for each, which
 * remembers its index; a click hands that index to openPreview, which copies the frame and builds
 * the sheet from the copy. Thumbnails are decoded only as large as needed, while the sheet decodes
 * the picture in full. Whether the strip is open is held only in the disclosure button's checked
 * state, which also drives the visibility of the scroll area.
 */
#include "KinologApp/Views/FramesStripView.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/FramesStripRules.h"
#include "KinologApp/Views/PictureScaling.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <limits>

namespace kl {
namespace {

using ViewStyle::TextStyle;

constexpr int pictureWidth = FramesStripRules::thumbnailWidth;
constexpr int pictureHeight = FramesStripRules::thumbnailHeight;
constexpr int captionSpacing = 4;
constexpr double cornerRadius = 4;

// Used both to measure the caption in sizeHint and to draw it in paintEvent, so the reserved
// height fits the text.
QFont captionFont() { return ViewStyle::font(TextStyle::caption2, true); }

QFont titleFont() {
    QFont font = ViewStyle::font(TextStyle::subheadline);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

QImage decodeFrame(const ExtractedFrame& frame) {
    QImage image;
    // loadFromData is given its length as an int; data too long for one is not decoded, and the
    // image stays null.
    if (frame.jpegData.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        image.loadFromData(frame.jpegData.data(), static_cast<int>(frame.jpegData.size()), "JPEG");
    }
    return image;
}

FrameThumbnail::FrameThumbnail(const ExtractedFrame& frame, QWidget* parent)
    : QAbstractButton(parent), timecode_(ViewStyle::qs(frame.timecode.formatted())) {
    // Filling the box: scaled until both sides cover it, the rest cut off evenly. Made here, on this
    // thread, from the file decoded no larger than the box needs.
    const qreal ratio = devicePixelRatioF();
    // The box in device pixels: at a ratio of 2 it is 280 x 160, at 1.5 it is 210 x 120.
    const QSize box(qRound(pictureWidth * ratio), qRound(pictureHeight * ratio));
    picture_ = PictureScaling::coveringPicture(frame.jpegData, box);
    if (!picture_.isNull()) {
        // With the ratio set, a picture 280 pixels wide counts as 140 points again.
        picture_.setDevicePixelRatio(ratio);
    }
    setToolTip(ViewStyle::qs(FramesStripRules::thumbnailToolTip(frame)));
    setAccessibleName(timecode_);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

// The picture's box, a gap of 4 and one line of caption: with a font 13 high this is 140 x 97.
QSize FrameThumbnail::sizeHint() const {
    return {pictureWidth, pictureHeight + captionSpacing + QFontMetrics(captionFont()).height()};
}

void FrameThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, pictureWidth, pictureHeight);
    QPainterPath rounded;
    rounded.addRoundedRect(box, cornerRadius, cornerRadius);
    const QColor secondary = ViewStyle::color(ColorRole::secondary, palette());
    if (!picture_.isNull()) {
        // The clip must end with the picture, or the caption, which lies below the box, would be
        // cut away.
        painter.save();
        painter.setClipPath(rounded);
        painter.drawImage(box, picture_);
        painter.restore();
        QColor outline = secondary;
        outline.setAlphaF(secondary.alphaF() * 0.3f);
        painter.setPen(QPen(outline, 0.5));
        painter.drawPath(rounded);
    } else {
        // Without a picture the box gets a faint fill and a warning symbol, 20 x 20 in the middle,
        // at (60, 30).
        QColor fill = secondary;
        fill.setAlphaF(secondary.alphaF() * 0.2f);
        painter.fillPath(rounded, fill);
        const QRect symbol(pictureWidth / 2 - 10, pictureHeight / 2 - 10, 20, 20);
        ViewStyle::symbolIcon("exclamationmark.triangle", secondary).paint(&painter, symbol);
    }
    painter.setFont(captionFont());
    painter.setPen(secondary);
    painter.drawText(QRect(0, pictureHeight + captionSpacing, pictureWidth, height() - pictureHeight - captionSpacing),
                     Qt::AlignHCenter | Qt::AlignTop, timecode_);
}

// Being checkable, the button flips its own state on a click; checked means open.
DisclosureButton::DisclosureButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFont(titleFont());
    setCursor(Qt::PointingHandCursor);
}

QSize DisclosureButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // From the left: arrow 12, gap 6, symbol 16, gap 6, then the text and 4 to spare. The same
    // sums give the 18 and 40 at which paintEvent places the symbol and the text, so change both
    // together.
    return {12 + 6 + 16 + 6 + metrics.horizontalAdvance(text()) + 4, std::max(20, metrics.height() + 4)};
}

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int middle = height() / 2;
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = QRect(0, middle - 6, 12, 12);
    style()->drawPrimitive(isChecked() ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight, &arrow,
                           &painter, this);
    ViewStyle::symbolIcon("film.stack", ViewStyle::color(ColorRole::primary, palette()))
        .paint(&painter, QRect(18, middle - 8, 16, 16));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(40, 0, width() - 40, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// Uses the frame only while constructing: the texts and the decoded picture go into child widgets,
// and no reference to the frame is kept.
FramePreviewSheet::FramePreviewSheet(const ExtractedFrame& frame, std::size_t index, std::size_t count, QWidget* parent)
    : QDialog(parent), title_(new QLabel(this)), size_(new QLabel(this)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(ViewStyle::qs(FramesStripRules::previewTitle(index, count, frame)));
    setMinimumSize(640, 480);

    // Plain text keeps the label from interpreting its content as markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setText(ViewStyle::qs(FramesStripRules::previewTitle(index, count, frame)));
    title_->setFont(ViewStyle::font(TextStyle::headline));
    size_->setTextFormat(Qt::PlainText);
    size_->setText(ViewStyle::qs(FramesStripRules::pixelSize(frame)));
    size_->setFont(ViewStyle::font(TextStyle::caption, true));
    QPalette secondary = size_->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, palette()));
    size_->setPalette(secondary);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    // Buttons in a dialog are auto-default otherwise, and Enter could then trigger this one.
    done->setAutoDefault(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject); // Escape rejects as well

    auto* header = new QHBoxLayout;
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(size_);
    header->addWidget(done);

    auto* area = new QStackedWidget(this);
    const QImage image = decodeFrame(frame);
    // Decides which single page the area gets, the picture or the failure message, and is what
    // decoded() reports.
    decoded_ = !image.isNull();
    if (decoded_) {
        auto* picture = new ScaledImageView(area);
        picture->setObjectName(QStringLiteral("framePicture"));
        picture->setImage(image);
        area->addWidget(picture);
    } else {
        auto* failure = new QWidget(area);
        auto* column = new QVBoxLayout(failure);
        column->addStretch(1);
        auto* symbol = new SymbolView(40, failure);
        symbol->setSymbol("exclamationmark.triangle", ColorRole::primary);
        column->addWidget(symbol, 0, Qt::AlignHCenter);
        auto* message = new QLabel(QStringLiteral("Could not decode JPEG"), failure);
        message->setObjectName(QStringLiteral("decodeFailure"));
        column->addWidget(message, 0, Qt::AlignHCenter);
        column->addStretch(1);
        area->addWidget(failure);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* headerBox = new QWidget(this);
    // Installing the layout also makes headerBox the parent of the labels and the button, which
    // were created as children of the sheet.
    headerBox->setLayout(header);
    layout->addWidget(headerBox);
    layout->addWidget(makeDivider(this));
    layout->addWidget(area, 1);
}

QString FramePreviewSheet::titleText() const { return title_->text(); }

QString FramePreviewSheet::sizeText() const { return size_->text(); }

FramesStripView::FramesStripView(const std::vector<ExtractedFrame>& frames, QWidget* parent)
    : QWidget(parent), disclosure_(new DisclosureButton(this)), scroll_(new QScrollArea(this)),
      row_(new QWidget(scroll_)), rowLayout_(new QHBoxLayout(row_)) {
    // Matches the scroll area, which is not hidden at first; from here on the toggled signal keeps
    // the two together.
    disclosure_->setChecked(true);
    connect(disclosure_, &QAbstractButton::toggled, scroll_, &QWidget::setVisible);

    rowLayout_->setContentsMargins(4, 8, 4, 8);
    rowLayout_->setSpacing(12);
    rowLayout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll_->setWidget(row_);
    // The row keeps its own size and may be wider than the view, so rebuildThumbnails has to
    // resize it itself.
    scroll_->setWidgetResizable(false);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The bar is always there, so the fixed height set in rebuildThumbnails can always include it.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 0);
    layout->setSpacing(2);
    layout->addWidget(disclosure_, 0, Qt::AlignLeft);
    layout->addWidget(scroll_);
    setFrames(frames);
}

void FramesStripView::setFrames(const std::vector<ExtractedFrame>& frames) {
    // Equal frames are skipped only when thumbnails exist. When the constructor passes an empty
    // list, it equals the empty frames_, yet the title and the height still have to be set.
    if (!thumbnails_.empty() && frames == frames_) {
        return;
    }
    frames_ = frames;
    disclosure_->setText(label());
    disclosure_->setAccessibleName(label());
    disclosure_->updateGeometry();
    rebuildThumbnails();
}

void FramesStripView::rebuildThumbnails() {
    // Deleted at once and not later, so that the old thumbnails have left the layout before the
    // row is measured.
    for (FrameThumbnail* thumbnail : thumbnails_) {
        delete thumbnail;
    }
    thumbnails_.clear();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        auto* thumbnail = new FrameThumbnail(frames_[i], row_);
        // The index stays valid because the thumbnails are rebuilt whenever frames_ is replaced.
        connect(thumbnail, &QAbstractButton::clicked, this, [this, i] { openPreview(i); });
        rowLayout_->addWidget(thumbnail);
        // A widget added to a row already on screen would be shown only once the event loop comes
        // round, and until then the row's layout leaves it out of the row's size: shown now, every
        // thumbnail counts when the row is measured below.
        thumbnail->show();
        thumbnails_.push_back(thumbnail);
    }
    row_->adjustSize();
    // As high as one thumbnail with its timecode and the row's padding, whatever the row held before.
    const QMargins padding = rowLayout_->contentsMargins();
    // Every thumbnail has the same height, so the first one speaks for all; an empty strip counts
    // 0.
    const int thumbnailHeight = thumbnails_.empty() ? 0 : thumbnails_.front()->height();
    // With padding of 8 and 8, a thumbnail 97 high and a scroll bar of 14, the height is 127.
    scroll_->setFixedHeight(padding.top() + thumbnailHeight + padding.bottom() +
                            scroll_->horizontalScrollBar()->sizeHint().height());
}

bool FramesStripView::expanded() const { return disclosure_->isChecked(); }

// Goes through the button, whose toggled signal then shows or hides the scroll area.
void FramesStripView::setExpanded(bool expanded) { disclosure_->setChecked(expanded); }

QString FramesStripView::label() const { return ViewStyle::qs(FramesStripRules::label(frames_.size())); }

void FramesStripView::openPreview(std::size_t index) {
    if (index >= frames_.size()) {
        return;
    }
    // Holds a copy of the frame, so preview() still describes the open sheet after setFrames has
    // replaced the strip's frames.
    preview_ = PreviewItem{Uuid::random(), index, frames_[index]};
    auto* sheet = new FramePreviewSheet(preview_->frame, index, frames_.size(), window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Clears preview_ only if it still belongs to this sheet: when a newer preview has taken its
    // place, the ids differ and the newer one stays.
    connect(sheet, &QDialog::finished, this, [this, id = preview_->id] {
        if (preview_ && preview_->id == id) {
            preview_.reset();
        }
    });
    // A QPointer, which becomes null when the sheet deletes itself on closing, so previewSheet()
    // does not dangle.
    sheet_ = sheet;
    // Returns at once, unlike exec(); the finished handler above does the clearing up.
    sheet->open();
}

} // namespace kl
