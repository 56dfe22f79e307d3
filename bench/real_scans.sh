#!/usr/bin/env bash
# Times and scores text export of real scanned pages against ocrmypdf told
# each page's language, followed by pdftotext, in one run, the tools taking
# turns; checks that a stamped scan gives the text of the plain one and the
# stamp. Prints the figures and every target with its verdict, as Markdown.
#
#   bench/real_scans.sh [ROUNDS] [FOLDER]
#
# ROUNDS defaults to 3. FOLDER (by default ../shared/scans beside the
# repository) holds one-page scans NAME.pdf with their transcriptions
# NAME.txt, NAME beginning with the page's language (en, de, zh...), and
# in sanity/ pages without a transcription, which are only read. Errors are
# counted on the characters alone, their order ignored (the bag error of
# ocr_score.py), since a transcription's lines need not be in the page's
# order. Installs the peer tools and builds the project first.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-3}
folder=$(realpath "${2:-../shared/scans}")
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
score=$PWD/bench/ocr_score.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out" "$work/peer"
cd "$work"

# Tesseract's name of the language a page's name begins with.
language() {
  case $1 in
  en-*) echo eng ;; de-*) echo deu ;; zh-*) echo chi_sim ;; fr-*) echo fra ;;
  nl-*) echo nld ;; *) echo eng ;;
  esac
}

# stamp IN OUT: IN with a header line at its top and a page number at its
# foot laid over it as text, the way a PDF tool stamps a page.
header="Exhibit 12 - Case 24-117 - Filed 03/02/2024"
number="- 1 -"
stamp() {
  read -r _ width height _ < <("$bench" pages "$1")
  python3 - "$width" "$height" "$header" "$number" >stamp.pdf <<'PY'
import sys
w, h, header, number = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
content = (f"BT /F 9 Tf 36 {h - 20:.1f} Td ({header}) Tj ET\n"
           f"BT /F 9 Tf {w / 2 - 10:.1f} 14 Td ({number}) Tj ET\n").encode()
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {w:.2f} {h:.2f}] /Contents 4 0 R"
    " /Resources << /Font << /F 5 0 R >> >> >>".encode(),
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
out, offsets = b"%PDF-1.4\n", []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
sys.stdout.buffer.write(out)
PY
  qpdf "$1" --overlay stamp.pdf -- "$2"
}

pages=()
for truth in "$folder"/*.txt; do
  name=$(basename "$truth" .txt)
  cp "$folder/$name.pdf" "$truth" .
  stamp "$name.pdf" "$name-stamped.pdf"
  pages+=("$name")
done
sanity=()
for pdf in "$folder"/sanity/*.pdf; do
  [ -e "$pdf" ] || continue
  cp "$pdf" .
  sanity+=("$(basename "$pdf" .pdf)")
done

# The peer writes into peer/, which measure leaves alone.
cat >peer.sh <<'PEER'
#!/bin/sh
ocrmypdf -q -l "$2" "$1" "peer/$1" && pdftotext -enc UTF-8 "peer/$1" "peer/$1.txt"
PEER
chmod +x peer.sh

echo "Measuring with $rounds rounds..." >&2
for name in "${pages[@]}"; do
  race "$rounds" "$name-korvimo" "$bench text $name.pdf" \
    "$name-ocrmypdf" "./peer.sh $name.pdf $(language "$name")"
  measure "$name-stamped" "$bench" text "$name-stamped.pdf"
done
for name in "${sanity[@]}"; do
  measure "$name-korvimo" "$bench" text "$name.pdf"
done

# field TEXT FIELD: one field ("bag", "hanchars"...) of a scored text.
field() { awk -v f="$2" '{ for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1) }' <<<"$1"; }
# The lines of a text (in FILE, or on standard input) but blank ones, sorted.
lines() { grep -v '^$' "${1:--}" | sort; }
# The median of the numbers on standard input.
middle() { sort -g | awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $(nproc) cores," \
  "Tesseract $(tesseract --version 2>&1 | awk 'NR == 1 { print $2 }'), ocrmypdf $(ocrmypdf --version)."
echo
echo "| page | Korvimo s | ocrmypdf + pdftotext s | ÷ | bag error Korvimo | ocrmypdf | Korvimo − ocrmypdf |" \
  "Han characters, Korvimo | stamped scan |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
ours=() theirs=() ratios=() worst=-1 han=0 stampedRight=0
for name in "${pages[@]}"; do
  mine=$(python3 "$score" "$name.txt" "$name.doc")
  peer=$(python3 "$score" "$name.txt" "peer/$name.pdf.txt")
  ours+=("$(field "$mine" bag)")
  theirs+=("$(field "$peer" bag)")
  ratios+=("$(ratio "$name-korvimo" "$name-ocrmypdf")")
  gap=$(awk -v a="$(field "$mine" bag)" -v b="$(field "$peer" bag)" 'BEGIN { printf "%.4f", a - b }')
  worst=$(awk -v a="$gap" -v b="$worst" 'BEGIN { print (a > b ? a : b) }')
  han=$((han + $(field "$mine" hanchars)))
  # The stamped page gives the header, the plain page's lines and the
  # number, each paragraph in its place from the top.
  if [ "$(lines "$name-stamped.doc")" = "$( (cat "$name.doc"; printf '%s\n%s\n' "$header" "$number") | lines)" ]; then
    verdict="header, text, number"
    stampedRight=$((stampedRight + 1))
  else
    verdict="differs"
  fi
  echo "| $name | $(median "$name-korvimo") | $(median "$name-ocrmypdf") | $(ratio "$name-korvimo" "$name-ocrmypdf") |" \
    "$(field "$mine" bag) | $(field "$peer" bag) | $gap | $(field "$mine" hanchars) | $verdict |"
done
for name in "${sanity[@]}"; do
  echo "| $name (no transcription) | $(median "$name-korvimo") | | | $(wc -m <"$name.doc") characters | | | | |"
done
medianOurs=$(printf '%s\n' "${ours[@]}" | middle)
medianTheirs=$(printf '%s\n' "${theirs[@]}" | middle)
echo "| median | | | $(printf '%s\n' "${ratios[@]}" | middle) | $medianOurs | $medianTheirs | | | |"
echo

check "median bag error ÷ ocrmypdf's" \
  "$(awk -v a="$medianOurs" -v b="$medianTheirs" 'BEGIN { printf "%.2f", a / b }')" 0.8
check "worst page: bag error − ocrmypdf's" "$worst" 0.05
check "Han characters on pages without any" "$han" 0
check "time ÷ ocrmypdf's, median of the pages" "$(printf '%s\n' "${ratios[@]}" | middle)" 0.5
check "time ÷ ocrmypdf's, slowest page" "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n1)" 0.5
check "stamped scans that differ from header, plain text, number" \
  "$((${#pages[@]} - stampedRight))" 0
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
