#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when they are missing.
# Run as root on a Debian machine.
#
#   scripts/setup.sh build    building: the host compiler, CMake and the ARM
#                             cross compiler (enough for a firmware build and
#                             the release archive)
#   scripts/setup.sh test     building, and running the tests and the demo
#                             (the default)
set -euo pipefail
what=${1:-test}

# g++-arm-linux-gnueabi (Debian's armel: ARMv5TE, soft float) builds the
# camera's programs; its binutils strip them for the release archive.
# musl-dev:armel, of Debian's armel architecture, is the C library they link
# (its arm-linux-musleabi-gcc runs the cross compiler with musl's files).
build_pkgs=(cmake g++ make g++-arm-linux-gnueabi musl-dev:armel)
# GoogleTest for the unit tests; qemu-user runs the ARM build's tests; ffmpeg,
# GStreamer (with the good, bad and libav plugins) and MediaInfo are the
# players that the end-to-end tests and the demo check every file with
# (gst-discoverer-1.0, of the base apps, gives GStreamer's length of a clip
# cut short);
# util-linux (unshare) gives each test a camera of its own; file tells static
# from dynamic programs in the install test; strace and xxd serve the
# end-to-end checks; time measures the benchmarks.
test_pkgs=(googletest libgtest-dev qemu-user ffmpeg util-linux time gstreamer1.0-tools gstreamer1.0-plugins-base-apps
           gstreamer1.0-plugins-good
           gstreamer1.0-plugins-bad gstreamer1.0-libav mediainfo file strace xxd)
case $what in
  build) pkgs=("${build_pkgs[@]}");;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}");;
  *) echo "usage: scripts/setup.sh [build|test]" >&2; exit 2;;
esac

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in "${pkgs[@]}"; do
  have "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # musl-dev:armel is a package of the armel architecture.
  dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
