#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// The facts about a video that frame extraction reads before sampling.
struct VideoMetadata {
    double duration = 0;    // seconds; 0 when missing
    std::int64_t width = 0; // stored pixels, before any display rotation; 0 when missing
    std::int64_t height = 0;
    double frameRate = 0;      // frames per second; 0 when missing
    std::string codec;         // a four-character code ("avc1") or ffprobe's codec name; "unknown"
    std::int64_t fileSize = 0; // bytes
    std::optional<GPS> gps;    // the recorded position, when the file carries one that parses

    friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

} // namespace kl
