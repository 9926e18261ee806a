#include "KinologApp/Library/FacetMenuButton.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

#include <algorithm>

namespace kl {
namespace {

constexpr int spacing = 4;
constexpr int badgePaddingX = 5;
constexpr int badgePaddingY = 1;
constexpr int paddingX = 6;
constexpr int paddingY = 4;

} // namespace

FacetMenuButton::FacetMenuButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true); // borderless
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FacetMenuButton::setTitle(const QString& title) {
    if (title == title_) {
        return;
    }
    title_ = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

void FacetMenuButton::setSelectedCount(std::size_t count) {
    if (count == selectedCount_) {
        return;
    }
    selectedCount_ = count;
    setAccessibleDescription(count > 0 ? QStringLiteral("%1 selected").arg(count) : QString());
    updateGeometry();
    update();
}

QString FacetMenuButton::badgeText() const {
    return selectedCount_ > 0 ? QString::number(static_cast<qulonglong>(selectedCount_)) : QString();
}

FacetMenuButton::Geometry FacetMenuButton::geometry() const {
    const QFontMetrics titleMetrics(font());
    const QFont small = ViewStyle::font(ViewStyle::TextStyle::caption2);
    const QFontMetrics smallMetrics(small);

    const QSize titleSize(titleMetrics.horizontalAdvance(title_), titleMetrics.height());
    QSize badgeSize;
    if (selectedCount_ > 0) {
        const int textWidth = smallMetrics.horizontalAdvance(badgeText());
        const int height = smallMetrics.height() + 2 * badgePaddingY;
        // A capsule is never narrower than it is tall.
        badgeSize = QSize(std::max(textWidth + 2 * badgePaddingX, height), height);
    }
    const int chevronSide = std::max(6, smallMetrics.height() * 2 / 3);
    const int contentHeight = std::max({titleSize.height(), badgeSize.height(), chevronSide});
    const int height = contentHeight + 2 * paddingY;

    Geometry g;
    int x = paddingX;
    const auto centred = [&](const QSize& size) {
        const QRect r(x, (height - size.height()) / 2, size.width(), size.height());
        x += size.width() + spacing;
        return r;
    };
    g.title = centred(titleSize);
    if (!badgeSize.isEmpty()) {
        g.badge = centred(badgeSize);
    }
    g.chevron = centred(QSize(chevronSide, chevronSide));
    g.size = QSize(x - spacing + paddingX, height);
    return g;
}

QSize FacetMenuButton::sizeHint() const { return geometry().size; }

void FacetMenuButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
    }
    QToolButton::changeEvent(event);
}

void FacetMenuButton::paintEvent(QPaintEvent*) {
    // The style draws the panel (raised while hovered or pressed); the label is ours.
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    painter.drawComplexControl(QStyle::CC_ToolButton, option);

    const Geometry g = geometry();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QColor text = palette().color(group, QPalette::ButtonText);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(text);
    painter.setFont(font());
    painter.drawText(g.title, Qt::AlignCenter | Qt::TextSingleLine, title_);

    if (!g.badge.isEmpty()) {
        QColor fill = ViewStyle::color(ColorRole::accent, palette());
        if (!isEnabled()) {
            fill.setAlphaF(0.4f);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        const qreal radius = g.badge.height() / 2.0;
        painter.drawRoundedRect(QRectF(g.badge), radius, radius);
        painter.setPen(Qt::white);
        painter.setFont(ViewStyle::font(ViewStyle::TextStyle::caption2));
        painter.drawText(g.badge, Qt::AlignCenter | Qt::TextSingleLine, badgeText());
    }

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(text, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QRectF c = QRectF(g.chevron).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal top = c.top() + c.height() * 0.3;
    const qreal bottom = c.top() + c.height() * 0.7;
    painter.drawPolyline(QPolygonF({QPointF(c.left(), top), QPointF(c.center().x(), bottom), QPointF(c.right(), top)}));
}

} // namespace kl
