#!/usr/bin/env bash
# Installs the Debian packages that Korvimo needs and are missing, then
# configures and builds it in build/. Used by run.sh and test.sh.
#   ./setup.sh          what building and running the program needs
#   ./setup.sh --tests  that, and what the tests need as well
#   ./setup.sh --bench  that, and the tools bench/compare.sh measures against
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-gtk-platformtheme qt6-translations-l10n fonts-noto-cjk
  # Debian's MuPDF is a static library that does not pull what it links.
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libfreetype-dev libharfbuzz-dev zlib1g-dev libbrotli-dev libpng-dev
  libdeflate-dev
  # The second reader, for the PDF files that MuPDF cannot read.
  libqpdf-dev
  # The worker process's system call filter.
  libseccomp-dev
  # The decoders of the image kinds that MuPDF does not read: HEIF and AVIF
  # (libheif brings libde265 and dav1d), WebP, JPEG XL; and libtiff for the
  # TIFF images that MuPDF reads wrongly.
  libheif-dev libwebp-dev libjxl-dev libtiff-dev
  # Text export reads scanned pages with Tesseract: its library, and its
  # data for simplified Chinese, English and the orientation of a page.
  libtesseract-dev tesseract-ocr-chi-sim tesseract-ocr-eng tesseract-ocr-osd
)
if [ "${1:-}" = --tests ] || [ "${1:-}" = --bench ]; then
  packages+=(libgtest-dev libbenchmark-dev
    # The installed files, and the Debian package built with cpack.
    desktop-file-utils appstream dpkg-dev file
    # The real window under Xvfb: the accessibility bus read from the system
    # Python, real input, and readers of what the program writes.
    xvfb xdotool dbus at-spi2-core python3-gi gir1.2-atspi-2.0 libxfixes3
    qpdf poppler-utils imagemagick valgrind
    # MuPDF's own tool reads the outlines of the corpus check's outputs.
    mupdf-tools
    # The corpus check, and fuzzing with clang's libFuzzer.
    python3 clang libclang-rt-14-dev)
fi
if [ "${1:-}" = --bench ]; then
  packages+=(time qpdf poppler-utils poppler-data img2pdf
    # The photos of the image benchmark are encoded with the codecs' own
    # tools; heif-convert is the peer of the HEIC timing.
    libheif-examples webp libjxl-tools
    # Scanned pages are read against ocrmypdf (Tesseract underneath).
    ocrmypdf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

tests=OFF
[ "${1:-}" = --tests ] || [ "${1:-}" = --bench ] && tests=ON
cmake -S . -B build -G Ninja -DKORVIMO_TESTS=$tests >/dev/null
cmake --build build -j"$(nproc)"
