#pragma once

#include "RecordingReporter.h"

namespace kl::bench {

// What every benchmark program does first in main(): the process set up as the program sets itself
// up (kl::setUpProcessAllocator), the offscreen platform for those that open windows unless another
// was chosen, and Google Benchmark's options taken out of the arguments. False, once it has said
// which, when an argument is left that it does not know.
bool setUp(int& argc, char** argv);

// Runs the benchmarks the arguments chose, each printed as it ends and its time kept in `reporter`,
// then shuts Google Benchmark down.
void runBenchmarks(RecordingReporter& reporter);

} // namespace kl::bench
