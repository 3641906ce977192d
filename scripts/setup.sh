#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when they are missing. Run as root on a Debian machine.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# g++-arm-linux-gnueabi (Debian's armel: ARMv5TE, soft float) builds the
# camera's programs and qemu-user runs them; ffmpeg, GStreamer (with the good,
# bad and libav plugins) and MediaInfo are the players that the end-to-end
# tests and the demo check every file with (gst-discoverer-1.0, of the base
# apps, gives GStreamer's length of a clip cut short); file tells static from dynamic
# programs in the install test; strace and xxd serve the end-to-end checks.
for pkg in cmake g++ make googletest libgtest-dev g++-arm-linux-gnueabi qemu-user ffmpeg util-linux time \
           gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav mediainfo file strace xxd; do
  have "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
