#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <string>

namespace kl {

// The recorded location as people read it, the same in the Markdown sidecar and the Source panel:
// "48.856600, 2.352200 (alt 12 m)", or with a place name "Paris (48.856600, 2.352200, alt 12 m)".
std::string gpsText(const GPS& gps);

} // namespace kl
