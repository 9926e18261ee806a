/*
 * Declares the widget side of the Output tab. Edits pass to the model behind model_, and refresh()
 * carries the model's values the other way. The accessors hand out the live widgets, which stay
 * owned by their Qt parents, so callers must not delete them.
 */
#pragma once

#include "KinologApp/Settings/PreferencesOutputModel.h"
#include "KinologApp/Settings/PreferencesTab.h"

// A declaration is enough for the pointers held here.
class QComboBox;

namespace kl {

class AppState;

// The "Output" tab: sidecar format and conflict policy, concurrency, time-out, token limit and the
// prompt profile with its explanation.
class OutputPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    explicit OutputPrefs(AppState& appState, QWidget* parent = nullptr);

    OutputPrefsModel& model() { return model_; }
    QComboBox* formatPicker() const { return format_; }
    QComboBox* conflictPicker() const { return conflict_; }
    Stepper* concurrencyStepper() const { return concurrency_; }
    QLabel* concurrencyCaption() const { return concurrencyCaption_; }
    NumberField* timeoutField() const { return timeout_; }
    QLabel* minutesLabel() const { return minutes_; }
    NumberField* tokensField() const { return tokens_; }
    QComboBox* profilePicker() const { return profile_; }
    QLabel* standardCaption() const { return standardCaption_; }
    QWidget* unrestrictedBlock() const { return unrestrictedBlock_; }
    WarningLabel* unrestrictedWarning() const { return warning_; }

protected:
    // Goes from model to widgets only. The constructor calls it once, after every row exists.
    void refresh() override;

private:
    // The same object the base class returns from tabModel(), under its own type.
    OutputPrefsModel& model_;
    QComboBox* format_;
    QComboBox* conflict_;
    Stepper* concurrency_;
    // Created in the constructor's body, so it is not usable in the initialiser list.
    QLabel* concurrencyCaption_;
    NumberField* timeout_;
    QLabel* minutes_;
    NumberField* tokens_;
    QComboBox* profile_;
    QLabel* standardCaption_;
    QWidget* unrestrictedBlock_;
    WarningLabel* warning_;
};

} // namespace kl
