#!/usr/bin/env bash
# End-to-end measurement of the recorder: SECONDS of recording with 20 KB
# video frames (media_sim --video-bytes 20480) and G.711 audio, written to a
# tmpfs card, at 30 fps with 40 ms audio frames, and for the cost figures
# also at 30 fps with 20 ms audio frames and at 5 fps with 40 ms ones.
# Reports
#   - frames lost to re-synchronisation, from the simulator's request log
#     (serials of the stream that were skipped between the first and the last
#     frame locked; goal 0),
#   - the recorder's CPU time and peak memory (/usr/bin/time -v),
#   - system calls per recorded frame (strace -c -f, in a second run), also
#     with the start taken off (a third run, a third as long, subtracted),
#     beside the protocol's minimum for the same frames and chunks, per
#     setting,
#   - the same count for the ARM programs under qemu-arm -cpu arm926 -strace,
#     on glibc (BENCH_ARM_RECORDER, default build/arm/recorder/cv_avi_save)
#     and on musl (BENCH_ARM_MUSL_RECORDER, default
#     build/arm/musl/recorder/cv_avi_save), each where it exists, where a
#     clock read is a system call (an ARMv5 core has no vDSO), counting each
#     clock_gettime64 twice as a kernel before 5.1 makes it (the call fails
#     and clock_gettime follows); and the peak memory of each under the
#     emulator (/usr/bin/time -v qemu-arm: the recording's pages and the
#     emulator's own), beside that of its --version run, which holds the
#     emulator's own and little of the program's.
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
arm_rec=${BENCH_ARM_RECORDER:-$repo/build/arm/recorder/cv_avi_save}
arm_musl_rec=${BENCH_ARM_MUSL_RECORDER:-$repo/build/arm/musl/recorder/cv_avi_save}
sim=$build/tools/media_sim/media_sim
check=$build/tools/avi_check/avi_check
for f in "$rec" "$sim" "$check"; do [ -x "$f" ] || { echo "bench: $f missing; build the preset first"; exit 1; }; done
work=$build/bench-e2e
rm -rf "$work" && mkdir -p "$work"

cat >"$work/run.sh" <<'EOF'
set -u
work=$1 rec=$2 sim=$3 seconds=$4 mode=$5 fps=$6 audio_ms=$7
source "$8"
bench_camera 64m || { echo "bench: cannot mount the camera's file systems"; exit 1; }
work=$(bench_moved "$work") rec=$(bench_moved "$rec") sim=$(bench_moved "$sim")
mkdir /mnt/mmc/rec
"$sim" --frame-mem "$work/frame.mem" --log "$work/sim-$mode.log" --ready-file "$work/sim.ready" \
  --video-bytes 20480 --stream1 h264 --audio ulaw --fps "$fps" --gop "$fps" --audio-ms "$audio_ms" \
  >"$work/sim-$mode.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.ready" ] && break; sleep 0.05; done
sleep 1.2
args=(/mnt/mmc/rec/clip.avi "$seconds" 2 "$fps" 1 1 3 64000 0 1024)
export CMEM_DEVICE=$work/frame.mem
case $mode in
  time) /usr/bin/time -v -o "$work/time.txt" "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
  strace*) strace -c -f -o "$work/$mode.txt" "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
  qemutime*) /usr/bin/time -v -o "$work/$mode.txt" qemu-arm -cpu arm926 "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
  qemu*) qemu-arm -cpu arm926 -strace -D "$work/$mode.txt" "$rec" "${args[@]}" >"$work/rec-$mode.out" 2>&1;;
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

# bench_run MODE SECONDS FPS AUDIO_MS [RECORDER]
bench_run() {
  echo "bench: ${2}s recording at $3 fps, $4 ms audio frames ($1)"
  unshare --user --map-root-user --mount --ipc -- bash "$work/run.sh" "$work" "${5:-$rec}" "$sim" "$2" "$1" "$3" "$4" \
    "$repo/bench/camera.sh" \
    || echo "bench: recorder status $? ($1)"
}

# A third run, a third as long, takes the start (the key-frame wait asks
# the server for up to a group of frames) out of the count per frame.
short=$(( seconds / 3 > 1 ? seconds / 3 : 1 ))
settings=("30fps-40ms 30 40" "30fps-20ms 30 20" "5fps-40ms 5 40")
bench_run time "$seconds" 30 40
for s in "${settings[@]}"; do
  read -r name fps ams <<<"$s"
  bench_run "strace-$name" "$seconds" "$fps" "$ams"
  bench_run "strace-short-$name" "$short" "$fps" "$ams"
done
arm_libs=()
if command -v qemu-arm >/dev/null; then
  [ -x "$arm_rec" ] && arm_libs+=("glibc $arm_rec")
  [ -x "$arm_musl_rec" ] && arm_libs+=("musl $arm_musl_rec")
fi
for a in "${arm_libs[@]}"; do
  read -r lib file <<<"$a"
  bench_run "qemu-$lib-30fps-40ms" "$seconds" 30 40 "$file"
  bench_run "qemu-short-$lib-30fps-40ms" "$short" 30 40 "$file"
  bench_run "qemutime-$lib" "$seconds" 30 40 "$file"
  /usr/bin/time -v -o "$work/qemutime-version-$lib.txt" qemu-arm -cpu arm926 "$file" --version >/dev/null 2>&1 || true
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
# qemu's -strace log: one line per call of any thread; clock_gettime64
# counted twice (CLOCK_TWICE=1) as on a kernel before 5.1.
count_qemu() {
  awk -v twice="${2:-0}" '$2 ~ /^[a-z_0-9]+\(/ { n++; if (twice && $2 ~ /^clock_gettime64\(/) n++ } END { print n + 0 }' "$1"
}
count_clock() { awk '$2 ~ /^clock_gettime(64)?\(/ { n++ } END { print n + 0 }' "$1"; }
count_frames() { sed -n 's/.*video_frames=\([0-9]*\).*/\1/p' <<<"$("$check" "$1")"; }
# The protocol's minimum for the same clips, from their own counts: per
# video frame a lock (send, receive), a release (send), its write and one
# wait; per audio chunk a lock, a release and its write. "With the checks"
# adds what the recorder keeps on purpose per video frame: one storage
# check, one memory check and the two stale-reply checks before its exchanges.
count_chunks() { sed -n 's/.*audio_chunks=\([0-9]*\).*/\1/p' <<<"$("$check" "$1")"; }
minimum() { awk -v f="$1" -v a="$2" -v k="$3" 'BEGIN{printf "%.2f", (f * (5 + k) + a * 4) / f}'; }

# per_frame LONG_CALLS LONG_FRAMES LONG_CHUNKS SHORT_CALLS SHORT_FRAMES SHORT_CHUNKS:
# "<calls per frame without the start> <minimum> <ratio>"
per_frame() {
  local m
  m=$(minimum $(($2 - $5)) $(($3 - $6)) 0)
  awk -v c="$1" -v f="$2" -v c3="$4" -v f3="$5" -v m="$m" 'BEGIN{ p = (c - c3) / (f - f3); printf "%.2f %s %.2f", p, m, p / m }'
}

cost_lines=""
for s in "${settings[@]}"; do
  read -r name fps ams <<<"$s"
  c=$(count_calls "$work/strace-$name.txt") f=$(count_frames "$work/clip-strace-$name.avi") a=$(count_chunks "$work/clip-strace-$name.avi")
  c3=$(count_calls "$work/strace-short-$name.txt") f3=$(count_frames "$work/clip-strace-short-$name.avi") a3=$(count_chunks "$work/clip-strace-short-$name.avi")
  read -r lostv _ _ <<<"$(lost "$work/sim-strace-$name.log" 1)"
  read -r p m r <<<"$(per_frame "$c" "$f" "$a" "$c3" "$f3" "$a3")"
  cost_lines+="  $name: $p calls per frame without the start ($f frames, $a audio chunks; $lostv frames lost); protocol minimum $m, ratio $r"$'\n'
  [ "$name" = 30fps-40ms ] && { calls=$c sframes=$f schunks=$a short_calls=$c3 short_frames=$f3 svlost=$lostv; main_pf=$p main_min=$m main_ratio=$r; }
done
arm_lines=""
for a in "${arm_libs[@]}"; do
  read -r lib file <<<"$a"
  q=$work/qemu-$lib-30fps-40ms.txt q3=$work/qemu-short-$lib-30fps-40ms.txt
  qf=$(count_frames "$work/clip-qemu-$lib-30fps-40ms.avi") qa=$(count_chunks "$work/clip-qemu-$lib-30fps-40ms.avi")
  qf3=$(count_frames "$work/clip-qemu-short-$lib-30fps-40ms.avi") qa3=$(count_chunks "$work/clip-qemu-short-$lib-30fps-40ms.avi")
  read -r qp qm qr <<<"$(per_frame "$(count_qemu "$q")" "$qf" "$qa" "$(count_qemu "$q3")" "$qf3" "$qa3")"
  read -r qp2 _ _ <<<"$(per_frame "$(count_qemu "$q" 1)" "$qf" "$qa" "$(count_qemu "$q3" 1)" "$qf3" "$qa3")"
  read -r qclk _ _ <<<"$(per_frame "$(count_clock "$q")" "$qf" "$qa" "$(count_clock "$q3")" "$qf3" "$qa3")"
  read -r qlost _ _ <<<"$(lost "$work/sim-qemu-$lib-30fps-40ms.log" 1)"
  qrss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/qemutime-$lib.txt")
  qrss0=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/qemutime-version-$lib.txt")
  arm_lines+="ARM on $lib ($file; qemu-arm -cpu arm926 -strace, 30 fps, 40 ms audio, ${qlost} frames lost):
  $qp calls per frame without the start ($qf frames, $qa audio chunks), $qclk of them clock reads;
  $qp2 with each clock_gettime64 counted twice (a kernel before 5.1); protocol minimum $qm
  peak memory under qemu-arm: ${qrss} kB recording, ${qrss0} kB for --version
"
done
[ -n "$arm_lines" ] || arm_lines="ARM: no $arm_rec or $arm_musl_rec (build the arm preset) or no qemu-arm: not measured
"
cat <<EOF

==== recorder benchmark: ${seconds}s, 20480-byte H.264 frames + G.711, tmpfs card
file (30 fps):        $summary
video frames lost to re-synchronisation: $vlost (of $vspan serials; $vrel handed out)
audio frames skipped:  $alost (of $aspan serials; $arel handed out)
CPU time:             user ${user}s + system ${sys}s over ${wall} wall
peak memory (RSS):    ${rss} kB
system calls at 30 fps, 40 ms audio: $calls in total for $sframes frames = $(awk -v c="$calls" -v f="$sframes" 'BEGIN{printf "%.2f", c/f}') per frame (strace -c -f; $svlost frames lost in that run)
  protocol minimum:   $(minimum "$sframes" "$schunks" 0) per frame for these $sframes frames and $schunks audio chunks ($(minimum "$sframes" "$schunks" 4) with the checks kept on purpose)
  without the start:  $main_pf per frame (the ${short}s run's $short_calls calls for $short_frames frames taken off); minimum $main_min, ratio $main_ratio
per setting, without the start (strace -c -f):
${cost_lines}${arm_lines}CPU per recorded second: $(awk -v u="$user" -v s="$sys" -v f="$frames" 'BEGIN{printf "%.1f", (u + s) * 1000 / (f / 30)}') ms
top system calls at 30 fps (strace -c):
$(sed -n '3,12p' "$work/strace-30fps-40ms.txt")
EOF
