/*
 * Lays out the provider tab of the settings as a form and keeps it in line with its model. Each
 * input writes its value to the model, and refresh() reads the model back into the rows. The
 * profile decides which rows show: the mock profile hides the address, key and link and shows a
 * note in their place. The position in the provider list stands for the profile in both
 * directions, so the list's order matters.
 */
#include "KinologApp/Settings/PreferencesAPI.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kl {

using ViewStyle::qs;
using ViewStyle::utf8;

// Writes only a text that differs, because setText() moves the cursor to the end and would disturb
// someone typing in the middle of the field.
void showText(QLineEdit* field, const std::string& text) {
    const QString shown = qs(text);
    if (field->text() != shown) {
        field->setText(shown);
    }
}

APIPrefs::APIPrefs(AppState& appState, QWidget* parent)
    : EditingPreferencesTab(new APIPrefsModel(appState), parent), model_(static_cast<APIPrefsModel&>(tabModel())),
      provider_(new QComboBox(this)), modelField_(new QLineEdit(this)), baseURL_(new QLineEdit(this)),
      warning_(new WarningLabel(this)), key_(new QLineEdit(this)), link_(new LinkLabel(this)) {
    PreferencesForm* f = form();
    f->addSection();

    provider_->setObjectName(QStringLiteral("provider"));
    // Filled in the order of allCases, so that the chosen index finds its profile in the same
    // list.
    for (const ProviderProfile profile : allCases<ProviderProfile>()) {
        provider_->addItem(qs(displayName(profile)));
    }
    f->addLabeledRow("Provider", provider_);
    // activated is sent only for a choice by the user, so the index set in refresh() doesn't come
    // back as one.
    connect(provider_, &QComboBox::activated, this,
            [this](int index) { model_.setProfile(allCases<ProviderProfile>().at(static_cast<std::size_t>(index))); });

    caption_ = f->addCaption(model_.caption());

    modelField_->setObjectName(QStringLiteral("model"));
    modelField_->setMinimumWidth(260);
    f->addLabeledRow("Model", modelField_);
    connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setModelId(utf8(text)); });

    baseURL_->setObjectName(QStringLiteral("baseURL"));
    baseURL_->setPlaceholderText(QStringLiteral("https://…"));
    baseURL_->setMinimumWidth(260);
    baseURLRow_ = f->addLabeledRow("Base URL", baseURL_);
    connect(baseURL_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setBaseURL(utf8(text)); });
    f->addRow(warning_);

    // The key's label is long: it stands above its field.
    keyRow_ = new QWidget(this);
    auto* keyLayout = new QVBoxLayout(keyRow_);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLabel_ = makePlainLabel({}, keyRow_);
    keyLabel_->setWordWrap(true);
    keyLayout->addWidget(keyLabel_);
    key_->setObjectName(QStringLiteral("apiKey"));
    // The field moves into the row's widget, so hiding keyRow_ hides the label and the field
    // together.
    key_->setParent(keyRow_);
    key_->setEchoMode(QLineEdit::Password);
    keyLayout->addWidget(key_);
    f->addRow(keyRow_);
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setKey(utf8(text)); });
    link_->setObjectName(QStringLiteral("keyLink"));
    f->addRow(link_);

    noConfiguration_ = makePlainLabel(noConfigurationText, this);
    QPalette secondary = noConfiguration_->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, secondary));
    noConfiguration_->setPalette(secondary);
    f->addRow(noConfiguration_);

    // Fills the rows built above and hides those the current profile doesn't use.
    refresh();
}

void APIPrefs::refresh() {
    EditingPreferencesTab::refresh();
    const ProviderProfile profile = model_.profile();
    const bool mock = profile == ProviderProfile::mock;
    {
        // Keeps the list from announcing the new index while it is set; the block ends with these
        // braces, before the other rows are updated.
        const QSignalBlocker blocker(provider_);
        // Uses the profile's numeric value as its row, which holds only while the values count up
        // from 0 in the order of allCases.
        provider_->setCurrentIndex(static_cast<int>(profile));
    }
    caption_->setText(qs(model_.caption()));
    showText(modelField_, model_.modelId());
    baseURLRow_->setVisible(!mock);
    showText(baseURL_, model_.baseURL());
    // The mock profile hides the address row, so a warning about the address is held back too.
    warning_->setWarning(mock ? std::nullopt : model_.baseURLWarning());
    keyRow_->setVisible(!mock);
    keyLabel_->setText(qs(model_.keyLabel()));
    showText(key_, model_.key());
    const auto link = model_.keyLink();
    // Two conditions: the profile must not be mock, and the model must have a link to offer.
    link_->setVisible(!mock && link.has_value());
    if (link) {
        link_->setLink(link->first, link->second);
    }
    noConfiguration_->setVisible(mock);
}

} // namespace kl
