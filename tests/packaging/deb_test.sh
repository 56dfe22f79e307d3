#!/usr/bin/env bash
# Builds the Debian package with cpack, unpacks it into a temporary folder and
# checks its files, its computed dependencies and that this machine meets
# them, and that the unpacked program starts (offscreen) and stays up.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/korvimo_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single .deb in cpack's output"; exit 1; }
deb=${debs[0]}

dpkg-deb --info "$deb" >/dev/null
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
# Computed by dpkg-shlibdeps from what the program links, with versions.
# libqpdf comes from the qpdf module, the codecs from the image decoders
# module, libtesseract from the recognition module, which the program opens
# when it needs them; libseccomp2 from the worker that runs every command.
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libharfbuzz0b libfreetype6 \
           libqpdf29 libheif1 libwebp7 libwebpdemux2 libjxl0.7 libtesseract5 libseccomp2; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -q -e "^$lib (>= " -e "^$lib (>> " ||
    { echo "Depends lacks a versioned $lib"; exit 1; }
done
# Debian's Leptonica states no versions; Tesseract's language data and Qt's
# translations nothing links.
for data in liblept5 tesseract-ocr-chi-sim tesseract-ocr-eng tesseract-ocr-osd qt6-translations-l10n; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -qx "$data" ||
    { echo "Depends lacks $data"; exit 1; }
done
[ "$(dpkg-deb --field "$deb" Architecture)" = "$(dpkg --print-architecture)" ]

# Every dependency is met by what this machine has installed, so the package
# installs here as it is.
satisfied() { # "name (>= version)", "name (>> version)" or "name"
  local name=${1%% *} relation="" version="" installed
  if [[ $1 =~ \((\>=|\>\>)\ (.*)\)$ ]]; then
    version=${BASH_REMATCH[2]}
    [ "${BASH_REMATCH[1]}" = ">=" ] && relation=ge || relation=gt
  fi
  installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || return 1
  [[ $installed == "install ok installed "* ]] || return 1
  [ -z "$version" ] || dpkg --compare-versions "${installed##* }" "$relation" "$version"
}
while read -r dependency; do
  ok=false
  while read -r alternative; do
    satisfied "$alternative" && ok=true
  done < <(sed 's/ *| */\n/g' <<<"$dependency")
  $ok || { echo "not met on this machine: $dependency"; exit 1; }
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')

dpkg-deb -x "$deb" "$work/tree"
for f in usr/bin/korvimo usr/lib/korvimo/korvimo-qpdf.so usr/lib/korvimo/korvimo-images.so \
         usr/lib/korvimo/korvimo-ocr.so usr/lib/korvimo/korvimo-worker \
         usr/share/applications/org.korvimo.Korvimo.desktop \
         usr/share/metainfo/org.korvimo.Korvimo.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/org.korvimo.Korvimo.svg; do
  [ -f "$work/tree/$f" ] || { echo "not in the package: $f"; exit 1; }
done
for f in usr/bin/korvimo usr/lib/korvimo/korvimo-qpdf.so usr/lib/korvimo/korvimo-images.so \
         usr/lib/korvimo/korvimo-ocr.so usr/lib/korvimo/korvimo-worker; do
  if file "$work/tree/$f" | grep -q 'not stripped'; then
    echo "$f keeps its debugging symbols"; exit 1
  fi
done

# Started with no display but the offscreen one, the program must still be
# running after a second: it opened its window and waits for the user.
HOME=$work QT_QPA_PLATFORM=offscreen "$work/tree/usr/bin/korvimo" >"$work/run.log" 2>&1 &
pid=$!
for _ in $(seq 10); do
  sleep 0.1
  kill -0 "$pid" 2>/dev/null || { echo "korvimo exited at once:"; cat "$work/run.log"; exit 1; }
done
echo "deb: $(basename "$deb") built, unpacked and started"
