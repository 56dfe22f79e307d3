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

# The entry starts the installed program and shows the installed icon.
grep -qx 'Exec=korvimo' "$root/usr/share/applications/$id.desktop"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop"
grep -qx 'Categories=Office;Utility;' "$root/usr/share/applications/$id.desktop"

desktop-file-validate "$root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
# The metainfo, the desktop entry it launches and the icon, as one tree.
appstreamcli validate-tree --no-net "$root"
echo "install: all files in place and valid"
