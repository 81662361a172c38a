#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tidemark need.
# Fast when they are all present: apt is only asked for what is missing. Packages named as
# arguments are installed as well (scripts/windows-check.sh asks for its cross compiler and Wine
# this way, so the plain test run does not install them); --windows adds what the Windows
# program's build needs (scripts/windows-deps.sh, scripts/windows-build.sh).
set -euo pipefail

windows=(
  # the cross compiler (posix threads: std::thread) and its objdump, which finds the DLLs
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # zlib for Windows, headers and DLL; the libraries' sources come as Debian source packages
  libz-mingw-w64-dev libz-mingw-w64 dpkg-dev
  # libpsl builds with meson and takes its list from publicsuffix; OpenSSL's build is Perl
  meson publicsuffix perl make
  # Qt for Windows runs the build machine's Qt tools of the same version
  qt6-base-dev qt6-base-dev-tools
  # runs the Windows program here
  wine wine64
  # makes the Windows installer (packaging/tidemark.nsi.in)
  nsis
  # the installed program's check (scripts/windows-app-check.sh): a private X server, xdotool to
  # find and close its windows, xwd and netpbm for the screenshots
  xvfb xdotool x11-apps netpbm
)
extra=()
for a in "$@"; do
  if [[ $a == --windows ]]; then extra+=("${windows[@]}"); else extra+=("$a"); fi
done

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpsl-dev
  # host names in any script: IDNA 2008 / UTS #46 to the A-labels DNS and TLS use
  libidn2-dev
  # the HTTP server of `tidemark serve` (the tests' loopback servers use it too)
  libcpp-httplib-dev
  # tests
  libgtest-dev libgmock-dev qpdf poppler-utils openssl ca-certificates
  dbus fonts-dejavu-core clang-format locales
  # ip brings up loopback in the sealed test run
  iproute2
  # a real SMTP server with STARTTLS for the probe's tests (Debian's own Python runs it)
  python3-aiosmtpd
  # systemd-analyze judges the weekly timer's units
  systemd
  # the command line's parser, and the real readers its exports are tested against: promtool
  # (prometheus, whose server also scrapes `serve`), node_exporter's textfile collector, Python's csv and icalendar modules
  libcli11-dev prometheus prometheus-node-exporter python3 python3-icalendar
  # the package and its judges (scripts/package-check.sh): dpkg-shlibdeps for its dependencies,
  # lintian, the desktop entry's, AppStream's and the manual's validators, man itself, and a
  # private X server with xdotool to see the window map
  dpkg-dev lintian desktop-file-utils appstream mandoc man-db xvfb xdotool
  # a second, validating iCalendar reader for the calendar export
  python3-vobject
  "${extra[@]}"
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
# Packages such as prometheus start a daemon when installed; the tests start their own, on
# loopback, and want none running. A policy that refuses every start while apt works, unless the
# machine has one of its own.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
