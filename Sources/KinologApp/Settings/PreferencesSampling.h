/*
 * Declares the widget side of the Frames tab, with the settings themselves left to the model
 * behind model_. User edits go to that model and refresh() brings its values back to the widgets.
 * The accessors return the live widgets, which remain owned by their Qt parents.
 */
#pragma once

#include "KinologApp/Settings/PreferencesSamplingModel.h"
#include "KinologApp/Settings/PreferencesTab.h"

// The widgets are held by pointer, so declarations do and the Qt headers can stay in the source
// file.
class QCheckBox;
class QComboBox;
class QSlider;

namespace kl {

class AppState;

// The "Frames" tab: strategy, frame counts, interval, picture size and quality, and the three
// optional analyses with their captions.
class SamplingPrefs final : public EditingPreferencesTab {
    Q_OBJECT

public:
    explicit SamplingPrefs(AppState& appState, QWidget* parent = nullptr);

    // The slider's positions: quality × qualityScale.
    static constexpr int qualityScale = 10000;

    SamplingPrefsModel& model() { return model_; }
    QComboBox* strategyPicker() const { return strategy_; }
    Stepper* maxFramesStepper() const { return maxFrames_; }
    Stepper* evenFrameCountStepper() const { return evenFrameCount_; }
    NumberField* intervalField() const { return interval_; }
    Stepper* maxEdgeStepper() const { return maxEdge_; }
    // Its value is a position, not a quality: divide by qualityScale, so that 8000 means 0.8.
    QSlider* qualitySlider() const { return quality_; }
    QLabel* qualityLabel() const { return qualityLabel_; }
    QCheckBox* faceToggle() const { return face_; }
    QLabel* faceCaption() const { return faceCaption_; }
    QCheckBox* ocrToggle() const { return ocr_; }
    QLabel* ocrCaption() const { return ocrCaption_; }
    QCheckBox* geocodingToggle() const { return geocoding_; }
    QLabel* geocodingCaption() const { return geocodingCaption_; }

protected:
    // Fills the widgets without changing a setting, which is why the slider, picker and check
    // boxes are silenced there.
    void refresh() override;

private:
    // Refers to the model handed to the base class, so it needs no deletion here.
    SamplingPrefsModel& model_;
    QComboBox* strategy_;
    Stepper* maxFrames_;
    Stepper* evenFrameCount_;
    NumberField* interval_;
    Stepper* maxEdge_;
    QSlider* quality_;
    // Created together with the slider's row in the constructor's body, as the three captions are
    // with theirs.
    QLabel* qualityLabel_;
    QCheckBox* face_;
    QLabel* faceCaption_;
    QCheckBox* ocr_;
    QLabel* ocrCaption_;
    QCheckBox* geocoding_;
    QLabel* geocodingCaption_;
};

} // namespace kl
