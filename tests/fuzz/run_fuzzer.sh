#!/usr/bin/env bash
# Replays the saved regression inputs, then fuzzes for a bounded time.
#   run_fuzzer.sh [-dict=FILE] FUZZER SECONDS REGRESSIONS_DIR [SEED_DIR ...]
# New inputs go to a temporary folder; the seed folders are only read.
set -euo pipefail
options=()
if [[ ${1:-} == -dict=* ]]; then
  options+=("$1")
  shift
fi
fuzzer=$1 seconds=$2 regressions=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -d "$regressions" ]; then
  "$fuzzer" -runs=0 -rss_limit_mb=4096 -malloc_limit_mb=4096 "$regressions"
fi
seeds=()
for dir in "$@"; do
  [ -d "$dir" ] && seeds+=("$dir")
done
cd "$work"
mkdir corpus
"$fuzzer" "${options[@]}" -seed=1 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -malloc_limit_mb=4096 -print_final_stats=1 corpus "${seeds[@]}" 2>&1 | tail -n 20
exit "${PIPESTATUS[0]}"
