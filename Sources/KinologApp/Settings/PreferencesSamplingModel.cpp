/*
 * Supplies the Frames tab with values and display texts taken from the live settings, and stores
 * its edits there. Counts and the picture edge change by steps between fixed limits, whereas the
 * interval and the quality are stored as given. No copy of a setting is kept, so each text
 * reflects the settings at the time of the call.
 */
#include "KinologApp/Settings/PreferencesSamplingModel.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <tuple>

namespace kl {

SamplingPrefsModel::SamplingPrefsModel(AppState& appState, QObject* parent) : PreferencesTabModel(appState, parent) {
    // Covers the nine settings this tab edits; a new control needs its field here as well. The
    // three switches lie directly in AppSettings, not under sampling.
    trackValues([this] {
        const AppSettings& s = settings();
        return std::make_tuple(s.sampling.strategy, s.sampling.maxFrames, s.sampling.evenFrameCount,
                               s.sampling.intervalSeconds, s.sampling.maxEdgePixels, s.sampling.jpegQuality,
                               s.faceDetectionEnabled, s.ocrEnabled, s.geocodingEnabled);
    });
}

void SamplingPrefsModel::setStrategy(SamplingStrategy strategy) {
    editSettings([&](AppSettings& s) { s.sampling.strategy = strategy; });
}

// Turns the first letter and each letter after a hyphen to upper case and keeps the hyphens, so a
// raw value "one-two" would read "One-Two".
std::string SamplingPrefsModel::strategyLabel(SamplingStrategy strategy) {
    std::string label(rawValue(strategy));
    bool wordStart = true;
    for (char& c : label) {
        if (wordStart) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Set after the character is handled, so a hyphen marks the next character, not itself.
        wordStart = c == '-';
    }
    return label;
}

void SamplingPrefsModel::stepMaxFrames(int direction) {
    editSettings([&](AppSettings& s) {
        s.sampling.maxFrames = steppedValue(s.sampling.maxFrames, direction, minFrames, maxFramesLimit, 1);
    });
}

std::string SamplingPrefsModel::maxFramesText() const { return "Max frames: " + std::to_string(maxFrames()); }

void SamplingPrefsModel::stepEvenFrameCount(int direction) {
    editSettings([&](AppSettings& s) {
        // Shares its limits with the maximum frame count, but the two numbers are stored and
        // stepped separately.
        s.sampling.evenFrameCount = steppedValue(s.sampling.evenFrameCount, direction, minFrames, maxFramesLimit, 1);
    });
}

std::string SamplingPrefsModel::evenFrameCountText() const {
    return "Even-distribution frame count: " + std::to_string(evenFrameCount());
}

void SamplingPrefsModel::setIntervalSeconds(double seconds) {
    // No limits are applied here, so the interval is stored exactly as passed.
    editSettings([&](AppSettings& s) { s.sampling.intervalSeconds = seconds; });
}

void SamplingPrefsModel::stepMaxEdgePixels(int direction) {
    editSettings([&](AppSettings& s) {
        // Moves by edgeStep pixels instead of by 1, between minEdge and maxEdge.
        s.sampling.maxEdgePixels = steppedValue(s.sampling.maxEdgePixels, direction, minEdge, maxEdge, edgeStep);
    });
}

// The caller chooses the locale, which decides the digit grouping: 2048 reads "2,048" in US
// English.
std::string SamplingPrefsModel::maxEdgeText(const QLocale& locale) const {
    return "Max image edge (px): " + locale.toString(static_cast<qlonglong>(maxEdgePixels())).toStdString();
}

void SamplingPrefsModel::setJpegQuality(double quality) {
    editSettings([&](AppSettings& s) { s.sampling.jpegQuality = quality; });
}

std::optional<std::int64_t> SamplingPrefsModel::qualityPercent(double quality) {
    // Rounding matters because 0.29 * 100.0 comes out just below 29 in binary floating point, and
    // truncation would show 28.
    return saturatedInteger(std::round(quality * 100.0));
}

std::string SamplingPrefsModel::qualityText() const {
    // Reads the stored quality, not the slider's position, so a value beyond the slider's range
    // still appears as stored: 1.2 reads 120%. A quality without a percentage shows a dash.
    const std::optional<std::int64_t> percent = qualityPercent(jpegQuality());
    return "JPEG quality: " + (percent ? std::to_string(*percent) : std::string("–")) + "%";
}

void SamplingPrefsModel::setFaceDetectionEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.faceDetectionEnabled = enabled; });
}

void SamplingPrefsModel::setOcrEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.ocrEnabled = enabled; });
}

void SamplingPrefsModel::setGeocodingEnabled(bool enabled) {
    editSettings([&](AppSettings& s) { s.geocodingEnabled = enabled; });
}

} // namespace kl
