#!/usr/bin/env bash
# The program as its users get it, from the normal build (build/):
#   1. `cmake --install` into a temporary prefix; the installed kestrova recovers the
#      bundled damaged sample with the components of that prefix, and the new file
#      passes the strict check;
#   2. the desktop entry and the AppStream metadata pass desktop-file-validate and
#      appstreamcli validate;
#   3. `cpack -G DEB` builds the package, `apt-get install ./kestrova_*.deb` installs
#      it (as root) and the packaged `kestrova --version` runs; the package is then
#      removed (purged) again unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
[ -f build/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "check-install: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install build --prefix "$prefix" >/dev/null
for f in bin/kestrova bin/kestrova-gui lib/kestrova/libTarnwick.so lib/kestrova/libKestrovaPstSession.so lib/kestrova/libKestrovaFormats.so \
         lib/kestrova/kestrova-regsvr lib/kestrova/kestrova-companion lib/kestrova/libDornel.so \
         share/kestrova/progress.html share/kestrova/help/index.html share/kestrova/pictures/Kestrova.png \
         share/applications/org.kestrova.Kestrova.desktop share/metainfo/org.kestrova.Kestrova.metainfo.xml \
         share/icons/hicolor/scalable/apps/org.kestrova.Kestrova.svg share/icons/hicolor/48x48/apps/org.kestrova.Kestrova.png \
         share/man/man1/kestrova.1 share/man/man1/kestrova-gui.1 share/mime/packages/org.kestrova.Kestrova.xml; do
  [ -e "$prefix/$f" ] || fail "missing after install: $f"
done

echo "== recover the bundled sample with the installed kestrova"
# A registry and log of this check's own, with a stale registration of another location: the installed
# program must use its own components from the prefix all the same.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME/kestrova"
printf '[Components]\ntarnwick.class1=/nonexistent/libTarnwick.so\n' >"$XDG_CONFIG_HOME/kestrova/components.ini"
LD_DEBUG=files "$prefix/bin/kestrova" recover samples/kestrova-writer-sample-damaged.pst -o "$work/out" --quiet \
  >"$work/recover.txt" 2>"$work/loaded.txt" ||
  { cat "$work/recover.txt" >&2; fail "the installed kestrova could not recover the sample"; }
grep -q "Saving completed successfully" "$work/recover.txt" || fail "no completed save"
loaded=$(grep -oE 'file=[^ ]*lib(Tarnwick|KestrovaPstSession)\.so' "$work/loaded.txt" | cut -d= -f2- | sort -u)
[ -n "$loaded" ] || fail "no component was loaded"
while read -r library; do
  case "$library" in "$prefix/lib/kestrova/"*) ;; *) fail "a component came from outside the prefix: $library" ;; esac
done <<<"$loaded"
for target in "$work"/out/Repair/*.pst; do "$prefix/bin/kestrova" check "$target" >/dev/null || fail "check failed: $target"; done
# The export's formats come from the prefix too (the command loads them when it exports).
"$prefix/bin/kestrova" export samples/kestrova-writer-sample-damaged.pst -o "$work/exported" --quiet >"$work/export.txt" 2>&1 ||
  { cat "$work/export.txt" >&2; fail "the installed kestrova could not export the sample"; }
grep -q "Export completed successfully" "$work/export.txt" || fail "no completed export"

echo "== desktop entry and AppStream metadata"
desktop-file-validate "$prefix/share/applications/org.kestrova.Kestrova.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/org.kestrova.Kestrova.metainfo.xml"
version=$("$prefix/bin/kestrova" --version)
grep -q "<release version=\"${version#kestrova }\"" "$prefix/share/metainfo/org.kestrova.Kestrova.metainfo.xml" ||
  fail "the metadata names no release $version"
# One version everywhere: the desktop program says the same as the command.
gui_version=$(QT_QPA_PLATFORM=offscreen "$prefix/bin/kestrova-gui" --version 2>/dev/null)
[ "$gui_version" = "Kestrova for Microsoft Outlook ${version#kestrova }" ] || fail "kestrova-gui says '$gui_version', not ${version#kestrova }"
# The desktop entry opens the file types the MIME package declares.
grep -q '^Exec=kestrova-gui %f$' "$prefix/share/applications/org.kestrova.Kestrova.desktop" || fail "the desktop entry takes no file"
for type in application/vnd.ms-outlook-pst application/vnd.ms-outlook-ost; do
  grep -q "$type" "$prefix/share/applications/org.kestrova.Kestrova.desktop" || fail "the desktop entry does not open $type"
  grep -q "type=\"$type\"" "$prefix/share/mime/packages/org.kestrova.Kestrova.xml" || fail "no MIME type $type"
done
# The MIME package is one the desktop's database takes (built into a folder of this check's own).
mkdir -p "$work/mime/packages" && cp "$prefix/share/mime/packages/org.kestrova.Kestrova.xml" "$work/mime/packages/"
XDG_DATA_DIRS="$work" update-mime-database "$work/mime" >/dev/null 2>&1
[ -f "$work/mime/application/vnd.ms-outlook-pst.xml" ] || fail "the MIME package does not build"

echo "== Debian package"
rm -f build/kestrova_*.deb
(cd build && cpack -G DEB >"$work/cpack.txt") || { cat "$work/cpack.txt" >&2; fail "cpack failed"; }
deb=$(ls "$PWD"/build/kestrova_*.deb)
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "the package's dependencies were not taken from the binaries"
installed_before=$(dpkg-query -W -f='${Status}' kestrova 2>/dev/null | grep -c "install ok installed" || true)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.txt" 2>&1 ||
  { cat "$work/apt.txt" >&2; fail "apt-get install failed"; }
packaged=$(/usr/bin/kestrova --version)
[ "$packaged" = "$version" ] || fail "the packaged kestrova says '$packaged', not '$version'"
packaged_gui=$(QT_QPA_PLATFORM=offscreen /usr/bin/kestrova-gui --version 2>/dev/null)
[ "$packaged_gui" = "$gui_version" ] || fail "the packaged kestrova-gui says '$packaged_gui', not '$gui_version'"
[ "$installed_before" != 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kestrova >/dev/null 2>&1
echo "install checks passed: $version, $(basename "$deb")"
