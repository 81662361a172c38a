#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tidemark need.
# Fast when they are all present: apt is only asked for what is missing. Packages named as
# arguments are installed as well (scripts/windows-check.sh asks for its cross compiler and Wine
# this way, so the plain test run does not install them).
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpsl-dev
  # host names in any script: IDNA 2008 / UTS #46 to the A-labels DNS and TLS use
  libidn2-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev qpdf poppler-utils openssl ca-certificates
  dbus fonts-dejavu-core clang-format locales
  # ip brings up loopback in the sealed test run
  iproute2
  # systemd-analyze judges the weekly timer's units
  systemd
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
