#!/usr/bin/env bash
# Installs what is missing, builds Korvimo with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh --tests
cd build
ctest --output-on-failure -j"$(nproc)"
