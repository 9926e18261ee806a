#pragma once

#include "KinologApp/Settings/PreferencesAPIModel.h"
#include "KinologApp/Settings/PreferencesTab.h"

class QComboBox;

namespace kl {

// The "API" tab: provider, model, base URL with its warning, the key and the key page's link.
class APIPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    explicit APIPrefs(AppState& appState, QWidget* parent = nullptr);

    APIPrefsModel& model() { return model_; }
    QComboBox* providerPicker() const { return provider_; }
    QLabel* caption() const { return caption_; }
    QLineEdit* modelField() const { return modelField_; }
    QLineEdit* baseURLField() const { return baseURL_; }
    WarningLabel* warning() const { return warning_; }
    QLabel* keyLabel() const { return keyLabel_; }
    QLineEdit* keyField() const { return key_; }
    LinkLabel* keyLink() const { return link_; }
    QLabel* noConfiguration() const { return noConfiguration_; }

protected:
    void refresh() override;

private:
    APIPrefsModel& model_;
    QComboBox* provider_;
    QLabel* caption_;
    QLineEdit* modelField_;
    QWidget* baseURLRow_;
    QLineEdit* baseURL_;
    WarningLabel* warning_;
    QWidget* keyRow_;
    QLabel* keyLabel_;
    QLineEdit* key_;
    LinkLabel* link_;
    QLabel* noConfiguration_;
};

// Sets the text of a field bound to a setting unless it already shows it, so that typing keeps the
// cursor where it is.
void showText(QLineEdit* field, const std::string& text);

} // namespace kl
