#!/usr/bin/env bash
# Measures how the commands that use worker threads scale: each at 1, 2, 4,
# 8 and 15 threads (--threads N, the CPUs the choice starts from), as the
# ratio of its median to that of one thread, with peak memory, beside the
# peers that use several cores (mutool draw -P, ocrmypdf -j N) and pdftotext.
# Every run's files are checked to be byte for byte those of one thread.
# Korvimo is set beside each peer at its largest thread count, and beside
# ocrmypdf -j N at N threads. The processor time (user and system) that the
# threads take beside one thread's shows what they cost in all, which a
# busy machine disturbs less than the time.
# The runs take turns, round after round. Prints the tables and every target
# with its verdict, as Markdown, and the load average before and after, for
# the machine may be shared.
#
#   bench/scaling.sh [ROUNDS] [THREADS...]
#
# ROUNDS defaults to 5, THREADS to 1 2 4 8 15 (the first must be 1). The
# works: 60 image pages and 200 text pages to PNG, text export of 1600 text
# pages, 16 scanned pages recognised, 48 RGBA PNGs of 2000×1500 to PDF.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-5}
shift || true
counts=("${@:-1 2 4 8 15}")
read -r -a counts <<<"${counts[*]}"
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
gen=$PWD/build/bench/korvimo-corpus

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir inputs rgba out peer
"$gen" image-pdf inputs/image-60.pdf 60
"$gen" text inputs/text-200.pdf 200
"$gen" text inputs/text-1600.pdf 1600
"$gen" scan inputs/scan-16.pdf zh one clean 16
"$gen" rgba-pngs rgba 48 2000 1500
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)

works=(png-images png-text text scans rgba)
describe() {
  case $1 in
  png-images) echo "60 image pages to PNG" ;;
  png-text) echo "200 text pages to PNG" ;;
  text) echo "text export of 1600 pages" ;;
  scans) echo "16 scanned pages recognised" ;;
  rgba) echo "48 RGBA PNGs to PDF" ;;
  esac
}
args() {
  case $1 in
  png-images) echo "png inputs/image-60.pdf 1 60" ;;
  png-text) echo "png inputs/text-200.pdf 1 200" ;;
  text) echo "text inputs/text-1600.pdf" ;;
  scans) echo "text inputs/scan-16.pdf" ;;
  rgba) echo "images rgba" ;;
  esac
}
outputs() {
  case $1 in
  png-images) echo inputs/image-60第*页.png ;;
  png-text) echo inputs/text-200第*页.png ;;
  text) echo inputs/text-1600.doc ;;
  scans) echo inputs/scan-16.doc ;;
  rgba) echo rgba/Image.pdf ;;
  esac
}

echo "Checking the files at every thread count..." >&2
declare -A same
for w in "${works[@]}"; do
  same[$w]=yes
  for n in "${counts[@]}"; do
    # shellcheck disable=SC2046
    rm -f $(outputs "$w")
    # shellcheck disable=SC2046
    "$bench" --threads "$n" $(args "$w") >/dev/null
    rm -rf "files/$w-$n" && mkdir -p "files/$w-$n"
    # shellcheck disable=SC2046
    mv $(outputs "$w") "files/$w-$n/"
    diff -rq "files/$w-1" "files/$w-$n" >/dev/null || same[$w]="NO at $n threads"
  done
  rm -rf "files/$w-"*
done

# The peers: MuPDF's own parallel rendering, pdftotext, and ocrmypdf on N
# processes followed by pdftotext.
cat >peer-ocr.sh <<'PEER'
#!/bin/sh
ocrmypdf -q -j "$1" -l chi_sim+eng --rotate-pages inputs/scan-16.pdf peer/scan-16.pdf &&
  pdftotext -enc UTF-8 peer/scan-16.pdf peer/scan-16.txt
PEER
chmod +x peer-ocr.sh

echo "Measuring with $rounds rounds..." >&2
for w in "${works[@]}"; do
  runs=()
  for n in "${counts[@]}"; do runs+=("$w-$n" "$bench --threads $n $(args "$w")"); done
  case $w in
  png-images) runs+=(mutool "mutool draw -r 180 -c rgba -o out/%d.png inputs/image-60.pdf 1-60"
    mutool-P "mutool draw -P -r 180 -c rgba -o out/%d.png inputs/image-60.pdf 1-60") ;;
  png-text) runs+=(mutool "mutool draw -r 180 -c rgba -o out/%d.png inputs/text-200.pdf 1-200"
    mutool-P "mutool draw -P -r 180 -c rgba -o out/%d.png inputs/text-200.pdf 1-200") ;;
  text) runs+=(pdftotext "pdftotext -enc UTF-8 inputs/text-1600.pdf out/text.txt") ;;
  scans) for n in "${counts[@]}"; do runs+=("ocrmypdf-$n" "./peer-ocr.sh $n"); done ;;
  esac
  # Each work's runs take turns; names are kept apart by the work's name.
  named=()
  for ((i = 0; i < ${#runs[@]}; i += 2)); do
    case ${runs[$i]} in "$w"-*) named+=("${runs[$i]}") ;; *) named+=("$w/${runs[$i]}") ;; esac
    named+=("${runs[$((i + 1))]}")
  done
  race "$rounds" "${named[@]}"
  # shellcheck disable=SC2046
  rm -f $(outputs "$w") out/*
done
read -r _ cpus _ free _ budget < <("$bench" machine)

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $cpus CPUs; load average before" \
  "$loadBefore, after $(cut -d' ' -f1-3 /proc/loadavg); memory budget $budget MiB."
echo
header="| work | 1 thread s |"
rule="|---|---:|"
for n in "${counts[@]:1}"; do
  header+=" $n ÷ 1 |"
  rule+="---:|"
done
echo "$header processor time, ${counts[-1]} ÷ 1 | peak MiB, ${counts[-1]} vs 1 | same files |"
echo "$rule---:|---:|---|"
last=${counts[-1]}
for w in "${works[@]}"; do
  row="| $(describe "$w") | $(median "$w-1") |"
  for n in "${counts[@]:1}"; do row+=" $(ratio "$w-$n" "$w-1") |"; done
  echo "$row $(cpuRatio "$w-$last" "$w-1") | $(peak "$w-$last") vs $(peak "$w-1") | ${same[$w]} |"
  limit=$(awk -v c="$cpus" 'BEGIN { l = 1.8 / c; printf "%.3f", l < 0.6 ? l : 0.6 }')
  [ "$cpus" -ge 15 ] && limit=0.12
  check "$(describe "$w"): ${last} threads ÷ 1 on $cpus CPUs" "$(ratio "$w-$last" "$w-1")" "$limit"
  check "$(describe "$w"): peak MiB at $last threads ÷ budget" "$(peak "$w-$last")" "$budget"
done
echo
echo "| peer | s | ÷ one process | Korvimo ÷ peer |"
echo "|---|---:|---:|---:|"
for w in png-images png-text; do
  echo "| $(describe "$w"): mutool draw -P | $(median "$w/mutool-P") |" \
    "$(ratio "$w/mutool-P" "$w/mutool") | $(ratio "$w-$last" "$w/mutool-P") |"
done
echo "| $(describe text): pdftotext | $(median text/pdftotext) | | $(ratio "text-$last" text/pdftotext) |"
for n in "${counts[@]}"; do
  echo "| $(describe scans): ocrmypdf -j $n | $(median "scans/ocrmypdf-$n") |" \
    "$(ratio "scans/ocrmypdf-$n" scans/ocrmypdf-1) | $(ratio "scans-$n" "scans/ocrmypdf-$n") |"
done
echo
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
