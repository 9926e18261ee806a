#!/usr/bin/env bash
# Builds the optimised Kinolog and starts it; arguments are handed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release
# Only the program and what it links: the tests and benchmarks are built by scripts/test.sh.
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target kinolog
exec build/release/Sources/KinologApp/kinolog "$@"
