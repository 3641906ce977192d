#!/usr/bin/env bash
# Time and peak memory of cv_avi_repair on an unfinished recording of 1 GiB
# (20 KB H.264 frames, a G.711 chunk after each) on a tmpfs, its last chunk
# cut short and HOLES 4 KiB blocks (default 10), spread evenly over it,
# zeroed as a power cut leaves them: /usr/bin/time -v of the repair, then
# avi_check of the result.
# For scale, the peak memory of the same program when it only prints its
# help. Runs in private user and mount namespaces (the tmpfs is the run's own).
#
#   bench/avi_repair/run.sh [BUILD_DIR] [MIB] [HOLES]   (default build/host, 1024, 10)
#
# CV_AVI_REPAIR names another cv_avi_repair to measure (a static build, say).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/host}" && pwd)
mib=${2:-1024}
holes=${3:-10}
repair=${CV_AVI_REPAIR:-$build/repair/cv_avi_repair}
make=$build/bench/avi_repair/make_unfinished
check=$build/tools/avi_check/avi_check
for f in "$repair" "$make" "$check"; do [ -x "$f" ] || { echo "bench: $f missing; build the preset first"; exit 1; }; done

unshare --user --map-root-user --mount -- bash -s "$repair" "$make" "$check" "$mib" "$holes" <<'INNER'
set -euo pipefail
repair=$1 make=$2 check=$3 mib=$4 holes=$5
dir=$(mktemp -d)
mount -t tmpfs -o size=$((mib + 64))m bench-repair "$dir"
f=$dir/clip.avi
"$make" "$f" "$mib"
truncate -s -7777 "$f"   # inside the last video frame
blocks=$(($(stat -c %s "$f") / 4096))
for i in $(seq "$holes"); do
  dd if=/dev/zero of="$f" bs=4096 seek=$((blocks * i / (holes + 1))) count=1 conv=notrunc status=none
done
echo "file: $(stat -c %s "$f") bytes, $holes blocks zeroed"
"$repair" --check "$f" 2>/dev/null || true   # status 4 or 5: a repair is due
/usr/bin/time -v -o "$dir/help.txt" "$repair" --help >/dev/null
echo "command: /usr/bin/time -v $repair $f"
/usr/bin/time -v -o "$dir/time.txt" "$repair" "$f"
grep -E 'Elapsed|Maximum resident|User time|System time' "$dir/time.txt"
echo "for scale, --help: $(sed -n 's/.*Maximum resident set size (kbytes): /peak /p' "$dir/help.txt") KiB"
"$check" "$f"
umount "$dir" && rmdir "$dir"
INNER
