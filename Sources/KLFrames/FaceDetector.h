#pragma once

#include "KLCore/Models/Shot.h"
#include "KLFrames/FrameBuffers.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kl {

// Finds the frontal faces in one frame with OpenCV's Haar cascade and returns them as boxes
// normalised to the picture, origin at the top-left corner, each value rounded to 6 decimals, sorted
// by x and then y.
//
// The cascade runs on a grey, histogram-equalised copy whose longer side is at most 640 pixels.
// Its confidence is the logistic function of the cascade's level weight (the sum of the last stage
// for the strongest window of the group), 1 / (1 + e^-w): a weight of 0 gives 0.5, the clear face of
// a portrait (w about 4) about 0.98.
//
// Any number of detectors may be used at the same time; each thread loads the cascade once.
class FaceDetector {
public:
    // A detector's rectangle in coordinates normalised to the picture, origin at the lower-left corner.
    struct Observation {
        double left = 0;
        double bottom = 0;
        double width = 0;
        double height = 0;
        double confidence = 0;
    };

    static std::filesystem::path defaultCascadeFile();

    explicit FaceDetector(std::filesystem::path cascadeFile = defaultCascadeFile());

    // Blocks while detecting. An image without faces gives an empty list. Throws
    // KLError::frameExtractionFailed with "face detection: input is not a decodable image", or with
    // "face detection failed: " and the reason when the cascade cannot be loaded or fails. The
    // frame's full-size pictures are made in `buffers` when given.
    std::vector<FaceBox> detect(std::span<const std::uint8_t> jpegData, FrameBuffers* buffers = nullptr) const;

    // The boxes of the observations, in detector order: y measured from the top and limited to 0 … 1,
    // x, width and height as they are, every value rounded to 6 decimals; then sorted stably by x
    // and, for equal x, by y.
    static std::vector<FaceBox> faceBoxes(const std::vector<Observation>& observations);

    // The confidence of a cascade level weight, in 0 … 1.
    static double confidence(double levelWeight);

private:
    std::filesystem::path cascadeFile_;
};

} // namespace kl
