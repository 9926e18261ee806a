#pragma once

#include "KinologApp/Settings/PreferencesTabModel.h"

#include <QLocale>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

namespace SamplingText {
inline constexpr std::string_view faceCaption =
    "Uses OpenCV to detect (not identify) faces in sampled frames. Local — no pixels leave your machine. "
    "Detection only: no embeddings, no recognition, no identity matching.";
inline constexpr std::string_view ocrCaption =
    "Uses Tesseract to read visible text (signs, captions, UI) from sampled frames. Local — no pixels leave your "
    "machine. Makes clips searchable by the text shown in them.";
inline constexpr std::string_view geocodingCaption =
    "When a clip has embedded GPS coordinates, resolves a place name via OpenStreetMap/Nominatim (a free, public "
    "service — no API key needed). Only the coordinates are sent, rate-limited to respect Nominatim's usage policy. "
    "No-ops for clips without location metadata.";
} // namespace SamplingText

// The Frames tab: how frames are sampled and which on-device analyses run. Every value is a field of
// the live settings; nothing is validated, only the steppers keep their moves inside their ranges.
class SamplingPrefsModel final : public PreferencesTabModel {
    Q_OBJECT

public:
    static constexpr std::int64_t minFrames = 1;
    static constexpr std::int64_t maxFramesLimit = 32;
    static constexpr std::int64_t minEdge = 512;
    static constexpr std::int64_t maxEdge = 4096;
    static constexpr std::int64_t edgeStep = 64;
    static constexpr double minQuality = 0.5;
    static constexpr double maxQuality = 1.0;

    explicit SamplingPrefsModel(AppState& appState, QObject* parent = nullptr);

    SamplingStrategy strategy() const { return settings().sampling.strategy; }
    void setStrategy(SamplingStrategy strategy);
    // The raw value capitalised word by word, a hyphen starting a word: "Fixed-Interval".
    static std::string strategyLabel(SamplingStrategy strategy);

    std::int64_t maxFrames() const { return settings().sampling.maxFrames; }
    void stepMaxFrames(int direction);
    std::string maxFramesText() const;

    std::int64_t evenFrameCount() const { return settings().sampling.evenFrameCount; }
    void stepEvenFrameCount(int direction);
    std::string evenFrameCountText() const;

    double intervalSeconds() const { return settings().sampling.intervalSeconds; }
    void setIntervalSeconds(double seconds);

    std::int64_t maxEdgePixels() const { return settings().sampling.maxEdgePixels; }
    void stepMaxEdgePixels(int direction);
    // The value with the locale's grouping: "Max image edge (px): 1,568".
    std::string maxEdgeText(const QLocale& locale) const;

    double jpegQuality() const { return settings().sampling.jpegQuality; }
    void setJpegQuality(double quality);
    // The quality × 100 rounded half away from zero; beyond the 64-bit range it stays at the nearer
    // end, and a NaN has no percentage.
    static std::optional<std::int64_t> qualityPercent(double quality);
    // "JPEG quality: 85%".
    std::string qualityText() const;

    bool faceDetectionEnabled() const { return settings().faceDetectionEnabled; }
    void setFaceDetectionEnabled(bool enabled);
    bool ocrEnabled() const { return settings().ocrEnabled; }
    void setOcrEnabled(bool enabled);
    bool geocodingEnabled() const { return settings().geocodingEnabled; }
    void setGeocodingEnabled(bool enabled);
};

} // namespace kl
