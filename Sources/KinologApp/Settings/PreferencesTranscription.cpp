/*
 * Builds the rows for on-device and hosted transcription once, then shows the ones that fit the
 * current choice. User input goes from each control straight to a model setter. refresh() works in
 * the other direction: it reads the model, sets the visibility of the rows and refills the
 * controls. The signals and blockers are chosen so that refilling a control is not taken for a
 * user edit.
 */
#include "KinologApp/Settings/PreferencesTranscription.h"

#include "KinologApp/Settings/PreferencesAPI.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QSignalBlocker>

namespace kl {

using ViewStyle::qs;
using ViewStyle::utf8;

// The base class receives the new model, and model_ is a typed reference to the object that
// tabModel() returns, so the static_cast holds only while the base hands back that same object.
// The controls made in the initialiser list start as children of the tab; the rows built in the
// body arrange them.
TranscriptionPrefs::TranscriptionPrefs(AppState& appState, QWidget* parent)
    : EditingPreferencesTab(new TranscriptionPrefsModel(appState), parent),
      model_(static_cast<TranscriptionPrefsModel&>(tabModel())),
      enabled_(new QCheckBox(QStringLiteral("Transcribe audio"), this)), provider_(new QComboBox(this)),
      onDeviceLanguage_(new QLineEdit(this)), modelField_(new QLineEdit(this)), customBaseURL_(new QLineEdit(this)),
      customWarning_(new WarningLabel(this)), key_(new QLineEdit(this)), link_(new LinkLabel(this)),
      cloudLanguage_(new QLineEdit(this)) {
    PreferencesForm* f = form();
    f->addSection();

    enabled_->setObjectName(QStringLiteral("transcribeAudio"));
    f->addRow(enabled_);
    // clicked comes only from the user, not from setChecked(), so refresh() does not write back to
    // the model.
    connect(enabled_, &QCheckBox::clicked, this, [this](bool checked) { model_.setEnabled(checked); });

    offCaption_ = f->addCaption(TranscriptionPrefsText::offCaption);
    onCaption_ = f->addCaption(TranscriptionPrefsText::onCaption);

    provider_->setObjectName(QStringLiteral("provider"));
    // Items are added in allCases order. The handler below turns an index back into a preset
    // through the same list, and refresh() uses the enum's number as the index, so list order and
    // enum values must agree.
    for (const TranscriptionPreset preset : allCases<TranscriptionPreset>()) {
        provider_->addItem(qs(displayName(preset)));
    }
    providerRow_ = f->addLabeledRow("Provider", provider_);
    // activated is sent for a user's choice even when the same item is picked again, so picking
    // the shown preset again restores its default model.
    connect(provider_, &QComboBox::activated, this, [this](int index) {
        model_.setPreset(allCases<TranscriptionPreset>().at(static_cast<std::size_t>(index)));
        // A choice ignored while the key loads must not stay in the picker.
        refresh();
    });

    onDeviceCaption_ = f->addCaption(TranscriptionPrefsText::onDeviceCaption);
    onDeviceLanguage_->setObjectName(QStringLiteral("onDeviceLanguage"));
    onDeviceLanguageRow_ = addLanguageRow("Language hint (ISO-639-1 or locale, e.g. 'en' / 'en-US')",
                                          "Empty = system locale", onDeviceLanguage_);

    modelField_->setObjectName(QStringLiteral("model"));
    modelField_->setMinimumWidth(260);
    modelRow_ = f->addLabeledRow("Model", modelField_);
    // textEdited is not sent for text set by code, so filling the field in refresh() does not come
    // back as an edit.
    connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setModel(utf8(text)); });

    customBaseURL_->setObjectName(QStringLiteral("customBaseURL"));
    customBaseURL_->setMinimumWidth(260);
    customBaseURLRow_ = f->addLabeledRow("Base URL (https://…)", customBaseURL_);
    connect(customBaseURL_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setCustomBaseURL(utf8(text)); });
    f->addRow(customWarning_);
    customCaption_ = f->addCaption(TranscriptionPrefsText::customCaption);

    presetBaseURL_ = makePlainLabel({}, this);
    presetBaseURL_->setObjectName(QStringLiteral("presetBaseURL"));
    presetBaseURL_->setFont(ViewStyle::font(ViewStyle::TextStyle::body, true));
    presetBaseURL_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette secondary = presetBaseURL_->palette();
    secondary.setColor(QPalette::WindowText, ViewStyle::color(ColorRole::secondary, secondary));
    presetBaseURL_->setPalette(secondary);
    presetBaseURLRow_ = f->addLabeledRow("Base URL", presetBaseURL_);

    key_->setObjectName(QStringLiteral("apiKey"));
    // Only the display is masked; the field's text is still the full key.
    key_->setEchoMode(QLineEdit::Password);
    key_->setMinimumWidth(260);
    keyRow_ = f->addLabeledRow("Transcription API Key", key_);
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setKey(utf8(text)); });
    link_->setObjectName(QStringLiteral("keyLink"));
    f->addRow(link_);

    cloudLanguage_->setObjectName(QStringLiteral("cloudLanguage"));
    cloudLanguageRow_ = addLanguageRow("Language hint (ISO-639-1, e.g. 'en')", "Empty = auto-detect", cloudLanguage_);

    // Starts empty because the note depends on the preset; refresh() fills it in.
    costNote_ = f->addCaption({});
    privacyNote_ = f->addCaption(TranscriptionPrefsText::privacyNote);

    // Must stay last: refresh() uses the row and caption pointers that are assigned throughout
    // this constructor.
    refresh();
}

// Builds one of the two language rows and returns its container, so that hiding the container
// hides title, field and hint together. Both fields write the same setting, so text typed in the
// on-device row also appears in the hosted one after a refresh.
QWidget* TranscriptionPrefs::addLanguageRow(std::string_view title, std::string_view hint, QLineEdit* field) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makePlainLabel(title, row));
    // The field was created as a child of the tab; as a child of the row it follows the row's
    // visibility.
    field->setParent(row);
    field->setMinimumWidth(80);
    layout->addWidget(field, 1);
    QLabel* hintLabel = makeCaption(hint, row);
    hintLabel->setWordWrap(false);
    layout->addWidget(hintLabel);
    connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setLanguage(utf8(text)); });
    form()->addRow(row);
    return row;
}

// Derives three flags from the model and applies them to the rows. With transcription on and
// deepgram chosen, cloud is true and custom false, so the model, key and hosted language rows show
// and the custom URL row is hidden. With localSpeech, the picker stays with the on-device caption
// and language row. Hidden fields are refilled too, so they are current when their row returns.
void TranscriptionPrefs::refresh() {
    EditingPreferencesTab::refresh();
    const bool on = model_.enabled();
    const TranscriptionPreset preset = model_.preset();
    const bool onDevice = on && model_.isOnDevice();
    const bool cloud = on && !model_.isOnDevice();
    const bool custom = cloud && preset == TranscriptionPreset::custom;
    const std::optional<std::string> presetURL = model_.presetBaseURL();
    const auto link = model_.keyLink();
    const std::optional<std::string_view> note = model_.costNote();

    {
        // setChecked() and setCurrentIndex() send change signals; the blockers silence them, and
        // each block's end turns signals on again.
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(on);
    }
    offCaption_->setVisible(!on);
    onCaption_->setVisible(on);
    providerRow_->setVisible(on);
    {
        const QSignalBlocker blocker(provider_);
        provider_->setCurrentIndex(static_cast<int>(preset));
    }

    onDeviceCaption_->setVisible(onDevice);
    onDeviceLanguageRow_->setVisible(onDevice);
    showText(onDeviceLanguage_, model_.language());

    modelRow_->setVisible(cloud);
    showText(modelField_, model_.model());
    customBaseURLRow_->setVisible(custom);
    showText(customBaseURL_, model_.customBaseURL());
    // The model's warning looks at the preset but not at the on/off switch, so `custom` is tested
    // here to clear the warning when transcription is off.
    customWarning_->setWarning(custom ? model_.customBaseURLWarning() : std::nullopt);
    customCaption_->setVisible(custom);
    presetBaseURLRow_->setVisible(cloud && !custom && presetURL.has_value());
    presetBaseURL_->setText(qs(presetURL.value_or(std::string())));
    keyRow_->setVisible(cloud);
    showText(key_, model_.key());
    link_->setVisible(cloud && link.has_value());
    // Without a key page the label keeps its previous link, which stays unseen because the label
    // was hidden just above.
    if (link) {
        link_->setLink(link->first, link->second);
    }
    cloudLanguageRow_->setVisible(cloud);
    showText(cloudLanguage_, model_.language());
    costNote_->setVisible(cloud && note.has_value());
    costNote_->setText(qs(note.value_or(std::string_view())));
    privacyNote_->setVisible(cloud);
}

} // namespace kl
