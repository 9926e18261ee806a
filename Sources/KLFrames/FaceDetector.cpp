/*
 * Turns the bytes of one JPEG into sorted face boxes. detect decodes the picture, makes a grey
 * copy, shrinks and equalises it, runs the cascade over that copy and hands the hits to faceBoxes,
 * which flips the vertical axis, rounds and sorts. A detector holds just the path of its cascade;
 * the loaded classifier belongs to the thread, and detectors with the same path share it there.
 */
#include "KLFrames/FaceDetector.h"

#include "KLCore/Errors.h"
#include "KLFrames/JpegCodec.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace kl {
namespace {

constexpr int maxDetectionSide = 640;

double rounded6(double value) { return std::round(value * 1'000'000) / 1'000'000; }

// The cascade of this thread. A classifier keeps scratch buffers while it detects, so threads do not
// share one; loading it once per thread keeps the file read out of the per-frame cost.
cv::CascadeClassifier& cascadeFor(const std::filesystem::path& file) {
    struct Loaded {
        std::filesystem::path file;
        std::unique_ptr<cv::CascadeClassifier> classifier;
    };
    thread_local Loaded loaded;
    // One file is remembered per thread, so detectors with different files used in turn reload at
    // each switch, and the reference returned earlier dies with the old classifier. The slot is
    // replaced after a successful load, so a failed one leaves it as it was.
    if (!loaded.classifier || loaded.file != file) {
        auto classifier = std::make_unique<cv::CascadeClassifier>();
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(file, ignored) || !classifier->load(file.string())) {
            throw KLError::frameExtractionFailed("face detection failed: cannot load the face model " + file.string());
        }
        loaded = {file, std::move(classifier)};
    }
    return *loaded.classifier;
}

} // namespace

std::filesystem::path FaceDetector::defaultCascadeFile() {
    return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
}

FaceDetector::FaceDetector(std::filesystem::path cascadeFile) : cascadeFile_(std::move(cascadeFile)) {}

double FaceDetector::confidence(double levelWeight) { return 1.0 / (1.0 + std::exp(-levelWeight)); }

std::vector<FaceBox> FaceDetector::faceBoxes(const std::vector<Observation>& observations) {
    std::vector<FaceBox> boxes;
    boxes.reserve(observations.size());
    for (const Observation& o : observations) {
        // Bottom 0.6 and height 0.3 give top 0.1. The clamp also absorbs a sum that rounding
        // pushed just past 1.
        const double top = std::clamp(1 - (o.bottom + o.height), 0.0, 1.0);
        boxes.push_back(
            {rounded6(o.left), rounded6(top), rounded6(o.width), rounded6(o.height), rounded6(o.confidence)});
    }
    // The comparison sees rounded values, so boxes whose x differs by less than the rounding keeps
    // can tie and are then ordered by y.
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const FaceBox& a, const FaceBox& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    return boxes;
}

std::vector<FaceBox> FaceDetector::detect(std::span<const std::uint8_t> jpegData, FrameBuffers* buffers) const {
    std::optional<Picture> picture = jpeg::decode(jpegData, buffers);
    if (!picture) {
        throw KLError::frameExtractionFailed("face detection: input is not a decodable image");
    }
    const int rows = static_cast<int>(picture->height);
    const int columns = static_cast<int>(picture->width);
    // Declared outside the try block because the grey matrix borrows these bytes without owning
    // them.
    PooledBytes greyBytes;
    std::vector<Observation> observations;
    try {
        cv::CascadeClassifier& cascade = cascadeFor(cascadeFile_);
        const cv::Mat rgb(rows, columns, CV_8UC3, picture->rgb.data());
        cv::Mat grey;
        if (buffers != nullptr) {
            // The conversion writes every byte of a matrix of its size and kind as it is.
            greyBytes = buffers->take(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
            grey = cv::Mat(rows, columns, CV_8UC1, greyBytes.data());
        }
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        // A 1920 by 1080 frame gives a scale of 1/3 and a copy of 640 by 360; smaller pictures are
        // not enlarged.
        const double scale = double{maxDetectionSide} / std::max(grey.cols, grey.rows);
        if (scale < 1) {
            cv::resize(grey, grey, cv::Size(), scale, scale, cv::INTER_AREA);
        }
        cv::equalizeHist(grey, grey);

        std::vector<cv::Rect> rects;
        std::vector<int> levels;
        std::vector<double> weights;
        // The minimum of 30 pixels applies to the shrunken copy: at a scale of 1/3 a face must
        // span about 90 pixels of the frame.
        cascade.detectMultiScale(grey, rects, levels, weights, 1.1, 5, 0, cv::Size(30, 30), cv::Size(), true);

        // The copy covers the whole frame, so fractions of it are fractions of the frame.
        const double w = grey.cols;
        const double h = grey.rows;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const cv::Rect& r = rects[i];
            // OpenCV counts y downwards. In a copy 360 high, y 36 and height 108 give bottom 1 -
            // 144/360 = 0.6.
            observations.push_back({r.x / w, 1 - (r.y + r.height) / h, r.width / w, r.height / h,
                                    confidence(i < weights.size() ? weights[i] : 0)});
        }
    } catch (const cv::Exception& error) {
        throw KLError::frameExtractionFailed("face detection failed: " + error.err);
    }
    return faceBoxes(observations);
}

} // namespace kl
