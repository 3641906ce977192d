#!/usr/bin/env bash
# Sets up what is missing, then builds and tests the three builds: the host
# build, the ASan+UBSan build and the 32-bit ARM cross build (its tests run
# under qemu-arm; the media server simulator stays native).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

status=0
for preset in host asan arm; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" || status=1
done
exit $status
