// The frames strip and the frame preview sheet.
#include "KinologApp/Views/FramesStripView.h"

#include "KinologApp/Views/CommonWidgets.h"
#include "ViewTestSupport.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace kl {
namespace {

// The mean difference of two pictures of one size, over their colour channels.
double meanDifference(const QImage& a, const QImage& b) {
    // Both pictures are brought to one format first, so differences in how they are stored, such
    // as an alpha channel, don't count.
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    // The result runs from 0 for equal pictures to 255 for black against white. If one channel is
    // off by 12 in every pixel and the others agree, it is 4. Both pictures must have the same
    // size, since the loops follow the first one's.
    return sum / (3.0 * left.width() * left.height());
}

// Puts a strip into a plain window of a chosen width and opens previews by clicking its
// thumbnails, as a user would.
class FramesStripViewTest : public testing::Test {
protected:
    // The window has no layout, so the strip is sized by hand: the full width, and the height it
    // asks for. A second call replaces the window and the strip in it.
    FramesStripView& show(std::vector<ExtractedFrame> frames, int width = 700) {
        window = std::make_unique<QWidget>();
        window->resize(width, 300);
        strip = new FramesStripView(std::move(frames), window.get());
        strip->resize(width, strip->sizeHint().height());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *strip;
    }

    // Returns the sheet that a click on the thumbnail opens, or null after recording a failure, so
    // callers check it before use. The sheet must exist right after the click; only its appearance
    // on screen is waited for.
    FramePreviewSheet* click(std::size_t index) {
        QTest::mouseClick(strip->thumbnail(index), Qt::LeftButton);
        FramePreviewSheet* sheet = strip->previewSheet();
        EXPECT_NE(sheet, nullptr);
        if (sheet != nullptr) {
            EXPECT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
        }
        return sheet;
    }

    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, and valid as long as that window lives.
    FramesStripView* strip = nullptr;
};

TEST_F(FramesStripViewTest, ThumbnailsTitleTooltipsAndPaging) {
    std::vector<ExtractedFrame> frames = test::sampleFrames(12);
    frames[4].timecode = frames[3].timecode; // the same time twice still makes two thumbnails
    // Twelve thumbnails of 140 pixels need at least 1680, so a strip 500 wide has to scroll.
    show(frames, 500);
    EXPECT_EQ(strip->label(), "Frames sent to model (12)");
    ASSERT_EQ(strip->thumbnailCount(), 12u);
    EXPECT_EQ(strip->thumbnail(0)->toolTip(), "Click to view full size — 00:00:02.500");
    // Equal times give equal tooltips, but each frame keeps a widget of its own.
    EXPECT_EQ(strip->thumbnail(3)->toolTip(), strip->thumbnail(4)->toolTip());
    EXPECT_NE(strip->thumbnail(3), strip->thumbnail(4));
    // The thumbnail keeps its wanted size: the row scrolls instead of squeezing its contents.
    EXPECT_EQ(strip->thumbnail(0)->size(), strip->thumbnail(0)->sizeHint());
    EXPECT_EQ(strip->thumbnail(0)->width(), 140);
    EXPECT_TRUE(strip->thumbnail(0)->decoded());

    // The row is wider than the strip: it scrolls sideways to the later frames.
    QScrollBar* bar = strip->findChild<QScrollArea*>()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_FALSE(strip->thumbnail(11)->visibleRegion().isEmpty() && bar->value() != 0);
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    EXPECT_FALSE(strip->thumbnail(11)->visibleRegion().isEmpty());
    EXPECT_TRUE(strip->thumbnail(0)->visibleRegion().isEmpty());

    // Folding away hides the thumbnails and keeps the title.
    EXPECT_TRUE(strip->expanded());
    strip->setExpanded(false);
    EXPECT_FALSE(strip->thumbnail(0)->isVisible());
    EXPECT_TRUE(strip->findChild<DisclosureButton*>()->isVisible());
    EXPECT_EQ(strip->findChild<DisclosureButton*>()->text(), "Frames sent to model (12)");
}

TEST_F(FramesStripViewTest, PreviewOpensForTheClickedFrameAndCloses) {
    std::vector<ExtractedFrame> frames = test::sampleFrames(8);
    show(frames);
    FramePreviewSheet* sheet = click(0);
    ASSERT_NE(sheet, nullptr);
    // The title counts from 1, while the index in preview() counts from 0.
    EXPECT_EQ(sheet->titleText(), "Frame 1 of 8 — 00:00:02.500");
    EXPECT_EQ(sheet->sizeText(), "320 × 180");
    EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);
    EXPECT_GE(sheet->width(), 640);
    EXPECT_GE(sheet->height(), 480);
    ASSERT_TRUE(strip->preview().has_value());
    EXPECT_EQ(strip->preview()->index, 0u);
    // A frame smaller than the sheet is scaled up to fit its picture area.
    auto* picture = sheet->findChild<ScaledImageView*>(QStringLiteral("framePicture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_GT(picture->imageRect().width(), 320);
    test::saveScreenshot(*sheet, "frame-preview");
    // Kept now because preview() is empty once the sheet has closed.
    const Uuid firstID = strip->preview()->id;

    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return strip->previewSheet() == nullptr; }));
    EXPECT_FALSE(strip->preview().has_value());

    // The same thumbnail again: a new presentation; Escape closes it as "Done" does.
    sheet = click(0);
    ASSERT_NE(sheet, nullptr);
    // The id belongs to one opening of the sheet, not to the frame, so the same frame gets a new
    // one.
    EXPECT_NE(strip->preview()->id, firstID);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([&] { return strip->previewSheet() == nullptr; }));
    EXPECT_FALSE(strip->preview().has_value());

    // The sample frames are 2.5 seconds apart, starting at 2.5, so the eighth is at 20 seconds.
    sheet = click(7);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleText(), "Frame 8 of 8 — 00:00:20.000");
    sheet->close();
}

// Thumbnails of large frames and the preview of one are made on the window's thread alone: with
// every thread of Qt's shared pool taken, the strip still builds them, at the box's size and looking
// as Qt's own smooth scaling would make them, and the preview paints.
TEST_F(FramesStripViewTest, LargeFramesAreShownWithoutWaitingOnQtsSharedThreads) {
    struct Size {
        int width, height;
    };
    // The first three are slightly wider than the 140 by 80 box and lose a little at the sides.
    // The upright one loses much at the top and bottom, so cropping is tested both ways.
    const Size sizes[] = {{3840, 2160}, {4096, 2304}, {1920, 1080}, {2160, 3840}};
    std::vector<ExtractedFrame> frames;
    for (const Size& size : sizes) {
        // The size is read before the frame is added, which gives the times 2.5, 5, 7.5 and 10.
        frames.push_back(ExtractedFrame{CMTimecode{2.5 * static_cast<double>(frames.size() + 1)},
                                        test::jpegOfSize(size.width, size.height), size.width, size.height});
    }
    std::vector<ExtractedFrame> later = frames;
    std::reverse(later.begin(), later.end());

    // Never shown: grab() below paints the preview without a window on screen. The strip is
    // deleted with this owner; the preview, declared later on the stack, is destroyed first and so
    // is not deleted twice.
    QWidget owner;
    owner.resize(900, 300);
    test::OccupiedSharedPool occupied;
    // Without this check the test could pass just because a thread of the pool was still free.
    ASSERT_TRUE(test::OccupiedSharedPool::full());
    auto* built = new FramesStripView(frames, &owner);
    // The same frames in reverse order, so the strip has to replace the thumbnails it was built
    // with. The checks below go by this second list.
    built->setFrames(later);
    FramePreviewSheet preview(frames[0], 0, frames.size(), &owner);
    preview.resize(900, 600);
    const QImage shown = preview.grab().toImage();
    // Building, replacing and painting all lie before this call, while the pool is taken. The
    // comparison below comes after it, because its own calls to Qt's scaling are not what is being
    // tested.
    ASSERT_FALSE(occupied.finish()) << "the window waited on Qt's shared threads";

    ASSERT_EQ(built->thumbnailCount(), later.size());
    for (std::size_t i = 0; i < later.size(); ++i) {
        SCOPED_TRACE(std::to_string(later[i].width) + "x" + std::to_string(later[i].height));
        const QImage& picture = built->thumbnail(i)->picture();
        ASSERT_TRUE(built->thumbnail(i)->decoded());
        const qreal ratio = built->thumbnail(i)->devicePixelRatioF();
        // The picture is held in device pixels: on a screen with ratio 2 it is 280 by 160.
        EXPECT_EQ(picture.size(), QSize(qRound(140 * ratio), qRound(80 * ratio)));
        // What Qt's smooth scaling makes of the whole frame, covering the box and cut evenly.
        QImage frame;
        ASSERT_TRUE(frame.loadFromData(later[i].jpegData.data(), static_cast<int>(later[i].jpegData.size())));
        // At ratio 1, the 3840 by 2160 frame becomes 142 by 80, and one column is cut from each
        // side. The upright frame keeps its full width of 140 and loses about 84 rows at the top
        // and as many at the bottom.
        const QImage covering = frame.scaled(picture.size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QImage expected =
            covering.copy((covering.width() - picture.width()) / 2, (covering.height() - picture.height()) / 2,
                          picture.width(), picture.height());
        // Loose enough for another way of smoothing, on a scale that ends at 255.
        EXPECT_LT(meanDifference(picture, expected), 4.0);
    }

    // The preview shows the frame's colours where its middle is drawn.
    auto* area = preview.findChild<ScaledImageView*>(QStringLiteral("framePicture"));
    ASSERT_NE(area, nullptr);
    const QPoint middle = area->mapTo(&preview, area->imageRect().center());
    QImage frame;
    ASSERT_TRUE(frame.loadFromData(frames[0].jpegData.data(), static_cast<int>(frames[0].jpegData.size())));
    // The grabbed image is in device pixels and the point in widget coordinates, so (450, 300) is
    // read at (900, 600) when the ratio is 2.
    const QRgb drawn = shown.pixel(middle * shown.devicePixelRatio());
    const QRgb source = frame.pixel(frame.width() / 2, frame.height() / 2);
    // One pixel of a scaled picture is compared with one of the full frame, so small differences
    // are allowed.
    EXPECT_NEAR(qRed(drawn), qRed(source), 12);
    EXPECT_NEAR(qGreen(drawn), qGreen(source), 12);
    EXPECT_NEAR(qBlue(drawn), qBlue(source), 12);
}

TEST_F(FramesStripViewTest, FramesThatDoNotDecodeShowAPlaceholder) {
    std::vector<ExtractedFrame> frames = test::sampleFrames(2);
    // Four bytes are not a whole picture, so decoding fails, while the frame keeps its time, width
    // and height.
    frames[1].jpegData = {0xFF, 0xD8, 0x00, 0x01};
    show(frames);
    EXPECT_TRUE(strip->thumbnail(0)->decoded());
    EXPECT_FALSE(strip->thumbnail(1)->decoded());
    FramePreviewSheet* sheet = click(1);
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->decoded());
    EXPECT_EQ(sheet->titleText(), "Frame 2 of 2 — 00:00:05.000");
    // The size comes from the frame's own fields, so it is shown even when there is no picture to
    // measure.
    EXPECT_EQ(sheet->sizeText(), "320 × 180");
    auto* failure = sheet->findChild<QLabel*>(QStringLiteral("decodeFailure"));
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text(), "Could not decode JPEG");
    sheet->close();
}

TEST_F(FramesStripViewTest, NewFramesKeepTheFoldedState) {
    show(test::sampleFrames(3));
    strip->setExpanded(false);
    // Folding comes before the new frames, so an unfolded strip here would mean that setFrames()
    // had reset it.
    strip->setFrames(test::sampleFrames(1));
    EXPECT_FALSE(strip->expanded());
    EXPECT_EQ(strip->label(), "Frames sent to model (1)");
    EXPECT_EQ(strip->thumbnailCount(), 1u);
}

} // namespace
} // namespace kl
