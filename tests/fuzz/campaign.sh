#!/usr/bin/env bash
# A long fuzzing campaign, outside CI: builds the fuzz targets, then runs each
# one in turn for TIME_PER_TARGET, keeping what it learns between campaigns.
#   tests/fuzz/campaign.sh TIME_PER_TARGET [TARGET ...]
# TIME_PER_TARGET is seconds, or a number with m or h (30m, 4h). TARGET is
# pdf, delete, merge, images, structure or page_field; all of them by default.
# Every crash, leak, timeout or memory blow-up found is copied into the
# target's regression folder under tests/data/, which CI replays, once it is
# fixed. A crash whose innermost frame is inside MuPDF itself goes to
# tests/data/mupdf-crashes/ instead, which CI does not replay until the program
# guards against it (note there what it is). Each
# target's last statistics line (libFuzzer's cov: and ft: figures) is printed
# at the end. The grown input corpus stays in build-fuzz/campaign/.
set -euo pipefail
cd "$(dirname "$0")/../.."
case ${1:-} in
  *h) seconds=$(( ${1%h} * 3600 )) ;;
  *m) seconds=$(( ${1%m} * 60 )) ;;
  [0-9]*) seconds=$1 ;;
  *) echo "usage: $0 TIME_PER_TARGET [TARGET ...]" >&2; exit 2 ;;
esac
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pdf delete merge images structure page_field)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVIMO_FUZZ=ON -DKORVIMO_SANITIZE=ON \
  -DKORVIMO_WINDOW=OFF -DKORVIMO_TESTS=OFF >/dev/null
cmake --build build-fuzz

corpus=../shared/corpus
summary=()
for target in "${targets[@]}"; do
  case $target in
    pdf) regressions=tests/data/fuzz seeds=("$corpus/pdf/good" "$corpus/pdf/broken") ;;
    delete | merge) regressions=tests/data/fuzz-$target
      seeds=("$corpus/pdf/good" "$corpus/pdf/broken") ;;
    images) regressions=tests/data/fuzz-images seeds=("$corpus/images") ;;
    structure) regressions=tests/data/fuzz-structure seeds=() ;;
    page_field) regressions=tests/data/fuzz-page-field seeds=() ;;
    *) echo "unknown target $target" >&2; exit 2 ;;
  esac
  options=()
  [ "$target" = page_field ] || options+=(-dict=tests/fuzz/pdf.dict)
  work=build-fuzz/campaign/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  existing=()
  for dir in "${seeds[@]}"; do [ -d "$dir" ] && existing+=("$dir"); done
  echo "== $target for $seconds s"
  # -fork keeps going after a crash, so one campaign finds more than one.
  "build-fuzz/tests/fuzz/fuzz_$target" "${options[@]}" -fork=1 -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -malloc_limit_mb=4096 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "${existing[@]}" >"$work/log" 2>&1 || true
  kept=0
  for artifact in "$work"/artifacts/*; do
    [ -f "$artifact" ] || continue
    name=$(basename "$artifact")
    kind=${name%%-*}
    # Slow inputs are only slow; crashes, leaks, timeouts and memory
    # blow-ups are kept.
    [ "$kind" = slow ] && { rm -f "$artifact"; continue; }
    sum=$(sha1sum "$artifact" | cut -c1-16)
    folder=$regressions
    # The innermost frame of the report, the line of undefined behaviour, or
    # the output that the structure target found wrong: the program's own
    # code is named by its source path, and a wrong output is its own too.
    where=$("build-fuzz/tests/fuzz/fuzz_$target" "$artifact" 2>&1 |
      grep -m1 -E '^MISMATCH: |^ +#0 |runtime error' || true)
    if [ "$kind" = crash ] && [ -n "$where" ] && [[ $where != *"$PWD/src/"* ]] &&
      [[ $where != MISMATCH:* ]]; then
      folder=tests/data/mupdf-crashes
    fi
    if [ ! -e "$folder/$kind-$sum" ]; then
      cp "$artifact" "$folder/$kind-$sum"
      kept=$((kept + 1))
      echo "kept $folder/$kind-$sum: ${where:-no report}" >>"$work/kept"
    fi
    rm -f "$artifact"
  done
  stats=$(grep -E '#[0-9]+.*cov: ' "$work/log" | tail -n 1 || true)
  summary+=("$target: ${stats:-no statistics} | new regression inputs: $kept")
done
printf '%s\n' "${summary[@]}"
