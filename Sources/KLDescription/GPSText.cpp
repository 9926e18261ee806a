/*
 * Writes a position as one line, latitude before longitude, the altitude sharing the brackets of a
 * place name or, without one, getting its own.
 */
#include "KLDescription/GPSText.h"

#include "KLCore/NumberText.h"

namespace kl {

std::string gpsText(const GPS& gps) {
    const std::string coordinates = number::fixedText(gps.latitude, 6) + ", " + number::fixedText(gps.longitude, 6);
    // An empty place name is treated like a missing one.
    if (gps.placeName && !gps.placeName->empty()) {
        std::string text = *gps.placeName + " (" + coordinates;
        if (gps.altitudeMeters) {
            text += ", alt " + number::fixedText(*gps.altitudeMeters, 0) + " m";
        }
        return text + ")";
    }
    if (gps.altitudeMeters) {
        return coordinates + " (alt " + number::fixedText(*gps.altitudeMeters, 0) + " m)";
    }
    return coordinates;
}

} // namespace kl
