// Face detection and on-screen text on one 1568 x 882 frame (the default largest frame) that shows the
// portrait from python-matplotlib-data and a line of dark text on a light box.
//
// Compares FaceDetector (the cascade on a grey, equalised copy at most 640 pixels long) with the same
// cascade on the full-size frame, both starting from the JPEG bytes, and checks that both find the
// same face. Also times OnScreenTextExtractor on the frame. Run it under `taskset -c 0` for the
// one-core OCR figure. The last line prints the speed-up of FaceDetector and the OCR time per frame.

#include "KLFrames/FaceDetector.h"
#include "KLFrames/JpegCodec.h"
#include "KLFrames/OnScreenTextExtractor.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const portraitFile = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
const char* const shownText = "KINOLOG TEST 42";

std::vector<std::uint8_t> frameJpeg;
std::map<std::string, double> secondsPerRun; // measured by each benchmark around its own loop

// The portrait scaled to the frame's height on the left, the text on a white box on the right.
std::vector<std::uint8_t> makeFrame() {
    std::ifstream in(portraitFile, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::optional<kl::Picture> portrait = kl::jpeg::decode(bytes);
    if (!portrait) {
        return {};
    }
    kl::Picture frame = kl::Picture::filled(1568, 882, 120, 130, 140);
    cv::Mat canvas(882, 1568, CV_8UC3, frame.rgb.data());
    const cv::Mat photo(static_cast<int>(portrait->height), static_cast<int>(portrait->width), CV_8UC3,
                        portrait->rgb.data());
    const int photoWidth = static_cast<int>(portrait->width * 882 / portrait->height);
    cv::resize(photo, canvas(cv::Rect(60, 0, photoWidth, 882)), cv::Size(photoWidth, 882), 0, 0, cv::INTER_LINEAR);
    cv::rectangle(canvas, cv::Rect(860, 380, 660, 110), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(canvas, shownText, cv::Point(885, 455), cv::FONT_HERSHEY_DUPLEX, 1.7, cv::Scalar(0, 0, 0), 3,
                cv::LINE_AA);
    return kl::jpeg::encode(frame, 0.85);
}

// The same cascade and parameters as FaceDetector, on the whole frame; boxes in pixels.
std::vector<cv::Rect> fullSizeHaar(const std::vector<std::uint8_t>& jpeg) {
    thread_local cv::CascadeClassifier cascade(kl::FaceDetector::defaultCascadeFile().string());
    std::optional<kl::Picture> picture = kl::jpeg::decode(jpeg);
    const cv::Mat rgb(static_cast<int>(picture->height), static_cast<int>(picture->width), CV_8UC3,
                      picture->rgb.data());
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::equalizeHist(grey, grey);
    std::vector<cv::Rect> faces;
    std::vector<int> levels;
    std::vector<double> weights;
    cascade.detectMultiScale(grey, faces, levels, weights, 1.1, 5, 0, cv::Size(30, 30), cv::Size(), true);
    return faces;
}

template <class Work>
void timed(benchmark::State& state, const std::string& name, Work work) {
    const auto start = Clock::now();
    for (auto _ : state) {
        work();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    secondsPerRun[name] =
        elapsed.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_FaceDetector(benchmark::State& state) {
    const kl::FaceDetector detector;
    timed(state, "faces", [&] { benchmark::DoNotOptimize(detector.detect(frameJpeg)); });
}

void BM_FullSizeHaar(benchmark::State& state) {
    timed(state, "full", [&] { benchmark::DoNotOptimize(fullSizeHaar(frameJpeg)); });
}

void BM_OnScreenText(benchmark::State& state) {
    const kl::OnScreenTextExtractor extractor(0.4f);
    (void)extractor.recognize(frameJpeg); // loads this thread's recogniser outside the timing
    timed(state, "ocr", [&] { benchmark::DoNotOptimize(extractor.recognize(frameJpeg)); });
}

BENCHMARK(BM_FaceDetector)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FullSizeHaar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OnScreenText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// True when both paths found one face, at the same place within 2 % of the frame.
bool sameFace(const std::vector<kl::FaceBox>& ours, const std::vector<cv::Rect>& full) {
    if (ours.size() != 1 || full.size() != 1) {
        return false;
    }
    const double tolerance = 0.02;
    return std::abs(ours[0].x - full[0].x / 1568.0) < tolerance &&
           std::abs(ours[0].y - full[0].y / 882.0) < tolerance &&
           std::abs(ours[0].width - full[0].width / 1568.0) < tolerance &&
           std::abs(ours[0].height - full[0].height / 882.0) < tolerance;
}

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    frameJpeg = makeFrame();
    if (frameJpeg.empty()) {
        std::printf("cannot read %s\n", portraitFile);
        return 1;
    }
    const auto ours = kl::FaceDetector().detect(frameJpeg);
    const auto full = fullSizeHaar(frameJpeg);
    const auto lines = kl::OnScreenTextExtractor(0.4f).recognize(frameJpeg);
    const bool textRead = std::any_of(
        lines.begin(), lines.end(), [](const std::string& line) { return line.find(shownText) != std::string::npos; });
    std::printf("faces: %zu by FaceDetector, %zu full size, same face: %s; text read: %s\n", ours.size(), full.size(),
                sameFace(ours, full) ? "yes" : "no", textRead ? "yes" : "no");

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    if (!secondsPerRun.contains("faces") || !secondsPerRun.contains("full") || !secondsPerRun.contains("ocr")) {
        std::printf("face detection speed-up: unavailable\n");
        return 1;
    }
    std::printf("face detection speed-up (full-size Haar / FaceDetector): %.2f; OCR per frame: %.3f s\n",
                secondsPerRun["full"] / secondsPerRun["faces"], secondsPerRun["ocr"]);
    return sameFace(ours, full) && textRead ? 0 : 1;
}
