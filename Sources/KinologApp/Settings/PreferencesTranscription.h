/*
 * Declares a tab that holds the controls of both transcription variants at once and switches
 * between them by visibility. Edits go from the controls to the model, and refresh() brings the
 * model's state back. The accessors hand out the live widgets, which belong to Qt's parent tree,
 * so callers must not delete them.
 */
#pragma once

#include "KinologApp/Settings/PreferencesTab.h"
#include "KinologApp/Settings/PreferencesTranscriptionModel.h"

class QCheckBox;
class QComboBox;

namespace kl {

class AppState;

// The "Transcript" tab: the switch, the preset, and either the on-device language hint or the hosted
// service's model, base URL, key, key page, language hint and notes.
class TranscriptionPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    explicit TranscriptionPrefs(AppState& appState, QWidget* parent = nullptr);

    TranscriptionPrefsModel& model() { return model_; }
    QCheckBox* enabledToggle() const { return enabled_; }
    QLabel* offCaption() const { return offCaption_; }
    QLabel* onCaption() const { return onCaption_; }
    QComboBox* providerPicker() const { return provider_; }
    QLabel* onDeviceCaption() const { return onDeviceCaption_; }
    QLineEdit* onDeviceLanguageField() const { return onDeviceLanguage_; }
    QLineEdit* modelField() const { return modelField_; }
    QLineEdit* customBaseURLField() const { return customBaseURL_; }
    WarningLabel* customBaseURLWarning() const { return customWarning_; }
    QLabel* customCaption() const { return customCaption_; }
    QLabel* presetBaseURL() const { return presetBaseURL_; }
    QLineEdit* keyField() const { return key_; }
    LinkLabel* keyLink() const { return link_; }
    QLineEdit* cloudLanguageField() const { return cloudLanguage_; }
    QLabel* costNote() const { return costNote_; }
    QLabel* privacyNote() const { return privacyNote_; }

protected:
    // Also run at the end of the constructor, so it must work before the key has been read.
    void refresh() override;

private:
    // Takes an existing field, moves it into a new row and returns that row for refresh() to show
    // or hide.
    QWidget* addLanguageRow(std::string_view title, std::string_view hint, QLineEdit* field);

    // Refers to the model given to the base class; it is not a second one.
    TranscriptionPrefsModel& model_;
    QCheckBox* enabled_;
    // The captions and row containers are assigned in the constructor's body, so they hold no
    // valid pointer until the form is built.
    QLabel* offCaption_;
    QLabel* onCaption_;
    QWidget* providerRow_;
    QComboBox* provider_;
    QLabel* onDeviceCaption_;
    QWidget* onDeviceLanguageRow_;
    QLineEdit* onDeviceLanguage_;
    QWidget* modelRow_;
    QLineEdit* modelField_;
    QWidget* customBaseURLRow_;
    QLineEdit* customBaseURL_;
    WarningLabel* customWarning_;
    QLabel* customCaption_;
    QWidget* presetBaseURLRow_;
    QLabel* presetBaseURL_;
    QWidget* keyRow_;
    QLineEdit* key_;
    LinkLabel* link_;
    QWidget* cloudLanguageRow_;
    QLineEdit* cloudLanguage_;
    QLabel* costNote_;
    QLabel* privacyNote_;
};

} // namespace kl
