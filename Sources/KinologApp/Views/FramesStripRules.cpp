/*
 * Formats a frame's position, timecode and pixel size, and the number of frames, as display text.
 */
#include "KinologApp/Views/FramesStripRules.h"

namespace kl::FramesStripRules {

std::string label(std::size_t count) { return "Frames sent to model (" + std::to_string(count) + ")"; }

std::string thumbnailToolTip(const ExtractedFrame& frame) {
    return "Click to view full size — " + frame.timecode.formatted();
}

// Adds 1 for the reader: index 2 of 8 frames gives "Frame 3 of 8".
std::string previewTitle(std::size_t index, std::size_t count, const ExtractedFrame& frame) {
    return "Frame " + std::to_string(index + 1) + " of " + std::to_string(count) + " — " + frame.timecode.formatted();
}

std::string pixelSize(const ExtractedFrame& frame) {
    return std::to_string(frame.width) + " × " + std::to_string(frame.height);
}

} // namespace kl::FramesStripRules
