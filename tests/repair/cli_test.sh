#!/usr/bin/env bash
# cv_avi_repair's command line: the per-file lines, --check, --help, and the
# exit status over several files; every file that is not repaired keeps its
# checksum.
#
#   cli_test.sh REPAIR_CMD FIXTURE_CMD AVI_CHECK_CMD WORKDIR
set -u
read -ra repair <<<"$1"
read -ra fixture <<<"$2"
read -ra check <<<"$3"
work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run EXPECTED_STATUS ARGS...: the status, standard output in out, standard error in err.
run() {
  local want=$1
  shift
  "${repair[@]}" "$@" >out 2>err
  local got=$?
  [ "$got" = "$want" ] || fail "cv_avi_repair $*: status $got, expected $want; out: $(cat out) err: $(cat err)"
}
sum() { sha256sum "$1" | cut -d' ' -f1; }

"${fixture[@]}" --unfinished clip.avi 30 || { echo "fixture failed"; exit 1; }
truncate -s -700 clip.avi   # inside the last video frame (1068 bytes with its head)
cp clip.avi clip2.avi
printf 'not a recording\n%.0s' $(seq 200) >notes.txt
notes=$(sum notes.txt) before=$(sum clip.avi)

run 0 --help
grep -q '^usage: cv_avi_repair \[--check\] FILE\.\.\.$' out || fail "--help: no usage line"
for s in 0 1 2 3 4; do grep -qE "^  $s  " out || fail "--help does not list exit status $s"; done
run 2
grep -q '^usage:' err || fail "no usage on standard error without files"
run 2 --frobnicate clip.avi
[ "$(sum clip.avi)" = "$before" ] || fail "a usage error touched the file"

# --check: one line, nothing written.
run 4 --check clip.avi
line='clip.avi: 29 frames, 9600 audio bytes, 368 bytes dropped at the end: would be repaired'
[ "$(cat out)" = "$line" ] || fail "--check line: '$(cat out)', expected '$line'"
[ "$(sum clip.avi)" = "$before" ] || fail "--check changed the file"

run 0 clip.avi
[ "$(cat out)" = "${line/would be repaired/repaired}" ] || fail "repair line: '$(cat out)'"
"${check[@]}" clip.avi >/dev/null || fail "the repaired file fails avi_check: $("${check[@]}" clip.avi 2>&1)"
repaired=$(sum clip.avi)
run 0 clip.avi
[ "$(cat out)" = 'clip.avi: 29 frames, 9600 audio bytes, 0 bytes dropped at the end: already finished' ] \
  || fail "second run: '$(cat out)'"
[ "$(sum clip.avi)" = "$repaired" ] || fail "the second run changed the file"

# Several files: one line each, the status of the worst.
run 1 notes.txt clip2.avi
grep -qxF 'cv_avi_repair: notes.txt: not an AVI file; left unchanged' err || fail "refusal line: '$(cat err)'"
grep -q '^clip2.avi: .*: repaired$' out || fail "the file after a refused one was not repaired: '$(cat out)'"
run 3 missing.avi notes.txt
grep -q '^cv_avi_repair: missing.avi: open: ' err || fail "no error line for a missing file: '$(cat err)'"
cp notes.txt -- -n.avi
run 1 --check -- notes.txt clip.avi -n.avi
[ "$(wc -l <err)" = 2 ] && [ "$(wc -l <out)" = 1 ] || fail "--check over three files: out '$(cat out)' err '$(cat err)'"
[ "$(sum notes.txt)" = "$notes" ] || fail "the text file changed"

[ $failures = 0 ] && echo "all passed"
[ $failures = 0 ]
