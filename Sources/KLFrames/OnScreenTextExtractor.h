#pragma once

#include "KLFrames/FrameBuffers.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kl {

// Reads the text visible in one frame (titles, captions, signs, screens) with Tesseract and returns
// its distinct lines.
//
// Recognition runs on the full-size frame with the English LSTM model (the accurate engine) and its
// dictionaries (language correction), looking for sparse text in any place of the picture. A line's
// confidence is Tesseract's line confidence (0 … 100) divided by 100.
//
// The extractor is an immutable value that any number of threads may share; each thread keeps its
// own recogniser, loaded on first use, and recognises on that thread alone.
class OnScreenTextExtractor {
public:
    // One line as the recogniser read it: its best candidate, when it has one.
    struct Candidate {
        std::string text;
        float confidence = 0;
    };

    explicit OnScreenTextExtractor(float minConfidence);

    float minConfidence() const { return minConfidence_; }

    // Blocks while recognising. The lines in reading order, each trimmed, non-empty, at or above the
    // confidence floor and present once; an empty list for a frame without text. Throws
    // KLError::frameExtractionFailed with "OCR: input is not a decodable image", or with
    // "OCR failed: " and the reason when the recogniser cannot be loaded or fails. The frame's
    // pictures, the recogniser's large ones among them, are made in `buffers` when given.
    std::vector<std::string> recognize(std::span<const std::uint8_t> jpegData, FrameBuffers* buffers = nullptr) const;

    // The selection applied to the recogniser's lines: lines without a candidate or below the floor
    // are skipped (the floor itself passes); the rest are trimmed of white space and line breaks;
    // empty texts and texts already taken (canonically equivalent, case-sensitive) are skipped.
    std::vector<std::string> selectLines(const std::vector<std::optional<Candidate>>& lines) const;

private:
    float minConfidence_;
};

} // namespace kl
