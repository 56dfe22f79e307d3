#!/usr/bin/env bash
# Installs what is missing, builds Korvimo and opens its window.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
exec ./build/bin/korvimo "$@"
