// Writes a folder of sidecars of hour-long recordings with the program's own writer, for measuring
// the built program on it: RecordingSidecarsMaker <folder> [count, 2000 by default].

#include "RecordingSidecars.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [count]\n", argv[0]);
        return 2;
    }
    const int count = argc == 3 ? std::atoi(argv[2]) : 2'000;
    try {
        const auto bytes = kl::bench::writeRecordingSidecars(argv[1], count);
        std::printf("%d sidecars, %.1f KB each on average\n", count, static_cast<double>(bytes) / count / 1000.0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
