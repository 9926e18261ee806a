// Compares the throughput of FileHash::sha256Hex with that of the coreutils sha256sum program on the
// same 1 GiB file, both reading from the page cache. Prints the ratio (FileHash throughput divided by
// sha256sum throughput) on its last line.

#include "KLCore/FileHash.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A whole multiple of chunkBytes, so the writing loop ends exactly on this size: 2^30 / 2^20 =
// 1024 blocks.
constexpr std::size_t fileBytes = std::size_t{1} << 30;
constexpr std::size_t chunkBytes = std::size_t{1} << 20;

fs::path benchmarkFile;
std::string expectedDigest;

// Pseudo-random content, so that nothing along the way can shortcut on repeated bytes.
void writeBenchmarkFile(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(chunkBytes / sizeof(std::uint64_t));
    // The xorshift steps below would keep a zero state at zero for good, so the seed must not be
    // zero. The state carries over from block to block, so the blocks differ.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t written = 0; written < fileBytes; written += chunkBytes) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunkBytes));
    }
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::exit(1);
    }
}

// Runs "sha256sum <file>" and returns the digest it printed; empty on failure.
std::string runSha256sum(const fs::path& path) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so the write end has to become
    // standard output before the original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::string program = "sha256sum";
    std::string argument = path.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "sha256sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    ssize_t count = 0;
    // read() returns 0 only once every write end is closed; had the parent kept its own copy open,
    // this loop would never end.
    while (spawned == 0 && (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    // A failed spawn is tested first, so that waitpid is never called with child still 0, which
    // would mean any child of the process group.
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    // The digest comes first in the line, before the file name: 256 bits at 4 bits per hex digit
    // make 64 characters.
    return output.substr(0, 64);
}

void BM_FileHash(benchmark::State& state) {
    for (auto _ : state) {
        const std::string digest = kl::FileHash::sha256Hex(benchmarkFile, chunkBytes);
        if (digest != expectedDigest) {
            state.SkipWithError("FileHash gave a different digest");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileBytes));
}

void BM_Sha256sumProgram(benchmark::State& state) {
    // Each pass times the whole run of the program, its start and the reading of its output
    // included.
    for (auto _ : state) {
        if (runSha256sum(benchmarkFile) != expectedDigest) {
            state.SkipWithError("sha256sum failed or gave a different digest");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileBytes));
}

// The iteration count and real time become part of the reported name, which main() looks up letter
// by letter; change them together. Real time also counts the work sha256sum does in its own
// process.
BENCHMARK(BM_FileHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (!kl::bench::setUp(argc, argv)) {
        return 1;
    }
    benchmarkFile = fs::temp_directory_path() / ("kinolog-filehash-" + std::to_string(::getpid()) + ".bin");
    writeBenchmarkFile(benchmarkFile);
    // Both contenders read the file from the page cache; this first pass also gives the reference.
    expectedDigest = runSha256sum(benchmarkFile);

    kl::bench::RecordingReporter reporter;
    kl::bench::runBenchmarks(reporter);
    // Removed before the results are looked at, so that the early return below leaves no file of 1
    // GiB behind.
    fs::remove(benchmarkFile);

    const auto ours = reporter.seconds.find("BM_FileHash/iterations:5/real_time");
    const auto theirs = reporter.seconds.find("BM_Sha256sumProgram/iterations:5/real_time");
    // An empty reference would equal the empty result of another failed sha256sum run, so the
    // length is checked as well as the times.
    if (expectedDigest.size() != 64 || ours == reporter.seconds.end() || theirs == reporter.seconds.end()) {
        std::printf("FileHash/sha256sum throughput ratio: unavailable\n");
        return 1;
    }
    // Both hash the same bytes, so the throughput ratio is the inverse ratio of times: 2 s for
    // sha256sum against 1 s for FileHash prints 2.00.
    std::printf("FileHash/sha256sum throughput ratio: %.2f\n", theirs->second / ours->second);
    return 0;
}
