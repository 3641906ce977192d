#!/usr/bin/env bash
# End-to-end measurement of the recorder: 60 s at 30 fps, 20 KB video frames
# (media_sim --video-bytes 20480) and G.711 audio, written to a tmpfs card.
# Reports
#   - frames lost to re-synchronisation, from the simulator's request log
#     (serials of the stream that were skipped between the first and the last
#     frame locked; goal 0),
#   - the recorder's CPU time and peak memory (/usr/bin/time -v),
#   - system calls per recorded frame (strace -c -f, in a second run), also
#     with the start taken off (a third run, a third as long, subtracted).
# All runs take place in private user, mount and IPC namespaces, like the
# end-to-end tests, from a checkout anywhere (/tmp included).
#
#   bench/e2e/run.sh [BUILD_DIR] [SECONDS]      (default build/host, 60)
#
# BENCH_RECORDER=PATH measures another recorder binary (an older build, say).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/host}" && pwd)
seconds=${2:-60}
rec=${BENCH_RECORDER:-$build/recorder/cv_avi_save}
rec=$(cd "$(dirname "$rec")" && pwd)/$(basename "$rec")
sim=$build/tools/media_sim/media_sim
check=$build/tools/avi_check/avi_check
for f in "$rec" "$sim" "$check"; do [ -x "$f" ] || { echo "bench: $f missing; build the preset first"; exit 1; }; done
work=$build/bench-e2e
rm -rf "$work" && mkdir -p "$work"

cat >"$work/run.sh" <<'EOF'
set -u
work=$1 rec=$2 sim=$3 seconds=$4 mode=$5
source "$6"
bench_camera 64m || { echo "bench: cannot mount the camera's file systems"; exit 1; }
work=$(bench_moved "$work") rec=$(bench_moved "$rec") sim=$(bench_moved "$sim")
mkdir /mnt/mmc/rec
"$sim" --frame-mem "$work/frame.mem" --log "$work/sim-$mode.log" --ready-file "$work/sim.ready" \
  --video-bytes 20480 --stream1 h264 --audio ulaw >"$work/sim-$mode.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.ready" ] && break; sleep 0.05; done
sleep 1.2
args=(/mnt/mmc/rec/clip.avi "$seconds" 2 30 1 1 3 64000 0 1024)
export CMEM_DEVICE=$work/frame.mem
case $mode in
  time) /usr/bin/time -v -o "$work/time.txt" "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
  strace|strace-short) strace -c -f -o "$work/$mode.txt" "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
esac
status=$?
kill -INT $sim_pid; wait $sim_pid
rm -f "$work/sim.ready"
cp /mnt/mmc/rec/clip.avi "$work/clip-$mode.avi"
exit $status
EOF

# lost SIM_LOG SEL: serials skipped between the first and the last frame
# locked on the selector (a lock refused as "not there yet" locks nothing), and the frames handed out (released).
lost() {
  awk -v s="$2" '
    { delete f; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    f["sel"] != s { next }
    f["cmd"] == 6 && f["result"] + 0 == 0 { if (min == "" || f["serial"] < min) min = f["serial"]; if (f["serial"] > max) max = f["serial"] }
    f["cmd"] == 7 { rel[f["serial"]] = 1 }
    END { n = 0; for (k in rel) n++; printf "%d %d %d", max - min + 1 - n, n, max - min + 1 }' "$1"
}

# A third run, a third as long, takes the start (the key-frame wait polls
# the server for up to a second) out of the count per frame.
short=$(( seconds / 3 > 1 ? seconds / 3 : 1 ))
for mode in time strace strace-short; do
  len=$seconds; [ $mode = strace-short ] && len=$short
  echo "bench: ${len}s recording ($mode)"
  unshare --user --map-root-user --mount --ipc -- bash "$work/run.sh" "$work" "$rec" "$sim" "$len" "$mode" \
    "$repo/bench/camera.sh" \
    || echo "bench: recorder status $? ($mode)"
done

summary=$("$check" "$work/clip-time.avi")
frames=$(sed -n 's/.*video_frames=\([0-9]*\).*/\1/p' <<<"$summary")
read -r vlost vrel vspan <<<"$(lost "$work/sim-time.log" 1)"
read -r alost arel aspan <<<"$(lost "$work/sim-time.log" 3)"
user=$(sed -n 's/.*User time (seconds): //p' "$work/time.txt")
sys=$(sed -n 's/.*System time (seconds): //p' "$work/time.txt")
rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$work/time.txt")
# The table's rows, without its total line.
count_calls() { awk '$NF != "total" && /^[ ]*[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ { n += $4 } END { print n }' "$1"; }
count_frames() { sed -n 's/.*video_frames=\([0-9]*\).*/\1/p' <<<"$("$check" "$1")"; }
calls=$(count_calls "$work/strace.txt")
sframes=$(count_frames "$work/clip-strace.avi")
short_calls=$(count_calls "$work/strace-short.txt")
short_frames=$(count_frames "$work/clip-strace-short.avi")
read -r svlost _ _ <<<"$(lost "$work/sim-strace.log" 1)"
# The protocol's minimum for the same clips, from their own counts: per
# video frame a lock (send, receive), a release (send), its write and one
# wait; per audio chunk a lock, a release and its write. "With the checks"
# adds what the recorder keeps on purpose per video frame: one storage
# check, one memory check and the two stale-reply checks before its exchanges.
count_chunks() { sed -n 's/.*audio_chunks=\([0-9]*\).*/\1/p' <<<"$("$check" "$1")"; }
minimum() { awk -v f="$1" -v a="$2" -v k="$3" 'BEGIN{printf "%.2f", (f * (5 + k) + a * 4) / f}'; }
schunks=$(count_chunks "$work/clip-strace.avi")
short_chunks=$(count_chunks "$work/clip-strace-short.avi")
min_all=$(minimum "$sframes" "$schunks" 0)
min_checks=$(minimum "$sframes" "$schunks" 4)
min_long=$(minimum $((sframes - short_frames)) $((schunks - short_chunks)) 0)

cat <<EOF

==== recorder benchmark: ${seconds}s, 30 fps, 20480-byte H.264 frames + G.711, tmpfs card
file:                 $summary
video frames lost to re-synchronisation: $vlost (of $vspan serials; $vrel handed out)
audio frames skipped:  $alost (of $aspan serials; $arel handed out)
CPU time:             user ${user}s + system ${sys}s over ${wall} wall
peak memory (RSS):    ${rss} kB
system calls:         $calls in total for $sframes frames = $(awk -v c="$calls" -v f="$sframes" 'BEGIN{printf "%.2f", c/f}') per frame (strace -c -f; $svlost frames lost in that run)
  protocol minimum:   $min_all per frame for these $sframes frames and $schunks audio chunks ($min_checks with the checks kept on purpose)
  without the start:  $(awk -v c="$calls" -v f="$sframes" -v c3="$short_calls" -v f3="$short_frames" 'BEGIN{printf "%.2f", (c-c3)/(f-f3)}') per frame (the ${short}s run's $short_calls calls for $short_frames frames taken off); minimum $min_long, ratio $(awk -v c="$calls" -v f="$sframes" -v c3="$short_calls" -v f3="$short_frames" -v m="$min_long" 'BEGIN{printf "%.2f", (c-c3)/(f-f3)/m}')
CPU per recorded second: $(awk -v u="$user" -v s="$sys" -v f="$frames" 'BEGIN{printf "%.1f", (u + s) * 1000 / (f / 30)}') ms
top system calls (strace -c):
$(sed -n '3,12p' "$work/strace.txt")
EOF
