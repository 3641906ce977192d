#!/usr/bin/env bash
# One end-to-end case: the real cv_avi_save against media_sim.
#
#   run_case.sh CASE            (inside: unshare --user --map-root-user --mount --ipc)
#
# The case is a block of cases.txt (its head comment describes the
# directives). This script gives the run a camera of its own: tmpfs file
# systems at /mnt (with /mnt/mmc, /mnt/nas each a tmpfs of its own and
# /mnt/nand for the log) and at /tmp, a private IPC namespace for the queue
# key, optionally a /proc/meminfo of the case's making; then it starts the
# simulator, runs the recorder, injects the case's event, and checks exit
# status, output lines, log lines, the AVI file (avi_check, ffprobe, ffmpeg),
# the length file and the simulator's request log.
#
# Environment (set by tests/e2e/CMakeLists.txt):
#   E2E_RECORDER   the recorder command (may start with an emulator)
#   E2E_SIM        the simulator (always native)
#   E2E_AVI_CHECK  the structure check command
#   E2E_REPAIR     cv_avi_repair (may start with an emulator), for "repair"
#   E2E_WORK       a directory outside /tmp for this case's files (the frame
#                  memory, the simulator's log, the outputs): /tmp is hidden
#   E2E_SLOW       time factor for deadlines (the emulated build is slower)
#   E2E_PRELOAD    the storage fault library (storage_faults.c), for "preload";
#                  empty where the recorder is linked static
#   E2E_STRACE     non-empty: a program run under qemu-arm logs its system calls
#                  (qemu's -strace) into <name>.strace in the work directory, for
#                  the census of system calls (syscall_census.sh)
set -u
export LC_ALL=C

case_name=${1:?usage: run_case.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
table=$here/cases.txt
: "${E2E_RECORDER:?}" "${E2E_SIM:?}" "${E2E_AVI_CHECK:?}" "${E2E_WORK:?}"
slow=${E2E_SLOW:-1}
read -ra rec_cmd <<<"$E2E_RECORDER"
read -ra check_cmd <<<"$E2E_AVI_CHECK"
prog=${rec_cmd[${#rec_cmd[@]} - 1]}

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }
note() { echo "[$case_name] $*"; }
die() { echo "ERROR [$case_name]: $*"; exit 1; }

# The recorder asks for a reboot on one of its paths: it must never run
# outside a user namespace, where that request fails with EPERM.
read -r _ _ uid_count </proc/self/uid_map
[ "$uid_count" != 4294967295 ] || die "not inside a user namespace; run through ctest (unshare --user ...)"

# ---- the case's directives -------------------------------------------------
# A directive is "keyword value": the value is the rest of the line after one
# blank, verbatim (leading blanks kept); a final "$" marks the end of a value
# that ends in blanks.
declare -a d_key=() d_val=()
found=0
while IFS= read -r line || [ -n "$line" ]; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  if [[ $line =~ ^case[[:space:]]+([^[:space:]]+) ]]; then
    [ $found = 1 ] && break
    [ "${BASH_REMATCH[1]}" = "$case_name" ] && found=1
    continue
  fi
  [ $found = 1 ] || continue
  line=${line#"${line%%[![:space:]]*}"}
  key=${line%% *}
  if [ "$key" = "$line" ]; then val=""; else val=${line#* }; fi
  val=${val%\$}
  d_key+=("$key")
  d_val+=("$val")
done <"$table"
[ $found = 1 ] || die "no case '$case_name' in $table"

first() {  # first value of a directive, or $2
  local i
  for i in "${!d_key[@]}"; do [ "${d_key[$i]}" = "$1" ] && { printf '%s' "${d_val[$i]}"; return; }; done
  printf '%s' "${2-}"
}
has() { local i; for i in "${!d_key[@]}"; do [ "${d_key[$i]}" = "$1" ] && return 0; done; return 1; }

# ---- the case's camera -----------------------------------------------------
# The case mounts its own /mnt and /tmp. A tree (or build) that lies below
# one of them stays reachable: the originals are bound into a private tmpfs
# at /dev/shm and every path of the run is taken from there.
media_dir=$(cd "$here/../media" && pwd)
if [[ " $E2E_RECORDER $E2E_SIM $E2E_AVI_CHECK ${E2E_REPAIR-} ${E2E_PRELOAD-} $E2E_WORK $here " =~ \ /(tmp|mnt)(/|\ ) ]]; then
  keep=/dev/shm/e2e-orig
  mount -t tmpfs -o size=1m,mode=755 e2e-keep /dev/shm && mkdir -p $keep/tmp $keep/mnt || die "mount /dev/shm"
  mount --rbind /tmp $keep/tmp && mount --rbind /mnt $keep/mnt || die "keep /tmp and /mnt reachable"
  moved() { sed -E "s#(^| )/(tmp|mnt)(/| |$)#\\1$keep/\\2\\3#g" <<<"$1"; }
  E2E_RECORDER=$(moved "$E2E_RECORDER") E2E_SIM=$(moved "$E2E_SIM")
  E2E_AVI_CHECK=$(moved "$E2E_AVI_CHECK") E2E_WORK=$(moved "$E2E_WORK") E2E_REPAIR=$(moved "${E2E_REPAIR-}")
  E2E_PRELOAD=$(moved "${E2E_PRELOAD-}")
  here=$(moved "$here") table=$(moved "$table") media_dir=$(moved "$media_dir")
  read -ra rec_cmd <<<"$E2E_RECORDER"
  read -ra check_cmd <<<"$E2E_AVI_CHECK"
  prog=${rec_cmd[${#rec_cmd[@]} - 1]}
fi
W=$E2E_WORK
rm -rf "$W" && mkdir -p "$W" || die "cannot make $W"

# traced NAME COMMAND...: the command, under qemu-arm with its system calls
# logged to $W/NAME.strace when E2E_STRACE asks for it.
traced() {
  local name=$1
  shift
  if [ -n "${E2E_STRACE:-}" ] && [[ ${1##*/} == qemu-arm* ]]; then
    "$1" -D "$W/$name.strace" -strace "${@:2}"
  else
    "$@"
  fi
}

declare -A fs_opts=([/mnt/mmc]=size=64m [/mnt/nas]=size=64m [/tmp]=size=64m)
for i in "${!d_key[@]}"; do
  if [ "${d_key[$i]}" = mount ]; then
    read -r dir opts <<<"${d_val[$i]}"
    fs_opts[$dir]=$opts
  fi
done
mount -t tmpfs -o size=16m,mode=755 e2e-mnt /mnt || die "mount /mnt"
mkdir -p /mnt/mmc /mnt/nand /mnt/nas
for dir in /mnt/mmc /mnt/nas /tmp; do
  mount -t tmpfs -o "${fs_opts[$dir]}" "e2e-${dir##*/}" "$dir" || die "mount $dir (${fs_opts[$dir]})"
done
chmod 1777 /tmp

if has meminfo; then
  kb=$(first meminfo)
  printf 'MemTotal:         126844 kB\nMemFree:        %8d kB\nMemAvailable:     %6d kB\nBuffers:            1204 kB\nCached:            18032 kB\n' \
    "$kb" "$((kb + 9000))" >"$W/meminfo"
  mount --bind "$W/meminfo" /proc/meminfo || die "bind /proc/meminfo"
fi

# Shell commands the case runs before the recorder (inside the namespace).
for i in "${!d_key[@]}"; do
  [ "${d_key[$i]}" = before ] && { bash -c "${d_val[$i]}" || die "before: ${d_val[$i]}"; }
done

# ---- the arguments ------------------------------------------------------
read -ra args <<<"$(first run)"
out_path=${args[0]:-}
cwd=$(first cwd "$W")
mkdir -p "$cwd"
if [ ${#args[@]} -eq 10 ] && ! has nomkdir; then
  case $out_path in */*) mkdir -p "$(dirname "$out_path")";; esac
fi
case $out_path in /*) avi_path=$out_path;; *) avi_path=$cwd/$out_path;; esac

# strtol-like conversion, enough for the table's numbers.
num() {
  local v=${1:-0} d
  if [[ $v =~ ^[[:space:]]*([-+]?)([0-9]+) ]]; then
    d=$((10#${BASH_REMATCH[2]}))
    [ "${BASH_REMATCH[1]}" = - ] && d=$((-d))
    echo $d
  else
    echo 0
  fi
}
if [ ${#args[@]} -eq 10 ]; then
  a_interval=$(num "${args[1]}") a_msg=$(num "${args[2]}") a_rate=$(num "${args[3]}") a_audio=$(num "${args[4]}")
  a_chk=$(num "${args[5]}") a_stream=$(num "${args[6]}") a_bitrate=$(num "${args[7]}") a_key=$(num "${args[8]}")
  if [ "$a_key" -eq 0 ]; then fps=$a_rate; else fps=$(awk -v r="$a_rate" -v k="$a_key" 'BEGIN{printf "%.17g", r/k}'); fi
  budget=$(awk -v f="$fps" -v i="$a_interval" 'BEGIN{p=f*i; if (p<0) p=0; printf "%d", p}')
fi

# The length file's name: /tmp plus the name's last part, "txt" for the last
# three characters; a last part of fewer than three characters gets "txt"
# behind it.
length_path() {
  local name=${1##*/}
  if [ ${#name} -ge 3 ]; then echo "/tmp/${name:0:${#name}-3}txt"; else echo "/tmp/${name}txt"; fi
}

# ---- the simulator ---------------------------------------------------------
sim_pid=
sim_opts=$(first sim "")
if [ "$sim_opts" != none ]; then
  read -ra sim_args <<<"$sim_opts"
  "$E2E_SIM" --media-dir "$media_dir" --frame-mem "$W/frame.mem" --log "$W/sim.log" --ready-file "$W/sim.ready" "${sim_args[@]}" \
    >"$W/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$W/sim.ready" ] && break; kill -0 $sim_pid 2>/dev/null || break; sleep 0.05; done
  [ -s "$W/sim.ready" ] || { cat "$W/sim.out"; die "media_sim did not get ready"; }
  # Let the rings fill: the recorder starts a group of frames before the
  # newest key frame, as it would on a camera whose server has run for a while.
  sleep "$(first warmup 1.2)"
fi
sim_stop_s=
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  local t0
  t0=$(date +%s.%N)
  kill -INT "$sim_pid" 2>/dev/null
  for _ in $(seq 60); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.05; done
  sim_stop_s=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.2f", b-a}')
  kill -KILL "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
  rm -f "$W/frame.mem"   # left behind when the simulator was killed
}
trap stop_sim EXIT

# ---- the run ---------------------------------------------------------------
pre=()
case $(first trace) in
  flush) pre=(strace -f -qq -y -s 4 -e trace=fdatasync,fadvise64,writev,pwrite64,ftruncate -o "$W/strace.txt");;
  reboot) pre=(strace -f -qq -y -e trace=sync,syncfs,fsync,fdatasync,reboot -o "$W/strace.txt");;
esac
# "card-rate N": a card that takes N bytes a second. Writes land in the
# page cache at once; the card's pace shows where the recorder waits for it,
# in its flushes (fdatasync, every 2 MiB on the card): each takes 2 MiB / N
# seconds (strace's fault injection: works on every build, qemu's included).
if has card-rate; then
  [ ${#pre[@]} -eq 0 ] || die "card-rate does not go with trace"
  card_delay_us=$((2097152 * 1000000 / $(first card-rate)))
  pre=(strace -f -qq -o "$W/card-rate.strace" -e trace=fdatasync -e inject=fdatasync:delay_exit=$card_delay_us)
fi
if [ ${#pre[@]} -gt 0 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0  # LeakSanitizer cannot run under ptrace
fi
cmem=$W/frame.mem
for i in "${!d_key[@]}"; do
  if [ "${d_key[$i]}" = env ]; then
    case ${d_val[$i]} in CMEM_DEVICE=*) cmem=${d_val[$i]#*=};; *) export "${d_val[$i]}";; esac
  fi
done
# "preload VAR=VALUE ...": the storage fault library in the recorder, on the
# AVI file unless CV_FAULT_PATH says otherwise; the first fault made is
# timed in $W/fault.log. Ahead of an ASan runtime: the faults must come
# first, and the runtime must not refuse to start for it.
rec_env=()
if has preload; then
  [ -n "${E2E_PRELOAD:-}" ] || die "preload: no storage fault library in this build (static recorder)"
  rec_env=(LD_PRELOAD="$E2E_PRELOAD" CV_FAULT_PATH="/${out_path##*/}" CV_FAULT_LOG="$W/fault.log"
           ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  read -ra more <<<"$(first preload)"
  rec_env+=("${more[@]}")
fi

umask 022   # the AVI file gets 0644, the length file 0666 less the mask
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }
t_start=$(now)
# The recorder gets a process group of its own (set -m): a group whose
# parent lies outside it is never orphaned while this script runs, so the
# kernel does not hang up a recorder that a "stop" event holds still when
# some other process of the test's group ends.
set -m
if [ -n "${E2E_STRACE:-}" ] && [[ ${rec_cmd[0]##*/} == qemu-arm* ]]; then
  rec_cmd=("${rec_cmd[0]}" -D "$W/recorder.strace" -strace "${rec_cmd[@]:1}")
fi
(cd "$cwd" && exec env CMEM_DEVICE="$cmem" "${rec_env[@]}" "${pre[@]}" "${rec_cmd[@]}" "${args[@]}") >"$W/stdout" 2>"$W/stderr" &
rec_pid=$!
set +m

avi_view=$avi_path
t_event=
# The events, in the order of the table; each "at" counts from the start.
for i in "${!d_key[@]}"; do
  [ "${d_key[$i]}" = at ] || continue
  read -r ev_time ev_action ev_arg <<<"${d_val[$i]}"
  # "random:LO-HI": a moment drawn from LO..HI seconds (times E2E_SLOW),
  # seeded by E2E_SEED or else the case name, so that a failure can be run
  # again with the seed it names.
  if [[ $ev_time =~ ^random:([0-9.]+)-([0-9.]+)$ ]]; then
    seed=${E2E_SEED:-$(cksum <<<"$case_name" | cut -d' ' -f1)}
    ev_time=$(awk -v s="$seed" -v lo="${BASH_REMATCH[1]}" -v hi="${BASH_REMATCH[2]}" -v f="$slow" \
      'BEGIN{srand(s); printf "%.2f", f * (lo + (hi - lo) * rand())}')
    note "event $ev_action at ${ev_time}s (seed $seed)"
  fi
  wait_s=$(awk -v a="$t_start" -v b="$(now)" -v t="$ev_time" 'BEGIN{w = t - (b - a); printf "%.3f", (w > 0 ? w : 0)}')
  sleep "$wait_s"
  t_event=$(now)
  if ! kill -0 $rec_pid 2>/dev/null; then
    fail "the recorder ended before the event '$ev_action' at ${ev_time}s"
    break
  fi
  case $ev_action in
    sigint) kill -INT $rec_pid;;
    sigterm) kill -TERM $rec_pid;;
    sigkill) kill -KILL $rec_pid;;
    stop) kill -STOP $rec_pid;;   # the recorder held still, as by a card that stalls
    stop-at-bytes)
      # held still once the AVI file has reached the given size
      while kill -0 $rec_pid 2>/dev/null && [ "$(stat -c %s "$avi_path" 2>/dev/null || echo 0)" -lt "$ev_arg" ]; do
        sleep 0.02
      done
      kill -STOP $rec_pid 2>/dev/null
      note "held still at $(stat -c %s "$avi_path") bytes, $(elapsed "$t_start" "$(now)")s into the run";;
    cont) kill -CONT $rec_pid;;
    usr1-storm)
      for _ in $(seq 300); do kill -USR1 $rec_pid 2>/dev/null || break; sleep 0.005; done;;
    pull-card)
      # Keep a handle on the card's directory to look at the abandoned file.
      exec 9<"$(dirname "$avi_path")"
      avi_view=/proc/$$/fd/9/$(basename "$avi_path")
      umount -l /mnt/mmc && rmdir /mnt/mmc || fail "could not pull the card";;
    vanish-nas)
      umount -l /mnt/nas && rmdir /mnt/nas || fail "could not remove the share";;
    fill-card | fill-nas)   # another writer fills the storage to its last block
      dir=/mnt/${ev_action#fill-}; dir=${dir/card/mmc}
      dd if=/dev/zero of="$dir/filler" bs=64k 2>/dev/null
      [ "$(stat -f -c %f "$dir")" = 0 ] || fail "$dir still has free blocks after the fill";;
    kill-sim) kill -KILL "$sim_pid";;       # the server dies; its queue stays
    rm-queue) ipcrm -Q 0x12345 || fail "could not remove the queue";;
    *) die "unknown event $ev_action";;
  esac
done

deadline=$(awk -v s="$slow" -v t="$(first timeout 40)" 'BEGIN{printf "%d", s*t*20}')
for ((n = 0; n < deadline; n++)); do kill -0 $rec_pid 2>/dev/null || break; sleep 0.05; done
if kill -0 $rec_pid 2>/dev/null; then
  fail "the recorder did not end within $(first timeout 40)s x $slow; killed"
  kill -KILL $rec_pid
fi
wait $rec_pid
status=$?
t_end=$(now)
stop_sim
note "status $status after $(elapsed "$t_start" "$t_end")s${t_event:+, $(elapsed "$t_event" "$t_end")s after the event}"
if has card-rate; then
  note "card of $(first card-rate) bytes/s: $(grep -c 'fdatasync(' "$W/card-rate.strace") flushes held $card_delay_us us each"
fi
# Shell commands the case runs after the recorder ended (inside the namespace).
for i in "${!d_key[@]}"; do
  [ "${d_key[$i]}" = after ] && { bash -c "${d_val[$i]}" || fail "after: ${d_val[$i]}"; }
done

show() {
  local f
  for f in stdout stderr; do echo "---- recorder $f"; head -c 4000 "$W/$f"; done
  echo "---- /mnt/nand/cvlog.txt"; cat /mnt/nand/cvlog.txt 2>/dev/null
  echo "---- files"; ls -la "$(dirname "$avi_path")" /tmp 2>/dev/null
  [ -f "$W/sim.out" ] && { echo "---- media_sim"; tail -n 20 "$W/sim.out"; }
}

# ---- checks ----------------------------------------------------------------
want_status=$(first status 0)
[ "$status" = "$want_status" ] || fail "exit status $status, expected $want_status"

if grep -qE 'Sanitizer|runtime error:' "$W/stderr"; then fail "sanitizer report on standard error"; fi
if has preload && { grep -q 'LD_PRELOAD cannot be preloaded' "$W/stderr" || [ ! -s "$W/fault.log" ]; }; then
  fail "the storage fault library made no fault (not loaded, or the file never matched CV_FAULT_PATH)"
fi

if [ ${#args[@]} -eq 10 ]; then
  line1=" FileName = ${args[0]} interval = $a_interval sec  Msg_id = $a_msg "
  line2="  Is_audio = $a_audio Is_chkcard = $a_chk stream_id = $a_stream nBitRate = $a_bitrate"
  grep -qxF -- "$line1" "$W/stderr" && grep -qxF -- "$line2" "$W/stderr" \
    || fail "start banner missing on standard error: '$line1' / '$line2'"
fi

subst() { local v=$1; v=${v//@PROG@/$prog}; v=${v//@AVI@/$out_path}; printf '%s' "$v"; }

log_want=()
for i in "${!d_key[@]}"; do
  k=${d_key[$i]} v=$(subst "${d_val[$i]}")
  case $k in
    out) grep -qxF -- "$v" "$W/stdout" || fail "standard output lacks the line '$v'";;
    err) grep -qxF -- "$v" "$W/stderr" || fail "standard error lacks the line '$v'";;
    noerr) grep -qF -- "$v" "$W/stderr" && fail "standard error holds '$v'";;
    errmatch) grep -qE -- "$v" "$W/stderr" || fail "standard error has no line matching /$v/";;
    errcount)
      read -r cnt text <<<"$v"
      got=$(grep -cxF -- "$text" "$W/stderr")
      [ "$got" = "$cnt" ] || fail "standard error holds '$text' $got times, expected $cnt";;
    log) log_want+=("$v");;
    log?) log_want+=("? $v");;
  esac
done

# Log lines: "[Corvantis] YYYY-MM-DD hh:mm:ss  Cv_avi_save:<n> in : <message>",
# in the log file and on standard output, and no other lines in the log.
log_lines=()
[ -f /mnt/nand/cvlog.txt ] && mapfile -t log_lines </mnt/nand/cvlog.txt
# A "log?" line may be missing: it is taken out of the wanted lines when the
# log does not hold it at its place.
wanted=()
j=0
for want in "${log_want[@]}"; do
  if [[ $want == "? "* ]]; then
    want=${want#"? "}
    read -r n msg <<<"$want"
    [[ ${log_lines[$j]-} == *"  Cv_avi_save:$n in : ${want#"$n "}" ]] || continue
  fi
  wanted+=("$want")
  j=$((j + 1))
done
log_want=("${wanted[@]}")
if [ ${#log_lines[@]} -ne ${#log_want[@]} ]; then
  fail "log holds ${#log_lines[@]} lines, expected ${#log_want[@]}"
fi
for j in "${!log_want[@]}"; do
  read -r n msg <<<"${log_want[$j]}"
  msg=${log_want[$j]#"$n "}
  got=${log_lines[$j]-}
  time_re='^\[Corvantis\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  '
  if [ "$n" = '*' ]; then
    [[ $got =~ ${time_re}Cv_avi_save:[0-9]+\ in\ :\ (.*)$ ]] && [[ ${BASH_REMATCH[1]} =~ $msg ]] \
      || fail "log line $j is '$got', expected a Cv_avi_save line matching /$msg/"
  else
    [[ $got =~ $time_re ]] && [ "${got:31}" = "  Cv_avi_save:$n in : $msg" ] \
      || fail "log line $j is '$got', expected line $n '$msg'"
  fi
  [ -n "$got" ] && { grep -qxF -- "$got" "$W/stdout" || fail "log line $j not echoed on standard output"; }
done

# "cut-players": a clip cut short (before its repair) as the players see it.
# The header of its last flush gives its length up to that flush: ffprobe's
# duration, MediaInfo's and GStreamer's discoverer's must each lie between
# that length and the length of the whole chunks in the file (the longer of
# the video and the audio, and a frame), and ffmpeg reads (and, with real
# frames, decodes) every whole video chunk, those after the flush included.
cut_players() {  # cut_players AVI_CHECK_SUMMARY DECODE
  local summary=$1 decode=$2 kv frames=0 empty=0 interim=0 rate=0 audio_bytes byte_rate=8000 lo hi got
  for kv in $summary; do
    case $kv in
      video_frames=*) frames=${kv#*=};; empty_frames=*) empty=${kv#*=};;
      interim_frames=*) interim=${kv#*=};; rate=*) rate=${kv#*=};;
    esac
  done
  [ "$interim" -gt 0 ] || { fail "cut-players: no flushed header with frames in the cut clip: $summary"; return; }
  [ "$a_audio" = 3 ] && byte_rate=16000
  audio_bytes=$("${check_cmd[@]}" --unfinished --list "$avi_view" | awk '$1 ~ /^0[1-8]wb$/ { n += $3 } END { print n + 0 }')
  lo=$(awk -v n="$interim" -v r="$rate" 'BEGIN{ printf "%.3f", n * 1e6 / r - 0.001 }')
  hi=$(awk -v n="$frames" -v r="$rate" -v a="$audio_bytes" -v br="$byte_rate" \
    'BEGIN{ v = (n + 1) * 1e6 / r; s = a / br; printf "%.3f", (v > s ? v : s) + 0.001 }')
  local ff mi gd
  ff=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$avi_view" 2>/dev/null)
  mi=$(mediainfo --Inform='General;%Duration%' "$avi_view" 2>/dev/null | awk '{ if ($1 != "") printf "%.3f", $1 / 1000 }')
  gd=$(timeout 60 gst-discoverer-1.0 "$avi_view" 2>/dev/null \
    | awk '/^ *Duration:/ { split($2, t, ":"); printf "%.3f", t[1] * 3600 + t[2] * 60 + t[3]; exit }')
  note "cut clip: $interim frames at the last flush, $frames whole ($empty empty), $audio_bytes audio bytes: ffprobe ${ff:-none} s, MediaInfo ${mi:-none} s, GStreamer ${gd:-none} s (expected $lo to $hi)"
  for got in "ffprobe:$ff" "MediaInfo:$mi" "GStreamer:$gd"; do
    awk -v d="${got#*:}" -v lo="$lo" -v hi="$hi" 'BEGIN{ exit !(d != "" && d != "N/A" && d + 0 >= lo && d + 0 <= hi) }' \
      || fail "cut-players: ${got%%:*} gives the cut clip a length of '${got#*:}' s, expected $lo to $hi"
  done
  got=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$avi_view" 2>/dev/null)
  [ "$got" = $((frames - empty)) ] || fail "cut-players: ffprobe reads ${got:-no} video packets, the file holds $((frames - empty)) whole frames"
  if [ "$decode" != no ]; then
    ffmpeg -nostdin -v error -i "$avi_view" -f null - >"$W/cut-decode.txt" 2>&1 || fail "cut-players: ffmpeg could not decode the cut clip"
    if grep -vE 'Invalid NAL unit' "$W/cut-decode.txt" | grep -q .; then
      fail "cut-players: ffmpeg decode errors: $(head -c 400 "$W/cut-decode.txt")"
    fi
  fi
}

# "repair": the file that the recorder left unfinished is finished by
# cv_avi_repair (E2E_REPAIR) and then checked as a finished file. --check
# reports what the repair then does, the repair keeps every whole frame that
# avi_check finds, and a second run leaves the file alone. With
# "zero-blocks", 4 KiB blocks of the file are zeroed first, as a power cut
# leaves them: the repair keeps at least every frame they do not touch.
if has repair; then
  read -ra repair_cmd <<<"${E2E_REPAIR:?}"
  whole=$("${check_cmd[@]}" --unfinished "$avi_view" 2>&1) || fail "avi_check --unfinished before the repair: $whole"
  has cut-players && cut_players "$whole" "$(first decode all)"
  whole=$(grep -o 'video_frames=[0-9]*' <<<"$whole")
  want_check=4 keep_min=${whole#*=}
  if has zero-blocks; then
    # The chunks (head, end) before the holes, then the holes.
    size=$(stat -c %s "$avi_view") pos=2048 heads=() ends=() videos=()
    while [ $((pos + 8)) -le "$size" ]; do
      head8=$(od -An -tx1 -j $pos -N 8 "$avi_view" | tr -d ' \n')
      len=$((16#${head8:14:2}${head8:12:2}${head8:10:2}${head8:8:2}))
      next=$((pos + 8 + len + (len & 1)))
      [ $next -le $((size + 1)) ] || break
      heads+=($pos) ends+=($next) videos+=($([ "${head8:0:8}" = 30306462 ] && echo 1 || echo 0))
      pos=$next
    done
    holes=()
    for pct in $(first zero-blocks); do
      b=$((size * pct / 100 / 4096))
      [ $((b * 4096)) -ge 2048 ] || b=1
      dd if=/dev/zero of="$avi_view" bs=4096 seek=$b count=1 conv=notrunc status=none || fail "zeroing block $b"
      holes+=($b)
    done
    keep_min=0
    for i in "${!heads[@]}"; do
      [ "${videos[$i]}" = 1 ] || continue
      touched=0
      for b in "${holes[@]}"; do
        [ $((b * 4096)) -lt "${ends[$i]}" ] && [ $((b * 4096 + 4096)) -gt "${heads[$i]}" ] && touched=1
      done
      [ $touched = 1 ] || keep_min=$((keep_min + 1))
    done
    note "zeroed blocks ${holes[*]} of $size bytes: $keep_min of ${whole#*=} frames untouched"
    cp "$avi_view" "$W/zeroed.avi"   # as the repair found it, for a look afterwards
    want_check=5
  fi
  traced repair-check "${repair_cmd[@]}" --check "$avi_view" >"$W/repair.check" 2>&1
  r=$?
  [ $r = $want_check ] || fail "cv_avi_repair --check: status $r, expected $want_check: $(cat "$W/repair.check")"
  traced repair "${repair_cmd[@]}" "$avi_view" >"$W/repair.out" 2>&1
  r=$?
  note "cv_avi_repair: $(cat "$W/repair.out")"
  [ $r = 0 ] || fail "cv_avi_repair: status $r"
  [ "$(sed 's/would be repaired$/repaired/' "$W/repair.check")" = "$(cat "$W/repair.out")" ] \
    || fail "--check said '$(cat "$W/repair.check")'"
  kept=$(sed -n "s|^$avi_view: \([0-9]*\) frames, .*: repaired\$|\1|p" "$W/repair.out")
  [ -n "$kept" ] && [ "$kept" -ge "$keep_min" ] && [ "$kept" -le "${whole#*=}" ] \
    || fail "the repair keeps ${kept:-?} frames, expected $keep_min to ${whole#*=}"
  sum=$(cksum <"$avi_view")
  again=$(traced repair-again "${repair_cmd[@]}" "$avi_view" 2>&1)
  [[ $again == *": already finished" ]] && [ "$(cksum <"$avi_view")" = "$sum" ] \
    || fail "a second repair: $again"
fi

# "file full": the storage filled up during the run, and the file is
# finished as far as it still took the index and the header: finished,
# finished without its index, or else finished by cv_avi_repair once there
# is room again (the case's "after" frees it). It is then checked as such.
file_kind=$(first file finished)
if [ "$file_kind" = full ]; then
  file_kind=finished
  if "${check_cmd[@]}" "$avi_view" >"$W/full-check.txt" 2>&1; then
    note "finished by the recorder"
  elif "${check_cmd[@]}" --no-index "$avi_view" >"$W/full-check.txt" 2>&1; then
    note "finished by the recorder without its index"
    file_kind=unindexed
  else
    note "left unfinished by the recorder: $(cat "$W/full-check.txt")"
    read -ra repair_cmd <<<"${E2E_REPAIR:?}"
    "${repair_cmd[@]}" "$avi_view" >"$W/repair.out" 2>&1
    r=$?
    note "cv_avi_repair: $(cat "$W/repair.out")"
    [ $r = 0 ] || fail "cv_avi_repair: status $r"
  fi
fi

# The AVI file.
video_frames=0 audio_chunks=0 key_frames=0 empty_frames=0
summary=
# A file finished without its index (the storage refused it) plays as a
# finished one does.
finished=0
case $file_kind in finished | unindexed) finished=1;; esac
case $file_kind in
  none) [ -e "$avi_path" ] && fail "an AVI file was created at $avi_path";;
  finished | unindexed) [ "$(stat -c %a "$avi_view" 2>/dev/null)" = 644 ] || fail "AVI file mode $(stat -c %a "$avi_view"), expected 644";;&
  finished | unindexed | discarded | interrupted)
    case $file_kind in finished) opt=;; unindexed) opt=--no-index;; *) opt=--unfinished;; esac
    # One look at the file: the summary line, and before it the chunks
    # (tag, offset, size, key, silent) that the later checks read.
    if summary=$("${check_cmd[@]}" $opt --list "$avi_view" 2>&1); then
      sed '$d' <<<"$summary" >"$W/chunks.txt"
      summary=$(tail -n 1 <<<"$summary")
      note "avi_check: $summary"
      for kv in $summary; do
        case $kv in
          video_frames=*) video_frames=${kv#*=};; audio_chunks=*) audio_chunks=${kv#*=};;
          key_frames=*) key_frames=${kv#*=};; rate=*) v_rate=${kv#*=};; codec=*) v_codec=${kv#*=};;
          audio_tracks=*) v_tracks=${kv#*=};; empty_frames=*) empty_frames=${kv#*=};;
        esac
      done
      # Abandoned by the recorder: whole chunks only. Killed: the last one may be cut.
      [ "$file_kind" = discarded ] && [[ $summary == *cut_tail* ]] && fail "the discarded file ends inside a chunk"
    else
      fail "avi_check $opt: $summary"
    fi;;
  skip) ;;
  *) die "unknown file kind $file_kind";;
esac

if [ -n "$summary" ] && [ ${#args[@]} -eq 10 ]; then
  want_rate=$(awk -v f="$fps" 'BEGIN{ if (f < 0.001) print 0; else printf "%d", f*1000000+0.5 }')
  [ "${v_rate:-}" = "$want_rate" ] || fail "video rate ${v_rate:-?}/1000000, expected $want_rate"
  case $a_stream in 0 | 1) want_codec=FMP4;; 2) want_codec=MJPG;; *) want_codec=h264;; esac
  want_codec=$(first fourcc "$want_codec")
  [ "${v_codec:-}" = "$want_codec" ] || fail "FourCC ${v_codec:-?}, expected $want_codec"
  [ "${v_tracks:-}" = "$([ "$a_audio" = 0 ] && echo 0 || echo 1)" ] || fail "${v_tracks:-?} audio tracks for Is_audio $a_audio"
  if [ "$a_key" != 0 ] && [ "$key_frames" != $((video_frames - empty_frames)) ]; then
    fail "key_interval $a_key: $video_frames frames recorded ($empty_frames empty), only $key_frames of them key frames"
  fi
  if [ "$a_audio" = 0 ] && [ "$audio_chunks" != 0 ]; then fail "audio chunks without audio"; fi
fi

frames_want=$(first frames "")
case $frames_want in
  "") ;;
  budget) [ "$video_frames" = "$budget" ] || fail "$video_frames video frames, expected the budget $budget";;
  less) { [ "$video_frames" -gt 0 ] && [ "$video_frames" -lt "$budget" ]; } \
          || fail "$video_frames video frames, expected some but fewer than the budget $budget";;
  *) [ "$video_frames" = "$frames_want" ] || fail "$video_frames video frames, expected $frames_want";;
esac
if has audio; then
  [ "$audio_chunks" -gt 0 ] || fail "no audio chunks recorded"
fi

# ffprobe's view and a full decode of every finished file with frames.
if [ $finished = 1 ] && [ -n "$summary" ] && [ "$video_frames" -gt 0 ]; then
  probe=$(ffprobe -v error -count_packets -show_entries \
    stream=codec_type,codec_name,codec_tag,r_frame_rate,nb_frames,nb_read_packets,sample_rate,channels \
    -of compact=p=0 "$avi_path" 2>"$W/ffprobe.err") || fail "ffprobe: $(cat "$W/ffprobe.err")"
  note "ffprobe: $(echo "$probe" | tr '\n' ' ')"
  vline=$(echo "$probe" | grep 'codec_type=video')
  # Empty chunks (dropped frames) count as frames but are no packets to read.
  [[ $vline == *"nb_frames=$video_frames|"* && $vline == *"nb_read_packets=$((video_frames - empty_frames))"* ]] \
    || fail "ffprobe counts differ from $video_frames frames ($empty_frames empty): $vline"
  want_r=$(awk -v r="$v_rate" 'function g(a,b){return b?g(b,a%b):a} BEGIN{d=g(r,1000000); printf "%d/%d", r/d, 1000000/d}')
  [[ $vline == *"r_frame_rate=$want_r|"* ]] || fail "ffprobe frame rate, expected $want_r: $vline"
  read -r want_v want_a <<<"$(first codec "")"
  [ -n "${want_v:-}" ] && { [[ $vline == codec_name=$want_v\|* ]] || fail "video codec, expected $want_v: $vline"; }
  if [ -n "${want_a:-}" ]; then
    aline=$(echo "$probe" | grep 'codec_type=audio')
    [[ $aline == codec_name=$want_a\|* || ($want_a == tag* && $aline == *"codec_tag=0x${want_a#tag}"*) ]] \
      || fail "audio stream, expected $want_a: $aline"
    # A codec that ffprobe knows only by its tag (255: read as AAC) gets its
    # channel count from what ffprobe parses out of the samples, not from
    # the header: only the rate is checked then.
    if [[ $want_a == tag* ]]; then
      [[ $aline == *"sample_rate=8000|"* ]] || fail "audio stream not 8000 Hz: $aline"
    else
      [[ $aline == *"sample_rate=8000|channels=1"* ]] || fail "audio stream not 8000 Hz mono: $aline"
    fi
  fi
  decode=$(first decode all)
  if [ "$decode" != no ]; then
    map=(); [ "$decode" = video ] && map=(-map 0:v)
    ffmpeg -nostdin -v error -i "$avi_path" "${map[@]}" -f null - >"$W/decode.txt" 2>&1 || fail "ffmpeg could not decode the file"
    # The 10-byte MPEG-4 prefix in front of an H.264 first frame is not a NAL
    # unit. With "decode video" the audio stream is not ours to decode, but
    # ffmpeg's probe still tries it.
    skip='Invalid NAL unit'
    [ "$decode" = video ] && skip="$skip|^\[(aac|mp3|ac3) @"
    if grep -vE "$skip" "$W/decode.txt" | grep -q .; then
      fail "ffmpeg decode errors: $(head -c 600 "$W/decode.txt")"
    fi
  fi
  # The first video frame of an MPEG-4 or H.264 stream carries the visual
  # object sequence prefix and the stream's header; MJPEG starts with SOI.
  pos=2048 first_bytes=
  for _ in $(seq 16); do
    head8=$(od -An -tx1 -j $pos -N 8 "$avi_path" | tr -d ' \n')
    tag=$(printf '%s' "${head8:0:8}" | xxd -r -p)
    size=$((16#${head8:14:2}${head8:12:2}${head8:10:2}${head8:8:2}))
    if [ "$tag" = 00db ]; then first_bytes=$(od -An -tx1 -j $((pos + 8)) -N 12 "$avi_path" | tr -d ' \n'); break; fi
    pos=$((pos + 8 + size + (size & 1)))
  done
  case $(first firstframe auto) in
    auto)
      case $a_stream in
        2) [[ $first_bytes == ffd8* ]] || fail "first MJPEG frame starts $first_bytes, expected ffd8";;
        *) [[ $first_bytes == 000001b001000001b5090000* ]] \
             || fail "first frame starts $first_bytes, expected the prefix 000001b001000001b509 and a header";;
      esac;;
    any) ;;
  esac
fi

# Two more players on every finished file: GStreamer decodes it and counts
# the video frames, MediaInfo reports container, codecs, frames and duration.
if [ $finished = 1 ] && [ -n "$summary" ] && [ ${#args[@]} -eq 10 ]; then
  if players=$(bash "$here/player_check.sh" "$avi_path" "$summary" "$a_audio" "$(first decode all)" 2>&1); then
    while IFS= read -r l; do note "$l"; done <<<"$players"
  else
    fail "players: $(tr '\n' ' ' <<<"$players")"
  fi
fi

# The length file.
if [ ${#args[@]} -eq 10 ]; then
  lpath=$(length_path "$out_path")
  lwant=$(first length auto)
  if [ "$lwant" = auto ]; then
    lwant=$(awk -v n="$video_frames" -v f="$fps" 'BEGIN{ if (f <= 0) print 0; else printf "%d", n/f+0.5 }')
    [ "$lwant" -gt 0 ] || lwant=none
  fi
  if [ "$lwant" = none ]; then
    [ -e "$lpath" ] && fail "a length file $lpath was written: $(cat "$lpath")"
  elif [ "$lwant" != skip ]; then
    if [ ! -f "$lpath" ]; then fail "no length file $lpath (expected $lwant)"
    elif [ "$(cat "$lpath")" != "$lwant" ] || [ "$(stat -c %s "$lpath")" != $((${#lwant} + 1)) ]; then
      fail "length file $lpath holds '$(cat "$lpath")', expected '$lwant' and a line feed"
    elif [ "$(stat -c %a "$lpath")" != 644 ]; then
      fail "length file mode $(stat -c %a "$lpath"), expected 644 (0666 less the mask 022)"
    fi
  fi
fi

# The simulator's request log: "<us> cmd=<c> sender=<s> sel=<sel> serial=<n>
# bytes=<b> [result=.. [capture_us=.. audio=..]]"; "unread" lines list the
# replies that nobody took out of the queue. log_fields is the awk rule that
# puts a line's fields into f.
log_fields='{ delete f; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }'
# The request log less the frames looked at and put back: a frame whose
# lock was answered and that is locked again later (within the same
# numbering: a "restart" line begins a new one) was only looked at the first
# time (a reader that searches the store), so only its last lock stands for
# the frame written.
read_locks() {
  awk "$log_fields"'
    FNR == 1 { epoch = 0 }
    $2 == "restart" { epoch++; next }
    f["cmd"] == 6 && f["result"] == "0" && $2 != "unread" { k = epoch " " f["sel"] " " f["serial"]
                                                            if (NR == FNR) last[k] = FNR; else if (last[k] != FNR) next }
    NR != FNR { print }' "$W/sim.log" "$W/sim.log"
}
video_selector() { case $a_stream in 0 | 3) echo 1;; 1 | 4) echo 2;; *) echo 0;; esac; }
requests() { if [ -f "$W/sim.log" ]; then grep -c . "$W/sim.log"; else echo 0; fi; }
if has norequests; then
  [ "$(requests)" = 0 ] || fail "the recorder sent $(requests) requests to the media server"
fi
# Every frame handed out is released exactly once (commands 6 lock, 7 release).
if [ $finished = 1 ] && [ -n "$summary" ] && [ -f "$W/sim.log" ] && ! has norelease \
   && [ "${a_key:-0}" = 0 ]; then
  vsel=$(video_selector)
  # (A frame looked at and put back before it is read for good is locked
  # and released twice: one release per lock answered, frames counted once.)
  rel=$(awk -v vs="$vsel" "$log_fields"'
    f["cmd"] == 6 { key = f["sel"] " " f["serial"]; locked[key] = 1
                    if (f["result"] == "0") held[key] += $2 == "unread" ? -1 : 1 }
    f["cmd"] == 7 { key = f["sel"] " " f["serial"]; if (!n[key]++) { if (f["sel"] == vs) v++; else if (f["sel"] == 3) a++ }
                    if (!(key in locked)) bad = bad " unlocked:" key }
    END { for (k in n) if (n[k] != held[k]) bad = bad " released" n[k] "/locked" held[k] ":" k; printf "%d %d%s", v, a, bad }' "$W/sim.log")
  read -r rel_v rel_a rel_bad <<<"$rel"
  [ -z "$rel_bad" ] || fail "release faults:${rel_bad:0:300}"
  # A lock answered with a frame outside the frame memory is released by the
  # interface itself: "released N" counts those extra releases.
  extra=$(first released 0)
  real=$((video_frames - empty_frames))
  # A frame after a gap that fills the clip to its end is released unwritten:
  # the clip then ends with an empty chunk.
  awk '$1 == "00db" { e = ($3 == 0) } END { exit !e }' "$W/chunks.txt" && extra=$((extra + 1))
  [ "$rel_v" = $((real + extra)) ] || fail "$rel_v video frames released, $real recorded (+$extra)"
  # Silence that stands in for lost audio frames was never locked.
  silent=$(awk 'NF == 5 && $5 == 1' "$W/chunks.txt" | wc -l)
  # Silence that reaches the clip's end, or meets the limit, leaves the
  # frame after it unwritten.
  extra_a=0
  { [ "$status" = 99 ] || awk 'NF == 5 && $1 != "00db" { s = $5 } END { exit !s }' "$W/chunks.txt"; } && extra_a=1
  [ "$rel_a" = $((audio_chunks - silent + extra_a)) ] || [ "$rel_a" = $((audio_chunks - silent)) ] \
    || fail "$rel_a audio frames released, $audio_chunks recorded ($silent silent)"
fi

# Extra checks named by the case.
check_quick_exit() {  # the run ended within the given seconds of the event
  local limit
  limit=$(awk -v s="$slow" -v t="$1" 'BEGIN{print s*t}')
  awk -v a="$t_event" -v b="$t_end" -v l="$limit" 'BEGIN{exit !(b-a <= l)}' \
    || fail "the run ended $(elapsed "$t_event" "$t_end")s after the event, expected within ${limit}s"
}
check_slow_exit() {  # the run went on for at least the given seconds after the event
  awk -v a="$t_event" -v b="$t_end" -v l="$1" 'BEGIN{exit !(b-a >= l)}' \
    || fail "the run ended $(elapsed "$t_event" "$t_end")s after the event, expected at least $1s"
}
check_flushes() {  # fdatasync+fadvise(DONTNEED) on the AVI file: every 2 MiB on the card, else only at the close
  local syncs advs lsyncs expect
  syncs=$(grep -c "fdatasync([0-9]*<$avi_path>)" "$W/strace.txt")
  advs=$(grep -cE "fadvise64\([0-9]*<$avi_path>, 0, 0, POSIX_FADV_DONTNEED\)" "$W/strace.txt")
  lsyncs=$(grep -c "fdatasync([0-9]*<$(length_path "$out_path")>)" "$W/strace.txt")
  [ "$syncs" = "$advs" ] || fail "$syncs fdatasync but $advs fadvise(DONTNEED) calls on the AVI file"
  [ "$lsyncs" = 1 ] || fail "the length file was synced $lsyncs times"
  # The close makes two: after the index and after the header.
  case $1 in
    cadence)
      # Flushes fall due when the file has grown by more than 2 MiB since the
      # last one, tested at the top of each pass: bounds from the chunk
      # positions (a pass ends after a video chunk, at the latest).
      read -r lo hi <<<"$(chunk_ends | awk '
        { all[NR] = $1; video[NR] = $2 }
        END { last = 0; for (i = 1; i <= NR; i++) if (all[i] - last > 2097152) { hi++; last = all[i] }
              last = 0; for (i = 1; i <= NR; i++) if (video[i] && all[i] - last > 2097152) { lo++; last = all[i] }
              printf "%d %d", lo, hi }')"
      expect="$((lo + 2))..$((hi + 2))"
      { [ "$syncs" -ge $((lo + 2)) ] && [ "$syncs" -le $((hi + 2)) ] && [ "$lo" -ge 2 ]; } \
        || fail "$syncs fdatasync calls on the AVI file, expected $expect (the 2 MiB cadence and the close)";;
    end) expect=2; [ "$syncs" = 2 ] || fail "$syncs fdatasync calls on the AVI file, expected 2 (the close)";;
    every-pass) expect=">= $video_frames"; [ "$syncs" -ge "$video_frames" ] || fail "$syncs fdatasync calls, expected one per pass (>= $video_frames)";;
  esac
  note "fdatasync on the AVI file: $syncs (expected $expect)"
  # The writes and syncs of the AVI file as words: chunk, index, header
  # (the final one, written at the file position), interim (the header
  # rewritten in place), sync, truncate.
  local order tail
  order=$(grep -F "<$avi_path>" "$W/strace.txt" | awk '
    /^[0-9]+ +writev\(.*iov_base="idx1"/ { print "index"; next }
    /^[0-9]+ +writev\(.*iov_base="RIFF"/ { print "header"; next }
    /^[0-9]+ +writev\(/ { print "chunk"; next }
    /^[0-9]+ +pwrite64\(.*"RIFF".*, 2048, 0\)/ { print "interim"; next }
    /^[0-9]+ +fdatasync\(/ { print "sync"; next }
    /^[0-9]+ +ftruncate\(/ { print "truncate" }' | uniq | tr '\n' ' ')
  # After the last chunk: index, sync, header, sync, and nothing else.
  [[ " $order" == *" chunk index sync header truncate sync " ]] \
    || fail "the close: expected index, sync, header, sync after the last chunk; strace shows: ...${order:$((${#order} > 100 ? ${#order} - 100 : 0))}"
  local loop=${order% index sync header truncate sync }
  [ "$1" = end ] && [[ $loop == *interim* ]] && fail "the header rewritten in place off the card: ${loop:0:200}"
  [ "$1" != end ] && check_flush_order "$loop"
  tail=${order:$((${#order} > 100 ? ${#order} - 100 : 0))}
  note "the AVI file's writes and syncs, chunks folded, at the end: $tail"
}
# The loop's flushes in crash order (ORDER: the words of check_flushes
# before the close): every header rewritten in place follows the sync of the
# chunks it counts, with no chunk written between them, and every flush
# rewrites it.
check_flush_order() {  # check_flush_order ORDER
  local loop=" $1 "
  [[ $loop == *" chunk interim "* ]] && fail "a header rewritten in place over chunks not yet synced: ${loop:0:200}"
  [[ $loop == *" interim sync "* && $loop != *" sync interim "* ]] && fail "the header rewritten before the sync of its chunks: ${loop:0:200}"
  [[ $loop == *" sync interim "* ]] || fail "no header rewritten after a flush: ${loop:0:200}"
  [[ $loop == *" chunk sync chunk "* ]] && fail "a flush of the loop without the header rewritten after it: ${loop:0:200}"
  note "flush order: every header rewritten in place follows the sync of the chunks it counts"
}
chunk_ends() {  # "<end offset> <1 if video> <size>" per media chunk, from the idx1 chunk
  od -An -v -tu4 -w16 -j $(( $(idx1_start) + 8 )) "$avi_path" \
    | awk 'NF == 4 { end = $3 + 8 + $4 + ($4 % 2); print end, ($1 == 1650733104), $4 }'
}
idx1_start() { od -An -tu4 -j 2040 -N 4 "$avi_path" | awk '{print $1 + 2044}'; }
check_tmp_empty() {  # no length file (nor anything else) in /tmp
  [ -z "$(ls -A /tmp)" ] || fail "/tmp holds: $(ls -A /tmp)"
}
check_symlink_kept() {  # a link planted at the length file's name was not followed
  [ "$(cat /tmp/victim)" = untouched ] || fail "the planted link was followed: /tmp/victim holds '$(cat /tmp/victim)'"
}
check_resync() {  # the reader jumped over the refused serials of the video stream
  local sel=$1 from=$2 to=$3
  awk -v s="$sel" -v a="$from" -v b="$to" "$log_fields"'
    f["cmd"] == 6 && f["sel"] == s && f["serial"] >= a && f["serial"] <= b { hit++ }
    f["cmd"] == 6 && f["sel"] == s && f["serial"] > b { after++ }
    END { exit !(hit >= 1 && after >= 1) }' "$W/sim.log" \
    || fail "no lock of serials $from..$to followed by locks beyond them in the request log"
}
# ---- checks of sound and picture, the release pairing and the stamps -------
check_audio_in_step() {  # first audio and first video frame captured at most one audio frame apart
  local gone=${1:-0} vsel got
  vsel=$(video_selector)
  got=$(awk -v vs="$vsel" "$log_fields"'
    f["cmd"] == 6 && f["result"] == "0" && f["sel"] == vs && (v == "" || f["serial"] + 0 < v) {
      v = f["serial"] + 0; vt = f["capture_us"]; named = f["audio"] }
    f["cmd"] == 6 && f["result"] == "0" && f["sel"] == 3 && (a == "" || f["serial"] + 0 < a) {
      a = f["serial"] + 0; at = f["capture_us"] }
    END { if (v == "" || a == "") print "none"; else print v, vt, named, a, at }' "$W/sim.log")
  if [ "$got" = none ]; then fail "no video or no audio frame locked in the request log"; return; fi
  read -r v vt named a at <<<"$got"
  local offset=$((at - vt))
  note "first video frame $v captured at ${vt}us names audio $named; first audio frame $a captured at ${at}us: sound starts $((offset / 1000)) ms after the picture"
  [ "${offset#-}" -le 40000 ] || fail "sound and picture start $((offset / 1000)) ms apart, more than one audio frame (40 ms)"
  [ "$a" = $((named + gone)) ] || fail "the audio track starts at $a, expected $((named + gone)) (the named frame $named, $gone gone)"
}
check_av_sync() {  # the sound is whole, and at every picture the sound under it was captured within MAX_MS of it
  # Options: MAX_MS (default 90 ms, or one video frame where that is longer);
  # "no-silence": the run lost no audio frame, so the track holds no silence.
  local max_ms= no_silence=0 opt vsel rate byte_rate got
  for opt in "$@"; do
    case $opt in no-silence) no_silence=1;; *) max_ms=$opt;; esac
  done
  vsel=$(video_selector)
  rate=${v_rate:-0}
  [ -n "$max_ms" ] || max_ms=$(awk -v r="$rate" 'BEGIN{ f = r > 0 ? 1e9 / r : 0; printf "%d", (f > 90 ? f : 90) }')
  byte_rate=8000; [ "$a_audio" = 3 ] && byte_rate=16000
  # The pictures written, in order: answered locks (key frames only where
  # the run keeps key frames only), less the replies never read; paired
  # with the video chunks that hold a frame. The sound: answered audio
  # locks, paired with the audio chunks that are not silence.
  got=$( { read_locks | awk -v vs="$vsel" -v keyonly="${a_key:-0}" "$log_fields"'
             $2 == "unread" { next }
             f["cmd"] == 6 && f["result"] == "0" && f["sel"] == 3 { print "L", "a", f["capture_us"] }
             f["cmd"] == 6 && f["result"] == "0" && f["sel"] == vs && (keyonly == 0 || f["key"] == 1) {
               print "L", "v", f["capture_us"] }'
           awk 'NF == 5 { print "C", $1, $3, $5 }' "$W/chunks.txt"; } | awk \
      -v rate="$rate" -v br="$byte_rate" '
    BEGIN { nv = na = nc = nr = 0 }
    $1 == "L" { if ($2 == "v") vcap[nv++] = $3; else acap[na++] = $3; next }
    $1 == "C" && $2 == "00db" { vt[nc] = nc * 1000000 / rate * 1000000; vreal[nc] = ($3 > 0); nc++; next }
    $1 == "C" { if (!$4) { at[nr] = bytes * 1000000 / br; nr++ } else silent++; bytes += $3 }
    END {
      if (nv == 0 || na == 0 || nr == 0) { print "none"; exit }
      audio_end = bytes * 1000000 / br
      picture_end = nc * 1000000 / rate * 1000000
      worst = 0; checked = 0; j = 0; r = 0
      for (k = 0; k < nc; k++) {
        if (!vreal[k]) { empty++; continue }
        cv = vcap[j++]
        if (vt[k] > audio_end) { unheard++; continue }   # no sound under this picture
        while (r + 1 < nr && at[r + 1] <= vt[k]) r++
        sound = acap[r] + (vt[k] - at[r])
        d = cv - sound
        printf "frame %d at %d us: picture captured %d, sound %d (audio chunk %d), %+d us\n", k, vt[k], cv, sound, r, d >"/dev/stderr"
        if (d < 0) d = -d
        if (d > worst) { worst = d; worst_k = k }
        checked++
      }
      printf "%d %d %d %d %d %d %d %d\n", worst / 1000, worst_k, checked, empty, silent, audio_end / 1000, picture_end / 1000, unheard }' 2>"$W/av-sync.txt")
  if [ "$got" = none ]; then fail "av-sync: no video or no audio frame in the file or the request log"; return; fi
  read -r worst worst_k checked empty silent audio_ms picture_ms unheard <<<"$got"
  note "av-sync: sound ${audio_ms} ms under ${picture_ms} ms of picture; sound and picture at most ${worst} ms apart (frame $worst_k) over $checked pictures; $empty empty video chunks, $silent silent audio chunks"
  [ "$worst" -le "$max_ms" ] || fail "av-sync: sound and picture ${worst} ms apart at frame $worst_k, more than $max_ms ms"
  # The sound lasts as long as the picture, within one video frame and a quarter second.
  local slack_ms
  slack_ms=$(awk -v r="$rate" 'BEGIN{ printf "%d", 1e9 / r + 250 }')
  [ $((audio_ms - picture_ms)) -le "$slack_ms" ] && [ $((picture_ms - audio_ms)) -le "$slack_ms" ] \
    || fail "av-sync: ${audio_ms} ms of sound under ${picture_ms} ms of picture, more than ${slack_ms} ms apart"
  [ $no_silence = 0 ] || [ "${silent:-0}" = 0 ] || fail "av-sync: $silent silent audio chunks in a run that lost no audio frame"
}
check_timeline() {  # every picture stands at its capture time: its place in the clip less the first picture's is the time since that one was captured, within MAX_MS
  local max_ms=${1:-} vsel rate got
  vsel=$(video_selector)
  rate=${v_rate:-0}
  [ -n "$max_ms" ] || max_ms=$(awk -v r="$rate" 'BEGIN{ f = r > 0 ? 1e9 / r : 0; printf "%d", (f > 90 ? f : 90) }')
  got=$( { read_locks | awk -v vs="$vsel" -v keyonly="${a_key:-0}" "$log_fields"'
             $2 == "unread" { next }
             f["cmd"] == 6 && f["result"] == "0" && f["sel"] == vs && (keyonly == 0 || f["key"] == 1) { print "L", f["capture_us"] }'
           awk 'NF == 5 && $1 == "00db" { print "C", $3 }' "$W/chunks.txt"; } | awk -v rate="$rate" '
    $1 == "L" { cap[nl++] = $2; next }
    { if ($2 > 0) pos[np++] = nc * 1e12 / rate; nc++ }
    END {
      if (np == 0 || nl == 0) { print "none"; exit }
      for (k = 0; k < np && k < nl; k++) {
        d = (cap[k] - cap[0]) - (pos[k] - pos[0]); if (d < 0) d = -d
        if (d > worst) { worst = d; wk = k }
      }
      printf "%d %d %d", worst / 1000, wk, np }')
  if [ "$got" = none ]; then fail "timeline: no picture in the file or the request log"; return; fi
  read -r worst wk np <<<"$got"
  note "timeline: over $np pictures, a picture's place and its capture time (each from the first picture) at most ${worst} ms apart (picture $wk)"
  [ "$worst" -le "$max_ms" ] || fail "timeline: picture $wk stands ${worst} ms away from its capture time, more than $max_ms ms"
}
check_key_placeholders() {  # key frames only: one empty chunk per key frame lost between those written (GOP: the key spacing)
  local gop=$1 vsel got
  vsel=$(video_selector)
  real=$(awk 'NF == 5 && $1 == "00db" && $3 > 0' "$W/chunks.txt" | wc -l)
  got=$(awk -v vs="$vsel" -v n="$real" -v gop="$gop" "$log_fields"'
    $2 == "unread" { next }
    f["cmd"] == 6 && f["result"] == "0" && f["sel"] == vs && f["key"] == 1 && w < n { w++; s = f["serial"] + 0; if (w == 1) first = s; last = s }
    END { printf "%d %d %d", first, last, (last - first) / gop + 1 - w }' "$W/sim.log")
  read -r first last lost <<<"$got"
  inner=$(awk 'NF == 5 && $1 == "00db" { if ($3 > 0) { e += pend; pend = 0 } else if (seen) pend++; if ($3 > 0) seen = 1 } END { print e + 0 }' "$W/chunks.txt")
  note "key frames $first..$last written ($real frames): $lost key frames lost between them, $inner empty chunks between them"
  [ "$inner" = "$lost" ] || fail "$inner empty chunks between the key frames written, expected $lost (one per key frame lost)"
}
check_every_key() {  # key frames only: every key frame of the clip is in the file (no empty chunk anywhere)
  local gop=$1
  check_key_placeholders "$gop"
  [ "$lost" = 0 ] || fail "$lost key frames lost between $first and $last (a key frame every $gop)"
  local at
  at=$(awk 'NF == 5 && $1 == "00db" { k++; if ($3 == 0) out = out " " k } END { print out }' "$W/chunks.txt")
  [ -z "$at" ] || fail "empty video chunks (key frames lost) at picture(s)$at of $video_frames"
}
check_longest_empty() {  # no run of empty video chunks longer than MAX (a loss spread out, not whole seconds)
  local max=$1 runs
  runs=$(awk 'NF == 5 && $1 == "00db" { if ($3 == 0) { n++; if (n > m) m = n; total++ } else { if (n) r++; n = 0 } }
              END { if (n) r++; printf "%d %d %d", m, r, total }' "$W/chunks.txt")
  read -r longest nruns total <<<"$runs"
  note "empty video chunks: $total in $nruns runs, the longest $longest"
  [ "$longest" -le "$max" ] || fail "a run of $longest empty video chunks, more than $max"
}
check_loss_printed() {  # standard error names the frames lost (the file's empty video chunks)
  local line
  line=$(grep -E "(^|[^0-9])${empty_frames:-x}([^0-9]|$)" "$W/stderr" | grep -viE '^ *(FileName|Is_audio)' | tail -n 1)
  note "frames lost: $empty_frames empty video chunks; standard error: ${line:-nothing}"
  [ "${empty_frames:-0}" -gt 0 ] || fail "no frame lost: the card was not slower than the stream"
  [ -n "$line" ] || fail "standard error holds no line with the $empty_frames frames lost"
}
check_header_size() {  # the picture size of the file header (avih, strf) is that of every frame decoded
  local hdr sizes
  hdr=$(od -An -tu4 -j 64 -N 8 "$avi_path" | awk '{ printf "%dx%d", $1, $2 }')
  # strf follows strh in the video stream's list: find its BITMAPINFOHEADER
  local strf
  strf=$(grep -obaF strf "$avi_path" | head -n 1 | cut -d: -f1)
  [ -n "$strf" ] && strf=$(od -An -tu4 -j $((strf + 12)) -N 8 "$avi_path" | awk '{ printf "%dx%d", $1, $2 }')
  sizes=$(ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 "$avi_path" 2>/dev/null \
          | awk -F, 'NF == 2 { n[$1 "x" $2]++ } END { for (k in n) printf "%s:%d ", k, n[k] }')
  note "picture size: header $hdr, strf ${strf:-?}; frames decoded ${sizes:-none}"
  [ "$hdr" = "${strf:-}" ] || fail "the main header says $hdr, the stream format ${strf:-nothing}"
  [ -n "$sizes" ] || fail "ffprobe decoded no frame"
  for sz in $sizes; do
    [ "${sz%%:*}" = "$hdr" ] || fail "${sz#*:} frames of ${sz%%:*} under a header of $hdr"
  done
}
check_audio_start_gone() {  # the first picture names audio gone from the store: silence for what was gone only, found in MAX audio locks
  local max=$1 vsel got
  vsel=$(video_selector)
  # From the log: the audio frame named by the first picture written, the
  # first audio frame answered and when, the audio locks refused before it;
  # the store's oldest frame then is the newest (by the clock) less the depth.
  got=$(read_locks | awk -v vs="$vsel" "$log_fields"'
    $2 == "unread" { next }
    f["cmd"] == 6 && f["result"] == "0" && f["sel"] == vs && named == "" { named = f["audio"]; tv = $1 }
    f["cmd"] == 6 && f["sel"] == 3 && f["result"] == "0" && first == "" { first = f["serial"]; t = $1 }
    END { printf "%s %s %s %s", named, first, t, tv }')
  read -r named a_first t_first t_v <<<"$got"
  # The exchanges: audio locks from the first picture up to the first
  # audio frame written (frames looked at on the way included).
  refused=$(awk -v t0="$t_v" -v t1="$t_first" "$log_fields"'
    $2 != "unread" && f["cmd"] == 6 && f["sel"] == 3 && $1 >= t0 && $1 < t1 { n++ } END { print n + 0 }' "$W/sim.log")
  [ -n "$a_first" ] || { fail "audio-start-gone: no audio frame answered in the request log"; return; }
  local depth audio_ms newest oldest silent_ms
  depth=$(sed -nE 's/.*--depth ([0-9]+).*/\1/p' <<<"$(first sim)"); depth=${depth:-60}
  audio_ms=$(sed -nE 's/.*--audio-ms ([0-9]+).*/\1/p' <<<"$(first sim)"); audio_ms=${audio_ms:-40}
  newest=$((t_first / (audio_ms * 1000)))
  oldest=$((newest - depth + 1))
  silent_ms=$(awk -v br="$([ "$a_audio" = 3 ] && echo 16000 || echo 8000)" '
    NF == 5 && $1 != "00db" { if ($5 == 1 && !real) b += $3; if ($5 == 0) real = 1 }
    END { printf "%d", b * 1000 / br }' "$W/chunks.txt")
  local oldest_v=$((t_v / (audio_ms * 1000) - depth + 1)) took_ms=$(((t_first - t_v) / 1000))
  note "audio start: the first picture (read at ${t_v}us) names $named, the audio store's oldest then $oldest_v; first audio frame answered $a_first at ${t_first}us, ${took_ms} ms later (oldest then $oldest); $refused audio locks before it; $silent_ms ms of silence before the sound"
  [ "$named" -lt "$oldest_v" ] || fail "audio-start-gone: the named frame $named was still in the store (oldest $oldest_v): not this case"
  [ "$a_first" -le $((oldest + 2)) ] || fail "audio-start-gone: the sound starts at $a_first, past the oldest frame still there ($oldest)"
  [ "$took_ms" -le 500 ] || fail "audio-start-gone: the first audio frame came ${took_ms} ms after the first picture (the store's oldest moved on meanwhile: $oldest_v to $oldest)"
  local want_ms=$(((a_first - named) * audio_ms))
  [ $((silent_ms - want_ms)) -le "$audio_ms" ] && [ $((want_ms - silent_ms)) -le "$audio_ms" ] \
    || fail "audio-start-gone: $silent_ms ms of silence, expected $want_ms ms (frames $named..$((a_first - 1)) gone)"
  [ "$refused" -le "$max" ] || fail "audio-start-gone: $refused audio locks before the first frame written, more than $max"
}
check_key_wait_cost() {  # a re-synchronisation's key-frame wait asks the newest frame at most MAX times
  local max=$1 vsel got
  vsel=$(video_selector)
  got=$(awk -v vs="$vsel" "$log_fields"'
    f["cmd"] == 6 && f["sel"] == vs && f["result"] != "0" && f["result"] != "-98" && !on { on = 1 }
    on && f["cmd"] == 5 && f["sel"] == vs { n++; if (t0 == "") t0 = $1; t1 = $1; if (f["key"] == 1) done = 1 }
    on && f["cmd"] == 6 && f["sel"] == vs && f["result"] == "0" { exit }
    END { printf "%d %d", n, (t1 - t0) / 1000 }' "$W/sim.log")
  read -r n span <<<"$got"
  note "re-synchronisation: the key-frame wait asked the newest frame $n times over ${span} ms"
  [ "$n" -ge 1 ] || fail "no key-frame wait after a refused lock in the request log"
  [ "$n" -le "$max" ] || fail "the key-frame wait asked $n times, more than $max"
}
check_file_within_limit() {  # the file ends within the per-file limit plus BYTES (one pass's frames)
  local mb=$1 over=$2 size limit
  size=$(stat -c %s "$avi_path")
  limit=$((mb * 1048576))
  note "file of $size bytes against a limit of $limit"
  [ "$size" -le $((limit + over)) ] || fail "the file holds $size bytes, $((size - limit)) beyond the limit (allowed $over)"
}
check_released_once() {  # every frame whose lock was answered and read is released exactly once
  local bad
  bad=$(awk "$log_fields"'
    $2 == "unread" { if (f["cmd"] == 6 && f["result"] == "0") delete locked[f["sel"] " " f["serial"]]; next }
    f["cmd"] == 6 && f["result"] == "0" { locked[f["sel"] " " f["serial"]]++ }
    f["cmd"] == 7 { released[f["sel"] " " f["serial"]]++ }
    END { for (k in locked) if (locked[k] != 1 || released[k] != 1) out = out " " k ":" locked[k]+0 "/" released[k]+0
          for (k in released) if (!(k in locked)) out = out " " k ":0/" released[k]
          print out }' "$W/sim.log")
  [ -z "$bad" ] || fail "frames not locked and released exactly once (sel serial:locks/releases):${bad:0:300}"
}
check_stamps() {  # every chunk holds the frame of its own stream, serials rising in each track
  local vsel bad
  vsel=$(video_selector)
  bad=$( { chunk_ends | awk '{ print "C", $0 }'
           grep -obaE 'SIM[0-3][0-9a-f]{8}' "$avi_path" | awk -F: '{ print "S", $1, $2 }'; } | awk -v vs="$vsel" '
    function hex(t,  v, i) { v = 0; for (i = 1; i <= length(t); i++) v = v * 16 + index("0123456789abcdef", substr(t, i, 1)) - 1; return v }
    $1 == "C" && $4 == 0 { next }   # an empty chunk (a dropped frame) holds no stamp
    $1 == "C" { n++; end[n] = $2; video[n] = $3; next }
    { stamp_at[++m] = $2; sel[m] = substr($3, 4, 1); serial[m] = hex(substr($3, 5)) }
    END {
      j = 1; last_v = -1; last_a = -1
      for (i = 1; i <= n; i++) {
        # the stamp of chunk i lies before its end and after the previous one
        if (j > m || stamp_at[j] >= end[i]) { out = out " chunk" i ":no-stamp"; continue }
        want = video[i] ? vs : 3
        if (sel[j] != want) out = out " chunk" i ":sel" sel[j] "-in-" (video[i] ? "video" : "audio")
        if (video[i]) { if (serial[j] <= last_v) out = out " chunk" i ":video-serial" serial[j]; last_v = serial[j] }
        else { if (serial[j] <= last_a) out = out " chunk" i ":audio-serial" serial[j]; last_a = serial[j] }
        j++
        while (j <= m && stamp_at[j] < end[i]) { out = out " chunk" i ":two-stamps"; j++ }
      }
      print out }')
  [ -z "$bad" ] || fail "chunks that do not hold their own frame:${bad:0:300}"
}
check_sync_before_reboot() {  # the log file alone reaches the flash before the reboot is asked for
  local order
  order=$(grep -oE '(^|[ ])(sync|syncfs|fsync|fdatasync)\([0-9]*(<[^>]*>)?|(^|[ ])reboot\(' "$W/strace.txt" \
    | sed -E 's/^ //; s/\([0-9]*/ /; s/[<>]//g; s/ $//' | tr '\n' ';')
  [[ $order =~ (fsync|fdatasync|syncfs)\ /mnt/nand/cvlog\.txt\;reboot ]] \
    || fail "expected an fsync of the log and then reboot, strace shows: '$order'"
  [[ ";$order" == *";sync;"* ]] && fail "sync() of every file system before the reboot: '$order'"
}
check_fault_exit() {  # the run ended within the given seconds of the first storage fault made
  local limit t_fault
  [ -s "$W/fault.log" ] || { fail "no storage fault was made (no $W/fault.log)"; return; }
  read -r t_fault what <"$W/fault.log"
  limit=$(awk -v s="$slow" -v t="$1" 'BEGIN{print s*t}')
  note "first fault ($what) $(elapsed "$t_start" "$t_fault")s into the run; the run ended $(elapsed "$t_fault" "$t_end")s later"
  awk -v a="$t_fault" -v b="$t_end" -v l="$limit" 'BEGIN{exit !(b-a <= l)}' \
    || fail "the run ended $(elapsed "$t_fault" "$t_end")s after the fault, expected within ${limit}s"
}
check_old_file_gone() {  # no byte of an older file (which held the text) is left in the AVI file
  local n
  n=$(grep -caF -- "$1" "$avi_view")
  [ "$n" = 0 ] || fail "$n lines of the older file ('$1') are still in the AVI file"
}
check_ends_within() {  # the whole run took at most the given seconds
  local limit
  limit=$(awk -v s="$slow" -v t="$1" 'BEGIN{print s*t}')
  awk -v a="$t_start" -v b="$t_end" -v l="$limit" 'BEGIN{exit !(b-a <= l)}' \
    || fail "the run took $(elapsed "$t_start" "$t_end")s, expected at most ${limit}s"
}
check_sim_stop() {  # the simulator ended within the given seconds of its SIGINT
  awk -v t="$sim_stop_s" -v l="$1" 'BEGIN{exit !(t <= l)}' \
    || fail "media_sim took ${sim_stop_s}s to end after SIGINT, expected at most $1s"
}
check_no_reboot() {  # no reboot was asked for (trace reboot)
  grep -q 'reboot(' "$W/strace.txt" && fail "a reboot was asked for: $(grep 'reboot(' "$W/strace.txt")"
}
check_root_untouched() {  # nothing was written into the root directory
  [ ! -e /tmptxt ] || { fail "/tmptxt was written into the root directory"; rm -f /tmptxt; }
}

for i in "${!d_key[@]}"; do
  if [ "${d_key[$i]}" = check ]; then
    read -ra c <<<"${d_val[$i]}"
    "check_${c[0]//-/_}" "${c[@]:1}"
  fi
done

if [ $failures -gt 0 ]; then show; echo "[$case_name] $failures failure(s)"; exit 1; fi
note "passed"
