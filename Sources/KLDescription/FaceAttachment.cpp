/*
 * Writes per-shot results into a description taken by value and returns the changed copy, looking
 * shots up by index and passing over indexes that have none.
 */
#include "KLDescription/FaceAttachment.h"

namespace kl {
namespace {

Shot* shotAt(DescriptionResult& description, std::int64_t index) {
    // Testing the sign first keeps the unsigned cast exact. The returned pointer leads into the
    // shots list and holds only while that list is not resized.
    if (index < 0 || static_cast<std::uint64_t>(index) >= description.shots.size()) {
        return nullptr;
    }
    return &description.shots[static_cast<std::size_t>(index)];
}

} // namespace

DescriptionResult attachFaces(DescriptionResult to, const std::map<std::int64_t, std::vector<FaceBox>>& faces) {
    for (const auto& [index, boxes] : faces) {
        if (Shot* shot = shotAt(to, index)) {
            shot->faces = RecordList<FaceBox>(boxes.begin(), boxes.end());
        }
    }
    return to;
}

DescriptionResult attachOnScreenText(DescriptionResult to, const std::map<std::int64_t, TextList>& ocr) {
    for (const auto& [index, texts] : ocr) {
        if (texts.empty()) {
            continue;
        }
        if (Shot* shot = shotAt(to, index)) {
            shot->onScreenText = texts;
        }
    }
    return to;
}

} // namespace kl
