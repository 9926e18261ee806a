/*
 * Ties the semantic search widgets to their model, while the base class supplies the footer,
 * saving and the redraw after a change.
 */
#pragma once

#include "KinologApp/Settings/PreferencesSemanticModel.h"
#include "KinologApp/Settings/PreferencesTab.h"

class QCheckBox;
class QComboBox;

namespace kl {

class AppState;

// The "Search" tab: the switch, the embedding backend, model, base URL and, for the hosted backend,
// the key.
class SemanticPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    explicit SemanticPrefs(AppState& appState, QWidget* parent = nullptr);

    SemanticPrefsModel& model() { return model_; }
    QCheckBox* enabledToggle() const { return enabled_; }
    QLabel* offCaption() const { return offCaption_; }
    QLabel* onCaption() const { return onCaption_; }
    QComboBox* providerPicker() const { return provider_; }
    QLineEdit* modelField() const { return modelField_; }
    QLineEdit* baseURLField() const { return baseURL_; }
    WarningLabel* warning() const { return warning_; }
    QLineEdit* keyField() const { return key_; }
    QLabel* ollamaCaption() const { return ollamaCaption_; }
    QLabel* cacheCaption() const { return cacheCaption_; }

protected:
    // Runs once from the constructor, then whenever the base class asks for a redraw.
    void refresh() override;

private:
    // The same object as tabModel(), under its concrete type; the base class owns it.
    SemanticPrefsModel& model_;
    QCheckBox* enabled_;
    QLabel* offCaption_;
    QLabel* onCaption_;
    // A row holds both label and control, so hiding it hides the two together. The same goes for
    // the other row pointers.
    QWidget* providerRow_;
    QComboBox* provider_;
    QWidget* modelRow_;
    QLineEdit* modelField_;
    QWidget* baseURLRow_;
    QLineEdit* baseURL_;
    WarningLabel* warning_;
    QWidget* keyRow_;
    QLineEdit* key_;
    QLabel* ollamaCaption_;
    QLabel* cacheCaption_;
};

} // namespace kl
