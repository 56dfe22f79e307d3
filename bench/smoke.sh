#!/usr/bin/env bash
# Runs every korvimo-bench command once on small inputs that korvimo-corpus
# writes, and checks that each wrote its output; a refused command must fail.
# Times nothing.
#   bench/smoke.sh KORVIMO_BENCH KORVIMO_CORPUS
set -euo pipefail
bench=$1
corpus=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$corpus" text "$work/text.pdf" 6
"$corpus" image-pdf "$work/images.pdf" 3
"$corpus" jpegs "$work/jpegs" 2 64 48
"$corpus" pngs "$work/pngs" 2 64 48
# The scans of bench/scans.sh, not read here: the core tests read scans.
for kind in clean noisy fax sideways; do
  "$corpus" scan "$work/scan-$kind.pdf" zh two "$kind" 1
  [ -s "$work/scan-$kind.pdf" ] && [ -s "$work/scan-$kind.pdf.txt" ] ||
    { echo "no scan $kind" >&2; exit 1; }
done
"$corpus" photo-scan "$work/photo.pdf"

"$bench" split "$work/text.pdf" 2 4
"$bench" delete "$work/text.pdf" 1 2
"$bench" merge "$work/text.pdf" "$work/images.pdf"
"$bench" --threads 1 text "$work/text.pdf"
cp "$work/text.doc" "$work/text-1.doc"
"$bench" --threads 3 text "$work/text.pdf"
cmp "$work/text.doc" "$work/text-1.doc"
"$bench" png "$work/text.pdf" 1 2
"$bench" images "$work/jpegs"
"$bench" images "$work/pngs"
"$bench" worker-cost "$work/text.pdf" 1 | grep -q "added"
for output in "text(拆分).pdf" "text(new).pdf" "text(合并).pdf" text.doc "text第1页.png" \
  "text第2页.png" jpegs/Image.pdf pngs/Image.pdf photo.pdf; do
  if [ ! -s "$work/$output" ]; then
    echo "no output $output" >&2
    exit 1
  fi
done

if "$bench" --threads 0 text "$work/text.pdf" 2>/dev/null; then
  echo "--threads 0 was not refused" >&2
  exit 1
fi
if "$bench" split "$work/text.pdf" 5 99 2>/dev/null; then
  echo "a range outside the document was not refused" >&2
  exit 1
fi
echo "every command ran"
