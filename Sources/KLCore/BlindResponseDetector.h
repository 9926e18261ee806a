#pragma once

#include "KLCore/Models/DescriptionResult.h"

// Recognises the answer of a model that never saw the frames: well-formed JSON whose every visual
// field is a placeholder ("unclear", "unknown") or whose prose says that no image was provided.
namespace kl::BlindResponseDetector {

// True when the description carries no visual content at all. One meaningful visual value anywhere
// is enough to answer false; a refusal (`flagged`) and a description made from no frames are never
// called blind. Pure and safe to call from any thread.
bool looksBlind(const DescriptionResult& result);

} // namespace kl::BlindResponseDetector
