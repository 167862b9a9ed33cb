#!/bin/sh
# Makes sure the Debian packages a build step needs are installed.
#
#   cmake/install-packages.sh build|test|arm64|web|serve|bench|hosts|mathcheck|validate|release|test-release ...
#
# hosts: the hosts the host tests run the plug-in in: Ardour 7 (headless
# through its Lua session tool) with gdb, which tells the plug-in's crashes and
# hangs from the host's own, and LV2's core bundle from lv2-dev (Ardour names
# an LV2 plug-in's class from it); jalv (its GTK front end shows the LV2 editor) and
# Qtractor on JACK's dummy backend (jackd2), with the JACK headers for the
# tests' own JACK clients and Python for Qtractor's session files; Audacity
# (driven through its scripting pipe by a Python client of the test's own).
# Only those tests need them; without them they skip.
#
# arm64: the aarch64 cross-compiler, qemu's user-mode emulator, and the arm64
# development packages (through Debian's multiarch: `dpkg --add-architecture
# arm64`, done here when needed) for the aarch64 modules, kestro-render and
# test programs, which the tests run under qemu; Mesa's arm64 drivers for the
# editor under Xvfb. Only `make arm64`, `make test` and the release commands
# need them; `make` and `make demo` do not.
#
# web: the WebAssembly module (make web), built by Debian's clang 14 for
# wasm32-wasi: clang-14 (the compiler), lld-14 (wasm-ld, its linker), llvm-14
# (llvm-ar and llvm-ranlib, which index WebAssembly objects in the static
# libraries), wasi-libc (the C library for WASI), libc++-14-dev-wasm32 and
# libc++abi-14-dev-wasm32 (LLVM's C++ library for it), libclang-rt-14-dev-wasm32
# (the compiler's runtime functions for wasm32); with CMake, make, patch and
# DPF's sources, as for every build. Only `make web` and `make test` need them.
#
# serve: Python, whose HTTP server `make web-serve` runs (tools/web/serve.py).
#
# test also holds what the web page's tests (tests/web) use: Node (the module
# through our host's core outside a browser), npm (which installs the pinned
# puppeteer-core into the build folder), Debian's Chromium (the page in a
# headless browser, driven by puppeteer-core) and Python (the page's server).
# A package another installed package provides counts as installed (a Node from
# elsewhere may carry its own npm).
#
# Installs what is missing (non-interactively) when run as root; otherwise
# names the missing packages and fails.
set -eu

packages_build="cmake make g++ pkg-config patch file dpf-source \
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libgl-dev \
  g++-mingw-w64-x86-64-posix libsndfile1-dev libcairo2-dev libebur128-dev libaubio-dev \
  libcli11-dev nlohmann-json3-dev"
packages_bench="libbenchmark-dev liblilv-dev mda-lv2 calf-plugins hydrogen-drumkits"
# (nodejs, npm, chromium, python3: the WebAssembly module's and the web page's tests, tests/web)
packages_test="libgtest-dev googletest locales clang libclang-rt-14-dev wine64 xvfb xauth imagemagick libxtst-dev libxdamage-dev libgl1-mesa-dri libmpfr-dev \
  liblilv-dev lilv-utils lv2-dev sordi lv2file libjack-jackd2-dev hydrogen-drumkits nodejs npm chromium python3"
packages_arm64="g++-aarch64-linux-gnu qemu-user-static \
  libx11-dev:arm64 libxext-dev:arm64 libxrandr-dev:arm64 libxcursor-dev:arm64 libgl-dev:arm64 \
  libsndfile1-dev:arm64 libcairo2-dev:arm64 libebur128-dev:arm64 libaubio-dev:arm64 \
  lv2-dev:arm64 liblilv-dev:arm64 libgtest-dev:arm64 libxtst-dev:arm64 libxdamage-dev:arm64 libgl1-mesa-dri:arm64"
packages_web="cmake make patch dpf-source clang-14 lld-14 llvm-14 wasi-libc \
  libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32"
packages_serve="python3"
packages_hosts="ardour gdb lv2-dev jalv qtractor jackd2 libjack-jackd2-dev python3 audacity"
packages_mathcheck="libmpfr-dev"
# the third-party validators' needs (they are not Debian's: VALIDATORS=DIR)
packages_validate="python3 wine64 xvfb xauth libgl1-mesa-dri libasound2 libfreetype6"
# the installer's icon and pictures: librsvg2-bin (rsvg-convert), imagemagick
# (convert, for the BMPs) and icoutils (icotool; the installer test's wrestool)
packages_release="git nsis zip xz-utils dpkg-dev lintian mingw-w64-common gcc-mingw-w64-base \
  librsvg2-bin imagemagick icoutils"
packages_test_release="mmdebstrap diffoscope-minimal"

wanted=""
for group in "$@"; do
  case "$group" in
    build) wanted="$wanted $packages_build" ;;
    test) wanted="$wanted $packages_test" ;;
    arm64) wanted="$wanted $packages_arm64" ;;
    web) wanted="$wanted $packages_web" ;;
    serve) wanted="$wanted $packages_serve" ;;
    bench) wanted="$wanted $packages_bench" ;;
    hosts) wanted="$wanted $packages_hosts" ;;
    mathcheck) wanted="$wanted $packages_mathcheck" ;;
    validate) wanted="$wanted $packages_validate" ;;
    release) wanted="$wanted $packages_release" ;;
    test-release) wanted="$wanted $packages_test_release" ;;
    *) echo "install-packages: unknown package group '$group' (known: build, test, arm64, web, serve, bench, hosts, mathcheck, validate, release, test-release)" >&2; exit 2 ;;
  esac
done

# A name without an architecture means this machine's own (or an
# architecture-independent package): with multiarch, the arm64 copy of a
# library being installed does not count for the native one.
native=$(dpkg --print-architecture)
provided() {
  dpkg-query -W -f='${db:Status-Status}|${Provides}\n' 2>/dev/null | awk -F'|' -v wanted="$1" '
    $1 == "installed" { n = split($2, names, /, */); for (i = 1; i <= n; ++i) { sub(/ .*/, "", names[i]); if (names[i] == wanted) found = 1 } }
    END { exit !found }'
}
missing=""
foreign=""
for pkg in $wanted; do
  case "$pkg" in
    *:*)
      status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
      [ "$status" = "installed" ] || missing="$missing $pkg"
      arch=${pkg#*:}
      case " $foreign " in *" $arch "*) ;; *) foreign="$foreign $arch" ;; esac ;;
    *)
      status=$(dpkg-query -W -f='${db:Status-Status}:${Architecture} ' "$pkg" 2>/dev/null || true)
      case " $status " in
        *" installed:$native "*|*" installed:all "*) ;;
        *) provided "$pkg" || missing="$missing $pkg:$native" ;;
      esac ;;
  esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi

echo "Installing Debian packages:$missing"
export DEBIAN_FRONTEND=noninteractive
for arch in $foreign; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "Adding the $arch architecture to dpkg (multiarch)"
    dpkg --add-architecture "$arch"
  fi
done
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
