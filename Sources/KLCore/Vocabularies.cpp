/*
 * Builds the one-line word lists by joining an enum's raw values, one template instance per enum.
 */
#include "KLCore/Vocabularies.h"

namespace kl::Vocab {
namespace {

template <RawEnum E>
std::string joined() {
    std::string line;
    for (const auto& value : allRawValues<E>()) {
        // An empty line means the first value, so no separator leads the list.
        if (!line.empty()) {
            line += " | ";
        }
        line += value;
    }
    return line;
}

} // namespace

std::string shotTypes() { return joined<ShotType>(); }
std::string cameraMotions() { return joined<CameraMotion>(); }
std::string moods() { return joined<PerceivedMood>(); }
std::string locations() { return joined<LocationType>(); }
std::string timesOfDay() { return joined<TimeOfDay>(); }
std::string lighting() { return joined<Lighting>(); }

} // namespace kl::Vocab
