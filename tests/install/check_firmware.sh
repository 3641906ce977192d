#!/usr/bin/env bash
# A firmware build (CV_FIRMWARE=ON) as Buildroot or Yocto makes it: the cross
# compilers from CC and CXX, no test packages needed. The configure must not
# look for a player, the emulator or GoogleTest, nor run one (each is a shim
# first in PATH that notes its use); the build must make exactly the two
# programs; and its plain install must carry them, the licence and the
# integration note.
#
#   check_firmware.sh SOURCE_DIR WORK_DIR
set -u
export LC_ALL=C
src=${1:?} work=${2:?}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/shims" || exit 1
for tool in ffmpeg ffprobe gst-launch-1.0 gst-inspect-1.0 mediainfo qemu-arm; do
  printf '#!/bin/sh\necho "%s" >>"%s/used"\nexit 127\n' "$tool" "$work" >"$work/shims/$tool"
  chmod +x "$work/shims/$tool"
done
export PATH=$work/shims:$PATH

# The camera's cross compilers where the machine has them, else the host's.
toolchain=()
if command -v arm-linux-gnueabi-g++ >/dev/null; then
  export CC=arm-linux-gnueabi-gcc CXX=arm-linux-gnueabi-g++
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabi.cmake")
fi
build=$work/build
cmake -S "$src" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel -DCV_FIRMWARE=ON --trace-expand \
  >"$work/configure.out" 2>"$work/trace.txt" || { cat "$work/configure.out"; tail -40 "$work/trace.txt"; exit 1; }
looked=$(grep -iE 'qemu|gtest|googletest|ffmpeg|ffprobe|gst-|mediainfo' "$work/trace.txt" | grep -v '^ *#' | head -5)
[ -z "$looked" ] || fail "the configure looks for test tools: $looked"
grep -q 'Tests run under' "$work/configure.out" && fail "the configure speaks of the tests' emulator"

cmake --build "$build" -j 2 >"$work/build.out" 2>&1 || { tail -40 "$work/build.out"; exit 1; }
programs=$(cd "$build" && find . -path ./CMakeFiles -prune -o -type f -perm -u+x -print \
  | while read -r f; do file -b "$f" | grep -q '^ELF' && echo "${f#./}"; done | sort | tr '\n' ' ')
[ "$programs" = "recorder/cv_avi_save repair/cv_avi_repair " ] || fail "the firmware build made '$programs'"

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
installed=$(cd "$work/stage" && find . -type f -printf '%P\n' | sort | tr '\n' ' ')
want="usr/bin/cv_avi_repair usr/bin/cv_avi_save usr/share/doc/cv_avi_save/INTEGRATION.md usr/share/doc/cv_avi_save/LICENSE "
[ "$installed" = "$want" ] || fail "the install holds '$installed', expected '$want'"

[ -e "$work/used" ] && fail "test tools were run: $(sort -u "$work/used" | tr '\n' ' ')"
[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed: $programs"
