#!/usr/bin/env bash
# Images to PDF on the image kinds that MuPDF does not read, which the image
# decoders module reads: the size of each kind's pages against its sources,
# the time of each kind, and 50 phone-sized HEIC photos timed against
# decoding them to JPEG with libheif's own heif-convert, one after another.
# Prints Markdown: a table of the kinds and every target with its verdict.
#
#   bench/images.sh [ROUNDS] [CORPUS_FOLDER]
#
# ROUNDS defaults to 3. The photos (about 700 MB) are written into
# build/bench-images unless another folder is given, and kept for later
# runs: korvimo-corpus makes camera-like scenes of 4032 × 3024 (the size of
# a phone's 12-megapixel photo) as JPEG files of quality 95 and, for the
# lossless kinds, of 2000 × 1500 as PNG; the codecs' own tools encode them
# into each kind, lossy ones at about the rate a phone writes (or, for WebP,
# at cwebp's default), and AVIF once more at heif-enc's default quality,
# which compresses it far harder.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/measuring.sh
rounds=${1:-3}
corpus=${2:-$PWD/build/bench-images}
./setup.sh --bench >/dev/null
bench=$PWD/build/bench/korvimo-bench
gen=$PWD/build/bench/korvimo-corpus

mkdir -p "$corpus"
[ -f "$corpus/jpeg/photo-010.jpg" ] || "$gen" camera-jpegs "$corpus/jpeg" 10 4032 3024
[ -f "$corpus/png/photo-005.png" ] || "$gen" camera-pngs "$corpus/png" 5 2000 1500

# encode KIND SOURCE EXT COMMAND...: each photo of SOURCE (jpeg or png)
# through COMMAND, in which IN and OUT stand for the files, into KIND/.
encode() {
  local kind=$1 source=$2 ext=$3 in out
  shift 3
  mkdir -p "$corpus/$kind"
  for in in "$corpus/$source"/*; do
    out=$corpus/$kind/$(basename "${in%.*}").$ext
    [ -f "$out" ] && continue
    local -a command=("${@//IN/$in}")
    "${command[@]//OUT/$out}" >/dev/null 2>&1
  done
}
# Lossy: HEIC as heif-enc writes it by default, at about a phone's rate (0.9
# bits a pixel); AVIF at less than half that, and at heif-enc's default (0.15
# bits a pixel); WebP and JPEG XL at their tools' defaults.
encode heic jpeg heic heif-enc -q 50 -p preset=fast -o OUT IN
encode avif jpeg avif heif-enc -A -q 75 -o OUT IN
encode avif-q50 jpeg avif heif-enc -A -q 50 -o OUT IN
encode webp jpeg webp cwebp -q 75 IN -o OUT
encode jxl jpeg jxl cjxl -d 1 --lossless_jpeg=0 IN OUT
# A JPEG file recompressed without loss, as cjxl does by default.
encode jxl-jpeg jpeg jxl cjxl IN OUT
# Lossless.
encode webp-lossless png webp cwebp -lossless -z 3 IN -o OUT
encode jxl-lossless png jxl cjxl -d 0 -e 3 IN OUT
encode psd png psd convert IN -compress RLE OUT
# 50 HEIC photos: the ten, five times each, under names of their own.
mkdir -p "$corpus/heic50"
for copy in 1 2 3 4 5; do
  for f in "$corpus/heic"/*.heic; do
    target=$corpus/heic50/$copy-$(basename "$f")
    [ -f "$target" ] || cp "$f" "$target"
  done
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kinds=(heic avif avif-q50 webp jxl jxl-jpeg webp-lossless jxl-lossless psd)
for kind in "${kinds[@]}" heic50; do
  cp -al "$corpus/$kind" "$work/" 2>/dev/null || cp -r "$corpus/$kind" "$work/"
done
mkdir "$work/out"
cd "$work"

quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
bytes() { cat "$@" | wc -c; }

# The sizes first: each kind's pages against its sources, and the lossless
# ones against what MuPDF's own writer makes of the same pixels as PNG files.
mutool convert -O compress -o out/png.pdf "$corpus/png"/*.png 2>/dev/null
pngPdf=$(bytes out/png.pdf)
declare -A sourceBytes pdfBytes
for kind in "${kinds[@]}"; do
  "$bench" images "$kind" >/dev/null
  pdfBytes[$kind]=$(bytes "$kind/Image.pdf")
  sourceBytes[$kind]=$(bytes "$kind"/photo-*)
done

# heif-convert decodes each photo to a JPEG of quality 90, one after another.
cat >convert.sh <<'END'
for f in heic50/*.heic; do heif-convert -q 90 "$f" "out/$(basename "$f" .heic).jpg"; done
END
echo "Measuring with $rounds rounds..." >&2
race "$rounds" heic50-korvimo "$bench images heic50" heic50-heif-convert "bash convert.sh"
for kind in "${kinds[@]}"; do
  race "$rounds" "$kind" "$bench images $kind"
done
# One photo alone, on one thread: what one worker holds at its peak.
mkdir one
cp heic/photo-001.heic one/
measure one "$bench" --threads 1 images one

echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $(nproc) cores," \
  "libheif $(heif-convert --help 2>&1 | awk '/version/ { print $NF; exit }')."
echo
echo "| kind | photos | source MiB | Image.pdf MiB | pages ÷ source | pages ÷ MuPDF's PDF of the PNGs | median s | peak MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for kind in "${kinds[@]}"; do
  out=${pdfBytes[$kind]} in=${sourceBytes[$kind]}
  files=("$kind"/photo-*)
  lossless=-
  case $kind in *-lossless | psd) lossless=$(quotient "$out" "$pngPdf") ;; esac
  echo "| $kind | ${#files[@]} | $(quotient "$in" 1048576) | $(quotient "$out" 1048576) |" \
    "$(quotient "$out" "$in") | $lossless | $(median "$kind") | $(peak "$kind") |"
  case $kind in
    *-lossless | psd) check "$kind: pages ÷ MuPDF's PDF of the same PNGs" "$lossless" 1.2 ;;
    # Compressed far past a camera's rate: measured, not a target.
    avif-q50) ;;
    *) check "$kind: pages ÷ source files" "$(quotient "$out" "$in")" 3 ;;
  esac
done
echo
echo "| 50 HEIC photos of 4032 × 3024 | median s | peak MiB |"
echo "|---|---:|---:|"
echo "| korvimo-bench images | $(median heic50-korvimo) | $(peak heic50-korvimo) |"
echo "| heif-convert -q 90, one after another | $(median heic50-heif-convert) | $(peak heic50-heif-convert) |"
echo "| korvimo-bench --threads 1 images, one photo | $(median one) | $(peak one) |"
check "50 HEIC photos ÷ heif-convert" "$(ratio heic50-korvimo heic50-heif-convert)" 1.2
# Each worker holds one photo at a time: the peak of 50 photos on every core
# is about that of one photo on one thread, once a core.
check "50 HEIC photos: peak memory ÷ (one photo's × cores)" \
  "$(quotient "$(peak heic50-korvimo)" "$(($(peak one) * $(nproc)))")" 1.2
echo
echo "| target | measured | limit | |"
echo "|---|---:|---:|---|"
printf '%s\n' "${targets[@]}"
