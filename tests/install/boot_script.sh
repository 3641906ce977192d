#!/usr/bin/env bash
# The boot script of INTEGRATION.md, taken from the note as it stands and run
# with sh, as a camera runs it: on a card with no clips, with a clip cut
# short, and with a file of another program beside a cut clip. It must end
# with 0 every time, be quiet on the empty card, finish every cut clip, and
# leave the other file as it was with a line on standard error.
#
#   boot_script.sh INTEGRATION_MD REPAIR_CMD FIXTURE_CMD AVI_CHECK_CMD WORKDIR
set -u
export LC_ALL=C
note=${1:?} repair_cmd=${2:?} work=${5:?}
read -ra fixture <<<"${3:?}"
read -ra check <<<"${4:?}"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/bin" "$work/card" && cd "$work" || exit 1
awk '/^### Boot script/ { f = 1 } f && /^```sh$/ { g = 1; next } g && /^```$/ { exit } g' "$note" >boot.sh
[ -s boot.sh ] || { echo "FAIL: no sh block under '### Boot script' in $note"; exit 1; }
# cv_avi_repair on the PATH, as on the camera (under the emulator on a cross build).
printf '#!/bin/sh\nexec %s "$@"\n' "$repair_cmd" >bin/cv_avi_repair && chmod +x bin/cv_avi_repair

boot() {  # runs the script over the card: status, out, err
  PATH=$work/bin:$PATH sh boot.sh "$work/card" >out 2>err
  status=$?
  [ "$status" = 0 ] || fail "$1: the boot script ended with $status"
}
cut_clip() {  # a recording killed inside its last frame
  "${fixture[@]}" --unfinished "card/$1" 30 >/dev/null && truncate -s -700 "card/$1" || fail "fixture $1"
}

boot "no clips"
[ -s out ] || [ -s err ] && fail "no clips: the script said: $(cat out err)"

cut_clip clip.avi
boot "a cut clip"
grep -qx "$work/card/clip.avi: .*: repaired" out || fail "a cut clip: '$(cat out)'"
grep -q '^boot:' err && fail "a cut clip: the script reports '$(cat err)'"
"${check[@]}" card/clip.avi >/dev/null || fail "a cut clip: not finished: $("${check[@]}" card/clip.avi 2>&1)"

printf 'not a recording\n%.0s' $(seq 200) >card/notes.avi
notes=$(cksum <card/notes.avi)
cut_clip cut.avi
boot "a file of another program"
grep -qx "$work/card/clip.avi: .*: already finished" out || fail "another program's file: clip.avi '$(cat out)'"
grep -qx "$work/card/cut.avi: .*: repaired" out || fail "another program's file: cut.avi '$(cat out)'"
grep -q "^cv_avi_repair: $work/card/notes.avi: .*left unchanged$" err \
  && grep -q '^boot: cv_avi_repair left a file as it was' err || fail "another program's file: standard error '$(cat err)'"
[ "$(cksum <card/notes.avi)" = "$notes" ] || fail "another program's file was changed"

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed"
