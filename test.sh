#!/usr/bin/env bash
# Installs what is missing, builds Korvimo with its tests and runs every test:
# the normal build; short fuzzing runs of the core library with clang's
# libFuzzer; then the core library, its tests and the corpus check again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh --tests
(cd build && ctest --output-on-failure -j"$(nproc)")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVIMO_FUZZ=ON -DKORVIMO_SANITIZE=ON \
  -DKORVIMO_WINDOW=OFF -DKORVIMO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
(cd build-fuzz && ctest --output-on-failure)

cmake -S . -B build-sanitize -G Ninja -DKORVIMO_SANITIZE=ON -DKORVIMO_WINDOW=OFF >/dev/null
cmake --build build-sanitize -j"$(nproc)"
(cd build-sanitize && ctest --output-on-failure -j"$(nproc)")

CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DKORVIMO_TSAN=ON -DKORVIMO_WINDOW=OFF \
  >/dev/null
cmake --build build-tsan -j"$(nproc)"
(cd build-tsan && ctest --output-on-failure -j"$(nproc)")
