#pragma once

#include "KLCore/Models/DescriptionResult.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Merging the on-device analysis of each sampled frame into the shots of a description. The maps are
// keyed by shot index (zero-based position in DescriptionResult::shots); keys outside the list are
// ignored.
namespace kl {

// Sets each listed shot's faces to the given boxes, replacing what the model wrote; an empty list
// of boxes sets an empty list.
DescriptionResult attachFaces(DescriptionResult to, const std::map<std::int64_t, std::vector<FaceBox>>& faces);

// Sets each listed shot's on-screen text to the given lines; an empty list leaves the shot as it was.
DescriptionResult attachOnScreenText(DescriptionResult to, const std::map<std::int64_t, TextList>& ocr);

} // namespace kl
