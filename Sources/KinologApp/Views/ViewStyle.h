#pragma once

#include "KLCore/RawEnum.h"
#include "KinologApp/Views/JobStatusPresentation.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

// How the windows draw the colours, text styles and symbols that the views name.
namespace kl::ViewStyle {

QColor color(ColorRole role, const QPalette& palette);

enum class TextStyle { largeTitle, title, title2, headline, subheadline, body, callout, caption, caption2 };

// The application font in the given style; `monospaced` gives the system's fixed-width family.
QFont font(TextStyle style, bool monospaced = false);

// The symbol as an icon in the given colour: the desktop theme's icon of the same meaning when the
// theme has one, else our own drawing of it. Symbols: "clock", "film", "film.stack",
// "bolt.horizontal", "square.and.arrow.down", "checkmark.circle", "checkmark.circle.fill",
// "xmark.octagon.fill", "minus.circle", "eye.fill", "exclamationmark.triangle", "plus", "key",
// "waveform", "sparkle.magnifyingglass", "eye", "doc.text", "arrow.down.circle",
// "exclamationmark.triangle.fill", "eye.slash", "tablecells", "arrow.clockwise", "square.and.arrow.up",
// "magnifyingglass".
QIcon symbolIcon(std::string_view symbol, const QColor& color);

// A tooltip that shows the text as typed. Qt reads every tooltip that looks like markup as rich text,
// so a file name or a model's text is escaped and wrapped in markup that keeps its spaces; nothing
// for an empty text.
QString plainToolTip(const QString& text);

// UTF-8 text to a QString, and back.
inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
inline std::string utf8(const QString& text) { return text.toStdString(); }

// The raw values of every case, in order: the titles of a picker of that enumeration.
template <RawEnum E>
std::vector<QString> rawValueTitles() {
    std::vector<QString> titles;
    for (const E value : allCases<E>()) {
        titles.push_back(qs(rawValue(value)));
    }
    return titles;
}

} // namespace kl::ViewStyle
