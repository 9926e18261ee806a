/*
 * Implements the small widgets and helpers that the views share. ElidedLabel and ScaledImageView
 * keep their full source and derive the shown form from it again when their size changes, so
 * repeated resizing loses nothing. The wheel and accessibility helpers mark widgets with a dynamic
 * property: guardWheel reads its mark to avoid a second filter, and the accessibility factory
 * reads the other to choose its interface.
 */
#include "KinologApp/Views/CommonWidgets.h"

#include "KinologApp/Views/PictureScaling.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kl {
namespace {

// Lets the wheel pass a control that has no keyboard focus: the event is ignored, so the application
// hands it on to the control's parents, up to the scroll area.
class WheelOnlyWithFocus final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The cast relies on guardWheel, which installs this filter on widgets only.
        if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
            event->ignore();
            // True keeps the event from the control's own handler, which would change its value.
            return true;
        }
        return false;
    }
};

constexpr char wheelGuarded[] = "kinologWheelOnlyWithFocus";

// A scroll bar is a QAbstractSlider too, so it has to be excluded explicitly.
bool takesValueByWheel(const QWidget* widget) {
    return qobject_cast<const QComboBox*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           (qobject_cast<const QAbstractSlider*>(widget) != nullptr &&
            qobject_cast<const QScrollBar*>(widget) == nullptr);
}

// The property makes a repeated call harmless: a control already marked gets no second filter.
void guardWheel(QWidget* control) {
    if (!takesValueByWheel(control) || control->property(wheelGuarded).toBool()) {
        return;
    }
    control->setProperty(wheelGuarded, true);
    // The default of a picker, wheel focus, would hand it the focus first and the wheel with it.
    control->setFocusPolicy(Qt::StrongFocus);
    // The filter is a child of the control and is deleted with it.
    control->installEventFilter(new WheelOnlyWithFocus(control));
}

constexpr char accessibilityHidden[] = "kinologAccessibilityHidden";

// What assistive technology learns of a decorative widget: an invisible picture without a name.
class HiddenAccessible final : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        state.focusable = false;
        return state;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// Qt asks this factory about other objects too; null leaves those to the remaining factories and
// Qt's own interfaces.
QAccessibleInterface* hiddenAccessibleFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget != nullptr && widget->property(accessibilityHidden).toBool()) {
        return new HiddenAccessible(widget);
    }
    return nullptr;
}

} // namespace

// Reaches only the children that exist now. Controls added later need another call, which passes
// over those already guarded.
void takeWheelOnlyWithFocus(QWidget* root) {
    guardWheel(root);
    for (QWidget* child : root->findChildren<QWidget*>()) {
        guardWheel(child);
    }
}

void hideFromAccessibility(QWidget* widget) {
    // A static local is initialised once, so the factory is installed a single time however many
    // widgets are hidden.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(hiddenAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    widget->setProperty(accessibilityHidden, true);
}

RefreshThrottle::RefreshThrottle(int intervalMs, std::function<void()> refresh, QObject* parent)
    : QObject(parent), intervalMs_(intervalMs), refresh_(std::move(refresh)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &RefreshThrottle::run);
}

void RefreshThrottle::request() {
    if (timer_.isActive()) {
        return;
    }
    // With an interval of 16 and a last run of 40 ms the gap is 40, so a request 10 ms after that
    // run starts the timer for 30 ms.
    const qint64 gap = intervalMs_ > 0 ? std::max<qint64>(intervalMs_, lastRunMs_) : 0;
    // Before the first run the clock is invalid; counting the whole gap as waited lets the first
    // request run at once.
    const qint64 waited = sinceLastRun_.isValid() ? sinceLastRun_.elapsed() : gap;
    if (waited >= gap) {
        run();
    } else {
        timer_.start(static_cast<int>(gap - waited));
    }
}

void RefreshThrottle::flush() {
    if (timer_.isActive()) {
        run();
    }
}

void RefreshThrottle::run() {
    // When flush comes here the timer is still active, and its timeout would run the refresh a
    // second time.
    timer_.stop();
    sinceLastRun_.start(); // a request made by the refresh itself waits for the next interval
    refresh_();
    // restart returns the time the refresh took and sets the clock to zero, so that the next gap
    // counts from the end of this run.
    lastRunMs_ = sinceLastRun_.restart();
}

BusySpinner::BusySpinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms each make a full turn in 960 ms.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = std::max(2.0, diameter_ / 8.0);
    // Half of the pen's stroke falls outside the box, so the inset keeps it from being cut off. A
    // diameter of 16 gives a width of 2 and a box of 12 by 12.
    const QRectF box = QRectF(rect()).adjusted(width, width, -width, -width);
    QColor track = ViewStyle::color(ColorRole::secondary, palette());
    track.setAlphaF(0.25f);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(box);
    painter.setPen(QPen(ViewStyle::color(ColorRole::secondary, palette()), width, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise. The negative start makes the
    // arc turn clockwise as angle_ grows, and its length stays 100 degrees.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timer runs only between show and hide, so a hidden spinner does not wake the event loop.
    timer_.start();
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

FractionBar::FractionBar(int maximumWidth, QWidget* parent) : QProgressBar(parent) {
    setRange(0, 1000);
    setTextVisible(false);
    setMaximumWidth(maximumWidth);
    setMaximumHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FractionBar::setFraction(double fraction) {
    // Infinity counts as 0 as well, not as a full bar, while a finite 1.5 is clamped to 1.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // The bar holds whole thousandths: 0.3337 is stored as 334, and fraction() then returns 0.334.
    setValue(static_cast<int>(std::lround(clamped * 1000)));
}

double FractionBar::fraction() const { return value() / 1000.0; }

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // It shows file names and model texts: markup in them stays text.
    setTextFormat(Qt::PlainText);
    // Together with the zero width of minimumSizeHint this lets a layout make the label narrower
    // than its text, which is what brings the shortening about.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    updateShown();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateShown();
}

void ElidedLabel::updateShown() {
    const QString shown = fontMetrics().elidedText(fullText_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
    if (shown != text()) {
        setText(shown);
    }
    setToolTip(shown == fullText_ ? QString() : ViewStyle::plainToolTip(fullText_));
}

SymbolView::SymbolView(int size, QWidget* parent) : QLabel(parent), size_(size) { setFixedSize(size, size); }

void SymbolView::setSymbol(std::string_view symbol, ColorRole color) {
    // The colour is taken from the palette at this moment; a later palette change shows only after
    // another call.
    setPixmap(ViewStyle::symbolIcon(symbol, ViewStyle::color(color, palette())).pixmap(size_, size_));
}

RoundedPanel::RoundedPanel(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(shape, palette().color(QPalette::Base));
}

SegmentedControl::SegmentedControl(const QString& label, const std::vector<QString>& titles, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(label);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    int id = 0;
    for (const QString& title : titles) {
        auto* button = new QToolButton(this);
        button->setText(title);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // Ids run from 0 in the order of the titles, so an id serves directly as the choice's
        // index.
        group_.addButton(button, id++);
        layout->addWidget(button);
    }
    group_.setExclusive(true);
    setCurrentIndex(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // idClicked follows clicks and not setChecked, which keeps setCurrentIndex silent.
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::choiceMade);
}

int SegmentedControl::currentIndex() const { return group_.checkedId(); }

void SegmentedControl::setCurrentIndex(int index) {
    // An index without a button leaves the choice as it is, which also covers an empty list of
    // titles in the constructor.
    if (QAbstractButton* chosen = group_.button(index)) {
        chosen->setChecked(true);
    }
}

QAbstractButton* SegmentedControl::button(int index) const { return group_.button(index); }

ScaledImageView::ScaledImageView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ScaledImageView::setImage(QImage image) {
    image_ = std::move(image);
    // A new picture may need the same pixel size as the old one; without this reset paintEvent
    // would go on drawing the old copy.
    shown_ = QImage();
    update();
}

QRect ScaledImageView::imageRect() const {
    if (image_.isNull()) {
        return {};
    }
    // A 400 by 200 picture in a 300 by 300 widget is fitted to 300 by 150 and placed at (0, 75).
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ScaledImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QRect target = imageRect();
    if (image_.isNull() || target.isEmpty()) {
        return;
    }
    // Drawn at its own size from a copy made at the size shown: the painter would otherwise scale a
    // large picture on Qt's shared worker threads and wait for them.
    const qreal ratio = devicePixelRatioF();
    // The copy is measured in device pixels: a 300 by 150 target at ratio 2 needs 600 by 300.
    // Setting the ratio on the copy makes the painter draw it at 300 by 150 again.
    const QSize pixels(qRound(target.width() * ratio), qRound(target.height() * ratio));
    if (shown_.isNull() || shown_.size() != pixels) {
        shown_ = PictureScaling::resampled(image_, pixels);
        shown_.setDevicePixelRatio(ratio);
    }
    painter.drawImage(target.topLeft(), shown_);
}

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

std::filesystem::path localPath(const QString& file) {
    const QByteArray path = QFile::encodeName(file);
    return std::filesystem::path(std::string(path.constData(), static_cast<std::size_t>(path.size())));
}

std::optional<std::filesystem::path> chooseFolderInDialog(QWidget* parent, const QString& acceptLabel) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, acceptLabel);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList folders = dialog.selectedFiles();
    // Accepting without a usable folder gives the same result as cancelling.
    if (folders.isEmpty() || folders.front().isEmpty()) {
        return std::nullopt;
    }
    return localPath(folders.front());
}

} // namespace kl
