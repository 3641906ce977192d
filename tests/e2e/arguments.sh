#!/usr/bin/env bash
# The command lines of both programs: --help and --version, and for the
# recorder each numeric argument with a bad value. A bad value ends the run
# before anything happens: the status, the one line on standard error that
# names the argument and its value, no log line, no AVI or length file, no
# queue created.
#
#   arguments.sh     (inside: unshare --user --map-root-user --mount --ipc)
#
# Environment (tests/e2e/CMakeLists.txt): E2E_RECORDER, E2E_REPAIR (commands,
# may start with an emulator), E2E_WORK, CV_VERSION (the project's version).
set -u
export LC_ALL=C
: "${E2E_RECORDER:?}" "${E2E_REPAIR:?}" "${E2E_WORK:?}" "${CV_VERSION:?}"
read -r _ _ uid_count </proc/self/uid_map
[ "$uid_count" != 4294967295 ] || { echo "not inside a user namespace; run through ctest"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The camera's /mnt and /tmp are tmpfs file systems of this test; a build
# below the host's /tmp or /mnt stays reachable under a private /dev/shm.
if [[ " $E2E_RECORDER $E2E_REPAIR $E2E_WORK " =~ \ /(tmp|mnt)(/|\ ) ]]; then
  keep=/dev/shm/args-orig
  mount -t tmpfs -o size=1m arg-keep /dev/shm && mkdir -p $keep/tmp $keep/mnt \
    && mount --rbind /tmp $keep/tmp && mount --rbind /mnt $keep/mnt || { echo "keep /tmp and /mnt"; exit 1; }
  moved() { sed -E "s#(^| )/(tmp|mnt)(/| |$)#\\1$keep/\\2\\3#g" <<<"$1"; }
  E2E_RECORDER=$(moved "$E2E_RECORDER") E2E_REPAIR=$(moved "$E2E_REPAIR") E2E_WORK=$(moved "$E2E_WORK")
fi
read -ra rec <<<"$E2E_RECORDER"
read -ra repair <<<"$E2E_REPAIR"
W=$E2E_WORK
rm -rf "$W" && mkdir -p "$W" || exit 1
mount -t tmpfs -o size=16m arg-mnt /mnt && mkdir -p /mnt/mmc/rec /mnt/nand && mount -t tmpfs -o size=16m arg-tmp /tmp \
  || { echo "mount /mnt and /tmp"; exit 1; }

# run PROGRAM ARGS...: status in $status, standard output and error in files.
run() {
  local -n cmd=$1
  shift
  (cd "$W" && exec env CMEM_DEVICE=/nonexistent "${cmd[@]}" "$@") >"$W/out" 2>"$W/err"
  status=$?
}
left_nothing() {  # what a refused command line must not leave behind
  [ -e /mnt/nand/cvlog.txt ] && { fail "$1: a log line: $(cat /mnt/nand/cvlog.txt)"; rm -f /mnt/nand/cvlog.txt; }
  [ -e /mnt/mmc/rec/clip.avi ] && { fail "$1: an AVI file was created"; rm -f /mnt/mmc/rec/clip.avi; }
  [ -z "$(ls -A /tmp)" ] || { fail "$1: /tmp holds $(ls -A /tmp)"; rm -rf /tmp/*; }
  [ -z "$(ipcs -q | awk '$1 ~ /^0x/')" ] || fail "$1: a message queue was created"
}

# --help: every argument named, status 0, no log line; --version: the project's.
for opt in --help -h; do
  run rec "$opt"
  [ "$status" = 0 ] || fail "cv_avi_save $opt: status $status"
  for name in output_file.avi interval msg_id frame_rate Is_audio Is_chkcard stream_id bitRate key_interval \
              file_limit_mb; do
    grep -qE "^  $name  " "$W/out" || fail "cv_avi_save $opt: no line for $name"
  done
  grep -qE '^  (0|1|2|99|255) ' "$W/out" || fail "cv_avi_save $opt: no exit statuses"
  [ -s "$W/err" ] && fail "cv_avi_save $opt wrote to standard error: $(cat "$W/err")"
  left_nothing "cv_avi_save $opt"
done
for program in rec repair; do
  run $program --version
  want="$([ $program = rec ] && echo cv_avi_save || echo cv_avi_repair) $CV_VERSION"
  [ "$status" = 0 ] && [ "$(cat "$W/out")" = "$want" ] || fail "$program --version: status $status, '$(cat "$W/out")', expected '$want'"
done
for opt in --help -h; do
  run repair "$opt"
  [ "$status" = 0 ] && grep -q '^usage: cv_avi_repair ' "$W/out" || fail "cv_avi_repair $opt: status $status, $(head -1 "$W/out")"
done

# Bad values: the argument that is bad, the value, the status, the line.
#   interval msg_id frame_rate Is_audio Is_chkcard stream_id bitRate key_interval file_limit_mb
good=(2 2 30 1 1 3 64000 0 1024)
names=(interval msg_id frame_rate Is_audio Is_chkcard stream_id bitRate key_interval file_limit_mb)
while read -r name value want line; do
  [[ -z $name || $name == \#* ]] && continue
  args=("${good[@]}")
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$name" ] && args[$i]=$value; done
  run rec /mnt/mmc/rec/clip.avi "${args[@]}"
  [ "$status" = "$want" ] || fail "$name $value: status $status, expected $want"
  # The start banner, then the one line.
  got=$(grep -v -e '^ FileName = ' -e '^  Is_audio = ' "$W/err")
  [ "$got" = "$line" ] || fail "$name $value: standard error '$got', expected '$line'"
  left_nothing "$name $value"
done <<'ROWS'
interval      abc         1   cv_avi_save: interval "abc" is not a whole number
interval      0           1   cv_avi_save: interval 0 is out of range (1 or more)
interval      -3          1   cv_avi_save: interval -3 is out of range (1 or more)
msg_id        0           1   cv_avi_save: msg_id 0 is out of range (1 to 20)
msg_id        21          1   cv_avi_save: msg_id 21 is out of range (1 to 20)
msg_id        2x          1   cv_avi_save: msg_id "2x" is not a whole number
frame_rate    0           1   cv_avi_save: frame_rate 0 is out of range (1 or more)
frame_rate    29.97       1   cv_avi_save: frame_rate "29.97" is not a whole number
frame_rate    -3          255 cv_avi_save: frame_rate -3 is out of range (1 or more)
Is_audio      mulaw       1   cv_avi_save: Is_audio "mulaw" is not a whole number
Is_chkcard    yes         1   cv_avi_save: Is_chkcard "yes" is not a whole number
stream_id     h264        1   cv_avi_save: stream_id "h264" is not a whole number
bitRate       64k         1   cv_avi_save: bitRate "64k" is not a whole number
key_interval  x           1   cv_avi_save: key_interval "x" is not a whole number
key_interval  -2          255 cv_avi_save: key_interval -2 is out of range (0 or more)
file_limit_mb -1          1   cv_avi_save: file_limit_mb -1 is out of range (0 or more)
file_limit_mb 99999999999 1   cv_avi_save: file_limit_mb 99999999999 is too large
interval      -99999999999 1  cv_avi_save: interval -99999999999 is too large
ROWS

# Values each in range that together give a frame budget below 1 (key
# frames only, one kept per 100 source frames, a 3 s clip): refused as a
# bad value is, not recorded as a clip of nothing.
run rec /mnt/mmc/rec/clip.avi 3 2 30 1 1 3 64000 100 1024
got=$(grep -v -e '^ FileName = ' -e '^  Is_audio = ' "$W/err")
want="cv_avi_save: interval 3 with key_interval 100 gives no frame at frame_rate 30 (interval x frame_rate / key_interval must be 1 or more)"
[ "$status" = 1 ] || fail "a zero frame budget: status $status, expected 1"
[ "$got" = "$want" ] || fail "a zero frame budget: standard error '$got', expected '$want'"
left_nothing "a zero frame budget"

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed"
