#!/usr/bin/env bash
# The recorder against the protocol minimum, side by side in one run.
#
# Both record against media_sim --always-ready (every lock is answered with
# a frame at once: 20480-byte H.264 video and 320-byte G.711 audio), onto a
# network-share path (/mnt/nas/rec, a tmpfs: one statfs per pass). A pass is
# one audio and one video chunk. Reports
#   - CPU time (user + system) per pass of each and the ratio recorder /
#     minimum, the median over ROUNDS rounds that alternate the two. A pass
#     costs the difference between a run of PASSES and one of a third as
#     many, divided by the passes between them, so that the start (the
#     recorder's key-frame wait polls the server for up to a second) and the
#     end cancel out; the ratio of whole runs is printed beside it,
#   - system calls per pass of each: strace -c -f at two lengths of run, so
#     that the start and the end cancel out,
#   - peak memory (maximum resident set) of each,
#   - what a bare system call costs here (min_client --syscall-cost), and so
#     the least that the recorder's calls beyond the minimum add to a pass.
# It prints figures; nothing gates on them.
#
#   bench/recorder/run.sh [BUILD_DIR] [PASSES] [ROUNDS]   (build/host, 30000, 9)
#
# BENCH_RECORDER=PATH measures another recorder binary (an older build, say)
# against the same minimum. Everything runs on one processor, the last one
# or BENCH_CPU=N (BENCH_CPU=none: wherever the scheduler puts it). Runs in private user, mount and IPC namespaces,
# like the end-to-end tests, from a checkout anywhere (/tmp included).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1-}" = --inside ]; then
  shift
  work=$1 rec=$2 sim=$3 min=$4 passes=$5 rounds=$6 third=$7 small=$8
  # shellcheck source=../camera.sh
  source "$here/../camera.sh"
  bench_camera 1g || { echo "bench: cannot mount the camera's file systems"; exit 1; }
  work=$(bench_moved "$work") rec=$(bench_moved "$rec") sim=$(bench_moved "$sim") min=$(bench_moved "$min")
  mkdir -p /mnt/nas/rec
  export CMEM_DEVICE=$work/frame.mem

  start_sim() {
    rm -f "$work/sim.ready"
    "$sim" --always-ready --frame-mem "$work/frame.mem" --ready-file "$work/sim.ready" \
      --video-bytes 20480 --stream1 h264 --audio ulaw --named-audio -1 >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 200); do [ -s "$work/sim.ready" ] && return 0; sleep 0.02; done
    echo "bench: the simulator did not start"; exit 1
  }
  stop_sim() { kill -INT "$sim_pid"; wait "$sim_pid" || true; }

  # run WHO PASSES WRAPPER...: one run of the minimum or the recorder.
  run() {
    local who=$1 n=$2
    shift 2
    start_sim
    local status=0
    case $who in
      min) "$@" "$min" "$n" /mnt/nas/rec/min.avi >"$work/min.out" 2>&1 || status=$?;;
      # n frames a second for 1 s is n passes. The recorder asks for a
      # frame when it is due, a frame time after the last one: at n frames
      # a second that is never later than a pass takes, so that it runs
      # flat out against the always-ready server, as the minimum does. The
      # server's 30 frames a second are not that rate: its video frames
      # name no audio frame (--named-audio -1), or the recorder would hold
      # each picture under its sound with empty chunks.
      rec) "$@" "$rec" /mnt/nas/rec/clip.avi 1 2 "$n" 1 1 3 64000 0 1024 >"$work/rec.out" 2>&1 || status=$?;;
    esac
    stop_sim
    rm -f /mnt/nas/rec/*
    [ $status = 0 ] || { echo "bench: $who ended with status $status (see $work/$who.out)"; exit 1; }
  }

  for r in $(seq "$rounds"); do
    # The order turns each round, so that a drift of the machine falls on
    # both alike.
    order="min rec"; [ $((r % 2)) = 0 ] && order="rec min"
    for who in $order; do
      run $who "$passes" /usr/bin/time -f '%U %S %M' -o "$work/time-$who-$r.txt"
      run $who "$third" /usr/bin/time -f '%U %S %M' -o "$work/time3-$who-$r.txt"
    done
  done
  for who in min rec; do
    for n in $small $((small * 3)); do
      run $who $n strace -c -f -o "$work/strace-$who-$n.txt"
    done
  done
  exit 0
fi

repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build/host}" && pwd)
passes=$(( (${2:-30000} + 29) / 30 * 30 ))
rounds=${3:-9}
# The shorter runs that take the start off: a third as many passes for the
# CPU time, and a pair of short runs for the system calls.
third=$((passes / 3 / 30 * 30))
small=$((passes / 20 / 30 * 30)); [ $small -ge 300 ] || small=300
rec=${BENCH_RECORDER:-$build/recorder/cv_avi_save}
rec=$(cd "$(dirname "$rec")" && pwd)/$(basename "$rec")
sim=$build/tools/media_sim/media_sim
min=$build/bench/recorder/min_client
for f in "$rec" "$sim" "$min"; do [ -x "$f" ] || { echo "bench: $f missing; build the preset first"; exit 1; }; done
work=$build/bench-recorder
rm -rf "$work" && mkdir -p "$work"

# Client and server share one processor, as on a single-core camera: every
# exchange then costs the same two switches of task, where on two processors
# it would depend on whether the other side happened to be awake.
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")
echo "bench: $rounds rounds of $passes passes each, minimum and recorder in turn, on processor ${cpu}"
"${pin[@]}" unshare --user --map-root-user --mount --ipc -- bash "$here/run.sh" --inside "$work" "$rec" "$sim" "$min" "$passes" "$rounds" "$third" "$small"

syscall_us=$("${pin[@]}" "$min" --syscall-cost)

# The per-pass figures of one strace -c table pair: calls by name, as the
# difference between the long and the short run.
per_pass() {  # WHO
  awk -v n=$((small * 2)) '
    $NF == "total" || !/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ { next }
    FILENAME == ARGV[1] { a[$NF] += $4; next }
    { b[$NF] += $4 }
    END {
      for (k in b) { d = (b[k] - a[k]) / n; if (d >= 0.005) { printf "%s %.2f\n", k, d } ; t += b[k] - a[k] }
      printf "TOTAL %.2f\n", t / n
    }' "$work/strace-$1-$small.txt" "$work/strace-$1-$((small * 3)).txt" | sort -k2,2nr
}

ratios=() whole=() min_us=() rec_us=() min_kb=0 rec_kb=0
cpu() { awk '{ print $1 + $2 }' "$1"; }  # user + system of one time file
for r in $(seq "$rounds"); do
  m=$(cpu "$work/time-min-$r.txt") m3=$(cpu "$work/time3-min-$r.txt")
  c=$(cpu "$work/time-rec-$r.txt") c3=$(cpu "$work/time3-rec-$r.txt")
  n=$((passes - third))
  min_us+=("$(awk -v a="$m" -v b="$m3" -v n="$n" 'BEGIN { printf "%.2f", (a - b) * 1e6 / n }')")
  rec_us+=("$(awk -v a="$c" -v b="$c3" -v n="$n" 'BEGIN { printf "%.2f", (a - b) * 1e6 / n }')")
  ratios+=("$(awk -v c="$c" -v c3="$c3" -v m="$m" -v m3="$m3" 'BEGIN { printf "%.3f", (c - c3) / (m - m3) }')")
  whole+=("$(awk -v c="$c" -v m="$m" 'BEGIN { printf "%.3f", c / m }')")
  read -r _ _ mk <"$work/time-min-$r.txt"
  read -r _ _ rk <"$work/time-rec-$r.txt"
  [ "$mk" -gt "$min_kb" ] && min_kb=$mk
  [ "$rk" -gt "$rec_kb" ] && rec_kb=$rk
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

min_calls=$(per_pass min)
rec_calls=$(per_pass rec)
cat <<EOF

==== recorder against the protocol minimum: $passes passes x $rounds rounds, always-ready server, network-share path
recorder:               $rec
CPU per pass (us):      minimum ${min_us[*]}
                        recorder ${rec_us[*]}
CPU ratio rec/min:      ${ratios[*]}  median $(median "${ratios[@]}")
  whole runs:           ${whole[*]}  median $(median "${whole[@]}")
system calls per pass:  minimum $(sed -n 's/^TOTAL //p' <<<"$min_calls"), recorder $(sed -n 's/^TOTAL //p' <<<"$rec_calls")
  minimum:  $(grep -v TOTAL <<<"$min_calls" | tr '\n' ' ')
  recorder: $(grep -v TOTAL <<<"$rec_calls" | tr '\n' ' ')
peak memory (max RSS):  minimum ${min_kb} kB, recorder ${rec_kb} kB
a bare system call:     ${syscall_us} us here; the recorder's calls beyond the minimum cost
                        $(awk -v c="$syscall_us" -v r="$(sed -n 's/^TOTAL //p' <<<"$rec_calls")" \
                          -v m="$(sed -n 's/^TOTAL //p' <<<"$min_calls")" -v p="$(median "${min_us[@]}")" \
                          'BEGIN { printf "at least %.2f us per pass, %.3f of the minimum'"'"'s median pass", (r - m) * c, (r - m) * c / p }')
EOF
