#!/usr/bin/env bash
# Times text export of scanned pages against ocrmypdf followed by pdftotext
# (the way people get the text of a scan today) on the same files, in one
# run, the tools taking turns, and scores both texts against the text the
# pages show. Prints the figures and every target with its verdict, as
# Markdown.
#
#   bench/scans.sh [ROUNDS] [EARLIER_KORVIMO_BENCH]
#
# ROUNDS defaults to 3. The scans are written by korvimo-corpus from known
# Chinese and English text: one A4 page each, clean at 300 dpi, noisy 200 dpi
# JPEG, fax (CCITT G4), sideways and in two columns; a photograph; 2 and 8
# pages for memory, on two threads. With EARLIER_KORVIMO_BENCH (a copy of an
# earlier build's korvimo-bench), text export of 500 text pages is timed
# against it too.
# Installs the peer tools and builds the project first.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-3}
before=${2:-}
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
gen=$PWD/build/bench/korvimo-corpus
score=$PWD/bench/ocr_score.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out" "$work/peer"
cd "$work"

scans=()
for language in zh en; do
  for kind in clean noisy fax sideways; do
    "$gen" scan "$language-$kind.pdf" "$language" one "$kind" 1
    scans+=("$language-$kind")
  done
  "$gen" scan "$language-columns.pdf" "$language" two clean 1
  scans+=("$language-columns")
done
"$gen" photo-scan photo.pdf
for n in 2 8; do "$gen" scan "pages-$n.pdf" zh one clean "$n"; done
"$gen" text text-500.pdf 500

# The peer writes into peer/, which measure leaves alone.
cat >peer.sh <<'PEER'
#!/bin/sh
ocrmypdf -q -l chi_sim+eng --rotate-pages "$1" "peer/$1" && pdftotext -enc UTF-8 "peer/$1" "peer/$1.txt"
PEER
chmod +x peer.sh

echo "Measuring with $rounds rounds..." >&2
for name in "${scans[@]}" photo; do
  race "$rounds" "$name-korvimo" "$bench text $name.pdf" "$name-ocrmypdf" "./peer.sh $name.pdf"
done
# At the same two threads, so that memory shows what grows with the pages,
# not with the threads that more pages start.
race 1 pages2 "$bench --threads 2 text pages-2.pdf" pages8 "$bench --threads 2 text pages-8.pdf"
if [ -n "$before" ]; then
  race $((rounds * 3)) text-now "$bench text text-500.pdf" text-before "$before text text-500.pdf"
fi

# field NAME FIELD: one field ("cer", "blanks", "chars") of a scored text.
field() { awk -v f="$2" '{ for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1) }' <<<"$1"; }

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $(nproc) cores," \
  "Tesseract $(tesseract --version 2>&1 | awk 'NR == 1 { print $2 }'), ocrmypdf $(ocrmypdf --version)."
echo
echo "| scan | Korvimo s | ocrmypdf + pdftotext s | ÷ | Korvimo error rate | ocrmypdf error rate |" \
  "Han pairs with a blank, Korvimo | ocrmypdf | Korvimo peak MiB | ocrmypdf peak MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for name in "${scans[@]}"; do
  ours=$(python3 "$score" "$name.pdf.txt" "$name.doc")
  theirs=$(python3 "$score" "$name.pdf.txt" "peer/$name.pdf.txt")
  echo "| $name | $(median "$name-korvimo") | $(median "$name-ocrmypdf") |" \
    "$(ratio "$name-korvimo" "$name-ocrmypdf") | $(field "$ours" cer) | $(field "$theirs" cer) |" \
    "$(field "$ours" blanks) | $(field "$theirs" blanks) | $(peak "$name-korvimo") |" \
    "$(peak "$name-ocrmypdf") |"
  limit=0.06
  case $name in *-clean | *-columns) limit=0.03 ;; esac
  check "$name: error rate" "$(field "$ours" cer)" "$limit"
  check "$name: time ÷ ocrmypdf + pdftotext" "$(ratio "$name-korvimo" "$name-ocrmypdf")" 0.5
  case $name in zh-*) check "$name: Han pairs with a blank" "$(field "$ours" blanks)" 0.049 ;; esac
done
photoChars=$(wc -m <photo.doc)
echo "| photo | $(median photo-korvimo) | $(median photo-ocrmypdf) | $(ratio photo-korvimo photo-ocrmypdf) |" \
  "$photoChars characters | $(wc -m <peer/photo.pdf.txt) characters | | | $(peak photo-korvimo) |" \
  "$(peak photo-ocrmypdf) |"
check "photo: characters" "$photoChars" 0
echo
echo "| pages | s | s a page | peak MiB |"
echo "|---:|---:|---:|---:|"
for n in 2 8; do
  echo "| $n | $(median "pages$n") |" \
    "$(awk -v t="$(median "pages$n")" -v n="$n" 'BEGIN { printf "%.2f", t / n }') | $(peak "pages$n") |"
done
check "peak memory at 8 pages ÷ at 2, on two threads" "$(peakRatio pages8 pages2)" 1.1
if [ -n "$before" ]; then
  echo
  echo "Text export of 500 text pages: $(median text-now) s, $(peak text-now) MiB;" \
    "the earlier build $(median text-before) s, $(peak text-before) MiB."
  check "500 text pages ÷ the earlier build" "$(ratio text-now text-before)" 1.05
fi

echo
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
