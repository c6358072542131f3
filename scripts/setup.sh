#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Safe to run
# again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl python3 procps
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libssl-dev libcpp-httplib-dev libyaml-dev
  libcurl4-openssl-dev libc-ares-dev zlib1g-dev openssl
  unbound bind9-dnsutils
  chromium fonts-wqy-zenhei
  clang-16 libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev xvfb xauth dbus
  libmaxminddb-dev gsettings-desktop-schemas libglib2.0-bin
)
# The front end builds with the machine's Node.js where there is one.
command -v node > /dev/null || packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
