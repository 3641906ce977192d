#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when they are missing. Run as root on a Debian machine.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake g++ make googletest libgtest-dev g++-arm-linux-gnueabihf qemu-user ffmpeg util-linux time; do
  have "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
