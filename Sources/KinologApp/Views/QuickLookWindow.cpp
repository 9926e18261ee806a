/*
 * Shows one video at a time: the window appears at once with a placeholder, and a worker reads the
 * picture, the duration and the size. The worker never touches the widgets; it queues its result
 * to the window's thread, where the placeholder gives way to the picture or to a "No preview"
 * text. A generation number ties the two sides together: showing another file, dismissing or
 * closing raises it, and a result that carries an older number is dropped.
 */
#include "KinologApp/Views/QuickLookWindow.h"

#include "KLFrames/FrameExtractor.h"
#include "KLFrames/VideoThumbnailer.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/QuickLookText.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <exception>
#include <system_error>

namespace kl {

// What one read of a file yields, handed from the worker to the window. A field whose read failed
// keeps its default, which the texts treat as unknown.
struct QuickLookWindow::Facts {
    std::optional<std::vector<std::uint8_t>> jpeg;
    double duration = 0;
    std::optional<std::int64_t> size;
};

QuickLookWindow::QuickLookWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool), pictureArea_(new QStackedWidget(this)), picture_(new ScaledImageView(this)),
      placeholder_(new QLabel(this)), name_(new QLabel(this)), facts_(new QLabel(this)),
      reader_(std::make_unique<SerialWorker>()) {
    setWindowTitle(QStringLiteral("Quick Look"));
    // Showing the preview must not take the keyboard focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    resize(560, 400);

    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setAutoFillBackground(true);
    QPalette dark = placeholder_->palette();
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, QColor(200, 200, 200));
    placeholder_->setPalette(dark);
    // The first page added to the stack is its current one, so the window starts on the
    // placeholder.
    pictureArea_->addWidget(placeholder_);
    pictureArea_->addWidget(picture_);

    // The name is the user's file name: never read as rich text.
    for (QLabel* label : {placeholder_, name_, facts_}) {
        label->setTextFormat(Qt::PlainText);
    }
    name_->setObjectName(QStringLiteral("quickLookName"));
    name_->setFont(ViewStyle::font(ViewStyle::TextStyle::headline));
    name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts_->setFont(ViewStyle::font(ViewStyle::TextStyle::caption));
    QPalette secondary = facts_->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, palette()));
    facts_->setPalette(secondary);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(4);
    layout->addWidget(pictureArea_, 1);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(12, 6, 12, 0);
    texts->setSpacing(2);
    texts->addWidget(name_);
    texts->addWidget(facts_);
    layout->addLayout(texts);
}

// Ends the worker while the whole window still exists, since its task uses `this` as the target of
// the queued call.
QuickLookWindow::~QuickLookWindow() { reader_.reset(); }

void QuickLookWindow::showFile(const std::filesystem::path& file) {
    file_ = file;
    const std::uint64_t generation = ++generation_;
    name_->setText(QString::fromStdString(file.filename().string()));
    // What belongs to the former file goes right away, so its picture and facts never stand under
    // the new name.
    facts_->setText(QString());
    picture_->setImage(QImage());
    placeholder_->setText(QStringLiteral("Loading…"));
    pictureArea_->setCurrentWidget(placeholder_);
    show();
    raise();

    reader_->post([this, guard = QPointer<QuickLookWindow>(this), generation, file](std::stop_token stop) {
        Facts facts;
        facts.jpeg = VideoThumbnailer::jpegThumbnail(file, 1280, 0.85, stop);
        try {
            facts.duration = FrameExtractor::loadMetadataLibav(file, stop).duration;
        } catch (const std::exception&) {
            // The duration stays unknown; the picture and the size may still be there.
        }
        // With an error code a file that can't be read leaves the size unset instead of throwing
        // out of the task.
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (!error) {
            facts.size = static_cast<std::int64_t>(size);
        }
        if (stop.stop_requested()) {
            return;
        }
        // The worker is joined before the window goes, so `this` is a valid context here.
        QMetaObject::invokeMethod(
            this,
            [guard, generation, facts = std::move(facts)] {
                if (guard) {
                    guard->apply(generation, facts);
                }
            },
            Qt::QueuedConnection);
    });
}

void QuickLookWindow::apply(std::uint64_t generation, const Facts& facts) {
    // Example: file A is shown as generation 1, then B as 2. If A's facts arrive late they carry 1
    // and are dropped, so they can't replace B's.
    if (generation != generation_) {
        return;
    }
    QImage image;
    if (facts.jpeg) {
        image.loadFromData(facts.jpeg->data(), static_cast<int>(facts.jpeg->size()), "JPEG");
    }
    // Covers both a thumbnail that was never made and JPEG data that doesn't decode.
    if (image.isNull()) {
        placeholder_->setText(QStringLiteral("No preview"));
        pictureArea_->setCurrentWidget(placeholder_);
    } else {
        picture_->setImage(std::move(image));
        pictureArea_->setCurrentWidget(picture_);
    }
    // A duration of 0 becomes "—", so the line has a first part even when the read failed. 75.4
    // seconds and 1500000 bytes give "1:15 · 1.5 MB".
    QString text = ViewStyle::qs(QuickLookText::durationText(facts.duration));
    if (facts.size) {
        text += QStringLiteral(" · ") + ViewStyle::qs(QuickLookText::fileSizeText(*facts.size));
    }
    facts_->setText(text);
    Q_EMIT loaded();
}

QString QuickLookWindow::nameText() const { return name_->text(); }

QString QuickLookWindow::factsText() const { return facts_->text(); }

bool QuickLookWindow::showsPicture() const { return pictureArea_->currentWidget() == picture_; }

void QuickLookWindow::dismiss() {
    file_.reset();
    // A read still under way now counts as old, so it can't fill the hidden window or emit
    // loaded(). hide() sends no close event, which keeps closedByUser() out of this path.
    ++generation_;
    hide();
}

void QuickLookWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    file_.reset();
    ++generation_;
    Q_EMIT closedByUser();
}

void QuickLookWindow::keyPressEvent(QKeyEvent* event) {
    // Goes through close() rather than dismiss(), so that closeEvent() runs and the owner hears of
    // it.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace kl
