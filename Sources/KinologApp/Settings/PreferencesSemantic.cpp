/*
 * Builds the rows for semantic search and wires them to the model. An edit travels from a widget
 * signal to a model setter, and the model's change signal, connected in the base class, leads back
 * to refresh, which redraws the rows and decides which are visible. The widgets hold no state of
 * their own that counts: what is saved is what the model holds.
 */
#include "KinologApp/Settings/PreferencesSemantic.h"

#include "KinologApp/Settings/PreferencesAPI.h"
#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>

namespace kl {

using ViewStyle::qs;
using ViewStyle::utf8;

// The base takes ownership of the new model and is constructed before the members, so tabModel()
// is already valid when model_ is bound; the downcast holds because this constructor passes that
// very type.
SemanticPrefs::SemanticPrefs(AppState& appState, QWidget* parent)
    : EditingPreferencesTab(new SemanticPrefsModel(appState), parent),
      model_(static_cast<SemanticPrefsModel&>(tabModel())),
      enabled_(new QCheckBox(QStringLiteral("Enable semantic search"), this)), provider_(new QComboBox(this)),
      modelField_(new QLineEdit(this)), baseURL_(new QLineEdit(this)), warning_(new WarningLabel(this)),
      key_(new QLineEdit(this)) {
    PreferencesForm* f = form();
    f->addSection();

    enabled_->setObjectName(QStringLiteral("enableSemanticSearch"));
    f->addRow(enabled_);
    connect(enabled_, &QCheckBox::clicked, this, [this](bool checked) { model_.setEnabled(checked); });

    offCaption_ = f->addCaption(SemanticPrefsText::offCaption);
    onCaption_ = f->addCaption(SemanticPrefsText::onCaption);

    provider_->setObjectName(QStringLiteral("provider"));
    for (const SemanticPrefsModel::Backend backend : allCases<SemanticPrefsModel::Backend>()) {
        provider_->addItem(qs(displayName(backend)));
    }
    providerRow_ = f->addLabeledRow("Provider", provider_);
    connect(provider_, &QComboBox::activated, this, [this](int index) {
        // Picker rows follow the order of allCases, so row 0 is ollama and row 1 openai. refresh
        // goes the other way by casting the enum to an index, so the enum and its RawEnumTraits
        // table must keep the same order.
        model_.setBackend(allCases<SemanticPrefsModel::Backend>().at(static_cast<std::size_t>(index)));
    });

    modelField_->setObjectName(QStringLiteral("model"));
    modelField_->setMinimumWidth(260);
    modelRow_ = f->addLabeledRow("Model", modelField_);
    connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setModel(utf8(text)); });

    baseURL_->setObjectName(QStringLiteral("baseURL"));
    baseURL_->setMinimumWidth(260);
    baseURLRow_ = f->addLabeledRow("Base URL (https://…)", baseURL_);
    connect(baseURL_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setBaseURL(utf8(text)); });
    f->addRow(warning_);

    key_->setObjectName(QStringLiteral("apiKey"));
    key_->setEchoMode(QLineEdit::Password);
    key_->setMinimumWidth(260);
    keyRow_ = f->addLabeledRow("Embeddings API Key", key_);
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setKey(utf8(text)); });
    ollamaCaption_ = f->addCaption(SemanticPrefsText::ollamaCaption);

    cacheCaption_ = f->addCaption(SemanticPrefsText::cacheCaption);

    // Comes last because refresh touches every row and caption created above.
    refresh();
}

void SemanticPrefs::refresh() {
    EditingPreferencesTab::refresh();
    const bool on = model_.enabled();
    const bool hosted = model_.backend() == SemanticPrefsModel::Backend::openai;
    {
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(on);
    }
    offCaption_->setVisible(!on);
    onCaption_->setVisible(on);
    providerRow_->setVisible(on);
    {
        const QSignalBlocker blocker(provider_);
        provider_->setCurrentIndex(static_cast<int>(model_.backend()));
    }
    modelRow_->setVisible(on);
    // Fields are filled even while their rows are hidden, so they are current as soon as a row
    // appears.
    showText(modelField_, model_.model());
    baseURLRow_->setVisible(on);
    showText(baseURL_, model_.baseURL());
    // With the switch off a doubtful base URL raises no warning.
    warning_->setWarning(on ? model_.baseURLWarning() : std::nullopt);
    keyRow_->setVisible(on && hosted);
    showText(key_, model_.key());
    ollamaCaption_->setVisible(on && !hosted);
    cacheCaption_->setVisible(on);
}

} // namespace kl
