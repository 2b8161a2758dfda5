#!/usr/bin/env bash
# Installs what building and testing mcp-ai-tovik needs on Debian 12.
# Safe to run again: it only calls apt-get / npm when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libdeflate-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libutf8proc-dev
  # The line-mode client's Markdown parser.
  libmd4c-dev
  # The terminal client's clipboard images (Wayland, X11).
  wl-clipboard xclip
  # The page's emoji (sounds card, upload hints) in the viewer and browsers.
  fonts-noto-color-emoji
)
want_tests=0
want_bench=0
want_windows=0
for arg in "$@"; do
  case "$arg" in
    --tests) want_tests=1 ;;
    --bench) want_bench=1 ;;
    --windows) want_windows=1 ;;
  esac
done
if [ "$want_windows" = 1 ]; then
  # The Windows build: the MinGW-w64 cross compiler (POSIX threads), its
  # zlib, GoogleTest's sources to cross-build, and Wine to run the result;
  # the brotli and zstd programs make those forms of the embedded files
  # (and the Wine tests decode zstd with the latter).
  APT_PACKAGES+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 brotli zstd)
fi
if [ "$want_bench" = 1 ]; then
  # bench/markdown: md4c's own HTML renderer as the reference.
  APT_PACKAGES+=(libmd4c-html0-dev)
  # bench/static: the load generator and the reference server.
  APT_PACKAGES+=(wrk nginx)
  # bench/compress: libjpeg-turbo's own djpeg, the decoding reference.
  APT_PACKAGES+=(libjpeg-turbo-progs)
  # bench/page: headless Chromium.
  APT_PACKAGES+=(chromium)
fi
if [ "$want_tests" = 1 ]; then
  # Browser and window tests: Chromium's headless shell, a virtual X server.
  APT_PACKAGES+=(chromium-headless-shell xvfb xauth imagemagick xdotool wmctrl openbox x11-utils)
  # Terminal tests: a private tmux server, and xterm under the virtual X server.
  APT_PACKAGES+=(tmux xterm)
  # Clipboard images under Xvfb.
  APT_PACKAGES+=(xclip)
  # `ip`, to bring up loopback in a test's own network namespace.
  APT_PACKAGES+=(iproute2)
  # Update tests: a local https service with its own CA, a terminal on stdin.
  APT_PACKAGES+=(openssl bsdutils)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end libraries and test clients, pinned by package-lock.json.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "install-deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi
