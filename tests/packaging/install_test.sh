#!/usr/bin/env bash
# Installs Korvimo from the build folder into a temporary prefix and checks
# that the desktop entry, icon and AppStream metainfo land in the usual places
# and that the freedesktop and AppStream validators accept them.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cmake --install "$build" --prefix "$root/usr" >/dev/null

id=org.korvimo.Korvimo
for f in bin/korvimo share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg; do
  [ -f "$root/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$root/usr/bin/korvimo" ] || { echo "korvimo is not executable"; exit 1; }

# The modules: not linked, so that qpdf, Tesseract and what they need load
# only when a file needs repair or a page needs recognition, and found by the
# installed program along its run path.
dynamic=$(readelf -d "$root/usr/bin/korvimo")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ -n "$runpath" ] || { echo "korvimo has no run path"; exit 1; }
IFS=: read -ra folders <<<"$runpath"
for folder in "${folders[@]}"; do
  [ -n "$folder" ] || { echo "an empty entry in korvimo's run path: $runpath"; exit 1; }
  [[ $folder == '$ORIGIN'* ]] || { echo "not relative to the program: $folder"; exit 1; }
done
for pair in korvimo-qpdf.so:libqpdf korvimo-ocr.so:libtesseract korvimo-ocr.so:liblept; do
  module=${pair%%:*} library=${pair#*:}
  if grep -q "NEEDED.*$library" <<<"$dynamic"; then echo "korvimo links $library"; exit 1; fi
  found=false
  for folder in "${folders[@]}"; do
    [ -f "$root/usr/bin/${folder#'$ORIGIN'}/$module" ] && found=true
  done
  $found || { echo "$module is not along korvimo's run path ($runpath)"; exit 1; }
  readelf -d "$root/usr/bin/${folders[0]#'$ORIGIN'}/$module" | grep -q "NEEDED.*$library" ||
    { echo "$module does not link $library"; exit 1; }
done

# The entry starts the installed program and shows the installed icon.
grep -qx 'Exec=korvimo' "$root/usr/share/applications/$id.desktop"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop"
grep -qx 'Categories=Office;Utility;' "$root/usr/share/applications/$id.desktop"

desktop-file-validate "$root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
# The metainfo, the desktop entry it launches and the icon, as one tree.
appstreamcli validate-tree --no-net "$root"
echo "install: all files in place and valid"
