#pragma once

#include "KLCore/Models/Job.h"
#include "KLCore/Uuid.h"

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <optional>
#include <vector>

class QLabel;
class QHBoxLayout;
class QScrollArea;

namespace kl {

// The frame that the preview sheet shows; a new id for every click.
struct PreviewItem {
    Uuid id;
    std::size_t index = 0;
    ExtractedFrame frame;
};

// The picture of a frame, or a null image when its bytes are not a JPEG that decodes.
QImage decodeFrame(const ExtractedFrame& frame);

// One frame in the strip: its picture filling 140 x 80 points and its timecode below.
class FrameThumbnail final : public QAbstractButton {
    Q_OBJECT

public:
    FrameThumbnail(const ExtractedFrame& frame, QWidget* parent = nullptr);

    bool decoded() const { return !picture_.isNull(); }
    const QImage& picture() const { return picture_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_; // already cut to fill the box
    QString timecode_;
};

// The strip's title row: a disclosure arrow, the film symbol and the title.
class DisclosureButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit DisclosureButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One frame as large as the sheet allows, with its number, timecode and pixel size; "Done" or
// Escape closes it.
class FramePreviewSheet final : public QDialog {
    Q_OBJECT

public:
    FramePreviewSheet(const ExtractedFrame& frame, std::size_t index, std::size_t count, QWidget* parent = nullptr);

    QString titleText() const;
    QString sizeText() const;
    bool decoded() const { return decoded_; }

private:
    QLabel* title_;
    QLabel* size_;
    bool decoded_ = false;
};

// The frames that were sent to the model, as a strip of thumbnails that can be folded away.
// Clicking a thumbnail opens the preview sheet of that frame over the window.
class FramesStripView final : public QWidget {
    Q_OBJECT

public:
    explicit FramesStripView(const std::vector<ExtractedFrame>& frames, QWidget* parent = nullptr);

    // Shows other frames; the strip stays open or closed as it was.
    void setFrames(const std::vector<ExtractedFrame>& frames);
    const std::vector<ExtractedFrame>& frames() const { return frames_; }

    bool expanded() const;
    void setExpanded(bool expanded);
    QString label() const;

    std::size_t thumbnailCount() const { return thumbnails_.size(); }
    FrameThumbnail* thumbnail(std::size_t index) const { return thumbnails_.at(index); }

    // The frame whose sheet is open, and the sheet.
    const std::optional<PreviewItem>& preview() const { return preview_; }
    FramePreviewSheet* previewSheet() const { return sheet_; }

private:
    void rebuildThumbnails();
    void openPreview(std::size_t index);

    std::vector<ExtractedFrame> frames_;
    DisclosureButton* disclosure_;
    QScrollArea* scroll_;
    QWidget* row_;
    QHBoxLayout* rowLayout_;
    std::vector<FrameThumbnail*> thumbnails_;
    std::optional<PreviewItem> preview_;
    QPointer<FramePreviewSheet> sheet_;
};

} // namespace kl
