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

# The modules: not linked, so that qpdf, the image codecs, Tesseract and what
# they need load only when a file needs them, and found by the installed
# program along its run path. Each module links its libraries, which the
# program does not.
declare -A modules=([korvimo-qpdf.so]="libqpdf" [korvimo-images.so]="libheif libwebp libwebpdemux libjxl libtiff"
                    [korvimo-ocr.so]="libtesseract liblept")
dynamic=$(readelf -d "$root/usr/bin/korvimo")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ -n "$runpath" ] || { echo "korvimo has no run path"; exit 1; }
IFS=: read -ra folders <<<"$runpath"
for folder in "${folders[@]}"; do
  [ -n "$folder" ] || { echo "an empty entry in korvimo's run path: $runpath"; exit 1; }
  [[ $folder == '$ORIGIN'* ]] || { echo "not relative to the program: $folder"; exit 1; }
done
for module in "${!modules[@]}"; do
  found=
  for folder in "${folders[@]}"; do
    [ -f "$root/usr/bin/${folder#'$ORIGIN'}/$module" ] && found=$root/usr/bin/${folder#'$ORIGIN'}/$module
  done
  [ -n "$found" ] || { echo "$module is not along korvimo's run path ($runpath)"; exit 1; }
  for lib in ${modules[$module]}; do
    if grep -q "NEEDED.*\[$lib\." <<<"$dynamic"; then echo "korvimo links $lib"; exit 1; fi
    readelf -d "$found" | grep -q "NEEDED.*\[$lib\." || { echo "$module does not link $lib"; exit 1; }
  done
done

# The worker that runs every command: beside the module, not on the PATH,
# without Qt, finding the modules beside it.
worker=$root/usr/bin/${folders[0]#'$ORIGIN'}/korvimo-worker
[ -x "$worker" ] || { echo "korvimo-worker is not beside $module"; exit 1; }
if find "$root/usr/bin" -name 'korvimo-worker*' | grep -q .; then
  echo "korvimo-worker is on the PATH"; exit 1
fi
worker_dynamic=$(readelf -d "$worker")
if grep -q 'NEEDED.*libQt' <<<"$worker_dynamic"; then echo "korvimo-worker links Qt"; exit 1; fi
grep -q 'NEEDED.*libseccomp' <<<"$worker_dynamic" || { echo "korvimo-worker lacks libseccomp"; exit 1; }
grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$worker_dynamic" ||
  { echo "korvimo-worker does not look for modules beside itself"; exit 1; }
# The installed worker starts, confines itself and answers: a file that is
# not there cannot be opened (the request gives it no private folder), a
# failure of kind "r" for that file.
answer=$(printf 'split\0001\0001\0\0000\0%s\0' "$root/missing.pdf" | "$worker" 3>&1 >/dev/null |
  tr -d '\0')
grep -q "Fr$root/missing.pdf" <<<"$answer" ||
  { echo "the installed korvimo-worker answered: $answer"; exit 1; }

# The entry starts the installed program and shows the installed icon.
grep -qx 'Exec=korvimo' "$root/usr/share/applications/$id.desktop"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop"
grep -qx 'Categories=Office;Utility;' "$root/usr/share/applications/$id.desktop"

desktop-file-validate "$root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
# The metainfo, the desktop entry it launches and the icon, as one tree.
appstreamcli validate-tree --no-net "$root"
echo "install: all files in place and valid"
