#!/usr/bin/env bash
# Times every operation of Korvimo against other tools doing the same work on
# the same inputs, in one run: the tools take turns, round after round, and
# each is timed by the wall clock with its peak memory from /usr/bin/time.
# Prints the medians, the ratio of Korvimo's median to each peer's, the peak
# memory, and whether each target is met, as Markdown.
#
#   bench/compare.sh [ROUNDS] [CORPUS_FOLDER]
#
# ROUNDS defaults to 5; the operations that take well under a second run
# three times as many rounds, the page-count series twice as many. The corpus
# (about 800 MB) is written by korvimo-corpus into build/bench-corpus unless
# another folder is given, and kept for later runs. Installs the peer tools
# and builds the project first.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-5}
corpus=${2:-$PWD/build/bench-corpus}
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
gen=$PWD/build/bench/korvimo-corpus

mkdir -p "$corpus"
for n in 250 500 1000 2000; do
  [ -f "$corpus/text-$n.pdf" ] || "$gen" text "$corpus/text-$n.pdf" "$n"
done
[ -f "$corpus/images-300.pdf" ] || "$gen" image-pdf "$corpus/images-300.pdf" 300
[ -f "$corpus/jpegs/photo-100.jpg" ] || "$gen" jpegs "$corpus/jpegs" 100 2000 1500
[ -f "$corpus/pngs/photo-100.png" ] || "$gen" pngs "$corpus/pngs" 100 2000 1500
# Memory against the number of images and pages, and work for the threads.
[ -f "$corpus/text-1600.pdf" ] || "$gen" text "$corpus/text-1600.pdf" 1600
[ -f "$corpus/images-60.pdf" ] || "$gen" image-pdf "$corpus/images-60.pdf" 60
[ -f "$corpus/jpegs-400/photo-400.jpg" ] || "$gen" jpegs "$corpus/jpegs-400" 400 2000 1500
[ -f "$corpus/pngs-400/photo-400.png" ] || "$gen" pngs "$corpus/pngs-400" 400 2000 1500
[ -f "$corpus/rgba/photo-020.png" ] || "$gen" rgba-pngs "$corpus/rgba" 20 2000 1500

# Operations write beside their input: they work on copies.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$corpus"/*.pdf "$work/"
# The image folders are linked where the file system allows it (about 4 GB):
# the operations only add an Image.pdf beside the images.
for folder in jpegs pngs jpegs-400 pngs-400 rgba; do
  cp -al "$corpus/$folder" "$work/" 2>/dev/null || cp -r "$corpus/$folder" "$work/"
done
mkdir "$work/out"
cd "$work"

row() { echo "| $1 | ${2#*-} | $(median "$2") | $3 | $(peak "$2") |"; }

echo "Measuring with $rounds rounds..." >&2
quick=$((rounds * 3))
race "$quick" split-korvimo "$bench split text-2000.pdf 1 1000" \
  split-mutool "mutool merge -o out/a.pdf text-2000.pdf 1-1000" \
  split-qpdf "qpdf --empty --pages text-2000.pdf 1-1000 -- out/a.pdf"
race "$quick" merge-korvimo "$bench merge text-2000.pdf images-300.pdf" \
  merge-mutool "mutool merge -o out/a.pdf text-2000.pdf images-300.pdf" \
  merge-qpdf "qpdf --empty --pages text-2000.pdf images-300.pdf -- out/a.pdf"
merged=$(mib "text-2000(合并).pdf")
# The outputs' size beside qpdf's (bench/sizes.py compares it on many files).
"$bench" split text-2000.pdf 1 1000 >/dev/null
qpdf --empty --pages text-2000.pdf 1-1000 -- out/split.pdf
qpdf --empty --pages text-2000.pdf images-300.pdf -- out/merge.pdf
splitBytes=$(awk -v a="$(stat -c %s "text-2000(拆分).pdf")" -v b="$(stat -c %s out/split.pdf)" \
  'BEGIN { printf "%.2f", a / b }')
mergeBytes=$(awk -v a="$(stat -c %s "text-2000(合并).pdf")" -v b="$(stat -c %s out/merge.pdf)" \
  'BEGIN { printf "%.2f", a / b }')
race "$quick" delete-korvimo "$bench delete text-2000.pdf 10 20" \
  delete-mutool "mutool merge -o out/a.pdf text-2000.pdf 1-9,21-N" \
  delete-qpdf "qpdf text-2000.pdf --pages . 1-9,21-z -- out/a.pdf"
race "$rounds" text-korvimo "$bench text text-2000.pdf" \
  text-threads1 "$bench --threads 1 text text-2000.pdf" \
  text-mutool "mutool draw -F txt -o out/a.txt text-2000.pdf" \
  text-pdftotext "pdftotext -enc UTF-8 text-2000.pdf out/a.txt"
race "$rounds" png-korvimo "$bench png text-2000.pdf 1 20" \
  png-threads1 "$bench --threads 1 png text-2000.pdf 1 20" \
  png-mutool "mutool draw -r 180 -c rgba -o out/p%d.png text-2000.pdf 1-20" \
  png-mutool-P "mutool draw -P -r 180 -c rgba -o out/p%d.png text-2000.pdf 1-20" \
  png-pdftoppm "pdftoppm -r 180 -f 1 -l 20 -png text-2000.pdf out/p"
# The same pages as MuPDF's own PNG writer writes them: bytes in all.
"$bench" png text-2000.pdf 1 20 >/dev/null
rm -f out/*
mutool draw -r 180 -c rgba -o out/p%d.png text-2000.pdf 1-20 2>/dev/null
pngBytes=$(cat text-2000第*页.png | wc -c)
mutoolPngBytes=$(cat out/p*.png | wc -c)
race "$quick" jpegs-korvimo "$bench images jpegs" \
  jpegs-mutool "mutool convert -o out/a.pdf $(echo jpegs/*.jpg)" \
  jpegs-img2pdf "img2pdf -o out/a.pdf $(echo jpegs/*.jpg)"
"$bench" images jpegs >/dev/null
jpegOut=$(stat -c %s jpegs/Image.pdf)
jpegIn=$(cat jpegs/*.jpg | wc -c)
race "$rounds" pngs-korvimo "$bench images pngs" \
  pngs-mutool "mutool convert -o out/a.pdf $(echo pngs/*.png)" \
  pngs-img2pdf "img2pdf -o out/a.pdf $(echo pngs/*.png)"
"$bench" images pngs >/dev/null
pngOut=$(stat -c %s pngs/Image.pdf)
pngIn=$(cat pngs/*.png | wc -c)
# Images that are decoded and compressed again: the work of the threads.
race "$rounds" rgba-korvimo "$bench images rgba" \
  rgba-threads1 "$bench --threads 1 images rgba"
# Peak memory does not grow with the number of images (one run: memory does
# not vary between runs), nor with the documents merged or split.
race 1 jpegs400 "$bench images jpegs-400" pngs400 "$bench images pngs-400"
race "$quick" split800-korvimo "$bench split text-1600.pdf 1 800" \
  split800-mutool "mutool merge -o out/a.pdf text-1600.pdf 1-800"
race "$quick" merge1660-korvimo "$bench merge text-1600.pdf images-60.pdf" \
  merge1660-mutool "mutool merge -o out/a.pdf text-1600.pdf images-60.pdf"

# What running a command in the worker process adds to it on the window's
# path, 0.3 s between commands as a file is chosen between them.
workerAdded=$("$bench" worker-cost text-250.pdf $((rounds * 5)) | awk '{ print $(NF - 1) }')

# How time and memory grow with the page count (Korvimo alone).
scaling=$((rounds * 2))
for n in 250 500 1000 2000; do
  race "$scaling" "split$n" "$bench split text-$n.pdf 1 $((n / 2))" \
    "merge$n" "$bench merge text-$n.pdf text-$n.pdf" \
    "text$n" "$bench text text-$n.pdf" \
    "png$n" "$bench png text-$n.pdf 1 20"
done

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $(nproc) cores," \
  "MuPDF $(mutool -v 2>&1 | awk '{ print $NF; exit }')."
echo
echo "| operation | tool | median s | Korvimo ÷ tool | peak MiB |"
echo "|---|---|---:|---:|---:|"
for op in split merge delete text png jpegs pngs rgba split800 merge1660; do
  for name in $(awk -v p="^$op-" '$1 ~ p { print $1 }' "$work/times" | awk '!seen[$1]++'); do
    row "$op" "$name" "$(ratio "$op-korvimo" "$name")"
  done
done
echo
echo "| pages | split first half s | merge with itself s | text s | text peak MiB | png 1–20 peak MiB |"
echo "|---:|---:|---:|---:|---:|---:|"
for n in 250 500 1000 2000; do
  echo "| $n | $(median "split$n") | $(median "merge$n") | $(median "text$n") | $(peak "text$n") | $(peak "png$n") |"
done

check "split 1–1000 ÷ mutool merge" "$(ratio split-korvimo split-mutool)" 0.9
check "split 1–1000 ÷ qpdf" "$(ratio split-korvimo split-qpdf)" 0.5
check "merge 2000+300 ÷ mutool merge" "$(ratio merge-korvimo merge-mutool)" 0.9
check "merge 2000+300 ÷ qpdf" "$(ratio merge-korvimo merge-qpdf)" 0.5
for n in 500 1000 2000; do
  check "split: $n pages ÷ $((n / 2)) pages" "$(ratio "split$n" "split$((n / 2))")" 2.2
  check "merge: $n+$n ÷ $((n / 2))+$((n / 2)) pages" "$(ratio "merge$n" "merge$((n / 2))")" 2.2
done
check "delete 10–20 ÷ qpdf" "$(ratio delete-korvimo delete-qpdf)" 0.2
check "split 1–1000: bytes ÷ qpdf's" "$splitBytes" 1.1
check "merge 2000+300: bytes ÷ qpdf's" "$mergeBytes" 1.1
check "text ÷ mutool draw -F txt" "$(ratio text-korvimo text-mutool)" 0.8
check "text ÷ pdftotext" "$(ratio text-korvimo text-pdftotext)" 0.45
check "png 1–20 ÷ mutool draw" "$(ratio png-korvimo png-mutool)" 0.8
check "png 1–20 ÷ pdftoppm" "$(ratio png-korvimo png-pdftoppm)" 0.25
# Every core against one (--threads 1), in time and in peak memory.
check "text ÷ --threads 1" "$(ratio text-korvimo text-threads1)" 0.6
check "png 1–20 ÷ --threads 1" "$(ratio png-korvimo png-threads1)" 0.6
check "png 1–20 ÷ mutool draw -P" "$(ratio png-korvimo png-mutool-P)" 0.3
check "20 RGBA PNGs ÷ --threads 1" "$(ratio rgba-korvimo rgba-threads1)" 0.65
for op in text png rgba; do
  check "$op: peak memory ÷ --threads 1" \
    "$(awk -v a="$(peak "$op-korvimo")" -v b="$(peak "$op-threads1")" 'BEGIN { printf "%.2f", a / b }')" 2.5
done
check "png 1–20: bytes ÷ mutool draw's PNG files" "$(awk -v a="$pngBytes" -v b="$mutoolPngBytes" 'BEGIN { printf "%.2f", a / b }')" 1.2
check "100 JPEGs ÷ mutool convert" "$(ratio jpegs-korvimo jpegs-mutool)" 1.0
check "100 JPEGs ÷ img2pdf" "$(ratio jpegs-korvimo jpegs-img2pdf)" 0.5
check "100 JPEGs: output ÷ sum of JPEGs" "$(awk -v a="$jpegOut" -v b="$jpegIn" 'BEGIN { printf "%.3f", a / b }')" 1.02
check "100 PNGs ÷ img2pdf" "$(ratio pngs-korvimo pngs-img2pdf)" 1.0
check "100 PNGs: output ÷ sum of PNGs" "$(awk -v a="$pngOut" -v b="$pngIn" 'BEGIN { printf "%.3f", a / b }')" 1.2
check "100 PNGs: peak memory ÷ output" "$(awk -v a="$(peak pngs-korvimo)" -v b="$pngOut" 'BEGIN { printf "%.2f", a * 1048576 / b }')" 1.3
check "text: peak at 2000 pages ÷ at 250" "$(awk -v a="$(peak text2000)" -v b="$(peak text250)" 'BEGIN { printf "%.2f", a / b }')" 1.1
check "png: peak at 2000 pages ÷ at 250" "$(awk -v a="$(peak png2000)" -v b="$(peak png250)" 'BEGIN { printf "%.2f", a / b }')" 1.1
check "400 JPEGs: peak memory ÷ 100 JPEGs" "$(peakRatio jpegs400 jpegs-korvimo)" 1.1
check "400 PNGs: peak memory ÷ 100 PNGs" "$(peakRatio pngs400 pngs-korvimo)" 1.1
check "split 1–800 of 1600 ÷ mutool merge" "$(ratio split800-korvimo split800-mutool)" 0.9
check "split 1–800 of 1600: peak memory ÷ mutool merge" "$(peakRatio split800-korvimo split800-mutool)" 1.0
check "merge 1600+60 ÷ mutool merge" "$(ratio merge1660-korvimo merge1660-mutool)" 0.9
check "merge 1600+60: peak memory ÷ mutool merge" "$(peakRatio merge1660-korvimo merge1660-mutool)" 1.0
check "merge: peak ÷ (1.1 × output + 32 MiB)" "$(awk -v a="$(peak merge-korvimo)" -v b="$merged" 'BEGIN { printf "%.2f", a / (1.1 * b + 32) }')" 1.0
check "worker: ms added to split 1–1 of 250 pages" "$workerAdded" 30

echo
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
