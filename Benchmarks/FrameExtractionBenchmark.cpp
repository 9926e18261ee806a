// Frame extraction on the in-process road (FFmpeg's libraries) against the ffmpeg road (one ffmpeg
// run per picture), on the same 10-minute 1920x1080 H.264 stream in an .mp4 and an .mkv file.
// Prints the speed-up of the in-process road for adaptive sampling and for 12 evenly spaced frames.

#include "KLFrames/FFmpegBridge.h"
#include "KLFrames/FrameExtractor.h"

#include "RecordingReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace kl;
namespace fs = std::filesystem;

fs::path mediaFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / "frame-benchmark-media"; }
fs::path clip(const char* extension) { return mediaFolder() / (std::string("clip-1080p-10min.") + extension); }

// Made once and kept beside the benchmark program: a keyframe every 2 s.
void makeClips() {
    fs::create_directories(mediaFolder());
    const FFmpegBridge bridge(std::nullopt, std::nullopt, 3600);
    auto run = [&](const fs::path& target, std::vector<std::string> args) {
        if (fs::exists(target)) {
            return;
        }
        const fs::path partial = target.string() + ".part";
        args.push_back(partial.string());
        std::printf("making %s ...\n", target.filename().c_str());
        std::fflush(stdout);
        if (bridge.runFFmpeg(args).exitStatus != 0) {
            throw std::runtime_error("ffmpeg could not make " + target.string());
        }
        fs::rename(partial, target);
    };
    run(clip("mp4"), {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=600", "-c:v",
                      "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-f", "mp4"});
    run(clip("mkv"), {"-y", "-v", "error", "-i", clip("mp4").string(), "-c", "copy", "-f", "matroska"});
}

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
    makeClips();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kl::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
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
