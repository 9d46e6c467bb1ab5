#!/usr/bin/env bash
# Installs every Debian package Kestrova needs to build, test and run.
# Idempotent; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev          # sanitizer build and the fuzz target
  zlib1g-dev                        # compressed 4 KiB-page OST blocks
  libjemalloc-dev                   # the allocator of the programs (threads that read, one that writes)
  nlohmann-json3-dev                # JSON output of the command line
  libcli11-dev                      # the command line's options and sub-commands
  libgmime-3.0-dev                  # Internet message files imported by the PST writer, and the export's mails
  libical-dev                       # the export's iCalendar files
  qt6-base-dev                      # the desktop program (Widgets) and its tests (Qt Test)
  fonts-dejavu-core                 # a font for the desktop program on the offscreen platform (GUI tests, screenshots)
  # test
  googletest libgtest-dev libgmock-dev
  pst-utils pff-tools               # independent PST readers used as oracles
  xvfb openbox xdotool x11-utils    # the desktop program under a real X server with a window manager, driven by X input
  notmuch python3-vobject python3-icalendar  # independent readers of what the export writes (corpus round trip)
  python3 python3-pypff             # libpff's Python module: the values a recovered file keeps, the source of an export
  libboost-dev                      # the strict outside reader built from the shared tools
  # package and install checks
  dpkg-dev file                     # cpack's .deb with dependencies from the binaries (dpkg-shlibdeps)
  desktop-file-utils appstream      # desktop-file-validate, appstreamcli validate
  shared-mime-info                  # update-mime-database: the PST and OST file types the package declares
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "dependencies present: ${#PACKAGES[@]} packages"
