/*
 * Pairs six enums with the words that stand for them in the prompt, and declares functions that
 * return each list as one line. Each enum has a RawEnumTraits specialisation whose cases array
 * ties an enumerator to its text. A value is therefore written in two places, in the same order in
 * both, and an enumerator without its pair has no text here.
 */
#pragma once

#include "KLCore/RawEnum.h"

#include <string>
#include <string_view>

// The word lists the prompt offers the model for six fields of its answer. They steer the prompt
// only; answers are never checked against them.
namespace kl {

// Runs from the widest framing to the closest, and the one-line list keeps that order. Alone among
// the six, it has no word for an undecided answer.
enum class ShotType { superWide, wide, mediumWide, medium, mediumClose, close, extremeClose };
// static is a keyword, hence the trailing underscore; the word in the table is plain "static". The
// fallback here is unknown, where the other lists that have one use unclear.
enum class CameraMotion { static_, handheldStatic, pan, tilt, dolly, zoom, crane, drone, unknown };
enum class PerceivedMood { joyful, content, neutral, pensive, sad, anxious, angry, surprised, fearful, disgusted, unclear };
// mixed and unclear are also in Lighting; scoped enums keep the equal names apart.
enum class LocationType { indoor, outdoor, studio, mixed, unclear };
// goldenHour is a value here and in Lighting, with the text "golden-hour" in both, so the word
// alone does not tell which field it belongs to.
enum class TimeOfDay { dawn, morning, midday, afternoon, goldenHour, dusk, night, unclear };
enum class Lighting { goldenHour, brightDaylight, overcast, dimInterior, nighttime, mixed, unclear };

// Names of several words become hyphenated lower case, as superWide becomes "super-wide".
template <>
struct RawEnumTraits<ShotType> {
    // The array's length is deduced from the pairs, so adding one needs no count. The explicit
    // string_view fixes the pair type, and the views point at literals, which last for the whole
    // program.
    static constexpr std::array cases = {
        std::pair{ShotType::superWide, std::string_view("super-wide")},
        std::pair{ShotType::wide, std::string_view("wide")},
        std::pair{ShotType::mediumWide, std::string_view("medium-wide")},
        std::pair{ShotType::medium, std::string_view("medium")},
        std::pair{ShotType::mediumClose, std::string_view("medium-close")},
        std::pair{ShotType::close, std::string_view("close")},
        std::pair{ShotType::extremeClose, std::string_view("extreme-close")},
    };
};

template <>
struct RawEnumTraits<CameraMotion> {
    static constexpr std::array cases = {
        std::pair{CameraMotion::static_, std::string_view("static")},
        std::pair{CameraMotion::handheldStatic, std::string_view("handheld-static")},
        std::pair{CameraMotion::pan, std::string_view("pan")},
        std::pair{CameraMotion::tilt, std::string_view("tilt")},
        std::pair{CameraMotion::dolly, std::string_view("dolly")},
        std::pair{CameraMotion::zoom, std::string_view("zoom")},
        std::pair{CameraMotion::crane, std::string_view("crane")},
        std::pair{CameraMotion::drone, std::string_view("drone")},
        std::pair{CameraMotion::unknown, std::string_view("unknown")},
    };
};

template <>
struct RawEnumTraits<PerceivedMood> {
    // Each text here equals its enumerator's name, since every mood is a single word.
    static constexpr std::array cases = {
        std::pair{PerceivedMood::joyful, std::string_view("joyful")},
        std::pair{PerceivedMood::content, std::string_view("content")},
        std::pair{PerceivedMood::neutral, std::string_view("neutral")},
        std::pair{PerceivedMood::pensive, std::string_view("pensive")},
        std::pair{PerceivedMood::sad, std::string_view("sad")},
        std::pair{PerceivedMood::anxious, std::string_view("anxious")},
        std::pair{PerceivedMood::angry, std::string_view("angry")},
        std::pair{PerceivedMood::surprised, std::string_view("surprised")},
        std::pair{PerceivedMood::fearful, std::string_view("fearful")},
        std::pair{PerceivedMood::disgusted, std::string_view("disgusted")},
        std::pair{PerceivedMood::unclear, std::string_view("unclear")},
    };
};

template <>
struct RawEnumTraits<LocationType> {
    static constexpr std::array cases = {
        std::pair{LocationType::indoor, std::string_view("indoor")},
        std::pair{LocationType::outdoor, std::string_view("outdoor")},
        std::pair{LocationType::studio, std::string_view("studio")},
        std::pair{LocationType::mixed, std::string_view("mixed")},
        std::pair{LocationType::unclear, std::string_view("unclear")},
    };
};

template <>
struct RawEnumTraits<TimeOfDay> {
    // Only goldenHour is spelt differently from its enumerator.
    static constexpr std::array cases = {
        std::pair{TimeOfDay::dawn, std::string_view("dawn")},
        std::pair{TimeOfDay::morning, std::string_view("morning")},
        std::pair{TimeOfDay::midday, std::string_view("midday")},
        std::pair{TimeOfDay::afternoon, std::string_view("afternoon")},
        std::pair{TimeOfDay::goldenHour, std::string_view("golden-hour")},
        std::pair{TimeOfDay::dusk, std::string_view("dusk")},
        std::pair{TimeOfDay::night, std::string_view("night")},
        std::pair{TimeOfDay::unclear, std::string_view("unclear")},
    };
};

template <>
struct RawEnumTraits<Lighting> {
    // "nighttime" is one word without a hyphen and differs from TimeOfDay's "night", so the two
    // tables cannot share their texts.
    static constexpr std::array cases = {
        std::pair{Lighting::goldenHour, std::string_view("golden-hour")},
        std::pair{Lighting::brightDaylight, std::string_view("bright-daylight")},
        std::pair{Lighting::overcast, std::string_view("overcast")},
        std::pair{Lighting::dimInterior, std::string_view("dim-interior")},
        std::pair{Lighting::nighttime, std::string_view("nighttime")},
        std::pair{Lighting::mixed, std::string_view("mixed")},
        std::pair{Lighting::unclear, std::string_view("unclear")},
    };
};

// Each list on one line, its values joined by " | " in declaration order.
namespace Vocab {
// Gives "super-wide | wide | medium-wide | medium | medium-close | close | extreme-close", built
// anew on each call.
std::string shotTypes();
std::string cameraMotions();
std::string moods();
std::string locations();
std::string timesOfDay();
std::string lighting();
} // namespace Vocab

} // namespace kl
