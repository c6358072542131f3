#!/usr/bin/env bash
# Prints, one a line, every Debian package that the build, the tests, the
# fuzz targets and the front end use. scripts/setup.sh installs them and
# scripts/check_setup.py proves after a build that nothing else was used.
set -euo pipefail

packages=(
  # compilers, build tools and the tools the scripts use
  build-essential cmake ninja-build ccache pkg-config git curl python3 procps lld
  clang-16 libclang-rt-16-dev llvm-16
  # glib-compile-resources, for the desktop module's resources
  libglib2.0-dev-bin
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libssl-dev libcpp-httplib-dev libyaml-dev
  libcurl4-openssl-dev libc-ares-dev zlib1g-dev libasio-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libmaxminddb-dev
  # the diagnostic archive (ZIP with deflate) and its check in the tests
  libzip-dev unzip
  # test peers and the test world: DNS, TLS, the browser, the desktop
  unbound bind9-dnsutils openssl
  chromium fonts-wqy-zenhei
  xvfb xauth dbus gsettings-desktop-schemas libglib2.0-bin
  # the Windows platform layer: cross-built, and run under wine
  g++-mingw-w64-x86-64-posix wine64
  # the front end
  nodejs
)
# Node.js from another repository brings npm in its own package; Debian's
# nodejs has it apart.
command -v npm > /dev/null || packages+=(npm)

printf '%s\n' "${packages[@]}"
