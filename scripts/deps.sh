#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs to build, test and run.
# Only missing packages are installed; `apt-get update` runs at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache lld mold
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libfmt-dev libre2-dev libsqlite3-dev
  libsqlitecpp-dev zlib1g-dev uuid-dev
  # the memory store's PostgreSQL twin: the client library, and the server its tests start
  libpq-dev postgresql
  # office documents: XML, zip archives, PDF text, spreadsheets
  libexpat1-dev libzip-dev libpoppler-cpp-dev libxlsxwriter-dev
  # updates: BSDIFF40 patches are bzip2 streams
  libbz2-dev
  # data: PCI vendor and device names for the hardware probe
  pci.ids
  # desktop tools: X11 with XTest and RandR, PNG, clipboard, opener, text recognition
  libx11-dev libxtst-dev libxrandr-dev libpng-dev xclip xdg-utils
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim
  # images and video in chat: OCR as above, and video frames
  ffmpeg
  # desktop tests: a virtual X server with a window manager that speaks EWMH
  xvfb xauth openbox x11-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev poppler-utils
  # real BSDIFF40 patches for the updater's tests and benchmark
  bsdiff
  # browser tests of the console page: Node.js with npm runs playwright-core, which drives Debian's
  # Chromium; fonts for emoji and Chinese text in the page and its screenshots
  nodejs npm chromium fonts-noto-color-emoji fonts-wqy-microhei
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  # Some Node.js builds ship npm inside the nodejs package; a working npm counts as installed.
  if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "deps: missing packages (${missing[*]}) and not root; install them by hand" >&2
    exit 1
  fi
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
