#!/usr/bin/env bash
# cv_avi_repair's command line: the per-file lines, --check, --help, options
# among the file names, damage stepped over, files in use or not regular,
# and the exit status over several files; every file that is not repaired
# keeps its checksum.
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
sum() { sha256sum -- "$1" | cut -d' ' -f1; }

"${fixture[@]}" --unfinished clip.avi 30 || { echo "fixture failed"; exit 1; }
truncate -s -700 clip.avi   # inside the last video frame (1068 bytes with its head)
cp clip.avi clip2.avi
printf 'not a recording\n%.0s' $(seq 200) >notes.txt
notes=$(sum notes.txt) before=$(sum clip.avi)

run 0 --help
grep -q '^usage: cv_avi_repair \[--check\] FILE\.\.\.$' out || fail "--help: no usage line"
for s in 0 1 2 3 4 5; do grep -qE "^  $s  " out || fail "--help does not list exit status $s"; done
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

# Options stand anywhere among the file names; "--" ends them; an unknown
# option anywhere is a usage error before any file is touched.
"${fixture[@]}" --unfinished a.avi 30 && truncate -s -700 a.avi && cp a.avi b.avi && cp a.avi -- --check
cut=$(sum a.avi)
while IFS='|' read -r want args; do
  read -ra argv <<<"$args"
  run "$want" "${argv[@]}"
  for f in a.avi b.avi --check; do [ "$(sum "$f")" = "$cut" ] || fail "cv_avi_repair $args changed $f"; done
  [ "$want" != 4 ] || [ "$(wc -l <out)" = "$(grep -c ': would be repaired$' out)" ] || fail "cv_avi_repair $args: $(cat out)"
done <<'ROWS'
4|a.avi b.avi --check
4|a.avi --check b.avi
4|--check -- a.avi --check
2|a.avi b.avi --chek
2|a.avi -x
ROWS
run 4 --check -- --check
[ "$(cut -d: -f1 out)" = "--check" ] || fail "a file named --check after --: '$(cat out)'"

# A directory, a file a recording holds locked: refused, status 1.
mkdir -p rec.avi
run 1 rec.avi
grep -qxF 'cv_avi_repair: rec.avi: a directory, not a file; left unchanged' err || fail "directory: '$(cat err)'"
if command -v flock >/dev/null; then
  (exec 9<a.avi && flock -x 9 && exec sleep 30) &   # the sleep holds the lock, as a recording would
  holder=$!
  for _ in $(seq 50); do flock -nx a.avi true 2>/dev/null || break; sleep 0.1; done
  run 1 a.avi
  grep -q '^cv_avi_repair: a.avi: in use: .*; left unchanged$' err || fail "locked file: '$(cat err)'"
  kill "$holder"; wait "$holder" 2>/dev/null
  [ "$(sum a.avi)" = "$cut" ] || fail "the locked file changed"
fi

# Zeroed blocks inside: --check tells them from a clean cut (status 5), the
# line says where, and the repaired file passes the structure check.
cp a.avi holes.avi
dd if=/dev/zero of=holes.avi bs=4096 seek=3 count=1 conv=notrunc status=none
dd if=/dev/zero of=holes.avi bs=4096 seek=7 count=2 conv=notrunc status=none
run 5 --check holes.avi
[[ $(cat out) =~ ^holes.avi:\ [0-9]+\ frames,\ [0-9]+\ audio\ bytes,\ [0-9]+\ bytes\ of\ damage\ stepped\ over\ \(at\ [0-9]+:\ [0-9]+\;\ at\ [0-9]+:\ [0-9]+\),\ 368\ bytes\ dropped\ at\ the\ end:\ would\ be\ repaired$ ]] \
  || fail "--check of a damaged file: '$(cat out)'"
run 5 --check a.avi holes.avi
run 0 holes.avi
"${check[@]}" holes.avi >check.out || fail "the repaired file fails avi_check: $(cat check.out)"
grep -q ' junk_bytes=' check.out || fail "avi_check sees no JUNK: $(cat check.out)"
run 0 holes.avi
grep -q ': already finished$' out || fail "second run: '$(cat out)'"

[ $failures = 0 ] && echo "all passed"
[ $failures = 0 ]
