/*
 * Prepares a benchmark process and runs it: Initialize strips the options it knows from argc and
 * argv, so the check after it sees only leftovers.
 */
#include "BenchmarkMain.h"

#include "KLCore/ByteBudget.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace kl::bench {

bool setUp(int& argc, char** argv) {
    kl::setUpProcessAllocator();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

void runBenchmarks(RecordingReporter& reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

} // namespace kl::bench
