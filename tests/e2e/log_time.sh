#!/usr/bin/env bash
# The date and time of the log's lines follow the camera's time zone the same
# way on every C library: TZ when the environment sets it (a POSIX rule such
# as "CET-1CEST,M3.5.0,M10.5.0/3"), else the zone file /etc/localtime, else
# UTC. Each row runs the recorder with nine arguments, which logs one line
# (676), and compares its time with date(1)'s in the same zone.
#
#   log_time.sh     (inside: unshare --user --map-root-user --mount --ipc)
#
# Environment (tests/e2e/CMakeLists.txt): E2E_RECORDER (command, may start
# with an emulator), E2E_WORK.
set -u
export LC_ALL=C
: "${E2E_RECORDER:?}" "${E2E_WORK:?}"
read -r _ _ uid_count </proc/self/uid_map
[ "$uid_count" != 4294967295 ] || { echo "not inside a user namespace; run through ctest"; exit 1; }
read -ra rec <<<"$E2E_RECORDER"
W=$E2E_WORK
rm -rf "$W" && mkdir -p "$W" || exit 1
# /mnt/nand holds the log; the zone files are the test's own, bound over
# /etc/localtime (an empty file stands for a camera without one).
mount -t tmpfs -o size=1m log-mnt /mnt && mkdir -p /mnt/nand || { echo "mount /mnt"; exit 1; }
: >"$W/no-zone"
cp /etc/localtime "$W/etc-localtime" 2>/dev/null || : >"$W/etc-localtime"
mount --bind "$W/etc-localtime" /etc/localtime 2>/dev/null || { echo "cannot bind over /etc/localtime"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# row NAME TZ-OR-"-" ZONEFILE DATE-TZ: the recorder's log time in a
# zone, against date's in DATE-TZ (before and after the run, to the minute).
row() {
  local name=$1 tz=$2 zone=$3 date_tz=$4 before after logged
  if [ ! -s "$zone" ] && [ "$zone" != "$W/no-zone" ]; then
    echo "$name: no zone file $zone on this machine; row skipped"
    return
  fi
  cp "$zone" "$W/etc-localtime"
  rm -f /mnt/nand/cvlog.txt
  before=$(TZ=$date_tz date '+%Y-%m-%d %H:%M')
  if [ "$tz" = - ]; then
    env -u TZ "${rec[@]}" a b c d e f g h i >"$W/$name.out" 2>&1
  else
    TZ=$tz "${rec[@]}" a b c d e f g h i >"$W/$name.out" 2>&1
  fi
  after=$(TZ=$date_tz date '+%Y-%m-%d %H:%M')
  logged=$(sed -n 's/^\[Corvantis\] \([0-9-]* [0-9]*:[0-9]*\):[0-9]*  .*/\1/p' /mnt/nand/cvlog.txt 2>/dev/null | head -1)
  if [ -z "$logged" ]; then
    fail "$name: no log line: $(cat /mnt/nand/cvlog.txt 2>/dev/null) $(cat "$W/$name.out")"
  elif [ "$logged" != "$before" ] && [ "$logged" != "$after" ]; then
    fail "$name: logged $logged, date says $before (TZ=$date_tz)"
  else
    echo "$name: $logged"
  fi
}

# name              TZ                              /etc/localtime                        date's zone
row utc_rule        UTC0                            "$W/no-zone"                          UTC0
row posix_rule      XST-5:30                        "$W/no-zone"                          XST-5:30
row dst_rule        "CET-1CEST,M3.5.0,M10.5.0/3"    "$W/no-zone"                          "CET-1CEST,M3.5.0,M10.5.0/3"
row rule_over_file  XST-5:30                        /usr/share/zoneinfo/America/New_York  XST-5:30
row zone_file       -                               /usr/share/zoneinfo/Asia/Kolkata      Asia/Kolkata
row no_zone         -                               "$W/no-zone"                          UTC0

[ $failures = 0 ] && echo "log_time: all rows pass" || echo "log_time: $failures failures"
[ $failures = 0 ]
