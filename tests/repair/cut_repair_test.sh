#!/usr/bin/env bash
# A repair cut short at each of its writes (the storage fault library fails
# that write and every later write and flush, as a card pulled then), then
# run again: the second run must leave the file exactly as a repair that
# was never cut does.
#
#   cut_repair_test.sh REPAIR_CMD FIXTURE_CMD AVI_CHECK_CMD PRELOAD WORKDIR
set -u
read -ra repair <<<"$1"
read -ra fixture <<<"$2"
read -ra check <<<"$3"
preload=$4
work=$5
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A recording with three holes to mark and a tail cut in a frame.
"${fixture[@]}" --unfinished damaged.avi 60 || { echo "fixture failed"; exit 1; }
for block in 5 11 15; do
  dd if=/dev/zero of=damaged.avi bs=4096 seek=$block count=1 conv=notrunc status=none
done
truncate -s -500 damaged.avi

cp damaged.avi whole.avi
"${repair[@]}" whole.avi >whole.out 2>&1 || { fail "the uncut repair: $(cat whole.out)"; exit 1; }
grep -q 'bytes of damage stepped over (at [0-9]*: [0-9]*; at ' whole.out || fail "no two spans to mark: $(cat whole.out)"
"${check[@]}" whole.avi >/dev/null || fail "the uncut repair fails avi_check"
frames=$(sed -n 's/^whole.avi: \([0-9]*\) frames.*/\1/p' whole.out)

cuts=0
for n in $(seq 1 20); do
  cp damaged.avi cut.avi
  LD_PRELOAD=$preload CV_FAULT_PATH=/cut.avi CV_FAULT_OP=nth-write CV_FAULT_AFTER=$n \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "${repair[@]}" cut.avi >cut.out 2>&1
  status=$?
  if [ $status = 0 ]; then
    cmp -s cut.avi whole.avi || fail "write $n: an uncut run made another file"
    break
  fi
  cuts=$((cuts + 1))
  [ $status = 3 ] || fail "write $n cut: status $status, expected 3: $(cat cut.out)"
  "${repair[@]}" cut.avi >again.out 2>&1 || fail "write $n cut, then run again: $(cat again.out)"
  grep -q "^cut.avi: $frames frames, " again.out || fail "write $n cut: the second run kept '$(cat again.out)', an uncut run $frames frames"
  cmp -s cut.avi whole.avi || fail "write $n cut: the second run made another file than an uncut run"
done
# Three marks, the index, the header: five writes cut in turn.
[ $cuts -ge 5 ] || fail "only $cuts writes were cut"
[ $failures = 0 ] && echo "cut at each of $cuts writes: finished as an uncut repair"
exit $((failures > 0))
