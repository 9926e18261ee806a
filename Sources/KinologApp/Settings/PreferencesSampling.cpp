/*
 * Builds the rows of the Frames tab and connects them to its model in both directions. Signals
 * from the widgets call model setters, and refresh() fills the widgets from the model with signals
 * blocked where filling would otherwise look like an edit. The JPEG quality is a fraction in the
 * model but a whole position on the slider, so it is multiplied by qualityScale on the way in and
 * divided by it on the way back.
 */
#include "KinologApp/Settings/PreferencesSampling.h"

#include "KinologApp/Views/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace kl {
namespace {

using ViewStyle::qs;

// Where the slider stands for a stored quality; a value outside the range (or not a number) puts it
// at the nearer end without changing the setting.
int qualityPosition(double quality) {
    // NaN needs its own test: its comparisons are all false, so std::clamp would hand it back and
    // lround would have no meaningful result.
    const double bounded = std::isnan(quality)
                               ? SamplingPrefsModel::minQuality
                               : std::clamp(quality, SamplingPrefsModel::minQuality, SamplingPrefsModel::maxQuality);
    // Rounds rather than truncates, so a product just under a whole number does not slip down a
    // position. A bounded quality of 0.8 gives 8000.
    return static_cast<int>(std::lround(bounded * SamplingPrefs::qualityScale));
}

} // namespace

// The base class takes the new model before model_ is bound to it, which is what makes the cast
// valid. The quality label and the three captions are created in the body, so they must exist
// before the closing refresh().
SamplingPrefs::SamplingPrefs(AppState& appState, QWidget* parent)
    : EditingPreferencesTab(new SamplingPrefsModel(appState), parent),
      model_(static_cast<SamplingPrefsModel&>(tabModel())), strategy_(new QComboBox(this)),
      maxFrames_(new Stepper(SamplingPrefsModel::minFrames, SamplingPrefsModel::maxFramesLimit, this)),
      evenFrameCount_(new Stepper(SamplingPrefsModel::minFrames, SamplingPrefsModel::maxFramesLimit, this)),
      interval_(new NumberField(NumberField::Kind::decimal, 80, this)),
      maxEdge_(new Stepper(SamplingPrefsModel::minEdge, SamplingPrefsModel::maxEdge, this)),
      quality_(new QSlider(Qt::Horizontal, this)),
      face_(new QCheckBox(QStringLiteral("Detect faces (on-device)"), this)),
      ocr_(new QCheckBox(QStringLiteral("Detect on-screen text (OCR, on-device)"), this)),
      geocoding_(new QCheckBox(QStringLiteral("Reverse-geocode GPS location"), this)) {
    PreferencesForm* f = form();
    f->addSection();

    strategy_->setObjectName(QStringLiteral("strategy"));
    // Items are added in the order of allCases, and the handler below reads the choice back by the
    // same position.
    for (const SamplingStrategy strategy : allCases<SamplingStrategy>()) {
        strategy_->addItem(qs(SamplingPrefsModel::strategyLabel(strategy)));
    }
    f->addLabeledRow("Strategy", strategy_);
    connect(strategy_, &QComboBox::activated, this, [this](int index) {
        model_.setStrategy(allCases<SamplingStrategy>().at(static_cast<std::size_t>(index)));
    });

    maxFrames_->setObjectName(QStringLiteral("maxFrames"));
    f->addRow(maxFrames_);
    // Only the direction arrives here; the model applies the step and the limits.
    connect(maxFrames_, &Stepper::stepped, this, [this](int direction) { model_.stepMaxFrames(direction); });
    evenFrameCount_->setObjectName(QStringLiteral("evenFrameCount"));
    f->addRow(evenFrameCount_);
    connect(evenFrameCount_, &Stepper::stepped, this, [this](int direction) { model_.stepEvenFrameCount(direction); });

    interval_->setObjectName(QStringLiteral("intervalSeconds"));
    interval_->setAccessibleName(QStringLiteral("Fixed interval in seconds"));
    f->addLabeledRow("Fixed interval (s)", interval_);
    connect(interval_, &NumberField::doubleEdited, this,
            [this](double seconds) { model_.setIntervalSeconds(seconds); });

    maxEdge_->setObjectName(QStringLiteral("maxEdgePixels"));
    f->addRow(maxEdge_);
    connect(maxEdge_, &Stepper::stepped, this, [this](int direction) { model_.stepMaxEdgePixels(direction); });

    auto* qualityRow = new QWidget(this);
    auto* qualityLayout = new QHBoxLayout(qualityRow);
    qualityLayout->setContentsMargins(0, 0, 0, 0);
    // Left empty here; refresh() writes the percentage.
    qualityLabel_ = makePlainLabel({}, qualityRow);
    qualityLayout->addWidget(qualityLabel_);
    quality_->setObjectName(QStringLiteral("jpegQuality"));
    quality_->setParent(qualityRow);
    // Set before valueChanged is connected, because setRange can move the slider's value.
    // Connected earlier, that move would overwrite the stored quality while the tab is being
    // built.
    quality_->setRange(qualityPosition(SamplingPrefsModel::minQuality),
                       qualityPosition(SamplingPrefsModel::maxQuality));
    quality_->setSingleStep(qualityScale / 100); // arrow keys move by one percent
    // 10000 / 20 is 500 positions, so a page step moves by five percent.
    quality_->setPageStep(qualityScale / 20);
    quality_->setAccessibleName(QStringLiteral("JPEG quality"));
    qualityLayout->addWidget(quality_, 1);
    f->addRow(qualityRow);
    // Filling the slider is blocked, so only the user's moves reach the setting.
    connect(quality_, &QSlider::valueChanged, this,
            [this](int position) { model_.setJpegQuality(position / static_cast<double>(qualityScale)); });

    face_->setObjectName(QStringLiteral("faceDetection"));
    f->addRow(face_);
    faceCaption_ = f->addCaption(SamplingText::faceCaption);
    // Unlike clicked, toggled is also emitted when setChecked changes the box from code, so
    // refresh() has to block the signals of these boxes.
    connect(face_, &QCheckBox::toggled, this, [this](bool on) { model_.setFaceDetectionEnabled(on); });

    ocr_->setObjectName(QStringLiteral("ocr"));
    f->addRow(ocr_);
    ocrCaption_ = f->addCaption(SamplingText::ocrCaption);
    connect(ocr_, &QCheckBox::toggled, this, [this](bool on) { model_.setOcrEnabled(on); });

    geocoding_->setObjectName(QStringLiteral("geocoding"));
    f->addRow(geocoding_);
    geocodingCaption_ = f->addCaption(SamplingText::geocodingCaption);
    connect(geocoding_, &QCheckBox::toggled, this, [this](bool on) { model_.setGeocodingEnabled(on); });

    // Must come last, since refresh() uses the label and captions created above.
    refresh();
}

void SamplingPrefs::refresh() {
    EditingPreferencesTab::refresh();
    {
        // The inner scope ends the blocking as soon as the index is set.
        const QSignalBlocker blocker(strategy_);
        // Uses the number of the enumerator as the position, which is right only while allCases
        // lists the strategies in numeric order from 0.
        strategy_->setCurrentIndex(static_cast<int>(model_.strategy()));
    }
    maxFrames_->display(qs(model_.maxFramesText()), model_.maxFrames());
    evenFrameCount_->display(qs(model_.evenFrameCountText()), model_.evenFrameCount());
    interval_->showDouble(model_.intervalSeconds());
    // Uses the widget's own locale, so the digits are grouped as in the rest of the tab.
    maxEdge_->display(qs(model_.maxEdgeText(locale())), model_.maxEdgePixels());
    {
        // Without the blocker, showing a quality would also change it. A stored 0.80004 stands at
        // position 8000 and would be written back as 0.8, and a value outside the range would be
        // replaced by the nearer limit.
        const QSignalBlocker blocker(quality_);
        quality_->setValue(qualityPosition(model_.jpegQuality()));
    }
    qualityLabel_->setText(qs(model_.qualityText()));

    const std::pair<QCheckBox*, bool> toggles[] = {
        {face_, model_.faceDetectionEnabled()}, {ocr_, model_.ocrEnabled()}, {geocoding_, model_.geocodingEnabled()}};
    // Each box is a separate sender, so each pass needs its own blocker.
    for (const auto& [toggle, on] : toggles) {
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(on);
    }
    // Each caption is visible only while its analysis is switched on.
    faceCaption_->setVisible(model_.faceDetectionEnabled());
    ocrCaption_->setVisible(model_.ocrEnabled());
    geocodingCaption_->setVisible(model_.geocodingEnabled());
}

} // namespace kl
