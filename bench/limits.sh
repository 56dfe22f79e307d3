#!/usr/bin/env bash
# Runs the commands that use worker threads, and split, under a limit of
# 512 MiB of address space asking for 64 threads, and checks that each gives
# byte for byte the files of one thread without a limit; then measures each at
# the default thread count without a limit: its peak memory against the
# memory budget, and, given an earlier build's korvimo-bench, its time against
# that build's (paired runs, medians). Prints the figures and every target
# with its verdict, as Markdown.
#
#   bench/limits.sh [ROUNDS] [EARLIER_KORVIMO_BENCH]
#
# ROUNDS defaults to 5. The works: text export of 1600 text pages and of the
# hostile slow-text-1600k.pdf of the regressions folder beside the repository
# (when it is there), rendering 60 image pages, text export of 6 scanned
# pages, images to PDF of 16 PNGs of 2000×1500, split of 1600 pages.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-5}
before=${2:-}
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
gen=$PWD/build/bench/korvimo-corpus
regression=$PWD/../shared/regressions/slow-text-1600k.pdf
limit=536870912

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir inputs pngs out
"$gen" text inputs/text-1600.pdf 1600
"$gen" image-pdf inputs/image-60.pdf 60
"$gen" scan inputs/scan-6.pdf zh one clean 6
"$gen" pngs pngs 16 2000 1500
works=(text text-hostile png scans images split)
[ -f "$regression" ] && cp "$regression" inputs/slow-text-1600k.pdf ||
  works=(text png scans images split)

# args WORK: the korvimo-bench command of a work; outputs WORK: its files.
args() {
  case $1 in
  text) echo "text inputs/text-1600.pdf" ;;
  text-hostile) echo "text inputs/slow-text-1600k.pdf" ;;
  png) echo "png inputs/image-60.pdf 1 60" ;;
  scans) echo "text inputs/scan-6.pdf" ;;
  images) echo "images pngs" ;;
  split) echo "split inputs/text-1600.pdf 1 1600" ;;
  esac
}
outputs() {
  case $1 in
  text) echo inputs/text-1600.doc ;;
  text-hostile) echo inputs/slow-text-1600k.doc ;;
  png) echo inputs/image-60第*页.png ;;
  scans) echo inputs/scan-6.doc ;;
  images) echo pngs/Image.pdf ;;
  split) echo "inputs/text-1600(拆分).pdf" ;;
  esac
}

echo "Checking the outputs under the limit..." >&2
same=()
for w in "${works[@]}"; do
  # shellcheck disable=SC2046
  rm -f $(outputs "$w")
  # shellcheck disable=SC2046
  "$bench" --threads 1 $(args "$w") >/dev/null
  mkdir -p "ref/$w"
  # shellcheck disable=SC2046
  mv $(outputs "$w") "ref/$w/"
  # shellcheck disable=SC2046
  prlimit --as=$limit "$bench" --threads 64 $(args "$w") >/dev/null 2>"$work/err" || true
  mkdir -p "limited/$w"
  # shellcheck disable=SC2046
  mv $(outputs "$w") "limited/$w/" 2>/dev/null || true
  if diff -rq "ref/$w" "limited/$w" >/dev/null; then
    same+=("$w yes")
  else
    same+=("$w NO: $(head -c 300 "$work/err")")
  fi
done

echo "Measuring with $rounds rounds..." >&2
for w in "${works[@]}"; do
  if [ -n "$before" ]; then
    race "$rounds" "$w-now" "$bench $(args "$w")" "$w-before" "$before $(args "$w")"
  else
    race "$rounds" "$w-now" "$bench $(args "$w")"
  fi
  # shellcheck disable=SC2046
  rm -f $(outputs "$w")
done
read -r _ cpus _ free _ budget < <("$bench" machine)

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $cpus CPUs, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg), memory budget $budget MiB of $free MiB free."
echo
echo "| work | 64 threads in 512 MiB give one thread's bytes | s | peak MiB |${before:+ before s | now ÷ before |}"
echo "|---|---|---:|---:|${before:+---:|---:|}"
for i in "${!works[@]}"; do
  w=${works[$i]}
  row="| $w | ${same[$i]#"$w "} | $(median "$w-now") | $(peak "$w-now") |"
  [ -n "$before" ] && row+=" $(median "$w-before") | $(ratio "$w-now" "$w-before") |"
  echo "$row"
  check "$w: peak memory MiB at the default threads ÷ budget $budget MiB" "$(peak "$w-now")" \
    "$budget"
  [ -n "$before" ] && check "$w: time ÷ the earlier build's" "$(ratio "$w-now" "$w-before")" 1.1
done
echo
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
