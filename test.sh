#!/usr/bin/env bash
# Installs what is missing, builds Korvimo with its tests and runs every test:
# first the normal build, then the core library, its tests and the corpus
# check again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh --tests
(cd build && ctest --output-on-failure -j"$(nproc)")

cmake -S . -B build-sanitize -G Ninja -DKORVIMO_SANITIZE=ON -DKORVIMO_WINDOW=OFF >/dev/null
cmake --build build-sanitize -j"$(nproc)"
cd build-sanitize
ctest --output-on-failure -j"$(nproc)"
