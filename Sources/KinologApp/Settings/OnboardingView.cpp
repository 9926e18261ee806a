/*
 * Builds both steps of the guide once, as two widgets in one column, and shows the one the model
 * is at. Input goes one way and display the other: the widgets' signals call the model's setters
 * or its forward() and back(), the model emits changed(), and refresh() brings the widgets in line
 * with the model. The widgets therefore decide nothing themselves. Since refresh() runs after each
 * typed character too, it must not disturb the cursor or the focus.
 */
#include "KinologApp/Settings/OnboardingView.h"

#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Views/CommonWidgets.h"
#include "KinologApp/Views/LastErrorAlert.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <QVBoxLayout>
#include <algorithm>

namespace kl {
namespace {

using ViewStyle::qs;
using ViewStyle::TextStyle;

QLabel* makeTitle(std::string_view text, TextStyle style, QWidget* parent) {
    auto* title = makePlainLabel(text, parent);
    QFont font = ViewStyle::font(style);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignHCenter);
    return title;
}

// Centred secondary text that wraps at a greatest width and asks for the height of all its lines.
class CenteredText final : public QLabel {
public:
    CenteredText(std::string_view text, int maximumWidth, TextStyle style, QWidget* parent)
        : QLabel(qs(text), parent), maximumWidth_(maximumWidth) {
        // Plain text keeps the label from reading markup into the string, and sizeHint() measures
        // it as plain text too.
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setAlignment(Qt::AlignHCenter);
        setFont(ViewStyle::font(style));
        QPalette secondary = palette();
        // A label draws its text in the WindowText colour, so only that role is replaced.
        secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, secondary));
        setPalette(secondary);
    }

    // Centred in its row, it gets the width it asks for; its height follows from that width, not from
    // the row's.
    bool hasHeightForWidth() const override { return false; }
    // The width is the text's own on one line, with 2 pixels to spare, but at most maximumWidth_;
    // the height is that of the text wrapped at this width. With a maximum of 440, a text 200
    // pixels long asks for 202 and stays on one line, while one 900 pixels long asks for 440 and
    // the height of all the lines it wraps into.
    QSize sizeHint() const override {
        const int natural = fontMetrics().horizontalAdvance(text()) + 2;
        const int width = std::min(natural, maximumWidth_);
        // The rectangle is far taller than the texts here, so only its width shapes the result.
        // The flags match the label's own wrapping and alignment; otherwise the measured height
        // could differ from the drawn one.
        const QRect lines =
            fontMetrics().boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::AlignHCenter, text());
        return {width, lines.height()};
    }
    // The same as the wanted size, so that a tight layout doesn't cut off lines.
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    int maximumWidth_;
};

QLabel* makeText(std::string_view text, int maximumWidth, TextStyle style, QWidget* parent) {
    return new CenteredText(text, maximumWidth, style, parent);
}

// Keeps the order of providerChoices, because the picker's index is later used as an index into
// that array.
std::vector<QString> providerTitles() {
    std::vector<QString> titles;
    for (const auto& [value, title] : OnboardingModel::providerChoices) {
        titles.push_back(qs(title));
    }
    return titles;
}

} // namespace

OnboardingView::OnboardingView(AppState& appState, QWidget* parent)
    : QWidget(parent), model_(appState), welcome_(new QWidget(this)), keyStep_(new QWidget(this)),
      provider_(new SegmentedControl(qs(OnboardingModel::providerLabel), providerTitles(), this)),
      key_(new QLineEdit(this)), link_(new LinkLabel(this)),
      back_(new QPushButton(qs(OnboardingModel::backTitle), this)), forward_(new QPushButton(this)),
      errorAlert_(new LastErrorAlert(appState, this)) {
    setObjectName(QStringLiteral("onboarding"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(24);
    // This stretch and the equal one at the end of the column share the spare height and keep the
    // content in the middle.
    layout->addStretch(1);

    auto* symbol = new SymbolView(56, this);
    symbol->setSymbol("film.stack", ColorRole::accent);
    hideFromAccessibility(symbol);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    // Step 0: the welcome.
    QWidget* welcome = welcome_;
    auto* welcomeLayout = new QVBoxLayout(welcome);
    welcomeLayout->setContentsMargins(0, 0, 0, 0);
    welcomeLayout->setSpacing(12);
    welcomeTitle_ = makeTitle(OnboardingModel::welcomeTitle, TextStyle::title, welcome);
    welcomeLayout->addWidget(welcomeTitle_, 0, Qt::AlignHCenter);
    welcomeLayout->addWidget(makeText(OnboardingModel::welcomeText, 440, TextStyle::body, welcome), 0,
                             Qt::AlignHCenter);
    layout->addWidget(welcome);

    // Step 1: the provider and its key.
    QWidget* keyStep = keyStep_;
    auto* keyLayout = new QVBoxLayout(keyStep);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(12);
    keyTitle_ = makeTitle(OnboardingModel::keyTitle, TextStyle::title2, keyStep);
    keyLayout->addWidget(keyTitle_, 0, Qt::AlignHCenter);
    keyLayout->addWidget(makeText(OnboardingModel::keyText, 440, TextStyle::body, keyStep), 0, Qt::AlignHCenter);
    // Created as a child of the view, the picker moves into the step here, so that hiding the step
    // hides it too; the key field and the link do the same below.
    provider_->setParent(keyStep);
    provider_->setObjectName(QStringLiteral("provider"));
    provider_->setFixedWidth(380);
    for (std::size_t i = 0; i < std::size(OnboardingModel::providerChoices); ++i) {
        // The buttons grow to share the picker's fixed width instead of keeping the widths of
        // their titles.
        provider_->button(static_cast<int>(i))->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    keyLayout->addWidget(provider_, 0, Qt::AlignHCenter);
    connect(provider_, &SegmentedControl::choiceMade, this, [this](int index) {
        // The index needs no check as long as the picker has one segment for each entry of
        // providerChoices, in the same order.
        model_.setProviderChoice(std::string(OnboardingModel::providerChoices[index].first));
    });
    key_->setParent(keyStep);
    key_->setObjectName(QStringLiteral("apiKey"));
    key_->setEchoMode(QLineEdit::Password);
    key_->setFixedWidth(380);
    keyLayout->addWidget(key_, 0, Qt::AlignHCenter);
    // textEdited comes only from the user's typing, not from setText(), so refresh() can fill the
    // field without calling the model again.
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setAPIKey(text.toStdString()); });
    link_->setParent(keyStep);
    link_->setObjectName(QStringLiteral("keyLink"));
    keyLayout->addWidget(link_, 0, Qt::AlignHCenter);
    keyLayout->addWidget(makeText(OnboardingModel::switchLaterText, 380, TextStyle::caption, keyStep), 0,
                         Qt::AlignHCenter);
    layout->addWidget(keyStep);

    // The navigation row.
    auto* navigation = new QHBoxLayout();
    navigation->setContentsMargins(0, 12, 0, 0);
    navigation->addStretch(1);
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    navigation->addWidget(back_);
    navigation->addSpacing(24);
    forward_->setObjectName(QStringLiteral("forward"));
    // Outside a dialog a default button isn't pressed by Return from elsewhere in the window,
    // which is why keyPressEvent() does it.
    forward_->setDefault(true);
    navigation->addWidget(forward_);
    navigation->addStretch(1);
    layout->addLayout(navigation);
    layout->addStretch(1);
    connect(back_, &QPushButton::clicked, this, [this] { model_.back(); });
    connect(forward_, &QPushButton::clicked, this, [this] { model_.forward(); });

    connect(&model_, &OnboardingModel::changed, this, &OnboardingView::refresh);
    // The model has emitted nothing yet, so the starting state is shown by a direct call.
    refresh();
}

// Follows the model's step, so it gives the heading of the step on screen.
QLabel* OnboardingView::title() const { return model_.step() == 0 ? welcomeTitle_ : keyTitle_; }

QMessageBox* OnboardingView::errorAlert() const { return errorAlert_->alert(); }

void OnboardingView::setShowsErrors(bool shows) { errorAlert_->setEnabled(shows); }

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    // Return presses the forward button, and only while it is enabled.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (forward_->isEnabled()) {
            forward_->click();
        }
        // Taken even while the button is disabled, so that Return doesn't travel on to the parent
        // widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Sets every widget that depends on the model anew, whatever changed, so it may be called at any
// time and more than once.
void OnboardingView::refresh() {
    const int step = model_.step();
    // Must be read before the setVisible() calls below, which remove the difference. isHidden()
    // tells what was set on the widget itself, whereas isVisible() would be false for both steps
    // while the window isn't shown. In the constructor's call neither step is hidden yet; at step
    // 0 the key step should be, so the first call counts as a change and gives the forward button
    // the focus.
    const bool stepChanged = welcome_->isHidden() != (step != 0) || keyStep_->isHidden() != (step != 1);
    welcome_->setVisible(step == 0);
    keyStep_->setVisible(step == 1);
    back_->setVisible(model_.canGoBack());
    forward_->setText(qs(model_.forwardTitle()));
    forward_->setEnabled(model_.canGoForward());
    for (std::size_t i = 0; i < std::size(OnboardingModel::providerChoices); ++i) {
        if (OnboardingModel::providerChoices[i].first == model_.providerChoice()) {
            provider_->setCurrentIndex(static_cast<int>(i));
        }
    }
    const QString label = qs(model_.keyFieldLabel());
    key_->setPlaceholderText(label);
    key_->setAccessibleName(label);
    // Setting the text moves the cursor to the end, even when the text is the same, so someone
    // typing in the middle of the key would lose their place.
    if (key_->text() != qs(model_.apiKey())) {
        key_->setText(qs(model_.apiKey()));
    }
    const auto link = model_.keyLink();
    link_->setVisible(link.has_value());
    // Without a link the label keeps its former text, but is hidden.
    if (link) {
        link_->setLink(link->first, link->second);
    }
    // Only a change of step moves the focus; otherwise a typed character or a new provider choice
    // would take it from the widget in use.
    if (stepChanged && step == 1) {
        key_->setFocus();
    } else if (stepChanged) {
        forward_->setFocus();
    }
}

} // namespace kl
