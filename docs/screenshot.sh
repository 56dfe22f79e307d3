#!/usr/bin/env bash
# Takes the README's picture of the real window: builds Korvimo, starts it
# under Xvfb, splits a small document through the window as a person would,
# and saves the window as docs/window.png.
#   docs/screenshot.sh [PATH_TO_KORVIMO]
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bin/korvimo}
[ $# -gt 0 ] || ./setup.sh --tests
PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 docs/screenshot.py "$program" docs/window.png
