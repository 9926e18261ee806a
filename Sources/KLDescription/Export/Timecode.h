#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// A non-drop-frame timecode: hours (not limited to 24), minutes, seconds and frames.
struct SMPTETimecode {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t frames = 0;

    // "HH:MM:SS:FF", each field at least two digits.
    std::string formatted() const;

    friend bool operator==(const SMPTETimecode&, const SMPTETimecode&) = default;
};

// The time arithmetic of the timeline exports. Times and rates come from descriptions, which a model
// wrote: every function takes any double, a NaN or an infinity included, and frame counts saturate
// at the ends of the 64-bit range instead of overflowing.
namespace Timecode {

// The largest shot time a description may give, in seconds (over 31,000 years); a later one, like a
// time that is not finite, gives no value.
inline constexpr double maxSidecarSeconds = 1e12;

// The whole number of frames nearest to `seconds` at `frameRate` (halves up); 0 for a rate that is
// not positive, and negative or NaN seconds count as 0.
std::int64_t frames(double seconds, double frameRate);

// The timecode of `seconds`: frames counted at the actual rate, fields at the nominal whole rate.
SMPTETimecode smpte(double seconds, double frameRate);

// The seconds of a timecode at `frameRate`; 0 for a rate that is not positive.
double seconds(const SMPTETimecode& timecode, double frameRate);

// The seconds of a shot timecode "H:MM:SS.fff" as descriptions carry it; none for any other text.
// Tabs and space separators (U+0020, U+00A0, U+2003 and the like) around it are ignored; line
// breaks, vertical tabs and form feeds are not.
std::optional<double> secondsFromSidecarTimecode(std::string_view text);

// The frame duration of `frameRate` as FCPXML writes it: "1/25s", "1001/30000s", or "100/<rate x 100>s".
std::string fcpxmlFrameDuration(double frameRate);

} // namespace Timecode
} // namespace kl
