/*
 * Supplies the building blocks of the settings tabs: the scrolling form, the frame with its
 * footer, and the labels, stepper and number field used in rows. An editing tab asks its model to
 * load when shown, redraws on the model's change signal and hands Save to the model. The stepper
 * and number field report user input through signals and are filled again through their display
 * and show methods, so a redraw does not count as an edit.
 */
#include "KinologApp/Settings/PreferencesTab.h"

#include "KinologApp/Settings/PreferencesTabModel.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::TextStyle;

// Changes the text colour in the widget's own palette and leaves its other colours as they were.
void setSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, palette));
    widget->setPalette(palette);
}

// One section of the grouped form: a rounded area in the base colour of the palette.
class FormSection final : public QFrame {
public:
    explicit FormSection(QWidget* parent) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Base);
        QColor edge = palette().color(QPalette::Mid);
        edge.setAlphaF(0.5f);
        painter.setPen(QPen(edge, 1));
        painter.setBrush(fill);
        // The half-pixel inset centres the one-pixel outline on whole pixels: a 100 by 40 widget
        // gets a 99 by 39 rectangle starting at 0.5, so the line is neither clipped nor smeared
        // over two pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

} // namespace

// ---- Form ----

PreferencesForm::PreferencesForm(QWidget* parent) : QScrollArea(parent), body_(new QWidget(this)) {
    setObjectName(QStringLiteral("preferencesForm"));
    // Lets the body follow the viewport's width, so captions wrap; with the horizontal bar off,
    // wider content could not be scrolled into view.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sections_ = new QVBoxLayout(body_);
    sections_->setContentsMargins(20, 20, 20, 20);
    sections_->setSpacing(12);
    // This stretch must stay the last item: it takes the spare height and keeps the sections at
    // the top.
    sections_->addStretch(1);
    setWidget(body_);
}

QWidget* PreferencesForm::addSection(std::optional<std::string_view> title) {
    // The holder wraps heading and section, so a caller can hide both through the returned widget.
    auto* holder = new QWidget(body_);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->setSpacing(6);
    if (title) {
        auto* heading = makePlainLabel(*title, holder);
        heading->setFont(ViewStyle::font(TextStyle::headline));
        heading->setContentsMargins(4, 0, 0, 0);
        holderLayout->addWidget(heading);
    }
    auto* section = new FormSection(holder);
    // From here on addRow fills this section; earlier sections can no longer get rows through it.
    currentRows_ = new QVBoxLayout(section);
    currentRows_->setContentsMargins(14, 10, 14, 10);
    currentRows_->setSpacing(10);
    holderLayout->addWidget(section);
    // Inserts just before the closing stretch: with two sections present the count is 3, and the
    // new one goes to index 2.
    sections_->insertWidget(sections_->count() - 1, holder);
    return holder;
}

QWidget* PreferencesForm::addRow(QWidget* row) {
    // A row added before any section opens one without a heading.
    if (currentRows_ == nullptr) {
        addSection();
    }
    currentRows_->addWidget(row);
    // The wheel over a row scrolls the form; it changes a picker or slider only once that has focus.
    takeWheelOnlyWithFocus(row);
    return row;
}

QWidget* PreferencesForm::addLabeledRow(std::string_view label, QWidget* control) {
    auto* row = new QWidget(body_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makePlainLabel(label, row));
    layout->addStretch(1);
    // The control moves from the parent it was created with into the row, so showing or hiding the
    // returned row takes the control along.
    control->setParent(row);
    layout->addWidget(control);
    return addRow(row);
}

QLabel* PreferencesForm::addCaption(std::string_view text) {
    auto* caption = makeCaption(text, body_);
    addRow(caption);
    return caption;
}

// ---- Tab frame ----

PreferencesTab::PreferencesTab(QWidget* parent) : QWidget(parent), form_(new PreferencesForm(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch factor gives the form all spare height, while divider and footer keep theirs.
    layout->addWidget(form_, 1);
    layout->addWidget(makeDivider(this));
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("footerBar"));
    footer_ = new QHBoxLayout(bar);
    footer_->setContentsMargins(16, 10, 16, 10);
    // Pushes whatever a tab adds later to the right end.
    footer_->addStretch(1);
    // An empty footer keeps the height of one with a button.
    bar->setMinimumHeight(QPushButton(QStringLiteral("Save")).sizeHint().height() + 20);
    layout->addWidget(bar);
}

// The model must not be null, since it is bound to a reference at once. Making the tab its QObject
// parent hands over ownership, so callers must not delete it.
EditingPreferencesTab::EditingPreferencesTab(PreferencesTabModel* model, QWidget* parent)
    : PreferencesTab(parent), model_(*model), savedLabel_(makePlainLabel(PreferencesText::saved, this)),
      saveButton_(new QPushButton(qs(PreferencesText::save), this)) {
    model_.setParent(this);
    savedLabel_->setObjectName(QStringLiteral("savedLabel"));
    setSecondary(savedLabel_);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->setDefault(true);
    saveButton_->setToolTip(QStringLiteral("Save (Ctrl+S)"));
    footer()->addWidget(savedLabel_);
    footer()->addWidget(saveButton_);
    savedLabel_->setVisible(false);
    connect(saveButton_, &QPushButton::clicked, this, &EditingPreferencesTab::saveShownTab);
    // refresh is virtual, so the signal reaches the subclass's override. The constructor does not
    // draw by itself; a subclass calls refresh once its widgets exist.
    connect(&model_, &PreferencesTabModel::changed, this, &EditingPreferencesTab::refresh);
}

void EditingPreferencesTab::saveShownTab() { model_.save(); }

void EditingPreferencesTab::refresh() { savedLabel_->setVisible(model_.saved()); }

void EditingPreferencesTab::changeEvent(QEvent* event) {
    PreferencesTab::changeEvent(event);
    // Numbers and texts formatted for the old locale have to be built again.
    if (event->type() == QEvent::LocaleChange) {
        refresh();
    }
}

void EditingPreferencesTab::showEvent(QShowEvent* event) {
    PreferencesTab::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Calling appear then could load stored values over edits not yet saved, so only a
    // show from within the program counts.
    if (!event->spontaneous()) {
        model_.appear();
        // Draws even if appear changed nothing and the model sent no signal.
        refresh();
    }
}

// ---- Labels ----

QLabel* makePlainLabel(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(qs(text), parent);
    // Without this QLabel guesses the format and could render text that looks like HTML.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* makeCaption(std::string_view text, QWidget* parent) {
    auto* caption = makePlainLabel(text, parent);
    caption->setFont(ViewStyle::font(TextStyle::caption));
    // Word wrap marks the size policy as height-for-width; a new policy set afterwards would drop that
    // mark, and the layout would then give the caption the height of a narrower one.
    caption->setWordWrap(true);
    setSecondary(caption);
    return caption;
}

WarningLabel::WarningLabel(QWidget* parent) : QWidget(parent), text_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QColor orange = ViewStyle::color(ColorRole::orange, palette());
    auto* icon = new QLabel(this);
    // Sizes the symbol to one line of caption text; aligned to the top, it stays beside the first
    // line when the warning wraps.
    const int side = QFontMetrics(ViewStyle::font(TextStyle::caption)).height();
    icon->setPixmap(ViewStyle::symbolIcon("exclamationmark.triangle.fill", orange).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setFont(ViewStyle::font(TextStyle::caption));
    QPalette tinted = text_->palette();
    tinted.setColor(QPalette::WindowText, orange);
    text_->setPalette(tinted);
    QSizePolicy policy = text_->sizePolicy(); // keeps word wrap's height-for-width mark
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    text_->setSizePolicy(policy);
    layout->addWidget(text_, 1);
    // Stays hidden until setWarning gets a text.
    setVisible(false);
}

// A missing value clears the text and hides the whole label, icon included.
void WarningLabel::setWarning(const std::optional<std::string>& text) {
    text_->setText(text ? qs(*text) : QString());
    setVisible(text.has_value());
}

QString WarningLabel::text() const { return text_->text(); }

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
    setFont(ViewStyle::font(TextStyle::caption));
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With this on, QLabel would open the address itself and not send linkActivated, and opener
    // would be bypassed.
    setOpenExternalLinks(false);
    // The opener is looked up at each activation, so replacing it also affects labels that already
    // exist. It gets the plain address, not the escaped one from the markup.
    connect(this, &QLabel::linkActivated, this, [this] { opener()(url_); });
}

void LinkLabel::setLink(std::string_view text, std::string_view url) {
    linkText_ = qs(text);
    url_ = qs(url);
    // Both come from the program's own tables; escaped all the same.
    setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url_.toHtmlEscaped(), linkText_.toHtmlEscaped()));
}

// Returns a reference to one function shared by all link labels; assigning to it replaces the
// opener for the whole program.
std::function<void(const QString&)>& LinkLabel::opener() {
    static std::function<void(const QString&)> open = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    return open;
}

// ---- Stepper ----

Stepper::Stepper(std::int64_t lower, std::int64_t upper, QWidget* parent)
    : QWidget(parent), lower_(lower), upper_(upper), label_(new QLabel(this)), down_(new QToolButton(this)),
      up_(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    label_->setTextFormat(Qt::PlainText);
    layout->addWidget(label_);
    layout->addStretch(1);
    down_->setArrowType(Qt::DownArrow);
    down_->setAccessibleName(QStringLiteral("Decrement"));
    up_->setArrowType(Qt::UpArrow);
    up_->setAccessibleName(QStringLiteral("Increment"));
    layout->setSpacing(2);
    layout->addWidget(down_);
    layout->addWidget(up_);
    // A click only reports a direction. Label and buttons stay as they are until the owner works
    // out the new value and calls display.
    connect(down_, &QToolButton::clicked, this, [this] { Q_EMIT stepped(-1); });
    connect(up_, &QToolButton::clicked, this, [this] { Q_EMIT stepped(+1); });
}

void Stepper::display(const QString& label, std::int64_t value) {
    label_->setText(label);
    // Tests for equality, not for order: with bounds 1 and 32, a value of 32 disables the up
    // button, but a stored 40 leaves both enabled, so the user can still step from there.
    down_->setEnabled(value != lower_);
    up_->setEnabled(value != upper_);
}

QString Stepper::text() const { return label_->text(); }

// ---- Number field ----

NumberField::NumberField(Kind kind, int width, QWidget* parent) : QLineEdit(parent), kind_(kind) {
    setFixedWidth(width);
    setAlignment(Qt::AlignRight);
    // textEdited fires for typing but not for setText, so refilling the field does not report an
    // edit.
    connect(this, &QLineEdit::textEdited, this, &NumberField::edited);
    // On Return or loss of focus the last known number replaces the text, which tidies the typed
    // form and discards unreadable input.
    connect(this, &QLineEdit::editingFinished, this, &NumberField::showStored);
}

// Does nothing until a value of the field's kind has been shown or typed.
void NumberField::showStored() {
    if (kind_ == Kind::decimal && shownDouble_) {
        setText(formatted(*shownDouble_, locale()));
    } else if (kind_ == Kind::integer && shownInteger_) {
        setText(formatted(*shownInteger_, locale()));
    }
}

void NumberField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::LocaleChange) {
        showStored();
    }
}

QString NumberField::formatted(double value, const QLocale& locale) {
    // Ordinary numbers are written out without an exponent, so 0.00001 stays in that form. From
    // 1e15 on, and for infinity or NaN, the general format is used, which may choose an exponent
    // and avoids very long rows of digits.
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) {
        return locale.toString(value, 'g', QLocale::FloatingPointShortest);
    }
    return locale.toString(value, 'f', QLocale::FloatingPointShortest);
}

QString NumberField::formatted(std::int64_t value, const QLocale& locale) {
    return locale.toString(static_cast<qlonglong>(value));
}

void NumberField::showDouble(double value) {
    // Remembered even when the text is left alone below, so showStored has the current value once
    // editing ends.
    shownDouble_ = value;
    bool ok = false;
    const double typed = locale().toDouble(text(), &ok);
    // While the user types "1.50" the stored value is 1.5; rewriting the text now would remove the
    // zero under the cursor.
    if (hasFocus() && ok && typed == value) {
        return;
    }
    const QString shown = formatted(value, locale());
    // Setting equal text again would still move the cursor and clear the undo history.
    if (text() != shown) {
        setText(shown);
    }
}

void NumberField::showInteger(std::int64_t value) {
    shownInteger_ = value;
    bool ok = false;
    const qlonglong typed = locale().toLongLong(text(), &ok);
    // Keeps a typed "1568" from turning into "1,568" in the middle of typing; the grouping comes
    // when editing ends.
    if (hasFocus() && ok && typed == value) {
        return;
    }
    const QString shown = formatted(value, locale());
    if (text() != shown) {
        setText(shown);
    }
}

// Text that does not read as a number, such as an empty field or a lone minus sign, leaves the
// remembered value alone and sends nothing.
void NumberField::edited(const QString& text) {
    const QLocale locale = this->locale();
    bool ok = false;
    if (kind_ == Kind::decimal) {
        const double value = locale.toDouble(text, &ok);
        // The locale reads "nan" and "inf" too; they are no numbers to store.
        if (ok && std::isfinite(value)) {
            // Stored before the signal goes out, so a receiver that answers with showDouble and
            // another value has the last word.
            shownDouble_ = value;
            Q_EMIT doubleEdited(value);
        }
        return;
    }
    const qlonglong value = locale.toLongLong(text, &ok);
    // Also false for a number beyond the 64-bit range, which is therefore ignored, not clamped.
    if (ok) {
        shownInteger_ = value;
        Q_EMIT integerEdited(value);
    }
}

} // namespace kl
