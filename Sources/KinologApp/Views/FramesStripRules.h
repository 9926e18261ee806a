#pragma once

#include "KLCore/Models/Job.h"

#include <cstddef>
#include <string>

// The texts of the frames strip and of the frame preview.
namespace kl::FramesStripRules {

inline constexpr int thumbnailWidth = 140;
inline constexpr int thumbnailHeight = 80;

// "Frames sent to model (<count>)".
std::string label(std::size_t count);

// "Click to view full size — " and the frame's timecode.
std::string thumbnailToolTip(const ExtractedFrame& frame);

// "Frame <index + 1> of <count> — <timecode>"; `index` counts from 0.
std::string previewTitle(std::size_t index, std::size_t count, const ExtractedFrame& frame);

// "<width> × <height>".
std::string pixelSize(const ExtractedFrame& frame);

} // namespace kl::FramesStripRules
