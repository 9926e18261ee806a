/*
 * Gives the views their shared look: colours by role, fonts by text style, tooltips that show any
 * text literally, and one-colour icons by symbol name. An icon request wraps the symbol and colour
 * in an icon engine, which looks for a matching desktop theme icon when it is made and falls back
 * to vector drawings. Both kinds are painted on demand at the size asked for, in the caller's
 * colour. Apart from the application's font and icon theme, which are read at the call, nothing is
 * shared between calls.
 */
#include "KinologApp/Views/ViewStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <utility>

namespace kl::ViewStyle {
namespace {

// The desktop theme's names for the symbols, from the freedesktop icon naming standard.
constexpr std::array<std::pair<std::string_view, const char*>, 24> themeNames = {{
    {"clock", "appointment-soon"},
    {"film", "video-x-generic"},
    {"film.stack", "folder-videos"},
    {"bolt.horizontal", "network-transmit"},
    {"square.and.arrow.down", "document-save"},
    {"checkmark.circle", "emblem-ok"},
    {"checkmark.circle.fill", "emblem-default"},
    {"xmark.octagon.fill", "process-stop"},
    {"minus.circle", "list-remove"},
    {"eye.fill", "view-reveal"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"plus", "list-add"},
    {"key", "dialog-password"},
    {"waveform", "audio-x-generic"},
    {"sparkle.magnifyingglass", "system-search"},
    {"eye", "view-reveal"},
    {"doc.text", "text-x-generic"},
    {"arrow.down.circle", "system-software-update"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"eye.slash", "view-conceal"},
    {"tablecells", "x-office-spreadsheet"},
    {"arrow.clockwise", "view-refresh"},
    {"square.and.arrow.up", "document-send"},
    {"magnifyingglass", "edit-find"},
}};

// Exact match only. A symbol without an entry gives an empty name, which sends the engine to its
// own drawing.
QString themeName(std::string_view symbol) {
    for (const auto& [name, theme] : themeNames) {
        if (name == symbol) {
            return QString::fromLatin1(theme);
        }
    }
    return {};
}

// Our own drawings, on a 16 x 16 grid scaled to the rectangle.
void drawSymbol(QPainter& p, std::string_view symbol, const QColor& color) {
    // Widths are in grid units and grow with the icon: on a 32 pixel square the scale is 2, so
    // this pen draws 3 pixels wide.
    const QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Draws the inner marks of the filled symbols in white, because the symbol's own colour would
    // vanish on its fill.
    const QPen cutout(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The control points lie outside the grid, but a quadratic curve goes only half way to its
    // control point: the lids peak at y 3.75 and 12.25.
    const auto eyeShape = [] {
        QPainterPath eye;
        eye.moveTo(0.8, 8);
        eye.quadTo(8, -0.5, 15.2, 8);
        eye.quadTo(8, 16.5, 0.8, 8);
        return eye;
    };
    const auto eyeOutline = [&] {
        p.drawPath(eyeShape());
        p.drawEllipse(QPointF(8, 8), 2.2, 2.2);
    };
    const auto filmFrame = [&](const QRectF& r) {
        p.drawRoundedRect(r, 1.5, 1.5);
        // Three holes per side, one step apart and half a step high, centred on the frame's
        // height. For the 13 high frame the step is 3.25 and the holes start at 3.94, 7.19 and
        // 10.44.
        const double step = r.height() / 4;
        for (int i = 0; i < 3; ++i) {
            const double y = r.top() + step * (i + 0.5) + step / 4;
            p.fillRect(QRectF(r.left() + 1.2, y, 1.4, step / 2), color);
            p.fillRect(QRectF(r.right() - 2.6, y, 1.4, step / 2), color);
        }
    };
    if (symbol == "clock") {
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(8, 8), QPointF(8, 4.2));
        p.drawLine(QPointF(8, 8), QPointF(10.8, 9.6));
    } else if (symbol == "film") {
        filmFrame(QRectF(2, 1.5, 12, 13));
    } else if (symbol == "film.stack") {
        p.drawLine(QPointF(4, 1.5), QPointF(12, 1.5));
        p.drawLine(QPointF(3, 3.5), QPointF(13, 3.5));
        filmFrame(QRectF(2, 5.5, 12, 9));
    } else if (symbol == "bolt.horizontal") {
        QPainterPath bolt;
        bolt.moveTo(1, 9);
        bolt.lineTo(7, 3.5);
        bolt.lineTo(7, 7);
        bolt.lineTo(15, 7);
        bolt.lineTo(9, 12.5);
        bolt.lineTo(9, 9);
        bolt.closeSubpath();
        p.fillPath(bolt, color);
    } else if (symbol == "square.and.arrow.down") {
        p.drawPolyline(QPolygonF({QPointF(5, 6), QPointF(2.5, 6), QPointF(2.5, 14.5), QPointF(13.5, 14.5),
                                  QPointF(13.5, 6), QPointF(11, 6)}));
        p.drawLine(QPointF(8, 1.5), QPointF(8, 10.5));
        p.drawPolyline(QPolygonF({QPointF(5.2, 7.8), QPointF(8, 10.6), QPointF(10.8, 7.8)}));
    } else if (symbol == "checkmark.circle" || symbol == "checkmark.circle.fill") {
        const bool filled = symbol == "checkmark.circle.fill";
        if (filled) {
            p.setBrush(color);
        }
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        // Changed after the circle is drawn, so the rim keeps the symbol's colour and only the
        // tick turns white when filled.
        p.setPen(filled ? cutout : pen);
        p.drawPolyline(QPolygonF({QPointF(5, 8.3), QPointF(7.2, 10.5), QPointF(11.2, 5.8)}));
    } else if (symbol == "xmark.octagon.fill") {
        QPolygonF octagon;
        for (const auto& [x, y] : std::array<std::pair<double, double>, 8>{
                 {{5.3, 1}, {10.7, 1}, {15, 5.3}, {15, 10.7}, {10.7, 15}, {5.3, 15}, {1, 10.7}, {1, 5.3}}}) {
            octagon << QPointF(x, y);
        }
        p.setBrush(color);
        // No outline here: the corners already reach from 1 to 15, and a stroke would widen the
        // shape.
        p.setPen(Qt::NoPen);
        p.drawPolygon(octagon);
        p.setPen(cutout);
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    } else if (symbol == "minus.circle") {
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(4.8, 8), QPointF(11.2, 8));
    } else if (symbol == "eye.fill") {
        // Three layers whose order matters: the coloured eye, a white iris on it, and a coloured
        // pupil on top.
        p.fillPath(eyeShape(), color);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(8, 8), 2.6, 2.6);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 8), 1.3, 1.3);
    } else if (symbol == "exclamationmark.triangle") {
        p.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 14.5), QPointF(1, 14.5)}));
        p.drawLine(QPointF(8, 6), QPointF(8, 10));
        p.setBrush(color);
        // Without a pen the dot keeps its radius of 0.9; the 1.5 wide stroke would nearly double
        // it.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 12.3), 0.9, 0.9);
    } else if (symbol == "exclamationmark.triangle.fill") {
        p.setBrush(color);
        // The coloured pen is still set, so its round joins soften the corners of the filled
        // triangle.
        p.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 14.5), QPointF(1, 14.5)}));
        p.setPen(cutout);
        p.drawLine(QPointF(8, 6.2), QPointF(8, 9.8));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(8, 12.2), 1, 1);
    } else if (symbol == "plus") {
        p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
        p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
    } else if (symbol == "tablecells") {
        p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 1.5, 1.5);
        p.drawLine(QPointF(1.5, 6.2), QPointF(14.5, 6.2));
        p.drawLine(QPointF(1.5, 9.8), QPointF(14.5, 9.8));
        p.drawLine(QPointF(6, 2.5), QPointF(6, 13.5));
    } else if (symbol == "arrow.clockwise") {
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. This one
        // runs from 60 to 360 degrees and leaves a gap at the upper right, with the arrowhead at
        // the 60 degree end.
        p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 300 * 16);
        p.drawPolyline(QPolygonF({QPointF(10.2, 1.2), QPointF(11.4, 3.6), QPointF(8.8, 4.4)}));
    } else if (symbol == "square.and.arrow.up") {
        p.drawPolyline(QPolygonF({QPointF(5, 7), QPointF(2.5, 7), QPointF(2.5, 14.5), QPointF(13.5, 14.5),
                                  QPointF(13.5, 7), QPointF(11, 7)}));
        p.drawLine(QPointF(8, 10.5), QPointF(8, 1.5));
        p.drawPolyline(QPolygonF({QPointF(5.2, 4.2), QPointF(8, 1.4), QPointF(10.8, 4.2)}));
    } else if (symbol == "key") {
        p.drawEllipse(QPointF(4.5, 8), 3, 3);
        p.drawLine(QPointF(7.5, 8), QPointF(14.5, 8));
        p.drawLine(QPointF(12, 8), QPointF(12, 10.8));
        p.drawLine(QPointF(14.5, 8), QPointF(14.5, 10.8));
    } else if (symbol == "waveform") {
        // Each pair is a bar's x and half its height around the middle line at y 8: {6.8, 6} runs
        // from y 2 to 14.
        const std::array<std::pair<double, double>, 6> bars{
            {{2, 2}, {4.4, 4.5}, {6.8, 6}, {9.2, 3.5}, {11.6, 5}, {14, 1.8}}};
        for (const auto& [x, half] : bars) {
            p.drawLine(QPointF(x, 8 - half), QPointF(x, 8 + half));
        }
    } else if (symbol == "magnifyingglass") {
        p.drawEllipse(QPointF(6.5, 6.5), 5, 5);
        p.drawLine(QPointF(10.2, 10.2), QPointF(14.5, 14.5));
    } else if (symbol == "sparkle.magnifyingglass") {
        p.drawEllipse(QPointF(6.5, 6.5), 5, 5);
        p.drawLine(QPointF(10.2, 10.2), QPointF(14.5, 14.5));
        QPainterPath sparkle;
        sparkle.moveTo(6.5, 3.6);
        // All four curves take the lens centre as control point, which pulls the sides inward into
        // a four-pointed star.
        sparkle.quadTo(6.5, 6.5, 9.4, 6.5);
        sparkle.quadTo(6.5, 6.5, 6.5, 9.4);
        sparkle.quadTo(6.5, 6.5, 3.6, 6.5);
        sparkle.quadTo(6.5, 6.5, 6.5, 3.6);
        p.fillPath(sparkle, color);
        p.drawPath(sparkle);
    } else if (symbol == "eye") {
        eyeOutline();
    } else if (symbol == "eye.slash") {
        eyeOutline();
        p.drawLine(QPointF(2.5, 2), QPointF(13.5, 14));
    } else if (symbol == "doc.text") {
        // The upper right corner is cut off; the polyline after it draws the folded flap there.
        p.drawPolygon(
            QPolygonF({QPointF(3, 1.5), QPointF(9.5, 1.5), QPointF(13, 5), QPointF(13, 14.5), QPointF(3, 14.5)}));
        p.drawPolyline(QPolygonF({QPointF(9.5, 1.5), QPointF(9.5, 5), QPointF(13, 5)}));
        for (const double y : {7.5, 9.8, 12.1}) {
            p.drawLine(QPointF(5.5, y), QPointF(10.5, y));
        }
    } else if (symbol == "arrow.down.circle") {
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.drawLine(QPointF(8, 4.5), QPointF(8, 11));
        p.drawPolyline(QPolygonF({QPointF(5.3, 8.4), QPointF(8, 11.1), QPointF(10.7, 8.4)}));
    }
}

// Paints one symbol in one colour at any size. A null theme_ means that the symbol is drawn by
// drawSymbol().
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(std::string symbol, QColor color) : symbol_(std::move(symbol)), color_(std::move(color)) {
        const QString name = themeName(symbol_);
        // Decided once, when the icon is made; paint() and copies of the engine rely on the
        // outcome.
        if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
            theme_ = QIcon::fromTheme(name);
        }
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        // Scales the alpha instead of setting it, so a dimmed colour dims further: 0.55 becomes
        // 0.22. The other modes, and the on or off state, look the same.
        if (mode == QIcon::Disabled) {
            color.setAlphaF(color.alphaF() * 0.4f);
        }
        // Both branches change the painter, and drawSymbol() leaves its own pen and brush behind;
        // the caller gets its settings back at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (!theme_.isNull()) {
            // The theme's shape in our colour.
            QPixmap shape = theme_.pixmap(rect.size(), painter->device()->devicePixelRatioF());
            QPainter tint(&shape);
            // SourceIn keeps the shape's alpha and replaces its colours, so a multicoloured theme
            // icon turns into a silhouette in one colour.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shape.rect(), color);
            // Painting on the pixmap has to end before the pixmap is itself drawn.
            tint.end();
            painter->drawPixmap(rect, shape);
        } else {
            // The largest centred square keeps the symbol undistorted: in a 24 x 16 rectangle the
            // side is 16 and the drawing moves 4 to the right. The shift comes before the scaling,
            // as it is in the rectangle's units and not the grid's.
            const double side = std::min(rect.width(), rect.height());
            painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
            painter->scale(side / 16.0, side / 16.0);
            drawSymbol(*painter, symbol_, color);
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // The canvas has size times scale pixels, but its pixel ratio lets paint() work in
        // unscaled units: 16 x 16 at scale 2 gives 32 x 32 pixels, filled by a 16 x 16 rectangle.
        QPixmap canvas(size * scale);
        canvas.setDevicePixelRatio(scale);
        // A new pixmap's content is undefined, so it must be cleared before a drawing that covers
        // only part of it.
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return canvas;
    }

    // QIcon calls this when it needs its own copy of a shared engine, and owns the result.
    QIconEngine* clone() const override { return new SymbolIconEngine(*this); }

private:
    std::string symbol_;
    QColor color_;
    QIcon theme_;
};

} // namespace

QColor color(ColorRole role, const QPalette& palette) {
    switch (role) {
    case ColorRole::primary:
        return palette.color(QPalette::WindowText);
    case ColorRole::secondary: {
        // Takes the text colour at 55 percent opacity, so it blends with the background of light
        // and dark palettes alike.
        QColor dimmed = palette.color(QPalette::WindowText);
        dimmed.setAlphaF(0.55f);
        return dimmed;
    }
    case ColorRole::blue:
        // The named colours are fixed and ignore the palette, unlike the primary, secondary and
        // accent roles.
        return QColor(0, 112, 232);
    case ColorRole::green:
        return QColor(40, 167, 69);
    case ColorRole::red:
        return QColor(214, 40, 40);
    case ColorRole::orange:
        return QColor(240, 138, 0);
    case ColorRole::accent:
        return palette.color(QPalette::Highlight);
    }
    return palette.color(QPalette::WindowText);
}

QFont font(TextStyle style, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    // The size comes from the application font even for monospaced text, so both kinds match in
    // one style. A font set in pixels reports a point size of -1; then 10 points serve as the
    // base.
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    double scale = 1.0;
    switch (style) {
    case TextStyle::largeTitle:
        scale = 2.0;
        break;
    case TextStyle::title:
        scale = 1.6;
        break;
    case TextStyle::title2:
        scale = 1.35;
        break;
    case TextStyle::headline:
        // Headline differs by weight alone; its size stays that of the body text.
        font.setBold(true);
        break;
    case TextStyle::subheadline:
        scale = 0.93;
        break;
    case TextStyle::body:
        break;
    case TextStyle::callout:
        scale = 0.96;
        break;
    case TextStyle::caption:
        scale = 0.85;
        break;
    case TextStyle::caption2:
        scale = 0.8;
        break;
    }
    // With a base of 10 points a caption gets 8.5 and a large title 20.
    font.setPointSizeF(base * scale);
    return font;
}

QString plainToolTip(const QString& text) {
    // An empty text stays empty, since wrapping it would make a tooltip with nothing in it. For
    // other texts the pre-wrap style keeps line breaks and runs of spaces, which rich text would
    // otherwise collapse.
    if (text.isEmpty()) {
        return {};
    }
    // Escaping alone is not enough: Qt takes a text with "&" but no tag for plain text, and would
    // show "&amp;" as such. The paragraph makes every tooltip rich text.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QIcon symbolIcon(std::string_view symbol, const QColor& color) {
    // The icon takes ownership of the engine. The symbol is copied into a string, so the caller's
    // view need not outlive this call.
    return QIcon(new SymbolIconEngine(std::string(symbol), color));
}

} // namespace kl::ViewStyle
