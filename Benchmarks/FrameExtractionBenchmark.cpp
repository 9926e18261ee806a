// Frame extraction on the in-process road (FFmpeg's libraries) against the ffmpeg road (one ffmpeg
// run per picture), on the same 10-minute 1920x1080 H.264 stream in an .mp4 and an .mkv file.
// Prints the speed-up of the in-process road for adaptive sampling and for 12 evenly spaced frames.

#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"

#include "LongClip.h"
#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace kl;
namespace fs = std::filesystem;

fs::path clip(const char* extension) { return bench::longClip(extension); }

SamplingConfig evenTwelve() {
    SamplingConfig config;
    config.strategy = SamplingStrategy::evenDistribution;
    config.evenFrameCount = 12;
    config.maxFrames = 12;
    return config;
}

void extractFrames(benchmark::State& state, const char* extension, SamplingConfig config) {
    FrameExtractor extractor;
    for (auto _ : state) {
        auto result = extractor.extract(clip(extension), config);
        benchmark::DoNotOptimize(result);
        state.counters["frames"] = static_cast<double>(result.frames.size());
    }
}

BENCHMARK_CAPTURE(extractFrames, adaptive_libav, "mp4", SamplingConfig{})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(extractFrames, adaptive_ffmpeg, "mkv", SamplingConfig{})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(extractFrames, even12_libav, "mp4", evenTwelve())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(extractFrames, even12_ffmpeg, "mkv", evenTwelve())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    kl::bench::makeLongClips();
    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    auto ratio = [&](const char* road) {
        const auto name = [&](const char* side, int iterations) {
            return std::string("extractFrames/") + road + "_" + side + "/iterations:" + std::to_string(iterations) +
                   "/real_time";
        };
        const double inProcess = reporter.secondsOf(name("libav", 3));
        return inProcess > 0 ? reporter.secondsOf(name("ffmpeg", 2)) / inProcess : 0.0;
    };
    std::printf("in-process speed-up: adaptive %.2fx (goal 5x), even 12 frames %.2fx (goal 3x)\n", ratio("adaptive"),
                ratio("even12"));
    return 0;
}
