#!/usr/bin/env bash
# Builds the libraries the Windows program links (OpenSSL 3, libcurl with Schannel, libpsl,
# nlohmann-json, CLI11, cpp-httplib and Qt 6 qtbase) for MinGW-w64 from Debian's source packages, into a
# prefix kept outside the clone, and prints the prefix's path as its last line. A second run
# with the prefix present only prints it.
#   scripts/windows-deps.sh            (TIDEMARK_DEPS_JOBS=N: parallel jobs, default 10)
#
# The sources come through a deb-src list of this script's own, made from the machine's apt
# sources (read, never edited), with apt state folders of its own, so the machine's apt set-up is
# left as it was. Qt's is the version of the build machine's Qt tools; the others the newest the
# mirror has. The prefix's key is made from this script (less its comments), those versions and
# the compiler's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
self="$repo/scripts/windows-deps.sh"

triplet=x86_64-w64-mingw32
jobs=${TIDEMARK_DEPS_JOBS:-10}
# Qt builds beside the others (below): it takes most of the jobs, they the rest.
qt_jobs=$((jobs > 6 ? jobs - 4 : jobs))
other_jobs=$((jobs > 6 ? 4 : jobs))

"$repo/scripts/deps.sh" --windows >&2

# Qt's cross build runs the build machine's Qt tools (Debian's qt6-base-dev-tools), so its source
# is that version; the others are the newest the machine's mirror has. What the prefix holds is
# known from versions of the build machine alone: the list of the publicsuffix package and zlib.
sources=(openssl curl libpsl nlohmann-json3 cli11 cpp-httplib qt6-base)
declare -A version
version[qt6-base]=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
version[publicsuffix]=$(dpkg-query -W -f='${Version}' publicsuffix)
version[libz-mingw-w64]=$(dpkg-query -W -f='${source:Version}' libz-mingw-w64-dev)

# A deb-src entry for every deb entry of the machine's sources, in deb822 form (the one-line
# form of sources.list is turned into it). Its lists are kept beside the prefixes, so a run that
# cannot reach the mirror still knows which prefix it wants.
apt_dir="${XDG_CACHE_HOME:-$HOME/.cache}/tidemark/apt"
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,parts}
python3 - "$apt_dir/parts/tidemark-src.sources" <<'PY'
import glob, os, sys
out = []
def emit(uris, suites, components, signed_by):
    entry = "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n" % (uris, suites, components)
    if signed_by:
        entry += "Signed-By: %s\n" % signed_by
    out.append(entry)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in open(path).read().split("\n\n"):
        fields, last = {}, None
        for line in stanza.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t" and last:
                fields[last] += " " + line.strip()
                continue
            name, _, value = line.partition(":")
            last = name.strip().lower()
            fields[last] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
            continue
        emit(fields["uris"], fields["suites"], fields.get("components", ""),
             fields.get("signed-by", ""))
lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for path in lists:
    if not os.path.exists(path):
        continue
    for line in open(path):
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        signed_by = ""
        if words and words[0].startswith("["):
            options = []
            while words:
                w = words.pop(0)
                options.append(w)
                if w.endswith("]"):
                    break
            for o in " ".join(options).strip("[] ").split():
                if o.startswith("signed-by="):
                    signed_by = o.split("=", 1)[1]
        if len(words) >= 2:
            emit(words[0], words[1], " ".join(words[2:]), signed_by)
if not out:
    sys.exit("no deb entries in the machine's apt sources")
open(sys.argv[1], "w").write("\n".join(out))
PY
apt=(apt-get -q
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache" -o "Dir::Etc::sourcelist=/dev/null"
  -o "Dir::Etc::sourceparts=$apt_dir/parts" -o "APT::Sandbox::User=root")
"${apt[@]}" update >/dev/null || echo "The mirror did not answer: using the source lists of the last run" >&2
for s in "${sources[@]}"; do
  [[ -n ${version[$s]:-} ]] && continue
  best=
  for v in $("${apt[@]/#apt-get/apt-cache}" showsrc "$s" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [[ -n $best ]] || { echo "No source package $s in the machine's apt sources" >&2; exit 1; }
  version[$s]=$best
done

compiler=$("$triplet-g++-posix" --version | head -n 1)
key=$( {
  grep -v '^[[:space:]]*#' "$self" | sha256sum | cut -d' ' -f1
  for s in $(printf '%s\n' "${!version[@]}" | sort); do echo "$s ${version[$s]}"; done
  echo "$compiler"
} | sha256sum | cut -c1-16)
prefix="${XDG_CACHE_HOME:-$HOME/.cache}/tidemark/windows-$key"

if [[ -e "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

echo "Building the Windows libraries into $prefix (5 to 6 minutes on 10 cores)" >&2
start=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/tidemark-windows-deps-XXXXXX")
# A prefix left half-built is never taken for a whole one.
trap 'rm -rf "$work"; [[ -e "$prefix/.complete" ]] || rm -rf "$prefix"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

# --- Sources ------------------------------------------------------------------------------
src="$work/src"
mkdir -p "$src"
wanted=()
for s in "${sources[@]}"; do wanted+=("$s=${version[$s]}"); done
if ! (cd "$src" && "${apt[@]}" source --download-only "${wanted[@]}" >"$work/source.log" 2>&1); then
  cat "$work/source.log" >&2
  exit 1
fi
for dsc in "$src"/*.dsc; do
  (cd "$src" && dpkg-source --no-check -x "$dsc" >/dev/null)
done
rm -f "$src"/*.tar.* "$src"/*.dsc "$src"/*.diff.gz
srcdir() { find "$src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

# --- The tools, pointed at the prefix -------------------------------------------------------
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$triplet/lib/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
export PKG_CONFIG=pkg-config
toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH "$prefix;/usr/$triplet")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_lib() {
  local jobs=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/build-$(basename "$dir")" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  # The build's own output is kept, and shown only when it fails.
  local log="$work/build-$(basename "$dir").log"
  if ! cmake --build "$work/build-$(basename "$dir")" --parallel "$jobs" >"$log" 2>&1; then
    grep -E -B2 -A12 'FAILED|error' "$log" | head -n 60 >&2
    return 1
  fi
  cmake --install "$work/build-$(basename "$dir")" >/dev/null
}
autotools=(--host="$triplet" --prefix="$prefix" CC="$triplet-gcc-posix")

# --- Qt 6 qtbase: Core, Gui, Widgets, the windows platform plugin and style -------------------
# Debian's tarball drops the Wacom tablet sources, so tablet events stay off.
# The longest by far, and it needs nothing of the others: it builds while they do.
(
  t=$SECONDS
  cmake_lib "$qt_jobs" "$(srcdir qt6-base)" -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
  -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF \
  -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF \
  -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_testlib=OFF -DFEATURE_xml=OFF \
  -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_icu=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_system_zlib=ON -DINPUT_opengl=no
  echo $((SECONDS - t)) >"$work/qt.seconds"
) >"$work/qt.log" 2>&1 &
qt_job=$!

# --- OpenSSL --------------------------------------------------------------------------------
t=$SECONDS
(
  cd "$(srcdir openssl)"
  ./Configure mingw64 shared no-tests --cross-compile-prefix="$triplet-" \
    CC=gcc-posix --prefix="$prefix" --libdir=lib >/dev/null
  make -j"$other_jobs" build_libs >/dev/null
  make install_dev install_runtime_libs >/dev/null
)
echo "  OpenSSL $((SECONDS - t)) s" >&2

# --- libpsl, with the list of Debian's publicsuffix package built in ---------------------------
# Its tarball's list folder is empty: the list is the build machine's. Its tool needs the POSIX
# names that MinGW keeps behind _POSIX_THREAD_SAFE_FUNCTIONS.
t=$SECONDS
cat >"$work/meson-cross.txt" <<EOF
[binaries]
c = '$triplet-gcc-posix'
ar = '$triplet-ar'
strip = '$triplet-strip'
windres = '$triplet-windres'
pkg-config = 'pkg-config'
[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
meson setup "$work/build-libpsl" "$(srcdir libpsl)" --cross-file "$work/meson-cross.txt" \
  --prefix "$prefix" --libdir lib --buildtype release -Ddefault_library=shared -Druntime=no \
  -Dbuiltin=true -Dpsl_file=/usr/share/publicsuffix/public_suffix_list.dat \
  -Dc_args=-D_POSIX_THREAD_SAFE_FUNCTIONS >/dev/null
ninja -C "$work/build-libpsl" -j "$other_jobs" >/dev/null
meson install -C "$work/build-libpsl" --no-rebuild >/dev/null
echo "  libpsl $((SECONDS - t)) s" >&2

# --- libcurl: Schannel for TLS, nothing of OpenSSL ------------------------------------------
t=$SECONDS
(
  cd "$(srcdir curl)"
  ./configure "${autotools[@]}" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    --with-schannel --without-openssl --with-libpsl \
    --with-zlib="/usr/$triplet" --without-libidn2 --without-brotli --without-zstd \
    --without-nghttp2 --without-libssh2 --without-librtmp --disable-ldap --disable-ldaps \
    --disable-manual --enable-shared --disable-static >/dev/null
  make -j"$other_jobs" -C lib >/dev/null
  make -C lib install >/dev/null
  make -C include install >/dev/null
  make install-pkgconfigDATA install-binSCRIPTS >/dev/null
)
echo "  curl $((SECONDS - t)) s" >&2

# --- The header-only ones -------------------------------------------------------------------
t=$SECONDS
cmake_lib "$other_jobs" "$(srcdir nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake_lib "$other_jobs" "$(srcdir cli11)" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF \
  -DCLI11_BUILD_DOCS=OFF -DCLI11_SINGLE_FILE=OFF
echo "  nlohmann-json, CLI11 $((SECONDS - t)) s" >&2

# --- cpp-httplib (`serve`), used as the single header it is upstream ------------------------
# Debian's binary package splits it into a compiled library with OpenSSL, zlib and brotli; serve
# needs none of those, only plain HTTP on loopback, so the header alone comes in, with Winsock.
install -D -m 644 "$(srcdir cpp-httplib)/httplib.h" "$prefix/include/httplib.h"
httplib_version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/httplib.h")
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (header only, no TLS)
Version: $httplib_version
Libs: -lws2_32
Cflags: -I\${includedir}
EOF

wait "$qt_job" || { echo "Qt's build failed:" >&2; tail -n 40 "$work/qt.log" >&2; exit 1; }
echo "  Qt (beside the others) $(cat "$work/qt.seconds") s" >&2

{
  echo "built $(date -u +%FT%TZ) in $((SECONDS - start)) s with $jobs jobs"
  for s in $(printf '%s\n' "${!version[@]}" | sort); do echo "$s ${version[$s]}"; done
  echo "$compiler"
} >"$prefix/.complete"
echo "Windows libraries built in $((SECONDS - start)) s" >&2
echo "$prefix"
